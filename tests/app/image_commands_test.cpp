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

TEST(ImageCommands, ConcurrentDecodesOfAWideImageStayWithinTheImageBudget) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvexa-test-bus", 1);
    test_support::ScopedHome home;
    TestApp app;
    ASSERT_TRUE(app.host);
    ::testing::internal::CaptureStderr();
    auto started = setup(app.handle);
    ::testing::internal::GetCapturedStderr();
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
    EXPECT_LT(peak, images::kProcessImageBudget + 256ull * 1024 * 1024) << "peak " << (peak >> 20) << " MiB";
    std::cerr << "peak of two concurrent decodes: " << (peak >> 20) << " MiB\n";
}

}  // namespace
}  // namespace corvexa::app
