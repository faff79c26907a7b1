// The executable serves six modes: with the first argument exactly "mcp" it is the stdio relay of
// the MCP server (no window, no shared state); with "jq-worker" it is the jq evaluator's helper, with
// "svg-worker" the SVG renderer's, with "avif-worker" the AVIF encoder's and with "image-worker" the
// image commands', each serving requests of
// the application that started it; otherwise it is the desktop application, and any other arguments
// are ignored.
//
// The relay and the jq helper run on the base of the core alone. The window and everything only it
// needs (GTK, WebKit, notifications, the codecs and the SVG renderer) are a shared library embedded in
// this file, opened only when the window, an SVG, AVIF or image helper starts, so an agent's relay and a jq helper
// load none of it.

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "images/encode.h"
#include "images/image_worker.h"
#include "images/svg.h"
#include "mcp/relay.h"
#include "os/allocator.h"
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

// The embedded window library's entry called `name`, or null after saying why on standard error.
void* window_library_entry(const char* name) {
    std::span<const unsigned char> image(corvexa_window_image, corvexa_window_image_end);
    auto library = corvexa::os::open_embedded_library("corvexa-desktop", image);
    auto entry = library ? corvexa::os::library_symbol(*library, name) : library;
    if (!entry) {
        std::fprintf(stderr, "corvexa: %s\n", entry.error().c_str());
        return nullptr;
    }
    return *entry;
}

int run_window() {
    void* entry = window_library_entry("corvexa_window_main");
    return entry ? reinterpret_cast<int (*)()>(entry)() : 1;
}

// A helper mode whose code lives in the window library: its entry called `name`, handed the
// helper's arguments after the mode.
template <typename... Arguments>
int run_library_worker(const char* name, const Arguments&... arguments) {
    void* entry = window_library_entry(name);
    return entry ? reinterpret_cast<int (*)(decltype(arguments.c_str())...)>(entry)(arguments.c_str()...) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && args.front() == "mcp") return run_mcp_relay({args.begin() + 1, args.end()});
    // A helper's arguments after its mode: its memory limit and the pid of the application it serves.
    const std::string limit = args.size() > 1 ? args[1] : "";
    const std::string parent = args.size() > 2 ? args[2] : "";
    if (!args.empty() && args.front() == corvexa::text::kJqWorkerMode) return corvexa::text::run_jq_worker(limit, parent);
    if (!args.empty() && args.front() == corvexa::images::kSvgWorkerMode)
        return run_library_worker("corvexa_svg_worker_main", limit, parent);
    if (!args.empty() && args.front() == corvexa::images::kAvifWorkerMode)
        return run_library_worker("corvexa_avif_worker_main", limit, parent);
    if (!args.empty() && args.front() == corvexa::images::kImageWorkerMode)
        return run_library_worker("corvexa_image_worker_main", limit, parent);
    // The window's process carries the page's calls, large documents among them.
    corvexa::os::keep_large_blocks();
    return run_window();
}
