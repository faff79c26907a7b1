// Both sets of the window's test hooks come from this file: built with CORVEXA_TEST_HOOKS it reads the
// test variables, built without it every hook is inert and the binary holds none of their names.
// The build links exactly one of the two into each executable (see CMakeLists.txt).
#include "desktop/test_hooks.h"

#ifdef CORVEXA_TEST_HOOKS
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

#else

bool enabled() { return false; }
bool logging() { return false; }
void log(std::string_view) {}
std::optional<std::string> dialog_answer() { return std::nullopt; }
bool real_opener() { return true; }
bool fail_config() { return false; }
std::optional<std::string> page_script_path() { return std::nullopt; }

#endif

}  // namespace corvexa::desktop::test_hooks
