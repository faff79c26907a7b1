#pragma once

// The fixed catalogue of the MCP tools: each tool's name, its description for agents and the JSON
// Schema of its arguments, in the order tools/list answers them. Constant data, no state, no lock.

#include <string>
#include <string_view>
#include <vector>

#include "model/json.h"

namespace corvexa::mcp::tools {

using Json = model::Json;

// The 17 descriptors in catalogue order, made on the first call.
[[nodiscard]] const std::vector<Json>& tool_list();
// {"name", "description", "inputSchema": {"type", "properties", "required", "additionalProperties": false}}.
[[nodiscard]] Json tool_entry(std::string_view name, std::string_view description, Json properties,
                              const std::vector<std::string_view>& required);
// The schema of the `projectId` argument shared by six tools.
[[nodiscard]] Json project_id_property();
// Exactly the name of a descriptor (case and blanks count).
[[nodiscard]] bool is_known_tool(std::string_view name);
// The tools whose call only reads what the process holds in memory and never waits (for the user, a
// process or a file): "whoami". The endpoint answers these where it reads the request.
[[nodiscard]] bool never_waits(std::string_view name);

}  // namespace corvexa::mcp::tools
