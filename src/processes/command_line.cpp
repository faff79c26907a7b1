/*
 * Builds shell-quoted lines from argument vectors and runs short commands to completion under a
 * time limit. Both probe functions assemble an argument vector, add the probe environment and hand
 * over to run_captured. That function creates the pipes, starts the child, then waits on the child
 * and its pipes together, collecting output until the child exits or the deadline passes. The
 * caller is blocked for that whole time.
 */
#include "processes/command_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "processes/shell_env.h"

namespace corvexa::processes {

namespace {

// Explicit ASCII ranges keep the result independent of the locale. Bytes of non-ASCII text fall
// outside them, so such arguments get quoted.
bool is_plain(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// Reads what is there without blocking; returns false at end of file or on an error.
bool drain(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        // Relies on the O_NONBLOCK that run_captured sets on both read ends. Without it, an empty
        // pipe held open by a descendant would block here past the deadline.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means empty for now, so the pipe stays open; a zero n is end of file.
        return n < 0 && errno == EAGAIN;
    }
}

}  // namespace

std::string quote_arg(std::string_view s) {
    if (!s.empty() && std::all_of(s.begin(), s.end(), is_plain)) return std::string(s);
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so this closes them, adds an escaped
            // quote and opens them again: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string join_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        // An empty argument is quoted to two characters, so out is empty only before the first
        // argument and no separator is lost.
        if (!out.empty()) out += ' ';
        out += quote_arg(arg);
    }
    return out;
}

std::string command_line(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    return join_args(all);
}

processes::ProgramAndArgs shell_command_line(const std::string& line) { return {"/bin/sh", {"-c", line}}; }

// A non-zero exit code is still a successful result that callers must check themselves. Errors
// cover a run that could not start, a failed poll and a time-out.
Result<ProbeOutput> run_captured(const RunRequest& request, std::chrono::milliseconds limit) {
    auto start_failed = [&](std::string_view why) { return fail(fmt::format("Failed to run {}: {}", request.what, why)); };
    if (request.argv.empty()) return start_failed("empty command");
    auto out_pipe = os::make_pipe();
    if (!out_pipe) return start_failed(out_pipe.error());
    auto& [out_read, out_write] = *out_pipe;
    os::UniqueFd err_read;
    os::UniqueFd err_write;
    if (request.capture_stderr) {
        auto err_pipe = os::make_pipe();
        if (!err_pipe) return start_failed(err_pipe.error());
        err_read = std::move(err_pipe->first);
        err_write = std::move(err_pipe->second);
        ::fcntl(err_read.get(), F_SETFL, ::fcntl(err_read.get(), F_GETFL) | O_NONBLOCK);
    }
    ::fcntl(out_read.get(), F_SETFL, ::fcntl(out_read.get(), F_GETFL) | O_NONBLOCK);

    os::ChildCommand command;
    auto path = request.environment.find("PATH");
    // The lookup uses the PATH of the request, not that of this process, so the merged PATH from
    // probe_environment decides which program is found.
    command.program = os::resolve_program(request.argv.front(),
                                                path == request.environment.end() ? "" : path->second);
    command.argv = request.argv;
    for (const auto& [name, value] : request.environment) command.environment.push_back(name + "=" + value);
    os::ChildStdio stdio;
    stdio.stdout_fd = out_write.get();
    stdio.stderr_fd = err_write.get();
    // A session of its own makes the child the leader of a new process group, which is what lets
    // the time-out below signal the group by the child's pid.
    auto child = os::spawn_child(command, stdio, os::NewSession::Yes);
    // The parent has to drop its write ends, or the pipes would never report end of file while it
    // holds them.
    out_write.reset();
    err_write.reset();
    if (!child) return start_failed(child.error());

    const auto deadline = std::chrono::steady_clock::now() + limit;
    ProbeOutput output;
    bool out_open = true;
    bool err_open = err_read.valid();
    for (;;) {
        // Tested before the deadline in each round, so a child that has already exited counts as
        // finished even if the limit has just passed.
        if (auto status = (*child)->try_wait()) {
            // Whatever the child wrote is in the pipes now; a descendant that kept a pipe open
            // (an editor that forks its window into the background) must not hold us here.
            if (out_open) drain(out_read.get(), output.stdout_bytes);
            if (err_open) drain(err_read.get(), output.stderr_bytes);
            output.exit_code = status->code.value_or(0);
            return output;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // SIGKILL cannot be caught, so the wait that follows is short; it reaps the child.
            // Output read so far is dropped.
            os::signal_group((*child)->pid(), SIGKILL);
            (*child)->signal_leader(SIGKILL);
            (void)(*child)->wait();
            return fail(fmt::format("{} timed out", request.what));
        }
        // Rounded up, because a remainder of 0.4 ms cut to 0 would make poll return at once and
        // spin until the deadline.
        int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        // The pidfd becomes readable when the child exits. poll skips an entry of -1, so a pipe at
        // end of file no longer wakes the loop and the indexes stay fixed.
        pollfd fds[3] = {{(*child)->pidfd(), POLLIN, 0},
                         {out_open ? out_read.get() : -1, POLLIN, 0},
                         {err_open ? err_read.get() : -1, POLLIN, 0}};
        int rc = ::poll(fds, 3, wait_ms);
        if (rc < 0 && errno != EINTR) return start_failed(os::error_text(errno));
        // Tests for any event, not just POLLIN, because a closed pipe may report only POLLHUP and
        // drain must still run to see its end.
        if (out_open && fds[1].revents) out_open = drain(out_read.get(), output.stdout_bytes);
        if (err_open && fds[2].revents) err_open = drain(err_read.get(), output.stderr_bytes);
    }
}

processes::EnvMap probe_environment() {
    processes::EnvMap env = processes::current_environment();
    // Built from a count and a character: GCC 12 warns (wrongly) about the copy of a one-byte literal.
    env.insert_or_assign("CORVEXA_QUOTE", std::string(1, '"'));
    // Replaces PATH only when a merged one exists; otherwise the inherited value stays.
    if (auto path = processes::registry_path()) env["PATH"] = *path;
    return env;
}

Result<ProbeOutput> run_probe_command(const std::string& line, std::chrono::milliseconds limit) {
    auto shell = shell_command_line(line);
    std::vector<std::string> argv{shell.program};
    argv.insert(argv.end(), shell.args.begin(), shell.args.end());
    // The request keeps its defaults here: stderr_bytes stays empty, and failures name the run
    // "probe", as in "probe timed out".
    return run_captured({argv, probe_environment()}, limit);
}

Result<ProbeOutput> run_probe_argv(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    return run_captured({argv, probe_environment()}, limit);
}

}  // namespace corvexa::processes
