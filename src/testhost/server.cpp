#include "testhost/server.h"

#include <utility>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "config/assets.h"

namespace corvexa::testhost {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using json = app::json;

namespace {

// A bridge call's body (raw bytes: pasted images and files); any other request's.
constexpr std::size_t kBodyLimit = 64u << 20;
constexpr std::size_t kSmallBodyLimit = 64u << 10;
constexpr std::size_t kHeaderLimit = 16u << 10;
// After a failed accept (out of descriptors, say), the next one waits this long; only a moment when a
// waiting connection was closed to free a descriptor.
constexpr std::chrono::milliseconds kAcceptBackoff{50};
constexpr std::chrono::milliseconds kAcceptRetry{1};
// How far an event stream may fall behind before it is dropped.
constexpr std::size_t kStreamBacklogLimit = 64u << 20;
// Bridge arguments nest at most this deep (the parser itself is iterative, our decoders are not).
constexpr std::size_t kMaxDepth = 128;

std::string query_param(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return eq == std::string_view::npos ? std::string() : config::percent_decode_lossy(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return {};
}

std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find_first_of("?#"))); }

}  // namespace

bool token_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// One open connection, counted from its accept until its socket is closed.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::atomic<std::size_t>& count) : m_count(&count) { ++count; }
    ConnectionSlot(ConnectionSlot&& other) noexcept : m_count(std::exchange(other.m_count, nullptr)) {}
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() { release(); }
    void release() {
        if (m_count) --*std::exchange(m_count, nullptr);
    }

private:
    std::atomic<std::size_t>* m_count;
};

// The connections that wait for a request (or linger after their last answer), oldest first: the
// ones closed when the server needs room. A connection is listed at most once.
class IdleConnections {
public:
    struct Membership {
        std::list<std::pair<Membership*, std::function<void()>>>::iterator entry;
        bool listed = false;
    };

    // Lists (or moves to the end) a connection; `close` must not block.
    void add(Membership& member, std::function<void()> close) {
        std::lock_guard lock(m_mutex);
        if (member.listed) m_list.erase(member.entry);
        member.entry = m_list.insert(m_list.end(), {&member, std::move(close)});
        member.listed = true;
    }
    void remove(Membership& member) {
        std::lock_guard lock(m_mutex);
        if (!member.listed) return;
        m_list.erase(member.entry);
        member.listed = false;
    }
    // Closes the oldest listed connection; false when none is listed.
    bool close_oldest() {
        std::function<void()> close;
        {
            std::lock_guard lock(m_mutex);
            if (m_list.empty()) return false;
            m_list.front().first->listed = false;
            close = std::move(m_list.front().second);
            m_list.pop_front();
        }
        close();
        return true;
    }

private:
    std::mutex m_mutex;
    std::list<std::pair<Membership*, std::function<void()>>> m_list;
};

}  // namespace

// One open server-sent event stream.
class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    // The headers are queued first, before anyone can hand the stream an event.
    EventStream(tcp::socket socket, ConnectionSlot slot) : m_socket(std::move(socket)), m_slot(std::move(slot)) {
        m_queue.push_back(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: ready\n\n");
        m_backlog = m_queue.back().size();
    }

    void open() {
        net::post(m_socket.get_executor(), [self = shared_from_this()] {
            self->m_open = true;
            if (!self->m_queue.empty()) self->write_next();
        });
        // Reading tells us when the client goes away.
        auto self = shared_from_this();
        m_socket.async_read_some(net::buffer(m_sink), [self](beast::error_code, std::size_t) { self->close(); });
    }

    void enqueue(std::string text) {
        net::post(m_socket.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            if (self->m_closed) return;
            self->m_backlog += text.size();
            if (self->m_backlog > kStreamBacklogLimit) return self->close();
            self->m_queue.push_back(std::move(text));
            if (self->m_open && self->m_queue.size() == 1) self->write_next();
        });
    }

    void close() {
        net::post(m_socket.get_executor(), [self = shared_from_this()] {
            if (self->m_closed) return;
            self->m_closed = true;
            beast::error_code ec;
            self->m_socket.shutdown(tcp::socket::shutdown_both, ec);
            self->m_socket.close(ec);
            self->m_slot.release();
        });
    }

    [[nodiscard]] bool closed() const { return m_closed.load(); }

private:
    void write_next() {
        net::async_write(m_socket, net::buffer(m_queue.front()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             if (ec) return self->close();
                             self->m_backlog -= n;
                             self->m_queue.pop_front();
                             if (!self->m_queue.empty() && !self->m_closed) self->write_next();
                         });
    }

    tcp::socket m_socket;
    ConnectionSlot m_slot;
    std::deque<std::string> m_queue;
    std::size_t m_backlog = 0;
    bool m_open = false;
    std::atomic<bool> m_closed{false};
    char m_sink[256];
};

struct Server::Impl {
    ServerOptions options;
    // Connections end as the io_context goes, so what they touch then is declared before it.
    std::atomic<std::size_t> open_connections{0};
    IdleConnections idle;
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    net::steady_timer accept_backoff{ioc};
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    std::string origin;
    std::string host_header;
    std::atomic<bool> stopped{false};

    std::mutex streams_mutex;
    std::vector<std::shared_ptr<EventStream>> streams;

    void accept();
    void add_stream(const std::shared_ptr<EventStream>& stream) {
        std::lock_guard lock(streams_mutex);
        std::erase_if(streams, [](const auto& s) { return s->closed(); });
        streams.push_back(stream);
    }
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Server::Impl& server)
        : m_stream(std::move(socket)), m_server(server), m_slot(server.open_connections) {}
    ~Session() { m_server.idle.remove(m_idle); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start() {
        net::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->wait_for_request(); });
    }

private:
    const ServerLimits& limits() const { return m_server.options.limits; }

    // While a connection waits (for a request, or lingering after its last answer) it may be closed
    // to make room; from a request's full header until its answer is written, it is not.
    void set_idle(bool idle) {
        if (!idle) return m_server.idle.remove(m_idle);
        std::weak_ptr<Session> weak = shared_from_this();
        m_server.idle.add(m_idle, [weak] {
            auto self = weak.lock();
            if (!self) return;
            net::post(self->m_stream.get_executor(), [self] { self->m_stream.close(); });
        });
    }

    void wait_for_request() {
        set_idle(true);
        // Bytes of a pipelined request may already be here.
        if (m_buffer.size() > 0) return read_header();
        m_stream.expires_after(limits().idle);
        auto self = shared_from_this();
        m_stream.async_read_some(m_buffer.prepare(4096), [self](beast::error_code ec, std::size_t n) {
            if (ec) return self->end();
            self->m_buffer.commit(n);
            self->read_header();
        });
    }

    void read_header() {
        m_parser.emplace();
        m_parser->header_limit(kHeaderLimit);
        // Judged on the header below, before any body is read. (Beast compares a declared length with
        // an empty limit as if the limit were zero, so "none" is spelled as the largest number.)
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        m_stream.expires_after(limits().header);
        auto self = shared_from_this();
        http::async_read_header(m_stream, m_buffer, *m_parser, [self](beast::error_code ec, std::size_t) {
            if (ec) return self->end();
            self->set_idle(false);
            self->m_stream.expires_never();
            self->route();
        });
    }

    // Reads the body (at most `limit` bytes), then calls `next` with the whole request.
    void read_body(std::size_t limit, void (Session::*next)(Request)) {
        if (auto length = m_parser->content_length(); length && *length > limit) return too_large();
        if (m_parser->is_done()) return (this->*next)(m_parser->release());
        m_parser->body_limit(limit);
        m_stream.expires_after(limits().transfer);
        auto self = shared_from_this();
        http::async_read(m_stream, m_buffer, *m_parser, [self, next](beast::error_code ec, std::size_t) {
            if (ec == http::error::body_limit) return self->too_large();
            if (ec) return self->end();
            self->m_stream.expires_never();
            ((*self).*next)(self->m_parser->release());
        });
    }

    // The header alone decides where the request goes; refusals are answered without its body.
    void route() {
        const Request& req = m_parser->get();
        const std::string path = path_of(sv(req.target()));
        if (path != "/__bridge/invoke") return read_body(kSmallBodyLimit, &Session::handle);
        if (req.method() != http::verb::post) {
            // Includes CORS preflights: answering them without CORS headers makes the browser refuse.
            return send(bridge_answer(req, http::status::forbidden, fail("bridge refused: only POST is accepted")));
        }
        if (auto ok = check_caller(req, sv(req["X-Bridge-Token"])); !ok) {
            return send(bridge_answer(req, http::status::forbidden, fail(ok.error())));
        }
        if (auto label = sv(req["X-Bridge-Window"]); !label.empty() && !m_server.options.window_exists(label)) {
            return send(bridge_answer(req, http::status::bad_request,
                                      fail(fmt::format("no window {}", std::string(label)))));
        }
        read_body(kBodyLimit, &Session::handle_invoke);
    }

    void too_large() {
        const Request& req = m_parser->get();
        const std::string path = path_of(sv(req.target()));
        if (path.starts_with("/__bridge/")) {
            return send(bridge_answer(req, http::status::payload_too_large,
                                      fail("bridge refused: the body is too large")));
        }
        send(make(req, http::status::payload_too_large, "text/plain", "request body too large\n"));
    }

    // Ends the connection now.
    void end() {
        set_idle(false);
        m_stream.close();
    }

    // Ends the connection after an answer: no more is sent, and what the client still sends is
    // dropped for a while, so that it reads the answer before the connection goes.
    void linger() {
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return end();
        set_idle(true);
        m_stream.expires_after(limits().linger);
        drain();
    }

    void drain() {
        m_stream.async_read_some(net::buffer(m_sink), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->end();
            self->drain();
        });
    }

    void send(Response response) {
        response.set(http::field::server, "corvexa-testhost");
        response.set(http::field::cache_control, "no-store");
        // A request whose body is still unread cannot be followed by another on this connection.
        if (m_parser && !m_parser->is_done()) response.keep_alive(false);
        response.prepare_payload();
        auto shared = std::make_shared<Response>(std::move(response));
        m_stream.expires_after(limits().transfer);
        http::async_write(m_stream, *shared, [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
            if (ec) return self->end();
            if (!shared->keep_alive()) return self->linger();
            self->wait_for_request();
        });
    }

    Response make(const Request& req, http::status status, std::string content_type, std::string body) {
        Response res{status, req.version()};
        res.set(http::field::content_type, content_type);
        res.set("X-Content-Type-Options", "nosniff");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(body);
        return res;
    }

    Response bridge_answer(const Request& req, http::status status, const Result<json>& result) {
        json body = result ? json{{"ok", *result}} : json{{"err", result.error()}};
        return make(req, status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace));
    }

    // The checks every bridge request passes before anything else is read.
    Result<void> check_caller(const Request& req, std::string_view token) {
        if (sv(req[http::field::host]) != m_server.host_header) return fail("bridge refused: wrong host");
        if (auto origin = sv(req[http::field::origin]); !origin.empty() && origin != m_server.origin) {
            return fail(fmt::format("bridge refused: calls from {} are not accepted", std::string(origin)));
        }
        if (auto site = sv(req["Sec-Fetch-Site"]); !site.empty() && site != "same-origin" && site != "none") {
            return fail("bridge refused: cross-site request");
        }
        if (!token_equals(token, m_server.options.token)) return fail("bridge refused: missing or wrong token");
        return {};
    }

    void handle(Request req) {
        const std::string target(sv(req.target()));
        const std::string path = path_of(target);
        if (path == "/__bridge/events") return handle_events(std::move(req), target);
        if (path.starts_with("/__bridge/")) {
            return send(bridge_answer(req, http::status::not_found, fail("no such bridge endpoint")));
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            return send(make(req, http::status::method_not_allowed, "text/plain", "method not allowed\n"));
        }
        auto asset = m_server.options.assets->resolve(path);
        if (!asset) return send(make(req, http::status::not_found, "text/plain", asset.error() + "\n"));
        Response res = make(req, http::status::ok, asset->content_type, std::move(asset->body));
        // Our pages are never framed by another page: the bridge belongs to the top frame alone.
        if (asset->key.ends_with(".html")) res.set("X-Frame-Options", "DENY");
        if (req.method() == http::verb::head) res.body().clear();
        send(std::move(res));
    }

    // A bridge call whose header passed the checks of `route`.
    void handle_invoke(Request req) {
        app::Invocation inv;
        auto label = sv(req["X-Bridge-Window"]);
        inv.window = label.empty() ? "main" : std::string(label);
        if (sv(req[http::field::content_type]).starts_with("application/octet-stream")) {
            inv.command = std::string(sv(req["X-Bridge-Cmd"]));
            inv.bytes = std::move(req.body());
        } else {
            std::size_t depth = 0;
            bool too_deep = false;
            auto limit = [&](int d, json::parse_event_t event, json&) {
                if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
                    depth = std::max<std::size_t>(depth, static_cast<std::size_t>(d) + 1);
                    if (depth > kMaxDepth) too_deep = true;
                }
                return !too_deep;
            };
            json body = json::parse(req.body(), limit, false);
            if (too_deep) {
                return send(bridge_answer(req, http::status::bad_request, fail("bridge refused: arguments nest too deep")));
            }
            if (body.is_discarded() || !body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
                return send(bridge_answer(req, http::status::bad_request,
                                          fail("bridge refused: the body must be {\"cmd\": NAME, \"args\": {…}}")));
            }
            inv.command = body["cmd"].get<std::string>();
            if (body.contains("args") && !body["args"].is_null()) inv.args = std::move(body["args"]);
        }
        auto self = shared_from_this();
        const unsigned version = req.version();
        const bool keep_alive = req.keep_alive();
        inv.reply = app::Reply([self, version, keep_alive](Result<json> result) {
            net::post(self->m_stream.get_executor(), [self, version, keep_alive, result = std::move(result)] {
                Request shape{http::verb::post, "/", version};
                shape.keep_alive(keep_alive);
                self->send(self->bridge_answer(shape, http::status::ok, result));
            });
        });
        m_server.options.invoke(std::move(inv));
    }

    void handle_events(Request req, const std::string& target) {
        if (req.method() != http::verb::get) {
            return send(bridge_answer(req, http::status::forbidden, fail("bridge refused: only GET is accepted")));
        }
        if (auto ok = check_caller(req, query_param(target, "token")); !ok) {
            return send(bridge_answer(req, http::status::forbidden, fail(ok.error())));
        }
        // The stream joins the broadcast list before its headers go out, so a client that has seen the
        // headers misses no later event.
        auto stream = std::make_shared<EventStream>(m_stream.release_socket(), std::move(m_slot));
        m_server.add_stream(stream);
        stream->open();
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    Server::Impl& m_server;
    ConnectionSlot m_slot;
    IdleConnections::Membership m_idle;
    std::array<char, 16384> m_sink{};
};

}  // namespace

void Server::Impl::accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (stopped) return;
        if (ec) {
            // Out of descriptors (or memory): free one held by a waiting connection, and wait rather
            // than retrying at once, which would only spin.
            const bool freed = (ec == net::error::no_descriptors || ec.value() == ENFILE ||
                                ec == net::error::no_buffer_space || ec == net::error::no_memory) &&
                               idle.close_oldest();
            accept_backoff.expires_after(freed ? kAcceptRetry : kAcceptBackoff);
            accept_backoff.async_wait([this](beast::error_code wait_error) {
                if (!wait_error && !stopped) accept();
            });
            return;
        }
        if (open_connections >= options.limits.max_connections && !idle.close_oldest()) {
            // Every connection is busy with a request: this one is turned away.
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            std::make_shared<Session>(std::move(socket), *this)->start();
        }
        accept();
    });
}

Server::Server(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
    if (!options.assets || !options.invoke || options.token.empty()) return fail("test host server: incomplete options");
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    if (!impl->options.window_exists) impl->options.window_exists = [](std::string_view l) { return l == "main"; };
    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("test host: cannot listen on 127.0.0.1: {}", ec.message()));
    impl->port = impl->acceptor.local_endpoint().port();
    impl->host_header = fmt::format("127.0.0.1:{}", impl->port);
    impl->origin = "http://" + impl->host_header;
    impl->accept();
    for (std::size_t i = 0; i < std::max<std::size_t>(1, impl->options.io_threads); ++i) {
        impl->threads.emplace_back([ioc = &impl->ioc] { ioc->run(); });
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return m_impl->port; }
std::string Server::origin() const { return m_impl->origin; }

void Server::broadcast(std::string_view name, const json& payload) {
    // Event names come from the core; a line break in one would split the frame, so it is replaced.
    std::string safe_name(name);
    for (char& c : safe_name) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::string frame = fmt::format("event: {}\ndata: {}\n\n", safe_name,
                                    payload.dump(-1, ' ', false, json::error_handler_t::replace));
    std::lock_guard lock(m_impl->streams_mutex);
    std::erase_if(m_impl->streams, [](const auto& s) { return s->closed(); });
    for (auto& s : m_impl->streams) s->enqueue(frame);
}

void Server::stop() {
    if (m_impl->stopped.exchange(true)) return;
    net::post(m_impl->ioc, [impl = m_impl.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        impl->accept_backoff.cancel();
    });
    {
        std::lock_guard lock(m_impl->streams_mutex);
        for (auto& s : m_impl->streams) s->close();
        m_impl->streams.clear();
    }
    m_impl->ioc.stop();
    for (auto& t : m_impl->threads) {
        if (t.joinable()) t.join();
    }
}

}  // namespace corvexa::testhost
