#include "mcp/relay.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <arpa/inet.h>
#include <csignal>
#include <fmt/format.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf8.h"
#include "common/uuid.h"
#include "mcp/http_request.h"
#include "model/json_text.h"
#include "model/store.h"
#include "network/peer_exchange.h"
#include "os/socket_owner.h"

namespace corvexa::mcp::relay {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kReplyLimit = 64 * 1024 * 1024;
// An answer's head: the endpoint's are a few short fields.
constexpr std::size_t kHeadLimit = 8 * 1024;
constexpr std::size_t kReadRoom = 64 * 1024;

// The exchange's limits for `answers` answers: its deadline, and every answer at its largest, with
// one read's room for what follows the last in the same read.
network::ExchangeLimits exchange_limits(std::chrono::milliseconds timeout, std::size_t answers) {
    return network::ExchangeLimits{timeout, answers * (kHeadLimit + kReplyLimit) + kReadRoom};
}

class OfflineToolHandler final : public McpToolHandler {
public:
    explicit OfflineToolHandler(std::string reason) : m_reason(std::move(reason)) {}
    Caller resolve_caller(const std::optional<std::string>&, std::optional<std::uint32_t> client_pid,
                          const std::optional<std::string>& client_key) override {
        return Caller::external(client_pid, client_key);
    }
    Result<Json> call_tool(const std::string&, const Json&, const Caller&) override { return fail(m_reason); }

private:
    std::string m_reason;
};

struct Endpoint {
    std::uint16_t port = 0;
    std::string secret;
    std::optional<std::uint32_t> pid;  // the application that wrote the file; none when it names none
};

// The endpoint, or why there is none: not running (no file, or not one the application wrote),
// or a file this user cannot read.
std::variant<Endpoint, RelayError> read_endpoint(const std::filesystem::path& file) {
    auto bytes = model::read_file_if_exists(file);
    if (!bytes) {
        // Whether it was this user that was refused, asked again of the system by the same open.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        const bool denied = fd < 0 && (errno == EACCES || errno == EPERM);
        if (fd >= 0) ::close(fd);
        return RelayError{Unreadable{.reason = bytes.error(), .denied = denied}};
    }
    if (!*bytes) return RelayError{NotRunning{}};
    auto parsed = model::parse_json(**bytes);
    if (!parsed || !parsed->is_object()) return RelayError{NotRunning{}};
    auto port = parsed->find("port");
    auto secret = parsed->find("secret");
    if (port == parsed->end() || !port->is_number_unsigned() || secret == parsed->end() || !secret->is_string()) {
        return RelayError{NotRunning{}};
    }
    // The range is not checked: a port that does not fit reaches nothing, as an unused one does.
    Endpoint endpoint{.port = static_cast<std::uint16_t>(port->get<std::uint64_t>()),
                      .secret = secret->get<std::string>(),
                      .pid = std::nullopt};
    if (auto pid = parsed->find("pid"); pid != parsed->end() && pid->is_number_unsigned() &&
                                        pid->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        endpoint.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
    }
    return endpoint;
}

bool is_request(const Json& message) {
    return message.is_object() && message.contains("id") && message.contains("method");
}

bool blank(std::string_view line) {
    return common::trim_unicode(line).empty();
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void print_error(std::string_view text) { write_all(2, fmt::format("corvexa mcp: {}\n", text)); }

}  // namespace

RelayClient::RelayClient(std::filesystem::path endpoint_file, std::optional<std::string> session_token,
                         std::chrono::seconds timeout)
    : m_endpoint_file(std::move(endpoint_file)),
      m_session_token(std::move(session_token)),
      m_pid(static_cast<std::uint32_t>(::getpid())),
      m_timeout(timeout) {
    m_client_key = common::uuid_v4();
    std::erase(m_client_key, '-');
}

// One connection to the endpoint of one port and secret, open or (when it was prepared) still
// being opened.
struct RelayClient::Connection {
    std::uint16_t port = 0;
    std::string secret;
    network::PeerStream stream;
};

RelayClient::~RelayClient() = default;

std::unique_ptr<RelayClient::Connection> RelayClient::take_kept(std::uint16_t port, const std::string& secret) {
    std::lock_guard lock(m_kept_mutex);
    // Connections to an endpoint the file no longer names are of no more use.
    std::erase_if(m_kept, [&](const auto& kept) { return kept->port != port || kept->secret != secret; });
    while (!m_kept.empty()) {
        auto connection = std::move(m_kept.back());
        m_kept.pop_back();
        // Bytes that came after its last exchange answer nothing that was asked: read as the next
        // request's answer, they would stand in for it.
        if (connection->stream.holds_unread()) {
            print_error("the app sent an answer that no request asked for; its connection is dropped");
            continue;
        }
        return connection;
    }
    return nullptr;
}

void RelayClient::keep(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(m_kept_mutex);
    if (m_kept.size() < kMaxInFlight) m_kept.push_back(std::move(connection));
}

namespace {

struct Exchange {
    bool answered = false;             // some request was answered whole
    bool answer_begun = false;         // some byte of an answer had come when it failed
    bool timed_out = false;            // it failed because the time-out passed
    bool reusable = false;
};

// The connection as Beast's synchronous reader sees it: every read within the exchange's deadline
// and cap, saying whether the deadline was what ended it.
struct ExchangeReader {
    network::PeerStream& stream;
    bool timed_out = false;

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& error) {
        const auto first = *boost::asio::buffer_sequence_begin(buffers);
        auto got = stream.receive_some(static_cast<char*>(first.data()), first.size());
        if (!got) {
            timed_out = got.error().kind == network::ExchangeFailure::Deadline;
            error = timed_out ? beast::error::timeout : make_error_code(boost::asio::error::connection_reset);
            return 0;
        }
        error = *got == 0 ? make_error_code(boost::asio::error::eof) : beast::error_code{};
        return *got;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code error;
        const auto got = read_some(buffers, error);
        if (error) throw beast::system_error(error);
        return got;
    }
};

}  // namespace

std::variant<std::unique_ptr<RelayClient::Connection>, RelayError> RelayClient::open_connection(
    std::uint16_t port, const std::string& secret, std::optional<std::uint32_t> pid) {
    // A file left by an application that ended (a crash leaves it behind) names a port anyone may
    // listen on since: nothing goes to it.
    if (!pid || *pid == 0 || !os::process_start_time(*pid)) return RelayError{NotRunning{}};
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto stream = network::PeerStream::connect(fmt::format("Corvexa's endpoint 127.0.0.1:{}", port),
                                               reinterpret_cast<const sockaddr*>(&where), sizeof where,
                                               exchange_limits(m_timeout, 1));
    if (!stream) {
        if (stream.error().kind == network::ExchangeFailure::Deadline) return RelayError{Stalled{m_timeout}};
        return RelayError{NotRunning{}};
    }
    // The secret and the session token go only to a listener of this user, as the kernel names
    // its owner: any user may take a port the application no longer holds, and every user can read
    // which one it held.
    sockaddr_in own{};
    socklen_t own_length = sizeof own;
    if (::getsockname(stream->fd(), reinterpret_cast<sockaddr*>(&own), &own_length) != 0 || own.sin_family != AF_INET) {
        return RelayError{NotRunning{}};
    }
    const os::Ipv4Endpoint ours{.address = ntohl(own.sin_addr.s_addr), .port = ntohs(own.sin_port)};
    const auto owner = os::loopback_peer_uid(ours, os::Ipv4Endpoint{.address = INADDR_LOOPBACK, .port = port});
    if (owner != static_cast<std::uint32_t>(::geteuid())) return RelayError{NotRunning{}};
    return std::make_unique<Connection>(port, secret, std::move(*stream));
}

void RelayClient::prepare() {
    try {
        auto read = read_endpoint(m_endpoint_file);
        const auto* endpoint = std::get_if<Endpoint>(&read);
        if (!endpoint) return;
        auto opened = open_connection(endpoint->port, endpoint->secret, endpoint->pid);
        if (auto* connection = std::get_if<std::unique_ptr<Connection>>(&opened)) keep(std::move(*connection));
    } catch (const std::exception&) {
        // The first line finds out for itself.
    }
}

SendResult RelayClient::send(const std::string& line) { return std::move(send_all({line}).front()); }

std::vector<SendResult> RelayClient::send_all(const std::vector<std::string>& lines) {
    auto read = read_endpoint(m_endpoint_file);
    if (auto* error = std::get_if<RelayError>(&read)) return std::vector<SendResult>(lines.size(), *error);
    const Endpoint* endpoint = &std::get<Endpoint>(read);
    std::vector<SendResult> results;
    results.reserve(lines.size());
    // The requests of the lines not yet answered go out together, and their answers are read in
    // order (the endpoint answers a connection's requests in the order they came).
    auto exchange = [&](Connection& connection) {
        Exchange out;
        // The heads are written directly: a message object and a stream to serialise it through cost
        // more than the exchange itself on loopback.
        std::string requests;
        auto to = std::back_inserter(requests);
        for (std::size_t i = results.size(); i < lines.size(); ++i) {
            fmt::format_to(to,
                           "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                           "Content-Type: application/json\r\nx-corvexa-client-pid: {}\r\nx-corvexa-client-key: {}\r\n",
                           endpoint->port, endpoint->secret, m_pid, m_client_key);
            if (m_session_token) fmt::format_to(to, "x-corvexa-session-token: {}\r\n", *m_session_token);
            fmt::format_to(to, "Content-Length: {}\r\n\r\n", lines[i].size());
            requests += lines[i];
        }
        // One deadline and one cap for the whole exchange: the requests and every answer.
        connection.stream.renew(exchange_limits(m_timeout, lines.size() - results.size()));
        if (auto sent = connection.stream.send_all(requests); !sent) {
            out.timed_out = sent.error().kind == network::ExchangeFailure::Deadline;
            return out;
        }

        // Room for a listing's answer from the start: a buffer grown from nothing reads it 512 bytes
        // at a time, one wake-up each.
        beast::flat_buffer buffer;
        buffer.reserve(kReadRoom);
        while (results.size() < lines.size()) {
            http::response_parser<http::string_body> parser;
            parser.header_limit(kHeadLimit);
            parser.body_limit(kReplyLimit);
            ExchangeReader reader{connection.stream};
            beast::error_code error;
            http::read(reader, buffer, parser, error);
            if (error) {
                out.answer_begun = parser.got_some() || buffer.size() > 0;
                out.timed_out = reader.timed_out;
                return out;
            }
            const auto status = parser.get().result_int();
            if (status == 200) {
                results.emplace_back(std::move(parser.get().body()));
            } else if (status == 202) {
                results.emplace_back(std::monostate{});
            } else {
                results.emplace_back(RelayError{Refused{static_cast<std::uint16_t>(status)}});
            }
            out.reusable = parser.keep_alive() && buffer.size() == 0;
            out.answered = true;
            if (!parser.keep_alive()) break;
        }
        if (results.size() == lines.size() && buffer.size() > 0) {
            print_error("the app sent more answers than there were requests; its connection is dropped");
        }
        return out;
    };
    auto rest_failed = [&](RelayError error) {
        while (results.size() < lines.size()) results.emplace_back(error);
        return std::move(results);
    };
    try {
        auto connection = take_kept(endpoint->port, endpoint->secret);
        bool kept = connection != nullptr;
        for (;;) {
            if (!connection) {
                auto opened = open_connection(endpoint->port, endpoint->secret, endpoint->pid);
                if (auto* error = std::get_if<RelayError>(&opened)) return rest_failed(std::move(*error));
                connection = std::move(std::get<std::unique_ptr<Connection>>(opened));
            }
            const bool began_fresh = results.empty();
            auto done = exchange(*connection);
            if (results.size() == lines.size()) {
                if (done.reusable) keep(std::move(connection));
                return results;
            }
            // An endpoint that held a request past the time-out may still be working on it: it is
            // not sent again, and the agent learns that the application did not answer in time.
            if (done.timed_out) return rest_failed(Stalled{m_timeout});
            // A kept connection the endpoint had closed meanwhile: the requests go once more on a
            // new one. Once an answer had begun, the endpoint had the requests; none is sent twice.
            if (!kept || !began_fresh || done.answered || done.answer_begun) return rest_failed(NotRunning{});
            connection.reset();
            kept = false;
        }
    } catch (const std::exception&) {
        return rest_failed(NotRunning{});
    }
}

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string)>& on_line,
                        const std::function<void(std::string_view start)>& on_too_long) {
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        if (m_skipping) {
            if (end == std::string_view::npos) return;
            m_skipping = false;
            bytes.remove_prefix(end + 1);
            continue;
        }
        if (end == std::string_view::npos) {
            // One byte more than the limit may still be the carriage return before the line feed.
            if (m_pending.size() + bytes.size() > m_limit + 1) {
                std::string start = m_pending.substr(0, kLineStartBytes);
                if (start.size() < kLineStartBytes) start.append(bytes.substr(0, kLineStartBytes - start.size()));
                m_pending.clear();
                m_pending.shrink_to_fit();
                m_skipping = true;
                on_too_long(start);
                return;
            }
            m_pending.append(bytes);
            return;
        }
        m_pending.append(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
        if (!m_pending.empty() && m_pending.back() == '\r') m_pending.pop_back();
        std::string line = std::move(m_pending);
        m_pending.clear();
        if (line.size() > m_limit)
            on_too_long(std::string_view(line).substr(0, kLineStartBytes));
        else
            on_line(std::move(line));
    }
}

void LineSplitter::finish(const std::function<void(std::string)>& on_line) {
    if (m_skipping || m_pending.empty()) return;
    if (m_pending.back() == '\r') m_pending.pop_back();
    if (m_pending.size() <= m_limit) on_line(std::move(m_pending));
    m_pending.clear();
}

namespace {

// Reads a JSON object's start far enough to find one top-level member: one pass, no recursion
// (nested values are skipped by counting their brackets), nothing kept but the member's own
// bytes. None when the text is not an object's start or ends before the member is seen.
class MemberScanner {
public:
    explicit MemberScanner(std::string_view text) : m_text(text) {}

    // The member's value as parsed JSON; `quoted_key` as it is written ("\"id\"").
    std::optional<Json> find(std::string_view quoted_key) {
        skip_space();
        if (!take('{')) return std::nullopt;
        std::string_view key, value;
        while (next_member(key, value)) {
            if (key == quoted_key) {
                auto parsed = model::parse_json(value);
                if (!parsed) return std::nullopt;
                return std::move(*parsed);
            }
            if (!take(',')) return std::nullopt;
        }
        return std::nullopt;
    }

    // The values of every top-level member named `quoted_key` (its escapes read), as written, in
    // order; none when the text is not one whole object.
    std::optional<std::vector<std::string_view>> all(std::string_view quoted_key) {
        std::vector<std::string_view> found;
        skip_space();
        if (!take('{')) return std::nullopt;
        skip_space();
        if (take('}')) return found;
        std::string_view key, value;
        while (next_member(key, value)) {
            if (same_key(key, quoted_key)) found.push_back(value);
            if (take('}')) return found;
            if (!take(',')) return std::nullopt;
        }
        return std::nullopt;
    }

private:
    // Reads the next member of the object: its key as written and its value's text, and the space
    // after it; false where no member stands.
    bool next_member(std::string_view& key, std::string_view& value) {
        skip_space();
        const std::size_t key_start = m_at;
        if (!skip_string()) return false;
        key = m_text.substr(key_start, m_at - key_start);
        skip_space();
        if (!take(':')) return false;
        skip_space();
        const std::size_t value_start = m_at;
        if (!skip_value()) return false;
        value = m_text.substr(value_start, m_at - value_start);
        skip_space();
        return true;
    }

    // A key as written against one written plainly: a key with escapes is read first.
    static bool same_key(std::string_view key, std::string_view quoted_key) {
        if (key == quoted_key) return true;
        if (key.find('\\') == std::string_view::npos) return false;
        auto read = model::parse_json(key);
        return read && read->is_string() && '"' + read->get<std::string>() + '"' == quoted_key;
    }
    bool take(char c) {
        if (m_at >= m_text.size() || m_text[m_at] != c) return false;
        ++m_at;
        return true;
    }
    void skip_space() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }
    // A string with its quotes; false when it does not end within the text.
    bool skip_string() {
        if (!take('"')) return false;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '\\') {
                ++m_at;
            } else if (c == '"') {
                return true;
            }
        }
        return false;
    }
    // One whole value: a string, an object or array (brackets counted, strings inside skipped),
    // or a scalar up to the next delimiter.
    bool skip_value() {
        if (m_at >= m_text.size()) return false;
        const char first = m_text[m_at];
        if (first == '"') return skip_string();
        if (first == '{' || first == '[') {
            std::size_t depth = 0;
            while (m_at < m_text.size()) {
                const char c = m_text[m_at];
                if (c == '"') {
                    if (!skip_string()) return false;
                    continue;
                }
                ++m_at;
                if (c == '{' || c == '[') ++depth;
                if ((c == '}' || c == ']') && --depth == 0) return true;
            }
            return false;
        }
        while (m_at < m_text.size() && m_text[m_at] != ',' && m_text[m_at] != '}' && m_text[m_at] != ' ' &&
               m_text[m_at] != '\t' && m_text[m_at] != '\n' && m_text[m_at] != '\r')
            ++m_at;
        // A scalar that reaches the end of the text may go on beyond it.
        return m_at < m_text.size();
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

// Lines up to this size are looked at for their method before they are handed on.
constexpr std::size_t kScannedLine = 16 * 1024;

// Whether the endpoint answers `line` at once, without a tool's work: every message but a tool
// call (`initialize`, a listing, a notification). A line too large to look at cheaply, or whose
// method cannot be read here, counts as a call.
bool answered_at_once(std::string_view line) {
    if (line.size() > kScannedLine) return false;
    auto method = MemberScanner(line).find(R"("method")");
    return method && method->is_string() && method->get_ref<const std::string&>() != "tools/call";
}

}  // namespace

Json line_too_long_reply(std::string_view start) {
    // Only the id's own bytes are parsed (and so checked); the rest of the line is never echoed.
    Json id = nullptr;
    if (auto found = MemberScanner(start).find(R"("id")"); found && (found->is_number() || found->is_string() || found->is_null()))
        id = std::move(*found);
    return protocol::error_response(
        std::move(id), protocol::kInvalidRequest,
        fmt::format("Request too large: a message may hold at most {} bytes", server::kBodyLimit));
}

Result<std::filesystem::path> parse_args(const std::vector<std::string>& args) {
    constexpr std::string_view kFlag = "--endpoint-file";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == kFlag) {
            if (i + 1 == args.size()) return fail("--endpoint-file needs a path");
            return std::filesystem::path(args[i + 1]);
        }
        if (args[i].starts_with("--endpoint-file=")) return std::filesystem::path(args[i].substr(kFlag.size() + 1));
    }
    return fail("missing required --endpoint-file <path>");
}

void write_message(Output& output, const Json& value) {
    std::string text = model::write_compact(value);
    text += '\n';
    std::lock_guard lock(output.mutex);
    write_all(output.fd, text);
}

std::optional<Json> offline_reply(const Json& message, const RelayError& error) {
    std::string reason;
    if (const auto* refused = std::get_if<Refused>(&error); refused && (refused->status == 503 || refused->status == 408)) {
        // The endpoint had no room for the connection, or closed it to make room: it runs, and the
        // same call a moment later is answered.
        reason = fmt::format("Corvexa is busy (HTTP {}) \u2014 retry in a moment.", refused->status);
    } else if (refused) {
        reason = fmt::format(
            "Corvexa refused the request (HTTP {}). Restart the agent so it picks up the new connection details.",
            refused->status);
    } else if (const auto* unreadable = std::get_if<Unreadable>(&error)) {
        // Not "not running": the application may well run, as another user, whose file this is;
        // that advice only where the system said so, never for a path that is simply wrong.
        reason = fmt::format("Corvexa's endpoint file cannot be read: {}.", unreadable->reason);
        if (unreadable->denied) reason += " Run the agent as the user who runs Corvexa.";
    } else if (const auto* bad = std::get_if<BadReply>(&error)) {
        reason = bad->other_request     ? "Corvexa's reply was for another request \u2014 retry, or restart the app."
                 : bad->several_answers ? "Corvexa's reply held more than one answer \u2014 retry, or restart the app."
                                        : "Corvexa's reply could not be read (it is not JSON) \u2014 retry, or restart the app.";
    } else if (const auto* stalled = std::get_if<Stalled>(&error)) {
        const auto seconds = stalled->timeout.count();
        reason = fmt::format("Corvexa did not answer within {} {} \u2014 it may be busy or stuck; retry, or restart the app.",
                             seconds, seconds == 1 ? "second" : "seconds");
    } else {
        reason = "Corvexa is not running \u2014 open the app and retry.";
    }
    OfflineToolHandler handler(std::move(reason));
    return protocol::handle_message(message, handler, Caller::external(std::nullopt, std::nullopt));
}

namespace {

// The message of a line to send to the endpoint, or none when the line is answered here (not UTF-8,
// not JSON, a batch).
std::optional<Json> checked_message(const std::string& line, Output& output, std::string& id_text) {
    // A line that is not UTF-8 cannot be JSON; it is answered like any other unreadable line and
    // the relay goes on, so one bad line does not cut the agent off from its tools.
    if (!common::is_valid_utf8(line)) {
        write_message(output, protocol::error_response(nullptr, protocol::kParseError,
                                                       "Parse error: invalid UTF-8 in the message"));
        return std::nullopt;
    }
    // Read as the endpoint reads it: an id is given back as it was written.
    auto message = protocol::parse_message(line, id_text);
    if (!message) {
        write_message(output, protocol::error_response(nullptr, protocol::kParseError, "Parse error: " + message.error()));
        return std::nullopt;
    }
    // The endpoint refuses a batch with status 400, which would leave the client without any
    // answer; the relay gives the endpoint's error itself.
    if (message->is_array()) {
        write_message(output, protocol::batch_refused());
        return std::nullopt;
    }
    return std::move(*message);
}

// Whether `text` is one JSON value. The reader beneath parse_json checks it without building the
// value (a third of the time of the general parser's check on a listing); a text it declines (one
// nested beyond its depth) is asked of the general parser, so what passes is what always passed.
bool reads_as_json(std::string_view text) {
    model::JsonTextReader reader(text);
    if ((reader.parse_value(nullptr) && reader.end_document()) || Json::accept(text)) return true;
    // A reply whose id is a number beyond a double's range, given back as the request wrote it.
    std::string id_text;
    return protocol::parse_message(text, id_text).has_value();
}

// Whether `text` is two or more JSON values one after another (an endpoint that wrote two replies
// into one answer), which is not one reply however each of them reads.
bool several_values(std::string_view text) {
    model::JsonTextReader reader(text);
    std::size_t values = 0;
    while (reader.peek_token() != -1) {
        if (!reader.parse_value(nullptr)) return false;
        ++values;
    }
    return values > 1;
}

// The id text a reply to `message` carries, as the endpoint writes it: the request's own (null for
// what is no object); none for a message that gets no reply (a notification, a response).
std::optional<std::string> expected_id(const Json& message, std::string_view id_text) {
    if (!message.is_object()) return std::string("null");
    const auto id = message.find("id");
    if (id == message.end()) return std::nullopt;
    return id_text.empty() ? model::write_compact(*id) : std::string(id_text);
}

// Whether `reply` (one JSON value) answers `message`: an object whose every top-level id (a reader
// that keeps the last of a repeated member sees the same) is the request's.
bool answers(const Json& message, std::string_view id_text, std::string_view reply) {
    const auto expected = expected_id(message, id_text);
    if (!expected) return false;
    auto ids = MemberScanner(reply).all(R"("id")");
    if (!ids || ids->empty()) return false;
    return std::ranges::all_of(*ids, [&](std::string_view id) {
        if (id == *expected) return true;
        // The same value written otherwise ("1.0" for 1, spaces in an object); a number kept as its
        // own text is given back as that text only.
        if (!id_text.empty() || !message.is_object()) return false;
        auto value = model::parse_json(id);
        return value && *value == message["id"];
    });
}

// Writes what became of `message` at the endpoint. An answer the agent could not take as the
// request's reply (not JSON, or another request's) is answered here as a refused request is, under
// the request's own id: the agent learns why at once instead of at its own time-out.
void deliver(const Json& message, std::string_view id_text, SendResult sent, Output& output) {
    if (auto* body = std::get_if<std::string>(&sent)) {
        // A reply that is already one line of JSON goes out as it came: checking it is a fraction of
        // reading it into a value and writing it again (a listing is some ten kilobytes).
        std::string text;
        if (body->find_first_of("\r\n") == std::string::npos && reads_as_json(*body)) {
            text = std::move(*body);
        } else if (auto reply = model::parse_json(*body)) {
            text = model::write_compact(*reply);
        } else {
            print_error("unreadable response from app: " + reply.error());
            sent = RelayError{BadReply{.other_request = false, .several_answers = several_values(*body)}};
        }
        if (std::holds_alternative<std::string>(sent) && !answers(message, id_text, text)) {
            print_error("the app's reply is not the reply to the request; it is not passed on");
            sent = RelayError{BadReply{.other_request = true, .several_answers = false}};
        }
        if (std::holds_alternative<std::string>(sent)) {
            text.push_back('\n');
            std::lock_guard lock(output.mutex);
            write_all(output.fd, text);
            return;
        }
    }
    if (std::holds_alternative<std::monostate>(sent)) return;
    if (!is_request(message)) return;
    if (auto reply = offline_reply(message, std::get<RelayError>(sent))) {
        std::string text = protocol::write_reply_text(*reply, id_text);
        text += '\n';
        std::lock_guard lock(output.mutex);
        write_all(output.fd, text);
    }
}

}  // namespace

void handle_line(const std::string& line, RelayTransport& transport, Output& output) {
    std::string id_text;
    auto message = checked_message(line, output, id_text);
    if (!message) return;
    deliver(*message, id_text, transport.send(line), output);
}

void handle_lines(const std::vector<std::string>& lines, RelayTransport& transport, Output& output) {
    std::vector<std::string> sending;
    std::vector<Json> messages;
    std::vector<std::string> ids;
    for (const auto& line : lines) {
        std::string id_text;
        if (auto message = checked_message(line, output, id_text)) {
            sending.push_back(line);
            messages.push_back(std::move(*message));
            ids.push_back(std::move(id_text));
        }
    }
    if (sending.empty()) return;
    auto sent = transport.send_all(sending);
    for (std::size_t i = 0; i < messages.size(); ++i) deliver(messages[i], ids[i], std::move(sent[i]), output);
}

namespace {

// Reads what standard input already holds, without waiting for more; true when it has ended (all
// of the input is then in `bytes`). At most a few chunks are read this way: the rest of a long
// input is read as it comes.
bool read_waiting_input(std::string& bytes) {
    constexpr std::size_t kWaitingLimit = 256 * 1024;
    char chunk[16 * 1024];
    while (bytes.size() < kWaitingLimit) {
        pollfd ready{0, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled != 1) return false;
        const ssize_t count = ::read(0, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        // A read error ends the input as the reading loop treats it.
        if (count <= 0) return true;
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    return false;
}

}  // namespace

int run(const std::vector<std::string>& args) {
    std::signal(SIGPIPE, SIG_IGN);
    auto endpoint_file = parse_args(args);
    if (!endpoint_file) {
        print_error(endpoint_file.error());
        return 2;
    }
    std::optional<std::string> token;
    if (const char* value = std::getenv("CORVEXA_SESSION_TOKEN"); value && *value && common::is_valid_utf8(value)) {
        token = value;
    }
    auto client = std::make_shared<RelayClient>(*endpoint_file, token);
    auto output = std::make_shared<Output>();
    // A fixed set of workers answers the tool calls, started as they are needed and never more than
    // the cap: a worker that has answered its line takes the next one instead of leaving a thread
    // behind, so a client that does not read its replies holds the relay at the cap and no further.
    // Every other line (what the endpoint answers at once: `initialize`, a listing, a notification)
    // goes to one worker of its own, in order, over one kept connection: an agent's first lines then
    // cost one connection rather than one each, and a tool call that waits for the user never holds
    // them up.
    struct Work {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> lines;
        std::size_t busy = 0;     // lines a worker has taken and not yet answered
        std::size_t idle = 0;     // workers waiting for a line
        std::size_t workers = 0;
        std::deque<std::string> quick;  // lines for the quick worker
        std::size_t quick_busy = 0;  // lines the quick worker has taken and not yet answered
        bool quick_started = false;
        bool closed = false;
        [[nodiscard]] std::size_t in_flight() const { return lines.size() + busy + quick.size() + quick_busy; }
    };
    auto work = std::make_shared<Work>();
    auto worker = [client, output, work] {
        std::unique_lock lock(work->mutex);
        for (;;) {
            ++work->idle;
            work->changed.wait(lock, [&] { return !work->lines.empty() || work->closed; });
            --work->idle;
            if (work->lines.empty()) return;
            std::string line = std::move(work->lines.front());
            work->lines.pop_front();
            ++work->busy;
            lock.unlock();
            handle_line(line, *client, *output);
            lock.lock();
            --work->busy;
            work->changed.notify_all();
        }
    };
    auto quick_worker = [client, output, work] {
        // The connection is opened while standard input is read: an agent's first request finds it
        // ready.
        client->prepare();
        std::unique_lock lock(work->mutex);
        for (;;) {
            work->changed.wait(lock, [&] { return !work->quick.empty() || work->closed; });
            if (work->quick.empty()) return;
            // Every line waiting goes together: their requests leave in one write.
            std::vector<std::string> lines(std::make_move_iterator(work->quick.begin()),
                                           std::make_move_iterator(work->quick.end()));
            work->quick.clear();
            work->quick_busy = lines.size();
            lock.unlock();
            handle_lines(lines, *client, *output);
            lock.lock();
            work->quick_busy = 0;
            work->changed.notify_all();
        }
    };

    auto dispatch = [&](std::string line) {
        if (common::is_valid_utf8(line) && blank(line)) return;
        const bool quick = answered_at_once(line);
        std::unique_lock lock(work->mutex);
        // Standard input waits while the cap is full.
        work->changed.wait(lock, [&] { return work->in_flight() < kMaxInFlight; });
        if (quick && work->quick_started) {
            work->quick.push_back(std::move(line));
            work->changed.notify_all();
            return;
        }
        if (quick) {
            // No thread could be had for them: the line is answered here.
            lock.unlock();
            handle_line(line, *client, *output);
            return;
        }
        work->lines.push_back(std::move(line));
        if (work->idle < work->lines.size() && work->workers < kMaxInFlight) {
            try {
                std::thread(worker).detach();
                ++work->workers;
            } catch (const std::system_error&) {
                // No thread to be had: with no worker at all, the line is answered here.
                if (work->workers == 0) {
                    std::string own = std::move(work->lines.back());
                    work->lines.pop_back();
                    lock.unlock();
                    handle_line(own, *client, *output);
                    return;
                }
            }
        }
        work->changed.notify_all();
    };
    auto too_long = [&](std::string_view start) { write_message(*output, line_too_long_reply(start)); };
    LineSplitter splitter(server::kBodyLimit);

    // An agent that wrote its lines and closed its end before the relay started (a script, a
    // one-off listing) has all its input waiting: when every line is one the endpoint answers at
    // once, the one exchange is made on this thread, with no thread started and none to wait for.
    std::string early;
    const bool input_ended = read_waiting_input(early);
    if (input_ended) {
        std::vector<std::string> lines;
        bool all_quick = true;
        LineSplitter peek(server::kBodyLimit);
        const auto collect = [&](std::string line) {
            if (common::is_valid_utf8(line) && blank(line)) return;
            all_quick = all_quick && answered_at_once(line);
            lines.push_back(std::move(line));
        };
        const auto too_long_seen = [&](std::string_view) { all_quick = false; };
        peek.feed(early, collect, too_long_seen);
        peek.finish(collect);
        if (all_quick) {
            if (!lines.empty()) handle_lines(lines, *client, *output);
            // Nothing more is written to the output: the agent sees its end now rather than once the
            // process is torn down. /dev/null takes the descriptor's place so that no file opened
            // later gets it; the error output stays as it is.
            if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
                ::dup2(null, 1);
                ::close(null);
            }
            return 0;
        }
    }

    try {
        std::thread(quick_worker).detach();
        work->quick_started = true;
    } catch (const std::system_error&) {
    }

    splitter.feed(early, dispatch, too_long);
    char chunk[64 * 1024];
    for (; !input_ended;) {
        ssize_t count = ::read(0, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        splitter.feed(std::string_view(chunk, static_cast<std::size_t>(count)), dispatch, too_long);
    }
    splitter.finish(dispatch);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::unique_lock lock(work->mutex);
    work->closed = true;
    work->changed.notify_all();
    work->changed.wait_until(lock, deadline, [&] { return work->in_flight() == 0; });
    return 0;
}

}  // namespace corvexa::mcp::relay
