#pragma once

// The skill that tells coding agents how to work with sub-agents and projects through the
// `corvexa` MCP server. Installed as SKILL.md into an agent's skill folder and compared with the
// file there byte for byte, so its bytes are fixed: UTF-8 without a byte-order mark, a carriage
// return and a line feed after every line.

#include <string>
#include <string_view>

namespace corvexa::mcp {

extern const std::string_view SUBAGENTS_SKILL_MD;

namespace integrations {

// The folder the skill is installed as, and its SKILL.md as the bytes written.
inline constexpr std::string_view kSubagentsSkillName = "corvexa-subagents";
[[nodiscard]] const std::string& subagents_skill_md();

}  // namespace integrations

}  // namespace corvexa::mcp
