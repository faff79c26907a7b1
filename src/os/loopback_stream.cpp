/*
 * Drives one non-blocking IPv4 socket against deadlines the caller gives. Connecting is begun in
 * one step and completed in another, with a flag that remembers whether the second is still due.
 * Sending tries the socket first and polls only when it is full, while receiving polls before it
 * reads; both share one wait that works out the time left anew on each round.
 */
#include "os/loopback_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvexa::os {

std::expected<LoopbackStream, StreamError> LoopbackStream::start_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(StreamError::Failed);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = 0;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return LoopbackStream(fd, true);
    // The handshake is still under way: the stream owns the descriptor from here, and
    // `finish_connect` learns the outcome.
    if (errno == EINPROGRESS) return LoopbackStream(fd, false);
    ::close(fd);
    return std::unexpected(StreamError::Failed);
}

LoopbackStream::LoopbackStream(LoopbackStream&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_connected(other.m_connected) {}

LoopbackStream& LoopbackStream::operator=(LoopbackStream&& other) noexcept {
    if (this != &other) {
        // Closes the socket held so far, which would otherwise leak once its number is
        // overwritten.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_connected = other.m_connected;
    }
    return *this;
}

LoopbackStream::~LoopbackStream() {
    if (m_fd >= 0) ::close(m_fd);
}

std::expected<short, StreamError> LoopbackStream::wait_for(short events, Deadline deadline) const {
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Deadline::duration::zero()) return std::unexpected(StreamError::TimedOut);
        // Rounded up, so the wait never ends before the deadline and spins.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd ready{m_fd, events, 0};
        // One poll lasts a minute at most, so the count fits an int: with 90 s left it asks for
        // 60'000 ms, and the next round for the remaining 30'000.
        const int polled = ::poll(&ready, 1, ms > 60'000 ? 60'000 : static_cast<int>(ms));
        if (polled < 0 && errno != EINTR) return std::unexpected(StreamError::Failed);
        if (polled == 1) return ready.revents;
    }
}

std::expected<void, StreamError> LoopbackStream::finish_connect(Deadline deadline) {
    if (m_connected) return {};
    auto ready = wait_for(POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    // A refused connect wakes the poll too, with an error flag set, so waking alone does not prove
    // a connection.
    if (*ready & (POLLERR | POLLHUP)) return std::unexpected(StreamError::Failed);
    m_connected = true;
    return {};
}

std::expected<void, StreamError> LoopbackStream::send_all(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer an error reported as Failed, not a SIGPIPE that could
        // end the process.
        const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(StreamError::Failed);
        if (auto ready = wait_for(POLLOUT, deadline); !ready) return std::unexpected(ready.error());
    }
    return {};
}

std::expected<std::size_t, StreamError> LoopbackStream::receive_some(char* into, std::size_t room, Deadline deadline) {
    for (;;) {
        // The answer is seldom there yet when this is asked: waiting first saves a failed read.
        if (auto ready = wait_for(POLLIN, deadline); !ready) return std::unexpected(ready.error());
        const ssize_t count = ::recv(m_fd, into, room, 0);
        // `room` must be above zero: a read into no space also gives 0, which callers take for a
        // closed connection.
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return std::unexpected(StreamError::Failed);
    }
}

}  // namespace corvexa::os
