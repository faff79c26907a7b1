// The window library's entries, the only symbols it exports: the executable's main opens the
// library and calls the window's when its arguments name no other mode, and the SVG helper's for
// "svg-worker" (the renderer and its libraries live here, not in the executable's base).

#include "desktop/run.h"
#include "images/svg.h"
#include "text/jq_eval.h"

extern "C" __attribute__((visibility("default"))) int corvexa_window_main() {
    // The executable serves both helper modes itself.
    corvexa::text::set_jq_worker_program("/proc/self/exe");
    corvexa::images::set_svg_worker_program("/proc/self/exe");
    return corvexa::desktop::run();
}

extern "C" __attribute__((visibility("default"))) int corvexa_svg_worker_main(const char* memory_limit) {
    return corvexa::images::run_svg_worker(memory_limit ? memory_limit : "");
}
