#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace corvexa::testing {

// A file of another process under /proc (its "stat", "environ", "cmdline"), or nothing once that
// process is gone: one that ends between the open and the read fails the read, which the stream's
// buffer throws for; a zombie's environment and command line are empty, and give nothing too.
inline std::optional<std::string> read_proc_file(int pid, const char* name) {
    std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / name, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) return std::nullopt;
    return text.str();
}

// The processor time of a process so far, in clock ticks (user and system), or -1 once it is gone.
inline long cpu_ticks(int pid) {
    const std::string text = read_proc_file(pid, "stat").value_or("");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Whether a process runs (one that ended and waits to be reaped does not).
inline bool still_runs(int pid) {
    const std::string text = read_proc_file(pid, "stat").value_or("");
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The processes `parent` started whose command line holds `mode` (a helper mode's name).
inline std::vector<int> children_in_mode(int parent, std::string_view mode) {
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int candidate = std::stoi(name);
        const std::string text = read_proc_file(candidate, "stat").value_or("");
        const auto close = text.rfind(')');
        int its_parent = 0;
        char state = 0;
        if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %c %d", &state, &its_parent) != 2 ||
            its_parent != parent)
            continue;
        if (read_proc_file(candidate, "cmdline").value_or("").find(mode) != std::string::npos) found.push_back(candidate);
    }
    return found;
}

// The processes this one started whose command line holds `word` (a helper's mode), zombies left out.
inline std::vector<int> children_running(std::string_view word) {
    std::vector<int> found = children_in_mode(::getpid(), word);
    std::erase_if(found, [](int pid) { return !still_runs(pid); });
    return found;
}

}  // namespace corvexa::testing
