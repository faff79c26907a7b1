// Both sets of the window's test hooks come from this file: built with CORVEXA_TEST_HOOKS it reads the
// test variables, built without it every hook is inert and the binary holds none of their names.
// The build links exactly one of the two into each executable (see CMakeLists.txt).
#include "desktop/test_hooks.h"

#ifdef CORVEXA_TEST_HOOKS
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>

#include <signal.h>
#include <unistd.h>
#endif

namespace corvexa::desktop::test_hooks {

#ifdef CORVEXA_TEST_HOOKS

namespace {

std::optional<std::string> variable(const char* name) {
    const char* text = std::getenv(name);
    if (!text) return std::nullopt;
    return std::string(text);
}

}  // namespace

bool enabled() { return true; }

bool logging() { return variable("CORVEXA_TEST_LOG").has_value(); }

void log(std::string_view line) {
    static std::mutex mutex;
    const auto path = variable("CORVEXA_TEST_LOG");
    if (!path) return;
    std::lock_guard lock(mutex);
    if (FILE* file = std::fopen(path->c_str(), "a")) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fputc('\n', file);
        std::fclose(file);
    }
}

std::optional<std::string> dialog_answer() { return variable("CORVEXA_TEST_DIALOG"); }

bool real_opener() { return variable("CORVEXA_TEST_OPENER") == "system"; }

bool fail_config() { return variable("CORVEXA_TEST_FAIL_CONFIG").has_value(); }

std::optional<std::string> page_script_path() { return variable("CORVEXA_TEST_PAGE_SCRIPT"); }

void image_job_probe(std::string_view phase, std::string_view args) {
    const auto faults = variable("CORVEXA_TEST_IMAGE_FAULT");
    if (!faults) return;
    std::string what;
    std::size_t named_at = std::string_view::npos;
    for (std::string_view rest = *faults; !rest.empty() && what.empty();) {
        const std::string_view fault = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), fault.size() + 1));
        const auto colon = fault.rfind(':');
        if (colon == std::string_view::npos) continue;
        named_at = args.find(fault.substr(0, colon));
        if (named_at != std::string_view::npos) what = fault.substr(colon + 1);
    }
    if (phase == "writing") {
        if (what == "stall-writing") ::sleep(600);
        return;
    }
    if (what == "kill") ::raise(SIGKILL);
    if (what == "kill-once") {
        // The argument that names the file (a JSON string), with ".killed" after it: made by the
        // first job, which is killed; a later job on the file runs.
        const auto start = args.rfind('"', named_at), end = args.find('"', named_at);
        if (start == std::string_view::npos || end == std::string_view::npos) return;
        const std::string marker = std::string(args.substr(start + 1, end - start - 1)) + ".killed";
        if (::access(marker.c_str(), F_OK) == 0) return;
        if (FILE* file = std::fopen(marker.c_str(), "w")) std::fclose(file);
        ::raise(SIGKILL);
    }
    if (what == "abort") std::abort();
    if (what == "fault") ::raise(SIGSEGV);
    if (what == "stall") ::sleep(600);
    if (what == "allocate") {
        // A decoder's buffer far past its job's room, touched as a decoder fills it.
        constexpr std::size_t kBytes = std::size_t(4) << 30;
        auto* bytes = static_cast<volatile char*>(std::malloc(kBytes));
        if (bytes == nullptr) throw std::bad_alloc();
        for (std::size_t at = 0; at < kBytes; at += 4096) bytes[at] = 1;
        std::free(const_cast<char*>(bytes));
    }
}

bool automation() {
    static const bool asked = [] {
        std::ifstream file("/proc/self/cmdline", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Entries end with a NUL; the first is the program itself.
        std::string_view rest(text);
        rest.remove_prefix(std::min(rest.size(), rest.find('\0') + 1));
        while (!rest.empty()) {
            const auto end = std::min(rest.size(), rest.find('\0'));
            if (rest.substr(0, end) == "--automation") return true;
            rest.remove_prefix(std::min(rest.size(), end + 1));
        }
        return false;
    }();
    return asked;
}

#else

bool enabled() { return false; }
bool logging() { return false; }
void log(std::string_view) {}
std::optional<std::string> dialog_answer() { return std::nullopt; }
bool real_opener() { return true; }
bool fail_config() { return false; }
std::optional<std::string> page_script_path() { return std::nullopt; }
void image_job_probe(std::string_view, std::string_view) {}
bool automation() { return false; }

#endif

}  // namespace corvexa::desktop::test_hooks
