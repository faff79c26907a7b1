#pragma once

// A loopback TCP server that never finishes what it sends: every connection it accepts gets one
// byte every `interval`, for as long as the peer lives. The bytes open a TLS handshake record
// whose announced length is never reached, so a client waiting for the server's handshake keeps
// receiving something inside any per-read time-out. Destroying the peer closes every connection.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace corvexa::test_support {

class DribblingPeer {
public:
    explicit DribblingPeer(std::chrono::milliseconds interval);
    ~DribblingPeer();
    DribblingPeer(const DribblingPeer&) = delete;
    DribblingPeer& operator=(const DribblingPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Connections accepted so far.
    [[nodiscard]] std::size_t accepted() const;

private:
    void run();

    std::chrono::milliseconds m_interval;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<int> m_clients;
    std::size_t m_accepted = 0;
    std::thread m_thread;
};

}  // namespace corvexa::test_support
