#include "network/capture_server.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/utf8.h"
#include "common/uuid.h"
#include "model/store.h"

namespace corvexa::network {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool is_plain_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view sv(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

std::string capture_timestamp(common::UtcTime time) {
    std::string text = common::format_rfc3339(time);
    constexpr std::string_view kUtcOffset = "+00:00";
    if (text.ends_with(kUtcOffset)) text.replace(text.size() - kUtcOffset.size(), kUtcOffset.size(), "Z");
    return text;
}

HttpRequest make_record(std::string_view method, std::string_view target, const std::vector<HeaderLine>& headers,
                        std::string_view body, std::optional<std::string> remote_addr, common::UtcTime received) {
    HttpRequest record;
    record.id = common::uuid_v4();
    record.timestamp = capture_timestamp(received);
    record.method = std::string(method);
    const auto mark = target.find('?');
    record.path = std::string(target.substr(0, mark));
    if (mark != std::string_view::npos && mark + 1 < target.size()) record.query = std::string(target.substr(mark + 1));
    for (const auto& line : headers) {
        std::string name = lower_ascii(line.name);
        std::string value = is_plain_value(line.value) ? std::string(line.value) : std::string();
        bool replaced = false;
        for (auto& [known, known_value] : record.headers) {
            if (known == name) {
                known_value = value;
                replaced = true;
                break;
            }
        }
        if (!replaced) record.headers.emplace_back(std::move(name), std::move(value));
    }
    // Only the first content-type line decides; a value that is not plain text gives none.
    for (const auto& line : headers) {
        if (lower_ascii(line.name) != "content-type") continue;
        record.content_type = is_plain_value(line.value) ? std::optional<std::string>(std::string(line.value)) : std::nullopt;
        break;
    }
    record.body = common::utf8_lossy(body);
    record.remote_addr = std::move(remote_addr);
    return record;
}

json to_json(const HttpRequest& request) {
    json headers = json::object();
    for (const auto& [name, value] : request.headers) headers[name] = value;
    json out = json::object();
    out["id"] = request.id;
    out["timestamp"] = request.timestamp;
    out["method"] = request.method;
    out["path"] = request.path;
    out["query"] = request.query ? json(*request.query) : json(nullptr);
    out["headers"] = std::move(headers);
    out["body"] = request.body;
    out["content_type"] = request.content_type ? json(*request.content_type) : json(nullptr);
    out["remote_addr"] = request.remote_addr ? json(*request.remote_addr) : json(nullptr);
    return out;
}

json receipt(const HttpRequest& request) {
    json out = json::object();
    out["message"] = "Request received";
    out["id"] = request.id;
    out["timestamp"] = request.timestamp;
    return out;
}

namespace {

class Exchange;

// The listening side of one running server. Everything here runs on the server's one I/O thread,
// except `shut_down`'s caller posting to it.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
public:
    Acceptor(asio::io_context& context, CaptureSink sink, CaptureLimits limits)
        : m_context(context), m_acceptor(context), m_retry(context), m_sink(std::move(sink)), m_limits(limits) {}

    Result<std::uint16_t> bind(bool all_interfaces, std::uint16_t port) {
        const std::string address = all_interfaces ? "0.0.0.0" : "127.0.0.1";
        auto refuse = [&](int code) {
            return fail(fmt::format("Failed to bind to {}:{} - port may already be in use: {}", address, port,
                                    model::system_error_text(code)));
        };
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return refuse(errno);
        // Reuse lets a restart take a port whose old connections linger in TIME_WAIT; a port another
        // socket listens on still refuses the bind.
        const int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(all_interfaces ? INADDR_ANY : INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            const int code = errno;
            ::close(fd);
            return refuse(code);
        }
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            const int code = errno;
            ::close(fd);
            return fail(fmt::format("Failed to get server address: {}", model::system_error_text(code)));
        }
        beast::error_code error;
        m_acceptor.assign(tcp::v4(), fd, error);
        if (error) {
            ::close(fd);
            return refuse(error.value());
        }
        return ntohs(bound.sin_port);
    }

    void begin() { wait_for_peer(); }

    // Closes the listener and every open connection; their pending operations end aborted, after
    // which the I/O thread runs out of work and returns.
    void shut_down();

    void opened(Exchange* exchange) { m_open.insert(exchange); m_count.store(m_open.size()); }
    void closed(Exchange* exchange) {
        m_open.erase(exchange);
        m_count.store(m_open.size());
        if (m_waiting && !m_stopping) {
            m_waiting = false;
            wait_for_peer();
        }
    }

    [[nodiscard]] bool stopping() const { return m_stopping; }
    [[nodiscard]] std::size_t count() const { return m_count.load(); }
    [[nodiscard]] const CaptureLimits& limits() const { return m_limits; }
    void deliver(const HttpRequest& record) {
        if (!m_sink) return;
        try {
            m_sink(record);
        } catch (...) {
            // The sink belongs to the caller; a failure there must not take the server down.
        }
    }

private:
    void wait_for_peer() {
        if (m_stopping || !m_acceptor.is_open()) return;
        if (m_open.size() >= m_limits.max_connections) {
            m_waiting = true;  // resumed by the next `closed`
            return;
        }
        m_acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code error) {
            if (error == asio::error::operation_aborted || self->m_stopping) return;
            self->take_peer();
        });
    }

    void take_peer();

    asio::io_context& m_context;
    tcp::acceptor m_acceptor;
    asio::steady_timer m_retry;
    CaptureSink m_sink;
    CaptureLimits m_limits;
    std::unordered_set<Exchange*> m_open;
    std::atomic<std::size_t> m_count{0};
    bool m_waiting = false;
    bool m_stopping = false;
};

// One accepted connection: requests are read one after another (keep-alive), each decided on its
// headers first.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(tcp::socket socket, std::shared_ptr<Acceptor> owner, std::optional<std::string> peer)
        : m_stream(std::move(socket)), m_owner(std::move(owner)), m_peer(std::move(peer)) {
        m_owner->opened(this);
    }
    ~Exchange() { m_owner->closed(this); }

    void begin() { next_request(); }

    void close() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.socket().close(ignored);
    }

private:
    const CaptureLimits& limits() const { return m_owner->limits(); }

    void next_request() {
        if (m_owner->stopping()) return close();
        if (m_buffer.size() > 0) return read_header();
        m_stream.expires_after(limits().idle_timeout);
        m_stream.async_read_some(m_buffer.prepare(4096),
                                 [self = shared_from_this()](beast::error_code error, std::size_t count) {
                                     if (error) return self->close();
                                     self->m_buffer.commit(count);
                                     self->read_header();
                                 });
    }

    void read_header() {
        m_parser.emplace();
        m_parser->header_limit(limits().header_limit);
        m_parser->body_limit(limits().max_body);
        m_stream.expires_after(limits().header_timeout);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = shared_from_this()](beast::error_code error, std::size_t) {
                                    self->on_header(error);
                                });
    }

    void on_header(beast::error_code error) {
        if (error == http::error::header_limit) return refuse(http::status::request_header_fields_too_large);
        if (error == http::error::body_limit) return refuse(http::status::payload_too_large);
        if (error) {
            if (error == beast::error::timeout || error == http::error::end_of_stream || error == asio::error::eof ||
                error == asio::error::operation_aborted) {
                return close();
            }
            return refuse(http::status::bad_request);
        }
        const auto length = m_parser->content_length();
        if (length && *length > limits().max_body) return refuse(http::status::payload_too_large);
        const auto& request = m_parser->get();
        auto expect = request.find(http::field::expect);
        if (expect != request.end() && beast::iequals(expect->value(), "100-continue") && !m_parser->is_done()) {
            auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, request.version());
            m_stream.expires_after(limits().write_timeout);
            return http::async_write(m_stream, *go_on,
                                     [self = shared_from_this(), go_on](beast::error_code failed, std::size_t) {
                                         if (failed) return self->close();
                                         self->read_body();
                                     });
        }
        read_body();
    }

    void read_body() {
        m_stream.expires_after(limits().body_timeout);
        http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error == http::error::body_limit) return self->refuse(http::status::payload_too_large);
            // A body that never arrived whole is neither recorded nor answered.
            if (error) return self->close();
            self->record();
        });
    }

    void record() {
        const auto& request = m_parser->get();
        std::vector<HeaderLine> lines;
        for (const auto& field : request) lines.push_back({sv(field.name_string()), sv(field.value())});
        HttpRequest captured = make_record(sv(request.method_string()), sv(request.target()), lines, request.body(),
                                           m_peer, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                           std::chrono::system_clock::now()));
        const bool keep_alive = request.keep_alive();
        const unsigned version = request.version();
        m_parser.reset();
        m_owner->deliver(captured);
        auto reply = std::make_shared<http::response<http::string_body>>(http::status::ok, version);
        reply->set(http::field::content_type, "application/json");
        reply->body() = receipt(captured).dump();
        reply->keep_alive(keep_alive);
        reply->prepare_payload();
        send(std::move(reply), keep_alive);
    }

    // Refused requests end their connection: their body (if any) was never read.
    void refuse(http::status status) {
        m_parser.reset();
        auto reply = std::make_shared<http::response<http::string_body>>(status, 11);
        reply->set(http::field::content_type, "text/plain");
        reply->body() = std::string(http::obsolete_reason(status));
        reply->keep_alive(false);
        reply->prepare_payload();
        m_stream.expires_after(limits().write_timeout);
        http::async_write(m_stream, *reply, [self = shared_from_this(), reply](beast::error_code error, std::size_t) {
            if (error) return self->close();
            beast::error_code ignored;
            self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->drain(0);
        });
    }

    // After a refusal the peer may still be sending the body we never wanted. Closing with unread
    // bytes would reset the connection and could destroy the answer before the peer reads it, so a
    // bounded amount is read and dropped until the peer closes or the header time-out passes.
    void drain(std::size_t dropped) {
        constexpr std::size_t kMaxDrain = 1u << 20;
        if (dropped > kMaxDrain || m_owner->stopping()) return close();
        m_stream.expires_after(limits().header_timeout);
        m_stream.async_read_some(asio::buffer(m_scratch),
                                 [self = shared_from_this(), dropped](beast::error_code error, std::size_t count) {
                                     if (error) return self->close();
                                     self->drain(dropped + count);
                                 });
    }

    void send(std::shared_ptr<http::response<http::string_body>> reply, bool keep_alive) {
        m_stream.expires_after(limits().write_timeout);
        http::async_write(m_stream, *reply,
                          [self = shared_from_this(), reply, keep_alive](beast::error_code error, std::size_t) {
                              if (error || !keep_alive) return self->close();
                              self->next_request();
                          });
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::shared_ptr<Acceptor> m_owner;
    std::optional<std::string> m_peer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::array<char, 16 * 1024> m_scratch{};
};

void Acceptor::take_peer() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(m_acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
            // No descriptor to take the peer with: try again after a pause rather than spin.
            m_retry.expires_after(m_limits.accept_backoff);
            m_retry.async_wait([self = shared_from_this()](beast::error_code error) {
                if (!error) self->wait_for_peer();
            });
            return;
        }
        return wait_for_peer();
    }
    std::optional<std::string> address;
    if (length >= sizeof peer && peer.sin_family == AF_INET) {
        const auto host = ntohl(peer.sin_addr.s_addr);
        address = fmt::format("{}.{}.{}.{}:{}", host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF,
                              ntohs(peer.sin_port));
    }
    tcp::socket socket(m_context);
    beast::error_code error;
    socket.assign(tcp::v4(), fd, error);
    if (error) {
        ::close(fd);
        return wait_for_peer();
    }
    std::make_shared<Exchange>(std::move(socket), shared_from_this(), std::move(address))->begin();
    wait_for_peer();
}

void Acceptor::shut_down() {
    m_stopping = true;
    beast::error_code ignored;
    m_acceptor.close(ignored);
    m_retry.cancel();
    // Closing may drop an exchange's last reference only later, from its aborted handler.
    const std::vector<Exchange*> open(m_open.begin(), m_open.end());
    for (Exchange* exchange : open) exchange->close();
}

}  // namespace

struct CaptureServer::Impl {
    asio::io_context context{1};
    std::shared_ptr<Acceptor> acceptor;
    std::thread thread;
    std::mutex stop_mutex;
};

Result<std::shared_ptr<CaptureServer>> CaptureServer::start(bool all_interfaces, std::uint16_t port, CaptureSink sink,
                                                            CaptureLimits limits) {
    std::shared_ptr<CaptureServer> server(new CaptureServer());
    server->m_all_interfaces = all_interfaces;
    server->m_impl = std::make_unique<Impl>();
    auto& impl = *server->m_impl;
    impl.acceptor = std::make_shared<Acceptor>(impl.context, std::move(sink), limits);
    auto bound = impl.acceptor->bind(all_interfaces, port);
    if (!bound) return fail(std::move(bound.error()));
    server->m_port = *bound;
    impl.acceptor->begin();
    try {
        impl.thread = std::thread([&impl] {
            pthread_setname_np(pthread_self(), "capture-server");
            impl.context.run();
        });
    } catch (const std::exception& error) {
        return fail(fmt::format("Failed to start the capture server: {}", error.what()));
    }
    return server;
}

CaptureServer::~CaptureServer() { stop(); }

void CaptureServer::stop() {
    if (!m_impl) return;
    std::lock_guard lock(m_impl->stop_mutex);
    if (!m_impl->thread.joinable()) return;
    asio::post(m_impl->context, [acceptor = m_impl->acceptor] { acceptor->shut_down(); });
    m_impl->thread.join();
}

std::string CaptureServer::url() const {
    return fmt::format("http://{}:{}", m_all_interfaces ? "0.0.0.0" : "localhost", m_port);
}

std::size_t CaptureServer::open_connections() const { return m_impl ? m_impl->acceptor->count() : 0; }

}  // namespace corvexa::network
