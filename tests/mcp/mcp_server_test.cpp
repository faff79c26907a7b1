// The MCP endpoint over real sockets: the endpoint file, the refusal matrix with curl, bodies at
// and beyond the limit, keep-alive and a stop that does not wait. (The socket side's limits are
// tested once for every server, in tests/http.)

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "mcp/http_request.h"
#include "mcp/server.h"
#include "model/json.h"
#include "support/app_fixture.h"
#include "support/raw_client.h"

namespace {

using corvexa::mcp::Caller;
using corvexa::mcp::Json;
using corvexa::mcp::McpServer;
using corvexa::mcp::McpToolHandler;
using corvexa::testing::TempDir;
namespace server = corvexa::mcp::server;

// Answers "whoami" with the caller's label; "wait_for_subagents" blocks until released.
class FakeHandler : public McpToolHandler {
public:
    // Only the fixed token maps to a session; an absent token compares unequal and falls through
    // to an external caller. The label that comes back therefore shows which caller headers the
    // server passed on.
    Caller resolve_caller(const std::optional<std::string>& token, std::optional<std::uint32_t> pid,
                          const std::optional<std::string>& key) override {
        if (token == "session-token") return Caller{Caller::Session{.session_id = "s1234567890", .project_id = "p1"}};
        return Caller::external(pid, key);
    }
    // Arguments are ignored and any name but the waiting one returns the caller's label, so tests
    // can compare answers byte for byte without real tools.
    corvexa::Result<Json> call_tool(const std::string& name, const Json&, const Caller& caller) override {
        if (name == "wait_for_subagents") {
            std::unique_lock lock(mutex);
            // Counted under the mutex and never lowered, so wait_blocked() also returns when it is
            // called after the tool call has begun waiting.
            ++blocked;
            changed.notify_all();
            // The wait gives up the mutex, which lets release() and wait_blocked() take it. The
            // predicate makes a call that arrives after release() return at once and ignores
            // wake-ups meant for wait_blocked().
            changed.wait(lock, [&] { return released; });
        }
        return Json{{"label", caller.label()}};
    }
    // The flag stays set, so later waiting calls do not block either, and a second release, such
    // as the one in Running's destructor, changes nothing.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        // One condition variable serves two different conditions, so all waiters are woken and
        // each checks its own; waking a single one could pick the wrong waiter.
        changed.notify_all();
    }
    // Returns once a tool call is inside the handler. There is no timeout: if the call never gets
    // there, the test hangs here.
    void wait_blocked() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return blocked > 0; });
    }
    // Guards blocked and released; both are read and written only with it held.
    std::mutex mutex;
    std::condition_variable changed;
    int blocked = 0;
    bool released = false;
};

// Runs the command through the shell and collects its standard output. The exit status is dropped,
// and a pipe that cannot be opened looks like a command that printed nothing.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, count);
    ::pclose(pipe);
    return out;
}

struct CurlAnswer {
    // Stays 0 when no status line is found, for example when curl could not connect, so a
    // comparison with a real status fails.
    int status = 0;
    std::string headers;
    std::string body;
};

// curl -i: the status line and headers, a blank line, the body.
CurlAnswer curl(const std::string& arguments) {
    // -i puts the headers into the output for parsing, and --noproxy keeps a proxy set in the
    // environment from taking the loopback requests. The arguments pass through the shell, so
    // callers quote them.
    std::string out = run("curl -s -i --noproxy '*' " + arguments);
    // An interim 100 response has its own blank line, so it is removed first; otherwise the split
    // below would take it for the real headers.
    CurlAnswer answer;
    while (out.starts_with("HTTP/1.1 100")) out.erase(0, out.find("\r\n\r\n") + 4);
    // Without a blank line the position is npos: the whole output then counts as headers and the
    // body stays empty.
    auto split = out.find("\r\n\r\n");
    // Header names are compared without regard to case, as HTTP does.
    answer.headers = out.substr(0, split);
    // Values are lowered along with names, so the tests search for text such as "allow: post". The
    // cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : answer.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (split != std::string::npos) answer.body = out.substr(split + 4);
    std::smatch match;
    // The pattern is in lower case because the status line has been lowered too.
    if (std::regex_search(answer.headers, match, std::regex("^http/1.1 (\\d+)"))) answer.status = std::stoi(match[1]);
    return answer;
}

// A started server in a folder of its own, with the port and secret a client needs. Members are
// destroyed in reverse order, so the server goes before the handler reference and the folder it
// works in.
struct Running {
    TempDir dir;
    std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
    std::shared_ptr<McpServer> server;
    std::uint16_t port = 0;
    std::string secret;

    explicit Running(corvexa::http::Limits limits = corvexa::mcp::kEndpointLimits) {
        server = McpServer::create(handler, dir.path() / "workspace", limits);
        port = *server->start();
        // The secret is read back from the endpoint file, the way a client learns it, so every
        // test built on this also checks that the file can be parsed.
        std::ifstream in(server->endpoint_file());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        secret = Json::parse(text)["secret"];
    }
    ~Running() {
        // Released before the stop, so a tool call still waiting in the handler can finish instead
        // of outliving the test.
        handler->release();
        // Some tests have stopped the server already, so this relies on a second stop being
        // allowed.
        server->stop(corvexa::mcp::WaitEnd::ServerStopped);
    }
    [[nodiscard]] std::string url(std::string_view path = "/mcp") const {
        return fmt::format("http://127.0.0.1:{}{}", port, path);
    }
    // Quoted for the shell, ready to be placed in a curl command line.
    [[nodiscard]] std::string auth() const { return fmt::format("-H 'Authorization: Bearer {}'", secret); }
};

// Returns a connected socket that the caller closes, or -1 if the connection fails; the stop test
// uses the -1 to see that nobody listens any more.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Gives up silently when the peer has gone; the caller notices from the answer it then reads.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the whole test program.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        // send may take only part of the bytes, so the rest is offered again.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads one response whose body length is given by Content-Length.
std::string read_response(int fd) {
    // Suits one answer at a time: bytes received beyond the first response are dropped, so callers
    // read each answer before sending the next request.
    std::string data;
    char buffer[4096];
    for (;;) {
        // Searched again after every read, since the blank line may arrive split over two of them.
        auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::smatch match;
            std::string head = data.substr(0, end);
            // A response without Content-Length counts as having no body and ends at its blank
            // line.
            std::size_t length = 0;
            if (std::regex_search(head, match, std::regex("[Cc]ontent-[Ll]ength: (\\d+)"))) length = std::stoul(match[1]);
            // With the blank line at 100 and a length of 20, the response is complete at 100 + 4 +
            // 20 = 124 bytes. Counting, rather than waiting for the close, is what lets the
            // connection be used again.
            if (data.size() >= end + 4 + length) return data.substr(0, end + 4 + length);
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // On a close or an error the partial data is returned, and the caller's check of the
        // status line shows what is missing.
        if (n <= 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(McpServerFile, EndpointFileIsPrivateAndWithdrawnByStop) {
    Running running;
    const auto file = running.server->endpoint_file();
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask removes the file type bits; what remains must be read and write for the owner
    // alone, as the file holds the secret.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    // The folder must be closed to other users too.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The whole text is compared, so key order, indentation and the version literal all count: a
    // change of any of them has to be made here as well. Doubled braces are fmt's way of writing a
    // single one.
    EXPECT_EQ(text, fmt::format("{{\n  \"port\": {},\n  \"secret\": \"{}\",\n  \"pid\": {},\n  \"version\": \"3.7.0\"\n}}",
                                running.port, running.secret, ::getpid()));
    // 64 lower-case hex digits stand for 32 bytes.
    EXPECT_TRUE(std::regex_match(running.secret, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(*running.server->start(), running.port);  // a second start changes nothing

    Json status = running.server->status(true);
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["port"], running.port);
    // The whole status is searched as text, so the secret may not turn up in any field, however
    // deeply nested.
    EXPECT_EQ(status.dump().find(running.secret), std::string::npos);
    EXPECT_EQ(status["relayCommand"].size(), 4u);
    EXPECT_EQ(status["relayCommand"][1], "mcp");

    running.server->stop(corvexa::mcp::WaitEnd::ServerStopped);
    EXPECT_FALSE(std::filesystem::exists(file));
    // After the stop the port is reported as JSON null rather than as the old number.
    EXPECT_EQ(running.server->status(true)["port"], nullptr);
    // The same object must be able to start again after a stop, and it writes a fresh file.
    auto again = running.server->start();
    ASSERT_TRUE(again) << again.error();
    std::ifstream second(file);
    std::string second_text((std::istreambuf_iterator<char>(second)), {});
    EXPECT_EQ(second_text.find(running.secret), std::string::npos);  // a new secret per start
}

TEST(McpServerFile, StopLeavesAFileOfAnotherProcess) {
    // None of these names this process by a numeric pid: another pid, a pid as text, no pid, no
    // JSON at all, a negative one and a fraction. Each must make stop() leave the file alone.
    const std::vector<std::string> others = {R"({"pid": 1})", R"({"pid": "X"})", R"({})", "not json",
                                             R"({"pid": -5})", R"({"pid": 1.5})"};
    for (const auto& other : others) {
        Running running;
        std::string text = other;
        // X stands for this process's own pid, known only at run time. Written as a string it must
        // still not count as ours, so the type matters and not just the digits.
        if (text.find("X") != std::string::npos) text = fmt::format(R"({{"pid": "{}"}})", ::getpid());
        // Replaces what the server wrote. The temporary stream closes at the end of the statement,
        // so the text is on disk before stop() looks at it.
        std::ofstream(running.server->endpoint_file()) << text;
        running.server->stop(corvexa::mcp::WaitEnd::ServerStopped);
        EXPECT_TRUE(std::filesystem::exists(running.server->endpoint_file())) << other;
    }
}

TEST(McpServerFile, UnwritableFolderLeavesTheServerStopped) {
    TempDir dir;
    // A plain file in the folder's place makes creating it fail even for root, whom permission
    // bits would not hold back.
    std::ofstream(dir.path() / "workspace") << "a file where the folder should be";
    // Running is not used here because its constructor counts on a successful start.
    auto server = McpServer::create(std::make_shared<FakeHandler>(), dir.path() / "workspace");
    auto started = server->start();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("Cannot create ")) << started.error();
    // A failed start must not leave a port behind that looks usable.
    EXPECT_EQ(server->port(), std::nullopt);
}

TEST(McpServerHttp, RefusalMatrixWithCurl) {
    Running running;
    const std::string post = "-X POST -H 'Content-Type: application/json' --data-binary '{\"id\":1,\"method\":\"ping\"}'";
    struct Row {
        std::string arguments;
        int status;
        // Empty means the body is not compared with a fixed text; the 202 row and the parse error
        // row get their own checks below.
        std::string body;
    };
    const std::string port = std::to_string(running.port);
    // Most rows spoil one thing in an otherwise good request. The /other row also lacks the token
    // and still gets 404, so the path is judged before the secret. The Host name may be in
    // capitals, but its port must be present and written without a leading zero. The scheme must
    // be spelled "Bearer" exactly, while blanks after the secret are accepted.
    const std::vector<Row> rows = {
        {fmt::format("-X GET {} {}", running.auth(), running.url()), 405, R"({"error":"Use POST"})"},
        {fmt::format("{} {}", post, running.url("/other")), 404, R"({"error":"Not found"})"},
        {fmt::format("{} {} {}", post, running.auth(), running.url("/mcp/")), 404, R"({"error":"Not found"})"},
        {fmt::format("{} {} -H 'Origin: x' {}", post, running.auth(), running.url()), 403,
         R"({"error":"Browser requests are not allowed"})"},
        {fmt::format("{} {} -H 'Host: LOCALHOST:{}' {}", post, running.auth(), port, running.url()), 200, ""},
        {fmt::format("{} {} -H 'Host: [::1]:{}' {}", post, running.auth(), port, running.url()), 403,
         R"({"error":"Bad Host header"})"},
        {fmt::format("{} {} -H 'Host: 127.0.0.1:0{}' {}", post, running.auth(), port, running.url()), 403,
         R"({"error":"Bad Host header"})"},
        {fmt::format("{} {} -H 'Host: 127.0.0.1' {}", post, running.auth(), running.url()), 403,
         R"({"error":"Bad Host header"})"},
        {fmt::format("{} {}", post, running.url()), 401, R"({"error":"Missing or invalid bearer token"})"},
        {fmt::format("{} -H 'Authorization: bearer {}' {}", post, running.secret, running.url()), 401,
         R"({"error":"Missing or invalid bearer token"})"},
        {fmt::format("{} -H 'Authorization: Bearer {}' {}", post, running.secret.substr(1), running.url()), 401,
         R"({"error":"Missing or invalid bearer token"})"},
        {fmt::format("{} -H 'Authorization: Bearer {}  ' {}", post, running.secret, running.url()), 200, ""},
        {fmt::format("{} {} -H 'Transfer-Encoding: chunked' {}", post, running.auth(), running.url()), 411,
         R"({"error":"Content-Length required"})"},
        {fmt::format("-X POST {} --data-binary '' {}", running.auth(), running.url()), 400, ""},
        {fmt::format("-X POST {} --data-binary '[]' {}", running.auth(), running.url()), 400,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batches are not supported; send one JSON-RPC message per request"}})"},
        {fmt::format("-X POST {} --data-binary '{{\"method\":\"notifications/initialized\"}}' {}", running.auth(),
                     running.url()),
         202, ""},
    };
    for (const auto& row : rows) {
        auto answer = curl(row.arguments);
        EXPECT_EQ(answer.status, row.status) << row.arguments << "\n" << answer.headers;
        if (!row.body.empty()) {
            EXPECT_EQ(answer.body, row.body) << row.arguments;
        }
        // A 405 has to name the method that is allowed.
        if (row.status == 405) {
            EXPECT_NE(answer.headers.find("\r\nallow: post"), std::string::npos) << answer.headers;
        }
        if (row.status == 202) {
            EXPECT_EQ(answer.body, "");
            EXPECT_EQ(answer.headers.find("content-type"), std::string::npos);
        }
        // Selects the row with an empty body: it is no JSON, so the reply is JSON-RPC's parse
        // error, with a null id because none could be read. The batch row has a fixed body and is
        // left out here.
        if (row.status == 400 && row.body.empty()) {
            auto reply = Json::parse(answer.body);
            EXPECT_EQ(reply["error"]["code"], -32700);
            EXPECT_TRUE(reply["id"].is_null());
        }
    }
}

TEST(McpServerHttp, CallerHeadersReachTheHandler) {
    Running running;
    // The single quotes belong to the string: they protect the JSON from the shell.
    const std::string call = R"('{"id":1,"method":"tools/call","params":{"name":"whoami"}}')";
    // Blanks and a plus sign around a pid are accepted. 4294967296 is one more than 32 bits hold
    // and "1-2" is no number; both leave the caller external without a pid instead of failing the
    // request. The session label shows the first eight characters of the id, so "s1234567890"
    // becomes "s1234567".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-H 'x-corvexa-client-pid:  +77 '", "External agent (pid 77)"},
        {"-H 'x-corvexa-client-pid: 4294967296'", "External agent"},
        {"-H 'x-corvexa-client-pid: 1-2'", "External agent"},
        {"-H 'x-corvexa-session-token: session-token'", "session s1234567"},
    };
    for (const auto& [headers, label] : cases) {
        auto answer = curl(fmt::format("-X POST {} {} --data-binary {} {}", running.auth(), headers, call, running.url()));
        // Fatal, because a refusal has no result to look into.
        ASSERT_EQ(answer.status, 200) << answer.headers;
        EXPECT_EQ(Json::parse(answer.body)["result"]["structuredContent"]["label"], label) << headers;
    }
}

TEST(McpServerHttp, TooLargeIsAnsweredBeforeTheBodyAndExactLimitIsProcessed) {
    Running running;
    int fd = connect_to(running.port);
    ASSERT_GE(fd, 0);
    // The declared length is 8 * 1024 * 1024 + 1 = 8388609, one byte over the limit.
    send_all(fd, fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                             "Content-Length: 8388609\r\n\r\n",
                             running.port, running.secret));
    // No byte of the body is sent: the answer must come from the headers alone.
    std::string answer = read_response(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    EXPECT_NE(answer.find(R"({"error":"Request too large"})"), std::string::npos);

    // A wrong secret with a huge declared body: 401 without the body.
    fd = connect_to(running.port);
    // This length is over the limit as well, so a 401 instead of a 413 shows that the secret is
    // checked before the size.
    send_all(fd, fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer nope\r\n"
                             "Content-Length: 100000000\r\n\r\n",
                             running.port));
    answer = read_response(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;

    // Exactly 8 MiB of valid JSON: a ping padded with blanks.
    std::string body = R"({"id":9,"method":"ping"})";
    // Blanks after a JSON value are still valid JSON, so the body reaches the limit to the byte
    // without changing its meaning.
    body.append(server::kBodyLimit - body.size(), ' ');
    TempDir dir;
    std::ofstream(dir.path() / "body.json", std::ios::binary) << body;
    // The body goes through a file because 8 MiB is too long for a command line. The empty Expect
    // header stops curl from asking for a 100 response first.
    auto processed = curl(fmt::format("-X POST {} -H 'Expect:' --data-binary @{} {}", running.auth(),
                                      (dir.path() / "body.json").string(), running.url()));
    EXPECT_EQ(processed.status, 200) << processed.headers;
    EXPECT_EQ(processed.body, R"({"jsonrpc":"2.0","id":9,"result":{}})");
    // One blank more tips the same message from accepted to refused.
    body.push_back(' ');
    std::ofstream(dir.path() / "body.json", std::ios::binary | std::ios::trunc) << body;
    auto refused = curl(fmt::format("-X POST {} --data-binary @{} {}", running.auth(),
                                    (dir.path() / "body.json").string(), running.url()));
    EXPECT_EQ(refused.status, 413);
}

TEST(McpServerHttp, KeepAliveServesSeveralRequestsOnOneConnection) {
    Running running;
    int fd = connect_to(running.port);
    ASSERT_GE(fd, 0);
    const std::string body = R"({"id":1,"method":"ping"})";
    const std::string request = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
        running.port, running.secret, body.size(), body);
    // The same socket is used for every round; a server that closed after an answer would fail the
    // second one.
    for (int i = 0; i < 3; ++i) {
        send_all(fd, request);
        std::string answer = read_response(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << i << answer;
    }
    ::close(fd);
}

// A complete, authorised request as raw bytes. The exact Content-Length lets several be joined
// back to back, which the pipelining tests depend on.
std::string mcp_request(const Running& running, std::string_view body) {
    return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                       running.port, running.secret, body.size(), body);
}

// Every refusal of the guard ends its connection, also one without a body: a request pipelined
// behind it is not served, and nothing is left for a client to hold its place with.
TEST(McpServerHttp, EveryGuardRefusalEndsItsConnection) {
    Running running;
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", running.port);
    const std::string auth = fmt::format("Authorization: Bearer {}\r\n", running.secret);
    // The first case has neither Host nor secret and still gets 404, as the path is judged first.
    // The others spoil one thing each, so the expected status points to a single check.
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"another path, no header at all", "GET /x HTTP/1.1\r\n\r\n", 404},
        {"a trailing slash", "POST /mcp/ HTTP/1.1\r\n" + host + auth + "Content-Length: 0\r\n\r\n", 404},
        {"not a POST", "GET /mcp HTTP/1.1\r\n" + host + auth + "\r\n", 405},
        {"an Origin", "POST /mcp HTTP/1.1\r\n" + host + auth + "Origin: null\r\nContent-Length: 0\r\n\r\n", 403},
        {"another Host", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + auth + "Content-Length: 0\r\n\r\n", 403},
        {"a wrong secret", "POST /mcp HTTP/1.1\r\n" + host + "Authorization: Bearer x\r\nContent-Length: 0\r\n\r\n",
         401},
    };
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.name);
        corvexa::test_support::RawClient client(running.port);
        // The refused request and a valid ping go out together, so the ping is already on its way
        // when the refusal is written.
        ASSERT_TRUE(client.send(refused.request + mcp_request(running, R"({"id":1,"method":"ping"})")));
        const std::string answer = client.response();
        EXPECT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {} ", refused.status))) << answer;
        ASSERT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        bool closed = false;
        // An answer to the ping would show up here; nothing may follow the refusal, and the
        // connection has to be closed.
        EXPECT_EQ(client.rest(&closed), "");
        EXPECT_TRUE(closed);
    }
}

// Connections that pipeline one request without end and never read an answer: each is sent
// requests until it has taken none for a while (the server has stopped reading it, blocked writing
// answers no one reads, or has ended it). The while decides only how soon a server that lets them
// hold their places shows it; one that does not passes however far they have got.
class NeverReading {
public:
    // Opens all connections first and then fills them in turn, so that they hold their places at
    // the same time. It returns when no connection takes more bytes.
    NeverReading(std::uint16_t port, std::string_view request, std::size_t count) {
        // Whole requests are repeated up to at least 64 KiB, so one send can offer many of them.
        std::string run;
        while (run.size() < 64 * 1024) run += request;
        // Total bytes taken per connection, from which the place to go on within the repeated text
        // is worked out.
        std::vector<std::size_t> sent(count, 0);
        std::vector<bool> ended(count, false);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& client = m_clients.emplace_back(port);
            client.never_read();
            // A small send buffer has room again as soon as the server reads a little.
            const int small = 1;
            ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            ::fcntl(client.fd(), F_SETFL, O_NONBLOCK);
        }
        for (;;) {
            std::vector<pollfd> open;
            for (std::size_t i = 0; i < count; ++i) {
                while (!ended[i]) {
                    // Goes on exactly where the last partial send stopped, so the stream stays a
                    // row of well-formed requests. With a text of 65600 bytes and 70000 sent, the
                    // next byte is number 4400.
                    const std::size_t at = sent[i] % run.size();
                    // The sockets are non-blocking, so a full connection gives EAGAIN instead of
                    // holding up the others.
                    const auto n = ::send(m_clients[i].fd(), run.data() + at, run.size() - at, MSG_NOSIGNAL);
                    if (n > 0) {
                        sent[i] += static_cast<std::size_t>(n);
                    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        // Full for now: the connection is put on the poll list and the next one
                        // gets its turn.
                        open.push_back(pollfd{.fd = m_clients[i].fd(), .events = POLLOUT, .revents = 0});
                        break;
                    } else {
                        // Any other failure means the connection is over; it is not tried again.
                        ended[i] = true;
                    }
                }
            }
            // Stops when every connection has ended, or when none has had room for 200 ms. If one
            // has, another round tries all that are still open.
            if (open.empty() || ::poll(open.data(), open.size(), 200) == 0) break;
        }
    }

private:
    // Kept as a member so the connections outlast the constructor and remain open while the agents
    // make their calls.
    std::vector<corvexa::test_support::RawClient> m_clients;
};

// Clients that pipeline requests and never read the answers, with the secret or without it (a wrong
// path), hold no place an agent needs: with the endpoint full of them, every one of the agent's
// calls is answered.
TEST(McpServerHttp, ClientsThatNeverReadLeaveAnAgentItsCalls) {
    auto limits = corvexa::mcp::kEndpointLimits;
    limits.max_connections = 8;  // the rule, not the figure, is under test here
    const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})";
    for (const bool with_secret : {true, false}) {
        SCOPED_TRACE(with_secret ? "pipelined listings" : "pipelined requests for another path");
        Running running(limits);
        const std::string flood =
            with_secret ? mcp_request(running, list) : "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // As many holders as the endpoint admits. Declared after the server, so they are gone
        // before it is stopped.
        const NeverReading holders(running.port, flood, limits.max_connections);
        // One agent after another, each keeping its connection, so that each call finds the
        // endpoint as full as the holders can keep it.
        std::vector<corvexa::test_support::RawClient> agents;
        // Eight agents on top of eight holders is twice the limit, so the calls can all succeed
        // only if holders lose their places.
        for (std::size_t i = 0; i < limits.max_connections; ++i) {
            auto& agent = agents.emplace_back(running.port);
            ASSERT_TRUE(agent.send(mcp_request(running, call)));
            const std::string answer = agent.response();
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << "call " << i << ": " << answer;
        }
    }
}

TEST(McpServerHttp, StopDoesNotWaitForABlockedCallOrIdleClients) {
    Running running;
    int idle = connect_to(running.port);
    // curl blocks until its call ends, so it needs a thread of its own. Its answer is ignored,
    // because the server stops in the middle of the call.
    std::thread call([&] {
        (void)curl(fmt::format(
            "-X POST {} --data-binary '{{\"id\":1,\"method\":\"tools/call\",\"params\":{{\"name\":\"wait_for_subagents\"}}}}' {}",
            running.auth(), running.url()));
    });
    // Without this the stop could come before the call reached the handler, and the test would
    // show nothing about blocked calls.
    running.handler->wait_blocked();
    // Returns with the call still blocked and the idle client connected.
    running.server->stop(corvexa::mcp::WaitEnd::ServerStopped);
    EXPECT_EQ(running.server->port(), std::nullopt);
    // The port saved at the start is tried again: a refused connection shows that the listening
    // socket is closed.
    EXPECT_EQ(connect_to(running.port), -1);
    // Must come before the join, so the handler's thread can leave its wait.
    running.handler->release();
    call.join();
    ::close(idle);
}

// Bodies decided on the I/O thread give the bytes the whole handling gives; a tool call comes back
// parsed and is answered by the handler.
TEST(McpHttpBody, AnsweredWithoutToolsAsByTheHandler) {
    // One body for each way to be decided: results, a notification, an unknown method, a batch,
    // broken and empty input, and tool calls with a known and an unknown name.
    const std::vector<std::string> bodies = {
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
        R"({"id":"x","method":"ping"})",
        R"({"id":2,"method":"initialize","params":{}})",
        R"({"method":"notifications/initialized"})",
        R"({"id":3,"method":"nope"})",
        R"([{"id":1,"method":"ping"}])",
        R"({"id":1,)",
        "",
        R"({"id":4,"method":"tools/call","params":{"name":"whoami"}})",
        R"({"id":5,"method":"tools/call","params":{"name":"nope"}})",
    };
    // Host, port and secret agree with the arguments given to handle_request below, so the guard
    // lets each body through and only the handling of the body is compared.
    const server::Headers headers = {{"Host", "127.0.0.1:80"}, {"Authorization", "Bearer s"}, {"x-corvexa-client-pid", "42"}};
    for (const auto& body : bodies) {
        FakeHandler handler;
        const auto expected = server::write_reply(server::handle_request(handler, "s", 80, "POST", "/mcp", headers, body));
        auto decided = server::answer_without_tools(body);
        // The result is either a finished reply or, for a tool call, the parsed message that still
        // needs a handler.
        if (auto* message = std::get_if<Json>(&decided)) {
            EXPECT_EQ((*message)["method"], "tools/call") << body;
            // The assignment destroys the message the pointer refers to. That works because the
            // reply is fully built first, but the pointer must not be used after this line.
            decided = server::write_reply(server::answer_message(handler, headers, *message));
        }
        const auto& written = std::get<server::WrittenReply>(decided);
        EXPECT_EQ(written.status, expected.status) << body;
        EXPECT_EQ(written.body, expected.body) << body;
    }
}

// Calls of the tools that never wait are answered on the I/O thread, the others on the pool, large
// bodies whole on the pool: each over HTTP gives the status and bytes the whole handling gives.
TEST(McpServerHttp, ToolCallsAnswerAsTheWholeHandlingOnEveryPath) {
    Running running;
    // Blanks that leave the JSON valid but make the body too large to be handled in place.
    const std::string padding(20 * 1024, ' ');
    struct Case {
        std::string body;
        std::string headers;  // extra header lines
    };
    // The arguments are absent, an object, null and an array in turn; then come a call without an
    // id, the two caller headers, a tool other than whoami and an oversized body.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami"}})", ""},
        {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"whoami","arguments":{}}})", ""},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami","arguments":null}})", ""},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami","arguments":[]}})", ""},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"whoami"}})", ""},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"whoami"}})", "x-corvexa-client-pid: 77\r\n"},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"whoami"}})",
         "x-corvexa-session-token: session-token\r\n"},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"project_list"}})", ""},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"whoami"}})" + padding, ""},
    };
    // All cases share one connection, so an answer of the wrong length would also upset the cases
    // after it.
    int fd = connect_to(running.port);
    ASSERT_GE(fd, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 100) + " " + c.headers);
        // The same headers as on the wire, as the list the direct call takes.
        server::Headers headers = {{"Host", fmt::format("127.0.0.1:{}", running.port)},
                                   {"Authorization", "Bearer " + running.secret}};
        if (!c.headers.empty()) {
            const auto colon = c.headers.find(':');
            // Cuts the value out of "name: value" and its line end. For "x-corvexa-client-pid: 77"
            // the colon is at 20 and the size is 26, so 26 - 20 - 4 = 2 characters are taken from
            // position 22: "77".
            headers.emplace_back(c.headers.substr(0, colon), c.headers.substr(colon + 2, c.headers.size() - colon - 4));
        }
        FakeHandler handler;
        // A separate handler can serve for the expected answer because the label depends only on
        // the headers, not on earlier calls.
        const auto expected = server::write_reply(server::handle_request(handler, running.secret, running.port, "POST",
                                                                         "/mcp", headers, c.body));
        send_all(fd, fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n{}"
                                 "Content-Length: {}\r\n\r\n{}",
                                 running.port, running.secret, c.headers, c.body.size(), c.body));
        const std::string answer = read_response(fd);
        ASSERT_TRUE(answer.starts_with(fmt::format("HTTP/1.1 {}", expected.status))) << answer;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), expected.body);
    }
    ::close(fd);
}

// The id goes back as the request wrote it on every path: the quick call read from its text, a
// tool call read the parsed way (its arguments of the wrong type), on the pool, in a body too
// large to decide in place, and a message answered without tools. A number keeps its digits
// (beyond a double's range too); a string and an integer are written as their values are.
TEST(McpServerHttp, EveryPathGivesTheIdBackAsItWasWritten) {
    Running running;
    const std::string padding(20 * 1024, ' ');
    // ID marks where each id is put in. The last body has the key twice, and the later one must
    // win over the 0.
    const std::vector<std::string> bodies = {
        R"({"jsonrpc":"2.0","id":ID,"method":"tools/call","params":{"name":"whoami"}})",
        R"({"jsonrpc":"2.0","id":ID,"method":"tools/call","params":{"name":"whoami","arguments":[]}})",
        R"({"jsonrpc":"2.0","id":ID,"method":"tools/call","params":{"name":"project_list"}})",
        R"({"jsonrpc":"2.0","id":ID,"method":"tools/call","params":{"name":"whoami"}})" + padding,
        R"({"jsonrpc":"2.0","id":ID,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":ID,"method":"tools/list"})",
        R"({"jsonrpc":"2.0","id":ID,"method":"nope"})",
        R"({"jsonrpc":"2.0","id":0,"method":"ping","id":ID})",
    };
    // Values that a trip through a number type would change: 1e400 is beyond a double, the long
    // integer is beyond 64 bits, -0 could lose its sign and 0.1000 its zeros. A null id is still
    // answered, unlike a message with no id.
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"1e400", "1e400"}, {"-1E+400", "-1E+400"}, {"-0", "-0"}, {"1E2", "1E2"}, {"0.1000", "0.1000"},
        {"-1.5e-7", "-1.5e-7"}, {"12345678901234567890123", "12345678901234567890123"}, {"7", "7"},
        {"-7", "-7"}, {R"("aA")", R"("aA")"}, {"null", "null"},
    };
    int fd = connect_to(running.port);
    ASSERT_GE(fd, 0);
    for (const auto& body : bodies) {
        for (const auto& [id, expected] : ids) {
            std::string sent = body;
            // The search minds case, so it finds the marker and not the "id" key. Each round works
            // on a copy, which keeps the template whole.
            sent.replace(sent.find("ID"), 2, id);
            SCOPED_TRACE(sent.substr(0, 100));
            send_all(fd, fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                                     "Content-Length: {}\r\n\r\n{}",
                                     running.port, running.secret, sent.size(), sent));
            const std::string answer = read_response(fd);
            ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
            // The comma after the id makes sure it ends there: an expected 7 would not match an
            // answer with 70.
            EXPECT_TRUE(answer.substr(answer.find("\r\n\r\n") + 4).starts_with(R"({"jsonrpc":"2.0","id":)" + expected + ","))
                << answer;
        }
    }
    ::close(fd);
}

// A tools/list is answered while a tool call waits for its user, and a body too large to be decided
// in place (blanks after the message) gets the same answer from the pool.
TEST(McpServerHttp, ListingIsAnsweredWhileACallWaits) {
    Running running;
    std::thread call([&] {
        (void)curl(fmt::format(
            "-X POST {} --data-binary '{{\"id\":1,\"method\":\"tools/call\",\"params\":{{\"name\":\"wait_for_subagents\"}}}}' {}",
            running.auth(), running.url()));
    });
    // From here on the tool call is known to be waiting, so both listings really run beside it.
    running.handler->wait_blocked();
    const std::string list = R"({"id":2,"method":"tools/list"})";
    auto small = curl(fmt::format("-X POST {} --data-binary '{}' {}", running.auth(), list, running.url()));
    TempDir dir;
    // 100 KiB of blanks follow the message, so only the size differs from the small request.
    std::ofstream(dir.path() / "body.json", std::ios::binary) << list << std::string(100 * 1024, ' ');
    auto padded = curl(fmt::format("-X POST {} -H 'Expect:' --data-binary @{} {}", running.auth(),
                                   (dir.path() / "body.json").string(), running.url()));
    // Release and join come before the first ASSERT: a failed one leaves the test at once, and
    // destroying a thread that was not joined ends the program.
    running.handler->release();
    call.join();
    ASSERT_EQ(small.status, 200) << small.headers;
    // The number of tools listed; it has to follow when a tool is added or removed.
    EXPECT_EQ(Json::parse(small.body)["result"]["tools"].size(), 17u);
    EXPECT_EQ(padded.status, 200) << padded.headers;
    EXPECT_EQ(padded.body, small.body);
}

TEST(McpHttpGuard, HostTokenAndPidRules) {
    EXPECT_TRUE(server::host_header_ok(std::string("LocalHost:8080"), 8080));
    // Blanks around the Host value are not trimmed, whereas the token check two lines down does
    // trim them.
    EXPECT_FALSE(server::host_header_ok(std::string(" localhost:8080"), 8080));
    EXPECT_FALSE(server::host_header_ok(std::nullopt, 8080));
    EXPECT_TRUE(server::token_matches(std::string(" abc "), "abc"));
    EXPECT_FALSE(server::token_matches(std::string("abd"), "abc"));
    EXPECT_FALSE(server::token_matches(std::nullopt, "abc"));
    EXPECT_EQ(server::parse_client_pid(" 7 "), 7u);
    EXPECT_EQ(server::parse_client_pid("+12"), 12u);
    // The largest value 32 bits can hold; one more must give no pid rather than wrap round to 0.
    EXPECT_EQ(server::parse_client_pid("4294967295"), 4294967295u);
    EXPECT_EQ(server::parse_client_pid("4294967296"), std::nullopt);
    EXPECT_EQ(server::parse_client_pid("-1"), std::nullopt);
    EXPECT_EQ(server::parse_client_pid(""), std::nullopt);
    // Names that differ only in case are the same header, and the first occurrence decides. If its
    // value is not plain ASCII the result is nothing, with no falling back to the second.
    server::Headers headers = {{"X-Key", "caf\xc3\xa9"}, {"x-key", "second"}, {"Host", "a"}, {"host", "b"}};
    EXPECT_EQ(server::header_str(headers, "x-key"), std::nullopt);  // the first occurrence holds other bytes
    EXPECT_EQ(server::header_str(headers, "HOST"), "a");
}

}  // namespace
