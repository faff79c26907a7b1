#pragma once
// Shared objects that exist before any window: `run` creates them empty and registers them first,
// so the capture-server commands always find them.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvexa::network {
class CaptureServer;
}

namespace corvexa::app {

// Requests captured by the webhook capture server, newest first, each the JSON form of an
// `HttpRequest` record. At most `kCapacity` are kept and at most `kByteBudget` bytes of them in all
// (each request may be 10 MiB): the oldest go first. Records are shared, so a listing takes them
// without copying the log under its lock.
struct WebhookRequestLog {
    static constexpr std::size_t kCapacity = 100;
    static constexpr std::size_t kByteBudget = 64u << 20;
    using Record = std::shared_ptr<const nlohmann::ordered_json>;

    void add(Record record, std::size_t bytes) {
        std::lock_guard lock(mutex);
        entries.push_front({std::move(record), bytes});
        total_bytes += bytes;
        while (entries.size() > 1 && (entries.size() > kCapacity || total_bytes > kByteBudget)) {
            total_bytes -= entries.back().bytes;
            entries.pop_back();
        }
    }
    std::vector<Record> snapshot() {
        std::lock_guard lock(mutex);
        std::vector<Record> out;
        out.reserve(entries.size());
        for (const auto& entry : entries) out.push_back(entry.record);
        return out;
    }
    // The kept record with this id; none when it was never kept or has been pushed out.
    Record find(std::string_view id) {
        std::lock_guard lock(mutex);
        for (const auto& entry : entries) {
            const auto found = entry.record->find("id");
            if (found != entry.record->end() && found->is_string() && found->get_ref<const std::string&>() == id) {
                return entry.record;
            }
        }
        return nullptr;
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return entries.size();
    }
    void clear() {
        std::lock_guard lock(mutex);
        entries.clear();
        total_bytes = 0;
    }

private:
    struct Entry {
        Record record;
        std::size_t bytes;
    };
    std::mutex mutex;
    std::deque<Entry> entries;
    std::size_t total_bytes = 0;
};

// The running capture server, if any.
struct WebhookServerSlot {
    std::mutex mutex;
    std::shared_ptr<network::CaptureServer> running;
};

}  // namespace corvexa::app
