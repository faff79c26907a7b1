// The test host started under a memory cgroup, as desktop programs often run (a systemd slice, a
// container, a sandbox): image work must size its budget from what the cgroup allows, so that
// conversions of large photos fail with their out-of-memory text or take turns, instead of the
// kernel killing the whole process (and every terminal and session with it).
//
// The cgroup is a child of the test's own memory cgroup (version 1, or version 2 where the memory
// controller can be had for a child), made and removed by the test; where none can be made (no
// permission, no controller) the test says so and is skipped.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "images/encode.h"
#include "images/image.h"
#include "support/app_fixture.h"
#include "support/testhost_client.h"

namespace {
// Apart from the other tests of this folder, which share a unit with these.
namespace under_limit {

namespace fs = std::filesystem;
using corvexa::testing::TempDir;
using corvexa::testing::TestHostProcess;
using json = nlohmann::ordered_json;

const std::string kBinary = std::string(CORVEXA_BINARY_DIR) + "/corvexa-testhost";
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_text(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && written;
}

// The value of `key` in a "key value" listing (memory.oom_control, memory.events).
std::optional<std::uint64_t> listed(const fs::path& path, const std::string& key) {
    const auto text = read_text(path);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string name;
    std::uint64_t value = 0;
    while (lines >> name >> value) {
        if (name == key) return value;
    }
    return std::nullopt;
}

// A memory cgroup of its own under the test's, with a limit; the test process joins it only while
// it starts a child, which then runs in it.
class MemoryCgroup {
public:
    static std::optional<MemoryCgroup> make(std::uint64_t limit, std::string& why) {
        const auto self = read_text("/proc/self/cgroup");
        if (!self) {
            why = "/proc/self/cgroup cannot be read";
            return std::nullopt;
        }
        std::optional<std::string> v1, v2;
        std::istringstream lines(*self);
        for (std::string line; std::getline(lines, line);) {
            const auto first = line.find(':'), second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string path = line.substr(second + 1);
            if (("," + controllers + ",").find(",memory,") != std::string::npos) v1 = path;
            if (line.starts_with("0::")) v2 = path;
        }
        MemoryCgroup group;
        if (v1 && fs::is_directory("/sys/fs/cgroup/memory")) {
            group.m_parent = fs::path("/sys/fs/cgroup/memory") / v1->substr(1);
            group.m_v1 = true;
        } else if (v2 && fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
            group.m_parent = fs::path("/sys/fs/cgroup") / v2->substr(1);
        } else {
            why = "no memory cgroup hierarchy is mounted";
            return std::nullopt;
        }
        group.m_path = group.m_parent / fmt::format("corvexa-test-{}", ::getpid());
        std::error_code error;
        if (!fs::create_directory(group.m_path, error)) {
            why = fmt::format("cannot make the cgroup {}: {}", group.m_path.string(),
                              error ? error.message() : "it exists");
            return std::nullopt;
        }
        if (!group.m_v1 && !fs::exists(group.m_path / "memory.max")) {
            // The controller must be given to the children first; a cgroup that holds processes
            // cannot do so.
            (void)write_text(group.m_parent / "cgroup.subtree_control", "+memory");
        }
        const fs::path limit_file = group.m_path / (group.m_v1 ? "memory.limit_in_bytes" : "memory.max");
        if (!write_text(limit_file, std::to_string(limit))) {
            why = fmt::format("cannot set {}", limit_file.string());
            return std::nullopt;
        }
        if (group.m_v1) (void)write_text(group.m_path / "memory.memsw.limit_in_bytes", std::to_string(limit));
        return group;
    }

    MemoryCgroup(MemoryCgroup&& other) noexcept
        : m_parent(std::move(other.m_parent)), m_path(std::exchange(other.m_path, {})), m_v1(other.m_v1) {}
    MemoryCgroup& operator=(MemoryCgroup&&) = delete;
    ~MemoryCgroup() {
        if (m_path.empty()) return;
        std::error_code ignored;
        // What still runs in it (nothing, once the host was stopped) keeps it; the removal is tried
        // for a while.
        for (int i = 0; i < 50 && fs::exists(m_path, ignored); ++i) {
            if (::rmdir(m_path.c_str()) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Runs `start` with the calling process in the cgroup, so that what it starts is born there.
    template <class Start>
    auto born_inside(Start start) -> decltype(start()) {
        const std::string pid = std::to_string(::getpid());
        EXPECT_TRUE(write_text(m_path / "cgroup.procs", pid));
        auto started = start();
        EXPECT_TRUE(write_text(m_parent / "cgroup.procs", pid));
        return started;
    }

    [[nodiscard]] std::optional<std::uint64_t> peak() const {
        const auto text = read_text(m_path / (m_v1 ? "memory.max_usage_in_bytes" : "memory.peak"));
        if (!text) return std::nullopt;
        return std::stoull(*text);
    }
    [[nodiscard]] std::optional<std::uint64_t> oom_kills() const {
        return m_v1 ? listed(m_path / "memory.oom_control", "oom_kill") : listed(m_path / "memory.events", "oom_kill");
    }

private:
    MemoryCgroup() = default;
    fs::path m_parent;
    fs::path m_path;
    bool m_v1 = false;
};

// A photo-like JPEG (a gradient under fine noise, which takes the encoders the most memory).
void write_photo(const fs::path& path, std::uint32_t w, std::uint32_t h) {
    using namespace corvexa::images;
    auto image = make_image(w, h, Layout::Rgb8);
    ASSERT_TRUE(image) << image.error();
    std::uint32_t state = 2463534242u;
    for (std::size_t i = 0; i < image->samples.size(); ++i) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        const std::size_t x = i / 3 % w, y = i / 3 / w;
        image->samples[i] = std::uint8_t((x + 2 * y) / 29 % 200 + 20 + state % 9);
    }
    auto jpeg = encode_jpeg(std::move(*image), 85);
    ASSERT_TRUE(jpeg) << jpeg.error();
    std::ofstream(path, std::ios::binary) << *jpeg;
}

bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// Two conversions of one 48 MP photo to AVIF side by side, in a cgroup of 2 GiB: each either
// converts or fails with the encoder's out-of-memory text, and the host runs on. (With a budget
// sized from the physical memory of a large machine both encoders ran at once and the kernel
// killed the host at the limit.)
TEST(TestHostMemoryLimit, TwoLargeConversionsUnderALimitLeaveTheHostRunning) {
    std::string why;
    auto group = MemoryCgroup::make(2 * kGiB, why);
    if (!group) GTEST_SKIP() << "no memory cgroup for the test: " << why;
    TempDir dir;
    const fs::path photo = dir.path() / "photo.jpg";
    write_photo(photo, 8000, 6000);
    if (::testing::Test::HasFatalFailure()) return;
    auto host = group->born_inside([&] { return std::make_unique<TestHostProcess>(kBinary, dir.path() / "host"); });
    ASSERT_TRUE(host->ready());

    const auto started = std::chrono::steady_clock::now();
    std::vector<json> answers(2);
    std::vector<std::thread> calls;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        calls.emplace_back([&, i] {
            try {
                answers[i] = host->invoke("image_convert", {{"options",
                                                             {{"input", photo.string()},
                                                              {"outputDir", (dir.path() / fmt::format("out-{}", i)).string()},
                                                              {"format", "avif"},
                                                              {"quality", 60}}}});
            } catch (const std::exception& error) {
                answers[i] = {{"lost", error.what()}};
            }
        });
    }
    for (auto& call : calls) call.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto peak = group->peak();
    std::cout << fmt::format("two 48 MP conversions to AVIF under 2 GiB: {:.1f} s, cgroup peak {} MiB, answers {} {}\n",
                             seconds, peak ? *peak >> 20 : 0, answers[0].dump(), answers[1].dump());

    EXPECT_TRUE(running(host->pid()));
    EXPECT_EQ(group->oom_kills().value_or(0), 0u);
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.dump());
        if (answer.contains("ok")) {
            EXPECT_EQ(answer["ok"]["width"], 8000);
            EXPECT_EQ(answer["ok"]["height"], 6000);
        } else {
            EXPECT_EQ(answer, json({{"err", "AVIF encode: Out of memory"}}));
        }
    }
    EXPECT_EQ(host->invoke("app|version"), json({{"ok", CORVEXA_VERSION}}));
}

}  // namespace under_limit
}  // namespace
