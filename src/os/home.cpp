/*
 * Keeps the rules for choosing a folder apart from where the values come from, so the same
 * fallbacks run on the live environment or on values passed in.
 */
#include "os/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/utf8.h"

namespace corvexa::os {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool usable(const std::optional<std::string>& text) { return text && !text->empty() && common::is_valid_utf8(*text); }

std::optional<std::string> account_home() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A missing entry is not an error for getpwuid_r: it returns 0 and leaves `found` null, so
    // both are tested. `pw_dir` points into `buffer`, hence the copy returned below.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !entry.pw_dir) {
        return std::nullopt;
    }
    return std::string(entry.pw_dir);
}

}  // namespace

fs::path home_folder_from(const std::optional<std::string>& value, const std::optional<std::string>& account) {
    if (usable(value)) return *value;
    if (usable(account)) return *account;
    return {};
}

fs::path codex_folder_from(const std::optional<std::string>& value, const fs::path& home) {
    if (usable(value)) return *value;
    if (home.empty()) return {};
    return home / ".codex";
}

fs::path home_folder() {
    auto value = variable("HOME");
    // Tested before the call below so that the password database is queried only when HOME cannot
    // be used.
    if (usable(value)) return *value;
    return home_folder_from(std::nullopt, account_home());
}

fs::path codex_folder(const fs::path& home) { return codex_folder_from(variable("CODEX_HOME"), home); }

}  // namespace corvexa::os
