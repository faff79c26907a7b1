// What the process may use, read from fake proc and cgroup trees of each shape the kernel makes:
// version 1 and version 2 hierarchies, the unified one beside version 1 ones, a parent tighter than
// its child, levels without a limit, files that cannot be read, use above the limit, and the clean
// file cache a level can reclaim (active or inactive), which counts as free.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/usable_memory.h"
#include "support/app_fixture.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using corvexa::os::MemoryRoots;
using corvexa::os::usable_memory;
using corvexa::testing::TempDir;
using corvexa::testing::write_file;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
// What a version 1 level without a limit reports.
const std::string kV1NoLimit = "9223372036854771712\n";

// One fake machine and the figures expected from it; the test builds a fresh tree from each entry.
struct Case {
    const char* what;
    // The text is written as it stands, so a case can list several hierarchies, with the memory
    // controller alone or joined to another as in "cpu,memory".
    std::string self_cgroup;                     // /proc/self/cgroup; empty: the file is missing
    // Keys are relative paths whose folders spell out the cgroup levels, so a parent and its child
    // are two entries with a shared prefix.
    std::map<std::string, std::string> files;   // under the cgroup root; a value "<dir>" makes a folder
    // What the deciding level still has to give. Empty means that no level yields a figure, which
    // differs from 0, where a limit exists and is used up.
    std::optional<std::uint64_t> room;
    // Left empty, it is not compared when a room is expected; without a room the test demands that
    // no limit is reported either.
    std::optional<std::uint64_t> limit = std::nullopt;  // of the tightest level, where the case names it
};

// The figure is written in whole kB, so bytes should be a multiple of 1024 or the remainder is
// lost: 64 GiB becomes 67108864 kB. MemFree differs from the total, so picking the wrong line
// would show.
std::string meminfo(std::uint64_t bytes) {
    return "MemTotal:       " + std::to_string(bytes / 1024) + " kB\nMemFree:         1024 kB\n";
}

// The level with the least room decides, not the one with the lowest limit. With 3 GiB less 2 GiB
// used in the parent and 2 GiB less 0.5 GiB in the child, the rooms are 1 and 1.5 GiB, so the
// parent wins and its 3 GiB is the limit named.
TEST(UsableMemory, TheTightestCgroupLevelLessItsUseDecides) {
    // The cache cases follow one sum: use less clean cache, never below zero, is taken from the
    // limit. In the version 1 case 300 + 1024 MiB of cache less 150 dirty and 50 under writeback
    // leaves 1124; 1536 used less 1124 is 412, and 2048 - 412 gives 1636 MiB of room. Where 200
    // MiB of cache meets 250 MiB dirty or under writeback, nothing is freed and 1024 - 900 leaves
    // 124. Where 200 MiB of cache meets 100 MiB of use, the use drops to zero and the room is the
    // whole 1 GiB.
    const std::vector<Case> cases = {
        {"version 1",
         "12:pids:/x\n4:memory:/box/app\n1:name=systemd:/\n0::/\n",
         {{"memory/memory.limit_in_bytes", kV1NoLimit},
          {"memory/memory.usage_in_bytes", "20000000000\n"},
          {"memory/box/memory.limit_in_bytes", kV1NoLimit},
          {"memory/box/memory.usage_in_bytes", "1000000000\n"},
          {"memory/box/app/memory.limit_in_bytes", std::to_string(2 * kGiB) + "\n"},
          {"memory/box/app/memory.usage_in_bytes", std::to_string(512 * kMiB) + "\n"}},
         2 * kGiB - 512 * kMiB},
        {"version 1 with a tighter parent",
         "4:memory:/slice/app\n",
         {{"memory/slice/memory.limit_in_bytes", std::to_string(3 * kGiB)},
          {"memory/slice/memory.usage_in_bytes", std::to_string(2 * kGiB + kGiB / 4)},
          {"memory/slice/app/memory.limit_in_bytes", kV1NoLimit},
          {"memory/slice/app/memory.usage_in_bytes", std::to_string(kGiB)}},
         kGiB - kGiB / 4},
        {"version 1, the controller shared with another",
         "5:cpu,memory:/app\n",
         {{"memory/app/memory.limit_in_bytes", std::to_string(3 * kGiB)},
          {"memory/app/memory.usage_in_bytes", std::to_string(kGiB)}},
         2 * kGiB},
        {"version 2",
         "0::/user.slice/app.scope\n",
         {{"cgroup.controllers", "cpu memory pids\n"},
          {"user.slice/memory.max", "max\n"},
          {"user.slice/memory.current", "9000000000\n"},
          {"user.slice/app.scope/memory.max", std::to_string(3 * kGiB) + "\n"},
          {"user.slice/app.scope/memory.current", std::to_string(kGiB) + "\n"}},
         2 * kGiB},
        {"version 2 with a tighter parent",
         "0::/slice/app\n",
         {{"cgroup.controllers", "memory\n"},
          {"slice/memory.max", std::to_string(4 * kGiB) + "\n"},
          {"slice/memory.current", std::to_string(3 * kGiB) + "\n"},
          {"slice/app/memory.max", std::to_string(8 * kGiB) + "\n"},
          {"slice/app/memory.current", std::to_string(kGiB) + "\n"}},
         kGiB},
        {"version 2 limited at the root of a container's namespace",
         "0::/\n",
         {{"cgroup.controllers", "memory\n"},
          {"memory.max", std::to_string(6 * kGiB) + "\n"},
          {"memory.current", std::to_string(2 * kGiB) + "\n"}},
         4 * kGiB},
        {"the unified hierarchy beside version 1 ones",
         "3:cpuset:/\n0::/app\n",
         {{"unified/app/memory.max", std::to_string(2 * kGiB) + "\n"},
          {"unified/app/memory.current", std::to_string(kGiB / 2) + "\n"}},
         kGiB + kGiB / 2},
        {"no level sets a limit",
         "0::/a/b\n",
         {{"cgroup.controllers", "memory\n"},
          {"a/memory.max", "max\n"},
          {"a/memory.current", "100\n"},
          {"a/b/memory.max", "max\n"},
          {"a/b/memory.current", "100\n"}},
         std::nullopt},
        {"use above the limit",
         "0::/app\n",
         {{"cgroup.controllers", "memory\n"},
          {"app/memory.max", std::to_string(kGiB) + "\n"},
          {"app/memory.current", std::to_string(kGiB + 4096) + "\n"}},
         0},
        {"a level whose files cannot be read or say nothing sets no limit",
         "0::/a/b/c\n",
         {{"cgroup.controllers", "memory\n"},
          {"a/memory.max", "<dir>"},
          {"a/memory.current", "100\n"},
          {"a/b/memory.max", "lots\n"},
          {"a/b/memory.current", "100\n"},
          {"a/b/c/memory.max", std::to_string(5 * kGiB) + "\n"},
          {"a/b/c/memory.current", "<dir>"}},
         std::nullopt},
        {"a level that cannot be read beside one that can",
         "0::/a/b\n",
         {{"cgroup.controllers", "memory\n"},
          {"a/memory.max", std::to_string(5 * kGiB) + "\n"},
          {"a/memory.current", std::to_string(kGiB) + "\n"},
          {"a/b/memory.max", "<dir>"}},
         4 * kGiB},
        {"the process's cgroup folder is not there (another namespace's path): the root decides",
         "4:memory:/docker/0123\n",
         {{"memory/memory.limit_in_bytes", std::to_string(3 * kGiB)},
          {"memory/memory.usage_in_bytes", std::to_string(kGiB)}},
         2 * kGiB},
        {"version 1: the level's clean file cache, active or inactive, is free; its dirty pages, pages under "
         "writeback and a child's own figures are not",
         "4:memory:/slice/app\n",
         {{"memory/slice/memory.limit_in_bytes", std::to_string(2 * kGiB)},
          {"memory/slice/memory.usage_in_bytes", std::to_string(kGiB + kGiB / 2)},
          {"memory/slice/memory.stat", "cache 900000000\ninactive_file 0\nactive_file 104857600\ndirty 0\n"
                                       "total_active_file " + std::to_string(300 * kMiB) + "\ntotal_inactive_file " +
                                       std::to_string(kGiB) + "\ntotal_dirty " + std::to_string(150 * kMiB) +
                                       "\ntotal_writeback " + std::to_string(50 * kMiB) + "\n"},
          {"memory/slice/app/memory.limit_in_bytes", kV1NoLimit},
          {"memory/slice/app/memory.usage_in_bytes", std::to_string(kGiB)}},
         // 1.5 GiB used, of which 1024 + 300 - 200 MiB is clean cache
         2 * kGiB - (kGiB + kGiB / 2 - (kGiB + 100 * kMiB)),
         2 * kGiB},
        {"version 2: active_file and inactive_file of memory.stat are free, but for file_dirty and file_writeback",
         "0::/app\n",
         {{"cgroup.controllers", "memory\n"},
          {"app/memory.max", std::to_string(kGiB) + "\n"},
          {"app/memory.current", std::to_string(kGiB - 4096) + "\n"},
          {"app/memory.stat", "anon 268435456\nfile 805302272\nactive_file 268435456\ninactive_file " +
                                  std::to_string(512 * kMiB) + "\nfile_dirty " + std::to_string(64 * kMiB) +
                                  "\nfile_writeback " + std::to_string(16 * kMiB) + "\nshmem 0\n"}},
         768 * kMiB - 80 * kMiB + 4096,
         kGiB},
        {"version 2: a cache that is all dirty frees nothing",
         "0::/app\n",
         {{"cgroup.controllers", "memory\n"},
          {"app/memory.max", std::to_string(kGiB) + "\n"},
          {"app/memory.current", std::to_string(900 * kMiB) + "\n"},
          {"app/memory.stat", "active_file " + std::to_string(100 * kMiB) + "\ninactive_file " +
                                  std::to_string(100 * kMiB) + "\nfile_dirty " + std::to_string(150 * kMiB) +
                                  "\nfile_writeback " + std::to_string(100 * kMiB) + "\n"}},
         124 * kMiB,
         kGiB},
        {"version 2: more inactive cache than use (the figures are read one after the other) frees the use, no more",
         "0::/app\n",
         {{"cgroup.controllers", "memory\n"},
          {"app/memory.max", std::to_string(kGiB) + "\n"},
          {"app/memory.current", std::to_string(100 * kMiB) + "\n"},
          {"app/memory.stat", "inactive_file " + std::to_string(200 * kMiB) + "\n"}},
         kGiB,
         kGiB},
        {"a tighter parent's limit is the one named",
         "0::/slice/app\n",
         {{"cgroup.controllers", "memory\n"},
          {"slice/memory.max", std::to_string(3 * kGiB) + "\n"},
          {"slice/memory.current", std::to_string(2 * kGiB) + "\n"},
          {"slice/app/memory.max", std::to_string(2 * kGiB) + "\n"},
          {"slice/app/memory.current", std::to_string(kGiB / 2) + "\n"}},
         kGiB,
         3 * kGiB},
        {"no cgroup file", "", {}, std::nullopt},
        {"no memory line and no unified hierarchy", "4:cpu:/a\n", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Puts the case's description into each failure below, which would otherwise show bare
        // numbers from a shared line.
        SCOPED_TRACE(c.what);
        // A new folder per case, so no limit file of an earlier case can be found by a later one.
        TempDir dir;
        // The order is proc first, then cgroup; both are plain folders here, so the machine's own
        // limits do not enter the result.
        const MemoryRoots roots{dir.path() / "proc", dir.path() / "cgroup"};
        write_file(roots.proc / "meminfo", meminfo(64 * kGiB));
        if (!c.self_cgroup.empty()) write_file(roots.proc / "self" / "cgroup", c.self_cgroup);
        // Made even when the case lists no files, so those cases meet an empty hierarchy and not a
        // missing folder.
        fs::create_directories(roots.cgroup);
        for (const auto& [name, text] : c.files) {
            // A folder in the file's place fails to read for root as well, which taking away
            // permissions would not achieve.
            if (text == "<dir>") fs::create_directories(roots.cgroup / name);
            else write_file(roots.cgroup / name, text);
        }
        const auto memory = usable_memory(roots);
        // The physical figure has to come through unchanged by whatever the cgroup files say.
        EXPECT_EQ(memory.physical, 64 * kGiB);
        EXPECT_EQ(memory.cgroup_room, c.room);
        // The rooms in the table all lie below 64 GiB, so a room that is present is also the
        // answer. That includes 0: use above the limit must give 0 bytes and not fall back to the
        // physical memory.
        EXPECT_EQ(memory.bytes(), c.room ? *c.room : 64 * kGiB);
        if (c.limit) {
            EXPECT_EQ(memory.cgroup_limit, c.limit);
        }
        // A limit without a room would mislead a caller. In the case with a 5 GiB limit but an
        // unreadable use, neither may be reported.
        if (!c.room) {
            EXPECT_EQ(memory.cgroup_limit, std::nullopt);
        }
    }
}

// The smaller of the two decides; work that holds memory under the cgroup counts it as its own.
TEST(UsableMemory, ThePhysicalMemoryBoundsTheCgroupAndWorkGetsBackWhatItHolds) {
    // Checks the arithmetic of UsableMemory alone, with the values put in directly and no files
    // read.
    struct Row {
        std::optional<std::uint64_t> room;
        // Bytes the work already has, which are part of the cgroup's use and so already missing
        // from the room.
        std::uint64_t held;
        std::uint64_t bytes;
        // Room and held bytes together, but no more than the physical memory.
        std::uint64_t for_work;
    };
    // Physical memory is 16 GiB throughout. A room of 2 GiB with 1 GiB held gives 3 GiB for the
    // work; 15 with 4 held would be 19 and is cut to 16; a room of 40 is cut to 16 before anything
    // is held. In the last row, adding the held bytes to an already bounded 16 GiB in 64 bits
    // would wrap round to one byte less than 16 GiB, so the sum has to be capped without wrapping.
    const std::vector<Row> rows = {
        {std::nullopt, kGiB, 16 * kGiB, 16 * kGiB},
        {2 * kGiB, 0, 2 * kGiB, 2 * kGiB},
        {2 * kGiB, kGiB, 2 * kGiB, 3 * kGiB},
        {15 * kGiB, 4 * kGiB, 15 * kGiB, 16 * kGiB},
        {40 * kGiB, 0, 16 * kGiB, 16 * kGiB},
        {UINT64_MAX, UINT64_MAX, 16 * kGiB, 16 * kGiB},
    };
    for (const auto& row : rows) {
        // Filled in the order physical, room, limit. The limit is set exactly when the room is, as
        // when read from files, and no expected figure depends on its 20 GiB.
        const corvexa::os::UsableMemory memory{16 * kGiB, row.room, row.room ? std::optional(20 * kGiB) : std::nullopt};
        EXPECT_EQ(memory.bytes(), row.bytes);
        EXPECT_EQ(memory.for_work_holding(row.held), row.for_work);
    }
}

// Without a meminfo the physical memory is what the system reports; the roots a test sets are read
// until it ends.
TEST(UsableMemory, FallsBackToTheSystemsFigureAndFollowsTheProcesssRoots) {
    TempDir dir;
    // Neither folder exists yet, so the first two checks see no meminfo and no cgroup files; the
    // writes further down then fill the same roots.
    const MemoryRoots empty{dir.path() / "proc", dir.path() / "cgroup"};
    // Each factor is widened before the multiplication, so that the product cannot overflow where
    // long has 32 bits.
    const auto system = std::uint64_t(::sysconf(_SC_PHYS_PAGES)) * std::uint64_t(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(usable_memory(empty).physical, system);
    EXPECT_EQ(usable_memory(empty).cgroup_room, std::nullopt);
    write_file(empty.proc / "meminfo", meminfo(8 * kGiB));
    write_file(empty.proc / "self" / "cgroup", "0::/app\n");
    write_file(empty.cgroup / "cgroup.controllers", "memory\n");
    // 3 GiB less the 1 GiB in use leaves 2 GiB, well under the 8 GiB of physical memory, so the
    // cgroup decides.
    write_file(empty.cgroup / "app" / "memory.max", std::to_string(3 * kGiB));
    write_file(empty.cgroup / "app" / "memory.current", std::to_string(kGiB));
    {
        // While this object lives, usable_memory() without arguments reads the fake tree. The
        // braces end its life before the last check, which needs the process's own roots back.
        corvexa::os::ScopedMemoryRoots scoped(empty);
        EXPECT_EQ(usable_memory().bytes(), 2 * kGiB);
        // Read again at every call: the cgroup's use changes while the process runs.
        write_file(empty.cgroup / "app" / "memory.current", std::to_string(2 * kGiB + kGiB / 2));
        // 3 GiB less 2.5 GiB; a result kept from the call before would still say 2 GiB.
        EXPECT_EQ(usable_memory().bytes(), kGiB / 2);
    }
    // Only the physical figure is compared, as the real cgroup's use may change between the two
    // calls.
    EXPECT_EQ(usable_memory().physical, usable_memory(MemoryRoots{}).physical);
}

}  // namespace
