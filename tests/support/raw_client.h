#pragma once

// A plain TCP client of 127.0.0.1 for tests of our servers' socket side: it sends raw bytes and
// reads what comes back. Every read waits at most `kCeiling`, so a server that never answers (or
// never closes) fails the test instead of hanging it; no ceiling decides a passing test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace corvexa::test_support {

class RawClient {
public:
    static constexpr std::chrono::seconds kCeiling{60};

    // `source`: the loopback address to connect from ("127.0.0.2", say), so that one test can play
    // several peers; the system's choice when null.
    explicit RawClient(std::uint16_t port, const char* source = nullptr) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (m_fd < 0) return;
        timeval deadline{static_cast<time_t>(kCeiling.count()), 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                ::bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                return;
            }
        }
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    RawClient(RawClient&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)), m_connected(other.m_connected) {}

    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    [[nodiscard]] bool connected() const { return m_connected; }
    [[nodiscard]] int fd() const { return m_fd; }

    bool send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const auto sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // One answer whose body length is given by Content-Length; what came when the peer closed first.
    [[nodiscard]] std::string response() const {
        std::string data;
        char buffer[65536];
        for (;;) {
            const auto end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                if (auto at = lower(data.substr(0, end)).find("content-length: "); at != std::string::npos) {
                    length = std::stoul(data.substr(at + 16));
                }
                if (data.size() >= end + 4 + length) return data.substr(0, end + 4 + length);
            }
            const auto got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0) return data;
            data.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // The status of the next answer, 0 when the connection ends without one.
    [[nodiscard]] int status() const {
        const std::string answer = response();
        return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
    }

    // Everything until the server closes the connection; `closed` says whether it did (rather than
    // the ceiling passing).
    [[nodiscard]] std::string rest(bool* closed = nullptr) const {
        std::string out;
        char buffer[65536];
        for (;;) {
            const auto got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                out.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (closed) *closed = got == 0 || errno == ECONNRESET;
            return out;
        }
    }

    // Whether the server has closed the connection within `wait` (no answer expected meanwhile).
    [[nodiscard]] bool closed_within(std::chrono::milliseconds wait) const {
        pollfd ready{.fd = m_fd, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
        char byte = 0;
        const auto got = ::recv(m_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

    // For a client that never reads: its receive buffer as small as the system allows, so that the
    // server's answers fill it at once and what the server writes next waits in its own socket.
    void never_read() const {
        const int smallest = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    }

    // The bytes that have come and wait unread.
    [[nodiscard]] int unread() const {
        int count = 0;
        return ::ioctl(m_fd, FIONREAD, &count) == 0 ? count : -1;
    }

    // Whether the server has ended the connection (reset it, or sent its end), whatever unread bytes
    // wait before that end; no wait.
    [[nodiscard]] bool ended() const {
        tcp_info info{};
        socklen_t length = sizeof info;
        return ::getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != TCP_ESTABLISHED;
    }

    // Whether nothing at all (no byte, no close) comes within `wait`.
    [[nodiscard]] bool quiet_for(std::chrono::milliseconds wait) const {
        pollfd ready{.fd = m_fd, .events = POLLIN, .revents = 0};
        return ::poll(&ready, 1, static_cast<int>(wait.count())) == 0;
    }

private:
    static std::string lower(std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }

    int m_fd = -1;
    bool m_connected = false;
};

// A socket listening on 127.0.0.1 at a port the system picks, and that port; -1 when that fails.
inline std::pair<int, std::uint16_t> listen_on_loopback(int backlog = 8) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return {-1, 0};
    }
    return {fd, ntohs(where.sin_port)};
}

}  // namespace corvexa::test_support
