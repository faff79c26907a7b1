/*
 * Starts the relay executable as a child with its standard input, output and error on pipes, and
 * lets a test talk to it line by line. The constructor builds the arguments and environment and
 * spawns; write_line and read_line then exchange newline-terminated text, with bytes that arrive
 * past one line kept in m_buffer for the next call. A test ends the input with close_input,
 * collects the exit code with wait, and drains what is left with rest_of_output and error_output,
 * which block until the child's side of the pipe is closed.
 */
#pragma once

// The relay as agent programs run it: the real executable as a child (`corvexa mcp ARGS`), its
// standard input and output on pipes, without the caller's session token unless given one.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "model/json.h"
#include "support/wait_until.h"

extern char** environ;

namespace corvexa::testing {

// The relay as a child with its standard input and output on pipes.
class RelayProcess {
public:
    explicit RelayProcess(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
                          const std::string& executable = std::string(CORVEXA_BINARY_DIR) + "/corvexa",
                          const std::optional<std::string>& ended_input = std::nullopt) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold
        // its own input open and never see it end. The dup2 actions below make copies on 0, 1 and
        // 2 without that flag.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        // Given its whole input, the child finds it written and ended when it starts (it fits the
        // pipe's buffer).
        if (ended_input) {
            EXPECT_EQ(::write(in[1], ended_input->data(), ended_input->size()), static_cast<ssize_t>(ended_input->size()));
            ::close(in[1]);
            // Marks the write end as closed, so close_input does not close a number that may
            // belong to another descriptor by then.
            in[1] = -1;
        }
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> argv_text = {executable, "mcp"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer into argv_text, so its strings must not change between here and the
        // spawn.
        for (auto& arg : argv_text) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            if (std::string_view(*e).starts_with("CORVEXA_SESSION_TOKEN=")) continue;
            env_text.emplace_back(*e);
        }
        // Added after the filter, so a session token passed in extra_env does reach the child.
        env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& entry : env_text) envp.push_back(entry.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&m_pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
    }
    ~RelayProcess() {
        // The input ends before the wait, since a relay still reading from it would not exit.
        close_input();
        (void)wait();
        ::close(m_out);
        ::close(m_err);
    }
    void write_line(std::string_view line) {
        std::string text(line);
        text += '\n';
        EXPECT_EQ(::write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Returns the next line without its newline. With "a\nb" buffered it returns "a" and keeps "b"
    // until the rest arrives. An empty result can be an empty line, a timeout, the end of the
    // output or a read error.
    std::string read_line() {
        for (;;) {
            auto end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            // A line that never comes fails the test at the ceiling instead of hanging it.
            pollfd ready{m_out, POLLIN, 0};
            // The limit holds for each poll, so it starts again whenever a chunk arrives.
            if (::poll(&ready, 1, static_cast<int>(corvexa::testing::kWaitLimit.count() * 1000)) <= 0) return {};
            char chunk[4096];
            ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0) return {};
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Takes the next line as the answer, so any earlier output must have been read before.
    model::Json request(std::string_view line) {
        write_line(line);
        return model::Json::parse(read_line());
    }
    void close_input() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
    }
    // Reaps the child once and keeps the result; later calls return the stored status. An exit
    // code of 3 gives 3, and a child ended by a signal gives -1.
    int wait() {
        if (m_pid <= 0) return m_status;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }
    std::string rest_of_output() {
        // Starts with what read_line had already taken from the pipe but not handed out.
        std::string out = m_buffer;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(m_out, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
        return out;
    }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] int input() const { return m_in; }
    std::string error_output() {
        std::string out;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(m_err, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
        return out;
    }

private:
    pid_t m_pid = 0;
    int m_status = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    std::string m_buffer;
};

}  // namespace corvexa::testing
