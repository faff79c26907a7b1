#pragma once

// The permission table of the framework's own commands ("<group>|<command>"), resolved for the two
// windows of the application, "main" and "update". It is constant data: a key that is absent, a window
// that holds no grant for the key, or a page that is not one of the application's own is refused.
// The application's own commands are not looked up here.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvexa::config {

// One grant of a command: exactly one window label; origin is always the application's own pages.
struct CommandGrant {
    std::string_view window;
};

struct CommandPermission {
    std::string_view key;
    std::vector<CommandGrant> grants;  // "main" before "update" when both are granted
};

class PermissionTable {
public:
    static const PermissionTable& builtin();

    // Allowed commands, in the order of the table.
    [[nodiscard]] std::span<const CommandPermission> commands() const { return m_commands; }
    [[nodiscard]] const CommandPermission* find(std::string_view key) const;
    [[nodiscard]] bool allows(std::string_view key, std::string_view window) const;
    // Number of keys granted to `window`.
    [[nodiscard]] std::size_t count_for(std::string_view window) const;

    // The allow list of the URL-and-file opening extension, in order: "mailto:*", "tel:*", "http://*",
    // "https://*" (each a map with the single key "url"). The deny list is empty.
    [[nodiscard]] const nlohmann::ordered_json& opener_scope() const { return m_opener_scope; }
    [[nodiscard]] bool url_in_scope(std::string_view url) const;

    // The whole check of one framework command call: key, window grant, local page, and for
    // "opener|open_url" the URL scope over `args["url"]`. The error is the text the page receives.
    [[nodiscard]] Result<void> check(std::string_view key, std::string_view window, bool local_page,
                                     const nlohmann::ordered_json& args) const;

private:
    PermissionTable();
    std::vector<CommandPermission> m_commands;
    nlohmann::ordered_json m_opener_scope;
};

// "*" stands for any text (also empty); everything else matches itself.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace corvexa::config
