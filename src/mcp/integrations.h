#pragma once

// How agent programs reach the MCP endpoint: the relay command line and the endpoint file's place.

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvexa::mcp::integrations {

struct RelayEntry {
    std::string command;            // the application's executable
    std::vector<std::string> args;  // "mcp", "--endpoint-file", the endpoint file
};

// `data_dir` is the workspace folder; the endpoint file is `data_dir`/mcp/endpoint.json.
[[nodiscard]] std::filesystem::path endpoint_file(const std::filesystem::path& data_dir);
// The folder `data_dir`/mcp, where secrets and per-agent configurations live: created 0700 from the
// start (its parents as usual) and made 0700 again when it exists wider. "Cannot create {}: {}".
[[nodiscard]] Result<void> create_private_folder(const std::filesystem::path& folder);
[[nodiscard]] RelayEntry relay_entry(const std::filesystem::path& executable, const std::filesystem::path& data_dir);

}  // namespace corvexa::mcp::integrations
