#include "desktop/event_queue.h"

#include "common/base64.h"

namespace corvexa::desktop {
namespace {

bool is_output_chunk(const PendingEvent& event) {
    const auto& p = event.payload;
    return event.name == "process-output" && p.is_object() && p.contains("id") && p.contains("data") &&
           p.contains("offset") && p["data"].is_string() && p["offset"].is_number_unsigned();
}

}  // namespace

void append_event(std::vector<PendingEvent>& queue, PendingEvent event) {
    if (!queue.empty() && is_output_chunk(event) && is_output_chunk(queue.back())) {
        auto& previous = queue.back();
        auto& last = previous.payload;
        if (last["id"] == event.payload["id"]) {
            // Chunks whose data is not ours to read stay apart, as they came.
            if (!previous.merged_data) {
                if (auto head = common::base64_decode(last["data"].get<std::string>())) previous.merged_data = std::move(*head);
            }
            auto tail = common::base64_decode(event.payload["data"].get<std::string>());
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

std::string batch_to_json(const std::vector<PendingEvent>& batch) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& event : batch) {
        array.push_back({{"event", event.name}, {"payload", event.payload}});
        if (event.merged_data) array.back()["payload"]["data"] = common::base64_encode(*event.merged_data);
    }
    return array.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

bool EventQueue::push(PendingEvent event) {
    std::lock_guard lock(m_mutex);
    const bool was_empty = m_events.empty();
    append_event(m_events, std::move(event));
    return was_empty;
}

std::vector<PendingEvent> EventQueue::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_events, {});
}

}  // namespace corvexa::desktop
