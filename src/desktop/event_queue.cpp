/*
 * Queues events for the page and renders a batch of them as JSON. `push` weighs an event, makes
 * room if the byte limit would be passed, then appends it or folds it into the entry before it;
 * `take` empties the queue into a batch for `batch_to_json`. The queue's own state is touched
 * under its mutex, while the free functions lock nothing and work on what they are given.
 */
#include "desktop/event_queue.h"

#include <algorithm>
#include <iterator>

#include "common/base64.h"
#include "processes/process_records.h"

namespace corvexa::desktop {
namespace {

// Checks types as well as keys, so that callers can read "data" and "offset" without an exception.
// A chunk that fails this counts as an ordinary event: not merged, and not dropped to make room.
bool is_output_chunk(const PendingEvent& event) {
    const auto& p = event.payload;
    return event.name == "process-output" && p.is_object() && p.contains("id") && p.contains("data") &&
           p.contains("offset") && p["data"].is_string() && p["offset"].is_number_unsigned();
}

}  // namespace

void append_event(std::vector<PendingEvent>& queue, PendingEvent event) {
    if (!queue.empty() && is_output_chunk(event) && is_output_chunk(queue.back()) &&
        event.window == queue.back().window) {
        auto& previous = queue.back();
        auto& last = previous.payload;
        if (last["id"] == event.payload["id"]) {
            // Chunks whose data is not ours to read stay apart, as they came.
            if (!previous.merged_data) {
                if (auto head = common::base64_decode(last["data"].get<std::string>())) previous.merged_data = std::move(*head);
            }
            auto tail = common::base64_decode(event.payload["data"].get<std::string>());
            // Contiguity is counted in decoded bytes: a chunk at offset 100 holding 5 bytes takes
            // a follower at 105, while one at 106 is queued apart. The entry keeps offset 100 and
            // grows to cover both.
            if (previous.merged_data && tail &&
                event.payload["offset"].get<std::uint64_t>() ==
                    last["offset"].get<std::uint64_t>() + previous.merged_data->size()) {
                previous.merged_data->append(*tail);
                return;
            }
        }
    }
    queue.push_back(std::move(event));
}

bool has_addressed_events(const std::vector<PendingEvent>& batch) {
    return std::any_of(batch.begin(), batch.end(), [](const PendingEvent& event) { return !event.window.empty(); });
}

std::string batch_to_json(const std::vector<PendingEvent>& batch, std::optional<std::string_view> window) {
    // The text the whole array's dump would be, written an event at a time so that terminal
    // output, the bulk of a batch, is copied without a character-by-character pass.
    const auto dump = [](const nlohmann::ordered_json& value) {
        auto text = processes::output_chunk_text(value, true);
        return text ? std::move(*text) : value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    };
    std::string out = "[";
    for (const auto& event : batch) {
        if (window && !event.window.empty() && event.window != *window) continue;
        // Events can be skipped, so an index would not do; a length above the opening bracket's 1
        // means that one was written.
        if (out.size() > 1) out += ',';
        out += R"({"event":)";
        out += dump(nlohmann::ordered_json(event.name));
        out += R"(,"payload":)";
        if (event.merged_data) {
            // A copy, so that the batch stays unchanged and can be rendered again for another
            // window; the queued "data" still holds the first chunk alone.
            auto payload = event.payload;
            payload["data"] = common::base64_encode(*event.merged_data);
            out += dump(payload);
        } else {
            out += dump(event.payload);
        }
        out += '}';
    }
    out += ']';
    return out;
}

std::size_t event_bytes(const PendingEvent& event) {
    // A walk with a stack of its own: the size of a payload never depends on how deep it nests.
    constexpr std::size_t kPerValue = 16;
    // An event "x" with payload {"a": "bc"} and no window weighs 1 for the name, 16 for the
    // object, 1 for the key and 16 + 2 for the string: 36.
    std::size_t bytes = event.name.size() + event.window.size() + (event.merged_data ? event.merged_data->size() : 0);
    std::vector<const nlohmann::ordered_json*> pending{&event.payload};
    while (!pending.empty()) {
        const auto* value = pending.back();
        pending.pop_back();
        bytes += kPerValue;
        if (value->is_string()) {
            bytes += value->get_ref<const std::string&>().size();
        } else if (value->is_object()) {
            for (auto it = value->begin(); it != value->end(); ++it) {
                bytes += it.key().size();
                pending.push_back(&*it);
            }
        } else if (value->is_array()) {
            for (const auto& item : *value) pending.push_back(&item);
        } else if (value->is_binary()) {
            bytes += value->get_binary().size();
        }
    }
    return bytes;
}

bool EventQueue::push(PendingEvent event) {
    std::lock_guard lock(m_mutex);
    const bool was_empty = m_events.empty();
    const std::size_t size = event_bytes(event);
    if (m_bytes + size > m_limit) {
        // Room is made from the oldest terminal output first.
        std::size_t freed = 0;
        std::size_t dropped = 0;
        // Goes from the oldest entry on and stops dropping once the new event fits: with a limit
        // of 100, 90 held and 30 coming, chunks go until at least 20 are freed.
        std::erase_if(m_events, [&](const PendingEvent& queued) {
            if (m_bytes - freed + size <= m_limit || !is_output_chunk(queued)) return false;
            freed += event_bytes(queued);
            ++dropped;
            return true;
        });
        m_bytes -= freed;
        if (dropped > 0) note_lost("process-output", dropped);
        if (m_bytes + size > m_limit) {
            note_lost(event.name, 1);
            // The caller must still flush an empty queue although its event was dropped, because
            // `note_lost` left a marker in it.
            return was_empty;
        }
    }
    // Measured after the eviction and any marker, since both can change which entry is last.
    const std::size_t before = m_events.empty() ? 0 : event_bytes(m_events.back());
    const std::size_t count = m_events.size();
    append_event(m_events, std::move(event));
    // A merged chunk grew the last entry by its data; a new entry added its own size.
    m_bytes += m_events.size() == count ? event_bytes(m_events.back()) - before : size;
    return was_empty;
}

// Called with the lock held. One marker collects a batch's losses: three chunks and then one "x"
// dropped give count 4 and events {"process-output": 3, "x": 1}. A name not seen before reads as
// null and starts from 0.
void EventQueue::note_lost(std::string_view name, std::size_t count) {
    auto marker = std::find_if(m_events.begin(), m_events.end(), [](const PendingEvent& e) { return e.name == kEventsLost; });
    if (marker == m_events.end()) {
        m_events.emplace_back(std::string(kEventsLost),
                              nlohmann::ordered_json{{"count", 0}, {"events", nlohmann::ordered_json::object()}});
        marker = std::prev(m_events.end());
    }
    auto& payload = marker->payload;
    payload["count"] = payload["count"].get<std::size_t>() + count;
    auto& by_name = payload["events"][std::string(name)];
    by_name = (by_name.is_number() ? by_name.get<std::size_t>() : 0) + count;
}

std::vector<PendingEvent> EventQueue::take() {
    std::lock_guard lock(m_mutex);
    m_bytes = 0;
    // Leaves the queue empty, so the next `push` returns true and asks for a new flush, and later
    // losses get a marker of their own.
    return std::exchange(m_events, {});
}

std::size_t EventQueue::bytes() {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

}  // namespace corvexa::desktop
