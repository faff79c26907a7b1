/*
 * Builds the list of skill folders from a static table of built-in rows, the plugin roots that
 * claude_settings supplies for the claude tool, and the extra folders held in AgentHomes.
 * AgentHomes::make fills the base folders and the table refers to them through member pointers, so
 * list_roots can apply one table to whatever homes it is given. An empty base folder stands for
 * unknown and has to be tested before a name is joined to it. The other functions turn roots and
 * paths into JSON or short text, or read a JSON file.
 */
#include "skills/roots.h"

#include <map>

#include <fmt/format.h>

#include "skills/claude_settings.h"
#include "skills/safe_io.h"

namespace corvexa::skills {

namespace fs = std::filesystem;
using model::Json;

AgentHomes AgentHomes::make(fs::path home, std::vector<ExtraRoot> extra_roots, std::optional<fs::path> codex) {
    AgentHomes homes;
    homes.home = std::move(home);
    // Reads homes.home because the parameter has already been moved from.
    auto below_home = [&](std::string_view name) { return homes.home.empty() ? fs::path() : homes.home / name; };
    homes.claude = below_home(".claude");
    // A codex folder passed in is used even when home is empty, so rows based on it can still be
    // listed.
    homes.codex = codex ? std::move(*codex) : below_home(".codex");
    homes.agents = below_home(".agents");
    homes.gemini = below_home(".gemini");
    homes.config = below_home(".config");
    homes.extra_roots = std::move(extra_roots);
    return homes;
}

std::string_view root_kind_name(RootKind kind) {
    switch (kind) {
        case RootKind::User: return "user";
        case RootKind::System: return "system";
        case RootKind::Plugin: return "plugin";
    }
    // Reached only for a value that is no named enumerator; leaving out a default case lets the
    // compiler warn about an unhandled one.
    return "user";
}

std::string_view mechanism_name(EnableMechanism mechanism) {
    switch (mechanism) {
        case EnableMechanism::ClaudeOverrides: return "claude-overrides";
        case EnableMechanism::CodexConfig: return "codex-config";
        case EnableMechanism::None: return "none";
    }
    return "none";
}

Json to_json(const SkillRoot& root) {
    Json out = Json::object();
    out["id"] = root.id;
    out["agentId"] = root.agent_id;
    out["path"] = root.path;
    out["kind"] = root_kind_name(root.kind);
    out["namespace"] = root.ns;
    out["writable"] = root.writable;
    out["installTarget"] = root.install_target;
    out["exists"] = root.exists;
    out["label"] = root.label;
    out["enableMechanism"] = mechanism_name(root.enable_mechanism);
    return out;
}

Json to_json(const ExtraRoot& root) {
    Json out = Json::object();
    out["agentId"] = root.agent_id;
    out["path"] = root.path;
    // An absent label leaves the key out instead of writing null.
    if (root.label) out["label"] = *root.label;
    return out;
}

fs::path expand_home(const AgentHomes& homes, std::string_view text) {
    if (text == "~") return homes.home;
    // Drops the separator along with the tilde: joining "/rest" to home would discard home, since
    // an absolute right side replaces the left.
    if (text.starts_with("~/") || text.starts_with("~\\")) return homes.home / fs::path(std::string(text.substr(2)));
    return fs::path(std::string(text));
}

// Works on the text of the paths and resolves no links. With home /home/u, /home/u/.codex/skills
// becomes "~/.codex/skills", and home itself, whose relative form is ".", becomes "~/".
std::string display_path(const AgentHomes& homes, const fs::path& path) {
    if (homes.home_known() && safe_io::path_within(path, homes.home)) {
        auto rest = path.lexically_normal().lexically_relative(homes.home.lexically_normal());
        if (rest.empty() || rest == ".") return "~/";
        return "~/" + safe_io::path_text(rest);
    }
    return safe_io::path_text(path);
}

std::optional<Json> read_json_file(const fs::path& path) {
    auto content = safe_io::read_if_exists(path);
    // The outer test catches a failed read and the inner one a missing file; the caller gets the
    // same nullopt for both.
    if (!content || !*content) return std::nullopt;
    auto parsed = model::parse_json(**content);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

namespace {

// Follows links, and an error such as denied access counts as no folder.
bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// The string views point at literals, so the static table owns no text. An empty fixed_label means
// the folder's display path is shown.
struct BuiltinRow {
    std::string_view tool;
    std::string_view id;
    fs::path AgentHomes::*base;
    std::vector<std::string_view> below;
    RootKind kind;
    std::string_view ns;
    bool writable;
    bool install_target;
    bool listed_when_missing;
    EnableMechanism mechanism;
    std::string_view fixed_label;
};

const std::vector<BuiltinRow>& builtin_rows() {
    using enum RootKind;
    using enum EnableMechanism;
    // The three flags are writable, install_target and listed_when_missing, in that order:
    // codex:agents (true, false, false) is writable, no install target, and appears only while its
    // folder exists.
    static const std::vector<BuiltinRow> rows{
        {"claude", "claude:user", &AgentHomes::claude, {"skills"}, User, "", true, true, true, ClaudeOverrides, ""},
        {"codex", "codex:user", &AgentHomes::codex, {"skills"}, User, "", true, true, true, CodexConfig, ""},
        {"codex", "codex:agents", &AgentHomes::agents, {"skills"}, User, "", true, false, false, CodexConfig, ""},
        {"codex", "codex:system", &AgentHomes::codex, {"skills", ".system"}, System, "system", false, false, false, None,
         "Codex system skills"},
        {"gemini", "gemini:user", &AgentHomes::gemini, {"skills"}, User, "", true, true, true, None, ""},
        {"opencode", "opencode:user", &AgentHomes::config, {"opencode", "skills"}, User, "", true, true, true, None, ""},
    };
    return rows;
}

}  // namespace

std::vector<SkillRoot> list_roots(const std::vector<model::AgentTool>& tools, const AgentHomes& homes) {
    std::vector<SkillRoot> roots;
    for (const auto& tool : tools) {
        if (!tool.enabled) continue;
        for (const auto& row : builtin_rows()) {
            if (row.tool != tool.id) continue;
            fs::path folder = homes.*row.base;
            // Must come before the join, which would turn an empty base into the relative path
            // "skills".
            if (folder.empty()) continue;
            for (auto piece : row.below) folder /= fs::path(std::string(piece));
            bool exists = is_folder(folder);
            if (!exists && !row.listed_when_missing) continue;
            roots.push_back(SkillRoot{
                .id = std::string(row.id),
                .agent_id = tool.id,
                .path = safe_io::path_text(folder),
                .kind = row.kind,
                .ns = std::string(row.ns),
                .writable = row.writable,
                .install_target = row.install_target,
                .exists = exists,
                .label = row.fixed_label.empty() ? display_path(homes, folder) : std::string(row.fixed_label),
                .enable_mechanism = row.mechanism,
            });
        }
        if (tool.id == "claude") {
            auto plugins = claude_settings::plugin_roots(homes);
            roots.insert(roots.end(), plugins.begin(), plugins.end());
        }
    }

    std::map<std::string, int> counters;
    for (const auto& extra : homes.extra_roots) {
        auto owner = std::ranges::find(tools, extra.agent_id, &model::AgentTool::id);
        // Only a tool that is present and disabled hides its extra roots; an agent id not found in
        // tools is still listed.
        if (owner != tools.end() && !owner->enabled) continue;
        fs::path folder = expand_home(homes, extra.path);
        // A path that is only relative (a "~" path with no known home) would name a folder of the
        // current directory; such a root is not listed.
        if (!folder.is_absolute()) continue;
        // Counted per agent after the skips above, so two listed codex folders get extra:codex:0
        // and extra:codex:1, and a skipped one uses no number. The ids therefore shift when an
        // earlier entry is added or dropped.
        int number = counters[extra.agent_id]++;
        // A label of nothing but whitespace counts as none; otherwise the label is used untrimmed.
        bool has_label = extra.label && extra.label->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
        roots.push_back(SkillRoot{
            .id = fmt::format("extra:{}:{}", extra.agent_id, number),
            .agent_id = extra.agent_id,
            .path = safe_io::path_text(folder),
            .kind = RootKind::User,
            .ns = "",
            .writable = true,
            .install_target = false,
            .exists = is_folder(folder),
            .label = has_label ? *extra.label : display_path(homes, folder),
            .enable_mechanism = EnableMechanism::None,
        });
    }
    return roots;
}

std::optional<fs::path> default_root_for(std::string_view agent_id, const AgentHomes& homes) {
    // The branches below would give relative paths without a home.
    if (!homes.home_known()) return std::nullopt;
    if (agent_id == "opencode") return homes.config / "opencode" / "skills";
    if (agent_id == "copilot") return homes.home / ".copilot" / "skills";
    if (agent_id == "gemini") return homes.gemini / "skills";
    if (agent_id == "cursor") return homes.home / ".cursor" / "skills";
    return std::nullopt;
}

}  // namespace corvexa::skills
