/*
 * Checks the address, the user agent and the open_update_window command behind the update window.
 * The two free functions are called directly with plain strings, while the command travels through
 * a Dispatcher into a TestApp whose backend records the windows created and focused. Each fixture
 * test gets its own app and dispatcher, so a window opened in one test does not exist in the next.
 */
#include "app/update_window.h"

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "support/app_fixture.h"

namespace corvexa::app {
namespace {

// Pairs each version with the page address or the exact error text. Letters, digits, dot, hyphen
// and plus pass; the plus is written as %2B because query parsers commonly read a bare one as a
// space. The error quotes the input with quotes, backslashes and control characters escaped.
TEST(UpdateWindowUrl, VersionTable) {
    struct Row {
        std::string version;
        Result<std::string> expected;
    };
    // 32 characters are still accepted; the row that appends one more '7' has to fail.
    const std::string thirty_two(32, '7');
    const std::vector<Row> rows = {
        {"1.2.3-beta+build.7", "index.html?window=update&version=1.2.3-beta%2Bbuild.7"},
        {"3.8.0", "index.html?window=update&version=3.8.0"},
        {"A-z.0+1+2", "index.html?window=update&version=A-z.0%2B1%2B2"},
        {thirty_two, "index.html?window=update&version=" + thirty_two},
        {thirty_two + "7", fail("invalid version: \"" + thirty_two + "7\"")},
        {"", fail("invalid version: \"\"")},
        {"1.2 3", fail("invalid version: \"1.2 3\"")},
        {"1.2.3&x=1", fail("invalid version: \"1.2.3&x=1\"")},
        {"1/../x", fail("invalid version: \"1/../x\"")},
        {"v\xc3\xa9", fail("invalid version: \"v\xc3\xa9\"")},
        {"a\"b\\c", fail("invalid version: \"a\\\"b\\\\c\"")},
        {"a\nb\tc\x01", fail("invalid version: \"a\\nb\\tc\\u{1}\"")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        EXPECT_EQ(update_window_url(row.version), row.expected);
    }
}

TEST(UpdateWindowUserAgent, CarriesThePlatformAndTheApplicationVersion) {
    EXPECT_EQ(update_window_user_agent("3.7.0"), "Mozilla/5.0 (linux) Corvexa/3.7.0 UpdateWindow");
}

class OpenUpdateWindow : public ::testing::Test {
protected:
    // The members below are already built when this body runs, so the dispatcher is ready to take
    // the commands.
    OpenUpdateWindow() { register_update_window_commands(dispatcher); }

    // EXPECT_TRUE records a dispatch that did not take the command but does not stop the call, so
    // a registration problem shows up separately from a wrong answer.
    Result<json> call(json args) {
        testing::Answer answer;
        Invocation inv = testing::invocation("open_update_window", std::move(args), answer.reply());
        EXPECT_TRUE(dispatcher.dispatch(app.handle, inv));
        return answer.get();
    }

    testing::TestApp app;
    Dispatcher dispatcher;
};

TEST_F(OpenUpdateWindow, OpensOneWindowWithItsProperties) {
    EXPECT_EQ(call({{"version", "4.0.0+rc.1"}}), json(nullptr));
    auto created = app.backend.created();
    // Has to be an ASSERT, because front() on an empty list is undefined.
    ASSERT_EQ(created.size(), 1u);
    const WindowSpec& spec = created.front();
    EXPECT_EQ(spec.label, "update");
    EXPECT_EQ(spec.title, "Update available");
    EXPECT_EQ(spec.page, "/index.html?window=update&version=4.0.0%2Brc.1");
    EXPECT_EQ(std::make_pair(spec.width, spec.height), std::make_pair(720, 640));
    EXPECT_EQ(std::make_pair(spec.min_width, spec.min_height), std::make_pair(520, 420));
    EXPECT_TRUE(spec.centered);
    // The application's own version from the configuration, never the release being offered.
    EXPECT_EQ(spec.user_agent, "Mozilla/5.0 (linux) Corvexa/3.7.0 UpdateWindow");

    // A second call only brings the open window forward, even with a version it would refuse.
    EXPECT_EQ(call({{"version", "not a version"}}), json(nullptr));
    EXPECT_EQ(app.backend.created().size(), 1u);
    EXPECT_EQ(app.backend.focused(), std::vector<std::string>{"update"});

    // Once closed, the next call opens a new one.
    app.handle.close_window("update");
    EXPECT_EQ(call({{"version", "4.0.1"}}), json(nullptr));
    // The backend's list keeps closed windows too, so it counts two although one is open.
    EXPECT_EQ(app.backend.created().size(), 2u);
}

// The first three calls fail on a missing key, a wrong type and a forbidden space; none of them
// may leave a window behind.
TEST_F(OpenUpdateWindow, RefusalsAndFailures) {
    EXPECT_EQ(call(json::object()),
              Result<json>(fail("invalid args `version` for command `open_update_window`: command open_update_window "
                                "missing required key version")));
    EXPECT_EQ(call({{"version", 4}}),
              Result<json>(fail("invalid args `version` for command `open_update_window`: invalid type: integer `4`, "
                                "expected a string")));
    EXPECT_EQ(call({{"version", "1 2"}}), Result<json>(fail("invalid version: \"1 2\"")));
    EXPECT_TRUE(app.backend.created().empty());

    // The version is valid from here on, so the error can only come from creating the window.
    app.backend.refuse_windows();
    EXPECT_EQ(call({{"version", "1.0.0"}}), Result<json>(fail("cannot create the window")));
}

}  // namespace
}  // namespace corvexa::app
