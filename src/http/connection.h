#pragma once

// Inside the server: what every connection of one start shares (the route, the figures and the
// list of connections waiting for a head, which decides who makes room), and one connection.
// Nothing here is for callers; http/server.h is the contract.

#include <utility>  // before Asio, whose coroutine header uses std::exchange without it
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <unordered_map>
#include <list>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>

#include "http/head.h"
#include "http/server.h"

namespace corvexa::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

class Connection;

// The connection whose route is being called on this thread, and the reply it was given.
struct Delivering {
    Connection* connection = nullptr;
    const Reply::State* reply = nullptr;
};
inline thread_local Delivering t_delivering;

struct PeerAddress {
    sockaddr_in address{};
    bool known = false;
};

// The time-outs of one I/O thread's connections. Each connection keeps its current deadline as a
// plain value it moves at every phase; one timer per thread looks them over now and then and closes
// those past theirs. Moving a deadline costs no system call, where a timer re-armed per phase would
// cost one at every step of every request. The timer runs only while the thread holds connections.
class Sweeper : public std::enable_shared_from_this<Sweeper> {
public:
    Sweeper(net::any_io_executor executor, std::chrono::milliseconds period) : m_timer(executor), m_period(period) {}
    // On the thread of the connection's context.
    void add(Connection& connection);
    // Any thread.
    void remove(Connection& connection);
    // A period short beside the shortest time-out of `limits`, so that none is overrun by much.
    [[nodiscard]] static std::chrono::milliseconds period_for(const Limits& limits);
    // The connections of this sweeper's context that exist, from their making on the listener's
    // thread to their end; any thread.
    [[nodiscard]] std::size_t held() const { return m_held.load(std::memory_order_relaxed); }

private:
    struct Entry {
        Connection* connection;
        std::weak_ptr<Connection> weak;
    };
    friend class Connection;
    void sweep();

    net::steady_timer m_timer;
    const std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::list<Entry> m_connections;
    bool m_armed = false;
    std::atomic<std::size_t> m_held{0};
};

// Shared by the listener and every connection; the lock guards the waiting list and the
// membership fields of each connection.
//
// Who makes room at the cap: a limit that protects everyone from one outside party belongs to that
// party, so the connection closed is one of the peer address holding the most connections, when
// that peer holds more than its share (the cap over the number of peers holding connections, the
// newcomer's counted); one slow client then never costs another address its upload. Within the
// chosen peer (or among all, when no peer is over its share), a connection blocked writing to a
// client that sends requests but does not read their answers goes first: it has filled both
// sockets' buffers, so it is no client about to be served, and every peer on this machine shares one
// loopback address, so its share alone would never take it. Then the one that has waited longest
// for a head, then the slowest body; a connection with a request already waiting unread in its
// socket after those, since it is about to be served; and last one blocked writing the answer to
// its only request, which its client may still read. A peer over its share with nothing to close
// turns the newcomer away (503) rather than closing another peer's connection.
class Core {
public:
    Core(Route route, Limits limits) : route(std::move(route)), limits(limits) {}

    const Route route;
    const Limits limits;
    std::atomic<std::uint16_t> port{0};

    enum class Admission { Taken, TakenInPlaceOfAnother, Refused };
    // Counts and lists a new connection, choosing (in `victim`) the one that makes room at the cap.
    Admission admit(Connection& connection, std::shared_ptr<Connection>& victim);
    // The key of a peer for its share: its IPv4 address (0 when unknown).
    static std::uint32_t peer_key(const PeerAddress& peer);
    // The connection that makes room, chosen as for a newcomer of no peer, no longer counted; none
    // when all are busy.
    std::shared_ptr<Connection> take_victim();
    // False when the connection was meanwhile chosen to make room.
    bool enter_waiting(Connection& connection);
    bool leave_waiting(Connection& connection);
    // A connection reading a body can be chosen to make room (the slowest first); false when it
    // was meanwhile chosen.
    bool enter_receiving(Connection& connection);
    bool leave_receiving(Connection& connection);
    // A connection whose answer waits for its client to read can be chosen to make room (first when
    // `behind`: requests came after the one answered); false when it was meanwhile chosen.
    bool enter_blocked(Connection& connection, bool behind);
    bool leave_blocked(Connection& connection);
    void release(Connection& connection);
    // A connection whose request waits outside the server stops counting, and counts again once
    // answered.
    void park(Connection& connection);
    void unpark(Connection& connection);
    [[nodiscard]] std::size_t count() const { return m_count.load(); }

private:
    struct Entry {
        Connection* connection;
        std::weak_ptr<Connection> weak;
    };
    friend class Connection;
    // No longer counted (its peer's count too), and counted again; the caller holds the lock and
    // keeps the connection's flags.
    void uncount(Connection& connection);
    void recount(Connection& connection);
    // The connection to close, chosen as the class comment says; none when the newcomer (of
    // `newcomer`'s peer, if any) is to be turned away.
    std::shared_ptr<Connection> pop_victim(const std::uint32_t* newcomer);
    // The best candidate of the lists among connections that `of` accepts; false when none.
    bool choose(const std::function<bool(const Connection&)>& of, std::list<Entry>*& list, std::list<Entry>::iterator& chosen);

    std::mutex m_mutex;
    std::list<Entry> m_waiting;    // oldest first
    std::list<Entry> m_receiving;  // reading a body
    std::list<Entry> m_blocked;    // writing to a client that does not read, oldest first
    std::unordered_map<std::uint32_t, std::size_t> m_per_peer;  // counted connections of each peer
    std::atomic<std::size_t> m_count{0};
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<Core> core, std::shared_ptr<Sweeper> sweeper,
               std::weak_ptr<net::io_context> context, PeerAddress peer);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start();
    [[nodiscard]] net::any_io_executor executor() { return m_socket.get_executor(); }
    // Every entry from the I/O loop into this connection's code (a completion, an answer handed
    // over from another thread, a sweep) runs through `guarded`: whatever the parser, its
    // containers or the making of the answer throw ends this connection alone, answered 431 (a
    // field too large for the parser's containers) or 400 while its request is read, 500 when its
    // answer could not be made, else closed.
    template <typename Work>
    void guarded(Work&& work) noexcept {
        try {
            work();
        } catch (...) {
            failed();
        }
    }

    // For a connection the cap left no room for: a 503, and the socket closed.
    void refuse_busy();
    // On its thread: closes at once; a connection that had begun a head is told 408 first.
    void close_for_room();
    // Answers the request or the stream on the connection's thread, from any thread; does nothing once the
    // server has stopped (the context is taken before the connection and let go of after it, so no
    // part of this start outlives its context whichever thread lets go last).
    template <typename Work>
    static void post_from_outside(const std::weak_ptr<Connection>& weak, const std::weak_ptr<net::io_context>& context,
                                  Work work) {
        auto running = context.lock();
        if (!running) return;
        if (auto self = weak.lock()) {
            auto executor = self->m_socket.get_executor();
            net::dispatch(executor, [self = std::move(self), work = std::move(work)]() mutable {
                self->guarded([&] { work(*self); });
            });
        }
        running.reset();
    }

    void answer(Response response);
    [[nodiscard]] std::string take_room() { return std::move(m_room); }
    void park();
    void open_stream(std::string head, std::size_t backlog_limit, std::shared_ptr<Stream::State> state);
    void stream_send(std::string text);
    void stream_close();
    [[nodiscard]] const std::weak_ptr<net::io_context>& context() const { return m_context; }
    // The form of the server's own refusal; `head` when one was read.
    Response refusal(unsigned status, const RequestHead* head) const;

private:
    friend class Core;
    friend class Sweeper;
    enum class Phase { Waiting, Head, Busy, Lingering, Streaming, Closed };
    using Clock = std::chrono::steady_clock;

    // A completion handler that holds the connection and enters it through `guarded`; `handler`
    // gets the connection and the completion's arguments.
    template <typename Handler>
    auto entry(Handler handler) {
        return [self = shared_from_this(), handler = std::move(handler)](auto&&... args) mutable {
            self->guarded([&] { handler(*self, std::forward<decltype(args)>(args)...); });
        };
    }
    // Inside a handler of `guarded`, with the exception in flight.
    void failed() noexcept;

    void wait_for_request();
    void read_head();
    void parse_head();
    void on_head(beast::error_code error);
    void read_body();
    void parse_body();
    void finish_body();
    // Whether the request is read whole once its head is (it has no body).
    [[nodiscard]] bool request_done() const;
    void take_parsed_head();
    void deliver();
    void watch_peer(const std::shared_ptr<Reply::State>& state);
    void respond(Response response, bool keep_alive);
    // Whether the answer just made can wait for the next one: the next request is whole in the
    // buffer, so it is read without waiting on the client.
    [[nodiscard]] bool may_hold();
    void write_answer(bool keep_alive);
    void written(bool keep_alive);
    void after_answer(bool keep_alive);
    // Keeps the written body's room for the next answer, unless it is large.
    void keep_room();
    // The held answers go out while the route makes the next one.
    void send_held();
    void next_request();
    // One read into the buffer; `then` gets its error (end of stream included).
    template <typename Then>
    void read_more(Then then);
    void expire_in(std::chrono::milliseconds span) { m_deadline.store((Clock::now() + span).time_since_epoch().count()); }
    void expire_at(Clock::time_point when) { m_deadline.store(when.time_since_epoch().count()); }
    void expire_never() { m_deadline.store(std::numeric_limits<Clock::rep>::max()); }
    void close_if_late();
    void linger();
    void drain(std::size_t dropped);
    void write_stream();
    void close();
    void let_go_of_context();
    RequestHead::Parts parts();
    // The request in the route's hands will reach no one: its peer-gone flag is set.
    void abandon_reply();

    tcp::socket m_socket;
    // The socket's descriptor, kept for the listener's look at what waits unread in it.
    const int m_fd;
    std::uint32_t m_peer_key = 0;
    net::steady_timer m_anchor;
    beast::flat_buffer m_buffer;
    std::shared_ptr<Core> m_core;
    std::shared_ptr<Sweeper> m_sweeper;
    // The moment the current phase runs out (the clock's count), read by the sweep.
    std::atomic<Clock::rep> m_deadline{std::numeric_limits<Clock::rep>::max()};
    // Its place in the sweeper's list, guarded by the sweeper's lock.
    std::list<Sweeper::Entry>::iterator m_sweep_entry;
    bool m_swept = false;
    bool m_held_by_context = true;  // counted in its sweeper's `held` until it ends
    std::weak_ptr<net::io_context> m_context;
    PeerAddress m_peer;
    std::shared_ptr<void> m_memo;
    // The request in the route's hands: told when the connection ends before it is answered.
    std::weak_ptr<Reply::State> m_reply;
    // The request's head as the route reads it: read by read_plain_head (`m_plain`), or taken from
    // the general parser. A plain head points into the buffer, at `m_head_from`, until a read of its
    // body could move the buffer's bytes; it then points into `m_head_bytes`.
    Head m_head;
    bool m_plain = false;
    const char* m_head_from = nullptr;
    std::size_t m_head_size = 0;
    std::string m_head_bytes;
    // A plain head's body: what of it has come, and how much is still to come.
    std::string m_body;
    std::uint64_t m_body_left = 0;
    std::optional<bhttp::request_parser<bhttp::string_body>> m_parser;
    // The answer being written: its head and body, and how much of both the socket has taken. Set
    // from the moment the answer is made until it is written.
    std::string m_head_out;
    std::string m_body_out;
    // A written body's room, kept for the next answer (Reply::room) when it is not large.
    std::string m_room;
    std::size_t m_sent = 0;
    bool m_writing = false;
    bool m_keep_alive_out = false;
    // Answers made at once while further requests waited whole in the buffer: they go out in one
    // write, before the answer that ends the run (`m_sent` counts them first). While the route makes
    // an answer later, `m_flushing` says they are still being written.
    std::string m_held;
    bool m_flushing = false;
    // The next request's head, looked at to decide whether an answer may be held.
    Head m_next_head;
    Phase m_phase = Phase::Waiting;
    unsigned m_version = 11;
    bool m_request_keep_alive = false;
    bool m_answered = false;
    // While the route is called: an answer written at once leaves the next request for after it.
    bool m_delivering = false;
    bool m_next_pending = false;
    // Requests taken from the buffer one after another without a read in between; a long run of
    // pipelined ones goes through the context now and then rather than ever deeper in the stack.
    int m_inline_requests = 0;
    // Membership, guarded by the core's lock.
    std::list<Core::Entry>::iterator m_entry;
    // The waiting list's entry while the connection is out of it (kept for its next request).
    std::list<Core::Entry> m_spare_entry;
    bool m_listed = false;
    bool m_released = true;
    bool m_parked = false;
    std::list<Core::Entry>::iterator m_receiving_entry;
    bool m_receiving = false;
    std::list<Core::Entry>::iterator m_blocked_entry;
    bool m_blocked = false;
    bool m_blocked_behind = false;  // requests were waiting behind the answer when it blocked
    // The body being read: when its reading began, its deadline and the bytes so far (the count
    // is read under the core's lock when room is made).
    std::chrono::steady_clock::time_point m_body_started;
    std::chrono::steady_clock::time_point m_body_deadline;
    std::atomic<std::uint64_t> m_body_bytes{0};
    bool m_in_body = false;  // on its thread: a body is being read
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
    const detail::Head* head;
    std::uint16_t port;
    const detail::PeerAddress* peer;
    std::shared_ptr<void>* memo;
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
