// The executable serves four modes: with the first argument exactly "mcp" it is the stdio relay of
// the MCP server (no window, no shared state); with "jq-worker" it is the jq evaluator's helper and
// with "svg-worker" the SVG renderer's, each serving requests of the application that started it;
// otherwise it is the desktop application, and any other arguments are ignored.

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "desktop/run.h"
#include "images/svg.h"
#include "mcp/relay.h"
#include "text/jq_eval.h"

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
    if (!args.empty() && args.front() == corvexa::text::kJqWorkerMode)
        return corvexa::text::run_jq_worker(args.size() > 1 ? args[1] : "");
    if (!args.empty() && args.front() == corvexa::images::kSvgWorkerMode)
        return corvexa::images::run_svg_worker(args.size() > 1 ? args[1] : "");
    corvexa::text::set_jq_worker_program("/proc/self/exe");
    corvexa::images::set_svg_worker_program("/proc/self/exe");
    return corvexa::desktop::run();
}
