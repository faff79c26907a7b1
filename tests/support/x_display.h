#pragma once
// Test support for the real window: a private X server, and a child process with its own
// environment whose exit can be awaited with a limit.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvexa::testing {

// An Xvfb on a free display number, ended with the object.
class XDisplay {
public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    [[nodiscard]] bool ok() const { return !m_name.empty(); }
    [[nodiscard]] const std::string& name() const { return m_name; }  // ":N"

private:
    int m_pid = -1;
    std::string m_name;
};

// A temporary folder removed with the object.
struct TempFolder {
    TempFolder();
    ~TempFolder();
    std::filesystem::path path;
};

class ChildProcess {
public:
    // Starts `argv` with exactly `env` as its environment; standard output and error go to files.
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::filesystem::path& output_folder);
    ~ChildProcess();
    // The exit code, or nothing when the process is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void signal(int number);
    [[nodiscard]] std::string error_output() const;
    [[nodiscard]] int pid() const { return m_pid; }

private:
    int m_pid = -1;
    std::optional<int> m_status;
    std::filesystem::path m_stderr;
};

// `root` and every process below it, by the parent links in /proc.
std::vector<int> descendants(int root);
// A process's command name as the kernel keeps it (at most 15 characters).
std::string command_name(int pid);

// The text of a file, or empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Polls until `file` contains `needle`, for at most `limit`.
bool wait_for_text(const std::filesystem::path& file, const std::string& needle, std::chrono::milliseconds limit);

}  // namespace corvexa::testing
