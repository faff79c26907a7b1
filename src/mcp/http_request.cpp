#include "mcp/http_request.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace corvexa::mcp::server {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

HttpReply error_reply(std::uint16_t status, std::string_view text) {
    Json body = Json::object();
    body["error"] = std::string(text);
    return HttpReply{.status = status, .body = std::move(body)};
}

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) return true;
    }
    return false;
}

std::optional<std::string> header_str(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (!equals_ignoring_case(key, name)) continue;
        if (!visible_ascii(value)) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

bool host_header_ok(const std::optional<std::string>& host, std::uint16_t port) {
    if (!host) return false;
    std::string folded = *host;
    for (char& c : folded) c = lower(c);
    return folded == fmt::format("127.0.0.1:{}", port) || folded == fmt::format("localhost:{}", port);
}

bool token_matches(const std::optional<std::string>& token, std::string_view secret) {
    if (!token) return false;
    // Header values are visible ASCII here, so the Unicode trim is the ASCII one.
    std::string_view trimmed = trim_ascii(*token);
    if (trimmed.size() != secret.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        difference |= static_cast<unsigned char>(trimmed[i] ^ secret[i]);
    }
    return difference == 0;
}

std::optional<HttpReply> check_request(std::string_view secret, std::uint16_t port, std::string_view method,
                                       std::string_view path, const Headers& headers) {
    if (path != "/mcp") return error_reply(404, "Not found");
    if (method != "POST") return error_reply(405, "Use POST");
    if (has_header(headers, "origin")) return error_reply(403, "Browser requests are not allowed");
    if (!host_header_ok(header_str(headers, "host"), port)) return error_reply(403, "Bad Host header");
    constexpr std::string_view kScheme = "Bearer ";
    auto authorization = header_str(headers, "authorization");
    if (!authorization || !authorization->starts_with(kScheme) ||
        !token_matches(authorization->substr(kScheme.size()), secret)) {
        return error_reply(401, "Missing or invalid bearer token");
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parse_client_pid(std::string_view text) {
    text = trim_ascii(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xffffffffULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

WrittenReply write_reply(const HttpReply& reply) {
    return WrittenReply{.status = reply.status, .body = reply.body ? model::write_compact(*reply.body) : std::string()};
}

namespace {

// A body that is no single message, or none.
std::optional<HttpReply> refuse_body(const Result<Json>& message) {
    if (!message) {
        return HttpReply{.status = 400,
                         .body = protocol::error_response(nullptr, protocol::kParseError,
                                                          "Parse error: " + message.error())};
    }
    if (message->is_array()) return HttpReply{.status = 400, .body = protocol::batch_refused()};
    return std::nullopt;
}

}  // namespace

std::variant<WrittenReply, Json> answer_without_tools(std::string_view body) {
    auto message = model::parse_json(body);
    if (auto refused = refuse_body(message)) return write_reply(*refused);
    auto reply = protocol::reply_without_tools(*message);
    if (!reply) return std::move(*message);
    if (reply->empty()) return WrittenReply{.status = 202, .body = {}};
    return WrittenReply{.status = 200, .body = std::move(*reply)};
}

HttpReply answer_message(McpToolHandler& handler, const Headers& headers, const Json& message,
                         const ConnectionGone& connection_gone) {
    auto pid_text = header_str(headers, "x-corvexa-client-pid");
    std::optional<std::uint32_t> pid = pid_text ? parse_client_pid(*pid_text) : std::nullopt;
    Caller caller = handler.resolve_caller(header_str(headers, "x-corvexa-session-token"), pid,
                                           header_str(headers, "x-corvexa-client-key"));
    if (auto* outside = std::get_if<Caller::External>(&caller.who)) outside->connection_gone = connection_gone;
    auto reply = protocol::handle_message(message, handler, caller);
    if (!reply) return HttpReply{.status = 202, .body = std::nullopt};
    return HttpReply{.status = 200, .body = std::move(*reply)};
}

HttpReply handle_request(McpToolHandler& handler, std::string_view secret, std::uint16_t port, std::string_view method,
                         std::string_view path, const Headers& headers, std::string_view body,
                         const ConnectionGone& connection_gone) {
    if (auto refused = check_request(secret, port, method, path, headers)) return std::move(*refused);
    if (body.size() > kBodyLimit) return error_reply(413, "Request too large");
    auto message = model::parse_json(body);
    if (auto refused = refuse_body(message)) return std::move(*refused);
    return answer_message(handler, headers, *message, connection_gone);
}

}  // namespace corvexa::mcp::server
