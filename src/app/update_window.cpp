#include "app/update_window.h"

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/host.h"
#include "config/app_context.h"
#include "model/json.h"

namespace corvexa::app {

namespace {

constexpr std::size_t kMaxVersionBytes = 32;

bool is_version_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '+';
}

}  // namespace

Result<std::string> update_window_url(std::string_view version) {
    bool valid = !version.empty() && version.size() <= kMaxVersionBytes;
    for (unsigned char c : version) valid = valid && is_version_char(c);
    // The version between double quotes with quotes, backslashes and control characters escaped,
    // the way decoding messages quote outside text (without their "string " lead).
    if (!valid) return fail("invalid version: " + model::describe_string(version).substr(7));

    std::string url = "index.html?window=update&version=";
    for (char c : version) {
        if (c == '+') {
            url += "%2B";
        } else {
            url += c;
        }
    }
    return url;
}

std::string update_window_user_agent(std::string_view app_version) {
    return fmt::format("Mozilla/5.0 ({}) Corvexa/{} UpdateWindow", "linux", app_version);
}

}  // namespace corvexa::app

namespace corvexa::app {

Result<void> open_update_window(const AppHandle& app, std::string_view version) {
    // The open window keeps the release it was opened for; a second request only raises it, even
    // with a version that would not be accepted.
    for (const auto& label : app.window_labels()) {
        if (label == kUpdateWindowLabel) {
            app.focus_window(kUpdateWindowLabel);
            return {};
        }
    }
    auto url = update_window_url(version);
    if (!url) return fail(std::move(url.error()));

    WindowSpec spec;
    spec.label = std::string(kUpdateWindowLabel);
    spec.title = std::string(kUpdateWindowTitle);
    spec.width = kUpdateWindowWidth;
    spec.height = kUpdateWindowHeight;
    spec.min_width = kUpdateWindowMinWidth;
    spec.min_height = kUpdateWindowMinHeight;
    spec.page = "/" + *url;
    spec.user_agent = update_window_user_agent(app.context().config.version);
    spec.centered = true;
    return app.create_window(spec);
}

void register_update_window_commands(Dispatcher& dispatcher) {
    dispatcher.sync(
        "open_update_window",
        [](AppHandle handle, std::string version) { return open_update_window(handle, version); }, app(),
        arg<std::string>("version"));
}

}  // namespace corvexa::app
