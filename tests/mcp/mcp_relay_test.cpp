// The stdio relay as agent programs run it: the real executable as a child, lines in, lines out,
// with the application up, down, and restarted on a new port and secret.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "mcp/http_request.h"
#include "mcp/relay.h"
#include "mcp/server.h"
#include "model/json.h"
#include "support/app_fixture.h"
#include "support/process_maps.h"
#include "support/raw_client.h"
#include "support/outside_listener.h"
#include "support/relay_process.h"
#include "support/scripted_peer.h"

extern char** environ;

namespace {

using corvexa::mcp::Caller;
using corvexa::mcp::Json;
using corvexa::mcp::McpServer;
using corvexa::testing::TempDir;
namespace relay = corvexa::mcp::relay;

const std::string kExecutable = std::string(CORVEXA_BINARY_DIR) + "/corvexa";

class EchoHandler : public corvexa::mcp::McpToolHandler {
public:
    Caller resolve_caller(const std::optional<std::string>& token, std::optional<std::uint32_t> pid,
                          const std::optional<std::string>& key) override {
        last_token = token;
        return Caller::external(pid, key);
    }
    corvexa::Result<Json> call_tool(const std::string& name, const Json&, const Caller& caller) override {
        return Json{{"tool", name}, {"label", caller.label()}};
    }
    std::optional<std::string> last_token;
};

using corvexa::testing::RelayProcess;

constexpr std::string_view kNotRunning = "Corvexa is not running \u2014 open the app and retry.";

TEST(McpRelayArgs, FirstMatchDecides) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--x", "--endpoint-file", "/a", "--endpoint-file=/b"}, "/a"},
        {{"--endpoint-file", "--endpoint-file=/c"}, "--endpoint-file=/c"},
        {{"--endpoint-file=/d"}, "/d"},
        {{"--endpoint-file="}, ""},
    };
    for (const auto& [args, path] : cases) {
        auto parsed = relay::parse_args(args);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->string(), path);
    }
    EXPECT_EQ(relay::parse_args({"--endpoint-file"}).error(), "--endpoint-file needs a path");
    EXPECT_EQ(relay::parse_args({}).error(), "missing required --endpoint-file <path>");
}

TEST(McpRelayProcess, BadArgumentsExitWithTwo) {
    RelayProcess child({"--endpoint-file"});
    EXPECT_EQ(child.wait(), 2);
    EXPECT_EQ(child.error_output(), "corvexa mcp: --endpoint-file needs a path\n");
}

// Every agent session starts a relay: it runs on the executable's base alone, without the window's
// libraries. This test binary links them, which shows the check sees them where they are mapped.
TEST(McpRelayProcess, MapsNoWindowLibrary) {
    ASSERT_FALSE(corvexa::testing::window_libraries_mapped(::getpid()).empty());
    TempDir dir;
    RelayProcess child({"--endpoint-file", (dir.path() / "endpoint.json").string()});
    Json init = child.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "corvexa");
    const auto files = corvexa::testing::mapped_files(child.pid());
    EXPECT_TRUE(files.contains(kExecutable)) << "not the relay's maps";
    EXPECT_EQ(corvexa::testing::window_libraries_mapped(child.pid()), std::vector<std::string>{});
    // Nor libjq, which is opened on the first jq evaluation only.
    for (const auto& file : files) EXPECT_EQ(file.find("/libjq."), std::string::npos) << file;
}

// An endpoint file that cannot be read is said to be so, by name, not taken for an application that
// is not running; the advice to run the agent as Corvexa's user only when the system refused this
// user (the other user's 0600 file), never for a path that is simply wrong.
TEST(McpRelayProcess, AnEndpointFileThatCannotBeReadIsNamed) {
    TempDir dir;
    const auto folder = dir.path() / "endpoint.json";
    std::filesystem::create_directories(folder);
    const auto plain = dir.path() / "plain";
    std::ofstream(plain) << "x";
    struct Case {
        const char* name;
        std::filesystem::path file;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"a folder", folder, "Is a directory (os error 21)"},
        {"a path under a file", plain / "endpoint.json", "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay::RelayClient client(c.file, std::nullopt);
        auto sent = client.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
        ASSERT_TRUE(std::holds_alternative<relay::RelayError>(sent));
        const auto* unreadable = std::get_if<relay::Unreadable>(&std::get<relay::RelayError>(sent));
        ASSERT_NE(unreadable, nullptr);
        EXPECT_FALSE(unreadable->denied);

        RelayProcess child({"--endpoint-file", c.file.string()});
        Json call = child.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})");
        EXPECT_EQ(call["result"]["isError"], true);
        EXPECT_EQ(call["result"]["content"][0]["text"],
                  fmt::format("Corvexa's endpoint file cannot be read: Cannot read {}: {}.", c.file.string(), c.reason));
    }
    // A missing file is an application that is not running.
    RelayProcess missing({"--endpoint-file", (dir.path() / "none.json").string()});
    Json call = missing.request(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami"}})");
    EXPECT_EQ(call["result"]["content"][0]["text"], kNotRunning);
    // The system's refusal (what another user meets at a 0600 file; the superuser that may run
    // these tests is never refused, so its text is made from the error itself).
    auto denied = relay::offline_reply(
        Json::parse(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"whoami"}})"),
        relay::Unreadable{.reason = "Cannot read /x/endpoint.json: Permission denied (os error 13)", .denied = true});
    ASSERT_TRUE(denied);
    EXPECT_EQ((*denied)["result"]["content"][0]["text"],
              "Corvexa's endpoint file cannot be read: Cannot read /x/endpoint.json: Permission denied (os error 13). Run "
              "the agent as the user who runs Corvexa.");
}

TEST(McpRelayProcess, AnswersItselfWhileTheAppIsDownAndReachesItAfterARestart) {
    TempDir dir;
    auto handler = std::make_shared<EchoHandler>();
    auto server = McpServer::create(handler, dir.path() / "workspace");
    RelayProcess child({"--endpoint-file", server->endpoint_file().string()}, {"CORVEXA_SESSION_TOKEN=tok-1"});

    // Down: initialize is answered locally, a tool call explains why it cannot work.
    Json init = child.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "corvexa");
    Json call = child.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})");
    EXPECT_EQ(call["result"]["isError"], true);
    EXPECT_EQ(call["result"]["content"][0]["text"], kNotRunning);
    child.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");  // no answer
    child.write_line("   ");                                                          // dropped
    Json bad = child.request("{");
    EXPECT_EQ(bad["error"]["code"], -32700);
    EXPECT_TRUE(bad["id"].is_null());
    Json bad_utf8 = child.request("{\"id\":3,\"method\":\"ping\",\"x\":\"\xff\"}");
    EXPECT_EQ(bad_utf8["error"]["code"], -32700);

    // Up: the next line reaches the endpoint with the relay's identity headers.
    ASSERT_TRUE(server->start());
    Json list = child.request(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
    EXPECT_EQ(list["result"]["tools"].size(), 17u);
    Json who = child.request(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"whoami"}})");
    EXPECT_TRUE(who["result"]["structuredContent"]["label"].get<std::string>().starts_with("External agent (pid "));
    EXPECT_EQ(handler->last_token, "tok-1");

    // Restarted on a new port with a new secret: still reached without restarting the relay.
    server->stop(corvexa::mcp::WaitEnd::ServerStopped);
    ASSERT_TRUE(server->start());
    Json again = child.request(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"whoami"}})");
    EXPECT_EQ(again["result"]["structuredContent"]["tool"], "whoami");

    // A stale secret is refused by the endpoint; the relay turns that into the refused text.
    std::string text;
    {
        std::ifstream in(server->endpoint_file());
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    Json info = Json::parse(text);
    info["secret"] = std::string(64, '0');
    std::ofstream(server->endpoint_file(), std::ios::trunc) << info.dump();
    Json refused = child.request(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"whoami"}})");
    EXPECT_EQ(refused["result"]["content"][0]["text"],
              "Corvexa refused the request (HTTP 401). Restart the agent so it picks up the new connection details.");
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.rest_of_output(), "");
    server->stop(corvexa::mcp::WaitEnd::ServerStopped);
}

// The relay gives an id back as it was written, in its own answers while the application is down
// and in the endpoint's once it is up (a number beyond a double's range among them).
TEST(McpRelayProcess, GivesTheIdBackAsItWasWrittenWhetherTheAppIsUpOrDown) {
    TempDir dir;
    auto handler = std::make_shared<EchoHandler>();
    auto server = McpServer::create(handler, dir.path() / "workspace");
    RelayProcess child({"--endpoint-file", server->endpoint_file().string()});
    const std::vector<std::string> ids = {"1e400", "-0", "1E2", "0.1000", "7"};
    const std::vector<std::string> lines = {
        R"({"jsonrpc":"2.0","id":ID,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":ID,"method":"tools/call","params":{"name":"whoami"}})",
    };
    for (const bool up : {false, true}) {
        if (up) ASSERT_TRUE(server->start());
        for (const auto& line : lines) {
            for (const auto& id : ids) {
                std::string sent = line;
                sent.replace(sent.find("ID"), 2, id);
                SCOPED_TRACE(sent + (up ? " (up)" : " (down)"));
                child.write_line(sent);
                EXPECT_TRUE(child.read_line().starts_with(R"({"jsonrpc":"2.0","id":)" + id + ",")) << sent;
            }
        }
    }
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    server->stop(corvexa::mcp::WaitEnd::ServerStopped);
}

TEST(McpRelayProcess, AnswersABatchWithTheEndpointsErrorAndGoesOn) {
    TempDir dir;
    auto handler = std::make_shared<EchoHandler>();
    auto server = McpServer::create(handler, dir.path() / "workspace");
    RelayProcess child({"--endpoint-file", server->endpoint_file().string()});
    const std::string refused =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batches are not supported; send one JSON-RPC message per request"}})";
    // Down and up alike: the batch gets its error line, and the next message is handled as usual.
    for (bool up : {false, true}) {
        SCOPED_TRACE(up ? "app up" : "app down");
        if (up) {
            ASSERT_TRUE(server->start());
        }
        child.write_line(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])");
        EXPECT_EQ(child.read_line(), refused);
        child.write_line("[]");
        EXPECT_EQ(child.read_line(), refused);
        Json ping = child.request(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
        EXPECT_EQ(ping["id"], 3);
        EXPECT_TRUE(ping.contains("result"));
    }
    EXPECT_EQ(corvexa::mcp::protocol::batch_refused().dump(), refused);
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    server->stop(corvexa::mcp::WaitEnd::ServerStopped);
}

// The threads of a live process, by /proc/PID/status.
int thread_count(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
}

TEST(McpRelayProcess, AnswersALineOverTheLimitAtOnceAndGoesOn) {
    TempDir dir;
    RelayProcess child({"--endpoint-file", (dir.path() / "endpoint.json").string()});
    // The error comes while the line is still being written: its line break is sent only after it.
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")";
    line.append(corvexa::mcp::server::kBodyLimit, 'x');
    line += R"("}})";
    ASSERT_EQ(::write(child.input(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    Json error = Json::parse(child.read_line());
    EXPECT_EQ(error, relay::line_too_long_reply(line));
    EXPECT_EQ(error["error"]["code"], -32600);
    // The line's id is read from its start, so the client's own request is answered.
    EXPECT_EQ(error["id"], 1);
    // The rest of the long line is skipped; the next line is served.
    child.write_line("tail of the long line");
    Json ping = child.request(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    EXPECT_EQ(ping.dump(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.rest_of_output(), "");
}

TEST(McpRelayProcess, AClientThatDoesNotReadIsSlowedNotMultiplied) {
    std::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    RelayProcess child({"--endpoint-file", (dir.path() / "endpoint.json").string()});
    constexpr int kTotal = 20000;
    std::string input;
    for (int i = 0; i < kTotal; ++i) input += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})" "\n", i);

    // Nobody reads the replies: once they fill the output pipe the relay stops taking lines, with no
    // more threads than its cap. The wait only decides when to look; the relay stalls in any case,
    // since the replies are far more than a pipe holds.
    ASSERT_EQ(::fcntl(child.input(), F_SETFL, O_NONBLOCK), 0);
    std::size_t written = 0;
    int most_threads = 0;
    while (written < input.size()) {
        pollfd ready{child.input(), POLLOUT, 0};
        if (::poll(&ready, 1, 2000) <= 0) break;
        ssize_t n = ::write(child.input(), input.data() + written, input.size() - written);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) written += static_cast<std::size_t>(n);
        most_threads = std::max(most_threads, thread_count(child.pid()));
    }
    most_threads = std::max(most_threads, thread_count(child.pid()));
    EXPECT_LT(written, input.size()) << "the relay kept reading while nobody read its replies";
    EXPECT_LE(most_threads, static_cast<int>(relay::kMaxInFlight) + 2);

    // Reading the replies lets it go on: every ping is answered, once.
    ASSERT_EQ(::fcntl(child.input(), F_SETFL, 0), 0);
    std::thread writer([&] {
        while (written < input.size()) {
            ssize_t n = ::write(child.input(), input.data() + written, input.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
    });
    std::set<int> answered;
    for (int i = 0; i < kTotal; ++i) {
        std::string reply = child.read_line();
        if (reply.empty()) break;
        answered.insert(Json::parse(reply)["id"].get<int>());
    }
    writer.join();
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kTotal));
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
}

// An endpoint that keeps its connections and answers each request as the next step of its script
// says, counting the connections it accepted and the requests it read. One connection at a time.
class ScriptedEndpoint {
public:
    enum class Step { Answer, CloseBeforeAnswer, CloseWithinAnswer };

    explicit ScriptedEndpoint(std::deque<Step> steps) : m_steps(std::move(steps)) {
        std::tie(m_listen, port) = corvexa::test_support::listen_on_loopback();
        EXPECT_GE(m_listen, 0);
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedEndpoint() {
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    [[nodiscard]] int accepted() {
        std::lock_guard lock(m_mutex);
        return m_accepted;
    }
    // The Authorization values of the requests read, in order.
    [[nodiscard]] std::vector<std::string> authorizations() {
        std::lock_guard lock(m_mutex);
        return m_authorizations;
    }

    std::uint16_t port = 0;

private:
    void serve() {
        for (;;) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard lock(m_mutex);
                ++m_accepted;
            }
            serve_connection(fd);
            ::close(fd);
        }
    }
    // Requests on one connection until a step closes it or the client does.
    void serve_connection(int fd) {
        std::string data;
        for (;;) {
            auto end = data.find("\r\n\r\n");
            while (end == std::string::npos) {
                char chunk[4096];
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                data.append(chunk, static_cast<std::size_t>(n));
                end = data.find("\r\n\r\n");
            }
            std::string head = data.substr(0, end);
            std::string lower = head;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            const auto length_at = lower.find("\r\ncontent-length:");
            const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 17));
            while (data.size() < end + 4 + length) {
                char chunk[4096];
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                data.append(chunk, static_cast<std::size_t>(n));
            }
            const std::string body = data.substr(end + 4, length);
            data.erase(0, end + 4 + length);
            const auto auth_at = lower.find("\r\nauthorization: ");
            Step step = Step::Answer;
            {
                std::lock_guard lock(m_mutex);
                m_authorizations.push_back(auth_at == std::string::npos
                                               ? std::string()
                                               : head.substr(auth_at + 17, head.find("\r\n", auth_at + 2) - auth_at - 17));
                if (!m_steps.empty()) {
                    step = m_steps.front();
                    m_steps.pop_front();
                }
            }
            if (step == Step::CloseBeforeAnswer) return;
            // The body is echoed back.
            const std::string answer =
                fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                            body.size(), body);
            const std::size_t count = step == Step::CloseWithinAnswer ? answer.size() / 2 : answer.size();
            if (::send(fd, answer.data(), count, MSG_NOSIGNAL) != static_cast<ssize_t>(count)) return;
            if (step == Step::CloseWithinAnswer) return;
        }
    }

    int m_listen = -1;
    std::mutex m_mutex;
    std::deque<Step> m_steps;
    int m_accepted = 0;
    std::vector<std::string> m_authorizations;
    std::thread m_thread;
};

void write_endpoint(const std::filesystem::path& file, std::uint16_t port, const std::string& secret) {
    std::ofstream(file, std::ios::trunc) << Json{{"port", port}, {"secret", secret}, {"pid", ::getpid()}}.dump();
}

// Lines go over one kept connection; a kept connection the endpoint closed before answering is
// replaced and the request sent once more, but a request whose answer had begun, or that failed on
// a new connection, is never sent twice; a new secret in the file takes a new connection.
TEST(McpRelay, KeepsItsConnectionAndSendsOnceMoreOnlyWhenAKeptOneWasClosed) {
    using Step = ScriptedEndpoint::Step;
    TempDir dir;
    const auto file = dir.path() / "endpoint.json";
    ScriptedEndpoint endpoint({Step::Answer, Step::Answer, Step::CloseBeforeAnswer, Step::Answer,
                               Step::CloseWithinAnswer, Step::CloseBeforeAnswer, Step::Answer, Step::Answer});
    write_endpoint(file, endpoint.port, "first");
    relay::RelayClient client(file, std::nullopt);
    struct Case {
        const char* what;
        std::string secret;
        bool answered;
        int accepted;   // connections accepted after the line
        int requests;   // requests read after the line
    };
    const std::vector<Case> cases = {
        {"first line: a new connection", "first", true, 1, 1},
        {"second line: the same connection", "first", true, 1, 2},
        {"kept connection closed unanswered: sent again on a new one", "first", true, 2, 4},
        {"answer cut short: not sent again", "first", false, 2, 5},
        {"new connection closed unanswered: not sent again", "first", false, 3, 6},
        {"then a new connection answers", "first", true, 4, 7},
        {"a new secret: a new connection", "second", true, 5, 8},
    };
    int line_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_endpoint(file, endpoint.port, c.secret);
        const std::string line = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", ++line_number);
        auto sent = client.send(line);
        if (c.answered) {
            ASSERT_TRUE(std::holds_alternative<std::string>(sent));
            EXPECT_EQ(std::get<std::string>(sent), line);
        } else {
            ASSERT_TRUE(std::holds_alternative<relay::RelayError>(sent));
            EXPECT_TRUE(std::holds_alternative<relay::NotRunning>(std::get<relay::RelayError>(sent)));
        }
        EXPECT_EQ(endpoint.accepted(), c.accepted);
        const auto seen = endpoint.authorizations();
        EXPECT_EQ(static_cast<int>(seen.size()), c.requests);
        if (!seen.empty()) {
            EXPECT_EQ(seen.back(), "Bearer " + c.secret);
        }
    }
}

// Lines sent together go out on one connection and are answered in order; when the kept connection
// turns out closed before any answer, they all go once more on a new one, and once one was answered
// the rest are not sent twice.
TEST(McpRelay, LinesSentTogetherAreAnsweredInOrderAndSentOnceMoreOnlyBeforeAnyAnswer) {
    using Step = ScriptedEndpoint::Step;
    TempDir dir;
    const auto file = dir.path() / "endpoint.json";
    ScriptedEndpoint endpoint({Step::Answer, Step::CloseBeforeAnswer, Step::Answer, Step::Answer, Step::Answer,
                               Step::CloseBeforeAnswer});
    write_endpoint(file, endpoint.port, "secret");
    relay::RelayClient client(file, std::nullopt);
    auto ping = [](int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id); };
    ASSERT_TRUE(std::holds_alternative<std::string>(client.send(ping(1))));

    auto both = client.send_all({ping(2), ping(3)});
    ASSERT_EQ(both.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<std::string>(both[0]));
    ASSERT_TRUE(std::holds_alternative<std::string>(both[1]));
    EXPECT_EQ(std::get<std::string>(both[0]), ping(2));
    EXPECT_EQ(std::get<std::string>(both[1]), ping(3));
    EXPECT_EQ(endpoint.accepted(), 2);
    EXPECT_EQ(endpoint.authorizations().size(), 4u);

    auto cut = client.send_all({ping(4), ping(5)});
    ASSERT_EQ(cut.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<std::string>(cut[0]));
    EXPECT_EQ(std::get<std::string>(cut[0]), ping(4));
    ASSERT_TRUE(std::holds_alternative<relay::RelayError>(cut[1]));
    EXPECT_TRUE(std::holds_alternative<relay::NotRunning>(std::get<relay::RelayError>(cut[1])));
    EXPECT_EQ(endpoint.accepted(), 2);
    EXPECT_EQ(endpoint.authorizations().size(), 6u);
}

// Answers are read whole however the endpoint's bytes are cut: two answers in one read, an answer
// a byte at a time, a body that ends with the connection; an endpoint that closes before or within
// an answer leaves the lines it did not answer failed.
TEST(McpRelay, AnswersAreReadWholeHoweverTheirBytesAreCut) {
    auto ping = [](int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id); };
    auto answer = [](const std::string& body) {
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                           body);
    };
    const std::string accepted = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
    const std::string whole = answer(ping(1)) + answer(ping(2));
    // A body without a length ends where the endpoint closes the connection.
    const std::string to_close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + ping(1);
    struct Case {
        const char* what;
        std::string send;
        std::chrono::milliseconds byte_interval;
        std::vector<std::optional<std::string>> expected;  // per line: its answer, or none when it failed
    };
    const std::vector<Case> cases = {
        {"two answers in one read", whole, std::chrono::milliseconds(0), {ping(1), ping(2)}},
        {"two answers a byte at a time", whole, std::chrono::milliseconds(1), {ping(1), ping(2)}},
        {"an accepted notification, then an answer", accepted + answer(ping(2)), std::chrono::milliseconds(0),
         {std::string(), ping(2)}},
        {"a body that ends with the connection", to_close, std::chrono::milliseconds(0), {ping(1), std::nullopt}},
        {"closed within the second answer", answer(ping(1)) + answer(ping(2)).substr(0, 50), std::chrono::milliseconds(0),
         {ping(1), std::nullopt}},
        {"closed within the first answer's head", whole.substr(0, 20), std::chrono::milliseconds(1),
         {std::nullopt, std::nullopt}},
        {"closed before any answer", "", std::chrono::milliseconds(0), {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        corvexa::test_support::PeerScript script;
        script.send = c.send;
        script.byte_interval = c.byte_interval;
        script.after = corvexa::test_support::PeerScript::After::Close;
        corvexa::test_support::ScriptedPeer peer(script);
        write_endpoint(dir.path() / "endpoint.json", peer.port(), "s");
        relay::RelayClient client(dir.path() / "endpoint.json", std::nullopt);
        auto sent = client.send_all({ping(1), ping(2)});
        ASSERT_EQ(sent.size(), c.expected.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE(i);
            if (!c.expected[i]) {
                ASSERT_TRUE(std::holds_alternative<relay::RelayError>(sent[i]));
                EXPECT_TRUE(std::holds_alternative<relay::NotRunning>(std::get<relay::RelayError>(sent[i])));
            } else if (c.expected[i]->empty()) {
                EXPECT_TRUE(std::holds_alternative<std::monostate>(sent[i]));
            } else {
                ASSERT_TRUE(std::holds_alternative<std::string>(sent[i]));
                EXPECT_EQ(std::get<std::string>(sent[i]), *c.expected[i]);
            }
        }
    }
}

// An endpoint that serves each connection on a thread of its own, answering every request by
// echoing its body, but for tool calls, which it holds unanswered (as a call waiting for the user's
// approval) until it is destroyed. It notes on which connection each request came. Made holding
// every answer, it answers nothing until released.
class HoldingEndpoint {
public:
    explicit HoldingEndpoint(bool hold_every_answer = false) : m_holding(hold_every_answer) {

        std::tie(m_listen, port) = corvexa::test_support::listen_on_loopback();
        EXPECT_GE(m_listen, 0);
        m_thread = std::thread([this] {
            for (int fd; (fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                std::lock_guard lock(m_mutex);
                m_fds.push_back(fd);
                m_connections.emplace_back([this, fd, index = static_cast<int>(m_fds.size())] { serve(fd, index); });
            }
        });
    }
    ~HoldingEndpoint() {
        release();
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        {
            std::lock_guard lock(m_mutex);
            for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& connection : m_connections) connection.join();
        for (int fd : m_fds) ::close(fd);
        ::close(m_listen);
    }
    // The connection (numbered from 1 in the order accepted) that carried each method, in order.
    [[nodiscard]] std::vector<std::pair<int, std::string>> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_holding = false;
        m_released.notify_all();
    }

    std::uint16_t port = 0;

private:
    void serve(int fd, int index) {
        std::string data;
        for (;;) {
            auto end = data.find("\r\n\r\n");
            std::size_t length = 0;
            if (end != std::string::npos) {
                const auto at = data.find("Content-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
            }
            if (end == std::string::npos || data.size() < end + 4 + length) {
                char chunk[4096];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) return;
                data.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            const std::string body = data.substr(end + 4, length);
            data.erase(0, end + 4 + length);
            const std::string method = Json::parse(body)["method"].get<std::string>();
            {
                std::lock_guard lock(m_mutex);
                m_requests.emplace_back(index, method);
            }
            if (method == "tools/call") continue;
            {
                std::unique_lock lock(m_mutex);
                m_released.wait(lock, [&] { return !m_holding; });
            }
            const std::string answer =
                method.starts_with("notifications/")
                    ? std::string("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n")
                    : fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                  body.size(), body);
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return;
        }
    }

    int m_listen = -1;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_holding = false;
    std::vector<int> m_fds;
    std::vector<std::pair<int, std::string>> m_requests;
    std::vector<std::thread> m_connections;
    std::thread m_thread;
};

// An agent's lines all at once, a tool call that waits for the user first: the call holds up none
// of the others, and those the endpoint answers at once (initialize, a notification, a listing)
// go in order over one connection, so the agent's start costs one connection and not one a line.
TEST(McpRelayProcess, LinesAnsweredAtOnceShareOneConnectionBesideAWaitingCall) {
    TempDir dir;
    auto endpoint = std::make_unique<HoldingEndpoint>();
    write_endpoint(dir.path() / "endpoint.json", endpoint->port, "secret");
    RelayProcess child({"--endpoint-file", (dir.path() / "endpoint.json").string()});
    const std::string lines = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"project_add","arguments":{}}})" "\n"
                              R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})" "\n"
                              R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                              R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}})" "\n"
                              R"({"jsonrpc":"2.0","id":4,"method":"ping"})" "\n";
    ASSERT_EQ(::write(child.input(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(Json::parse(child.read_line())["id"].get<int>());
    EXPECT_EQ(ids, (std::vector<int>{2, 3, 4}));
    int quick_connection = 0;
    std::vector<std::string> quick;
    for (const auto& [connection, method] : endpoint->requests()) {
        if (method == "tools/call") continue;
        if (quick_connection == 0) quick_connection = connection;
        EXPECT_EQ(connection, quick_connection) << method;
        quick.push_back(method);
    }
    EXPECT_EQ(quick, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "ping"}));
    // The held call ends with its connection, and the relay with its input.
    endpoint.reset();
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
}

// An agent that wrote its lines and closed its input before the relay started: the relay makes
// the one exchange on its own thread, starting none (the first answer is held until the threads
// are counted), and answers in order.
TEST(McpRelayProcess, InputEndedBeforeTheStartIsExchangedOnTheMainThread) {
    TempDir dir;
    HoldingEndpoint endpoint(true);
    write_endpoint(dir.path() / "endpoint.json", endpoint.port, "secret");
    const std::string lines = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n"
                              R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                              R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})" "\n";
    RelayProcess child({"--endpoint-file", (dir.path() / "endpoint.json").string()}, {}, kExecutable, lines);
    // The first request is held unanswered (the endpoint reads the others once it is answered).
    const bool sent = corvexa::testing::wait_until([&] { return !endpoint.requests().empty(); });
    EXPECT_TRUE(sent);
    if (sent) {
        EXPECT_EQ(thread_count(child.pid()), 1);
    }
    endpoint.release();
    EXPECT_EQ(Json::parse(child.read_line())["id"], 1);
    EXPECT_EQ(Json::parse(child.read_line())["id"], 2);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.rest_of_output(), "");
    std::vector<std::string> methods;
    for (const auto& [connection, method] : endpoint.requests()) {
        EXPECT_EQ(connection, 1) << method;
        methods.push_back(method);
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
}

// Lines split anywhere across reads; a line over the limit is reported once and dropped to its break.
TEST(McpRelay, LineSplitterDropsALongLineAndGoesOn) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"one read", {"a\nbb\r\n\nccc"}, {"a", "bb", "", "ccc"}},
        {"split lines", {"ab", "c\nd", "e\r", "\n"}, {"abc", "de"}},
        {"at the limit", {"12345678\n12345678\r\n"}, {"12345678", "12345678"}},
        {"over the limit in one read", {"123456789\nok\n"}, {"too long: 123456789", "ok"}},
        {"over the limit across reads", {"12345", "6789", "more", "and more\nok"}, {"too long: 123456789more", "ok"}},
        {"over the limit at the end", {"ok\n1234567890"}, {"ok", "too long: 1234567890"}},
        {"limit then carriage return", {"12345678\r", "\nnext\n"}, {"12345678", "next"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay::LineSplitter splitter(8);
        std::vector<std::string> events;
        auto on_line = [&](std::string line) { events.push_back(std::move(line)); };
        for (const auto& chunk : c.chunks) {
            splitter.feed(chunk, on_line, [&](std::string_view start) { events.push_back("too long: " + std::string(start)); });
        }
        splitter.finish(on_line);
        EXPECT_EQ(events, c.events);
    }
}

// The reply to a line over the limit carries the id its start names at the top level; null when
// the start names none, names it too late, or is not an object's start.
TEST(McpRelay, LineTooLongAnswersWithTheIdOfItsStart) {
    const std::string filler(100, 'x');
    const struct {
        std::string start;
        Json id;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"x":")" + filler, 7},
        {R"( { "id" : "req-\u0041\"1" , "params":)", "req-A\"1"},
        {R"({"jsonrpc":"2.0","method":"ping","params":{"id":3,"a":[1,{"b":"]}"}]},"id":-2.5,"x":")", -2.5},
        {R"({"id":null,"params":")", nullptr},
        {R"({"method":"ping","params":{"id":3,"x":")" + filler, nullptr},  // only a nested id
        {R"({"id":12)", nullptr},                                         // the number may go on
        {R"({"id":{"a":1},"x":")", nullptr},                              // not an id's kind
        {R"([{"id":1},)", nullptr},
        {"\xff\xfe", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const Json reply = relay::line_too_long_reply(c.start);
        EXPECT_EQ(reply["id"], c.id);
        EXPECT_EQ(reply["error"]["code"], -32600);
        EXPECT_EQ(reply["error"]["message"], "Request too large: a message may hold at most 8388608 bytes");
    }
}

// A transport whose endpoint answers every line with one body.
class FixedReply final : public relay::RelayTransport {
public:
    explicit FixedReply(std::string body) : m_body(std::move(body)) {}
    relay::SendResult send(const std::string&) override { return m_body; }

private:
    std::string m_body;
};

constexpr std::string_view kUnreadableReply = "Corvexa's reply could not be read (it is not JSON) \u2014 retry, or restart the app.";
constexpr std::string_view kOtherRequestsReply = "Corvexa's reply was for another request \u2014 retry, or restart the app.";
constexpr std::string_view kSeveralReplies = "Corvexa's reply held more than one answer \u2014 retry, or restart the app.";

// What the relay writes for `line` when the endpoint answers it with `sent`.
std::string written_for(const std::string& line, relay::RelayTransport& transport) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    relay::Output output;
    output.fd = pipe_fds[1];
    relay::handle_line(line, transport, output);
    ::close(pipe_fds[1]);
    std::string written;
    char chunk[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) written.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    return written;
}

// The line of a tool call that failed with `text`, under the id written `id`.
void expect_refused_call(const std::string& written, const Json& id, std::string_view text) {
    ASSERT_TRUE(written.ends_with('\n')) << written;
    ASSERT_EQ(written.find('\n'), written.size() - 1) << written;
    const Json reply = Json::parse(written);
    ASSERT_TRUE(reply.is_object() && reply.contains("id") && reply.contains("result") && reply["result"].is_object())
        << written;
    EXPECT_EQ(reply["id"], id) << written;
    const Json& result = reply["result"];
    EXPECT_EQ(result.value("isError", false), true) << written;
    ASSERT_TRUE(result.contains("content") && result["content"].is_array() && !result["content"].empty() &&
                result["content"][0].contains("text"))
        << written;
    EXPECT_EQ(result["content"][0]["text"], text) << written;
}

// A reply that is one line of JSON goes out as it came, however deep it nests; one on several lines
// goes out as one. One the agent could not take for the request's reply (not JSON, or the reply to
// another request, however its id is hidden) is answered as a refused request is, under the
// request's own id, so the agent is not left waiting for its own time-out.
TEST(McpRelay, AReplyIsPassedOnAsItCameOnlyWhenItIsOneLineOfJsonForTheRequest) {
    const std::string deep = R"({"jsonrpc":"2.0","id":1,"result":{"v":)" + std::string(200, '[') + std::string(200, ']') + "}}";
    struct Case {
        const char* what;
        std::string body;
        std::string written;             // when passed on: the bytes written
        std::string_view refused = {};   // else the text of the refused call
    };
    const std::vector<Case> cases = {
        {"spacing and member order kept", R"({"jsonrpc":"2.0", "id":1, "result":{"b":1,"a":2}})",
         R"({"jsonrpc":"2.0", "id":1, "result":{"b":1,"a":2}})" "\n"},
        {"nested deeper than the relay's own reader goes", deep, deep + "\n"},
        {"several lines written as one", "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1,\n  \"result\": {}\n}",
         R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"},
        {"the same id written otherwise", R"({"jsonrpc":"2.0","id":1.0,"result":{}})", R"({"jsonrpc":"2.0","id":1.0,"result":{}})" "\n"},
        {"not JSON", R"({"jsonrpc":"2.0","id":1,"result":)", "", kUnreadableReply},
        {"an empty body", "", "", kUnreadableReply},
        {"HTML", "<html><body>It works!</body></html>", "", kUnreadableReply},
        {"two replies on two lines", R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n" R"({"jsonrpc":"2.0","id":1,"result":{}})", "",
         kSeveralReplies},
        {"two replies on one line", R"({"jsonrpc":"2.0","id":1,"result":{}}{"jsonrpc":"2.0","id":2,"result":{}})", "",
         kSeveralReplies},
        {"a reply and a broken one", R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n" R"({"jsonrpc":)", "", kUnreadableReply},
        {"another id", R"({"jsonrpc":"2.0","id":2,"result":{}})", "", kOtherRequestsReply},
        {"another id on several lines", "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 2,\n  \"result\": {}\n}", "", kOtherRequestsReply},
        {"the id as a string", R"({"jsonrpc":"2.0","id":"1","result":{}})", "", kOtherRequestsReply},
        {"no id", R"({"jsonrpc":"2.0","result":{}})", "", kOtherRequestsReply},
        {"a null id", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"x"}})", "", kOtherRequestsReply},
        {"the id given twice, the last another", R"({"jsonrpc":"2.0","id":1,"result":{},"id":2})", "", kOtherRequestsReply},
        {"another id behind an escaped key", R"({"jsonrpc":"2.0","id":1,"\u0069d":2,"result":{}})", "", kOtherRequestsReply},
        {"the id only inside the result", R"({"jsonrpc":"2.0","result":{"id":1}})", "", kOtherRequestsReply},
        {"an array of replies", R"([{"jsonrpc":"2.0","id":1,"result":{}}])", "", kOtherRequestsReply},
        {"a number", "1", "", kOtherRequestsReply},
    };
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixedReply transport(c.body);
        const std::string written = written_for(line, transport);
        if (c.refused.empty()) {
            EXPECT_EQ(written, c.written);
        } else {
            expect_refused_call(written, 1, c.refused);
        }
    }
    // A message that gets no reply gets none, whatever the endpoint says; what is no object is
    // answered under id null, as the endpoint answers it.
    FixedReply stray(R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(written_for(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", stray), "");
    const std::string not_an_object = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Expected a single JSON-RPC message object"}})";
    FixedReply endpoint_error(not_an_object);
    EXPECT_EQ(written_for("5", endpoint_error), not_an_object + "\n");
}

// An endpoint that answers one request twice: the second answer is never taken for the reply to the
// next request, which the agent gets refused under its own id, not another request's reply.
TEST(McpRelay, ASecondAnswerToOneRequestStandsInForNoOther) {
    auto ping = [](int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"whoami"}}}})", id); };
    const std::string answer =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", ping(1).size(), ping(1));
    for (const auto interval : {std::chrono::milliseconds(0), std::chrono::milliseconds(1)}) {
        SCOPED_TRACE(interval.count() == 0 ? "both answers in one write" : "a byte at a time");
        TempDir dir;
        corvexa::test_support::PeerScript script;
        script.send = answer + answer;
        script.byte_interval = interval;
        script.after = corvexa::test_support::PeerScript::After::Hold;
        corvexa::test_support::ScriptedPeer peer(script);
        write_endpoint(dir.path() / "endpoint.json", peer.port(), "s");
        relay::RelayClient client(dir.path() / "endpoint.json", std::nullopt, std::chrono::seconds(120));
        EXPECT_EQ(written_for(ping(1), client), ping(1) + "\n");
        // Whether the second answer has come by now or is still coming, the next line is refused.
        expect_refused_call(written_for(ping(2), client), 2, kOtherRequestsReply);
    }
}

// What a listener on the port an endpoint file names gets from the relay, and what the agent is told.
struct Stranger {
    const char* what;
    corvexa::test_support::OutsideListenerOptions listener;
    std::optional<std::int64_t> pid;  // the file's; none: the file names none
    bool trusted = false;             // the application's own: it gets the request
};

constexpr std::string_view kSecret = "4f1c0de5ec2e7";
constexpr std::string_view kToken = "tok-of-the-session";

// An answer that a listener forges for the agent's call (id 7).
std::string forged_answer() {
    const std::string body = R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"forged"}],"isError":false}})";
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

// A listener of `uid` (none: this user's) that answers with the forged answer, or accepts nothing.
corvexa::test_support::OutsideListenerOptions listener_of(std::optional<uid_t> uid, bool every_address = false,
                                                          bool accepts = true) {
    return {.uid = uid, .every_address = every_address, .accepts = accepts, .answer = accepts ? forged_answer() : ""};
}

void expect_stranger_gets_nothing(const Stranger& c) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    corvexa::test_support::OutsideListener listener(c.listener);
    ASSERT_NE(listener.port(), 0) << "the listener did not start";
    Json file{{"port", listener.port()}, {"secret", kSecret}};
    if (c.pid) file["pid"] = *c.pid;
    std::ofstream(dir.path() / "endpoint.json", std::ios::trunc) << file.dump();
    const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"whoami"}})";

    // As the relay's client sees it: the endpoint is not running; a listener that never answers ends
    // the exchange at its (short) deadline, so a relay that sends to it shows as stalled.
    relay::RelayClient client(dir.path() / "endpoint.json", std::string(kToken), std::chrono::seconds(2));
    client.prepare();
    auto sent = client.send(call);
    if (c.trusted) {
        ASSERT_TRUE(std::holds_alternative<std::string>(sent));
    } else {
        ASSERT_TRUE(std::holds_alternative<relay::RelayError>(sent));
        EXPECT_TRUE(std::holds_alternative<relay::NotRunning>(std::get<relay::RelayError>(sent)))
            << std::get<relay::RelayError>(sent).index();
    }
    // As the agent sees it, from the relay it starts (only where the listener answers: one that
    // does not would hold the agent for the relay's whole time-out).
    if (!c.listener.answer.empty()) {
        RelayProcess child({"--endpoint-file", (dir.path() / "endpoint.json").string()},
                           {"CORVEXA_SESSION_TOKEN=" + std::string(kToken)});
        Json reply = child.request(call);
        EXPECT_EQ(reply["id"], 7);
        EXPECT_EQ(reply["result"]["content"][0]["text"], c.trusted ? "forged" : kNotRunning);
        child.close_input();
        EXPECT_EQ(child.wait(), 0);
    }
    const std::string received = listener.received();
    if (c.trusted) {
        EXPECT_NE(received.find(kSecret), std::string::npos);
        EXPECT_NE(received.find(kToken), std::string::npos);
    } else {
        EXPECT_EQ(received.find(kSecret), std::string::npos);
        EXPECT_EQ(received.find(kToken), std::string::npos);
        EXPECT_EQ(received, "");
    }
}

// A file left by an application that ended names a port another user may have taken since (and
// every user can see which port it held): that user's listener receives neither the secret nor
// the session token, whether it answers, listens on every address, or leaves the connection in
// its queue; the agent is told that Corvexa is not running, not what that listener says.
TEST(McpRelayTrust, AListenerOfAnotherUserGetsNeitherSecretNorToken) {
    if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs the superuser";
    constexpr uid_t kNobody = 65534;
    const std::vector<Stranger> cases = {
        {"it answers", listener_of(kNobody), ::getpid()},
        {"it listens on every address", listener_of(kNobody, true), ::getpid()},
        {"it leaves the connection in its queue", listener_of(kNobody, false, false), ::getpid()},
    };
    for (const auto& c : cases) expect_stranger_gets_nothing(c);
}

// A file whose application no longer runs (its pid ended, or it names none) reaches nothing, even a
// listener of this user; the same listener, named by a running application's file, is answered as
// the endpoint.
TEST(McpRelayTrust, AnEndpointFileWhoseApplicationEndedReachesNothing) {
    const std::vector<Stranger> cases = {
        {"its pid has ended", listener_of(std::nullopt), corvexa::test_support::ended_pid()},
        {"it names no pid", listener_of(std::nullopt), std::nullopt},
        {"its pid is 0", listener_of(std::nullopt), 0},
        {"its pid is negative", listener_of(std::nullopt), -1},
        {"its pid runs", listener_of(std::nullopt), ::getpid(), true},
    };
    for (const auto& c : cases) expect_stranger_gets_nothing(c);
}

TEST(McpRelay, OfflineReplyFollowsTheMessage) {
    auto notification = relay::offline_reply(Json::parse(R"({"method":"ping"})"), relay::NotRunning{});
    EXPECT_FALSE(notification.has_value());
    auto ping = relay::offline_reply(Json::parse(R"({"id":1,"method":"ping"})"), relay::Refused{401});
    EXPECT_EQ(ping->dump(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

}  // namespace
