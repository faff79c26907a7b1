#pragma once

// The application's built-in configuration: identity, the window "main", security and update settings,
// package details, the default window icon, the permission table and the embedded asset table. It is
// assembled from constants once per process (on the start-up thread) and is read-only afterwards, so
// any thread may read it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvexa::config {

class AssetTable;
class PermissionTable;

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // text after "-", empty when none
    std::string build;  // text after "+", empty when none

    [[nodiscard]] static Result<SemanticVersion> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;
    // Precedence order; build metadata is ignored.
    [[nodiscard]] int compare(const SemanticVersion& other) const;
};

struct WindowSettings {
    std::string label = "main";
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    std::optional<int> max_width;
    std::optional<int> max_height;
    std::string page = "index.html";  // the application page of the asset table
    bool create_at_start = true;
    bool centered = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    bool javascript_enabled = true;
    std::optional<std::string> theme;             // none: follows the system
    std::optional<std::string> background_color;  // none
    std::optional<std::string> user_agent;        // none: the web view's own
};

struct UpdateFeedSettings {
    std::vector<std::string> endpoints;  // exactly one https address ending in "/updates/latest.json"
    std::string pubkey;                  // base64 of a minisign public-key file (152 characters)

    // The extension's settings section: {"endpoints": [...], "pubkey": "..."}.
    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

struct BuildSettings {
    std::string dev_url = "http://localhost:1420/";
    std::string frontend_dist = "../dist";
};

struct BuiltInConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    std::optional<std::string> csp;      // none
    std::optional<std::string> dev_csp;  // none
    UpdateFeedSettings updater;
    // Extension settings by extension name; only "updater" has any.
    nlohmann::ordered_json plugins;
    BuildSettings build;
    std::vector<std::string> bundle_icons;
};

struct PackageDetails {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

inline constexpr int kDefaultIconSize = 16;
// 16 x 16 RGBA, row by row.
using IconPixels = std::array<std::uint8_t, kDefaultIconSize * kDefaultIconSize * 4>;

struct AppContext {
    BuiltInConfig config;
    const AssetTable* assets = nullptr;
    std::span<const std::uint8_t> default_icon;  // borrowed from read-only data, 1,024 bytes
    PackageDetails package;
    const PermissionTable* permissions = nullptr;

    [[nodiscard]] const WindowSettings& main_window() const { return config.windows.front(); }
};

// Assembles the context around `assets` (normally `embedded_assets()`), which must outlive it.
[[nodiscard]] AppContext generate_context(const AssetTable& assets);

// The default window icon: the amber prompt square of the favicon.
[[nodiscard]] const IconPixels& default_icon_pixels();

// The update feed's host and public key are build settings (see cmake/assets.cmake).
[[nodiscard]] std::string_view update_host();
[[nodiscard]] std::string_view update_pubkey();

}  // namespace corvexa::config
