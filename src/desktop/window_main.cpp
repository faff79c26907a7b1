// The window mode's entry, the one symbol the window library exports: the executable's main opens
// the library and calls it when its arguments name no other mode.

#include "desktop/run.h"
#include "text/jq_eval.h"

extern "C" __attribute__((visibility("default"))) int corvexa_window_main() {
    // The executable serves the jq helper mode without loading this library.
    corvexa::text::set_jq_worker_program("/proc/self/exe");
    return corvexa::desktop::run();
}
