#pragma once

// The PATH every child receives: the application's own PATH completed with the machine's PATH
// (the PATH= line of /etc/environment) and the PATH the user's login shell sets up (so tools
// installed through ~/.profile or ~/.bashrc are found even when the application was started from
// a desktop launcher that never ran those files).
//
// The merge is a pure function. The login shell is asked at most once a minute: it can be slow,
// and a broken profile is given five seconds before its whole process group is killed.
// `MergedPath` is thread-safe; concurrent callers wait for one probe instead of starting several.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvexa::processes {

// Every distinct entry of `current` in its order, then the entries of `machine` and then `user`
// that were not already there. Entries are trimmed of white space and empty ones dropped; two
// entries are the same when they agree after removing surrounding double quotes and trailing
// slashes (letter case counts). The first written form is kept. None when nothing is left.
std::optional<std::string> merge_path_lists(std::string_view current, const std::optional<std::string>& machine,
                                            const std::optional<std::string>& user);

// The value of the first PATH= line of an /etc/environment text (optionally quoted, optionally
// after "export "), or none.
std::optional<std::string> path_from_environment_file(std::string_view text);

// The PATH printed by `login_shell -lic`, found after a marker line in its output; none when the
// shell fails, prints no PATH, or does not finish within `limit` (its process group is killed).
std::optional<std::string> login_shell_path_value(const std::string& login_shell, std::chrono::milliseconds limit);

struct PathSources {
    std::function<std::optional<std::string>()> own_path;     // the application's PATH
    std::function<std::optional<std::string>()> machine_path; // /etc/environment
    std::function<std::optional<std::string>()> user_path;    // the login shell
};

// Sources of the real system.
PathSources system_path_sources();

class MergedPath {
public:
    explicit MergedPath(PathSources sources, std::chrono::seconds max_age = std::chrono::seconds(60));

    // The merged PATH, asking the login shell again when the last answer is older than max_age.
    std::optional<std::string> get();
    // Forgets the login shell's answer, so the next `get` asks again.
    void refresh();

private:
    PathSources m_sources;
    std::chrono::seconds m_max_age;
    std::mutex m_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_user_read_at;
    std::optional<std::string> m_user_path;
};

// The one instance the application shares (children, probes, the start-up warm-up).
MergedPath& shared_merged_path();

// The merged PATH of the shared instance; blocking on the first call of each minute.
std::optional<std::string> registry_path();

// Body of the start-up thread: computes the merged PATH once so the first terminal does not wait.
void warm_path();

}  // namespace corvexa::processes
