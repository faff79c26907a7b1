// The per-session MCP wiring: claude-mcp.json for Claude, "-c" overrides for Codex that TOML reads
// back as the relay's command, nothing for other agents or when the settings say no.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "sessions/session_start.h"

namespace {

using corvexa::agents::AgentKind;
namespace sessions = corvexa::sessions;

// Hands the text to a python3 child through a fixed file in the temp directory and returns
// everything the child printed. It needs a Python whose standard library has tomllib; when the
// child fails, its error goes to stderr and the returned text is empty.
std::string python_toml(const std::string& document) {
    // The reference reader: Python's own TOML parser prints what it read as JSON.
    std::string path = std::filesystem::temp_directory_path() / "corvexa-wiring-test.toml";
    // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
    // Python opens the file.
    std::ofstream(path) << document;
    std::string command = "python3 -c 'import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' " + path;
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, count);
    ::pclose(pipe);
    std::filesystem::remove(path);
    return out;
}

TEST(SessionMcpWiring, ClaudeConfigNamesTheRelay) {
    auto config = sessions::claude_mcp_config("/opt/corvexa/corvexa", "/data/workspace/mcp/endpoint.json");
    EXPECT_EQ(corvexa::model::write_pretty(config),
              "{\n  \"mcpServers\": {\n    \"corvexa\": {\n      \"type\": \"stdio\",\n      \"command\": "
              "\"/opt/corvexa/corvexa\",\n      \"args\": [\n        \"mcp\",\n        \"--endpoint-file\",\n        "
              "\"/data/workspace/mcp/endpoint.json\"\n      ]\n    }\n  }\n}");
    EXPECT_EQ(sessions::mcp_config_args(AgentKind::Claude, "/x", "/e", "/w/mcp/claude-mcp.json"),
              (std::vector<std::string>{"--mcp-config", "/w/mcp/claude-mcp.json"}));
    // An agent of another kind gets no arguments even though all three paths are given.
    EXPECT_TRUE(sessions::mcp_config_args(AgentKind::Other, "/x", "/e", "/c").empty());
}

TEST(SessionMcpWiring, CodexOverridesParseAsToml) {
    // The path holds a double quote, a backslash, a space and a single quote. Unescaped, the first
    // two would end or change a double-quoted TOML string, and the last would end a single-quoted
    // one.
    const std::string odd_path = "/tmp/we\"ird \\ path/it's/endpoint.json";
    auto args = sessions::mcp_config_args(AgentKind::Codex, "/opt/cor vexa/corvexa", odd_path, "/c");
    // Four settings, each passed as "-c" and then key=value, make eight arguments, so the loop
    // steps by two.
    ASSERT_EQ(args.size(), 8u);
    std::string document;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        EXPECT_EQ(args[i], "-c");
        ASSERT_TRUE(args[i + 1].starts_with("mcp_servers.corvexa.")) << args[i + 1];
        // Each override is a dotted TOML key with its value, so one per line makes a whole
        // document that fills a single table.
        document += args[i + 1] + "\n";
    }
    EXPECT_EQ(args.back(), "mcp_servers.corvexa.tool_timeout_sec=600");
    auto parsed = corvexa::model::Json::parse(python_toml(document));
    const auto& server = parsed["mcp_servers"]["corvexa"];
    EXPECT_EQ(server["command"], "/opt/cor vexa/corvexa");
    EXPECT_EQ(server["args"].dump(), corvexa::model::Json::array({"mcp", "--endpoint-file", odd_path}).dump());
    EXPECT_EQ(server["env_vars"].dump(), R"(["CORVEXA_SESSION_TOKEN","CORVEXA_SESSION_ID"])");
    EXPECT_EQ(server["tool_timeout_sec"], 600);
    EXPECT_EQ(sessions::toml_string("a\tb\x01"), "\"a\\u0009b\\u0001\"");
}

}  // namespace
