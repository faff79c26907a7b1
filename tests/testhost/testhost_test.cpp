// The test host as a process: its READY line, the bridge's answers and refusals, the event stream and
// its end on SIGTERM.

#include <utility>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::ordered_json;

const std::string kTesthostBinary = std::string(CORVEXA_BINARY_DIR) + "/corvexa-testhost";

struct TestHost {
    pid_t pid = -1;
    FILE* out = nullptr;
    std::string url, port, token;

    explicit TestHost(std::vector<std::string> extra = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<std::string> args{kTesthostBinary};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn(&pid, kTesthostBinary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = ::fdopen(fds[0], "r");
        char line[512] = {};
        if (out && std::fgets(line, sizeof line, out)) {
            std::cmatch m;
            if (std::regex_match(line, m, std::regex(R"(READY (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))\n)"))) {
                url = m[1];
                port = m[2];
                token = m[3];
            }
        }
    }
    ~TestHost() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out) std::fclose(out);
    }
    // SIGTERM, then the exit status.
    int terminate() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    std::string content_type;
    std::string frame_options;
};

HttpAnswer request(const TestHost& th, http::verb verb, const std::string& target, const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), std::stoi(th.port)));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + th.port);
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {res.result_int(), res.body(), std::string(res[http::field::content_type]),
            std::string(res["X-Frame-Options"])};
}

json invoke(const TestHost& th, const json& call, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("X-Bridge-Token", th.token);
    headers.emplace_back("Content-Type", "application/json");
    return json::parse(request(th, http::verb::post, "/__bridge/invoke", call.dump(), headers).body);
}

TEST(TestHostProcess, AnswersCallsAndRefusesStrangers) {
    TestHost th;
    ASSERT_FALSE(th.token.empty()) << "no READY line";

    EXPECT_EQ(invoke(th, {{"cmd", "nope"}}), json({{"err", "Command nope not found"}}));
    EXPECT_EQ(invoke(th, {{"cmd", "app|name"}, {"args", json::object()}}), json({{"ok", "Corvexa"}}));
    EXPECT_EQ(invoke(th, {{"cmd", "app|version"}}), json({{"ok", "3.7.0"}}));
    EXPECT_EQ(invoke(th, {{"cmd", "window|close"}}), json({{"err", "window|close not allowed on window \"main\""}}));
    EXPECT_EQ(invoke(th, {{"cmd", "clipboard|write_text"}, {"args", {{"text", "hi"}}}}), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke(th, {{"cmd", "clipboard|read_text"}}), json({{"ok", "hi"}}));
    EXPECT_TRUE(invoke(th, {{"cmd", "opener|open_url"}, {"args", {{"url", "file:///etc/passwd"}}}}).contains("err"));

    struct Refusal {
        std::vector<std::pair<std::string, std::string>> headers;
        const char* why;
    };
    const Refusal refusals[] = {
        {{}, "no token"},
        {{{"X-Bridge-Token", std::string(64, '0')}}, "wrong token"},
        {{{"X-Bridge-Token", th.token.substr(1)}}, "short token"},
        {{{"X-Bridge-Token", th.token}, {"Origin", "http://127.0.0.1:1"}}, "other origin"},
        {{{"X-Bridge-Token", th.token}, {"Origin", "null"}}, "sandboxed frame"},
        {{{"X-Bridge-Token", th.token}, {"Sec-Fetch-Site", "cross-site"}}, "cross-site fetch"},
        {{{"X-Bridge-Token", th.token}, {"Host", "evil.example:" + th.port}}, "rebound host name"},
    };
    for (const auto& r : refusals) {
        auto answer = request(th, http::verb::post, "/__bridge/invoke", R"({"cmd":"app|name"})", r.headers);
        EXPECT_EQ(answer.status, 403u) << r.why;
        EXPECT_TRUE(json::parse(answer.body).contains("err")) << r.why;
    }
    // A browser's preflight gets no CORS grant.
    EXPECT_EQ(request(th, http::verb::options, "/__bridge/invoke").status, 403u);
    EXPECT_EQ(request(th, http::verb::get, "/__bridge/events?token=" + std::string(64, 'a')).status, 403u);

    std::string deep(300, '[');
    deep += std::string(300, ']');
    auto too_deep = request(th, http::verb::post, "/__bridge/invoke", R"({"cmd":"x","args":)" + deep + "}",
                            {{"X-Bridge-Token", th.token}});
    EXPECT_EQ(too_deep.status, 400u);
    EXPECT_EQ(request(th, http::verb::post, "/__bridge/invoke", "not json", {{"X-Bridge-Token", th.token}}).status, 400u);

    // A file stamp names each key once: one that gives "len" twice is refused as the call's text
    // wrote it, not taken with its last value.
    auto repeated = request(th, http::verb::post, "/__bridge/invoke",
                            R"({"cmd":"skills_write_file","args":{"installId":"claude:user/none","relPath":"a.md",)"
                            R"("content":"x","expectedStamp":{"mtimeMs":1,"len":1,"len":2}}})",
                            {{"X-Bridge-Token", th.token}, {"Content-Type", "application/json"}});
    EXPECT_EQ(json::parse(repeated.body),
              json({{"err", "invalid args `expectedStamp` for command `skills_write_file`: duplicate field `len`"}}));

    EXPECT_EQ(th.terminate(), 0);
}

TEST(TestHostProcess, ServesThePageForRoutesAndNeverInAFrame) {
    TestHost th;
    ASSERT_FALSE(th.token.empty());
    auto page = request(th, http::verb::get, "/settings/general");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.content_type, "text/html");
    EXPECT_EQ(page.frame_options, "DENY");
    EXPECT_NE(page.body.find("id=\"root\""), std::string::npos);
    EXPECT_EQ(request(th, http::verb::get, "/").body, page.body);
    EXPECT_EQ(th.terminate(), 0);
}

TEST(TestHostProcess, StreamsEventsFromAWorkerThreadInOrder) {
    TestHost th;
    ASSERT_FALSE(th.token.empty());
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), std::stoi(th.port)));
    std::string head = "GET /__bridge/events?token=" + th.token + " HTTP/1.1\r\nHost: 127.0.0.1:" + th.port + "\r\n\r\n";
    net::write(stream, net::buffer(head));
    std::string received;
    // Wait for the headers and the first comment: the stream is live from then on.
    while (received.find(": ready\n\n") == std::string::npos) {
        char buf[4096];
        received.append(buf, stream.socket().read_some(net::buffer(buf)));
    }
    EXPECT_NE(received.find("Content-Type: text/event-stream"), std::string::npos);
    constexpr int kCount = 1000;
    EXPECT_EQ(invoke(th, {{"cmd", "testhost:emit_events"}, {"args", {{"event", "tick"}, {"count", kCount}}}}),
              json({{"ok", kCount}}));
    const std::string last = "data: {\"n\":" + std::to_string(kCount - 1) + "}\n\n";
    while (received.find(last) == std::string::npos) {
        char buf[65536];
        received.append(buf, stream.socket().read_some(net::buffer(buf)));
    }
    std::size_t pos = received.find(": ready\n\n");
    for (int i = 0; i < kCount; ++i) {
        const std::string frame = "event: tick\ndata: {\"n\":" + std::to_string(i) + "}\n\n";
        const std::size_t at = received.find(frame, pos);
        ASSERT_NE(at, std::string::npos) << i;
        pos = at + frame.size();
    }
    // A test may give the payload itself, as the window's own events carry one.
    const json drop = {{"paths", {"/tmp/a b.png"}}, {"position", {{"x", 20}, {"y", 30}}}};
    EXPECT_EQ(invoke(th, {{"cmd", "testhost:emit_events"}, {"args", {{"event", "window://drag-drop"}, {"payload", drop}}}}),
              json({{"ok", 1}}));
    const std::string frame = "event: window://drag-drop\ndata: " + drop.dump() + "\n\n";
    while (received.find(frame, pos) == std::string::npos) {
        char buf[65536];
        received.append(buf, stream.socket().read_some(net::buffer(buf)));
    }
    EXPECT_EQ(th.terminate(), 0);
}

TEST(TestHostProcess, UsesTheGivenFoldersAndLeavesThem) {
    const fs::path root = fs::temp_directory_path() / ("corvexa-testhost-test-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home");
    {
        TestHost th({"--data-dir", (root / "data").string(), "--home", (root / "home").string()});
        ASSERT_FALSE(th.token.empty());
        struct stat st {};
        ASSERT_EQ(::stat((root / "data").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(th.terminate(), 0);
    }
    EXPECT_TRUE(fs::exists(root / "data"));
    fs::remove_all(root);
}

// What the browser tests of the session page's attachments rely on: a clipboard file list they set,
// read back through the real command, and saves that land in the test host's own data folder.
TEST(TestHostProcess, AttachmentCommandsUseTheSetClipboardAndTheGivenDataFolder) {
    const fs::path root = fs::temp_directory_path() / ("corvexa-testhost-attach-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home");
    {
        std::ofstream(root / "home" / "kept.png") << "x";
        TestHost th({"--data-dir", (root / "data").string(), "--home", (root / "home").string()});
        ASSERT_FALSE(th.token.empty());
        const std::string kept = (root / "home" / "kept.png").string();
        EXPECT_EQ(invoke(th, {{"cmd", "attachment_clipboard_files"}}), json({{"ok", json::array()}}));
        EXPECT_EQ(invoke(th, {{"cmd", "testhost:clipboard_files"},
                              {"args", {{"paths", {(root / "home" / "deleted.png").string(), kept}}}}}),
                  json({{"ok", 2}}));
        EXPECT_EQ(invoke(th, {{"cmd", "attachment_clipboard_files"}}), json({{"ok", {kept}}}));
        EXPECT_TRUE(invoke(th, {{"cmd", "testhost:clipboard_files"}, {"args", {{"paths", {1}}}}}).contains("err"));

        auto saved = invoke(th, {{"cmd", "attachment_save"},
                                 {"args", {{"processId", "s1"}, {"storage", "appData"}, {"projectPath", nullptr},
                                           {"data", "aGk="}, {"ext", "txt"}, {"nameHint", "hi"}}}});
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        EXPECT_EQ(fs::path(saved["ok"].get<std::string>()).parent_path(), root / "data" / "attachments" / "s1");
        EXPECT_EQ(th.terminate(), 0);
    }
    fs::remove_all(root);
}

TEST(TestHostProcess, RefusesUnknownArguments) {
    TestHost th({"--bogus"});
    EXPECT_TRUE(th.token.empty());
    int status = 0;
    ::waitpid(th.pid, &status, 0);
    th.pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
