/*
 * Runs a child on pipes and blocks the constructing thread until the child has printed the marker
 * or its output ends. The destructor closes both pipe ends before signalling, then reaps the
 * child, so it waits for the child's exit.
 */
#include "support/peer_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace corvexa::test_support {

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& ready_marker) {
    int in[2];
    int out[2];
    // The dup2 copies on 0, 1 and 2 drop close-on-exec and survive execvp; the original pipe ends
    // do not.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    // Reading byte by byte stops exactly at the marker. A failed exec ends the output, which ends
    // the loop too.
    char c = 0;
    while (m_banner.find(ready_marker) == std::string::npos && ::read(m_stdout, &c, 1) == 1) m_banner += c;
    if (m_banner.find(ready_marker) == std::string::npos) throw std::runtime_error(argv[0] + " did not start: " + m_banner);
}

PeerProcess::~PeerProcess() {
    ::close(m_stdin);
    ::close(m_stdout);
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
}

}  // namespace corvexa::test_support
