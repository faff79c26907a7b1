/*
 * Turns installed and enabled plugins into read-only skill roots, and writes single skill modes
 * into settings.json. The two halves treat bad input differently: plugin_roots skips what is
 * missing or malformed and returns the rest, while set_skill_override refuses a file it cannot
 * interpret rather than overwrite it. An override is stamped, read, parsed, changed in the parsed
 * document, carried over into the original text, backed up and replaced. Only a change by another
 * program along the way leads to a second pass, which starts again from the stamp.
 */
#include "skills/claude_settings.h"

#include <algorithm>

#include <fmt/format.h>

#include "model/json_edit.h"
#include "model/text_form.h"
#include "skills/safe_io.h"

namespace corvexa::skills {

namespace fs = std::filesystem;
using model::Json;
using enum SkillErrorKind;

std::string_view claude_mode_text(ClaudeMode mode) {
    switch (mode) {
        case ClaudeMode::On: return "on";
        case ClaudeMode::NameOnly: return "name-only";
        case ClaudeMode::UserInvocableOnly: return "user-invocable-only";
        case ClaudeMode::Off: return "off";
    }
    return "on";
}

SkillResult<ClaudeMode> parse_claude_mode(std::string_view text) {
    // Compares with the output of claude_mode_text, so each text is spelled in one place; a new
    // mode has to be added to this list as well as to the switch.
    for (auto mode : {ClaudeMode::On, ClaudeMode::NameOnly, ClaudeMode::UserInvocableOnly, ClaudeMode::Off}) {
        if (claude_mode_text(mode) == text) return mode;
    }
    return skill_fail(Invalid, fmt::format("unknown claude mode '{}'", text));
}

namespace claude_settings {

namespace {

// The plugin's skills folder: pieces of the relative text walked from the installation folder.
fs::path skills_folder_of(const fs::path& install, std::string relative) {
    std::ranges::replace(relative, '\\', '/');
    fs::path folder = install;
    std::size_t start = 0;
    // The bound includes size() so that the last piece goes through the same steps; start is then
    // size() + 1 and the loop ends. From /p, "./a//b/../c" walks to /p/a, /p/a/b, back to /p/a and
    // on to /p/a/c.
    while (start <= relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        auto piece = relative.substr(start, end - start);
        start = end + 1;
        // A leading slash gives an empty piece, so "/skills" still means the folder below the
        // installation; appended as a whole it would replace the path.
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            folder = folder.parent_path();
            continue;
        }
        folder /= piece;
    }
    return folder;
}

}  // namespace

std::vector<SkillRoot> plugin_roots(const AgentHomes& homes) {
    std::vector<SkillRoot> roots;
    if (!homes.home_known()) return roots;
    auto registry = read_json_file(homes.claude / "plugins" / "installed_plugins.json");
    if (!registry) return roots;
    auto settings = read_json_file(homes.claude / "settings.json");
    const Json* enabled = nullptr;
    if (settings && settings->is_object() && settings->contains("enabledPlugins")) enabled = &(*settings)["enabledPlugins"];
    if (!registry->is_object() || !registry->contains("plugins")) return roots;
    const Json& plugins = (*registry)["plugins"];
    if (!plugins.is_object()) return roots;
    for (const auto& [key, installs] : plugins.items()) {
        // Without an "enabledPlugins" object no plugin counts as enabled, and the result stays
        // empty.
        if (!enabled || !enabled->is_object()) break;
        auto member = enabled->find(key);
        if (member == enabled->end() || !member->is_boolean() || !member->get<bool>()) continue;
        // The namespace is the key up to its first '@': "pdf@market" gives pdf. A key without one
        // is taken whole, because find then returns npos.
        std::string name = key.substr(0, key.find('@'));
        if (!installs.is_array()) continue;
        // One plugin can have several installs, and each becomes a root of its own; the scope in
        // the id tells a user install from one of another scope.
        for (const auto& install : installs) {
            if (!install.is_object() || !install.contains("installPath") || !install["installPath"].is_string()) continue;
            fs::path folder = expand_home(homes, install["installPath"].get<std::string>());
            std::string scope = "user";
            if (install.contains("scope") && install["scope"].is_string()) scope = install["scope"].get<std::string>();
            // This default holds unless the manifest names the folder as a string; a missing
            // manifest or a value of another type leaves it in place.
            std::string relative = "skills";
            auto manifest = read_json_file(folder / ".claude-plugin" / "plugin.json");
            if (manifest && manifest->is_object() && manifest->contains("skills") && (*manifest)["skills"].is_string()) {
                relative = (*manifest)["skills"].get<std::string>();
            }
            fs::path skills = skills_folder_of(folder, relative);
            std::error_code error;
            if (!fs::is_directory(skills, error)) continue;
            roots.push_back(SkillRoot{
                .id = fmt::format("claude:plugin:{}:{}", key, scope),
                .agent_id = "claude",
                .path = safe_io::path_text(skills),
                .kind = RootKind::Plugin,
                .ns = name,
                .writable = false,
                .install_target = false,
                .exists = true,
                .label = fmt::format("Plugin: {}", name),
                .enable_mechanism = EnableMechanism::None,
            });
        }
    }
    std::ranges::stable_sort(roots, {}, &SkillRoot::id);
    return roots;
}

namespace {

enum class Outcome { Done, Retry };

SkillResult<Outcome> override_attempt(const fs::path& path, std::string_view key, std::optional<ClaudeMode> mode,
                                      bool last_attempt, const safe_io::BeforeReplace& before_replace) {
    // The stamp comes before the read, so a change between the two shows up as a mismatch at the
    // replace. Taken after the read, a new stamp could be paired with old text and the other
    // program's change would be lost.
    auto stamp = safe_io::stat_stamp(path);
    std::optional<model::FileStamp> expected;
    if (stamp) expected = *stamp;
    auto read = safe_io::read_if_exists(path);
    if (!read) return std::unexpected(read.error());
    // The edit works on the text after a byte-order mark and writes it back in the file's form.
    const auto form = model::TextForm::of(read->value_or(""));
    std::optional<std::string> content;
    if (*read) content = std::string(model::without_byte_order_mark(**read));
    Json document = Json::object();
    if (!content) {
        // Removing an override from a file that does not exist needs no work, and no file is
        // created for it.
        if (!mode) return Outcome::Done;
    } else {
        auto parsed = model::parse_json(*content);
        if (!parsed || !parsed->is_object()) return skill_fail(Invalid, "settings-unparseable");
        document = std::move(*parsed);
    }
    auto overrides = document.find("skillOverrides");
    if (overrides == document.end()) {
        if (!mode) return Outcome::Done;
        document["skillOverrides"] = Json::object();
        // The first find returned end(), so the iterator has to be fetched again to point at the
        // new member.
        overrides = document.find("skillOverrides");
    } else if (!overrides->is_object()) {
        return skill_fail(Invalid, "settings-unparseable");
    }
    std::string skill(key);
    if (mode) {
        (*overrides)[skill] = std::string(claude_mode_text(*mode));
    } else if (overrides->contains(skill)) {
        // The last member moves into the removed one's place; the others keep their order.
        Json rebuilt = Json::object();
        // With members a, b, c, d and b to remove, d takes the second place and the result is a,
        // d, c.
        std::vector<std::pair<std::string, Json>> members;
        for (auto& [name, value] : overrides->items()) members.emplace_back(name, value);
        auto hole = std::ranges::find(members, skill, &std::pair<std::string, Json>::first);
        if (hole != members.end() - 1) *hole = std::move(members.back());
        members.pop_back();
        for (auto& [name, value] : members) rebuilt[name] = std::move(value);
        *overrides = std::move(rebuilt);
    }
    // A file that exists keeps its own text outside the changed member; a new one is written pretty.
    std::string text = model::write_pretty(document) + "\n";
    if (content) {
        auto edited = model::edit_json_text(*content, document);
        // The key in the error tells two failures apart: it is set for a repeated key and empty
        // for the rest.
        if (!edited && !edited.error().key.empty()) {
            return skill_fail(Invalid, fmt::format("{} repeats the key '{}'; refusing to edit it. Change it by hand.",
                                                   path.string(), edited.error().key));
        }
        if (!edited) return skill_fail(Invalid, "settings-unparseable");
        text = model::in_form(model::FileEditor::ClaudeSkillOverrides, form, *content, *edited);
        // An edit that leaves the text as it was, such as removing a key that is not there, ends
        // here without a backup or a write.
        if (text == **read) return Outcome::Done;
    }

    std::error_code error;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), error);
        if (error) {
            return std::unexpected(SkillError::io(fmt::format("cannot create {}", path.parent_path().string()), error.value()));
        }
    }
    // The backup is made once there is something to write and before the replace; if it fails, the
    // settings stay as they are.
    if (auto backed = safe_io::backup_once(path); !backed) return std::unexpected(backed.error());
    auto wrote = safe_io::write_atomic(path, text, expected, before_replace);
    if (!wrote) {
        if (wrote.error().kind == ChangedOnDisk && !last_attempt) return Outcome::Retry;
        return std::unexpected(wrote.error());
    }
    return Outcome::Done;
}

}  // namespace

SkillResult<void> set_skill_override(const fs::path& settings_path, std::string_view skill_key,
                                     std::optional<ClaudeMode> mode, const safe_io::BeforeReplace& before_replace) {
    auto first = override_attempt(settings_path, skill_key, mode, false, before_replace);
    if (!first) return std::unexpected(first.error());
    if (*first == Outcome::Done) return {};
    // With last_attempt set, a changed file comes back as an error and not as Retry, so success
    // here means Done and the outcome needs no test.
    auto second = override_attempt(settings_path, skill_key, mode, true, before_replace);
    if (!second) return std::unexpected(second.error());
    return {};
}

}  // namespace claude_settings
}  // namespace corvexa::skills
