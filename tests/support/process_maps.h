#pragma once

// What a process has mapped, by /proc/PID/maps: the files behind its mappings, and which of them
// belong to the window alone (the toolkit, the web engine and the libraries only they bring).

#include <sys/types.h>

#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvexa::testing {

// Every path (or memory file name) a mapping of `pid` shows, once each.
inline std::set<std::string> mapped_files(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> files;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        if (!path.empty() && path.front() != '[') files.insert(path);
    }
    return files;
}

// The mapped files of `pid` that only the window needs.
inline std::vector<std::string> window_libraries_mapped(pid_t pid) {
    static constexpr std::array<std::string_view, 11> kWindowOnly = {
        "libgtk-", "libgdk-", "libgdk_pixbuf", "libwebkit2gtk", "libjavascriptcoregtk", "libnotify",
        "libsoup", "libcairo", "libpango", "libgstreamer", "corvexa-desktop"};
    std::vector<std::string> found;
    for (const auto& file : mapped_files(pid))
        for (auto fragment : kWindowOnly)
            if (file.find(fragment) != std::string::npos) {
                found.push_back(file);
                break;
            }
    return found;
}

}  // namespace corvexa::testing
