#include "os/usable_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace corvexa::os {

namespace fs = std::filesystem;

namespace {

// The files read here are a few lines long; /proc/self/cgroup has one line per hierarchy.
constexpr std::size_t kMostRead = 64 * 1024;

std::optional<std::string> read_small(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0 || text.size() >= kMostRead) break;
        text.append(buffer.data(), std::size_t(got));
    }
    ::close(fd);
    return text;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

std::optional<std::uint64_t> number(std::string_view text) {
    text = trimmed(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::uint64_t physical_memory(const fs::path& proc) {
    if (auto meminfo = read_small(proc / "meminfo")) {
        std::string_view rest = *meminfo;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            if (!line.starts_with("MemTotal:")) continue;
            line.remove_prefix(9);
            line = trimmed(line);
            if (!line.ends_with(" kB")) break;
            line.remove_suffix(3);
            if (auto kib = number(line); kib && *kib <= UINT64_MAX / 1024) return *kib * 1024;
            break;
        }
    }
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : 0;
}

// Where the process's memory cgroup is, and which files of each level give its limit and use.
struct Hierarchy {
    fs::path base;               // the hierarchy's mount
    std::string path;            // the process's cgroup in it, "/" for the root
    const char* limit = nullptr;
    const char* usage = nullptr;
    // The keys of memory.stat that give the level's file cache (on the active and inactive lists),
    // and of that what is dirty or under writeback, which must reach the disk before it can go.
    std::array<const char*, 2> file_lists{};
    std::array<const char*, 2> unclean{};
};

bool names_memory(std::string_view controllers) {
    while (!controllers.empty()) {
        const std::size_t comma = controllers.find(',');
        if (controllers.substr(0, comma) == "memory") return true;
        if (comma == std::string_view::npos) break;
        controllers.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<Hierarchy> memory_hierarchy(const MemoryRoots& roots) {
    const auto listing = read_small(roots.proc / "self" / "cgroup");
    if (!listing) return std::nullopt;
    std::optional<std::string> v1, v2;
    std::string_view rest = *listing;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // "{id}:{controllers}:{path}"; the path may itself hold colons.
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (!path.starts_with('/')) continue;
        if (names_memory(controllers)) v1 = std::string(path);
        else if (id == "0" && controllers.empty()) v2 = std::string(path);
    }
    std::error_code error;
    if (v1 && fs::is_directory(roots.cgroup / "memory", error)) {
        return Hierarchy{roots.cgroup / "memory", *v1, "memory.limit_in_bytes", "memory.usage_in_bytes",
                         {"total_active_file", "total_inactive_file"}, {"total_dirty", "total_writeback"}};
    }
    if (!v2) return std::nullopt;
    // Beside version 1 hierarchies the unified one is mounted in a folder of its own.
    fs::path base = roots.cgroup;
    if (!fs::exists(base / "cgroup.controllers", error) && fs::is_directory(base / "unified", error)) base /= "unified";
    return Hierarchy{std::move(base), *v2, "memory.max", "memory.current", {"active_file", "inactive_file"},
                     {"file_dirty", "file_writeback"}};
}

// The value of `key` in a memory.stat listing ("{key} {value}" lines); 0 when it is not there.
std::uint64_t stat_value(std::string_view listing, std::string_view key) {
    std::string_view rest = listing;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
            return number(line.substr(key.size() + 1)).value_or(0);
        }
    }
    return 0;
}

// What the kernel can drop from a level without writing anything first: its clean file cache,
// whether on the active list or the inactive one (under pressure the kernel moves active pages to
// the inactive list and drops them too, before it kills anyone).
std::uint64_t clean_file_cache(const fs::path& level, const Hierarchy& hierarchy) {
    const auto listing = read_small(level / "memory.stat");
    if (!listing) return 0;
    std::uint64_t cache = 0, unclean = 0;
    for (const char* key : hierarchy.file_lists) cache += stat_value(*listing, key);
    for (const char* key : hierarchy.unclean) unclean += stat_value(*listing, key);
    return cache > unclean ? cache - unclean : 0;
}

struct LevelRoom {
    std::uint64_t room = 0;
    std::uint64_t limit = 0;
};

// What one level allows beyond its use; none when it sets no limit (or says nothing readable).
std::optional<LevelRoom> level_room(const fs::path& level, const Hierarchy& hierarchy) {
    const auto limit_text = read_small(level / hierarchy.limit);
    if (!limit_text || trimmed(*limit_text) == "max") return std::nullopt;
    const auto limit = number(*limit_text);
    if (!limit) return std::nullopt;
    const auto usage_text = read_small(level / hierarchy.usage);
    const auto usage = usage_text ? number(*usage_text) : std::nullopt;
    if (!usage) return std::nullopt;
    const std::uint64_t reclaimable = std::min(*usage, clean_file_cache(level, hierarchy));
    const std::uint64_t used = *usage - reclaimable;
    return LevelRoom{*limit > used ? *limit - used : 0, *limit};
}

std::optional<LevelRoom> cgroup_room(const MemoryRoots& roots) {
    const auto hierarchy = memory_hierarchy(roots);
    if (!hierarchy) return std::nullopt;
    // From the process's own cgroup up to the root; a component ".." (which the kernel never
    // writes) would leave the hierarchy, and ends the walk.
    std::optional<LevelRoom> tightest;
    std::string path = hierarchy->path;
    for (;;) {
        const std::string_view relative = std::string_view(path).substr(1);
        if (relative == ".." || relative.starts_with("../") || relative.ends_with("/..") ||
            relative.find("/../") != std::string_view::npos)
            return std::nullopt;
        if (auto room = level_room(relative.empty() ? hierarchy->base : hierarchy->base / relative, *hierarchy)) {
            if (!tightest || room->room < tightest->room) tightest = room;
        }
        if (relative.empty()) break;
        const std::size_t slash = path.find_last_of('/');
        path.resize(slash == 0 ? 1 : slash);
    }
    return tightest;
}

std::mutex& roots_mutex() {
    static std::mutex instance;
    return instance;
}

MemoryRoots& process_roots() {
    static auto* const instance = new MemoryRoots;
    return *instance;
}

MemoryRoots current_roots() {
    std::lock_guard lock(roots_mutex());
    return process_roots();
}

}  // namespace

std::uint64_t UsableMemory::bytes() const { return cgroup_room ? std::min(physical, *cgroup_room) : physical; }

std::uint64_t UsableMemory::for_work_holding(std::uint64_t held) const {
    if (!cgroup_room) return physical;
    const std::uint64_t room = *cgroup_room > UINT64_MAX - held ? UINT64_MAX : *cgroup_room + held;
    return std::min(physical, room);
}

UsableMemory usable_memory(const MemoryRoots& roots) {
    const auto room = cgroup_room(roots);
    if (!room) return {physical_memory(roots.proc), std::nullopt, std::nullopt};
    return {physical_memory(roots.proc), room->room, room->limit};
}

UsableMemory usable_memory() { return usable_memory(current_roots()); }

ScopedMemoryRoots::ScopedMemoryRoots(MemoryRoots roots) {
    std::lock_guard lock(roots_mutex());
    m_previous = std::exchange(process_roots(), std::move(roots));
}

ScopedMemoryRoots::~ScopedMemoryRoots() {
    std::lock_guard lock(roots_mutex());
    process_roots() = std::move(m_previous);
}

}  // namespace corvexa::os
