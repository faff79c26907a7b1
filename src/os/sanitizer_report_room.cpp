// Linked into the executables of the sanitizer build only (cmake/window-library.cmake).
//
// The helpers cap their address space at their memory limit (helper_process.h). When an evaluation
// runs out of it, the sanitizer reports the failed allocation, and the report needs memory of its
// own (its list of the loaded libraries, the symbolizer's tables); one that cannot map it fails a
// check inside its own symbolizer, whose lock it already holds, and waits on that lock forever: the
// helper hung until its caller's deadline instead of ending. A report ends the process, so the cap
// has nothing left to guard: it goes before the report starts.
//
// The sanitizer calls this hook at the start of every report it makes. It is defined in the
// executable because the runtime's own empty definition, in a library loaded first, would win over
// one in any other library.

#include <sys/resource.h>

extern "C" void __asan_on_error() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    static_cast<void>(::setrlimit(RLIMIT_AS, &limit));
}
