// The test host as a process: its READY line, the bridge's answers and refusals, the event stream and
// its end on SIGTERM.

#include <algorithm>
#include <utility>
#include <chrono>
#include <cstdio>
#include <future>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/proc_files.h"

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

using corvexa::testing::cpu_ticks;
using corvexa::testing::still_runs;

// Waits up to `limit` for the process to end; its status, or nothing while it still runs.
std::optional<int> wait_for_end(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The processes `pid` started that encode AVIF for it: its AVIF helpers, and its image helpers,
// which run a whole conversion (the AVIF encode in it).
std::vector<pid_t> avif_helpers_of(pid_t pid) {
    std::vector<pid_t> found = corvexa::testing::children_in_mode(pid, "avif-worker");
    for (const pid_t helper : corvexa::testing::children_in_mode(pid, "image-worker")) found.push_back(helper);
    return found;
}

// The processor time of the process and of the helpers that encode for it.
long work_ticks(pid_t pid) {
    long ticks = cpu_ticks(pid);
    for (const pid_t helper : avif_helpers_of(pid)) ticks += std::max(0L, cpu_ticks(helper));
    return ticks;
}

// A drawing the renderer takes seconds over at 2048 pixels wide, on any machine.
constexpr const char* kSlowDrawing =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><filter id="f"><feTurbulence baseFrequency="0.05" numOctaves="10"/></filter><rect width="100" height="100" filter="url(#f)"/></svg>)svg";

// A run-length encoded Radiance file of 64 x 64 pixels, cut in the middle of a scanline (a download
// that stopped): the decoding must end at the cut, not wait there for more.
std::string cut_radiance() {
    std::string file = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 64 +X 64\n";
    const std::size_t header = file.size();
    for (int y = 0; y < 64; ++y) {
        file += std::string{2, 2, 0, 64};
        for (int c = 0; c < 4; ++c) file += {char(128 + 64), char(c == 3 ? 128 : 4 * y)};
    }
    return file.substr(0, header + 12 * 32 + 6);
}

// A binary PPM of noise, so that its conversion takes a while.
std::string noise_ppm(int side) {
    std::string file = "P6\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    std::uint32_t state = 12345;
    for (int i = 0; i < side * side * 3; ++i) {
        state = state * 1664525u + 1013904223u;
        file += char(state >> 24);
    }
    return file;
}

// Image work on a cut Radiance file ends with its refusal, and leaves the slots free for the next
// image; the process quits on SIGTERM while image work runs.
TEST(TestHostProcess, RefusesACutRadianceFileAndQuitsWithImageWorkRunning) {
    char pattern[] = "/tmp/corvexa-images-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    const std::string cut = write("cut.hdr", cut_radiance());
    const std::string small = write("small.ppm", noise_ppm(16));
    const std::string large = write("large.ppm", noise_ppm(1024));
    TestHost th;
    ASSERT_FALSE(th.token.empty()) << "no READY line";
    const auto convert = [&](const std::string& input, const std::string& format) {
        return std::async(std::launch::async, [&th, &dir, input, format] {
            return invoke(th, {{"cmd", "image_convert"},
                               {"args", {{"options", {{"input", input}, {"outputDir", dir.string()}, {"format", format},
                                                      {"quality", 80}}}}}});
        });
    };
    // Both slots at once, each on the cut file: each is refused in good time.
    auto first = convert(cut, "png"), second = convert(cut, "jpg");
    for (auto* answer : {&first, &second}) {
        if (answer->wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "image_convert of a cut Radiance file did not answer within 60 s";
            continue;
        }
        const json got = answer->get();
        ASSERT_TRUE(got.contains("err")) << got.dump();
        EXPECT_EQ(got["err"], "Cannot decode " + cut + ": Format error decoding Hdr: the file ends inside the pixels");
    }
    if (::testing::Test::HasFailure()) {
        // The stuck calls end with the process, which must go before their threads are waited for.
        ::kill(th.pid, SIGKILL);
        ::waitpid(th.pid, nullptr, 0);
        th.pid = -1;
        fs::remove_all(dir);
        return;
    }
    auto png = convert(small, "png");
    ASSERT_EQ(png.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const json made = png.get();
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    auto jpeg = convert(made["ok"]["outputPath"].get<std::string>(), "jpg");
    ASSERT_EQ(jpeg.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(jpeg.get().contains("ok"));

    // A long conversion under way (the process busy on it), then SIGTERM: the process ends.
    const long before = work_ticks(th.pid);
    auto running = convert(large, "avif");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (work_ticks(th.pid) < before + 20 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(th.pid, SIGTERM);
    const auto status = wait_for_end(th.pid, std::chrono::seconds(120));
    ASSERT_TRUE(status) << "the process still ran 120 s after SIGTERM";
    th.pid = -1;
    EXPECT_TRUE(WIFEXITED(*status));
    try {
        (void)running.get();  // answered or cut off with the process: either way it ends
    } catch (const std::exception&) {
    }
    fs::remove_all(dir);
}

// SIGTERM while an AVIF encode of seconds runs: the process ends at once, without waiting for the
// encoder, whose helper goes with it, and no output is left behind.
TEST(TestHostProcess, QuitsDuringAnAvifEncodeAndLeavesNoOutput) {
    char pattern[] = "/tmp/corvexa-images-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path input = dir / "noise.ppm";
    std::ofstream(input, std::ios::binary) << noise_ppm(2048);
    const fs::path out = dir / "out";
    fs::create_directory(out);
    TestHost th;
    ASSERT_FALSE(th.token.empty()) << "no READY line";
    const long before = work_ticks(th.pid);
    auto running = std::async(std::launch::async, [&th, &input, &out] {
        return invoke(th, {{"cmd", "image_convert"},
                           {"args", {{"options", {{"input", input.string()}, {"outputDir", out.string()},
                                                  {"format", "avif"}, {"quality", 100}}}}}});
    });
    // The encoder under way: the process and its helpers have spent a second on the job.
    std::vector<pid_t> helpers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (work_ticks(th.pid) < before + 100 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    helpers = avif_helpers_of(th.pid);
    const auto sent = std::chrono::steady_clock::now();
    ::kill(th.pid, SIGTERM);
    const auto status = wait_for_end(th.pid, std::chrono::seconds(120));
    ASSERT_TRUE(status) << "the process still ran 120 s after SIGTERM";
    th.pid = -1;
    std::cerr << "ended " << std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count()
              << " s after SIGTERM, with " << helpers.size() << " AVIF helpers running then\n";
    EXPECT_TRUE(WIFEXITED(*status));
    for (const pid_t helper : helpers) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(helper))) << "helper " << helper;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left in the output folder: " << left.front();
    try {
        (void)running.get();  // cut off with the process
    } catch (const std::exception&) {
    }
    fs::remove_all(dir);
}

// SIGTERM while a conversion to PNG is inside one call of its helper as it writes its output (the
// test hook stalls it there): the process ends within 2 s, its helper with it, and the file the
// helper had begun is gone.
TEST(TestHostProcess, QuitsDuringAConversionInItsHelperAndLeavesNoOutput) {
    char pattern[] = "/tmp/corvexa-images-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path input = dir / "stalls.ppm";
    std::ofstream(input, std::ios::binary) << noise_ppm(256);
    const fs::path out = dir / "out";
    fs::create_directory(out);
    ::setenv("CORVEXA_TEST_IMAGE_FAULT", "stalls.ppm:stall-writing", 1);
    TestHost th;
    ::unsetenv("CORVEXA_TEST_IMAGE_FAULT");
    ASSERT_FALSE(th.token.empty()) << "no READY line";
    auto running = std::async(std::launch::async, [&th, &input, &out] {
        return invoke(th, {{"cmd", "image_convert"},
                           {"args", {{"options", {{"input", input.string()}, {"outputDir", out.string()},
                                                  {"format", "png"}, {"quality", 80}}}}}});
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fs::is_empty(out) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(fs::is_empty(out)) << "the helper never began to write";
    const std::vector<pid_t> helpers = avif_helpers_of(th.pid);
    const auto sent = std::chrono::steady_clock::now();
    ::kill(th.pid, SIGTERM);
    const auto status = wait_for_end(th.pid, std::chrono::seconds(120));
    ASSERT_TRUE(status) << "the process still ran 120 s after SIGTERM";
    th.pid = -1;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 2.0);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_FALSE(helpers.empty());
    for (const pid_t helper : helpers) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(helper))) << "helper " << helper;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left in the output folder: " << left.front();
    try {
        (void)running.get();  // answered with the quit's text, or cut off with the process
    } catch (const std::exception&) {
    }
    fs::remove_all(dir);
}

// SIGTERM while a drawing of 30 MB is being read: once its SVG helper has spent a third of a second
// reading it, the process ends within 3 s, its helper with it. (Had the process read the drawing
// itself, no helper would ever read it.)
TEST(TestHostProcess, QuitsWhileADrawingIsReadAndItsHelperEndsWithIt) {
    char pattern[] = "/tmp/corvexa-images-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    std::string drawing = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">)";
    drawing.reserve(30'000'016);
    while (drawing.size() < 30'000'000) drawing += "<g/>";
    drawing += "</svg>";
    TestHost th;
    ASSERT_FALSE(th.token.empty()) << "no READY line";
    const auto call = [&](const char* stem) {
        return json{{"cmd", "svg_rasterize"},
                    {"args", {{"options", {{"content", drawing}, {"sizes", {64}}, {"outputDir", dir.string()}, {"stem", stem}}}}}};
    };
    const auto sent = std::chrono::steady_clock::now();
    auto reading = std::async(std::launch::async, [&th, &call] { return invoke(th, call("groups")); });
    const auto reads = [&] {
        for (const pid_t helper : corvexa::testing::children_in_mode(th.pid, "svg-worker")) {
            if (cpu_ticks(helper) >= 30) return true;
        }
        return false;
    };
    while (!reads() && std::chrono::steady_clock::now() < sent + std::chrono::seconds(120))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<pid_t> helpers = corvexa::testing::children_in_mode(th.pid, "svg-worker");
    const auto stopped = std::chrono::steady_clock::now();
    ::kill(th.pid, SIGTERM);
    const auto status = wait_for_end(th.pid, std::chrono::seconds(120));
    ASSERT_TRUE(status) << "the process still ran 120 s after SIGTERM";
    th.pid = -1;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    std::cerr << "SIGTERM " << std::chrono::duration<double>(stopped - sent).count() << " s after the drawing was sent; ended "
              << took << " s later\n";
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_FALSE(helpers.empty()) << "no SVG helper read the drawing";
    for (const pid_t helper : helpers) EXPECT_FALSE(still_runs(helper)) << "helper " << helper;
    try {
        (void)reading.get();  // answered with the quit's text, or cut off with the process
    } catch (const std::exception&) {
    }
    fs::remove_all(dir);
}

// A crash of the process (SIGKILL) while an AVIF encode of seconds runs: its helper ends with it,
// within 2 s, instead of encoding on for nobody.
TEST(TestHostProcess, AnAvifHelperEndsWithTheProcessWhenItIsKilled) {
    char pattern[] = "/tmp/corvexa-images-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path input = dir / "noise.ppm";
    // Several seconds of work at quality 100 on any machine.
    std::ofstream(input, std::ios::binary) << noise_ppm(3072);
    TestHost th;
    ASSERT_FALSE(th.token.empty()) << "no READY line";
    auto running = std::async(std::launch::async, [&th, &dir, &input] {
        return invoke(th, {{"cmd", "image_convert"},
                           {"args", {{"options", {{"input", input.string()}, {"outputDir", dir.string()},
                                                  {"format", "avif"}, {"quality", 100}}}}}});
    });
    // The helper under way: it has spent half a second on the encode.
    std::vector<pid_t> helpers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        helpers = avif_helpers_of(th.pid);
        long ticks = 0;
        for (const pid_t helper : helpers) ticks += std::max(0L, cpu_ticks(helper));
        if (ticks >= 50 || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(helpers.empty()) << "no AVIF helper started";
    ::kill(th.pid, SIGKILL);
    ::waitpid(th.pid, nullptr, 0);
    th.pid = -1;
    const auto killed = std::chrono::steady_clock::now();
    const auto any_runs = [&] { return std::any_of(helpers.begin(), helpers.end(), still_runs); };
    while (any_runs() && std::chrono::steady_clock::now() < killed + std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(any_runs()) << "the AVIF helper still encodes 2 s after its process was killed";
    // One still running goes now, so that it outlives neither the test nor its folder.
    for (const pid_t helper : helpers)
        if (still_runs(helper)) ::kill(helper, SIGKILL);
    try {
        (void)running.get();  // cut off with the process
    } catch (const std::exception&) {
    }
    fs::remove_all(dir);
}

// A crash of the process (SIGKILL) while its jq helper evaluates a program that never ends and its
// SVG helper draws: both end with it within 5 s, instead of running on for nobody.
TEST(TestHostProcess, ItsJqAndSvgHelpersEndWithTheProcessWhenItIsKilled) {
    char pattern[] = "/tmp/corvexa-images-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    TestHost th;
    ASSERT_FALSE(th.token.empty()) << "no READY line";
    auto looping = std::async(std::launch::async, [&th] {
        return invoke(th, {{"cmd", "jq_eval"}, {"args", {{"program", "def f: f; f"}, {"input", "null"}}}});
    });
    auto drawing = std::async(std::launch::async, [&th, &dir] {
        return invoke(th, {{"cmd", "svg_rasterize"},
                           {"args", {{"options", {{"content", kSlowDrawing}, {"sizes", {2048}},
                                                  {"outputDir", dir.string()}, {"stem", "slow"}}}}}});
    });
    // Both helpers under way: each has spent a third of a second on its work.
    const auto busy = [&](std::string_view mode) {
        long most = 0;
        for (const pid_t helper : corvexa::testing::children_in_mode(th.pid, mode)) most = std::max(most, cpu_ticks(helper));
        return most >= 30;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(busy("jq-worker") && busy("svg-worker")) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(busy("jq-worker")) << "no jq helper evaluates";
    ASSERT_TRUE(busy("svg-worker")) << "no SVG helper draws";
    std::vector<pid_t> helpers = corvexa::testing::children_in_mode(th.pid, "jq-worker");
    for (const pid_t helper : corvexa::testing::children_in_mode(th.pid, "svg-worker")) helpers.push_back(helper);
    // Each offers itself to the kernel's out-of-memory killer before the process it serves.
    for (const pid_t helper : helpers)
        EXPECT_EQ(corvexa::testing::read_proc_file(helper, "oom_score_adj").value_or(""), "1000\n");
    ::kill(th.pid, SIGKILL);
    ::waitpid(th.pid, nullptr, 0);
    th.pid = -1;
    const auto killed = std::chrono::steady_clock::now();
    const auto any_runs = [&] { return std::any_of(helpers.begin(), helpers.end(), still_runs); };
    while (any_runs() && std::chrono::steady_clock::now() < killed + std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const pid_t helper : helpers) {
        EXPECT_FALSE(still_runs(helper)) << corvexa::testing::read_proc_file(helper, "cmdline").value_or("")
                                         << " still runs 5 s after its process was killed";
        if (still_runs(helper)) ::kill(helper, SIGKILL);  // outlives neither the test nor its folder
    }
    for (auto* call : {&looping, &drawing}) {
        try {
            (void)call->get();  // cut off with the process
        } catch (const std::exception&) {
        }
    }
    fs::remove_all(dir);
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
