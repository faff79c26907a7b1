#pragma once

// JSON-RPC 2.0 handling of the MCP endpoint: one decoded message in, the reply (or none) out.
//
// Stateless and lock-free: the HTTP endpoint and the stdio relay call it from many threads at once.
// It answers "ping", "initialize", "tools/list" and "tools/call"; notifications and the client's own
// responses get no reply; every protocol problem becomes an error reply, never a failure. A tool's
// failure is a tool result with "isError" true inside a success reply.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "model/json.h"
#include "sessions/session_tokens.h"

namespace corvexa::mcp {

using Json = model::Json;
using sessions::Caller;

// Every way a call waiting for the user stops being answerable; each withdraws the call, and nothing
// of it is carried out. `Count` is their number: whatever stops the server or drops a connection
// names one of these.
enum class WaitEnd : std::uint8_t {
    ConnectionClosed,  // the caller's connection ended (either side closed it)
    CallerEnded,       // the process holding the connection, or the agent it runs for, ended
    Cancelled,         // the caller cancelled the call (notifications/cancelled)
    ServerStopped,     // the MCP server was turned off (or off and on again)
    ProgramQuit,       // the program quits
    Count,
};

// What answers tool calls: the application's handler, or the relay's offline one. Shared across
// the request threads, so both operations must be safe to call concurrently.
class McpToolHandler {
public:
    virtual ~McpToolHandler() = default;
    [[nodiscard]] virtual Caller resolve_caller(const std::optional<std::string>& session_token,
                                                std::optional<std::uint32_t> client_pid,
                                                const std::optional<std::string>& client_key) = 0;
    // The same for a call that came on a connection of the endpoint; `holder` is who the system says
    // holds it (none: not known). A handler that knows sessions trusts a session token only from
    // one of that session's running processes; one that knows none has nothing to check.
    [[nodiscard]] virtual Caller resolve_connection_caller(const std::optional<std::string>& session_token,
                                                           std::optional<std::uint32_t> client_pid,
                                                           const std::optional<std::string>& client_key,
                                                           const std::shared_ptr<const sessions::PeerIdentity>& holder) {
        (void)holder;
        return resolve_caller(session_token, client_pid, client_key);
    }
    // `arguments` is always an object here.
    [[nodiscard]] virtual Result<Json> call_tool(const std::string& name, const Json& arguments,
                                                 const Caller& caller) = 0;
    // `call_tool`'s outcome handed to `done`, at once or later from another thread (a call that waits
    // for the user holds no thread meanwhile). `call_id` is the request's JSON-RPC id, written
    // compactly, for `cancel`.
    using ToolDone = std::function<void(Result<Json>)>;
    virtual void call_tool_later(const std::string& name, const Json& arguments, const Caller& caller,
                                 const std::string& call_id, ToolDone done) {
        (void)call_id;
        done(call_tool(name, arguments, caller));
    }
    // The caller cancelled its call `call_id` (notifications/cancelled): what still waits of it is
    // withdrawn. Nothing to withdraw by default.
    virtual void cancel(const Caller& caller, const std::string& call_id) {
        (void)caller;
        (void)call_id;
    }
    // The endpoint stops: every call still waiting for the user is withdrawn, for `why`.
    virtual void withdraw_waiting(WaitEnd why) { (void)why; }
};

namespace protocol {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;

// A message's id goes back in its reply as it was written. A number of the id (and only there) is
// read whatever its size, and `id_text` gets its text when the writer would write its value
// otherwise ("1E2", "-0", "0.1000", "1e400"); an integer, a string or any other id leaves it empty,
// and the reply writes its value. Everything else is read as parse_json reads it, with its failures.
[[nodiscard]] Result<Json> parse_message(std::string_view text, std::string& id_text);
// A reply written compactly, its id member as `id_text` when that is given.
[[nodiscard]] std::string write_reply_text(const Json& reply, std::string_view id_text);

[[nodiscard]] std::optional<Json> handle_message(const Json& message, McpToolHandler& handler, const Caller& caller);
// `handle_message`'s reply written compactly (none for no reply), the same bytes but for the id, which
// is `id_text` when given (parse_message): a tool's result is written straight into the reply, with
// no value around it.
[[nodiscard]] std::optional<std::string> reply_text(const Json& message, McpToolHandler& handler, const Caller& caller,
                                                    std::string_view id_text = {});
// `reply_text`'s outcome handed to `done`: at once, or later from another thread for a tool call
// that waits (McpToolHandler::call_tool_later).
void reply_text_later(const Json& message, McpToolHandler& handler, const Caller& caller, std::string_view id_text,
                      std::function<void(std::optional<std::string>)> done);
// `handle_message`'s reply, written compactly ("" for no reply), for every message that reaches no
// handler: none for a tools/call with an id
// and for a cancellation (notifications/cancelled), which the handler hears of. Needs no caller and never waits; the catalogue's part of
// the tools/list reply is written once, since nothing in it changes while the process runs.
[[nodiscard]] std::optional<std::string> reply_without_tools(const Json& message, std::string_view id_text = {});
// A tools/call of a tool that never waits (tools::never_waits): its handler answers at once.
[[nodiscard]] bool is_quick_call(const Json& message);

// Such a call read straight from the request's text, without a value for the whole message: its id,
// the tool's name and its arguments (an empty object for none or null).
struct QuickCall {
    Json id;
    std::string id_text;  // parse_message's, for the id
    std::string name;
    Json arguments = Json::object();
};
// None for every other text: another message, a member given twice, params or arguments of another
// type, any syntax error. Those go through the parsed message, which answers and words them.
[[nodiscard]] std::optional<QuickCall> read_quick_call(std::string_view text);
// The bytes `reply_text` answers the message the call was read from with, written into `room`.
[[nodiscard]] std::string quick_call_text(const QuickCall& call, McpToolHandler& handler, const Caller& caller,
                                          std::string room = {});

[[nodiscard]] Json success_response(Json id, Json result);
[[nodiscard]] Json error_response(Json id, std::int64_t code, const std::string& message);
[[nodiscard]] Json initialize_result(const Json& params);
[[nodiscard]] Json tool_result(Json value);
[[nodiscard]] Json tool_error_result(const std::string& message);
// The answer to a JSON array (a batch), the same from the endpoint and the relay: -32600, id null.
[[nodiscard]] Json batch_refused();

}  // namespace protocol
}  // namespace corvexa::mcp
