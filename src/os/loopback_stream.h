#pragma once

// A TCP connection to a port of 127.0.0.1 for a short-lived client: no event loop and no thread,
// each wait one poll bounded by a deadline the caller gives (the connect, every send, every
// receive). The socket is non-blocking from the start, so a connect can be started early and
// completed when the first bytes are to go out. Any thread may use its own stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace corvexa::os {

enum class StreamError {
    Failed,    // refused, reset or closed by the other end, or any other error of the system
    TimedOut,  // the deadline passed before the step was done
};

class LoopbackStream {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Starts connecting to `port`; `finish_connect` waits for the outcome.
    [[nodiscard]] static std::expected<LoopbackStream, StreamError> start_connect(std::uint16_t port);

    LoopbackStream(LoopbackStream&& other) noexcept;
    LoopbackStream& operator=(LoopbackStream&& other) noexcept;
    LoopbackStream(const LoopbackStream&) = delete;
    LoopbackStream& operator=(const LoopbackStream&) = delete;
    ~LoopbackStream();

    // Done at once when the connect has completed before.
    [[nodiscard]] std::expected<void, StreamError> finish_connect(Deadline deadline);
    [[nodiscard]] std::expected<void, StreamError> send_all(std::string_view bytes, Deadline deadline);
    // The bytes that came (at most `room`, at least one), or 0 when the other end has closed.
    [[nodiscard]] std::expected<std::size_t, StreamError> receive_some(char* into, std::size_t room, Deadline deadline);

private:
    LoopbackStream(int fd, bool connected) : m_fd(fd), m_connected(connected) {}
    // Waits until `events` is ready on the socket; an error or hang-up counts as ready for the
    // call that follows to report.
    [[nodiscard]] std::expected<short, StreamError> wait_for(short events, Deadline deadline) const;

    int m_fd = -1;
    bool m_connected = false;
};

}  // namespace corvexa::os
