// Image commands run in the image helper (the test host's executable serves its mode, with the test
// hooks that make a job misbehave as a library could): a crash ends only its helper, a library call
// past the job's deadline or the program's quit is killed there, with no file left behind.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "images/budget.h"
#include "images/image_worker.h"
#include "images/jobs.h"
#include "support/proc_files.h"

namespace {
namespace image_worker {

namespace fs = std::filesystem;
using namespace corvexa::images;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Image commands run in helpers of the test host's executable while it lives, each file named below
// misbehaving as its name says.
class InHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("CORVEXA_TEST_IMAGE_FAULT",
                 "aborts:abort,faults:fault,stalls:stall,slow-writer:stall-writing,killed-once:kill-once,"
                 "always-killed:kill",
                 1);
        set_image_worker_program(std::string(CORVEXA_BINARY_DIR) + "/corvexa-testhost");
        char pattern[] = "/tmp/corvexa-image-worker-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        fs::create_directory(out());
    }
    void TearDown() override {
        set_image_worker_program("");
        ::unsetenv("CORVEXA_TEST_IMAGE_FAULT");
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // A 64 x 64 PPM called `name`.
    [[nodiscard]] std::string image(const std::string& name) const {
        std::string file = "P6\n64 64\n255\n";
        for (int i = 0; i < 64 * 64 * 3; ++i) file += char(i * 7);
        const fs::path path = m_dir / (name + ".ppm");
        std::ofstream(path, std::ios::binary) << file;
        return path.string();
    }
    [[nodiscard]] fs::path out() const { return m_dir / "out"; }
    [[nodiscard]] std::vector<std::string> left_in_out() const {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(out())) left.push_back(entry.path().filename().string());
        return left;
    }

    // The conversion of `input` to PNG in a helper, as one image job with `limit` for its decoding
    // and `encode_limit`, when given, for its encoding.
    corvexa::Result<std::string> convert(const std::string& input, std::chrono::milliseconds limit = kImageJobTime,
                                         std::optional<std::chrono::milliseconds> encode_limit = std::nullopt) const {
        const json args{{"options", {{"input", input}, {"outputDir", out().string()}, {"format", "png"}, {"quality", 80}}}};
        return run_image_job([&] { return run_in_image_worker("image_convert", args.dump()); }, kImageQueueWait, limit,
                             encode_limit);
    }

private:
    fs::path m_dir;
};

// A decoder that aborts or faults ends its helper alone: the job names the signal, and the next job
// converts in a fresh helper.
TEST_F(InHelpers, ACrashOfTheDecoderEndsOnlyItsHelper) {
    for (const auto& [name, signal] : {std::pair{"aborts", SIGABRT}, std::pair{"faults", SIGSEGV}}) {
        SCOPED_TRACE(name);
        const auto crashed = convert(image(name));
        ASSERT_FALSE(crashed);
        EXPECT_EQ(crashed.error(), fmt::format("Image work failed: the decoder ended (killed by signal {})", signal));
        const auto next = convert(image("next"));
        ASSERT_TRUE(next) << next.error();
        const json answer = json::parse(*next);
        EXPECT_EQ(answer["width"], 64);
        EXPECT_TRUE(fs::exists(answer["outputPath"].get<std::string>()));
    }
}

// A library call that runs on past the deadline of the job's phase is killed at that deadline, and
// the job answers with its text: one still decoding at the decoding deadline, though its encoding may
// take longer, and one past its decoding (writing its output) only at the encoding deadline. The
// helper that ran it had offered itself first to the OOM killer.
TEST_F(InHelpers, ALibraryCallPastTheDeadlineOfItsPhaseIsKilledAtIt) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        seconds decoding, encoding, killed_at;
    };
    // A job first, so that the helper of the one that must end its decoding in time is a warm one.
    const auto warm = convert(image("warm"));
    ASSERT_TRUE(warm) << warm.error();
    fs::remove(json::parse(*warm)["outputPath"].get<std::string>());
    for (const Case& c : {Case{"slow-writer", seconds(3), seconds(5), seconds(5)},
                          Case{"stalls", seconds(1), seconds(5), seconds(1)}}) {
        SCOPED_TRACE(c.name);
        const auto started = Clock::now();
        auto running = std::async(std::launch::async, [&] { return convert(image(c.name), c.decoding, c.encoding); });
        // Read until the helper has written it (it does so as it starts), or the job ended.
        std::optional<std::string> oom_score_adj;
        while (oom_score_adj != "1000\n" && running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            for (const int helper : corvexa::testing::children_running(kImageWorkerMode)) oom_score_adj = corvexa::testing::read_proc_file(helper, "oom_score_adj");
        }
        const auto answer = running.get();
        const auto took = Clock::now() - started;
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), image_job_time_text(c.killed_at));
        EXPECT_GE(took, c.killed_at);
        EXPECT_LT(took, c.killed_at + seconds(8));
        ASSERT_TRUE(oom_score_adj) << "no image helper was seen running";
        EXPECT_EQ(*oom_score_adj, "1000\n");
        EXPECT_TRUE(left_in_out().empty());
    }
}

// A helper ended by SIGKILL (as the kernel's out-of-memory killer ends one) while another job runs
// beside its own: the job runs again once the other has ended, alone, and converts; one whose helper
// is killed alone too answers the out-of-memory text, never the signal. Both wait for the job beside
// (stopped at its 2 s deadline) before their second run.
TEST_F(InHelpers, AJobKilledBesideAnotherRunsAgainAloneAndOnlyFailingAloneAnswersOutOfMemory) {
    struct Ended {
        corvexa::Result<std::string> answer;
        Clock::time_point at;
    };
    const auto timed = [this](const std::string& input, std::chrono::milliseconds limit) {
        return std::async(std::launch::async, [this, input, limit] {
            auto answer = convert(input, limit);
            return Ended{std::move(answer), Clock::now()};
        });
    };
    const std::string killed_once = image("killed-once"), always_killed = image("always-killed");
    auto beside = timed(image("stalls"), std::chrono::seconds(2));
    // The stalled job holds its admission in this process's budget from its helper's first frame.
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (image_budget_use().committed == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(image_budget_use().committed, 0u) << "the job beside was never admitted";
    auto once = timed(killed_once, kImageJobTime);
    auto always = timed(always_killed, kImageJobTime);
    const Ended stalled = beside.get(), converted = once.get(), failed = always.get();
    ASSERT_FALSE(stalled.answer);
    EXPECT_EQ(stalled.answer.error(), image_job_time_text(std::chrono::seconds(2)));

    EXPECT_TRUE(fs::exists(killed_once + ".killed")) << "the first run's helper was not killed";
    ASSERT_TRUE(converted.answer) << converted.answer.error();
    const json answer = json::parse(*converted.answer);
    EXPECT_EQ(answer["width"], 64);
    EXPECT_TRUE(fs::exists(answer["outputPath"].get<std::string>()));
    EXPECT_GE(converted.at, stalled.at);

    ASSERT_FALSE(failed.answer);
    EXPECT_EQ(failed.answer.error(), kOutOfImageMemory);
    EXPECT_GE(failed.at, stalled.at);
    EXPECT_EQ(image_budget_use().committed, 0u);
}

// The program's quit while a helper is inside a call as it writes the output: the job answers with
// the quit's text within 2 s, and the file it had claimed is gone.
TEST_F(InHelpers, AQuitKillsTheHelperAndRemovesWhatItWasWriting) {
    auto running = std::async(std::launch::async, [&] { return convert(image("slow-writer")); });
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (left_in_out().empty() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(left_in_out().empty()) << "the helper never began to write";
    const auto quit = Clock::now();
    stop_image_work();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    const auto answer = running.get();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - quit).count(), 2.0);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kImageWorkStopped);
    const auto left = left_in_out();
    EXPECT_TRUE(left.empty()) << "left in the output folder: " << left.front();
}

}  // namespace image_worker
}  // namespace
