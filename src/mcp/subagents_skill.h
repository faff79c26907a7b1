#pragma once

// The text of the `corvexa-subagents` skill that an agent integration installs as SKILL.md: how an
// agent runs work as visible sub-agents through the `corvexa` MCP server, and manages projects with
// it. UTF-8 without a byte-order mark, a carriage return and line feed after every line.

#include <string>
#include <string_view>

namespace corvexa::mcp::integrations {

inline constexpr std::string_view kSubagentsSkillName = "corvexa-subagents";

[[nodiscard]] const std::string& subagents_skill_md();

}  // namespace corvexa::mcp::integrations
