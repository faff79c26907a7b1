/*
 * Forks a child that listens on a TCP port and ties it to the parent with three pipes: one brings
 * the port back, one carries the bytes received, and one ends the child when the parent closes it.
 * The constructor returns once the port is known or the child has failed. received() then closes
 * the release pipe, reads the report to its end and reaps the child; the destructor does the same
 * if no one has.
 */
#include "support/outside_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace corvexa::test_support {

namespace {

// The child: only system calls and what lives on its stack (another thread of the parent may have
// held the allocator's lock at the fork).
[[noreturn]] void listen_in_child(const OutsideListenerOptions& options, int release, int port_out, int report) {
    // Nothing of the parent's stays open here: a copy of another listener's release pipe would keep
    // that one from ending.
    for (int fd = 3; fd < 4096; ++fd) {
        if (fd != release && fd != port_out && fd != report) ::close(fd);
    }
    // The user goes last: once setuid has given up root, the process may no longer change its
    // groups. The same number serves as the group id.
    if (options.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0)) {
        ::_exit(3);
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(options.every_address ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::_exit(4);
    }
    const std::uint16_t port = ntohs(address.sin_port);
    // Written only after listen has succeeded, so a parent that has the port can connect at once.
    // An exit before this leaves the parent with end of file and port 0.
    if (::write(port_out, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(5);
    ::close(port_out);

    // Fixed arrays on the stack, as the child must not allocate. Slots are not reused, so this
    // limits the connections over the child's whole life, not those open at one time.
    constexpr int kMost = 32;
    int clients[kMost];
    bool answered[kMost] = {};
    int count = 0;
    char buffer[4096];
    const auto report_bytes = [&](int fd) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) (void)!::write(report, buffer, static_cast<std::size_t>(got));
        return got;
    };
    for (;;) {
        pollfd ready[2 + kMost];
        nfds_t watched = 0;
        ready[watched++] = pollfd{release, POLLIN, 0};
        // poll skips a negative descriptor, so the entry keeps its place when nothing is accepted,
        // and client i is at 2 + i either way. Closed clients, set to -1, are skipped in the same
        // way.
        ready[watched++] = pollfd{options.accepts ? listener : -1, POLLIN, 0};
        for (int i = 0; i < count; ++i) ready[watched++] = pollfd{clients[i], POLLIN, 0};
        if (::poll(ready, watched, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Nothing is written to this pipe; the parent's close shows up here as a hang-up.
        if (ready[0].revents != 0) break;
        for (int i = 0; i < count; ++i) {
            if (clients[i] < 0 || ready[2 + i].revents == 0) continue;
            if (report_bytes(clients[i]) <= 0) {
                ::close(clients[i]);
                clients[i] = -1;
            } else if (!answered[i] && !options.answer.empty()) {
                answered[i] = true;
                (void)!::send(clients[i], options.answer.data(), options.answer.size(), MSG_NOSIGNAL);
            }
        }
        // Accepted after the clients are handled: a new one has no entry in this round's poll
        // results.
        if ((ready[1].revents & POLLIN) != 0 && count < kMost) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client >= 0) clients[count++] = client;
        }
    }
    // What still waits: connections in the queue, and bytes not read yet.
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    // The limit is tested before accept, so no connection is taken without a slot for it. The
    // listener no longer blocks, so the loop ends when the queue is empty.
    for (int client; count < kMost && (client = ::accept(listener, nullptr, nullptr)) >= 0;) clients[count++] = client;
    for (int i = 0; i < count; ++i) {
        if (clients[i] < 0) continue;
        ::fcntl(clients[i], F_SETFL, O_NONBLOCK);
        while (report_bytes(clients[i]) > 0) {
        }
    }
    ::_exit(0);
}

}  // namespace

OutsideListener::OutsideListener(OutsideListenerOptions options) : m_options(std::move(options)) {
    int release[2], port[2], report[2];
    if (::pipe2(release, O_CLOEXEC) != 0) return;
    if (::pipe2(port, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    // Does not return in the child, so everything below runs in the parent only.
    if (m_pid == 0) listen_in_child(m_options, release[0], port[1], report[1]);
    ::close(release[0]);
    ::close(port[1]);
    ::close(report[1]);
    m_release = release[1];
    m_report = report[0];
    std::uint16_t told = 0;
    // The parent's own copy of the write end is closed by now; otherwise this read would wait
    // forever for a child that exited without telling a port.
    if (m_pid > 0 && ::read(port[0], &told, sizeof told) == static_cast<ssize_t>(sizeof told)) m_port = told;
    ::close(port[0]);
}

OutsideListener::~OutsideListener() { (void)received(); }

// The first call does the work and keeps the text, so later calls, the destructor's included,
// return the same bytes without touching the closed descriptors.
std::string OutsideListener::received() {
    if (m_received) return *m_received;
    ::close(m_release);
    std::string out;
    char chunk[4096];
    for (ssize_t got; (got = ::read(m_report, chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        out.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(m_report);
    // Waited for only after the report is read to its end: a child blocked on a full pipe could
    // not exit while the parent waited here.
    if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    m_received = out;
    return out;
}

pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // Reaped by now; as a zombie it would still hold its pid, and kill(pid, 0) would find it.
    return pid;
}

}  // namespace corvexa::test_support
