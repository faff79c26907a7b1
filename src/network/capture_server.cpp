/*
 * Turns each HTTP request into a record and serves the listener that collects them. `start` wires
 * a route into the HTTP server; when a request's body is complete, the route's handler builds the
 * record with `make_record`, passes it to the sink and replies with the receipt. The JSON forms
 * read only the finished record, so all decoding and cleaning of input has to happen in
 * `make_record`. The handler shares nothing with the `CaptureServer` object except through the
 * sink that `start` moved into the route.
 */
#include "network/capture_server.h"

#include <fmt/format.h>

#include "common/utf8.h"
#include "common/uuid.h"

namespace corvexa::network {

namespace {

// An empty value passes; DEL (0x7F), other control characters and every byte above 0x7E fail. One
// bad byte condemns the whole value, nothing is stripped.
bool is_plain_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// Changes only A to Z, whatever the locale, and leaves bytes above 0x7F as they are, so the UTF-8
// decoding done afterwards sees them intact.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::string capture_timestamp(common::UtcTime time) {
    std::string text = common::format_rfc3339(time);
    constexpr std::string_view kUtcOffset = "+00:00";
    // 12:00:00+00:00 becomes 12:00:00Z; a text with another ending is returned unchanged.
    if (text.ends_with(kUtcOffset)) text.replace(text.size() - kUtcOffset.size(), kUtcOffset.size(), "Z");
    return text;
}

HttpRequest make_record(std::string_view method, std::string_view target, const std::vector<HeaderLine>& headers,
                        std::string_view body, std::optional<std::string> remote_addr, common::UtcTime received) {
    HttpRequest record;
    record.id = common::uuid_v4();
    record.timestamp = capture_timestamp(received);
    // Every text of the record reaches the page and the listing as JSON, which holds only UTF-8: the
    // target (which HTTP lets carry any byte above 0x7F), and the method and header names (which
    // the parser keeps to ASCII, but a record may be made from anything) are decoded as the body
    // is, each invalid sequence replaced by U+FFFD.
    record.method = common::utf8_lossy(method);
    // Only the first '?' splits: "/a?b?c" gives path "/a" and query "b?c". "/a" and "/a?" both
    // give path "/a" and no query, since an empty query is not kept.
    const auto mark = target.find('?');
    record.path = common::utf8_lossy(target.substr(0, mark));
    if (mark != std::string_view::npos && mark + 1 < target.size()) record.query = common::utf8_lossy(target.substr(mark + 1));
    for (const auto& line : headers) {
        std::string name = common::utf8_lossy(lower_ascii(line.name));
        std::string value = is_plain_value(line.value) ? std::string(line.value) : std::string();
        bool replaced = false;
        // A repeated name keeps its first place and takes the newest value: "X-A: 1" then "x-a: 2"
        // leaves one entry, x-a with 2. A later value that is not plain replaces a good one with
        // "".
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
        // Reads the received lines rather than `record.headers`, where a repeated content-type
        // would already hold its last value.
        if (lower_ascii(line.name) != "content-type") continue;
        record.content_type = is_plain_value(line.value) ? std::optional<std::string>(std::string(line.value)) : std::nullopt;
        break;
    }
    record.body = common::utf8_lossy(body);
    record.remote_addr = std::move(remote_addr);
    return record;
}

namespace {

// The record's members in its order; the summary has the body's size in the body's place.
json record_form(const HttpRequest& request, bool with_body) {
    json headers = json::object();
    // Names are unique in a record from `make_record`; with duplicates, the last value would win
    // here.
    for (const auto& [name, value] : request.headers) headers[name] = value;
    json out = json::object();
    out["id"] = request.id;
    out["timestamp"] = request.timestamp;
    out["method"] = request.method;
    out["path"] = request.path;
    // Absent optionals are written as null, so the member is there in every record.
    out["query"] = request.query ? json(*request.query) : json(nullptr);
    out["headers"] = std::move(headers);
    if (with_body) {
        out["body"] = request.body;
    } else {
        // Counted after decoding, so it can differ from the bytes received: one invalid byte
        // replaced by U+FFFD counts as three.
        out["body_size"] = request.body.size();
    }
    out["content_type"] = request.content_type ? json(*request.content_type) : json(nullptr);
    out["remote_addr"] = request.remote_addr ? json(*request.remote_addr) : json(nullptr);
    return out;
}

}  // namespace

json to_json(const HttpRequest& request) { return record_form(request, true); }

json summary_json(const HttpRequest& request) { return record_form(request, false); }

json receipt(const HttpRequest& request) {
    json out = json::object();
    out["message"] = "Request received";
    // The same id and time as in the record, so a client can match its receipt to the captured
    // request.
    out["id"] = request.id;
    out["timestamp"] = request.timestamp;
    return out;
}

struct CaptureServer::Impl {
    std::unique_ptr<http::Server> server;
};

namespace {

// Every method and path is recorded once its whole body is here, and answered with the receipt.
http::Route capture_route(std::shared_ptr<CaptureSink> sink) {
    // `on_head` gives the body limit before any body is read. The handler holds the sink by shared
    // pointer, so copies of it share one sink and its state.
    return http::Route{
        .on_head = [](const http::RequestHead&) -> http::HeadDecision { return http::ReadBody{kCaptureBodyLimit}; },
        .on_request =
            [sink](const http::RequestHead& head, std::string body, http::Reply reply) {
                // These are views into the request head, used only during this call; `make_record`
                // copies what it keeps.
                std::vector<HeaderLine> lines;
                for (const auto& field : head.fields()) lines.push_back({field.name, field.value});
                // The time is taken here, when the body is complete, not when the head arrived.
                HttpRequest captured = make_record(head.method(), head.target(), lines, body, head.peer(),
                                                   std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                       std::chrono::system_clock::now()));
                // An empty `std::function` would throw when called, so a server without a sink
                // skips this and still answers.
                if (*sink) {
                    try {
                        (*sink)(captured);
                    } catch (...) {
                        // The sink belongs to the caller; a failure there must not take the server down.
                    }
                }
                http::Response response;
                response.content_type = "application/json";
                response.body = receipt(captured).dump();
                reply.send(std::move(response));
            },
        .refusal = nullptr,
    };
}

}  // namespace

Result<std::shared_ptr<CaptureServer>> CaptureServer::start(bool all_interfaces, std::uint16_t port, CaptureSink sink,
                                                            http::Limits limits) {
    // The constructor is private, so `std::make_shared` could not be used here.
    std::shared_ptr<CaptureServer> server(new CaptureServer());
    server->m_all_interfaces = all_interfaces;
    server->m_impl = std::make_unique<Impl>();
    auto started = http::Server::start(http::Options{.route = capture_route(std::make_shared<CaptureSink>(std::move(sink))),
                                                     .limits = limits,
                                                     .all_interfaces = all_interfaces,
                                                     .port = port,
                                                     .io_threads = 1,
                                                     .thread_name = "capture-server"});
    // On failure the half-built `server` is destroyed on return, with `m_impl->server` still null;
    // `stop` checks for that.
    if (!started) {
        const auto& error = started.error();
        switch (error.step) {
            case http::ListenError::Step::Bind:
                return fail(fmt::format("Failed to bind to {}:{} - port may already be in use: {}",
                                        all_interfaces ? "0.0.0.0" : "127.0.0.1", port, error.reason));
            case http::ListenError::Step::Address:
                return fail(fmt::format("Failed to get server address: {}", error.reason));
            case http::ListenError::Step::Start:
                return fail(fmt::format("Failed to start the capture server: {}", error.reason));
        }
    }
    // Asked of the running server, because a requested port of 0 is replaced by the one the system
    // picked.
    server->m_port = (*started)->port();
    server->m_impl->server = std::move(*started);
    return server;
}

// Defined here, where `Impl` is complete, as the `unique_ptr` needs. After an explicit `stop` this
// calls the server's `stop` a second time.
CaptureServer::~CaptureServer() { stop(); }

void CaptureServer::stop() {
    if (m_impl && m_impl->server) m_impl->server->stop();
}

std::string CaptureServer::url() const {
    return fmt::format("http://{}:{}", m_all_interfaces ? "0.0.0.0" : "localhost", m_port);
}

std::size_t CaptureServer::open_connections() const { return m_impl && m_impl->server ? m_impl->server->open_connections() : 0; }

}  // namespace corvexa::network
