/*
 * Checks the head of one HTTP request against a fixed sequence of refusals, works out the caller
 * from its headers, and turns a JSON-RPC body into a status and a body. Templates over the field
 * container give owned header pairs and spans of http::Field the same rules; most public functions
 * are thin wrappers round them. handle_request and handle_request_later run the whole path: guard,
 * size, parse, caller, reply. The answer functions run single stages without the guard, so
 * check_request has to come before them. Nothing is kept here between calls.
 */
#include "mcp/http_request.h"

#include <array>
#include <charconv>
#include <cstring>
#include <iterator>

#include "common/text.h"
#include "common/utf8.h"

namespace corvexa::mcp::server {

namespace {

// Folds A to Z only, whatever the locale; other bytes, those above 127 included, come back
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The value passes only when the scan reaches its end, so one refused byte anywhere rejects the
// whole value instead of shortening it.
bool visible_ascii(std::string_view value) {
    return common::plain_ascii_end(value.data(), value.data() + value.size(), true) == value.data() + value.size();
}

// A fixed set of six characters, unlike std::isspace, which follows the locale and is undefined
// for a negative char.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the same bytes, so it lives no longer than they do; text of nothing
// but spaces gives an empty view.
std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// These overloads are all the templates below need to read either field type. The views point into
// the field, which must outlive them.
std::string_view field_name(const std::pair<std::string, std::string>& field) { return field.first; }
std::string_view field_value(const std::pair<std::string, std::string>& field) { return field.second; }
std::string_view field_name(const http::Field& field) { return field.name; }
std::string_view field_value(const http::Field& field) { return field.value; }

// Asks for presence alone: a field whose value field_str would refuse still counts here.
template <class Fields>
bool has_field(const Fields& fields, std::string_view name) {
    for (const auto& field : fields) {
        if (equals_ignoring_case(field_name(field), name)) return true;
    }
    return false;
}

// header_str's value, not copied.
template <class Fields>
std::optional<std::string_view> field_str(const Fields& fields, std::string_view name) {
    for (const auto& field : fields) {
        if (!equals_ignoring_case(field_name(field), name)) continue;
        // The first field of that name decides. A refused value ends the search, so a later
        // duplicate never takes its place.
        if (!visible_ascii(field_value(field))) return std::nullopt;
        return field_value(field);
    }
    return std::nullopt;
}

// The first field of each of `names` (matched without regard to case), found in one pass over the
// fields; null for a name that is not there.
template <class Fields, std::size_t N>
auto first_of_each(const Fields& fields, const std::array<std::string_view, N>& names) {
    // Starts with all pointers null, which the loop reads as "not seen yet". The pointers lead
    // into `fields`, so the container must stay alive and unchanged while they are used.
    std::array<const typename Fields::value_type*, N> found{};
    for (const auto& field : fields) {
        const std::string_view name = field_name(field);
        for (std::size_t i = 0; i < N; ++i) {
            // The null test keeps the first of several fields with one name. The size test is made
            // again in equals_ignoring_case; here it drops names of another length without a call.
            if (found[i] == nullptr && name.size() == names[i].size() && equals_ignoring_case(name, names[i])) {
                found[i] = &field;
            }
        }
    }
    return found;
}

// field_str's value of a field `first_of_each` found.
template <class Field>
std::optional<std::string_view> text_of(const Field* field) {
    // An absent field and one with a refused value look the same to the caller; whoever must tell
    // them apart has to test the pointer.
    if (field == nullptr || !visible_ascii(field_value(*field))) return std::nullopt;
    return field_value(*field);
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(std::in_place, *text) : std::nullopt;
}

// host_header_ok without a string made for the host or for either name it may carry.
bool host_ok(std::optional<std::string_view> host, std::uint16_t port) {
    if (!host) return false;
    // The longest port, 65535, has five digits, so eight characters always suffice and the error
    // code of to_chars needs no check.
    char digits[8];
    auto written = std::to_chars(std::begin(digits), std::end(digits), port);
    const std::string_view port_text(digits, static_cast<std::size_t>(written.ptr - digits));
    for (std::string_view name : {std::string_view("127.0.0.1:"), std::string_view("localhost:")}) {
        // For port 8080, "localhost:8080" must be exactly 10 + 4 characters. Testing the size
        // first keeps both substr calls in range and turns away a bare "localhost" or anything
        // after the port. The digits are compared as text, so "localhost:08080" fails too.
        if (host->size() == name.size() + port_text.size() && equals_ignoring_case(host->substr(0, name.size()), name) &&
            host->substr(name.size()) == port_text) {
            return true;
        }
    }
    return false;
}

// Trimmed token against the secret; the time depends on the length only.
bool token_ok(std::string_view token, std::string_view secret) {
    // Header values are visible ASCII here, so the Unicode trim is the ASCII one.
    std::string_view trimmed = trim_ascii(token);
    // Both loops index the token by the secret's size, so the sizes must be equal before they run.
    if (trimmed.size() != secret.size()) return false;
    // Eight bytes at a time, every byte looked at whatever the first difference.
    std::uint64_t difference = 0;
    std::size_t i = 0;
    // A 43-byte secret takes five rounds here for bytes 0 to 39, and the loop after it takes bytes
    // 40 to 42. memcpy reads the words without asking for aligned addresses.
    for (; i + 8 <= secret.size(); i += 8) {
        std::uint64_t a = 0, b = 0;
        std::memcpy(&a, trimmed.data() + i, 8);
        std::memcpy(&b, secret.data() + i, 8);
        // Differing bits are gathered with OR and never cleared, so a mismatch in an early word
        // survives to the final test without leaving the loop.
        difference |= a ^ b;
    }
    for (; i < secret.size(); ++i) difference |= static_cast<unsigned char>(trimmed[i] ^ secret[i]);
    return difference == 0;
}

// The first failing test picks the reply, so a GET on another path gets 404, not 405. Path and
// method are compared exactly: "/mcp/" and "post" are refused. No value means that the request
// passes.
template <class Fields>
std::optional<HttpReply> check_fields(std::string_view secret, std::uint16_t port, std::string_view method,
                                      std::string_view path, const Fields& fields) {
    if (path != "/mcp") return error_reply(404, "Not found");
    if (method != "POST") return error_reply(405, "Use POST");
    // The results stand in the order of the names: 0 is origin, 1 host, 2 authorization. A change
    // to the list has to be carried into the indexes below.
    const auto found = first_of_each(fields, std::array<std::string_view, 3>{"origin", "host", "authorization"});
    // Presence alone refuses the request. The value is not looked at, so even an empty Origin
    // gives 403.
    if (found[0] != nullptr) return error_reply(403, "Browser requests are not allowed");
    if (!host_ok(text_of(found[1]), port)) return error_reply(403, "Bad Host header");
    constexpr std::string_view kScheme = "Bearer ";
    auto authorization = text_of(found[2]);
    // The order of the tests matters, as the optional must hold a value before starts_with and
    // substr use it. The scheme is matched with its case and its one space; further spaces round
    // the token are trimmed in token_ok. The three failures share one reply.
    if (!authorization || !authorization->starts_with(kScheme) ||
        !token_ok(authorization->substr(kScheme.size()), secret)) {
        return error_reply(401, "Missing or invalid bearer token");
    }
    return std::nullopt;
}

// Builds the caller that the tool handler sees. The handler decides who it is from the session
// token, the pid and the client key; this function only reads the headers and adds what belongs to
// the connection.
template <class Fields>
Caller resolve_fields(McpToolHandler& handler, const Fields& fields, const ConnectionGone& connection_gone,
                      const ConnectionOwner& owner = {}) {
    const auto found = first_of_each(fields, std::array<std::string_view, 3>{
                                                     "x-corvexa-client-pid", "x-corvexa-session-token", "x-corvexa-client-key"});
    auto pid_text = text_of(found[0]);
    // A pid that is missing or does not parse goes on as none; the request is not refused for it.
    std::optional<std::uint32_t> pid = pid_text ? parse_client_pid(*pid_text) : std::nullopt;
    Caller caller = handler.resolve_connection_caller(owned(text_of(found[1])), pid, owned(text_of(found[2])), owner);
    // The pointer leads into `caller`, so these assignments change the value returned below.
    // Callers of another kind do not get the connection's flag and owner.
    if (auto* outside = std::get_if<Caller::External>(&caller.who)) {
        outside->connection_gone = connection_gone;
        outside->peer = owner;
    }
    return caller;
}

template <class Fields>
WrittenReply answer_fields(McpToolHandler& handler, const Fields& fields, const Json& message,
                           const ConnectionGone& connection_gone, const ConnectionOwner& owner = {},
                           std::string_view id_text = {}) {
    const Caller caller = resolve_fields(handler, fields, connection_gone, owner);
    auto reply = protocol::reply_text(message, handler, caller, id_text);
    // No reply text means there is nothing to answer, hence 202 with an empty body. Whatever text
    // does come back is sent with 200.
    if (!reply) return WrittenReply{.status = 202, .body = {}};
    return WrittenReply{.status = 200, .body = std::move(*reply)};
}

}  // namespace

// A plain object such as {"error":"Use POST"}, not a JSON-RPC error: the refusals that use it are
// given before any message has been parsed, so there is no id to answer.
HttpReply error_reply(std::uint16_t status, std::string_view text) {
    Json body = Json::object();
    body["error"] = std::string(text);
    return HttpReply{.status = status, .body = std::move(body)};
}

bool has_header(const Headers& headers, std::string_view name) { return has_field(headers, name); }

// The view points into the field's own value and is valid only as long as that is.
std::optional<std::string_view> field_text(std::span<const http::Field> fields, std::string_view name) {
    return field_str(fields, name);
}

// Returns a copy, so the result may outlive `headers`.
std::optional<std::string> header_str(const Headers& headers, std::string_view name) {
    return owned(field_str(headers, name));
}

bool host_header_ok(const std::optional<std::string>& host, std::uint16_t port) {
    return host_ok(host ? std::optional<std::string_view>(*host) : std::nullopt, port);
}

bool token_matches(const std::optional<std::string>& token, std::string_view secret) {
    return token && token_ok(*token, secret);
}

std::optional<HttpReply> check_request(std::string_view secret, std::uint16_t port, std::string_view method,
                                       std::string_view path, const Headers& headers) {
    return check_fields(secret, port, method, path, headers);
}

std::optional<HttpReply> check_request(std::string_view secret, std::uint16_t port, std::string_view method,
                                       std::string_view path, std::span<const http::Field> fields) {
    return check_fields(secret, port, method, path, fields);
}

std::optional<std::uint32_t> parse_client_pid(std::string_view text) {
    text = trim_ascii(text);
    // Trimming is done by now and one sign is dropped, so "+42" gives 42, while "++42" and "+ 42"
    // fail in the digit loop and a lone "+" fails as empty.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after every digit keeps the value at 4294967295 or less before the next
        // multiplication, so it never passes 42949672959 and cannot overflow 64 bits, however many
        // digits come.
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
    // The id of an unparsable body is unknown, so the error carries a null id. When this function
    // returns none, the message holds a value and callers may dereference it.
    if (!message) {
        return HttpReply{.status = 400,
                         .body = protocol::error_response(nullptr, protocol::kParseError,
                                                          "Parse error: " + message.error())};
    }
    if (message->is_array()) return HttpReply{.status = 400, .body = protocol::batch_refused()};
    return std::nullopt;
}

}  // namespace

// Each level is checked for presence and type before it is read, so a message of any other shape
// gives none and not an exception.
std::optional<std::string> initialize_client_name(const Json& message) {
    if (!message.is_object()) return std::nullopt;
    auto method = message.find("method");
    auto params = message.find("params");
    if (method == message.end() || *method != "initialize" || params == message.end() || !params->is_object()) {
        return std::nullopt;
    }
    auto info = params->find("clientInfo");
    if (info == params->end() || !info->is_object()) return std::nullopt;
    auto name = info->find("name");
    if (name == info->end() || !name->is_string()) return std::nullopt;
    // Invalid UTF-8 is replaced first, so the cut at 200 counts code points of valid text and
    // splits none.
    return common::truncate_code_points(common::utf8_lossy(name->get_ref<const std::string&>()), 200);
}

std::variant<WrittenReply, Json> answer_without_tools(std::string_view body, std::optional<std::string>* client_name,
                                                     std::string* id_text) {
    // parse_message needs somewhere to write the id even when the caller did not ask for it.
    std::string own_id;
    std::string& written_id = id_text ? *id_text : own_id;
    auto message = protocol::parse_message(body, written_id);
    if (auto refused = refuse_body(message)) return write_reply(*refused);
    // Assigned for every message that gets this far, so one that is no initialize sets it to none;
    // a refused body leaves it untouched. It must be read before the message is moved out below.
    if (client_name) *client_name = initialize_client_name(*message);
    auto reply = protocol::reply_without_tools(*message, written_id);
    // Three outcomes: no value is a tool call, handed back parsed; an empty text needs no answer
    // and becomes 202; any other text is the finished reply.
    if (!reply) return std::move(*message);
    if (reply->empty()) return WrittenReply{.status = 202, .body = {}};
    return WrittenReply{.status = 200, .body = std::move(*reply)};
}

HttpReply answer_message(McpToolHandler& handler, const Headers& headers, const Json& message,
                         const ConnectionGone& connection_gone) {
    const Caller caller = resolve_fields(handler, headers, connection_gone);
    auto reply = protocol::handle_message(message, handler, caller);
    if (!reply) return HttpReply{.status = 202, .body = std::nullopt};
    return HttpReply{.status = 200, .body = std::move(*reply)};
}

WrittenReply answer_message_text(McpToolHandler& handler, const Headers& headers, const Json& message,
                                 const ConnectionGone& connection_gone) {
    return answer_fields(handler, headers, message, connection_gone);
}

WrittenReply answer_message_text(McpToolHandler& handler, std::span<const http::Field> fields, const Json& message,
                                 const ConnectionGone& connection_gone, const ConnectionOwner& owner,
                                 std::string_view id_text) {
    return answer_fields(handler, fields, message, connection_gone, owner, id_text);
}

// Always 200, as quick_call_text gives a text in every case. No connection flag is passed, so an
// outside caller resolved here has an empty one.
WrittenReply answer_quick_call_text(McpToolHandler& handler, std::span<const http::Field> fields,
                                    const protocol::QuickCall& call, const ConnectionOwner& owner, std::string room) {
    const Caller caller = resolve_fields(handler, fields, {}, owner);
    return WrittenReply{.status = 200, .body = protocol::quick_call_text(call, handler, caller, std::move(room))};
}

HttpReply handle_request(McpToolHandler& handler, std::string_view secret, std::uint16_t port, std::string_view method,
                         std::string_view path, const Headers& headers, std::string_view body,
                         const ConnectionGone& connection_gone) {
    if (auto refused = check_request(secret, port, method, path, headers)) return std::move(*refused);
    // Checked before parsing, so an oversized body costs no parse. A body of exactly kBodyLimit
    // bytes still passes.
    if (body.size() > kBodyLimit) return error_reply(413, "Request too large");
    auto message = model::parse_json(body);
    if (auto refused = refuse_body(message)) return std::move(*refused);
    return answer_message(handler, headers, *message, connection_gone);
}

}  // namespace corvexa::mcp::server

namespace corvexa::mcp::server {

void answer_message_later(McpToolHandler& handler, const Headers& headers, const Json& message,
                          const ConnectionGone& connection_gone, Answered answered, const ConnectionOwner& owner,
                          std::string_view id_text) {
    const Caller caller = resolve_fields(handler, headers, connection_gone, owner);
    // The callback may run after this function has returned, so it owns `answered` and refers to
    // no local of this frame.
    protocol::reply_text_later(message, handler, caller, id_text, [answered = std::move(answered)](std::optional<std::string> reply) {
        if (!reply) return answered(WrittenReply{.status = 202, .body = {}});
        answered(WrittenReply{.status = 200, .body = std::move(*reply)});
    });
}

// Every path hands over one reply through `answered`. Refusals do so on the calling thread, before
// this function returns, so the callback must be ready to run at once.
void handle_request_later(McpToolHandler& handler, std::string_view secret, std::uint16_t port,
                          std::string_view method, std::string_view path, const Headers& headers,
                          std::string_view body, const ConnectionGone& connection_gone, Answered answered,
                          const ConnectionOwner& owner) {
    if (auto refused = check_request(secret, port, method, path, headers)) return answered(write_reply(*refused));
    if (body.size() > kBodyLimit) return answered(write_reply(error_reply(413, "Request too large")));
    std::string id_text;
    auto message = protocol::parse_message(body, id_text);
    if (auto refused = refuse_body(message)) return answered(write_reply(*refused));
    // `answered` is moved only here, after the last early return that still calls it.
    answer_message_later(handler, headers, *message, connection_gone, std::move(answered), owner, id_text);
}

}  // namespace corvexa::mcp::server
