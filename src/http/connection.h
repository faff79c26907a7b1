#pragma once

// Inside the server: what every connection of one start shares (the route, the figures and the
// list of connections waiting for a head, which decides who makes room), and one connection.
// Nothing here is for callers; http/server.h is the contract.

#include <utility>  // before Asio, whose coroutine header uses std::exchange without it
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>

#include "http/server.h"

namespace corvexa::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

class Connection;

// Shared by the listener and every connection; the lock guards the waiting list and the
// membership fields of each connection.
class Core {
public:
    Core(Route route, Limits limits) : route(std::move(route)), limits(limits) {}

    const Route route;
    const Limits limits;
    std::atomic<std::uint16_t> port{0};

    enum class Admission { Taken, TakenInPlaceOfAnother, Refused };
    // Counts and lists a new connection, choosing (in `victim`) the one that makes room at the cap.
    Admission admit(Connection& connection, std::shared_ptr<Connection>& victim);
    // The connection that has waited longest for a head, else the slowest sender of a body, no
    // longer counted; none when all are busy.
    std::shared_ptr<Connection> take_victim();
    // False when the connection was meanwhile chosen to make room.
    bool enter_waiting(Connection& connection);
    bool leave_waiting(Connection& connection);
    // A connection reading a body can be chosen to make room (the slowest first); false when it
    // was meanwhile chosen.
    bool enter_receiving(Connection& connection);
    bool leave_receiving(Connection& connection);
    void release(Connection& connection);
    [[nodiscard]] std::size_t count() const { return m_count.load(); }

private:
    struct Entry {
        Connection* connection;
        std::weak_ptr<Connection> weak;
    };
    friend class Connection;
    std::shared_ptr<Connection> pop_oldest();
    std::shared_ptr<Connection> pop_slowest();
    std::shared_ptr<Connection> pop_victim();

    std::mutex m_mutex;
    std::list<Entry> m_waiting;    // oldest first
    std::list<Entry> m_receiving;  // reading a body
    std::atomic<std::size_t> m_count{0};
};

struct PeerAddress {
    sockaddr_in address{};
    bool known = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<Core> core, std::weak_ptr<net::io_context> context,
               PeerAddress peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start();
    [[nodiscard]] net::any_io_executor executor() { return m_stream.get_executor(); }
    // For a connection the cap left no room for: a 503, and the socket closed.
    void refuse_busy();
    // On the strand: closes at once; a connection that had begun a head is told 408 first.
    void close_for_room();
    // Answers the request or the stream through the strand, from any thread; does nothing once the
    // server has stopped (the context is taken before the connection and let go of after it, so no
    // part of this start outlives its context whichever thread lets go last).
    template <typename Work>
    static void post_from_outside(const std::weak_ptr<Connection>& weak, const std::weak_ptr<net::io_context>& context,
                                  Work work) {
        auto running = context.lock();
        if (!running) return;
        if (auto self = weak.lock()) {
            auto executor = self->m_stream.get_executor();
            net::dispatch(executor, [self = std::move(self), work = std::move(work)]() mutable { work(*self); });
        }
        running.reset();
    }

    void answer(Response response);
    void open_stream(std::string head, std::size_t backlog_limit, std::shared_ptr<Stream::State> state);
    void stream_send(std::string text);
    void stream_close();
    [[nodiscard]] const std::weak_ptr<net::io_context>& context() const { return m_context; }
    // The form of the server's own refusal; `head` when one was read.
    Response refusal(unsigned status, const RequestHead* head) const;

private:
    friend class Core;
    enum class Phase { Waiting, Head, Busy, Lingering, Streaming, Closed };

    void wait_for_request();
    void read_head();
    void on_head(beast::error_code error);
    void read_body();
    void read_body_some();
    void deliver();
    void watch_peer(const std::shared_ptr<Reply::State>& state);
    void respond(Response response, bool keep_alive);
    void linger();
    void drain(std::size_t dropped);
    void write_stream();
    void close();
    RequestHead::Parts parts() const;

    beast::tcp_stream m_stream;
    net::steady_timer m_anchor;
    beast::flat_buffer m_buffer;
    std::shared_ptr<Core> m_core;
    std::weak_ptr<net::io_context> m_context;
    PeerAddress m_peer;
    std::optional<bhttp::request_parser<bhttp::string_body>> m_parser;
    std::optional<bhttp::response<bhttp::string_body>> m_response;
    Phase m_phase = Phase::Waiting;
    unsigned m_version = 11;
    bool m_request_keep_alive = false;
    bool m_answered = false;
    // Membership, guarded by the core's lock.
    std::list<Core::Entry>::iterator m_entry;
    bool m_listed = false;
    bool m_released = true;
    std::list<Core::Entry>::iterator m_receiving_entry;
    bool m_receiving = false;
    // The body being read: when its reading began, its deadline and the bytes so far (the count
    // is read under the core's lock when room is made).
    std::chrono::steady_clock::time_point m_body_started;
    std::chrono::steady_clock::time_point m_body_deadline;
    std::atomic<std::uint64_t> m_body_bytes{0};
    bool m_in_body = false;  // on the strand: a body is being read
    // Stream mode.
    std::shared_ptr<Stream::State> m_stream_state;
    std::deque<std::string> m_queue;
    std::size_t m_backlog = 0;
    std::size_t m_backlog_limit = 0;
    std::array<char, 16 * 1024> m_scratch{};
};

}  // namespace corvexa::http::detail

namespace corvexa::http {

struct RequestHead::Parts {
    const detail::bhttp::request_parser<detail::bhttp::string_body>* parser;
    std::uint16_t port;
    const detail::PeerAddress* peer;
};

struct Reply::State {
    std::weak_ptr<detail::Connection> connection;
    std::weak_ptr<detail::net::io_context> context;
    std::atomic<bool> answered{false};
    std::atomic<bool> peer_gone{false};
    ~State();
};

struct Stream::State {
    std::weak_ptr<detail::Connection> connection;
    std::weak_ptr<detail::net::io_context> context;
    std::atomic<bool> closed{false};
};

}  // namespace corvexa::http
