// The network commands through a host started the way the application starts: names registered,
// arguments decoded by the dispatcher, results answered as the pages receive them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <thread>
#include <tuple>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands/network_commands.h"
#include "app/early_state.h"
#include "network/peer_exchange.h"
#include "images/encode.h"
#include "images/image.h"
#include "support/command_host.h"
#include "support/dribbling_peer.h"
#include "support/loopback_http.h"
#include "support/peak_memory.h"
#include "support/raw_client.h"
#include "support/scripted_peer.h"
#include "support/test_certs.h"

using namespace corvexa;
using corvexa::testing::json;

namespace {

extern "C" char** environ;

// The request log and the server slot exist before setup in the application and the test host.
class NetworkCommandsTest : public test_support::StartedHostTest<> {
protected:
    void SetUp() override {
        test_support::StartedHostTest<>::SetUp();
        host->handle().manage(std::make_shared<app::WebhookRequestLog>());
        host->handle().manage(std::make_shared<app::WebhookServerSlot>());
    }
};

// What a program prints on standard output (its standard error is left alone).
std::string output_of_program(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t got; spawned == 0 && (got = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, got);
    ::close(out[0]);
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    return text;
}

// A request (a GET, or a POST with a body of `body_size` bytes) on a connection of its own, answered
// before the next one is sent.
void send_request(std::uint16_t port, const std::string& path, std::size_t body_size = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    const std::string request =
        body_size == 0 ? fmt::format("GET {} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", path)
                       : fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: {}\r\n\r\n",
                                     path, body_size) + std::string(body_size, 'a');
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
    char chunk[1024];
    while (::read(fd, chunk, sizeof chunk) > 0) {
    }
    ::close(fd);
}

TEST_F(NetworkCommandsTest, CaptureServerRecordsWhatCurlSends) {
    auto none = call("get_server_status");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null());
    auto started = call("start_http_server", {{"port", 0}, {"bindAllInterfaces", false}});
    ASSERT_TRUE(started) << started.error();
    const auto port = (*started)["port"].get<std::uint16_t>();
    EXPECT_NE(port, 0);
    EXPECT_EQ(started->dump(), fmt::format(R"({{"running":true,"port":{0},"url":"http://localhost:{0}","request_count":0}})", port));

    const auto body_file = home.path() / "body.bin";
    std::ofstream(body_file, std::ios::binary) << "caf\xE9 \xFF";
    const auto printed = output_of_program({"curl", "-s", "-X", "PROPFIND", "-H", "X-Test: 1", "-H", "X-Test: 2",
                                            "-H", "Content-Type: application/octet-stream", "--data-binary",
                                            "@" + body_file.string(), fmt::format("http://127.0.0.1:{}/dav/a?x=1", port)});
    auto answer = json::parse(printed, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << printed;
    EXPECT_EQ(answer["message"], "Request received");

    auto event = backend.wait_event("webhook-request");
    ASSERT_TRUE(event);
    auto listed = call("get_webhook_requests");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    const json& record = (*listed)[0];
    // The event is the record with the body's size in the body's place; the body is fetched.
    json summary = json::object();
    for (const auto& [key, value] : record.items()) {
        if (key == "body") {
            summary["body_size"] = value.get_ref<const std::string&>().size();
        } else {
            summary[key] = value;
        }
    }
    EXPECT_EQ(event->payload, summary);  // in the record's order
    auto body = call("get_webhook_request_body", {{"id", record["id"]}});
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, record["body"]);
    EXPECT_EQ(record["id"], answer["id"]);
    EXPECT_EQ(record["timestamp"], answer["timestamp"]);
    EXPECT_EQ(record["method"], "PROPFIND");
    EXPECT_EQ(record["path"], "/dav/a");
    EXPECT_EQ(record["query"], "x=1");
    EXPECT_EQ(record["headers"]["x-test"], "2");
    EXPECT_EQ(record["body"], "caf\xEF\xBF\xBD \xEF\xBF\xBD");
    EXPECT_EQ(record["content_type"], "application/octet-stream");

    auto status = call("get_server_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["port"], port);
    EXPECT_EQ((*status)["request_count"], 1);
}

// Twelve captures of 9 MB each: the log keeps only the newest that fit its byte budget, and the
// listing takes memory in proportion to that budget, not to everything that was sent.
TEST_F(NetworkCommandsTest, CaptureLogHasAByteBudget) {
    auto started = call("start_http_server", {{"port", 0}, {"bindAllInterfaces", false}});
    ASSERT_TRUE(started) << started.error();
    const auto port = (*started)["port"].get<std::uint16_t>();
    constexpr std::size_t kBody = 9'000'000;
    for (int i = 1; i <= 12; ++i) send_request(port, fmt::format("/big/{}", i), kBody);
    ASSERT_TRUE(test_support::reset_peak_memory());
    const std::uint64_t before = test_support::resident_memory_bytes();
    auto listed = call("get_webhook_requests");
    const std::uint64_t peak = test_support::peak_memory_bytes();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_FALSE(listed->empty());
    EXPECT_EQ((*listed)[0]["path"], "/big/12");
    std::size_t bytes = 0;
    for (const auto& record : *listed) bytes += record["body"].get_ref<const std::string&>().size();
    EXPECT_LE(bytes, app::WebhookRequestLog::kByteBudget);
    EXPECT_EQ(listed->size(), app::WebhookRequestLog::kByteBudget / (kBody + 512));
    // The 64 MiB kept, copied into the answer and written out: a few hundred MiB at most (all
    // 900 MB of a hundred kept took 5 GB).
    EXPECT_LT(peak - std::min(peak, before), std::uint64_t(640) << 20);
    EXPECT_EQ((*call("get_server_status"))["request_count"], listed->size());
}

// Large captures tell the page only their size: the events stay small however big the bodies, and
// each body is there to fetch while its request is kept (null once the log has let it go).
TEST_F(NetworkCommandsTest, CaptureEventsCarryTheSizeAndTheBodyIsFetched) {
    auto started = call("start_http_server", {{"port", 0}, {"bindAllInterfaces", false}});
    ASSERT_TRUE(started) << started.error();
    const auto port = (*started)["port"].get<std::uint16_t>();
    constexpr std::size_t kBody = 9'000'000;
    constexpr int kSent = 9;  // more than the log's byte budget keeps
    for (int i = 1; i <= kSent; ++i) send_request(port, fmt::format("/big/{}", i), kBody);
    // Each request is answered after its event is emitted.
    std::vector<std::string> ids;
    for (const auto& event : backend.events()) {
        if (event.name != "webhook-request") continue;
        EXPECT_FALSE(event.payload.contains("body"));
        EXPECT_EQ(event.payload["body_size"], kBody);
        EXPECT_LT(event.payload.dump().size(), 1024u);
        ids.push_back(event.payload["id"].get<std::string>());
    }
    ASSERT_EQ(ids.size(), std::size_t{kSent});
    auto newest = call("get_webhook_request_body", {{"id", ids.back()}});
    ASSERT_TRUE(newest) << newest.error();
    EXPECT_EQ(*newest, std::string(kBody, 'a'));
    auto oldest = call("get_webhook_request_body", {{"id", ids.front()}});
    ASSERT_TRUE(oldest) << oldest.error();
    EXPECT_TRUE(oldest->is_null());
}

TEST_F(NetworkCommandsTest, CaptureLogKeepsTheNewestHundred) {
    auto started = call("start_http_server", {{"port", 0}, {"bindAllInterfaces", false}});
    ASSERT_TRUE(started) << started.error();
    const auto port = (*started)["port"].get<std::uint16_t>();
    for (int i = 1; i <= 101; ++i) send_request(port, fmt::format("/r/{}", i));
    auto listed = call("get_webhook_requests");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 100u);
    EXPECT_EQ((*listed)[0]["path"], "/r/101");
    EXPECT_EQ((*listed)[99]["path"], "/r/2");

    ASSERT_TRUE(call("clear_webhook_requests"));
    send_request(port, "/after-clear");
    listed = call("get_webhook_requests");
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["path"], "/after-clear");

    // A restart on the same port works: the previous server let it go before the new bind.
    auto again = call("start_http_server", {{"port", port}, {"bindAllInterfaces", false}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(call("get_webhook_requests")->size(), 1u);  // a start leaves the log alone
    ASSERT_TRUE(call("stop_http_server"));
    EXPECT_TRUE(call("get_server_status")->is_null());
    EXPECT_TRUE(call("get_webhook_requests")->empty());
    auto stopped_again = call("stop_http_server");
    ASSERT_TRUE(stopped_again) << stopped_again.error();
    EXPECT_TRUE(stopped_again->is_null());
}

// A target that is not UTF-8 is recorded readable, and the listing goes on answering everyone.
TEST_F(NetworkCommandsTest, CaptureListingSurvivesATargetThatIsNotUtf8) {
    auto started = call("start_http_server", {{"port", 0}, {"bindAllInterfaces", false}});
    ASSERT_TRUE(started) << started.error();
    const auto port = (*started)["port"].get<std::uint16_t>();
    send_request(port, "/a\xFF\xFE" "b?q=\xC0");
    send_request(port, "/after");
    auto listed = call("get_webhook_requests");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["path"], "/after");
    EXPECT_EQ((*listed)[1]["path"], "/a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    EXPECT_EQ((*listed)[1]["query"], "q=\xEF\xBF\xBD");
}

TEST_F(NetworkCommandsTest, CaptureStartOnBusyPortLeavesNoServer) {
    auto first = call("start_http_server", {{"port", 0}, {"bindAllInterfaces", false}});
    ASSERT_TRUE(first) << first.error();
    // Another program holds a port.
    const auto [holder, busy] = corvexa::test_support::listen_on_loopback(1);
    ASSERT_GE(holder, 0);
    auto refused = call("start_http_server", {{"port", busy}, {"bindAllInterfaces", false}});
    ::close(holder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("Failed to bind to 127.0.0.1:{} - port may already be in use: "
                                           "Address already in use (os error 98)", busy));
    EXPECT_TRUE(call("get_server_status")->is_null());
    for (const json& port : {json(65536), json(-1), json("80")}) {
        auto bad = call("start_http_server", {{"port", port}, {"bindAllInterfaces", false}});
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().starts_with("invalid args `port`")) << bad.error();
    }
}

TEST_F(NetworkCommandsTest, SendWebhookAndFetchHeaders) {
    test_support::LoopbackHttpServer server([](const test_support::ReceivedRequest&) {
        return test_support::CannedResponse{201, "Made", {{"X-Id", "7"}}, "done"};
    });
    auto sent = call("send_webhook", {{"url", server.url("/hook")}, {"method", "post"}, {"headers", {{"X-A", "1"}}}, {"body", "hi"}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ((*sent)["status"], 201);
    EXPECT_EQ((*sent)["statusText"], "Created");
    EXPECT_EQ((*sent)["headers"]["x-id"], "7");
    EXPECT_EQ((*sent)["body"], "done");
    EXPECT_EQ(server.requests().back().body, "hi");

    auto fetched = call("fetch_headers", {{"url", server.url("/")}});
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ((*fetched)["url"], server.url("/"));
    EXPECT_EQ((*fetched)["status"], 201);

    auto bad = call("send_webhook", {{"url", server.url()}, {"method", ""}, {"headers", json::object()}, {"body", ""}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid HTTP method: ");
    auto missing = call("send_webhook", {{"url", server.url()}, {"method", "GET"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("invalid args `headers`")) << missing.error();
}

TEST_F(NetworkCommandsTest, PreviewMetadataCommands) {
    auto image = images::make_image(1200, 630, images::Layout::Rgb8);
    ASSERT_TRUE(image) << image.error();
    auto png = images::encode_png(*image);
    ASSERT_TRUE(png) << png.error();
    const std::string jpeg_bytes = images::encode_jpeg(*image, 50).value_or("");
    test_support::LoopbackHttpServer server([&](const test_support::ReceivedRequest& request) -> test_support::CannedResponse {
        if (request.target == "/card.png") return {200, "OK", {{"Content-Type", "image/png"}}, *png};
        if (request.target == "/card.jpg") return {200, "OK", {{"Content-Type", "image/jpeg"}}, jpeg_bytes};
        if (request.target == "/old") return {302, "Found", {{"Location", "/new/"}}, ""};
        return {200, "OK", {{"Content-Type", "text/html; charset=windows-1252"}},
                "<title>Caf\xE9</title><meta property=\"og:image\" content=\"/card.png\"><link rel=icon href=i.ico>"};
    });
    auto meta = call("fetch_social_meta", {{"url", server.url("/old")}});
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ((*meta)["finalUrl"], server.url("/new/"));
    EXPECT_EQ((*meta)["htmlTitle"], "Caf\xC3\xA9");
    EXPECT_EQ((*meta)["favicon"], server.url("/new/i.ico"));
    EXPECT_TRUE((*meta)["canonical"].is_null());
    EXPECT_EQ((*meta)["tags"], json::parse(R"([{"attr":"property","key":"og:image","content":"/card.png"}])"));

    for (const std::string path : {"/card.png", "/card.jpg"}) {
        auto probe = call("probe_social_image", {{"url", server.url(path)}});
        ASSERT_TRUE(probe) << probe.error();
        EXPECT_EQ((*probe)["width"], 1200) << path;
        EXPECT_EQ((*probe)["height"], 630) << path;
    }
    auto page_as_image = call("probe_social_image", {{"url", server.url("/")}});
    ASSERT_TRUE(page_as_image) << page_as_image.error();
    EXPECT_TRUE((*page_as_image)["width"].is_null());

    auto titled = call("fetch_url_metadata", {{"url", server.url("/old")}});
    ASSERT_TRUE(titled) << titled.error();
    EXPECT_EQ(*titled, json({{"title", "Caf\xC3\xA9"}, {"favicon", server.url("/i.ico")}, {"url", server.url("/old")}}));
}

TEST_F(NetworkCommandsTest, ParseCertificateAndInspectArguments) {
    const auto cert = test_support::make_cert({});
    auto parsed = call("parse_certificate", {{"pem", cert.pem()}});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["subject"]["commonName"], "localhost");
    auto not_pem = call("parse_certificate", {{"pem", "hello"}});
    ASSERT_FALSE(not_pem);
    EXPECT_EQ(not_pem.error(), "Invalid certificate format. Expected PEM format.");

    for (const json& port : {json(65536), json("443"), json(-1)}) {
        auto refused = call("inspect_domain", {{"domain", "localhost"}, {"port", port}});
        ASSERT_FALSE(refused) << port;
        EXPECT_TRUE(refused.error().starts_with("invalid args `port`")) << refused.error();
    }
    auto invalid = call("inspect_domain", {{"domain", " localhost"}, {"port", 443}});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "Invalid domain name:  localhost");
}

TEST_F(NetworkCommandsTest, DnsLookupChecksBeforeQuerying) {
    auto empty = call("dns_lookup", {{"domain", " "}, {"recordType", "A"}, {"nameserver", nullptr}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Please enter a domain name");
    auto bad_ns = call("dns_lookup", {{"domain", "example.test"}, {"recordType", "foo"}, {"nameserver", "nope"}});
    ASSERT_FALSE(bad_ns);
    EXPECT_EQ(bad_ns.error(), "Invalid nameserver IP address: nope");
}

// Seventy inspections held open by servers that dribble their handshakes take at most their
// share of the pool: every other asynchronous command, of the same kind of work or another, still
// finds a worker and answers while they wait. (Five servers of one group of addresses, which holds
// four places of the pool's sixty-four, one for each of its servers.)
TEST_F(NetworkCommandsTest, DribblingPeersLeaveThePoolToOtherCommands) {
    std::vector<std::unique_ptr<test_support::DribblingPeer>> peers;
    for (int i = 0; i < 5; ++i) peers.push_back(std::make_unique<test_support::DribblingPeer>(std::chrono::milliseconds(500)));
    std::vector<corvexa::testing::Answer> inspections(70);
    for (std::size_t i = 0; i < inspections.size(); ++i) {
        host->submit(corvexa::testing::invocation(
            "inspect_domain", {{"domain", "127.0.0.1"}, {"port", peers[i % peers.size()]->port()}}, inspections[i].reply()));
    }
    auto held = [&] {
        std::size_t sum = 0;
        for (const auto& peer : peers) sum += peer->accepted();
        return sum;
    };
    ASSERT_TRUE(corvexa::testing::wait_until([&] { return held() >= 4; }));
    struct Case {
        const char* command;
        json args;
        const char* expected;  // the start of the failure it answers with, null for a success, "*" for either
    };
    const Case cases[] = {
        {"dns_lookup", {{"domain", " "}, {"recordType", "A"}, {"nameserver", nullptr}}, "Please enter a domain name"},
        {"whois_lookup", {{"domain", " "}}, "Please enter a domain name"},
        {"fetch_headers", {{"url", "not a url"}}, ""},
        {"image_probe", {{"path", (home.path() / "missing.png").string()}}, ""},
        // The evaluation runs in a helper started from the application's executable, which a test
        // binary is not: what matters here is that the call is answered at all.
        {"jq_eval", {{"program", "."}, {"input", "1"}}, "*"},
        {"get_server_status", json::object(), nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.command);
        const auto started = std::chrono::steady_clock::now();
        auto answer = call(row.command, row.args);
        ASSERT_TRUE(answer || answer.error() != "<no answer>");
        std::printf("%s answered in %.3f s beside %zu dribbling connections\n", row.command,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), held());
        if (row.expected != nullptr && std::string_view(row.expected) == "*") {
            continue;
        } else if (row.expected == nullptr) {
            EXPECT_TRUE(answer) << answer.error();
        } else {
            ASSERT_FALSE(answer);
            EXPECT_TRUE(answer.error().starts_with(row.expected)) << answer.error();
        }
    }
    EXPECT_LE(held(), 4u);
}

// The pool's limit on inspections belongs to the server inspected: seventy inspections held open
// by one dribbling server, and one each by two others of its group of addresses, leave an
// inspection of yet another server of the group to start at once (the group's fourth place). It
// answers while every dribbling one still waits (their deadline is lengthened so that none can end
// first), and the one server held only one place.
TEST_F(NetworkCommandsTest, ADribblingPeerDelaysOnlyInspectionsOfItself) {
    auto deadlines = std::make_shared<network::ExchangeDeadlines>();
    deadlines->tls = std::chrono::minutes(10);
    deadlines->tls_silence = std::chrono::minutes(10);
    host->handle().manage(deadlines);
    std::vector<std::unique_ptr<test_support::DribblingPeer>> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<test_support::DribblingPeer>(std::chrono::milliseconds(500)));
    std::vector<corvexa::testing::Answer> held(72);
    for (std::size_t i = 0; i < held.size(); ++i) {
        const auto& peer = i < 70 ? peers[0] : peers[i - 69];
        host->submit(corvexa::testing::invocation("inspect_domain", {{"domain", "127.0.0.1"}, {"port", peer->port()}},
                                                  held[i].reply()));
    }
    ASSERT_TRUE(corvexa::testing::wait_until([&] {
        return std::all_of(peers.begin() + 1, peers.end(), [](const auto& peer) { return peer->accepted() == 1; });
    }));
    const std::uint16_t closed = test_support::free_port();
    const auto started = std::chrono::steady_clock::now();
    auto other = call("inspect_domain", {{"domain", "127.0.0.1"}, {"port", closed}});
    std::printf("another server's inspection answered in %.3f s beside %zu dribbling connections\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                std::accumulate(peers.begin(), peers.end(), std::size_t{0},
                                [](std::size_t sum, const auto& peer) { return sum + peer->accepted(); }));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), fmt::format("Connection to 127.0.0.1:{} failed: Connection refused", closed));
    EXPECT_TRUE(std::none_of(held.begin(), held.end(), [](const auto& answer) { return answer.answered(); }));
    // The dribbling server's own inspections are held to its share.
    EXPECT_EQ(peers[0]->accepted(), 1u);
}

// A loopback address and port as a resolver gives them.
network::PeerAddress loopback(const char* address, std::uint16_t port) {
    network::PeerAddress out;
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in->sin_addr);
    out.length = sizeof(sockaddr_in);
    return out;
}

// A resolver that knows only the names given it, each with its addresses in order.
network::NameResolver names(std::map<std::string, std::vector<network::PeerAddress>> table) {
    return [table = std::move(table)](const std::string& host, const std::string&, int) {
        network::Resolution out;
        if (auto found = table.find(host); found != table.end()) out.addresses = found->second;
        else out.status = EAI_NONAME;
        return out;
    };
}

// A scripted peer that counts the connections that reached it.
struct CountedPeer {
    std::shared_ptr<std::atomic<std::size_t>> reached = std::make_shared<std::atomic<std::size_t>>(0);
    std::unique_ptr<test_support::ScriptedPeer> peer;
    explicit CountedPeer(test_support::PeerScript script) {
        script.reply = [reached = reached, send = script.send, inner = script.reply](std::string_view first) {
            ++*reached;
            return inner ? inner(first) : send;
        };
        peer = std::make_unique<test_support::ScriptedPeer>(std::move(script));
    }
    [[nodiscard]] std::uint16_t port() const { return peer->port(); }
};

test_support::PeerScript answering(std::string send, bool hold = false) {
    test_support::PeerScript script;
    script.send = std::move(send);
    if (hold) {
        script.byte_interval = std::chrono::milliseconds(200);
        script.after = test_support::PeerScript::After::Hold;
    }
    return script;
}

// A name whose first address is down and whose second one answers is reached at the second:
// every command that connects to a name it resolves itself tries each address in turn.
TEST_F(NetworkCommandsTest, AConnectionTriesEachAddressOfTheName) {
    const std::uint16_t closed = test_support::free_port();
    CountedPeer whois(answering("Domain Name: EXAMPLE.TEST\r\nRegistrar: Live Registrar\r\n"));
    CountedPeer tls(answering("not a TLS record"));
    auto deadlines = std::make_shared<network::ExchangeDeadlines>();
    deadlines->resolver = names({{"whois.iana.test", {loopback("127.0.0.2", closed), loopback("127.0.0.1", whois.port())}},
                                 {"tls.test", {loopback("127.0.0.2", closed), loopback("127.0.0.1", tls.port())}}});
    host->handle().manage(deadlines);
    host->handle().manage(std::make_shared<app::LookupOverrides>(app::LookupOverrides{{}, "whois.iana.test", 43}));
    struct Case {
        const char* command;
        json args;
        CountedPeer* live;
    };
    const Case cases[] = {
        {"whois_lookup", {{"domain", "example.test"}}, &whois},
        {"inspect_domain", {{"domain", "tls.test"}, {"port", 443}}, &tls},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.command);
        auto answer = call(row.command, row.args);
        EXPECT_EQ(*row.live->reached, 1u);
        if (answer) {
            EXPECT_EQ((*answer)["registrar"], "Live Registrar");
        } else {
            EXPECT_EQ(answer.error().find("Connection refused"), std::string::npos) << answer.error();
        }
    }
}

// A loopback port that never answers a connection: its listener's queue is full (one connection
// made and never accepted), so the system drops every later connection's first packet.
class Blackhole {
public:
    Blackhole() {
        std::tie(m_listener, m_port) = test_support::listen_on_loopback(0);
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto to = loopback("127.0.0.1", m_port);
        (void)::connect(m_filler, to.get(), to.length);
    }
    ~Blackhole() {
        ::close(m_filler);
        ::close(m_listener);
    }
    Blackhole(const Blackhole&) = delete;
    Blackhole& operator=(const Blackhole&) = delete;
    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    int m_listener = -1;
    int m_filler = -1;
    std::uint16_t m_port = 0;
};

// A name with sixteen addresses that never answer the connection before the one that does, and
// answers in 3 s: the lookup and the inspection reach the live one with most of their deadline
// left. (Giving each silent address its part of the deadline in turn left the live one under a
// second of twelve; holding the sixteen open attempts to the deadline never tried the live one.)
TEST_F(NetworkCommandsTest, ManyAddressesThatNeverAnswerLeaveTheLiveOneItsTime) {
    std::vector<std::unique_ptr<Blackhole>> dead(16);
    for (auto& hole : dead) hole = std::make_unique<Blackhole>();
    auto slowly = [](std::string text) {
        test_support::PeerScript script;
        script.reply = [text = std::move(text)](std::string_view) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            return text;
        };
        return script;
    };
    CountedPeer whois(slowly("Domain Name: EXAMPLE.TEST\r\nRegistrar: Live Registrar\r\n"));
    CountedPeer tls(slowly("not a TLS record"));
    auto addresses = [&](const CountedPeer& live) {
        std::vector<network::PeerAddress> out;
        for (const auto& hole : dead) out.push_back(loopback("127.0.0.1", hole->port()));
        out.push_back(loopback("127.0.0.1", live.port()));
        return out;
    };
    auto deadlines = std::make_shared<network::ExchangeDeadlines>();
    deadlines->whois = std::chrono::seconds(12);
    deadlines->tls = std::chrono::seconds(12);
    deadlines->resolver = names({{"whois.iana.test", addresses(whois)}, {"tls.test", addresses(tls)}});
    host->handle().manage(deadlines);
    host->handle().manage(std::make_shared<app::LookupOverrides>(app::LookupOverrides{{}, "whois.iana.test", 43}));

    auto looked_up = call("whois_lookup", {{"domain", "example.test"}});
    ASSERT_TRUE(looked_up) << looked_up.error();
    EXPECT_EQ((*looked_up)["registrar"], "Live Registrar");
    EXPECT_EQ(*whois.reached, 1u);

    auto inspected = call("inspect_domain", {{"domain", "tls.test"}, {"port", 443}});
    ASSERT_FALSE(inspected);
    EXPECT_EQ(*tls.reached, 1u);
    EXPECT_EQ(inspected.error().find("did not finish"), std::string::npos) << inspected.error();
}

// The pool's limit on each HTTP request and WHOIS exchange belongs to the server it waits on:
// twenty calls held open by one server that trickles its answer leave a call of the same command
// to another server to start at once and answer while they all still wait.
TEST_F(NetworkCommandsTest, ASlowServerDelaysOnlyTheRequestsToItself) {
    auto deadlines = std::make_shared<network::ExchangeDeadlines>();
    deadlines->web = std::chrono::minutes(10);
    deadlines->page_title = std::chrono::minutes(10);
    deadlines->whois = std::chrono::minutes(10);
    // One trickling server per command, so that each command's calls fill a share of their own.
    std::vector<std::unique_ptr<CountedPeer>> slow;
    for (int i = 0; i < 6; ++i) {
        slow.push_back(std::make_unique<CountedPeer>(
            answering(i < 5 ? "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" : "Domain Name: SLOW.TEST\r\n", true)));
    }
    // IANA refers each domain to its own top-level domain's server.
    test_support::PeerScript referring;
    referring.reply = [](std::string_view query) {
        return std::string("refer: ") + (query.find(".slow") != std::string_view::npos ? "whois.slow.test" : "whois.other.test") + "\r\n";
    };
    CountedPeer iana(std::move(referring));
    CountedPeer other_whois(answering("Domain Name: OTHER.FAST\r\nRegistrar: Other Registrar\r\n"));
    deadlines->resolver = names({{"whois.iana.test", {loopback("127.0.0.1", iana.port())}},
                                 {"whois.slow.test", {loopback("127.0.0.1", slow[5]->port())}},
                                 {"whois.other.test", {loopback("127.0.0.1", other_whois.port())}}});
    host->handle().manage(deadlines);
    host->handle().manage(std::make_shared<app::LookupOverrides>(app::LookupOverrides{{}, "whois.iana.test", 43}));
    const std::uint16_t closed = test_support::free_port();
    auto url = [](const CountedPeer& peer) { return fmt::format("http://127.0.0.1:{}/", peer.port()); };
    // Another server: 127.0.0.2 would be another address of the slow server's own host.
    const std::string other_url = fmt::format("http://[::1]:{}/", closed);
    auto web = [](const std::string& to) { return json{{"url", to}, {"method", "GET"}, {"headers", json::object()}, {"body", ""}}; };
    struct Case {
        const char* command;
        json slow;
        json other;
        CountedPeer* held;
    };
    const Case cases[] = {
        {"send_webhook", web(url(*slow[0])), web(other_url), slow[0].get()},
        {"fetch_headers", {{"url", url(*slow[1])}}, {{"url", other_url}}, slow[1].get()},
        {"fetch_url_metadata", {{"url", url(*slow[2])}}, {{"url", other_url}}, slow[2].get()},
        {"fetch_social_meta", {{"url", url(*slow[3])}}, {{"url", other_url}}, slow[3].get()},
        {"probe_social_image", {{"url", url(*slow[4])}}, {{"url", other_url}}, slow[4].get()},
        {"whois_lookup", {{"domain", "example.slow"}}, {{"domain", "example.fast"}}, slow[5].get()},
    };
    std::vector<corvexa::testing::Answer> held;
    held.reserve(std::size(cases) * 20);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.command);
        const std::size_t first = held.size();
        for (int i = 0; i < 20; ++i) {
            held.emplace_back();
            host->submit(corvexa::testing::invocation(row.command, row.slow, held.back().reply()));
        }
        // The slow server's share is full.
        ASSERT_TRUE(corvexa::testing::wait_until([&] { return *row.held->reached >= 1; }));
        auto other = call(row.command, row.other);
        if (std::string_view(row.command) == "whois_lookup") {
            ASSERT_TRUE(other) << other.error();
            EXPECT_EQ((*other)["registrar"], "Other Registrar");
        } else {
            ASSERT_FALSE(other);
            EXPECT_NE(other.error().find("onnect"), std::string::npos) << other.error();
        }
        // A call to an address holds its server's place before it connects; a call to a name (the
        // referred WHOIS server) reaches the server before its share is asked, and one refused it is
        // closed at once, so up to the name's four may have reached it.
        EXPECT_LE(*row.held->reached, std::string_view(row.command) == "whois_lookup" ? 4u : 1u);
        EXPECT_TRUE(std::none_of(held.begin() + static_cast<std::ptrdiff_t>(first), held.end(),
                                 [](const auto& answer) { return answer.answered(); }));
        // The slow servers all run on this host, one server for the shares: this one goes away, and
        // its calls end before the next row's fill the share again.
        row.held->peer.reset();
        for (std::size_t i = first; i < held.size(); ++i) (void)held[i].get();
    }
}

// What the held servers below share: a thread that serves their sockets, and a release that tells
// it to answer from now on.
class HeldPeer {
public:
    HeldPeer(const HeldPeer&) = delete;
    HeldPeer& operator=(const HeldPeer&) = delete;
    void release() {
        m_released = true;
        (void)::write(m_wake[1], "x", 1);
    }

protected:
    HeldPeer() {
        if (::pipe2(m_wake, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
    }
    ~HeldPeer() {
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }
    // The server starts its thread once its sockets are made, and stops it before they are closed.
    void start(std::function<void()> serve) { m_thread = std::thread(std::move(serve)); }
    void stop() {
        m_stopping = true;
        release();
        m_thread.join();
    }
    // Waits for one of `sockets` to be readable, or for the release: `waits` holds the wake-up
    // first, then the sockets in order (empty when the wait failed). False once the server stops.
    [[nodiscard]] bool wait(std::vector<pollfd>& waits, const std::vector<int>& sockets) {
        if (m_stopping) return false;
        waits.assign(1, pollfd{m_wake[0], POLLIN, 0});
        for (int fd : sockets) waits.push_back({fd, POLLIN, 0});
        if (::poll(waits.data(), waits.size(), -1) < 0) waits.clear();
        if (!waits.empty() && waits[0].revents != 0) {
            char drain[16];
            (void)::read(m_wake[0], drain, sizeof drain);
        }
        return true;
    }
    [[nodiscard]] bool released() const { return m_released; }

private:
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_released{false};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// A web server that takes connections on each of its listening sockets and answers none of them
// until it is released; released, it answers every connection at once.
class HeldWebServer : public HeldPeer {
public:
    // One socket per address, all on one port the system picks (`same_port`), or `count` sockets on
    // `addresses[0]`, each on a port of its own.
    HeldWebServer(int family, const std::vector<std::string>& addresses, std::size_t count = 1) {
        std::uint16_t port = 0;
        for (std::size_t i = 0; i < std::max(count, addresses.size()); ++i) {
            const std::string& address = addresses[std::min(i, addresses.size() - 1)];
            sockaddr_storage where{};
            socklen_t length = 0;
            if (family == AF_INET) {
                auto* in = reinterpret_cast<sockaddr_in*>(&where);
                in->sin_family = AF_INET;
                in->sin_port = htons(addresses.size() > 1 ? port : 0);
                ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
                length = sizeof(sockaddr_in);
            } else {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
                in6->sin6_family = AF_INET6;
                in6->sin6_port = htons(addresses.size() > 1 ? port : 0);
                ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
                length = sizeof(sockaddr_in6);
            }
            const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd, 64) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
                ADD_FAILURE() << "cannot listen on " << address;
                if (fd >= 0) ::close(fd);
                continue;
            }
            port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&where)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&where)->sin6_port);
            m_listeners.push_back(fd);
            m_ports.push_back(port);
        }
        start([this] { serve(); });
    }
    ~HeldWebServer() {
        stop();
        for (int fd : m_listeners) ::close(fd);
    }

    [[nodiscard]] const std::vector<std::uint16_t>& ports() const { return m_ports; }
    [[nodiscard]] std::size_t accepted() const { return m_accepted; }
    // The connections it holds now: those its clients have not closed.
    [[nodiscard]] std::size_t holding() const { return m_holding; }

private:
    void serve() {
        std::vector<int> held;
        auto answer = [](int fd) {
            constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        };
        std::vector<pollfd> waits;
        std::vector<int> sockets;
        for (;;) {
            sockets = m_listeners;
            sockets.insert(sockets.end(), held.begin(), held.end());
            if (!wait(waits, sockets)) break;
            if (waits.empty()) continue;
            // What a held client sends is read and dropped; one that closed is let go.
            std::vector<int> still_held;
            for (std::size_t i = 0; i < held.size(); ++i) {
                const pollfd& client = waits[1 + m_listeners.size() + i];
                char chunk[4096];
                const ssize_t got = client.revents == 0 ? 1 : ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(client.fd);
                    continue;
                }
                still_held.push_back(client.fd);
            }
            held = std::move(still_held);
            for (std::size_t i = 1; i <= m_listeners.size(); ++i) {
                if (waits[i].revents == 0) continue;
                const int client = ::accept4(waits[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                ++m_accepted;
                held.push_back(client);
            }
            if (released()) {
                for (int fd : held) answer(fd);
                held.clear();
            }
            m_holding = held.size();
        }
        for (int fd : held) ::close(fd);
    }

    std::vector<int> m_listeners;
    std::vector<std::uint16_t> m_ports;
    std::atomic<std::size_t> m_accepted{0};
    std::atomic<std::size_t> m_holding{0};
};

// Forty loopback addresses, 127.0.0.2 to 127.0.0.41.
std::vector<std::string> forty_loopback_addresses() {
    std::vector<std::string> addresses;
    for (int i = 2; i <= 41; ++i) addresses.push_back(fmt::format("127.0.0.{}", i));
    return addresses;
}

// One slow web server called by forty names of its own (forty of its host's addresses, written as
// IPv4 or as IPv6, forty spellings of ::1, forty of its ports, or its address and a name that
// resolves to it) holds only its own share of the pool: a call to another server, of its own group
// of addresses or of another, is answered while the slow server still holds every connection it
// was given, and it was given no more than its share (one place for one server, the group's four
// for forty).
TEST_F(NetworkCommandsTest, ASlowServerCalledByManyNamesHoldsOneShare) {
    auto deadlines = std::make_shared<network::ExchangeDeadlines>();
    deadlines->web = std::chrono::minutes(10);
    host->handle().manage(deadlines);
    HeldWebServer fast6(AF_INET6, {"::1"});
    fast6.release();
    HeldWebServer fast4(AF_INET, {"127.0.0.1"});
    fast4.release();
    const std::string beside4 = fmt::format("http://127.0.0.1:{}/", fast4.ports()[0]);
    const std::string beside6 = fmt::format("http://[::1]:{}/", fast6.ports()[0]);
    const auto addresses = forty_loopback_addresses();
    struct Case {
        const char* what;
        std::unique_ptr<HeldWebServer> slow;
        std::vector<std::string> urls;
        std::string fast;
        std::size_t holds;
    };
    std::vector<Case> cases;
    {
        auto slow = std::make_unique<HeldWebServer>(AF_INET, addresses);
        std::vector<std::string> urls;
        for (const auto& address : addresses) urls.push_back(fmt::format("http://{}:{}/", address, slow->ports()[0]));
        cases.push_back({"forty addresses", std::move(slow), std::move(urls), beside4, 1});
    }
    {
        auto slow = std::make_unique<HeldWebServer>(AF_INET, addresses);
        std::vector<std::string> urls;
        for (const auto& address : addresses) urls.push_back(fmt::format("http://[::ffff:{}]:{}/", address, slow->ports()[0]));
        cases.push_back({"forty addresses as IPv6", std::move(slow), std::move(urls), beside4, 1});
    }
    {
        auto slow = std::make_unique<HeldWebServer>(AF_INET6, std::vector<std::string>{"::1"});
        std::vector<std::string> urls;
        const char* zeros[] = {"0", "00", "000", "0000"};
        for (int i = 0; i < 40; ++i) {
            urls.push_back(fmt::format("http://[{}:{}:{}:0:0:0:0:1]:{}/", zeros[i % 4], zeros[i / 4 % 4], zeros[i / 16],
                                       slow->ports()[0]));
        }
        cases.push_back({"forty spellings of ::1", std::move(slow), std::move(urls), beside6, 1});
    }
    {
        auto slow = std::make_unique<HeldWebServer>(AF_INET, std::vector<std::string>{"127.0.0.1"}, 40);
        std::vector<std::string> urls;
        for (auto port : slow->ports()) urls.push_back(fmt::format("http://127.0.0.1:{}/", port));
        cases.push_back({"forty ports", std::move(slow), std::move(urls), beside6, 4});
    }
    {
        // A name is resolved inside the call: its connection then counts where it goes.
        auto slow = std::make_unique<HeldWebServer>(AF_INET, std::vector<std::string>{"127.0.0.1"});
        std::vector<std::string> urls;
        for (int i = 0; i < 40; ++i) {
            urls.push_back(fmt::format("http://{}:{}/", i < 20 ? "127.0.0.1" : "localhost", slow->ports()[0]));
        }
        cases.push_back({"its address and a name", std::move(slow), std::move(urls), beside4, 1});
    }
    for (auto& row : cases) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.urls.size(), 40u);
        std::vector<corvexa::testing::Answer> held(row.urls.size());
        for (std::size_t i = 0; i < row.urls.size(); ++i) {
            host->submit(corvexa::testing::invocation("fetch_headers", {{"url", row.urls[i]}}, held[i].reply()));
        }
        ASSERT_TRUE(corvexa::testing::wait_until([&] { return row.slow->holding() >= row.holds; }));
        for (const auto& fast : {row.fast, beside6}) {
            auto other = call("fetch_headers", {{"url", fast}});
            ASSERT_TRUE(other) << fast << ": " << other.error();
            EXPECT_EQ((*other)["status"], 200);
        }
        EXPECT_TRUE(std::none_of(held.begin(), held.end(), [](const auto& answer) { return answer.answered(); }));
        EXPECT_EQ(row.slow->accepted(), row.holds);
        // Released, the slow server's calls are all carried out, a share at a time.
        row.slow->release();
        for (const auto& answer : held) {
            auto got = answer.get();
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ((*got)["status"], 200);
        }
        EXPECT_EQ(row.slow->accepted(), 40u);
    }
}

// A name server that takes every question on its sockets (one per address, all on one port) and
// answers none until it is released; released, it answers each question, those it held first,
// with an empty answer.
class HeldDnsServer : public HeldPeer {
public:
    explicit HeldDnsServer(const std::vector<std::string>& addresses) {
        std::uint16_t port = 0;
        for (const auto& address : addresses) {
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
            socklen_t length = sizeof where;
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
                ADD_FAILURE() << "cannot bind " << address;
                if (fd >= 0) ::close(fd);
                continue;
            }
            port = ntohs(where.sin_port);
            m_sockets.push_back(fd);
        }
        m_port = port;
        start([this] { serve(); });
    }
    ~HeldDnsServer() {
        stop();
        for (int fd : m_sockets) ::close(fd);
    }

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // The questions it holds unanswered now.
    [[nodiscard]] std::size_t holding() const { return m_holding; }

private:
    struct Question {
        int fd;
        sockaddr_in from;
        std::string bytes;
    };
    // The question sent back as its own answer: the answer bit set, no records.
    static void answer(const Question& question) {
        std::string reply = question.bytes;
        if (reply.size() < 12) return;
        reply[2] = static_cast<char>(reply[2] | 0x80);
        (void)::sendto(question.fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&question.from),
                       sizeof question.from);
    }
    void serve() {
        std::vector<Question> held;
        std::vector<pollfd> waits;
        while (wait(waits, m_sockets)) {
            for (std::size_t i = 1; i < waits.size(); ++i) {
                if (waits[i].revents == 0) continue;
                Question question{waits[i].fd, {}, std::string(4096, '\0')};
                socklen_t length = sizeof question.from;
                const ssize_t got = ::recvfrom(question.fd, question.bytes.data(), question.bytes.size(), MSG_DONTWAIT,
                                               reinterpret_cast<sockaddr*>(&question.from), &length);
                if (got <= 0) continue;
                question.bytes.resize(static_cast<std::size_t>(got));
                held.push_back(std::move(question));
            }
            if (released()) {
                for (const auto& question : held) answer(question);
                held.clear();
            }
            m_holding = held.size();
        }
    }

    std::vector<int> m_sockets;
    std::uint16_t m_port = 0;
    std::atomic<std::size_t> m_holding{0};
};

// Inspections and lookups count against the server they reach, as the web requests do: forty
// inspections of one silent TLS server under forty of its addresses or forty names, and forty
// lookups asking one silent name server at forty of its addresses, hold one place, and a fetch from
// another server of the same group of addresses is answered while they all still wait.
TEST_F(NetworkCommandsTest, ASlowTlsOrDnsServerCalledByManyNamesHoldsOneShare) {
    const auto addresses = forty_loopback_addresses();
    HeldWebServer tls_by_address(AF_INET, addresses);
    HeldWebServer tls_by_name(AF_INET, std::vector<std::string>{"127.0.0.1"});
    HeldDnsServer dns(addresses);
    auto deadlines = std::make_shared<network::ExchangeDeadlines>();
    deadlines->tls = std::chrono::minutes(10);
    deadlines->tls_silence = std::chrono::minutes(10);
    deadlines->dns_attempt = std::chrono::minutes(10);
    deadlines->dns_lookup = std::chrono::minutes(10);
    std::map<std::string, std::vector<network::PeerAddress>> table;
    for (int i = 0; i < 40; ++i) table[fmt::format("n{}.slow.test", i)] = {loopback("127.0.0.1", tls_by_name.ports()[0])};
    // The test's resolver answers for the addresses too.
    for (const auto& address : addresses) table[address] = {loopback(address.c_str(), tls_by_address.ports()[0])};
    deadlines->resolver = names(std::move(table));
    host->handle().manage(deadlines);
    host->handle().manage(std::make_shared<app::LookupOverrides>(app::LookupOverrides{dns.port(), {}, {}}));
    HeldWebServer fast(AF_INET, {"127.0.0.1"});
    fast.release();
    struct Case {
        const char* what;
        const char* command;
        std::function<json(std::size_t)> args;
        std::function<std::size_t()> holding;
        std::function<void()> release;
    };
    const Case cases[] = {
        {"inspections at forty addresses", "inspect_domain",
         [&](std::size_t i) { return json{{"domain", addresses[i]}, {"port", tls_by_address.ports()[0]}}; },
         [&] { return tls_by_address.holding(); }, [&] { tls_by_address.release(); }},
        {"inspections by forty names", "inspect_domain",
         [&](std::size_t i) { return json{{"domain", fmt::format("n{}.slow.test", i)}, {"port", tls_by_name.ports()[0]}}; },
         [&] { return tls_by_name.holding(); }, [&] { tls_by_name.release(); }},
        {"lookups at forty addresses", "dns_lookup",
         [&](std::size_t i) { return json{{"domain", "example.test"}, {"recordType", "A"}, {"nameserver", addresses[i]}}; },
         [&] { return dns.holding(); }, [&] { dns.release(); }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        std::vector<corvexa::testing::Answer> held(40);
        for (std::size_t i = 0; i < held.size(); ++i) {
            host->submit(corvexa::testing::invocation(row.command, row.args(i), held[i].reply()));
        }
        ASSERT_TRUE(corvexa::testing::wait_until([&] { return row.holding() >= 1; }));
        auto other = call("fetch_headers", {{"url", fmt::format("http://127.0.0.1:{}/", fast.ports()[0])}});
        ASSERT_TRUE(other) << other.error();
        EXPECT_EQ((*other)["status"], 200);
        EXPECT_TRUE(std::none_of(held.begin(), held.end(), [](const auto& answer) { return answer.answered(); }));
        // A name's connection refused its share is closed at once: the server is left holding one.
        EXPECT_TRUE(corvexa::testing::wait_until([&] { return row.holding() == 1; })) << row.holding();
        // Released, every call is answered (a handshake or an answer of nothing).
        row.release();
        for (const auto& answer : held) {
            auto got = answer.get();
            EXPECT_TRUE(got || got.error() != "<no answer>");
        }
    }
}

}  // namespace
