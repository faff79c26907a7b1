/*
 * Serves scripted answers on loopback from one thread that accepts TCP connections, one that
 * answers datagrams, and one more for each accepted connection. The threads share the m_stop pipe:
 * a single byte is written to it and never read, so it stays readable for every thread that polls
 * it. m_mutex guards the client and datagram lists while the threads run, and descriptors are
 * closed after the joins. The DNS helpers at the end build and read wire messages for scripts that
 * play a name server.
 */
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <tuple>

#include "support/raw_client.h"

namespace corvexa::test_support {

ScriptedPeer::ScriptedPeer(PeerScript script) : m_script(std::move(script)) {
    std::tie(m_listener, m_port) = listen_on_loopback(256);
    // The UDP socket on the same port number (a name server listens on both).
    m_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(m_port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_udp, reinterpret_cast<sockaddr*>(&where), sizeof where);
    (void)::pipe2(m_stop, O_CLOEXEC);
    // Started last, because both loops use the sockets and the stop pipe at once.
    m_threads.emplace_back([this] { accept_loop(); });
    m_threads.emplace_back([this] { udp_loop(); });
}

ScriptedPeer::~ScriptedPeer() {
    // The flag serves the flood loop, which does not poll the pipe.
    m_stopping = true;
    (void)::write(m_stop[1], "x", 1);
    {
        std::lock_guard lock(m_mutex);
        // Shutting down wakes a thread blocked in recv or send but keeps the descriptor number
        // reserved, so no thread can end up using a number that was closed and given out again.
        for (int fd : m_clients) ::shutdown(fd, SHUT_RDWR);
    }
    // The accepting thread ends first, so no connection is added while they are joined.
    for (auto& thread : m_threads) thread.join();
    for (auto& thread : m_connections) thread.join();
    for (int fd : m_clients) ::close(fd);
    ::close(m_listener);
    ::close(m_udp);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
}

std::vector<std::string> ScriptedPeer::datagrams() const {
    std::lock_guard lock(m_mutex);
    return m_datagrams;
}

void ScriptedPeer::accept_loop() {
    for (;;) {
        pollfd waits[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        ::poll(waits, 2, -1);
        // The stop signal is looked at first, so a connection waiting at the same moment is not
        // accepted any more.
        if (waits[1].revents != 0) return;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(m_mutex);
        m_clients.push_back(client);
        m_connections.emplace_back([this, client] { serve(client); });
    }
}

void ScriptedPeer::udp_loop() {
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut off.
    std::array<char, 65536> buffer{};
    for (;;) {
        pollfd waits[2] = {{m_udp, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        ::poll(waits, 2, -1);
        if (waits[1].revents != 0) return;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(m_udp, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) continue;
        const std::string datagram(buffer.data(), static_cast<std::size_t>(got));
        {
            // Recorded before any reply is sent, so a client that has its answer can already find
            // its query in datagrams(). The lock ends before the script's function runs, which may
            // therefore call datagrams() itself.
            std::lock_guard lock(m_mutex);
            m_datagrams.push_back(datagram);
        }
        if (!m_script.udp) continue;
        for (const auto& reply : m_script.udp(datagram))
            ::sendto(m_udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

void ScriptedPeer::serve(int client) {
    // Waits up to `ms` for the stop signal; true when the peer is stopping.
    auto stopped_within = [this](int ms) {
        pollfd wait{m_stop[0], POLLIN, 0};
        return ::poll(&wait, 1, ms) > 0 || m_stopping;
    };
    std::array<char, 4096> buffer{};
    // Reads once: the reply function sees what this one call returns, at most 4096 bytes, even if
    // the client's request is longer.
    const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
    if (got <= 0 || !m_script.tcp) {
        while (!stopped_within(1000)) {
        }
        return;
    }
    const std::string send = m_script.reply ? m_script.reply(std::string_view(buffer.data(), static_cast<std::size_t>(got)))
                                            : m_script.send;
    if (m_script.byte_interval.count() > 0) {
        // Pauses after each byte, the last one included: three bytes at an interval of 100 ms take
        // about 300 ms. A stop signal cuts the pause short.
        for (char byte : send) {
            if (::send(client, &byte, 1, MSG_NOSIGNAL) != 1 || stopped_within(static_cast<int>(m_script.byte_interval.count()))) return;
        }
    } else if (::send(client, send.data(), send.size(), MSG_NOSIGNAL) < 0) {
        return;
    }
    switch (m_script.after) {
        // Ends just the sending direction: the client reads the end of the answer, while the
        // descriptor stays open until the peer is destroyed.
        case PeerScript::After::Close: ::shutdown(client, SHUT_WR); return;
        case PeerScript::After::Hold:
            while (!stopped_within(1000)) {
            }
            return;
        case PeerScript::After::Flood: {
            const std::string filler(16384, 'x');
            // Send blocks once a client stops reading; the destructor's shutdown makes it fail and
            // ends the loop. MSG_NOSIGNAL turns a closed connection into an error instead of a
            // SIGPIPE that would end the test.
            while (!m_stopping && ::send(client, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
            }
            return;
        }
    }
}

std::string dns_reply(std::string_view query, std::uint16_t flags,
                      const std::vector<std::pair<std::uint16_t, std::string>>& answers, std::uint16_t id_xor) {
    if (query.size() < 12) return {};
    // The question: the name's labels, then type and class.
    std::size_t end = 12;
    while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
    // Skips the name's closing zero byte, two bytes of type and two of class. For "a.test" the
    // zero is at offset 19, so end becomes 24 and the question is 12 bytes long.
    end += 5;
    // A non-zero id_xor makes the reply carry a wrong id: 0x1234 with 1 becomes 0x1235.
    const auto id = static_cast<std::uint16_t>((static_cast<unsigned char>(query[0]) << 8 | static_cast<unsigned char>(query[1])) ^ id_xor);
    std::string out;
    auto u16 = [&out](std::uint16_t value) {
        out.push_back(static_cast<char>(value >> 8));
        out.push_back(static_cast<char>(value & 0xFF));
    };
    u16(id);
    u16(flags);
    // The four counts of the header: one question, the answers, and no authority or additional
    // records.
    u16(1);
    u16(static_cast<std::uint16_t>(answers.size()));
    u16(0);
    u16(0);
    out.append(query.substr(12, end - 12));
    for (const auto& [type, data] : answers) {
        // The two top bits mark a compression pointer and the rest is the offset, 12, where the
        // question starts.
        u16(0xC00C);  // the question's name
        u16(type);
        // Class IN, then a 32-bit lifetime of 60 seconds written as two halves.
        u16(1);
        u16(0);
        u16(60);
        u16(static_cast<std::uint16_t>(data.size()));
        out += data;
    }
    return out;
}

std::string dns_question_name(std::string_view query) {
    std::string name;
    // Each label is a length byte and that many characters, so 1 "a" 4 "test" 0 becomes "a.test".
    // A query with nothing after its 12-byte header gives an empty name, and a label cut short
    // gives the bytes that are there.
    for (std::size_t at = 12; at < query.size() && query[at] != 0;) {
        const std::size_t length = static_cast<unsigned char>(query[at]);
        if (!name.empty()) name += '.';
        name.append(query.substr(at + 1, length));
        at += 1 + length;
    }
    return name;
}

}  // namespace corvexa::test_support
