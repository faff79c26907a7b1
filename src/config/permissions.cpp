/*
 * Builds the fixed list of framework commands the two windows may call and answers whether one
 * given call is allowed. The first use of `builtin` runs the constructor, which flattens the rows
 * of `groups` into keys such as "dialog|open" with their window grants and fills in the URL
 * patterns. `check` then goes through `find`, `allows` and, for opening a URL, `url_in_scope`,
 * which relies on `glob_match`. Nothing here changes the table after construction, so lookups only
 * read it.
 */
#include "config/permissions.h"

#include <fmt/format.h>

namespace corvexa::config {

namespace {

enum class Windows { Both, MainOnly, UpdateOnly };

// `windows` holds for a whole row, so a group whose commands differ by window takes several rows,
// as "window" does.
struct Group {
    std::string_view group;
    Windows windows;
    std::vector<std::string_view> commands;
};

// The resolved table: both windows start from the core default set of the nine built-in groups, then
// "main" adds drag/badge/overlay, clipboard text, dialogs, notifications and the opener, and "update"
// adds closing its own window. Both get the theme setter, the updater and process restart.
const std::vector<Group>& groups() {
    static const std::vector<Group> table = {
        {"app", Windows::Both,
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "set_app_theme",
          "supports_multiple_windows", "version", "framework_version"}},
        {"event", Windows::Both, {"emit", "emit_to", "listen", "unlisten"}},
        {"image", Windows::Both, {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", Windows::Both,
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"}},
        {"path", Windows::Both,
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", Windows::Both, {"close"}},
        {"tray", Windows::Both,
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webview", Windows::Both,
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", Windows::Both,
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
          "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
          "title"}},
        {"window", Windows::MainOnly, {"leave_confirmed", "set_badge_count", "set_overlay_icon", "start_dragging"}},
        {"window", Windows::UpdateOnly, {"close"}},
        {"clipboard", Windows::MainOnly, {"read_text", "write_text"}},
        {"dialog", Windows::MainOnly, {"message", "open", "save"}},
        {"notification", Windows::MainOnly,
         {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
          "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
          "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
        {"opener", Windows::MainOnly, {"open_path", "open_url", "reveal_item_in_dir"}},
        {"process", Windows::Both, {"restart"}},
        {"updater", Windows::Both, {"check", "download", "download_and_install", "install"}},
    };
    return table;
}

// Keys live as long as the process; the table hands out views of them.
std::string_view intern(std::string text) {
    // The vector moves its elements as it grows, so each string gets its own heap allocation: a
    // short string keeps its characters inside the object, and a view of it would dangle after a
    // move. Equal texts are stored again, not shared.
    static std::vector<std::unique_ptr<std::string>> store;
    store.push_back(std::make_unique<std::string>(std::move(text)));
    return *store.back();
}

}  // namespace

PermissionTable::PermissionTable() {
    for (const auto& g : groups()) {
        for (auto command : g.commands) {
            CommandPermission p{intern(fmt::format("{}|{}", g.group, command)), {}};
            // A row for both windows passes both tests, "main" first; "window|close" fails this
            // one and goes to "update" alone.
            if (g.windows != Windows::UpdateOnly) p.grants.push_back({"main"});
            if (g.windows != Windows::MainOnly) p.grants.push_back({"update"});
            m_commands.push_back(std::move(p));
        }
    }
    m_opener_scope = nlohmann::ordered_json::array();
    // Each pattern becomes an object like {"url": "tel:*"}, the shape `url_in_scope` reads back.
    for (auto url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        m_opener_scope.push_back({{"url", url}});
    }
}

const PermissionTable& PermissionTable::builtin() {
    // Built once, at the first call, even when threads race for it. The `store` in `intern` is
    // constructed during this construction, so at exit it is destroyed after the table whose keys
    // view it.
    static const PermissionTable table;
    return table;
}

// Stops at the first equal key, case included: a key listed in two rows would show only the first
// row's grants. The pointer aims into the table and is null for an unknown key.
const CommandPermission* PermissionTable::find(std::string_view key) const {
    for (const auto& c : m_commands) {
        if (c.key == key) return &c;
    }
    return nullptr;
}

bool PermissionTable::allows(std::string_view key, std::string_view window) const {
    const CommandPermission* p = find(key);
    if (!p) return false;
    for (const auto& g : p->grants) {
        if (g.window == window) return true;
    }
    return false;
}

std::size_t PermissionTable::count_for(std::string_view window) const {
    std::size_t n = 0;
    for (const auto& c : m_commands) {
        // The comparison adds 1 or 0; no entry holds the same window twice, so the sum of grants
        // is the number of keys.
        for (const auto& g : c.grants) n += g.window == window;
    }
    return n;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point: enough for "*" patterns, linear in practice.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // Tested before the literal match, so a "*" in the pattern stays a wildcard even against a
        // "*" in the text.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character and tries the rest again. For "*ab" on
            // "aab", "b" fails at the second "a"; `mark` goes from 0 to 1, and "ab" then matches
            // to the end.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so only stars may have been left in the pattern: "tel:*" accepts "tel:"
    // but not "tel".
    return p == pattern.size();
}

bool PermissionTable::url_in_scope(std::string_view url) const {
    for (const auto& entry : m_opener_scope) {
        if (glob_match(entry["url"].get_ref<const std::string&>(), url)) return true;
    }
    return false;
}

Result<void> PermissionTable::check(std::string_view key, std::string_view window, bool local_page,
                                    const nlohmann::ordered_json& args) const {
    if (!local_page) return fail(fmt::format("{} not allowed: the calling page is not an application page", key));
    // `allows` would refuse an unknown key too; looking it up first gives the page a message of
    // its own for that case.
    if (!find(key)) return fail(fmt::format("{} not allowed: no such framework command", key));
    if (!allows(key, window)) return fail(fmt::format("{} not allowed on window \"{}\"", key, window));
    if (key == "opener|open_url") {
        // The order of the tests matters: a const JSON object must not be indexed with an absent
        // key, so `contains` comes before `args["url"]`.
        const bool has_url = args.is_object() && args.contains("url") && args["url"].is_string();
        if (!has_url) return fail("opener|open_url needs a string `url`");
        const auto& url = args["url"].get_ref<const std::string&>();
        if (!url_in_scope(url)) return fail(fmt::format("opener|open_url not allowed: {} is outside the URL scope", url));
    }
    return {};
}

}  // namespace corvexa::config
