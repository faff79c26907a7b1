#include "mcp/server.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/utf8.h"
#include "common/uuid.h"
#include "mcp/http_request.h"
#include "mcp/integrations.h"
#include "model/store.h"
#include "os/self_exe.h"

namespace corvexa::mcp {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

void name_this_thread() { pthread_setname_np(pthread_self(), "mcp-server"); }

std::string new_secret() {
    std::string secret = common::uuid_v4() + common::uuid_v4();
    std::erase(secret, '-');
    return secret;
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// Threads for blocking request processing: a worker is started whenever no idle one is waiting,
// and an idle worker ends after a while, so a tool call that waits minutes for the user holds only
// its own thread. Closing lets running jobs finish on their own; nobody waits for them.
class ElasticPool {
public:
    void submit(std::function<void()> job) {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed) return;
        m_state->jobs.push_back(std::move(job));
        // An idle thread counts as idle until it has woken and taken a job: each takes one, so a job
        // beyond their number needs a thread of its own (or it would wait behind a long call).
        if (m_state->jobs.size() <= m_state->idle) {
            m_state->wake.notify_one();
            return;
        }
        std::thread([state = m_state] { work(state); }).detach();
    }

    void close() {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        m_state->jobs.clear();
        m_state->wake.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        std::size_t idle = 0;
        bool closed = false;
    };

    static void work(const std::shared_ptr<State>& state) {
        name_this_thread();
        constexpr auto kIdleLife = std::chrono::seconds(30);
        std::unique_lock lock(state->mutex);
        for (;;) {
            ++state->idle;
            bool woke = state->wake.wait_for(lock, kIdleLife, [&] { return state->closed || !state->jobs.empty(); });
            --state->idle;
            if (!woke || state->closed) return;
            auto job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// What every connection of one start shares, read-only after the start.
struct Route {
    std::shared_ptr<McpToolHandler> handler;
    std::string secret;
    std::atomic<std::uint16_t> bound_port{0};
    ServerLimits limits;
    ElasticPool pool;
};

class Listener;

// What a request's processing needs, copied off the connection.
struct PendingRequest {
    std::string method;
    std::string path;
    server::Headers headers;
    std::string body;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<Route> route, std::shared_ptr<Listener> listener,
               std::weak_ptr<net::io_context> context)
        : m_stream(std::move(socket)),
          m_anchor(m_stream.get_executor()),
          m_route(std::move(route)),
          m_listener(std::move(listener)),
          m_context(std::move(context)) {}
    ~Connection();

    void start() { wait_for_request(); }

private:
    // Between requests only the idle time-out runs; the header time-out starts with the first byte.
    void wait_for_request() {
        if (m_buffer.size() > 0) return read_header();
        m_stream.expires_after(m_route->limits.idle_timeout);
        m_stream.async_read_some(m_buffer.prepare(4096),
                                 [self = shared_from_this()](beast::error_code error, std::size_t count) {
                                     if (error) return self->close();
                                     self->m_buffer.commit(count);
                                     self->read_header();
                                 });
    }

    void read_header() {
        m_header.emplace();
        m_header->header_limit(m_route->limits.header_limit);
        // The parser's own default would refuse a large Content-Length while reading the headers;
        // the length rules are ours and run after the guard. (An empty limit compares as below every
        // length in this Boost, so the widest one stands for none.)
        m_header->body_limit(std::numeric_limits<std::uint64_t>::max());
        m_stream.expires_after(m_route->limits.header_timeout);
        http::async_read_header(m_stream, m_buffer, *m_header,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->on_header(error);
                                });
    }

    void on_header(beast::error_code error) {
        if (error) {
            if (error == http::error::header_limit) return respond(server::error_reply(431, "Headers too large"), false);
            if (error == beast::error::timeout || error == http::error::end_of_stream || error == net::error::eof) {
                return close();
            }
            return respond(server::error_reply(400, "Bad request"), false);
        }
        const auto& request = m_header->get();
        m_method = std::string(view(request.method_string()));
        std::string_view target = view(request.target());
        m_path = std::string(target.substr(0, target.find('?')));
        m_headers.clear();
        for (const auto& field : request) {
            m_headers.emplace_back(std::string(view(field.name_string())), std::string(view(field.value())));
        }
        const bool chunked = m_header->chunked();
        const auto length = m_header->content_length();
        // A refused request's body is never read, so the connection stays usable only when there is none.
        const bool bodyless = !chunked && (!length || *length == 0);
        const std::uint16_t port = m_route->bound_port.load();
        if (auto refused = server::check_request(m_route->secret, port, m_method, m_path, m_headers)) {
            return respond(std::move(*refused), bodyless && request.keep_alive());
        }
        if (chunked || !length) return respond(server::error_reply(411, "Content-Length required"), false);
        if (*length > server::kBodyLimit) return respond(server::error_reply(413, "Request too large"), false);
        m_keep_alive = request.keep_alive();
        auto expect = request.find(http::field::expect);
        if (expect != request.end() && beast::iequals(expect->value(), "100-continue")) {
            auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, request.version());
            m_stream.expires_after(m_route->limits.write_timeout);
            return http::async_write(m_stream, *go_on,
                                     [self = shared_from_this(), go_on](beast::error_code error, std::size_t) {
                                         if (error) return self->close();
                                         self->read_body();
                                     });
        }
        read_body();
    }

    void read_body() {
        m_body.emplace(std::move(*m_header));
        m_header.reset();
        m_body->body_limit(server::kBodyLimit);
        m_stream.expires_after(m_route->limits.body_timeout);
        http::async_read(m_stream, m_buffer, *m_body, [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error == http::error::body_limit) return self->respond(server::error_reply(413, "Request too large"), false);
            if (error) return self->respond(server::error_reply(400, "Bad request"), false);
            self->process();
        });
    }

    // The processing runs on the pool. Meanwhile the connection has no I/O of its own, so the anchor
    // (a wait that never expires) keeps it owned by the I/O context: a stop that drops the context
    // drops the connection with it. The job holds the connection and the context only weakly; to
    // hand its answer over it takes the context first and lets go of the connection first, so no
    // socket, timer or executor of this start ever outlives the context, whichever thread lets go last.
    void process() {
        m_stream.expires_never();
        m_anchor.expires_at(net::steady_timer::time_point::max());
        m_anchor.async_wait([self = shared_from_this()](beast::error_code) {});
        auto request = std::make_shared<PendingRequest>(PendingRequest{
            .method = m_method, .path = m_path, .headers = m_headers, .body = std::move(m_body->get().body())});
        m_body.reset();
        m_route->pool.submit([route = m_route, request, connection = weak_from_this(), context = m_context] {
            server::HttpReply reply;
            try {
                reply = server::handle_request(*route->handler, route->secret, route->bound_port.load(),
                                               request->method, request->path, request->headers, request->body);
            } catch (...) {
                reply = server::error_reply(500, "Internal error");
            }
            auto running = context.lock();
            if (!running) return;
            if (auto self = connection.lock()) {
                net::post(self->m_stream.get_executor(), [self, reply = std::move(reply)]() mutable {
                    self->m_anchor.cancel();
                    self->respond(std::move(reply), self->m_keep_alive);
                });
            }
            running.reset();
        });
    }

    void respond(server::HttpReply reply, bool keep_alive) {
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(11);
        response->result(reply.status);
        if (reply.status == 405) response->set(http::field::allow, "POST");
        if (reply.body) {
            response->set(http::field::content_type, "application/json");
            response->body() = model::write_compact(*reply.body);
        }
        response->keep_alive(keep_alive);
        response->prepare_payload();
        m_stream.expires_after(m_route->limits.write_timeout);
        http::async_write(m_stream, *response,
                          [self = shared_from_this(), response, keep_alive](beast::error_code error, std::size_t) {
                              if (error || !keep_alive) return self->close();
                              self->wait_for_request();
                          });
    }

    void close() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.socket().close(ignored);
    }

    beast::tcp_stream m_stream;
    net::steady_timer m_anchor;
    beast::flat_buffer m_buffer{server::kBodyLimit + 64 * 1024};
    std::shared_ptr<Route> m_route;
    std::shared_ptr<Listener> m_listener;
    // Only the running server owns the context (see `process`).
    std::weak_ptr<net::io_context> m_context;
    std::optional<http::request_parser<http::empty_body>> m_header;
    std::optional<http::request_parser<http::string_body>> m_body;
    std::string m_method;
    std::string m_path;
    server::Headers m_headers;
    bool m_keep_alive = false;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(const std::shared_ptr<net::io_context>& context, std::shared_ptr<Route> route)
        : m_context(context),
          m_strand(net::make_strand(*context)),
          m_acceptor(m_strand),
          m_backoff(m_strand),
          m_route(std::move(route)) {}

    // The listening socket and every accepted one are close-on-exec from their first moment, so
    // no child the application starts (agents, commands, probes) inherits the endpoint.
    Result<std::uint16_t> bind() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return fail(model::system_error_text(errno));
        beast::error_code error;
        m_acceptor.assign(tcp::v4(), fd, error);
        if (error) {
            ::close(fd);
            return fail(error.message());
        }
        tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
        m_acceptor.bind(endpoint, error);
        if (!error) m_acceptor.listen(net::socket_base::max_listen_connections, error);
        if (error) return fail(error.message());
        return m_acceptor.local_endpoint().port();
    }

    void run() {
        net::post(m_strand, [self = shared_from_this()] { self->accept(); });
    }

    // Called from a connection's destructor, on any thread.
    void connection_closed() {
        m_open.fetch_sub(1);
        // After a stop the context may be on its way out; nothing is accepted any more anyway.
        if (m_closed.load()) return;
        net::post(m_strand, [self = shared_from_this()] {
            if (self->m_paused) {
                self->m_paused = false;
                self->accept();
            }
        });
    }

    void close() {
        m_closed.store(true);
        beast::error_code ignored;
        m_acceptor.close(ignored);
    }

    [[nodiscard]] std::size_t open_connections() const { return m_open.load(); }

private:
    void accept() {
        if (!m_acceptor.is_open()) return;
        if (m_open.load() >= m_route->limits.max_connections) {
            m_paused = true;
            return;
        }
        m_acceptor.async_wait(tcp::acceptor::wait_read,
                              [self = shared_from_this()](beast::error_code error) { self->on_readable(error); });
    }

    void on_readable(beast::error_code error) {
        if (error == net::error::operation_aborted || !m_acceptor.is_open()) return;
        if (error) return accept();
        int fd = ::accept4(m_acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors or memory: accepting again at once would spin on the same error.
            const int code = errno;
            if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
                m_backoff.expires_after(m_route->limits.accept_backoff);
                m_backoff.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
                return;
            }
            return accept();
        }
        tcp::socket socket(net::make_strand(m_strand.get_inner_executor()));
        socket.assign(tcp::v4(), fd, error);
        if (error) {
            ::close(fd);
            return accept();
        }
        m_open.fetch_add(1);
        std::make_shared<Connection>(std::move(socket), m_route, shared_from_this(), m_context)->start();
        accept();
    }

    std::weak_ptr<net::io_context> m_context;
    net::strand<net::io_context::executor_type> m_strand;
    tcp::acceptor m_acceptor;
    net::steady_timer m_backoff;
    std::shared_ptr<Route> m_route;
    std::atomic<std::size_t> m_open{0};
    std::atomic<bool> m_closed{false};
    bool m_paused = false;
};

Connection::~Connection() { m_listener->connection_closed(); }

bool names_this_process(const std::filesystem::path& file) {
    auto bytes = model::read_file_if_exists(file);
    if (!bytes || !*bytes) return false;
    auto parsed = model::parse_json(**bytes);
    if (!parsed || !parsed->is_object()) return false;
    auto pid = parsed->find("pid");
    return pid != parsed->end() && pid->is_number_unsigned() &&
           pid->get<std::uint64_t>() == static_cast<std::uint64_t>(::getpid());
}

}  // namespace

struct McpServer::Running {
    std::shared_ptr<net::io_context> context;
    std::shared_ptr<Route> route;
    std::shared_ptr<Listener> listener;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;

    // Stops the I/O threads without waiting for any request, then drops the context: its pending
    // handlers, and with them every connection and the listener, go with it. A job still being
    // processed holds none of them; at worst it holds the context for the moment of handing its
    // answer over, and then the last of them goes on its thread, in the same order.
    void shut_down() {
        context->stop();
        for (auto& thread : threads) {
            if (thread.joinable()) thread.join();
        }
        listener->close();
        route->pool.close();
        listener.reset();
        context.reset();
    }
};

McpServer::McpServer(std::shared_ptr<McpToolHandler> handler, std::filesystem::path data_dir, ServerLimits limits)
    : m_handler(std::move(handler)),
      m_data_dir(std::move(data_dir)),
      m_endpoint_file(integrations::endpoint_file(m_data_dir)),
      m_limits(limits) {}

std::shared_ptr<McpServer> McpServer::create(std::shared_ptr<McpToolHandler> handler, std::filesystem::path data_dir,
                                             ServerLimits limits) {
    return std::shared_ptr<McpServer>(new McpServer(std::move(handler), std::move(data_dir), limits));
}

McpServer::~McpServer() { stop(); }

Result<std::uint16_t> McpServer::start() {
    std::lock_guard lock(m_mutex);
    if (m_running) return m_running->port;
    auto running = std::make_unique<Running>();
    try {
        running->context = std::make_shared<net::io_context>(2);
    } catch (const std::exception& error) {
        return fail(fmt::format("Cannot start MCP runtime: {}", error.what()));
    }
    running->route = std::make_shared<Route>();
    running->route->handler = m_handler;
    running->route->secret = new_secret();
    running->route->limits = m_limits;
    running->listener = std::make_shared<Listener>(running->context, running->route);
    auto port = running->listener->bind();
    if (!port) return fail(fmt::format("Cannot bind MCP server: {}", port.error()));
    running->port = *port;
    running->route->bound_port.store(*port);
    running->listener->run();
    try {
        for (int i = 0; i < 2; ++i) {
            running->threads.emplace_back([context = running->context] {
                name_this_thread();
                context->run();
            });
        }
    } catch (const std::exception& error) {
        running->shut_down();
        return fail(fmt::format("Cannot start MCP runtime: {}", error.what()));
    }
    if (auto written = server::write_endpoint_file(m_endpoint_file, *port, running->route->secret); !written) {
        running->shut_down();
        return fail(written.error());
    }
    m_running = std::move(running);
    return *port;
}

void McpServer::stop() {
    std::unique_ptr<Running> running;
    {
        std::lock_guard lock(m_mutex);
        running = std::move(m_running);
        if (!running) return;
        running->shut_down();
        if (names_this_process(m_endpoint_file)) {
            std::error_code ignored;
            std::filesystem::remove(m_endpoint_file, ignored);
        }
    }
}

std::optional<std::uint16_t> McpServer::port() const {
    std::lock_guard lock(m_mutex);
    if (!m_running) return std::nullopt;
    return m_running->port;
}

std::size_t McpServer::open_connections() const {
    std::lock_guard lock(m_mutex);
    return m_running ? m_running->listener->open_connections() : 0;
}

Json McpServer::status(bool enabled) const {
    auto bound = port();
    auto executable = os::executable_path();
    auto entry = integrations::relay_entry(executable ? *executable : std::filesystem::path("corvexa"), m_data_dir);
    Json relay = Json::array();
    relay.push_back(entry.command);
    for (const auto& arg : entry.args) relay.push_back(arg);
    Json out = Json::object();
    out["enabled"] = enabled;
    out["running"] = bound.has_value();
    out["port"] = bound ? Json(*bound) : Json(nullptr);
    out["endpointFile"] = common::utf8_lossy(m_endpoint_file.string());
    out["relayCommand"] = std::move(relay);
    return out;
}

Result<void> apply_enabled(McpServer& server, bool enabled) {
    if (!enabled) {
        server.stop();
        return {};
    }
    auto started = server.start();
    if (!started) return fail("Settings saved, but the MCP server could not start: " + started.error());
    return {};
}

namespace server {

Result<void> write_endpoint_file(const std::filesystem::path& path, std::uint16_t port, const std::string& secret) {
    const auto folder = path.parent_path();
    if (folder.empty() || !path.has_filename()) return fail("Bad endpoint file path");
    // The folder holds the secret's file: private from the moment it exists, and kept private.
    if (auto created = integrations::create_private_folder(folder); !created) return fail(created.error());
    Json info_json = Json::object();
    info_json["port"] = port;
    info_json["secret"] = secret;
    info_json["pid"] = static_cast<std::uint32_t>(::getpid());
    info_json["version"] = CORVEXA_VERSION;
    return model::write_file_atomic(path, model::write_pretty(info_json), model::kSecretFileMode);
}

}  // namespace server

}  // namespace corvexa::mcp
