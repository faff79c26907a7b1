#pragma once

// What the MCP endpoint answers to one HTTP request, as pure functions of the request's parts: the
// guard (path, method, Origin, Host, bearer secret) that runs on the headers before any byte of
// the body is read, and the processing of one JSON-RPC message from the body. The socket side
// lives in mcp/server.h.

#include <memory>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/server.h"
#include "mcp/protocol.h"

namespace corvexa::mcp::server {

inline constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

// Header names as sent (matched without regard to case), values as raw bytes, in arrival order.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    std::uint16_t status = 200;
    std::optional<Json> body;  // none: an empty body (a notification's 202)
};

// {"error": text} with `status`.
[[nodiscard]] HttpReply error_reply(std::uint16_t status, std::string_view text);

// The first value of `name`, or none when absent or holding bytes other than visible ASCII and tabs.
[[nodiscard]] std::optional<std::string> header_str(const Headers& headers, std::string_view name);
[[nodiscard]] bool has_header(const Headers& headers, std::string_view name);
// header_str's rule on the fields of a request's head, copying nothing.
[[nodiscard]] std::optional<std::string_view> field_text(std::span<const http::Field> fields, std::string_view name);

// "127.0.0.1:PORT" or "localhost:PORT" (ASCII case folded, nothing trimmed).
[[nodiscard]] bool host_header_ok(const std::optional<std::string>& host, std::uint16_t port);
// Trimmed token against the secret; the time depends on the length only.
[[nodiscard]] bool token_matches(const std::optional<std::string>& token, std::string_view secret);

// The refusal of the guard, or none when the request may pass; checks in order: path "/mcp" (404),
// POST (405), no Origin (403), Host (403), "Bearer " secret (401).
[[nodiscard]] std::optional<HttpReply> check_request(std::string_view secret, std::uint16_t port,
                                                     std::string_view method, std::string_view path,
                                                     const Headers& headers);
// The same on the fields of a request's head as they are, copying none.
[[nodiscard]] std::optional<HttpReply> check_request(std::string_view secret, std::uint16_t port,
                                                     std::string_view method, std::string_view path,
                                                     std::span<const http::Field> fields);

// The guard again, the body's size, the JSON-RPC message, the caller headers and the reply.
// `connection_gone`, when given, is the flag of the connection the call came on: an outside
// caller's wait for the user's approval ends when it is set.
using ConnectionGone = std::shared_ptr<const std::atomic<bool>>;
// Who the system says holds the connection (mcp/peer_identity.h), for an outside caller.
using ConnectionOwner = std::shared_ptr<const sessions::PeerIdentity>;
[[nodiscard]] HttpReply handle_request(McpToolHandler& handler, std::string_view secret, std::uint16_t port,
                                       std::string_view method, std::string_view path, const Headers& headers,
                                       std::string_view body, const ConnectionGone& connection_gone = {});

// A reply as it is sent: the compact text of its JSON body, "" for none.
struct WrittenReply {
    std::uint16_t status = 200;
    std::string body;
};
[[nodiscard]] WrittenReply write_reply(const HttpReply& reply);

// The body of a request whose head passed the guard, decided where that is quick: a message that
// calls no tool is answered here (quickly, without the handler), with the bytes `handle_request`
// answers; a tool call comes back parsed, for `answer_message`.
// `client_name`, when given, gets the client's name of an initialize; `id_text`, the id's text to
// answer a tool call with (protocol::parse_message).
[[nodiscard]] std::variant<WrittenReply, Json> answer_without_tools(std::string_view body,
                                                                   std::optional<std::string>* client_name = nullptr,
                                                                   std::string* id_text = nullptr);
// The caller from the headers, then the reply to one parsed message.
[[nodiscard]] HttpReply answer_message(McpToolHandler& handler, const Headers& headers, const Json& message,
                                       const ConnectionGone& connection_gone = {});
// `answer_message`'s reply as written by `write_reply`, written once (protocol::reply_text).
[[nodiscard]] WrittenReply answer_message_text(McpToolHandler& handler, const Headers& headers, const Json& message,
                                               const ConnectionGone& connection_gone = {});
[[nodiscard]] WrittenReply answer_message_text(McpToolHandler& handler, std::span<const http::Field> fields,
                                               const Json& message, const ConnectionGone& connection_gone = {},
                                               const ConnectionOwner& owner = {}, std::string_view id_text = {});
// The same for a call read straight from the request's text (protocol::read_quick_call).
[[nodiscard]] WrittenReply answer_quick_call_text(McpToolHandler& handler, std::span<const http::Field> fields,
                                                  const protocol::QuickCall& call, const ConnectionOwner& owner = {},
                                                  std::string room = {});

// `answer_message_text` and `handle_request` (its reply as written), handed to `answered` at once or,
// for a call that waits for the user, later from another thread.
using Answered = std::function<void(WrittenReply)>;
void answer_message_later(McpToolHandler& handler, const Headers& headers, const Json& message,
                          const ConnectionGone& connection_gone, Answered answered, const ConnectionOwner& owner = {},
                          std::string_view id_text = {});
void handle_request_later(McpToolHandler& handler, std::string_view secret, std::uint16_t port,
                          std::string_view method, std::string_view path, const Headers& headers,
                          std::string_view body, const ConnectionGone& connection_gone, Answered answered,
                          const ConnectionOwner& owner = {});

// The name an "initialize" gives its client (params.clientInfo.name), when the body is one.
[[nodiscard]] std::optional<std::string> initialize_client_name(const Json& message);

// The client pid header's value: trimmed decimal, one leading "+" allowed, at most 4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_client_pid(std::string_view text);

}  // namespace corvexa::mcp::server
