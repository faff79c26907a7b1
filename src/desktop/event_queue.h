#pragma once
// Events on their way from any thread to the page. Producers append under a lock; the main thread
// takes the whole batch at once and hands it to every window in one script, so the page sees the
// events in exactly the order they were emitted. An event addressed to one window (what its own
// view saw: a press of the mouse's history buttons, a file dragged onto it) goes to that window's
// page alone, in its place among the others. While a batch waits, a "process-output" chunk that
// directly continues the previous queued chunk of the same process is folded into it (the first
// offset is kept): a chatty process then costs one script evaluation per main-loop turn, not one
// per read. A merged chunk holds its bytes decoded and is encoded once, when the batch goes out,
// so folding n reads costs O(n), not O(n^2).
//
// The queue holds at most a byte limit of events (app::kPageEventBacklogBytes, sized there), so a
// page that stops taking them cannot make the process grow without end. Past the limit, terminal
// output goes first, the oldest chunks before a new one (its view fills any gap from the kept
// buffer by offset); any other event that still finds no room is dropped. Every drop is counted in
// one "app://events-lost" event ({"count", "events": {name: count}}), queued where the first loss
// of the batch happened, so the page learns that it missed something and what.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host.h"

namespace corvexa::desktop {

struct PendingEvent {
    PendingEvent(std::string name_, nlohmann::ordered_json payload_, std::string window_ = {})
        : name(std::move(name_)), payload(std::move(payload_)), window(std::move(window_)) {}

    std::string name;
    nlohmann::ordered_json payload;
    // The label of the one window whose page gets the event; empty: every window's.
    std::string window;
    // For a merged output chunk: its whole data, decoded; replaces the payload's "data" on output.
    std::optional<std::string> merged_data;
};

// Appends `event` to `queue`, merging it into the last entry when both are contiguous output of
// the same process.
void append_event(std::vector<PendingEvent>& queue, PendingEvent event);

// About the bytes an event holds while it waits (its texts, numbers and structure).
[[nodiscard]] std::size_t event_bytes(const PendingEvent& event);

inline constexpr std::string_view kEventsLost = "app://events-lost";

// The batch as the private-world script expects it: a JSON array of {"event", "payload"} objects,
// ASCII only so that it can be embedded in a script literal unchanged. With a window, only the
// events for that window's page: those addressed to no window or to it.
std::string batch_to_json(const std::vector<PendingEvent>& batch,
                          std::optional<std::string_view> window = std::nullopt);

// Whether any event of `batch` is addressed to one window.
[[nodiscard]] bool has_addressed_events(const std::vector<PendingEvent>& batch);

class EventQueue {
public:
    explicit EventQueue(std::size_t byte_limit = app::kPageEventBacklogBytes) : m_limit(byte_limit) {}
    // Returns true when the queue was empty before, i.e. the caller must schedule a flush.
    bool push(PendingEvent event);
    std::vector<PendingEvent> take();
    // What the waiting events hold, by `event_bytes`.
    [[nodiscard]] std::size_t bytes();

private:
    void note_lost(std::string_view name, std::size_t count);

    std::mutex m_mutex;
    std::vector<PendingEvent> m_events;
    std::size_t m_bytes = 0;
    const std::size_t m_limit;
};

}  // namespace corvexa::desktop
