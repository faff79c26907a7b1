/*
 * Holds events until a consumer takes them as one batch, and joins adjacent pieces of one
 * process's output so that a batch carries fewer events. Pushing and taking share one mutex;
 * batch_to_json works on a batch already taken and needs no lock.
 */
#include "platform/event_queue.h"

#include <glib.h>

namespace corvexa::platform {
namespace {

std::string decode_base64(const std::string& text) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    std::string out(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
    return out;
}

std::string encode_base64(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

// Checks the field types the merge relies on; an event that fails is queued as it is.
bool is_output_chunk(const PendingEvent& event) {
    const auto& p = event.payload;
    return event.name == "process-output" && p.is_object() && p.contains("id") && p.contains("data") &&
           p.contains("offset") && p["data"].is_string() && p["offset"].is_number_unsigned();
}

}  // namespace

void append_event(std::vector<PendingEvent>& queue, PendingEvent event) {
    // Only the last event is a candidate, so a merge never moves output past another event.
    if (!queue.empty() && is_output_chunk(event) && is_output_chunk(queue.back())) {
        auto& last = queue.back().payload;
        if (last["id"] == event.payload["id"]) {
            std::string head = decode_base64(last["data"].get<std::string>());
            // Offsets count decoded bytes: a chunk at 10 holding 5 bytes is continued only by one
            // at 15. A gap or an overlap starts a new entry.
            const auto next_offset = last["offset"].get<std::uint64_t>() + head.size();
            if (event.payload["offset"].get<std::uint64_t>() == next_offset) {
                head += decode_base64(event.payload["data"].get<std::string>());
                last["data"] = encode_base64(head);
                return;
            }
        }
    }
    queue.push_back(std::move(event));
}

std::string batch_to_json(const std::vector<PendingEvent>& batch) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& event : batch) array.push_back({{"event", event.name}, {"payload", event.payload}});
    // Output is plain ASCII, and invalid UTF-8 is replaced instead of making dump throw.
    return array.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

bool EventQueue::push(PendingEvent event) {
    std::lock_guard lock(m_mutex);
    const bool was_empty = m_events.empty();
    append_event(m_events, std::move(event));
    // True only for the first event after a take, so a caller can schedule one delivery per batch.
    return was_empty;
}

std::vector<PendingEvent> EventQueue::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_events, {});
}

}  // namespace corvexa::platform
