#pragma once

// A loopback peer that answers by a script, for tests of how the core's outside exchanges end: a
// TCP listener (every connection gets the same script once the client has sent something) and a
// UDP socket on the same port (each datagram answered by a function). Shapes a hostile peer takes:
// silence, a trickle of one byte at a time, an answer without end, an oversized or malformed
// answer, an answer to another question. Destroying the peer closes every connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvexa::test_support {

struct PeerScript {
    enum class After { Hold, Close, Flood };
    std::string send;                              // sent once the client's first bytes arrive
    // When set, what to send instead of `send`, made from the client's first bytes.
    std::function<std::string(std::string_view)> reply;
    std::chrono::milliseconds byte_interval{0};    // above zero: `send` goes one byte at a time
    After after = After::Close;                    // Hold: keep the connection open and quiet; Flood: filler without end
    bool tcp = true;                               // false: connections are accepted and held silent
    // The datagrams sent back for one received datagram (none: silence).
    std::function<std::vector<std::string>(std::string_view)> udp;
};

class ScriptedPeer {
public:
    explicit ScriptedPeer(PeerScript script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Every datagram received, in order.
    [[nodiscard]] std::vector<std::string> datagrams() const;

private:
    void accept_loop();
    void udp_loop();
    void serve(int client);

    PeerScript m_script;
    int m_listener = -1;
    int m_udp = -1;
    int m_stop[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_datagrams;
    std::vector<std::thread> m_threads;      // accepting, datagrams
    std::vector<std::thread> m_connections;  // one per accepted connection
    std::vector<int> m_clients;
};

// A DNS reply to `query` (the wire bytes of a question): its id (changed by `id_xor`) and question,
// the header flags given, and one answer record per (type, data) pair, owned by the question's name.
[[nodiscard]] std::string dns_reply(std::string_view query, std::uint16_t flags,
                                    const std::vector<std::pair<std::uint16_t, std::string>>& answers,
                                    std::uint16_t id_xor = 0);
// The question name of a DNS query in dotted form ("xn--caf-dma.test").
[[nodiscard]] std::string dns_question_name(std::string_view query);

}  // namespace corvexa::test_support
