#include "os/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace corvexa::os {

Result<std::shared_ptr<PtyMaster>> PtyMaster::open(PtySize size) {
    // A zero-sized terminal confuses full-screen programs; refuse it as the other platforms do.
    if (size.rows == 0 || size.cols == 0) return fail(error_text(EINVAL));
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid()) return fail(error_text(errno));
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return fail(error_text(errno));
    char name[128];
    if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return fail(error_text(rc));

    struct winsize ws {};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return fail(error_text(errno));

    // Cooked mode with echo is the kernel's default; only UTF-8 awareness of the line editor
    // (so backspace removes a whole character) needs to be switched on.
    struct termios tio {};
    if (::tcgetattr(master.get(), &tio) == 0) {
        tio.c_iflag |= IUTF8;
        ::tcsetattr(master.get(), TCSANOW, &tio);
    }

    int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(error_text(errno));

    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return fail(error_text(errno));
    return std::make_shared<PtyMaster>(std::move(master), std::move(wake), name);
}

PtyMaster::PtyMaster(UniqueFd master, UniqueFd wake, std::string slave_path)
    : m_master(std::move(master)), m_wake(std::move(wake)), m_slave_path(std::move(slave_path)) {}

Result<void> PtyMaster::resize(PtySize size) {
    if (size.rows == 0 || size.cols == 0) return fail(error_text(EINVAL));
    if (m_shut_down.load()) return fail(error_text(EBADF));
    struct winsize ws {};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(m_master.get(), TIOCSWINSZ, &ws) != 0) return fail(error_text(errno));
    return {};
}

PtySize PtyMaster::size() const {
    struct winsize ws {};
    if (::ioctl(m_master.get(), TIOCGWINSZ, &ws) != 0) return {0, 0};
    return {ws.ws_row, ws.ws_col};
}

size_t PtyMaster::read(std::span<char> buffer) {
    for (;;) {
        if (m_shut_down.load()) return 0;
        pollfd fds[2] = {{m_master.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (fds[1].revents) return 0;
        if (!fds[0].revents) continue;
        ssize_t n = ::read(m_master.get(), buffer.data(), buffer.size());
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // EIO: the last holder of the slave closed it. That is the end of output, not a fault.
        return 0;
    }
}

size_t PtyMaster::read_waiting(std::span<char> buffer) {
    size_t filled = read(buffer);
    if (filled == 0) return 0;
    while (filled < buffer.size() && !m_shut_down.load()) {
        pollfd entry{m_master.get(), POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0 || !(entry.revents & POLLIN)) break;
        ssize_t n = ::read(m_master.get(), buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        // Nothing more now, or the end (EIO): the bytes in hand go out, the next read learns the rest.
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
    }
    return filled;
}

Result<void> PtyMaster::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        if (m_shut_down.load()) return fail(error_text(EPIPE));
        ssize_t n = ::write(m_master.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return fail(error_text(errno));
        pollfd fds[2] = {{m_master.get(), POLLOUT, 0}, {m_wake.get(), POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno != EINTR) return fail(error_text(errno));
        if (fds[1].revents) return fail(error_text(EPIPE));
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return fail(error_text(EIO));
    }
    return {};
}

size_t PtyMaster::try_write(std::string_view bytes) {
    if (m_shut_down.load()) return 0;
    ssize_t n;
    do {
        n = ::write(m_master.get(), bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void PtyMaster::shutdown() {
    if (m_shut_down.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake.get(), &one, sizeof one);
}

}  // namespace corvexa::os
