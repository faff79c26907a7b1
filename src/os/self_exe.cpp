/*
 * Resolves the running binary through procfs and swaps this process for another program with
 * execv; both functions report failure as a Result with the system's text.
 */
#include "os/self_exe.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

namespace corvexa::os {

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("Cannot find the running executable: {}", ec.message()));
    std::string text = link.string();
    constexpr std::string_view deleted = " (deleted)";
    // The suffix is ten characters long, so "/opt/app (deleted)" becomes "/opt/app".
    if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return std::filesystem::path(text);
}

Result<void> relaunch(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    std::string argv0 = program.string();
    // With no arguments the program path stands in as argv[0]; the two extra reserved slots hold
    // it and the closing null.
    if (arguments.empty()) argv.push_back(argv0.data());
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return fail(fmt::format("Cannot restart {}: {}", program.string(), std::strerror(errno)));
}

}  // namespace corvexa::os
