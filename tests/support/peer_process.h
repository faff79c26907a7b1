#pragma once

// A loopback test peer run as a child process (openssl s_server, ldns-testns): started with an
// argument vector, ready once its standard output has shown a marker, stopped with SIGTERM.
// Its standard input stays open (a closed one makes s_server quit) and its later output unread.

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvexa::test_support {

class PeerProcess {
public:
    PeerProcess(const std::vector<std::string>& argv, const std::string& ready_marker);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    // What the peer printed up to and including the marker.
    [[nodiscard]] const std::string& banner() const { return m_banner; }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_banner;
};

}  // namespace corvexa::test_support
