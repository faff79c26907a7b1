// Image jobs end at their deadline while they encode too: each encoder stops at its encoding
// deadline with the job's text and leaves no output, the AVIF encoder (one library call that nothing
// stops from outside) in a helper process that is killed then; and a small job finds the slot kept
// for quick jobs while two large ones hold the others.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "images/codecs.h"
#include "images/encode.h"
#include "images/job_memory.h"
#include "images/jobs.h"
#include "images/operations.h"
#include "image_test_support.h"
#include "support/proc_files.h"

namespace corvexa::images {
namespace {

namespace fs = std::filesystem;
using test::entries_in;
using test::write_bytes;

// A binary PPM of noise, which every encoder takes its time over.
std::string noise_ppm(std::uint32_t side) {
    std::string file = "P6\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    std::uint32_t state = 2463534242u;
    const std::size_t header = file.size();
    file.resize(header + std::size_t(side) * side * 3);
    for (std::size_t i = header; i < file.size(); ++i) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        file[i] = char(state >> 24);
    }
    return file;
}

// A folder of the test's own with "noise.ppm" of `side` pixels a side in it and an empty "out".
class ScratchFolder {
public:
    explicit ScratchFolder(std::uint32_t side) {
        std::string pattern = (fs::temp_directory_path() / "corvexa-encode-deadline-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        m_path = pattern;
        write_bytes(input(), noise_ppm(side));
        fs::create_directory(out());
    }
    [[nodiscard]] fs::path input() const { return m_path / "noise.ppm"; }
    [[nodiscard]] fs::path out() const { return m_path / "out"; }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    [[nodiscard]] const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The helpers this process started that serve AVIF encodes, as pids.
std::vector<pid_t> avif_helpers_running() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t candidate = pid_t(std::stoi(name));
        const std::string text = corvexa::testing::read_proc_file(candidate, "stat").value_or("");
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != ::getpid()) continue;
        const std::string args = corvexa::testing::read_proc_file(candidate, "cmdline").value_or("");
        if (args.find(std::string(kAvifWorkerMode)) != std::string::npos) found.push_back(candidate);
    }
    return found;
}

// AVIF encodes run in helpers of the application's executable while the test lives.
class AvifInHelper {
public:
    AvifInHelper() { set_avif_worker_program(std::string(CORVEXA_BINARY_DIR) + "/corvexa"); }
    ~AvifInHelper() { set_avif_worker_program(""); }
};

void expect_slots_free() {
    const ImageJobSlot one(std::chrono::milliseconds(0)), two(std::chrono::milliseconds(0)),
        three(std::chrono::milliseconds(0));
    EXPECT_TRUE(one.ok() && two.ok() && three.ok()) << "a slot is still held";
}

Result<ImageOpResult> convert_in_job(const fs::path& input, const fs::path& out, const std::string& format, bool lossless,
                                     std::chrono::milliseconds encode_limit) {
    const model::ConvertOptions options{input.string(), out.string(), format, 100, lossless};
    return run_image_job([&] { return convert_image(options); }, kImageQueueWait, kImageJobTime, encode_limit);
}

// Every encoder, its encoding deadline already past when it starts: it stops at its first look, the
// job answers with the stop's text and writes nothing, and the slots are free again.
TEST(EncodeDeadline, EveryEncoderStopsAtItsDeadlineAndLeavesNoFile) {
    const ScratchFolder dir(256);
    ASSERT_FALSE(dir.path().empty());
    const fs::path input = dir.input(), out = dir.out();
    const fs::path png = dir.path() / "noise.png";
    {
        auto image = decode_bytes(noise_ppm(256), "ppm");
        ASSERT_TRUE(image) << image.error();
        auto bytes = encode_png(*image);
        ASSERT_TRUE(bytes) << bytes.error();
        write_bytes(png, *bytes);
    }
    const AvifInHelper helpers;
    using Job = std::function<Result<ImageOpResult>()>;
    const auto convert = [&](const char* format, bool lossless) -> Job {
        return [&, format, lossless] { return convert_image({input.string(), out.string(), format, 100, lossless}); };
    };
    const std::vector<std::pair<std::string, Job>> rows = {
        {"png", convert("png", false)},
        {"jpeg", convert("jpeg", false)},
        {"webp", convert("webp", false)},
        {"webp lossless", convert("webp", true)},
        {"avif", convert("avif", false)},
        {"png optimised", [&] { return compress_image({png.string(), out.string(), 80, 2}); }},
    };
    for (const auto& [name, job] : rows) {
        SCOPED_TRACE(name);
        // In its time the same job writes its file.
        const auto made = run_image_job(job, kImageQueueWait, kImageJobTime, kImageJobTime);
        ASSERT_TRUE(made) << made.error();
        fs::remove(made->output_path);
        const auto late = run_image_job(job, kImageQueueWait, kImageJobTime, std::chrono::milliseconds(0));
        ASSERT_FALSE(late) << "written to " << late->output_path;
        EXPECT_EQ(late.error(), image_job_time_text(std::chrono::milliseconds(0)));
        EXPECT_EQ(entries_in(out), 0u);
        expect_slots_free();
    }
}

// An encode in the helper writes the bytes the same encode writes in this process, with alpha and
// without.
TEST(EncodeDeadline, TheHelperWritesWhatAnEncodeHereWrites) {
    for (const Layout layout : {Layout::Rgb8, Layout::Rgba8}) {
        SCOPED_TRACE(int(layout));
        const Image image = test::pattern(67, 45, layout);
        const auto here = encode_avif(image, 70);
        ASSERT_TRUE(here) << here.error();
        const AvifInHelper helpers;
        const auto there = encode_avif(image, 70);
        ASSERT_TRUE(there) << there.error();
        EXPECT_TRUE(*here == *there) << here->size() << " bytes here, " << there->size() << " in the helper";
    }
}

// An AVIF encode well under way at its deadline: its helper is killed, the slot is free and the job
// says so, with no file left.
TEST(EncodeDeadline, StopsAnAvifEncodeUnderWayInItsHelper) {
    // Seconds of work at quality 100 on any machine.
    const ScratchFolder dir(2048);
    ASSERT_FALSE(dir.path().empty());
    const fs::path input = dir.input(), out = dir.out();
    const AvifInHelper helpers;
    const auto limit = std::chrono::milliseconds(300);
    const auto stopped = convert_in_job(input, out, "avif", false, limit);
    ASSERT_FALSE(stopped) << "written to " << stopped->output_path;
    EXPECT_EQ(stopped.error(), image_job_time_text(limit));
    EXPECT_EQ(entries_in(out), 0u);
    EXPECT_TRUE(avif_helpers_running().empty()) << "the stopped encoder still runs";
    expect_slots_free();
}

// A helper killed from outside while it encodes: the job says that the encoder ended and by which
// signal, not that it ran out of memory, and leaves no file.
TEST(EncodeDeadline, AnAvifHelperKilledFromOutsideSaysBySignal) {
    // Seconds of work at quality 100 on any machine.
    const ScratchFolder dir(2048);
    ASSERT_FALSE(dir.path().empty());
    const fs::path input = dir.input(), out = dir.out();
    const AvifInHelper helpers;
    auto running = std::async(std::launch::async, [&] { return convert_in_job(input, out, "avif", false, kImageJobTime); });
    std::vector<pid_t> found;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((found = avif_helpers_running()).empty() && std::chrono::steady_clock::now() < until &&
           running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    ASSERT_EQ(found.size(), 1u) << "no helper started";
    ::kill(found.front(), SIGKILL);
    const auto ended = running.get();
    ASSERT_FALSE(ended) << "written to " << ended->output_path;
    EXPECT_EQ(ended.error(), "AVIF encode: the encoder ended (killed by signal 9)");
    EXPECT_EQ(entries_in(out), 0u);
    expect_slots_free();
}

// The encoding deadline follows the admitted size: a 69 MP AVIF took 206 s on a busy core, and its
// job may take longer than that; a small one keeps the decoders' deadline.
TEST(EncodeDeadline, FollowsTheSizeOfWhatIsEncoded) {
    EXPECT_GT(image_encoding_time(9600ull * 7200), std::chrono::seconds(206));
    EXPECT_LT(image_encoding_time(2048ull * 2048), kImageJobTime);
    EXPECT_EQ(image_encoding_time(0), std::chrono::milliseconds(0));
}

// Two large encodes hold two slots; a small conversion asked then runs at once in the slot kept for
// quick jobs, where a third large job does not stay: it waits for one of the others.
TEST(EncodeDeadline, ASmallJobGetsASlotWhileTwoLargeEncodesRun) {
    const ScopedImageBudget budget(8ull << 30);
    const ScratchFolder dir(97);
    ASSERT_FALSE(dir.path().empty());
    const fs::path input = dir.input();
    const ImageJob large{ImageWork::Convert, ImageCodec::Avif, 100, 9600, 7200, 3, 1u << 20, 9600, 7200, true};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::promise<void>> admitted(2);
    std::vector<std::future<Result<int>>> encodes;
    for (auto& started : admitted) {
        encodes.push_back(std::async(std::launch::async, [&, released] {
            return run_image_job([&]() -> Result<int> {
                if (auto placed = admit_image_job(large); !placed) return fail(placed.error());
                started.set_value();
                released.wait();
                return 1;
            });
        }));
    }
    for (auto& started : admitted) started.get_future().wait();
    const model::ConvertOptions small{input.string(), (dir.path() / "out").string(), "webp", 80, false};
    const auto quick = run_image_job([&] { return convert_image(small); }, std::chrono::milliseconds(0));
    EXPECT_TRUE(quick) << quick.error();
    const auto third = run_image_job([&]() -> Result<int> {
        if (auto placed = admit_image_job(large); !placed) return fail(placed.error());
        return 3;
    }, std::chrono::milliseconds(100));
    EXPECT_EQ(third, Result<int>(fail(image_queue_busy_text(2, std::chrono::milliseconds(100)))));
    // Meanwhile the quick slot is free for the next small job.
    EXPECT_TRUE(run_image_job([&] { return convert_image(small); }, std::chrono::milliseconds(0)));
    release.set_value();
    for (auto& encode : encodes) EXPECT_EQ(encode.get(), Result<int>(1));
    expect_slots_free();
}

}  // namespace
}  // namespace corvexa::images
