#pragma once

// Command lines and the short-command runner.
//
// A command line the user wrote (a project command, corvexa.yml) runs as `/bin/sh -c LINE`,
// verbatim: running it is the job. Anything composed from data (paths, prompts, tool names) is
// passed as an argument vector and never through a shell; where one line is unavoidable (shown
// to the user, or written into another program's configuration) every argument is POSIX
// single-quoted, so a quote, `$()`, a backtick or `;` in it stays data.
//
// The runner reads the child's output while it runs (a child that writes more than a pipe holds
// never stalls), returns as soon as the child has exited even when a background descendant still
// holds the pipe, and on time-out kills the child's whole process group.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "processes/pty.h"

namespace corvexa::processes {

// `s` unchanged when it is not empty and holds only [A-Za-z0-9_@%+=:,./-]; otherwise inside
// single quotes, each ' written as '\''. The empty text becomes ''.
std::string quote_arg(std::string_view s);
// Each argument quoted, joined with one space.
std::string join_args(const std::vector<std::string>& args);
// The program followed by its arguments, as one line for a POSIX shell.
std::string command_line(const std::string& program, const std::vector<std::string>& args);

// The interpreter and arguments that run a user's line: /bin/sh, -c, the line unchanged.
processes::ProgramAndArgs shell_command_line(const std::string& line);

struct ProbeOutput {
    uint32_t exit_code = 0; // 128 + signal for a signalled child
    std::string stdout_bytes;
    std::string stderr_bytes; // only with `capture_stderr`
};

struct RunRequest {
    std::vector<std::string> argv; // argv[0] is looked up on the environment's PATH
    processes::EnvMap environment;       // the child's whole environment
    bool capture_stderr = false;         // otherwise standard error goes to /dev/null
    std::string_view what = "probe";     // names the run in the failure texts
};

// Runs a child with standard input on /dev/null and its output captured, in a session of its own.
// Errors: "Failed to run {what}: {}" (start failed) and "{what} timed out".
Result<ProbeOutput> run_captured(const RunRequest& request, std::chrono::milliseconds limit);

// The application's environment with CORVEXA_QUOTE and, when there is one, the merged PATH.
processes::EnvMap probe_environment();

// A user's command line through /bin/sh with the probe environment.
Result<ProbeOutput> run_probe_command(const std::string& line, std::chrono::milliseconds limit);
// A program and its arguments, without a shell, with the probe environment.
Result<ProbeOutput> run_probe_argv(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace corvexa::processes
