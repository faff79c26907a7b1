#pragma once

// The agents' own record of which skills are off, read once per full scan: Claude's
// "skillOverrides" (folder name to override text) and the canonical paths that Codex's
// [[skills.config]] entries switch off, with the entries whose skill no longer exists. Never
// fails: a file that is missing or unreadable counts as empty; one that does not parse leaves its
// part absent, and the installs it governs show "unknown".

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "skills/roots.h"

namespace corvexa::skills {

struct AgentSkillSettings {
    std::vector<std::string> orphan_codex_entries;
    std::optional<std::map<std::string, std::string>> claude_overrides;
    std::optional<std::set<std::filesystem::path>> codex_disabled;  // canonical paths
};

[[nodiscard]] AgentSkillSettings load_agent_skill_settings(const AgentHomes& homes);

}  // namespace corvexa::skills
