// The executable serves two modes: with the first argument exactly "mcp" it is the stdio relay of
// the MCP server (no window, no shared state); otherwise it is the desktop application, and any other
// arguments are ignored.

#include <cstdio>
#include <string>
#include <vector>

#include "desktop/run.h"

namespace {

// The relay arrives with the MCP server; until then the mode says so and ends with the code of a
// relay that cannot reach its endpoint.
int run_mcp_relay(const std::vector<std::string>&) {
    std::fputs("corvexa mcp: the MCP relay is not available in this build\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args.front() == "mcp") return run_mcp_relay({args.begin() + 1, args.end()});
    return corvexa::desktop::run();
}
