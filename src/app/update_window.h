#pragma once
// The update window: a second view of the same front-end that shows the update page for one
// release. There is never more than one; asking again only brings the open one forward.
//
// The URL is built from a version text that comes from the page, so it is checked strictly
// (letters, digits, ".", "-", "+", at most 32 bytes) before it becomes part of an address.

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvexa::app {

class AppHandle;
class Dispatcher;

inline constexpr std::string_view kUpdateWindowLabel = "update";
inline constexpr std::string_view kUpdateWindowTitle = "Update available";
inline constexpr std::string_view kUpdatePermissionSet = "update";
inline constexpr int kUpdateWindowWidth = 720;
inline constexpr int kUpdateWindowHeight = 640;
inline constexpr int kUpdateWindowMinWidth = 520;
inline constexpr int kUpdateWindowMinHeight = 420;

// "index.html?window=update&version=<version>" with "+" encoded, or
// "invalid version: \"...\"" with the offending text quoted and escaped.
[[nodiscard]] Result<std::string> update_window_url(std::string_view version);

// The user agent of the update view carries the application's own version, never the release's.
[[nodiscard]] std::string update_window_user_agent(std::string_view app_version);

// Brings an open update window forward (the version is not looked at then), or opens one.
[[nodiscard]] Result<void> open_update_window(const AppHandle& app, std::string_view version);

// `open_update_window`.
void register_update_window_commands(Dispatcher& dispatcher);

}  // namespace corvexa::app
