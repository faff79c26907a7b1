#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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

// The processes this one started whose command line holds `word` (a helper's mode), zombies left out.
inline std::vector<int> children_running(std::string_view word) {
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int candidate = std::stoi(name);
        const std::string text = read_proc_file(candidate, "stat").value_or("");
        const auto close = text.rfind(')');
        char state = 0;
        int parent = 0;
        if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2 ||
            parent != ::getpid() || state == 'Z')
            continue;
        if (read_proc_file(candidate, "cmdline").value_or("").find(word) != std::string::npos) found.push_back(candidate);
    }
    return found;
}

}  // namespace corvexa::testing
