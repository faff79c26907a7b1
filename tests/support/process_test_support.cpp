/*
 * Looks into /proc for the descriptors of this process and the state of another, and turns a
 * base64 decoding error into a failure of the running test.
 */
#include "support/process_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/base64.h"

namespace corvexa::test_support {

std::string base64_decode(std::string_view text) {
    auto bytes = common::base64_decode(text);
    if (!bytes) ADD_FAILURE() << "not base64 (" << bytes.error() << "): " << text;
    return bytes.value_or(std::string());
}

std::vector<std::string> open_descriptors() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A link that cannot be read leaves an empty target instead of throwing.
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        out.push_back(entry.path().filename().string() + " -> " + target.string());
    }
    return out;
}

bool process_alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    // A zombie still answers kill(0); it is gone for every purpose that matters here.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* file = std::fopen(path, "re");
    if (!file) return false;
    char buffer[512] = {};
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    std::string_view text(buffer, n);
    // The command name may itself hold ')', so only the last one ends it: in "42 (a) b) Z" it is
    // at 8 and the state at 10.
    size_t paren = text.rfind(')');
    return paren == std::string_view::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

}  // namespace corvexa::test_support
