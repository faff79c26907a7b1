#include "os/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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

size_t PtyMaster::read_waiting(std::span<char> buffer, bool flood) {
    if (buffer.empty()) return 0;
    // The master is non-blocking: a read answers at once, with what the terminal holds or EAGAIN.
    const auto take = [&](size_t filled) -> ssize_t {
        ssize_t n;
        do {
            n = ::read(m_master.get(), buffer.data() + filled, buffer.size() - filled);
        } while (n < 0 && errno == EINTR);
        return n;
    };
    size_t filled = 0;
    bool waiting = false;
    if (flood && !m_shut_down.load()) {
        if (ssize_t n = take(0); n > 0) {
            filled = static_cast<size_t>(n);
            waiting = true;
        }
    }
    if (filled == 0) {
        filled = read(buffer);
        if (filled == 0) return 0;
    }
    int pauses_left = waiting ? kFloodPauses : 0;
    bool just_paused = false;
    const auto pause = [&] {
        --pauses_left;
        just_paused = true;
        m_flood_pauses.fetch_add(1);
        std::this_thread::sleep_for(kFloodPause);
    };
    // Half the terminal's own block: a read that took less found the child's latest line alone.
    constexpr auto kShortPiece = static_cast<ssize_t>(kTerminalBlock / 2);
    while (filled < buffer.size() && !m_shut_down.load()) {
        ssize_t n = take(filled);
        if (n > 0) {
            filled += static_cast<size_t>(n);
            just_paused = false;
            if (n < kShortPiece && pauses_left > 0) pause();
            continue;
        }
        // Nothing more now (EAGAIN) or the end (EIO): the bytes in hand go out, the next read
        // learns the rest. In a flood, nothing right after a piece is worth one pause.
        if (n < 0 && errno == EAGAIN && !just_paused && pauses_left > 0) {
            pause();
            continue;
        }
        break;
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
