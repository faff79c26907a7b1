#pragma once
// Events on their way from any thread to the page. Producers append under a lock; the main thread
// takes the whole batch at once and hands it to every window in one script, so the page sees the
// events in exactly the order they were emitted. While a batch waits, a "process-output" chunk that
// directly continues the previous queued chunk of the same process is folded into it (the first
// offset is kept): a chatty process then costs one script evaluation per main-loop turn, not one
// per read. A merged chunk holds its bytes decoded and is encoded once, when the batch goes out,
// so folding n reads costs O(n), not O(n^2).

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvexa::desktop {

struct PendingEvent {
    PendingEvent(std::string name_, nlohmann::ordered_json payload_)
        : name(std::move(name_)), payload(std::move(payload_)) {}

    std::string name;
    nlohmann::ordered_json payload;
    // For a merged output chunk: its whole data, decoded; replaces the payload's "data" on output.
    std::optional<std::string> merged_data;
};

// Appends `event` to `queue`, merging it into the last entry when both are contiguous output of
// the same process.
void append_event(std::vector<PendingEvent>& queue, PendingEvent event);

// The batch as the private-world script expects it: a JSON array of {"event", "payload"} objects,
// ASCII only so that it can be embedded in a script literal unchanged.
std::string batch_to_json(const std::vector<PendingEvent>& batch);

class EventQueue {
public:
    // Returns true when the queue was empty before, i.e. the caller must schedule a flush.
    bool push(PendingEvent event);
    std::vector<PendingEvent> take();

private:
    std::mutex m_mutex;
    std::vector<PendingEvent> m_events;
};

}  // namespace corvexa::desktop
