// The window library's entries, the only symbols it exports: the executable's main opens the
// library and calls the window's when its arguments name no other mode, the SVG helper's for
// "svg-worker" and the AVIF helper's for "avif-worker" (the renderer, the codecs and their libraries
// live here, not in the executable's base).

#include "desktop/run.h"
#include "images/encode.h"
#include "images/svg.h"
#include "text/jq_eval.h"

extern "C" __attribute__((visibility("default"))) int corvexa_window_main() {
    // The executable serves the helper modes itself.
    corvexa::text::set_jq_worker_program("/proc/self/exe");
    corvexa::images::set_svg_worker_program("/proc/self/exe");
    corvexa::images::set_avif_worker_program("/proc/self/exe");
    return corvexa::desktop::run();
}

extern "C" __attribute__((visibility("default"))) int corvexa_svg_worker_main(const char* memory_limit,
                                                                              const char* parent) {
    return corvexa::images::run_svg_worker(memory_limit ? memory_limit : "", parent ? parent : "");
}

extern "C" __attribute__((visibility("default"))) int corvexa_avif_worker_main(const char* memory_limit,
                                                                               const char* parent) {
    return corvexa::images::run_avif_worker(memory_limit ? memory_limit : "", parent ? parent : "");
}
