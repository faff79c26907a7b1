// The window library's entries, the only symbols it exports: the executable's main opens the
// library and calls the window's when its arguments name no other mode, the SVG helper's for
// "svg-worker", the AVIF helper's for "avif-worker" and the image helper's for "image-worker" (the renderer, the codecs and their libraries
// live here, not in the executable's base).

#include "app/commands/image_commands.h"
#include "desktop/run.h"
#include "desktop/test_hooks.h"
#include "images/encode.h"
#include "images/image_worker.h"
#include "images/svg.h"
#include "text/jq_eval.h"

extern "C" __attribute__((visibility("default"))) int corvexa_window_main() {
    // The executable serves the helper modes itself.
    corvexa::text::set_jq_worker_program("/proc/self/exe");
    corvexa::images::set_svg_worker_program("/proc/self/exe");
    corvexa::images::set_avif_worker_program("/proc/self/exe");
    corvexa::images::set_image_worker_program("/proc/self/exe");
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

extern "C" __attribute__((visibility("default"))) int corvexa_image_worker_main(const char* memory_limit,
                                                                                const char* parent) {
    return corvexa::images::run_image_worker(memory_limit ? memory_limit : "", parent ? parent : "",
                                             corvexa::app::run_image_command_here,
                                             corvexa::desktop::test_hooks::image_job_probe);
}
