// The image commands share one memory budget however many of them the page starts at once: a
// pair of decodes of one wide image runs within it, and other commands answer meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <vector>

#include "images/budget.h"
#include "images/jobs.h"
#include "images/encode.h"
#include "images/image.h"
#include "app/setup.h"
#include "support/app_fixture.h"
#include "support/process_test_support.h"
#include "support/peak_memory.h"

namespace corvexa::app {
namespace {

using testing::TestApp;
using testing::invocation;

// An app set up as it starts, without a session bus.
class ImageCommands : public ::testing::Test {
protected:
    static Result<void> start(TestApp& app) {
        if (!app.host) return fail("no host");
        ::testing::internal::CaptureStderr();
        auto started = setup(app.handle);
        ::testing::internal::GetCapturedStderr();
        if (!started) return fail(started.error());
        return {};
    }
    bool no_bus = ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvexa-test-bus", 1) == 0;
    test_support::ScopedHome home;
    TestApp app;
    Result<void> started = start(app);
};

TEST_F(ImageCommands, ConcurrentDecodesOfAWideImageStayWithinTheImageBudget) {
    ASSERT_TRUE(app.host);
    ASSERT_TRUE(started) << started.error();
    // 11,000 x 11,000 pixels of one colour with alpha: about 100 KB of PNG, 462 MiB decoded, and more
    // than half the budget once its grey copy is made, so no two such decodes fit side by side.
    const auto path = app.dir.path() / "wide.png";
    {
        auto image = images::make_image(11'000, 11'000, images::Layout::Rgba8);
        ASSERT_TRUE(image);
        auto png = images::encode_png(*image);
        ASSERT_TRUE(png);
        std::ofstream(path, std::ios::binary) << *png;
    }
    // The budget of a small machine, which the figures here were chosen for.
    images::ScopedImageBudget budget(1024ull * 1024 * 1024);
    ASSERT_TRUE(test_support::reset_peak_memory());
    const std::uint64_t before = test_support::resident_memory_bytes();
    // The decodes take their turns, so they are waited for longer than one call.
    std::vector<std::future<Result<json>>> decodes;
    for (int i = 0; i < 2; ++i) {
        auto promise = std::make_shared<std::promise<Result<json>>>();
        decodes.push_back(promise->get_future());
        app.host->submit(invocation("qr_decode", {{"path", path.string()}},
                                    Reply([promise](Result<json> result) { promise->set_value(std::move(result)); })));
    }
    // Other commands answer while the decodes run or wait for their turn.
    EXPECT_TRUE(app.call("process_list"));
    auto status = app.call("get_server_status");  // asynchronous, on the same pool as the decodes
    EXPECT_TRUE(status || status.error() != "<no answer>");
    std::vector<Result<json>> answers;
    for (auto& answer : decodes) {
        if (answer.wait_for(std::chrono::minutes(5)) != std::future_status::ready) FAIL() << "a decode never answered";
        answers.push_back(answer.get());
    }
    const std::uint64_t peak = test_support::peak_memory_bytes() - before;
    for (const auto& answer : answers) EXPECT_EQ(answer, answers.front());
    if (!answers.front()) {
        EXPECT_EQ(answers.front().error().find("exceeds the decoding limit"), std::string::npos);
        EXPECT_NE(answers.front().error(), images::kOutOfImageMemory);
    }
    // The budget, and a margin for the decoder's and the QR reader's own working memory.
    EXPECT_LT(peak, images::process_image_budget() + 256ull * 1024 * 1024) << "peak " << (peak >> 20) << " MiB";
    std::cerr << "peak of two concurrent decodes: " << (peak >> 20) << " MiB\n";
}

// What the sanitizers keep of freed memory before they give it back (their quarantine) counts in
// the process's resident memory but not in the image budget.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kFreedButKept = 256ull << 20;
#else
constexpr std::uint64_t kFreedButKept = 0;
#endif

// A hundred conversions at once of a small PNG that declares a large grey image, scaled down with
// the budget (a 3,000 x 3,000 grey image in a few KB against a 96 MiB budget, where one conversion
// to JPEG, with its RGB copy and the encoder's memory, takes most of the budget and two never fit
// side by side): every call answers, with its output or with the busy text, what is promised never
// passes the budget and the process takes at most the budget and 200 MiB more.
TEST_F(ImageCommands, AHundredParallelConversionsOfADeclaredGiantAllAnswerWithinTheBudget) {
    ASSERT_TRUE(app.host);
    ASSERT_TRUE(started) << started.error();
    constexpr std::uint64_t kBudget = 96ull << 20;
    images::ScopedImageBudget budget(kBudget);
    const auto path = app.dir.path() / "giant.png";
    {
        auto image = images::make_image(3'000, 3'000, images::Layout::Grey8);
        ASSERT_TRUE(image);
        auto png = images::encode_png(*image);
        ASSERT_TRUE(png);
        ASSERT_LT(png->size(), 64u * 1024);
        std::ofstream(path, std::ios::binary) << *png;
    }
    const auto out = app.dir.path() / "out";
    ASSERT_TRUE(test_support::reset_peak_memory());
    const std::uint64_t before = test_support::resident_memory_bytes();
    (void)images::restart_image_budget_peak();
    constexpr int kCalls = 100;
    std::vector<std::future<Result<json>>> answers;
    for (int i = 0; i < kCalls; ++i) {
        auto promise = std::make_shared<std::promise<Result<json>>>();
        answers.push_back(promise->get_future());
        const char* format = i % 2 ? "png" : "jpeg";
        app.host->submit(invocation(
            "image_convert",
            {{"options", {{"input", path.string()}, {"outputDir", out.string()}, {"format", format}, {"quality", 80}}}},
            Reply([promise](Result<json> result) { promise->set_value(std::move(result)); })));
    }
    int converted = 0, busy = 0;
    for (auto& answer : answers) {
        // The queue gives up on a job after 120 s: every call has answered well before twice that.
        ASSERT_EQ(answer.wait_for(std::chrono::minutes(6)), std::future_status::ready) << "a conversion never answered";
        const Result<json> result = answer.get();
        if (result) {
            EXPECT_EQ((*result)["width"], 3000);
            EXPECT_EQ((*result)["height"], 3000);
            ++converted;
        } else {
            EXPECT_EQ(result.error().rfind("Image work is busy: ", 0), 0u) << result.error();
            ++busy;
        }
    }
    const std::uint64_t peak = test_support::peak_memory_bytes() - before;
    EXPECT_GT(converted, 0);
    EXPECT_EQ(converted + busy, kCalls);
    EXPECT_LE(images::restart_image_budget_peak(), kBudget);
    EXPECT_LT(peak, kBudget + (200ull << 20) + kFreedButKept) << "peak " << (peak >> 20) << " MiB";
    std::cerr << converted << " converted, " << busy << " busy, peak " << (peak >> 20) << " MiB\n";
}

}  // namespace
}  // namespace corvexa::app
