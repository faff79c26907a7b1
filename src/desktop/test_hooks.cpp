#include "desktop/test_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace corvexa::desktop::test_hooks {

bool enabled() {
#ifdef CORVEXA_TEST_HOOKS
    return true;
#else
    return false;
#endif
}

std::optional<std::string> value(const char* name) {
    if (!enabled()) return std::nullopt;
    const char* text = std::getenv(name);
    if (!text) return std::nullopt;
    return std::string(text);
}

bool logging() { return value("CORVEXA_TEST_LOG").has_value(); }

void log(std::string_view line) {
    static std::mutex mutex;
    const auto path = value("CORVEXA_TEST_LOG");
    if (!path) return;
    std::lock_guard lock(mutex);
    if (FILE* file = std::fopen(path->c_str(), "a")) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fputc('\n', file);
        std::fclose(file);
    }
}

}  // namespace corvexa::desktop::test_hooks
