/*
 * Keeps timestamped paths in a mutex-guarded map and answers whether a path, or a folder above it,
 * was noted within the last kWindow; expired records stay until pruned.
 */
#include "skills/own_writes.h"

#include "skills/safe_io.h"

namespace corvexa::skills {

namespace {

bool recent(MonoClock::time_point at, MonoClock::time_point now) {
    // An instant later than now counts as age 0.
    return now <= at || now - at < OwnWrites::kWindow;
}

}  // namespace

void OwnWrites::note(const std::filesystem::path& path, MonoClock::time_point at) {
    // Must match the key built in is_own, or lookups miss; resolved before locking to keep file
    // system access outside the mutex.
    auto key = safe_io::canonical_or_self(path).lexically_normal();
    std::lock_guard lock(m_mutex);
    m_records[key] = at;
}

bool OwnWrites::is_own(const std::filesystem::path& path, MonoClock::time_point now) const {
    auto key = safe_io::canonical_or_self(path).lexically_normal();
    std::lock_guard lock(m_mutex);
    // A note on /a/skill also covers /a/skill/x.md. An expired record doesn't end the climb, since
    // a parent's may be fresher.
    for (auto current = key;; current = current.parent_path()) {
        if (auto found = m_records.find(current); found != m_records.end() && recent(found->second, now)) return true;
        // Ends at the root, which is its own parent.
        if (!current.has_relative_path() || current.parent_path() == current) return false;
    }
}

void OwnWrites::prune(MonoClock::time_point now) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_records, [&](const auto& record) { return !recent(record.second, now); });
}

std::size_t OwnWrites::size() const {
    std::lock_guard lock(m_mutex);
    return m_records.size();
}

}  // namespace corvexa::skills
