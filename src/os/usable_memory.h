#pragma once

// How much memory this process may use now: the smaller of the machine's physical memory and what
// its memory cgroup still allows. Desktop programs often run under a limit (a systemd slice, a
// container, a sandbox), and a budget sized from the physical memory alone lets the kernel kill the
// whole process when the limit is reached, terminals and sessions with it. The budgets sized from
// memory (image work, the jq helpers, the SVG helper) call this when they admit a piece of work, not
// once at start, since what the cgroup allows changes with what the process and its siblings use.
//
// The cgroup is the process's own (from {proc}/self/cgroup) and every cgroup above it up to the
// root: each level with a limit allows that limit less the level's use, and the tightest level
// decides. What a level can reclaim without a fight, its clean file cache (active or inactive: the
// kernel drops both before it kills anyone; dirty pages and pages under writeback are not clean), is
// not counted as use: a process that read or wrote files has its cgroup's use near the limit in
// cache. Version 1 (the memory controller's hierarchy, {cgroup}/memory: `memory.limit_in_bytes` less
// `memory.usage_in_bytes`, less "total_active_file" and "total_inactive_file" of `memory.stat` but
// for "total_dirty" and "total_writeback") is read where the process has a memory line; otherwise
// version 2 (the unified hierarchy at {cgroup}, or at {cgroup}/unified beside version 1 hierarchies:
// `memory.max` less `memory.current`, less "active_file" and "inactive_file" of `memory.stat` but for
// "file_dirty" and "file_writeback", where "max" means no limit). A level whose
// limit or use is missing or cannot be read or parsed sets no limit (a missing `memory.stat` counts
// nothing as reclaimable); a level whose use is above its limit allows nothing.
// The physical memory is MemTotal of {proc}/meminfo, else what sysconf reports.
//
// The use a cgroup reports includes the memory of the work being sized (what image jobs already hold,
// for one), which a caller that sizes a total for that work adds back (`for_work_holding`).

#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvexa::os {

struct MemoryRoots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path cgroup = "/sys/fs/cgroup";
};

struct UsableMemory {
    std::uint64_t physical = 0;
    // What the tightest cgroup level on the path allows beyond its use now; none when no level
    // sets a limit.
    std::optional<std::uint64_t> cgroup_room;
    // That level's limit.
    std::optional<std::uint64_t> cgroup_limit;

    // The memory the process may use: the smaller of the two.
    [[nodiscard]] std::uint64_t bytes() const;
    // The same for work that already holds `held` bytes of it (counted in the cgroup's use): the
    // memory that work may take in all.
    [[nodiscard]] std::uint64_t for_work_holding(std::uint64_t held) const;
};

[[nodiscard]] UsableMemory usable_memory(const MemoryRoots& roots);
// With the process's roots: the system's, unless a test set others.
[[nodiscard]] UsableMemory usable_memory();

// Reads the process's memory from other roots while it lives (tests run the budgets over a fake
// proc and cgroup tree).
class ScopedMemoryRoots {
public:
    explicit ScopedMemoryRoots(MemoryRoots roots);
    ~ScopedMemoryRoots();
    ScopedMemoryRoots(const ScopedMemoryRoots&) = delete;
    ScopedMemoryRoots& operator=(const ScopedMemoryRoots&) = delete;

private:
    MemoryRoots m_previous;
};

}  // namespace corvexa::os
