#pragma once

// The skill that tells coding agents how to work with sub-agents and projects through the
// `corvexa` MCP server. Installed as SKILL.md into an agent's skill folder and compared with the
// file there byte for byte, so its bytes are fixed: UTF-8 without a byte-order mark, a carriage
// return and a line feed after every line.

#include <string_view>

namespace corvexa::mcp {

extern const std::string_view SUBAGENTS_SKILL_MD;

}  // namespace corvexa::mcp
