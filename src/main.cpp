// The executable serves three modes: with the first argument exactly "mcp" it is the stdio relay of
// the MCP server (no window, no shared state); with "jq-worker" it is the jq evaluator's helper, one
// evaluation that the application itself starts; otherwise it is the desktop application, and any
// other arguments are ignored.
//
// The first two run on the base of the core alone. The window and everything only it needs (GTK,
// WebKit, notifications, the codecs) are a shared library embedded in this file, opened only when the
// window starts, so an agent's relay and a jq helper load none of it.

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "mcp/relay.h"
#include "os/embedded_library.h"
#include "text/jq_eval.h"

// The window library's bytes (lib<executable>-desktop.so, placed by the build).
extern "C" const unsigned char corvexa_window_image[];
extern "C" const unsigned char corvexa_window_image_end[];

namespace {

// Lines still in flight after the final wait are abandoned: the process ends without running
// destructors under their threads' feet.
int run_mcp_relay(const std::vector<std::string>& args) {
    int code = corvexa::mcp::relay::run(args);
    std::fflush(nullptr);
    ::_exit(code);
}

int run_window() {
    std::span<const unsigned char> image(corvexa_window_image, corvexa_window_image_end);
    auto library = corvexa::os::open_embedded_library("corvexa-desktop", image);
    auto entry = library ? corvexa::os::library_symbol(*library, "corvexa_window_main") : library;
    if (!entry) {
        std::fprintf(stderr, "corvexa: %s\n", entry.error().c_str());
        return 1;
    }
    return reinterpret_cast<int (*)()>(*entry)();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args.front() == "mcp") return run_mcp_relay({args.begin() + 1, args.end()});
    if (!args.empty() && args.front() == corvexa::text::kJqWorkerMode)
        return corvexa::text::run_jq_worker(args.size() > 1 ? args[1] : "");
    return run_window();
}
