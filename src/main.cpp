// The executable serves two modes: with the first argument exactly "mcp" it is the stdio relay of
// the MCP server (no window, no shared state); otherwise it is the desktop application, and any other
// arguments are ignored.

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "desktop/run.h"
#include "mcp/relay.h"

namespace {

// Lines still in flight after the final wait are abandoned: the process ends without running
// destructors under their threads' feet.
int run_mcp_relay(const std::vector<std::string>& args) {
    int code = corvexa::mcp::relay::run(args);
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args.front() == "mcp") return run_mcp_relay({args.begin() + 1, args.end()});
    return corvexa::desktop::run();
}
