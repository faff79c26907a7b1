#pragma once

// A guarded HTTP/1.1 server: the socket side of every listener in the application. Its caller
// brings a route (what to answer) and its figures (`Limits`); the server owns everything else.
//
// A request goes through two calls of the route, both on the connection's I/O thread. `on_head` sees
// the head alone and either answers at once (the body is never read) or names the largest body it
// accepts; a declared length above that is answered 413 before a byte of the body is read, and a
// chunked body that grows past it is cut off with 413. `on_request` then gets the head and the whole
// body, with a `Reply` it answers through once, from any thread, now or later.
//
// Bounds, the same for every server: an idle time-out while a connection waits for a request's
// first byte; one head time-out from that byte to the end of the head, however it trickles in; a
// body time-out; a write time-out (each noticed within a quarter of the shortest of them, at most
// 250 ms, after it passes). Heads above `head_limit` are answered 431, unreadable heads 400;
// a connection that times out, or whose body never arrives whole, is closed without an answer.
// After an answer that ends the connection, what the client still sends is read and dropped for
// `linger` (at most `linger_bytes`), so that it reads the answer rather than a reset.
//
// At most `max_connections` are held. At the cap a new connection is still taken, and room is made
// by the peer address that holds the most connections when it holds more than its share (the cap
// over the peers holding connections, the newcomer's counted), or by anyone when no peer does: of
// those, a connection blocked writing answers its client does not read while further requests of
// that client wait behind them is reset first; then the connection that has gone longest without
// sending a complete head (waiting for its next request, still sending its head, or lingering) is
// closed, one that had begun its head with a 408; with none of those, the one sending its body at
// the lowest rate so far (with a 408); one with a request already waiting unread in its socket
// after those, and one blocked writing the answer to its only request last (reset). Only when every
// held connection has a whole request in the route's hands, or streams, or the peer over its share
// has none to close, is the new one answered 503 and closed.
//
// What the parser or its containers throw (a field too large for them, say) stops at the
// connection that sent it: it is answered 431 or 400 and closed, and every other connection goes
// on. Every entry from the I/O loop into a connection's code goes through one catching wrapper.
// When the process runs out of descriptors, the same connection is closed to free one and the
// accept is retried a moment later; with none to close, accepting pauses for `accept_backoff`
// instead of spinning. Every socket is close-on-exec from its first moment.
//
// `stop` returns at once: it stops the I/O threads, which finish the handler they are running,
// closes the listener and drops every connection. Once it returns no route is called again; a
// `Reply` or `Stream` used later does nothing.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvexa::http {

struct Limits {
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
    // Zero: a connection is closed as soon as its last answer is written.
    std::chrono::milliseconds linger{0};
    std::size_t linger_bytes = 1u << 20;
    std::chrono::milliseconds accept_backoff{100};
    std::size_t max_connections = 256;
    std::uint32_t head_limit = 64u << 10;
    // A body must keep arriving at this average rate (bytes per second since its first byte was
    // awaited) once `body_grace` has passed; one that falls below is closed without an answer.
    // 1 KiB/s is far below any real client of a loopback or local-network server, and a
    // 10 MiB body at that rate would still outlast the body time-out, which stays the bound.
    std::size_t min_body_rate = 1024;
    std::chrono::milliseconds body_grace{std::chrono::seconds(10)};
};

struct Field {
    std::string_view name;
    std::string_view value;
};

// A request's head as the parser holds it: valid only during the route's call.
class RequestHead {
public:
    struct Parts;
    explicit RequestHead(const Parts& parts) : m_parts(&parts) {}

    [[nodiscard]] std::string_view method() const;
    // As sent; `path` is the part before any "?".
    [[nodiscard]] std::string_view target() const;
    [[nodiscard]] std::string_view path() const;
    [[nodiscard]] unsigned version() const;
    [[nodiscard]] bool keep_alive() const;
    // The first value of `name` (matched without regard to case), "" when absent.
    [[nodiscard]] std::string_view field(std::string_view name) const;
    [[nodiscard]] bool has_field(std::string_view name) const;
    // Every header line in arrival order.
    [[nodiscard]] std::span<const Field> fields() const;
    [[nodiscard]] std::optional<std::uint64_t> content_length() const;
    [[nodiscard]] bool chunked() const;
    // The port the server listens on, and the peer as "a.b.c.d:port" (none when not IPv4).
    [[nodiscard]] std::uint16_t server_port() const;
    [[nodiscard]] std::optional<std::string> peer() const;
    // The peer's IPv4 address and port in host order (none when not IPv4), for a route that asks
    // the system who holds the connection's other end.
    [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint16_t>> peer_endpoint() const;
    // The route's own value for this connection, kept while the connection is open and shared by
    // its requests (what the route found out about the connection once). Read and set only in the
    // route's calls, on the connection's I/O thread.
    [[nodiscard]] std::shared_ptr<void>& memo() const;

private:
    const Parts* m_parts;
};

enum class KeepAlive { AsRequested, No };

struct Response {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
    // The connection stays open after the answer when the request asked for it and nothing of it is
    // left unread, unless this says no.
    KeepAlive keep_alive = KeepAlive::AsRequested;
};

// The text/plain answer with the status's reason phrase as its body.
[[nodiscard]] Response plain_reply(unsigned status);

// An open-ended answer (server-sent events): the head, then every text sent, in order. A stream
// whose client goes away, or that falls more than its backlog behind, is closed. Any thread.
class Stream {
public:
    struct State;
    explicit Stream(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void send(std::string text);
    void close();
    [[nodiscard]] bool closed() const;

private:
    std::shared_ptr<State> m_state;
};

// The answer to one request: `send` (or `stream`) once, from any thread. A reply dropped without
// an answer is answered 500.
class Reply {
public:
    struct State;
    explicit Reply(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void send(Response response);
    // An empty string with the room of the connection's earlier answers, to write this answer's body
    // into: asked for during the route's call on the connection's thread, else a new string.
    [[nodiscard]] std::string room();
    // Set once the client has closed its end of the connection while its request waits for this
    // answer (the answer would reach no one). Any thread may read it.
    [[nodiscard]] std::shared_ptr<const std::atomic<bool>> peer_gone() const;
    // The answer waits on something outside the server (a person's decision) for as long as that
    // takes: until it is sent, its connection no longer counts against `max_connections` (the route
    // bounds how many it parks). Nothing once answered.
    void park();
    // Turns the connection into a stream whose first bytes are `head`; it still counts as held.
    [[nodiscard]] std::shared_ptr<Stream> stream(std::string head, std::size_t backlog_limit);

private:
    std::shared_ptr<State> m_state;
};

struct ReadBody {
    std::uint64_t limit;
};
// What `on_head` decides: answer now, or read a body of at most this many bytes.
using HeadDecision = std::variant<Response, ReadBody>;

struct Route {
    std::function<HeadDecision(const RequestHead&)> on_head;
    std::function<void(const RequestHead&, std::string body, Reply)> on_request;
    // The form of the server's own refusals (400, 408, 413, 431, 500, 503); the head when one was
    // read. Unset: `plain_reply`.
    std::function<Response(unsigned status, const RequestHead* head)> refusal;
};

struct Options {
    Route route;
    Limits limits;
    // 127.0.0.1, or 0.0.0.0 with `all_interfaces`; port 0 lets the system pick.
    bool all_interfaces = false;
    std::uint16_t port = 0;
    std::size_t io_threads = 1;  // each with a context of its own; a new connection goes to the one holding the fewest
    std::string thread_name;  // at most 15 bytes
};

struct ListenError {
    enum class Step { Bind, Address, Start };
    Step step;
    std::string reason;  // the system's text
};

class Server {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<Server>, ListenError> start(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void stop();
    // Lets every I/O thread run what was handed to it before this call, so answers sent from other
    // threads have been written as far as their sockets take them (a short answer whole), before
    // a `stop` drops the connections. Waits at most `bound`.
    void settle(std::chrono::milliseconds bound);
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Connections held right now, streams included.
    [[nodiscard]] std::size_t open_connections() const;

    struct Running;

private:
    Server(std::unique_ptr<Running> running, std::uint16_t port);
    std::unique_ptr<Running> m_running;
    std::uint16_t m_port;
};

}  // namespace corvexa::http
