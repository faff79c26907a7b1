/*
 * Turns one JSON-RPC message into its reply for ping, initialize, tools/list and tools/call.
 * handle_message builds the reply as a Json value; reply_text and reply_text_later write a tool
 * call's reply straight to text and pass other messages to it. Text is read by parse_message, or
 * by read_quick_call, which takes only a plain call to a tool that never waits and returns nothing
 * for the rest. The id's original text travels beside the message as id_text where a parsed number
 * might be written differently. The ways of writing a reply must keep the same members in the same
 * order.
 */
#include "mcp/protocol.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "mcp/tools/catalogue.h"
#include "model/json_append.h"
#include "model/json_text.h"

namespace corvexa::mcp::protocol {

namespace {

constexpr std::string_view kLatestVersion = "2025-06-18";
constexpr std::array<std::string_view, 3> kKnownVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

constexpr std::string_view kInstructions =
    "Corvexa manages projects, their long-running commands and agent sessions. A skill named "
    "`corvexa-subagents` explains the workflow in detail. Call `whoami` first to learn who you are and what "
    "you may do. Prefer `spawn_subagent` over your own built-in sub-agent mechanism for parallel, "
    "long-running or observable delegated work: the sub-agent becomes a visible Corvexa session the user "
    "can watch and interrupt. Use `wait_for_subagents` to collect results. If you are a sub-agent, you must "
    "call `report_result` with a concise summary when you are done.";

// The checks of a tools/call before its tool runs: the error reply, or none.
std::optional<Json> refuse_call(const Json& id, const Json& params, const Json*& name, const Json*& arguments) {
    // Static because `arguments` may still point here after the return. Otherwise both pointers
    // lead into `params`, which must outlive their use.
    static const Json kNoArguments = Json::object();
    // The type and the key are tested before indexing, since a const value may only be indexed by
    // a key it has.
    name = params.is_object() && params.contains("name") ? &params["name"] : nullptr;
    if (name == nullptr || !name->is_string()) {
        return error_response(id, kInvalidParams, "tools/call needs a string `name`");
    }
    arguments = &kNoArguments;
    // Absent and null arguments both become the empty object, while an array or a string is
    // refused.
    if (auto found = params.find("arguments"); found != params.end() && !found->is_null()) {
        if (!found->is_object()) return error_response(id, kInvalidParams, "`arguments` must be an object");
        arguments = &*found;
    }
    const auto& tool = name->get_ref<const std::string&>();
    // Comes last, so a call with both bad arguments and an unknown tool is told about the
    // arguments.
    if (!tools::is_known_tool(tool)) return error_response(id, kInvalidParams, "Unknown tool '" + tool + "'");
    return std::nullopt;
}

Json tools_call(const Json& id, const Json& params, McpToolHandler& handler, const Caller& caller) {
    const Json* name = nullptr;
    const Json* arguments = nullptr;
    // When refuse_call returns none it has set both pointers, so they can be dereferenced from
    // here on.
    if (auto refused = refuse_call(id, params, name, arguments)) return std::move(*refused);
    auto outcome = handler.call_tool(name->get_ref<const std::string&>(), *arguments, caller);
    // A tool that fails still gives a JSON-RPC success: its message goes into the result with
    // isError set, and the `error` member is left to requests that reached no tool.
    return success_response(id, outcome ? tool_result(std::move(*outcome)) : tool_error_result(outcome.error()));
}

// The id as the reply gives it back: its own text when the request's is kept, else its value.
void append_id(std::string& out, const Json& id, std::string_view id_text) {
    if (id_text.empty() && id.is_number_integer()) {
        // An integer's compact text is its digits.
        char digits[24];
        // Unsigned ids are read as unsigned because one above 9223372036854775807 does not fit the
        // signed type. The buffer is large enough for both: the longest texts,
        // 18446744073709551615 and -9223372036854775808, take 20 characters.
        const auto written = id.is_number_unsigned()
                                 ? std::to_chars(std::begin(digits), std::end(digits), id.get<std::uint64_t>())
                                 : std::to_chars(std::begin(digits), std::end(digits), id.get<std::int64_t>());
        // to_chars writes no terminator, so the length comes from the end pointer.
        out.append(digits, static_cast<std::size_t>(written.ptr - digits));
        return;
    }
    if (id_text.empty()) return model::append_compact(out, id);
    out.append(id_text);
}

// tools_call's reply as written by write_compact: success_response's members in their order around
// tool_result's, the structured value written pretty for the text and compact as itself.
std::string tool_reply_text(const Json& id, std::string_view id_text, Result<Json> outcome, std::string out = {}) {
    // A failed outcome takes the longer way through a Json value, and the room passed in `out` is
    // not used.
    if (!outcome) return write_reply_text(success_response(id, tool_error_result(outcome.error())), id_text);
    Json wrapped;
    // The structured value must be an object, so a list such as [1,2] becomes {"result":[1,2]},
    // just as tool_result does it.
    if (!outcome->is_object()) {
        wrapped = Json::object();
        wrapped["result"] = std::move(*outcome);
    }
    // Bound by reference so that a large object is written without being copied first.
    const Json& structured = outcome->is_object() ? *outcome : wrapped;
    constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
    constexpr std::string_view kContent = R"(,"result":{"content":[{"type":"text","text":)";
    constexpr std::string_view kStructured = R"(}],"structuredContent":)";
    // `out` may come with the buffer of an earlier reply: its text is dropped and its room used
    // again.
    out.clear();
    out.reserve(2048);
    out.append(kHead);
    append_id(out, id, id_text);
    out.append(kContent);
    // The value is walked once: its pretty text goes in escaped as it is written, and its compact
    // text, made in the same walk, follows it. The compact text's room is kept by the thread.
    thread_local std::string compact;
    compact.clear();
    model::append_pretty_string_and_compact(out, compact, structured);
    // This piece closes the one content entry and its array; the two braces at the end close the
    // result and then the reply.
    out.append(kStructured);
    out.append(compact);
    out.append("}}");
    // A large answer's room is not kept beyond it.
    if (compact.capacity() > 64 * 1024) std::string().swap(compact);
    return out;
}

// Makes the same checks as tools_call through refuse_call, so both ways refuse a bad call with the
// same message.
std::string tools_call_text(const Json& id, std::string_view id_text, const Json& params, McpToolHandler& handler,
                            const Caller& caller) {
    const Json* name = nullptr;
    const Json* arguments = nullptr;
    if (auto refused = refuse_call(id, params, name, arguments)) return write_reply_text(*refused, id_text);
    return tool_reply_text(id, id_text, handler.call_tool(name->get_ref<const std::string&>(), *arguments, caller));
}

// handle_message's way to a tools/call: an object with an id and that method; its params, absent or
// null read as an empty object.
const Json* tools_call_params(const Json& message) {
    // Static because the caller gets a pointer to it; any other non-null answer points into
    // `message`.
    static const Json kNoParams = Json::object();
    if (!message.is_object()) return nullptr;
    auto id = message.find("id");
    auto method = message.find("method");
    // A call without an id is a notification and a method that is no string is malformed. Both
    // give null here, which leaves them to handle_message.
    if (id == message.end() || method == message.end() || !method->is_string() ||
        method->get_ref<const std::string&>() != "tools/call") {
        return nullptr;
    }
    auto params = message.find("params");
    return params != message.end() && !params->is_null() ? &*params : &kNoParams;
}

// The id a notifications/cancelled names, when the message is one.
const Json* cancelled_call(const Json& message) {
    // With an id the message is a request, whatever its method says, so handle_message answers
    // "Method not found" and cancels nothing.
    if (!message.is_object() || message.contains("id")) return nullptr;
    auto method = message.find("method");
    auto params = message.find("params");
    if (method == message.end() || *method != "notifications/cancelled" || params == message.end() ||
        !params->is_object()) {
        return nullptr;
    }
    auto request_id = params->find("requestId");
    return request_id != params->end() && (request_id->is_string() || request_id->is_number()) ? &*request_id
                                                                                                 : nullptr;
}

// Stands in for the handler where none is reached.
class NoTools final : public McpToolHandler {
public:
    Caller resolve_caller(const std::optional<std::string>&, std::optional<std::uint32_t> pid,
                          const std::optional<std::string>& key) override {
        return Caller::external(pid, key);
    }
    // reply_without_tools returns before handle_message for a tools/call with an id, and one
    // without an id runs nothing, so this only completes the interface.
    Result<Json> call_tool(const std::string&, const Json&, const Caller&) override {
        return fail(std::string("Internal error"));
    }
};

// {"tools": [...]}, written once.
const std::string& tools_list_result_text() {
    // Initialised once even when threads arrive together, and only read afterwards. The tool list
    // must therefore stay the same for the life of the process, which agrees with `listChanged`
    // being false.
    static const std::string text = [] {
        Json result = Json::object();
        result["tools"] = Json(tools::tool_list());
        return model::write_compact(result);
    }();
    return text;
}

}  // namespace

// tool_reply_text and the tools/list branch of reply_without_tools write this member order by
// hand, so a change here has to be made there too.
Json success_response(Json id, Json result) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["result"] = std::move(result);
    return reply;
}

// `id` is null where no request id can be given back, as for a batch or a message that is no
// object.
Json error_response(Json id, std::int64_t code, const std::string& message) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = message;
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = std::move(id);
    reply["error"] = std::move(error);
    return reply;
}

Json initialize_result(const Json& params) {
    // A client that asks for a listed version gets that one: "2024-11-05" is answered with
    // "2024-11-05". An unlisted version, or none, leaves the latest, and the client decides
    // whether it can go on.
    std::string_view version = kLatestVersion;
    if (auto asked = params.find("protocolVersion"); asked != params.end() && asked->is_string()) {
        const auto& text = asked->get_ref<const std::string&>();
        for (auto known : kKnownVersions) {
            if (text == known) version = known;
        }
    }
    Json tools_capability = Json::object();
    tools_capability["listChanged"] = false;
    Json capabilities = Json::object();
    capabilities["tools"] = std::move(tools_capability);
    Json server = Json::object();
    server["name"] = "corvexa";
    server["version"] = CORVEXA_VERSION;
    Json result = Json::object();
    result["protocolVersion"] = std::string(version);
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(server);
    result["instructions"] = std::string(kInstructions);
    return result;
}

// The value goes out twice, as pretty text in `content` and as itself in `structuredContent`. A
// value that is no object is wrapped, so 5 becomes {"result":5} in both places.
Json tool_result(Json value) {
    Json structured = Json::object();
    if (value.is_object()) {
        structured = std::move(value);
    } else {
        structured["result"] = std::move(value);
    }
    Json text = Json::object();
    text["type"] = "text";
    // Must be written before `structured` is moved into the result below.
    text["text"] = model::write_pretty(structured);
    Json result = Json::object();
    result["content"] = Json::array({std::move(text)});
    result["structuredContent"] = std::move(structured);
    return result;
}

Json tool_error_result(const std::string& message) {
    Json text = Json::object();
    text["type"] = "text";
    text["text"] = message;
    Json result = Json::object();
    result["content"] = Json::array({std::move(text)});
    result["isError"] = true;
    return result;
}

Json batch_refused() {
    return error_response(nullptr, kInvalidRequest, "Batches are not supported; send one JSON-RPC message per request");
}

// Only sorts messages: a malformed call is simply not quick, and its error comes from the ordinary
// handling.
bool is_quick_call(const Json& message) {
    if (!message.is_object()) return false;
    auto method = message.find("method");
    auto params = message.find("params");
    if (method == message.end() || *method != "tools/call" || params == message.end() || !params->is_object()) {
        return false;
    }
    auto name = params->find("name");
    return name != params->end() && name->is_string() && tools::never_waits(name->get_ref<const std::string&>());
}

namespace {

// The value of a message's id member, and its text when the reply is to give that back as it is (a
// number the writer would write otherwise); a number beyond a double's range is read, its value an
// infinity, since only its text is given back.
bool read_id(model::JsonTextReader& reader, std::string_view text, Json& id, std::string& id_text) {
    // When the key is repeated the last id counts. Clearing first means that {"id":1.50,"id":2}
    // does not answer 2 with the text of 1.50.
    id_text.clear();
    const int next = reader.peek_token();
    // A minus sign or a digit starts a number. Strings, null and other values need no text of
    // their own and take the ordinary reading.
    if (next != '-' && (next < '0' || next > '9')) return reader.parse_value(&id);
    const std::size_t start = reader.offset();
    model::JsonNumber number;
    if (!reader.parse_number(number, model::JsonTextReader::Range::Unbounded)) return false;
    switch (number.kind) {
        case model::JsonNumber::Kind::Unsigned: id = number.unsigned_value; break;
        case model::JsonNumber::Kind::Signed: id = number.signed_value; break;
        case model::JsonNumber::Kind::Float:
            // For 1.50 the value is 1.5 and the text kept is "1.50"; for 1e400 the value is an
            // infinity and only the text can be given back.
            id = number.float_value;
            // An integer is written as it reads; any other number keeps its own digits.
            id_text.assign(text.substr(start, reader.offset() - start));
            break;
    }
    return true;
}

}  // namespace

Result<Json> parse_message(std::string_view text, std::string& id_text) {
    id_text.clear();
    model::JsonTextReader reader(text);
    Json message;
    // An array or a bare value has no id member to keep, so it is read whole; handle_message then
    // refuses it as an invalid request.
    if (reader.peek_token() != '{') {
        if (!reader.parse_value(&message) || !reader.end_document()) return fail(reader.error_text());
        return message;
    }
    // parse_value's reading of an object, but for the id: the same failures at the same places, a
    // repeated key's last value kept at its first place.
    if (!reader.enter()) return fail(reader.error_text());
    reader.eat();
    message = Json::object();
    bool first = true;
    std::string key;
    for (;;) {
        bool has = false;
        if (!reader.next_key(first, has, key)) return fail(reader.error_text());
        if (!has) break;
        if (!reader.object_colon()) return fail(reader.error_text());
        Json member;
        // Only the message's own id is read this way; an "id" inside params is an ordinary value.
        const bool read = key == "id" ? read_id(reader, text, member, id_text) : reader.parse_value(&member);
        if (!read) return fail(reader.error_text());
        message[key] = std::move(member);
    }
    reader.leave();
    if (!reader.end_object() || !reader.end_document()) return fail(reader.error_text());
    return message;
}

std::string write_reply_text(const Json& reply, std::string_view id_text) {
    // An empty id_text means that the id's value can be written as usual. Otherwise the members
    // are written one by one, in the reply's order, so that the id's text can take the place of
    // its value.
    if (id_text.empty() || !reply.is_object()) return model::write_compact(reply);
    std::string out;
    out.push_back('{');
    for (const auto& [key, member] : reply.items()) {
        // The opening brace alone makes the size 1, so the first member gets no comma.
        if (out.size() > 1) out.push_back(',');
        model::append_string(out, key);
        out.push_back(':');
        if (key == "id") {
            // Goes in without quotes or escapes, so id_text has to be a JSON token already, as the
            // number text from read_id is.
            out.append(id_text);
        } else {
            model::append_compact(out, member);
        }
    }
    out.push_back('}');
    return out;
}

namespace {

// A string member's value; false when the value is no string or does not read.
bool read_string(model::JsonTextReader& reader, std::string& out) {
    // The opening quote is tested and eaten here because parse_string begins after it.
    if (reader.peek_token() != '"') return false;
    reader.eat();
    return reader.parse_string(out);
}

// Whether the value at `at` of `text` is an empty object, spaces inside it allowed.
bool empty_object_at(std::string_view text, std::size_t at) {
    // `at` must lie inside the text, which holds after a token was seen there. "{ }" gives true,
    // "{1}" and "null" give false, and text that ends after the brace finds nothing and gives
    // false.
    const auto inside = text.find_first_not_of(" \t\n\r", at + 1);
    return text[at] == '{' && inside != std::string_view::npos && text[inside] == '}';
}

// The call's params: a name and, absent or null, no arguments; any other member is read past, as
// refuse_call never looks at it. Empty arguments are the call's own, and no value is made of them.
bool read_call_params(model::JsonTextReader& reader, std::string_view text, QuickCall& call) {
    if (reader.peek_token() != '{' || !reader.enter()) return false;
    reader.eat();
    bool first = true, has = false, named = false, given = false;
    std::string key;
    for (;;) {
        if (!reader.next_key(first, has, key)) return false;
        if (!has) break;
        if (!reader.object_colon()) return false;
        if (key == "name") {
            // A second `name` ends the quick reading, whereas parse_message would keep the last
            // value.
            if (named || !read_string(reader, call.name)) return false;
            named = true;
        } else if (key == "arguments") {
            if (given) return false;
            given = true;
            const int next = reader.peek_token();
            // Other types are declined without an error here; refuse_call has the message for
            // them.
            if (next != '{' && next != 'n') return false;
            if (empty_object_at(text, reader.offset())) {
                if (!reader.parse_value(nullptr)) return false;
                continue;
            }
            Json value;
            if (!reader.parse_value(&value)) return false;
            // A null leaves call.arguments as it was, the same as leaving the member out.
            if (!value.is_null()) call.arguments = std::move(value);
        } else if (!reader.parse_value(nullptr)) {
            return false;
        }
    }
    reader.leave();
    return named && reader.end_object();
}

}  // namespace

// An empty answer only means that this reading declines, not that the message is wrong: another
// method, a repeated or missing member and broken JSON all end the same way. Such text needs
// parse_message to get its proper reply or error.
std::optional<QuickCall> read_quick_call(std::string_view text) {
    model::JsonTextReader reader(text);
    if (reader.peek_token() != '{' || !reader.enter()) return std::nullopt;
    reader.eat();
    QuickCall call;
    bool first = true, has = false, with_id = false, with_method = false, with_params = false;
    std::string key;
    std::string method;
    for (;;) {
        if (!reader.next_key(first, has, key)) return std::nullopt;
        if (!has) break;
        if (!reader.object_colon()) return std::nullopt;
        bool read = false;
        if (key == "id") {
            // The flag is tested before reading, so a second id stops the reading instead of
            // replacing the first.
            read = !with_id && read_id(reader, text, call.id, call.id_text);
            with_id = true;
        } else if (key == "method") {
            // The comparison runs only after the string was read, and another method ends the
            // reading at once, before the rest of the text is parsed.
            read = !with_method && read_string(reader, method) && method == "tools/call";
            with_method = true;
        } else if (key == "params") {
            read = !with_params && read_call_params(reader, text, call);
            with_params = true;
        } else {
            // handle_message reads no other member of a message with a method.
            read = reader.parse_value(nullptr);
        }
        if (!read) return std::nullopt;
    }
    reader.leave();
    if (!reader.end_object() || !reader.end_document()) return std::nullopt;
    // Members may come in any order, with params before the method, so completeness and the tool's
    // name are judged only after the whole message has been read.
    if (!with_id || !with_method || !with_params || !tools::never_waits(call.name)) return std::nullopt;
    return call;
}

std::string quick_call_text(const QuickCall& call, McpToolHandler& handler, const Caller& caller, std::string room) {
    // The one check of refuse_call still open: read_quick_call has already made sure of the name
    // and the arguments.
    if (!tools::is_known_tool(call.name)) {
        return write_reply_text(error_response(call.id, kInvalidParams, "Unknown tool '" + call.name + "'"), call.id_text);
    }
    return tool_reply_text(call.id, call.id_text, handler.call_tool(call.name, call.arguments, caller), std::move(room));
}

// There are three outcomes: nothing when the message needs the real handler, an empty string when
// it gets no answer, as for a notification, and otherwise the reply's text.
std::optional<std::string> reply_without_tools(const Json& message, std::string_view id_text) {
    // A cancellation reaches the handler, which withdraws what still waits of the call.
    if (cancelled_call(message) != nullptr) return std::nullopt;
    if (message.is_object()) {
        auto id = message.find("id");
        auto method = message.find("method");
        if (id != message.end() && method != message.end() && method->is_string()) {
            const auto& name = method->get_ref<const std::string&>();
            if (name == "tools/call") return std::nullopt;
            if (name == "tools/list") {
                // success_response's members in its order, the result's text as written once.
                constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
                constexpr std::string_view kResult = R"(,"result":)";
                const auto& result = tools_list_result_text();
                std::string out;
                // The 32 is room for the id and the 1 for the closing brace; a longer id only
                // makes the string grow.
                out.reserve(kHead.size() + 32 + kResult.size() + result.size() + 1);
                out.append(kHead);
                append_id(out, *id, id_text);
                out.append(kResult).append(result).push_back('}');
                return out;
            }
        }
    }
    NoTools none;
    // Tool calls and cancellations were sent back above, and no other message uses the caller, so
    // an external one without pid or key will do.
    auto reply = handle_message(message, none, Caller::external(std::nullopt, std::nullopt));
    return reply ? write_reply_text(*reply, id_text) : std::string();
}

// Here an empty optional means that nothing is to be sent, unlike in reply_without_tools, where it
// asks for the handler.
std::optional<std::string> reply_text(const Json& message, McpToolHandler& handler, const Caller& caller,
                                      std::string_view id_text) {
    if (const Json* params = tools_call_params(message)) {
        // A non-null `params` proves that `message` is an object with an id, so the const index
        // finds its key.
        return tools_call_text(message["id"], id_text, *params, handler, caller);
    }
    auto reply = handle_message(message, handler, caller);
    if (!reply) return std::nullopt;
    return write_reply_text(*reply, id_text);
}

// For anything but an accepted tool call, `done` runs before this returns. For an accepted one it
// runs when the handler delivers the outcome.
void reply_text_later(const Json& message, McpToolHandler& handler, const Caller& caller, std::string_view id_text,
                      std::function<void(std::optional<std::string>)> done) {
    const Json* params = tools_call_params(message);
    if (params == nullptr) return done(reply_text(message, handler, caller, id_text));
    const Json& id = message["id"];
    const Json* name = nullptr;
    const Json* arguments = nullptr;
    if (auto refused = refuse_call(id, *params, name, arguments)) return done(write_reply_text(*refused, id_text));
    // The callback owns copies of the id and its text, since `message` and the viewed text may be
    // gone when it runs. The compact id passed beside it has the form that handle_message gives to
    // cancel.
    handler.call_tool_later(name->get_ref<const std::string&>(), *arguments, caller, model::write_compact(id),
                            [id = id, id_text = std::string(id_text), done = std::move(done)](Result<Json> outcome) {
                                done(tool_reply_text(id, id_text, std::move(outcome)));
                            });
}

std::optional<Json> handle_message(const Json& message, McpToolHandler& handler, const Caller& caller) {
    if (!message.is_object()) return error_response(nullptr, kInvalidRequest, "Expected a single JSON-RPC message object");
    auto id_member = message.find("id");
    const bool has_id = id_member != message.end();
    auto method_member = message.find("method");
    if (method_member == message.end() || !method_member->is_string()) {
        // An id with `result` or `error` but no method is a response, which gets no answer, and
        // without an id there is nothing to address one to. {"id":5} alone is answered with
        // "Missing method".
        if (!has_id || message.contains("result") || message.contains("error")) return std::nullopt;
        return error_response(*id_member, kInvalidRequest, "Missing method");
    }
    // A notification is never answered and runs nothing, whatever its method; a cancellation
    // withdraws what of its call still waits for the user.
    if (!has_id) {
        // The id is passed as compact JSON, so the number 7 and the string "7" name different
        // calls.
        if (const Json* call = cancelled_call(message)) handler.cancel(caller, model::write_compact(*call));
        return std::nullopt;
    }
    const Json& id = *id_member;
    Json params = Json::object();
    // Null counts as absent, as in tools_call_params. Other types are kept so that each method can
    // refuse them itself.
    if (auto found = message.find("params"); found != message.end() && !found->is_null()) params = *found;

    const auto& method = method_member->get_ref<const std::string&>();
    if (method == "ping") return success_response(id, Json::object());
    if (method == "initialize") {
        if (!params.is_object()) return error_response(id, kInvalidParams, "params must be an object");
        return success_response(id, initialize_result(params));
    }
    // reply_without_tools writes this same reply from its stored text, so the two have to stay
    // alike.
    if (method == "tools/list") {
        Json result = Json::object();
        result["tools"] = Json(tools::tool_list());
        return success_response(id, std::move(result));
    }
    if (method == "tools/call") return tools_call(id, params, handler, caller);
    return error_response(id, kMethodNotFound, "Method not found: " + method);
}

}  // namespace corvexa::mcp::protocol
