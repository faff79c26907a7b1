/*
 * Runs one thread that accepts loopback connections and, once per interval, sends each of them the
 * next byte of a TLS record. The constructor binds, learns its port and starts the thread; the
 * destructor wakes that thread through a pipe and joins it before closing any descriptor. The
 * mutex covers the client list and the count that other threads read through accepted().
 */
#include "support/dribbling_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace corvexa::test_support {

namespace {
// A handshake record of 16 KiB: far more than will ever be sent.
constexpr std::array<unsigned char, 5> kRecordHeader{0x16, 0x03, 0x03, 0x40, 0x00};
}  // namespace

DribblingPeer::DribblingPeer(std::chrono::milliseconds interval) : m_interval(interval) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int yes = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&where), sizeof where);
    ::listen(m_listener, 256);
    // The address was bound with port 0, so the kernel chose a free port; getsockname reads back
    // which one.
    socklen_t size = sizeof where;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&where), &size);
    m_port = ntohs(where.sin_port);
    (void)::pipe2(m_wake, O_CLOEXEC);
    // Started last, because run() uses the listener and the pipe from its first pass.
    m_thread = std::thread([this] { run(); });
}

DribblingPeer::~DribblingPeer() {
    (void)::write(m_wake[1], "x", 1);
    // Once the thread has ended, the client list can be walked without the lock.
    m_thread.join();
    for (int fd : m_clients) ::close(fd);
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::size_t DribblingPeer::accepted() const {
    std::lock_guard lock(m_mutex);
    return m_accepted;
}

void DribblingPeer::run() {
    // Per connection, how many bytes it has been sent.
    std::vector<std::size_t> sent;
    auto next_byte = std::chrono::steady_clock::now();
    for (;;) {
        pollfd waits[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // Rounded down to whole milliseconds: with 0.4 ms left poll gets 0 and returns early,
        // which is why the clock is checked again after the accepts.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_byte - std::chrono::steady_clock::now());
        ::poll(waits, 2, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (waits[1].revents != 0) return;
        for (;;) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) break;
            std::lock_guard lock(m_mutex);
            m_clients.push_back(client);
            // Index i here belongs to m_clients[i]; entries are only ever appended to either list,
            // so the two stay in step.
            sent.push_back(0);
            ++m_accepted;
        }
        if (std::chrono::steady_clock::now() < next_byte) continue;
        next_byte = std::chrono::steady_clock::now() + m_interval;
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_clients.size(); ++i) {
            // What the client sent is read and dropped, so its writes never block.
            std::array<char, 4096> drain{};
            while (::recv(m_clients[i], drain.data(), drain.size(), 0) > 0) {
            }
            const unsigned char byte = sent[i] < kRecordHeader.size() ? kRecordHeader[sent[i]] : 0x01;
            // Counted only when the kernel took the byte; otherwise the same one is tried again
            // next round.
            if (::send(m_clients[i], &byte, 1, MSG_NOSIGNAL) == 1) ++sent[i];
        }
    }
}

}  // namespace corvexa::test_support
