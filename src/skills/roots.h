#pragma once

// Where each agent program keeps its skills: the agent folders under the home folder, the skill
// roots of every enabled agent tool (built-in folders, Claude's enabled plugins, the user's extra
// folders), and the folders proposed for agents without a built-in root. Listing never fails and
// writes nothing; it is computed afresh from the file system each time.
//
// An unknown home folder (empty path) gives no home-based root at all: the agent folders built from
// it stay empty instead of being resolved against the current folder, and an extra root that would
// only be relative is left out. The Codex folder is the one Codex itself reads (CODEX_HOME when the
// caller found it set, else the home folder's .codex), so its roots, switches and registration land
// where Codex looks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/agent_records.h"
#include "model/json.h"
#include "model/skill_records.h"

namespace corvexa::skills {

using model::ExtraRoot;

struct AgentHomes {
    std::filesystem::path home;
    std::filesystem::path claude;
    std::filesystem::path codex;
    std::filesystem::path agents;
    std::filesystem::path gemini;
    std::filesystem::path config;
    std::vector<ExtraRoot> extra_roots;

    // `codex`: the Codex folder (see os::codex_folder); none: the home folder joined with ".codex".
    [[nodiscard]] static AgentHomes make(std::filesystem::path home, std::vector<ExtraRoot> extra_roots,
                                         std::optional<std::filesystem::path> codex = std::nullopt);
    [[nodiscard]] bool home_known() const { return !home.empty(); }
};

enum class RootKind { User, System, Plugin };
enum class EnableMechanism { ClaudeOverrides, CodexConfig, None };

[[nodiscard]] std::string_view root_kind_name(RootKind kind);
[[nodiscard]] std::string_view mechanism_name(EnableMechanism mechanism);

struct SkillRoot {
    std::string id;
    std::string agent_id;
    std::string path;
    RootKind kind = RootKind::User;
    std::string ns;  // "namespace"
    bool writable = false;
    bool install_target = false;
    bool exists = false;
    std::string label;
    EnableMechanism enable_mechanism = EnableMechanism::None;

    bool operator==(const SkillRoot&) const = default;
};

[[nodiscard]] model::Json to_json(const SkillRoot& root);
[[nodiscard]] model::Json to_json(const ExtraRoot& root);

// "~" alone is the home folder; "~/rest" is home joined with rest; anything else unchanged.
[[nodiscard]] std::filesystem::path expand_home(const AgentHomes& homes, std::string_view text);
// "~/..." for paths under the home folder, the path as text otherwise.
[[nodiscard]] std::string display_path(const AgentHomes& homes, const std::filesystem::path& path);
// The file parsed as one JSON value; none when it cannot be read or is not JSON.
[[nodiscard]] std::optional<model::Json> read_json_file(const std::filesystem::path& path);

[[nodiscard]] std::vector<SkillRoot> list_roots(const std::vector<model::AgentTool>& tools, const AgentHomes& homes);
[[nodiscard]] std::optional<std::filesystem::path> default_root_for(std::string_view agent_id, const AgentHomes& homes);

}  // namespace corvexa::skills
