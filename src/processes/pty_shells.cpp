/*
 * Builds the list of shells a terminal can start and picks the default one. What the system offers
 * is learned through a ShellProbe, so the list and the choice depend on the answers of its three
 * functions. login_shell_path supplies the "login" entry of list_shells, and default_shell looks
 * the stored preference up in that list before falling back to the login shell. The list is
 * rebuilt for each default, so a shell installed or removed meanwhile is noticed.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "os/home.h"
#include "processes/pty.h"

namespace corvexa::processes {

namespace {

struct PasswdEntry {
    std::string shell;
    std::string home;
};

std::optional<PasswdEntry> passwd_entry() {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A return of 0 with `found` still null means that the user has no entry. An entry too large
    // for the buffer gives an error and ends as none too.
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    // The fields of `pw` point into `buffer`, so they are copied into strings before it goes out
    // of scope.
    return PasswdEntry{pw.pw_shell ? pw.pw_shell : "", pw.pw_dir ? pw.pw_dir : ""};
}

// Lets an empty value count as a missing one, so SHELL="" moves on to the next source.
std::optional<std::string> non_empty(std::optional<std::string> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

ShellProbe system_shell_probe() {
    ShellProbe probe;
    probe.variable = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
    probe.exists = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    };
    probe.passwd_shell = []() -> std::optional<std::string> {
        auto entry = passwd_entry();
        if (!entry || entry->shell.empty()) return std::nullopt;
        return entry->shell;
    };
    return probe;
}

std::string login_shell_path(const ShellProbe& probe) {
    if (auto shell = non_empty(probe.variable("SHELL"))) return *shell;
    if (auto shell = non_empty(probe.passwd_shell())) return *shell;
    return "/bin/sh";
}

std::vector<ShellInfo> list_shells(const ShellProbe& probe) {
    std::vector<ShellInfo> shells;
    shells.push_back({"login", "Login shell", login_shell_path(probe), {"-l"}});
    struct Candidate {
        const char* id;
        const char* label;
        std::vector<std::string> paths;
        std::vector<std::string> args;
    };
    const Candidate candidates[] = {
        {"bash", "Bash", {"/bin/bash", "/usr/bin/bash"}, {"-l"}},
        {"zsh", "Zsh", {"/usr/bin/zsh", "/bin/zsh"}, {"-l"}},
        {"fish", "Fish", {"/usr/bin/fish", "/bin/fish"}, {"-l"}},
        {"sh", "POSIX shell", {"/bin/sh"}, {}},
    };
    for (const auto& candidate : candidates) {
        for (const auto& path : candidate.paths) {
            if (probe.exists(path)) {
                shells.push_back({candidate.id, candidate.label, path, candidate.args});
                // The first path found wins, which keeps one entry per id where /bin and /usr/bin
                // are the same folder.
                break;
            }
        }
    }
    return shells;
}

std::optional<ShellInfo> find_shell(const std::optional<std::string>& id, const std::vector<ShellInfo>& shells) {
    if (!id) return std::nullopt;
    for (const auto& shell : shells) {
        if (shell.id == *id) return shell;
    }
    return std::nullopt;
}

void ShellPreference::set(const std::optional<std::string>& id) {
    std::lock_guard lock(m_mutex);
    if (!id || id->empty()) {
        m_id.reset();
    } else {
        m_id = id;
    }
}

std::optional<std::string> ShellPreference::get() const {
    std::lock_guard lock(m_mutex);
    return m_id;
}

ProgramAndArgs default_shell(const ShellPreference& preference, const ShellProbe& probe) {
    // A preference is stored unchecked, so it may name a shell that is not there: "fish" with
    // neither of its paths present finds no entry and ends at the fallback.
    if (auto shell = find_shell(preference.get(), list_shells(probe))) return {shell->path, shell->args};
    // The fallback is the always-offered first entry, as it is where only one shell exists.
    return {login_shell_path(probe), {"-l"}};
}

std::string home_dir() { return os::home_folder().string(); }

}  // namespace corvexa::processes
