#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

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

}  // namespace corvexa::testing
