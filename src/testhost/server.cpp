#include "testhost/server.h"

#include <utility>
#include <atomic>
#include <deque>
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

constexpr std::size_t kBodyLimit = 64u << 20;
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

// One open server-sent event stream.
class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    explicit EventStream(tcp::socket socket) : m_socket(std::move(socket)) {}

    void open() {
        enqueue(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: ready\n\n");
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
            if (self->m_queue.size() == 1) self->write_next();
        });
    }

    void close() {
        net::post(m_socket.get_executor(), [self = shared_from_this()] {
            if (self->m_closed) return;
            self->m_closed = true;
            beast::error_code ec;
            self->m_socket.shutdown(tcp::socket::shutdown_both, ec);
            self->m_socket.close(ec);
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
    std::deque<std::string> m_queue;
    std::size_t m_backlog = 0;
    std::atomic<bool> m_closed{false};
    char m_sink[256];
};

struct Server::Impl {
    ServerOptions options;
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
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
    Session(tcp::socket socket, Server::Impl& server) : m_stream(std::move(socket)), m_server(server) {}

    void start() {
        net::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->read(); });
    }

private:
    void read() {
        m_parser.emplace();
        m_parser->body_limit(kBodyLimit);
        http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->handle(self->m_parser->release());
        });
    }

    void close() {
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    void send(Response response) {
        response.set(http::field::server, "corvexa-testhost");
        response.set(http::field::cache_control, "no-store");
        response.prepare_payload();
        auto shared = std::make_shared<Response>(std::move(response));
        http::async_write(m_stream, *shared, [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
            if (ec || !shared->keep_alive()) return self->close();
            self->read();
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
        if (path == "/__bridge/invoke") return handle_invoke(std::move(req));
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

    void handle_invoke(Request req) {
        if (req.method() != http::verb::post) {
            // Includes CORS preflights: answering them without CORS headers makes the browser refuse.
            return send(bridge_answer(req, http::status::forbidden, fail("bridge refused: only POST is accepted")));
        }
        if (auto ok = check_caller(req, sv(req["X-Bridge-Token"])); !ok) {
            return send(bridge_answer(req, http::status::forbidden, fail(ok.error())));
        }
        std::string window = "main";
        if (auto label = sv(req["X-Bridge-Window"]); !label.empty()) {
            if (!m_server.options.window_exists(label)) {
                return send(bridge_answer(req, http::status::bad_request,
                                          fail(fmt::format("no window {}", std::string(label)))));
            }
            window = std::string(label);
        }
        app::Invocation inv;
        inv.window = window;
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
        auto stream = std::make_shared<EventStream>(m_stream.release_socket());
        m_server.add_stream(stream);
        stream->open();
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    Server::Impl& m_server;
};

}  // namespace

void Server::Impl::accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (stopped) return;
        if (!ec) std::make_shared<Session>(std::move(socket), *this)->start();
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
