/*
 * Builds one PATH from the application's own, the one in /etc/environment and the one a login
 * shell reports. MergedPath::get caches only the login shell's answer, under its mutex, reads the
 * other two on every call and hands all three to merge_path_lists. warm_path takes the same route
 * through the shared instance, so an early call fills the cache for later ones.
 */
#include "processes/shell_env.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "processes/command_line.h"
#include "processes/pty.h"

namespace corvexa::processes {

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
constexpr std::string_view kEnvMarker = "__CORVEXA_LOGIN_ENV__";
constexpr auto kLoginShellLimit = std::chrono::seconds(5);

std::string_view trim(std::string_view s) {
    size_t start = s.find_first_not_of(kWhiteSpace);
    if (start == std::string_view::npos) return {};
    size_t end = s.find_last_not_of(kWhiteSpace);
    return s.substr(start, end - start + 1);
}

// The result serves only for comparison. Quotes go before slashes, so "/opt/x/" in double quotes
// and a bare /opt/x both give /opt/x. The root folder gives an empty key, which is still a valid
// one: the caller tests the entry for emptiness, not the key.
std::string entry_key(std::string_view entry) {
    while (!entry.empty() && entry.front() == '"') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == '"') entry.remove_suffix(1);
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    return std::string(entry);
}

// `kept` receives views into `list`, so the text behind it must stay alive and unchanged for as
// long as `kept` is read.
void add_entries(std::string_view list, std::set<std::string>& seen, std::vector<std::string_view>& kept) {
    size_t start = 0;
    // With `<=` a trailing colon yields one last empty entry, which is dropped: for "a:" the
    // second round starts at 2, the size, and sets start to 3, which ends the loop.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string_view::npos) end = list.size();
        std::string_view entry = trim(list.substr(start, end - start));
        if (!entry.empty() && seen.insert(entry_key(entry)).second) kept.push_back(entry);
        start = end + 1;
    }
}

}  // namespace

std::optional<std::string> merge_path_lists(std::string_view current, const std::optional<std::string>& machine,
                                            const std::optional<std::string>& user) {
    std::string registry;
    if (machine) registry = *machine;
    // The joined text has to be complete before add_entries runs, because `kept` will point into
    // it.
    if (user) registry += (machine ? ":" : "") + *user;
    std::set<std::string> seen;
    std::vector<std::string_view> kept;
    add_entries(current, seen, kept);
    add_entries(registry, seen, kept);
    std::string out;
    for (auto entry : kept) {
        if (!out.empty()) out += ':';
        out += entry;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> path_from_environment_file(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string raw;
    while (std::getline(in, raw)) {
        std::string_view line = trim(raw);
        if (line.starts_with("export ")) line = trim(line.substr(7));
        if (!line.starts_with("PATH=")) continue;
        std::string_view value = line.substr(5);
        // The length test keeps a lone quote character from counting as both the opening and the
        // closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // The first PATH= line decides even when its value is empty; the result is then an empty
        // text, not none, and adds nothing to the merge.
        return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> login_shell_path_value(const std::string& login_shell, std::chrono::milliseconds limit) {
    // An interactive login shell reads every file a terminal would; what it prints before our
    // marker (greetings, warnings) is not ours to parse.
    std::string script = "echo " + std::string(kEnvMarker) + "; env";
    processes::RunRequest request{{login_shell, "-l", "-i", "-c", script}, processes::current_environment()};
    auto output = processes::run_captured(request, limit);
    // When the script runs to its end, the exit code is that of `env`, its last command.
    if (!output || output->exit_code != 0) return std::nullopt;
    const std::string& text = output->stdout_bytes;
    // The line break is part of the match, so an echo of the script itself, where a semicolon
    // follows the marker, is not mistaken for it. The extra 1 below skips that break.
    size_t marker = text.find(std::string(kEnvMarker) + "\n");
    if (marker == std::string::npos) return std::nullopt;
    std::istringstream in(text.substr(marker + kEnvMarker.size() + 1));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("PATH=")) return line.substr(5);
    }
    return std::nullopt;
}

PathSources system_path_sources() {
    PathSources sources;
    sources.own_path = []() -> std::optional<std::string> {
        const char* path = std::getenv("PATH");
        if (!path) return std::nullopt;
        return std::string(path);
    };
    sources.machine_path = []() -> std::optional<std::string> {
        std::ifstream file("/etc/environment");
        if (!file) return std::nullopt;
        std::stringstream text;
        text << file.rdbuf();
        return path_from_environment_file(text.str());
    };
    sources.user_path = []() -> std::optional<std::string> {
        return login_shell_path_value(processes::login_shell_path(processes::system_shell_probe()), kLoginShellLimit);
    };
    return sources;
}

MergedPath::MergedPath(PathSources sources, std::chrono::seconds max_age)
    : m_sources(std::move(sources)), m_max_age(max_age) {}

std::optional<std::string> MergedPath::get() {
    std::optional<std::string> user;
    {
        // Held across the probe on purpose: callers arriving meanwhile want the same answer.
        std::lock_guard lock(m_mutex);
        auto now = std::chrono::steady_clock::now();
        // A failed probe is cached like a good one: the missing value is reused until it expires.
        // With a limit of 60 seconds, an answer 59 seconds old is reused and one of 60 seconds is
        // asked for again.
        if (!m_user_read_at || now - *m_user_read_at >= m_max_age) {
            m_user_path = m_sources.user_path();
            // The clock is read again so that the age counts from the arrival of the answer, not
            // from the start of a probe that may take seconds.
            m_user_read_at = std::chrono::steady_clock::now();
        }
        user = m_user_path;
    }
    // Runs outside the lock, on the local copy in `user`, so a slow file read does not hold up
    // other callers.
    auto own = m_sources.own_path();
    return merge_path_lists(own.value_or(""), m_sources.machine_path(), user);
}

void MergedPath::refresh() {
    // Shares the mutex with `get`, so a call during a probe waits for it and then discards its
    // answer.
    std::lock_guard lock(m_mutex);
    m_user_read_at.reset();
}

MergedPath& shared_merged_path() {
    // Created on first use; the language guarantees that concurrent first calls construct it once.
    static MergedPath instance(system_path_sources());
    return instance;
}

std::optional<std::string> registry_path() { return shared_merged_path().get(); }

// The result is dropped because the filled cache is what counts.
void warm_path() { (void)registry_path(); }

}  // namespace corvexa::processes
