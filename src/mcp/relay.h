#pragma once

// The stdio relay (`corvexa mcp --endpoint-file F`): agent programs start it as their MCP server
// and talk JSON-RPC to it one message per line; it forwards each line to the running
// application's endpoint and prints each reply as one line.
//
// The endpoint file is read afresh for every line (or lines sent together), so a relay outlives
// restarts of the application (new port, new secret). Requests go to 127.0.0.1 only, over plain connections of our own: no
// proxy setting of the environment is consulted. A connection carries nothing until the process the
// file names is seen to run and the kernel names this user as the owner of the listener it reached:
// a file that outlived its application names a port any user may have taken since. An answer that
// is no reply to its request (not JSON, or another request's) is answered as a refusal is, under the
// request's own id. A connection that has answered is kept open for the
// next line (at most one per line in flight), only while the endpoint file names the same port and
// secret; a request whose kept connection turns out closed before any byte of an answer is sent
// once more on a new one. When the application is down or refuses, the
// relay answers requests itself (the same catalogue, every tool call failing with the reason).
// A tool call (which may wait minutes for the user) is handled on a thread of its own; every other
// line, which the endpoint answers at once, goes in order on one thread, whose connection is opened
// while the first lines are read and which sends the lines waiting together. Replies are whole lines
// but may come out of order. At most
// `kMaxInFlight` lines are handled at once: while that many are, standard input is not read, so a
// client that does not read the replies is slowed down rather than answered by ever more threads. A
// line longer than the endpoint's body limit is answered with one error as soon as it passes the
// limit, and the rest of it, up to its line break, is skipped without being kept.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "mcp/protocol.h"

namespace corvexa::mcp::relay {

struct NotRunning {};
struct Refused {
    std::uint16_t status = 0;
};
// The endpoint file cannot be read: `reason` names the file and the system's reason. `denied` when
// the system refused this user (the file is private to the user who runs the application); other
// reasons (a folder in its place, a path under a file) are a wrong path.
struct Unreadable {
    std::string reason;
    bool denied = false;
};
// The endpoint took the connection (or left it pending) but did not answer within the request's
// time-out: the application is there but busy or hung, which is not the same as not running.
struct Stalled {
    std::chrono::seconds timeout{0};
};
// The endpoint answered with what is no reply to the request: a body that is not JSON, several JSON
// values one after another, or a reply whose id is not the request's (the answer to another request).
struct BadReply {
    bool other_request = false;
    bool several_answers = false;
};
using RelayError = std::variant<NotRunning, Refused, Unreadable, Stalled, BadReply>;

// The reply body, none for a 202, or why there is no reply from the application.
using SendResult = std::variant<std::string, std::monostate, RelayError>;

class RelayTransport {
public:
    virtual ~RelayTransport() = default;
    [[nodiscard]] virtual SendResult send(const std::string& line) = 0;
    // Several lines that the endpoint answers at once, in order; a result per line.
    [[nodiscard]] virtual std::vector<SendResult> send_all(const std::vector<std::string>& lines) {
        std::vector<SendResult> results;
        for (const auto& line : lines) results.push_back(send(line));
        return results;
    }
};

class RelayClient final : public RelayTransport {
public:
    // `session_token`: CORVEXA_SESSION_TOKEN when set, valid UTF-8 and not empty.
    RelayClient(std::filesystem::path endpoint_file, std::optional<std::string> session_token,
                std::chrono::seconds timeout = std::chrono::seconds(900));
    ~RelayClient() override;
    SendResult send(const std::string& line) override;
    // The lines' requests go out together on one connection, and their answers are read in order.
    std::vector<SendResult> send_all(const std::vector<std::string>& lines) override;
    // Opens a connection to the endpoint the file names now and keeps it for the first line; nothing
    // when there is none.
    void prepare();

    struct Connection;

private:
    // A connection only to the running application the file names (`pid` runs) and only when the
    // listener it reached is this user's; else the application counts as not running.
    std::variant<std::unique_ptr<Connection>, RelayError> open_connection(std::uint16_t port, const std::string& secret,
                                                                          std::optional<std::uint32_t> pid);
    std::unique_ptr<Connection> take_kept(std::uint16_t port, const std::string& secret);
    void keep(std::unique_ptr<Connection> connection);

    std::mutex m_kept_mutex;
    std::vector<std::unique_ptr<Connection>> m_kept;
    std::filesystem::path m_endpoint_file;
    std::string m_client_key;
    std::optional<std::string> m_session_token;
    std::uint32_t m_pid;
    std::chrono::seconds m_timeout;
};

// Standard output shared by the line threads; each message is written whole under the lock.
struct Output {
    std::mutex mutex;
    int fd = 1;
};

inline constexpr std::size_t kMaxInFlight = 32;

// Splits the bytes of standard input into lines (a line feed ends a line; a carriage return before it
// is removed). Each byte is looked at once. A line of more than `limit` bytes is reported once, when
// it passes the limit, with its first bytes (at most `kLineStartBytes`), and its bytes are dropped
// up to its line feed.
inline constexpr std::size_t kLineStartBytes = 64 * 1024;
class LineSplitter {
public:
    explicit LineSplitter(std::size_t limit) : m_limit(limit) {}
    void feed(std::string_view bytes, const std::function<void(std::string)>& on_line,
              const std::function<void(std::string_view start)>& on_too_long);
    // The input ended: a last line without a line feed.
    void finish(const std::function<void(std::string)>& on_line);

private:
    std::size_t m_limit;
    std::string m_pending;
    bool m_skipping = false;
};

// The answer to a line over the limit, of which `start` holds the first bytes: with the line's id
// when the start of a JSON object names it as a top-level member (a number, a string or null),
// id null when it cannot be read there.
[[nodiscard]] Json line_too_long_reply(std::string_view start);

// The endpoint file's path: "--endpoint-file P" or "--endpoint-file=P"; the first match decides.
[[nodiscard]] Result<std::filesystem::path> parse_args(const std::vector<std::string>& args);
void write_message(Output& output, const Json& value);
[[nodiscard]] std::optional<Json> offline_reply(const Json& message, const RelayError& error);
void handle_line(const std::string& line, RelayTransport& transport, Output& output);
// Lines the endpoint answers at once, sent together (`RelayTransport::send_all`).
void handle_lines(const std::vector<std::string>& lines, RelayTransport& transport, Output& output);

// Runs until standard input ends: 0, or 2 for bad arguments.
[[nodiscard]] int run(const std::vector<std::string>& args);

}  // namespace corvexa::mcp::relay
