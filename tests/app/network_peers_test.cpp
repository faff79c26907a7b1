// Every command that waits on an outside peer, against every shape a hostile peer takes: silence,
// a trickle, an answer without end, an oversized, a malformed one and one to another question.
// Each call must end within its (shortened) deadline with its text. A command registered with the
// network kind of work that has no rows here fails the test, so none can be added unbounded; so
// does a command that resolves a name and has no row for a resolver that never answers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands/network_commands.h"
#include "app/dispatcher.h"
#include "network/peer_exchange.h"
#include "support/command_host.h"
#include "support/scripted_peer.h"

using namespace corvexa;
using corvexa::testing::json;
using test_support::PeerScript;
using test_support::ScriptedPeer;

namespace {

// SlowResolver is not a peer's shape but the name resolver's: one that never answers. Only the
// commands that resolve a name have its row.
enum class Shape { Silent, Dribbling, Endless, Oversized, Malformed, Mismatched, SlowResolver };

const char* shape_name(Shape shape) {
    switch (shape) {
        case Shape::Silent: return "silent";
        case Shape::Dribbling: return "dribbling";
        case Shape::Endless: return "endless";
        case Shape::Oversized: return "oversized";
        case Shape::Malformed: return "malformed";
        case Shape::Mismatched: return "mismatched";
        case Shape::SlowResolver: return "slow resolver";
    }
    return "?";
}

constexpr Shape kShapes[] = {Shape::Silent, Shape::Dribbling, Shape::Endless, Shape::Oversized, Shape::Malformed, Shape::Mismatched};

// The shortened deadlines every row runs under.
network::ExchangeDeadlines short_deadlines() {
    network::ExchangeDeadlines d;
    d.web = std::chrono::seconds(1);
    d.page_title = std::chrono::seconds(1);
    d.tls = std::chrono::seconds(1);
    d.tls_silence = std::chrono::seconds(5);
    d.whois = std::chrono::seconds(1);
    d.dns_attempt = std::chrono::milliseconds(300);
    d.dns_tcp = std::chrono::seconds(1);
    d.dns_lookup = std::chrono::seconds(3);
    return d;
}

// The longest any one call may take under those deadlines (a lookup's whole deadline, a WHOIS
// call's two exchanges), with a wide margin for a slow machine.
constexpr auto kLongestCall = std::chrono::seconds(3) + std::chrono::seconds(20);

PeerScript held(std::string send, std::chrono::milliseconds interval = std::chrono::milliseconds(0)) {
    PeerScript script;
    script.send = std::move(send);
    script.byte_interval = interval;
    script.after = PeerScript::After::Hold;
    return script;
}
PeerScript closed(std::string send) {
    PeerScript script;
    script.send = std::move(send);
    return script;
}
PeerScript flooding(std::string send) {
    PeerScript script;
    script.send = std::move(send);
    script.after = PeerScript::After::Flood;
    return script;
}
PeerScript silent() {
    PeerScript script;
    script.tcp = false;
    return script;
}

constexpr auto kTrickle = std::chrono::milliseconds(100);

// The peer an HTTP client meets in each shape.
PeerScript http_peer(Shape shape) {
    switch (shape) {
        case Shape::Silent: return silent();
        case Shape::Dribbling: return held("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", kTrickle);
        case Shape::Endless: return flooding("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head><title>");
        case Shape::Oversized:
            return closed("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 40000000\r\n\r\n" +
                          std::string(24u << 20, 'x'));
        case Shape::Malformed: return closed("\x16\x03\x01 not a response\r\n\r\n");
        // A second response nobody asked for follows the first.
        case Shape::Mismatched:
            return closed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        // No peer is reached.
        case Shape::SlowResolver: return silent();
    }
    return silent();
}

PeerScript tls_peer(Shape shape) {
    switch (shape) {
        case Shape::Silent: return silent();
        // A handshake record whose announced length is never reached.
        case Shape::Dribbling: return held(std::string("\x16\x03\x03\x40\x00", 5) + std::string(200, '\x01'), kTrickle);
        case Shape::Endless: return flooding(std::string("\x16\x03\x03\x40\x00", 5));
        case Shape::Oversized: return flooding(std::string("\x16\x03\x03\xff\xff", 5));
        case Shape::Malformed: return closed("garbage that is no TLS record");
        case Shape::Mismatched: return closed("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        // No peer is reached.
        case Shape::SlowResolver: return silent();
    }
    return silent();
}

PeerScript whois_peer(Shape shape) {
    switch (shape) {
        case Shape::Silent: return silent();
        case Shape::Dribbling: return held("Domain Name: EXAMPLE.TEST\r\nRegistrar: Slow\r\n", kTrickle);
        case Shape::Endless: return flooding("Domain Name: EXAMPLE.TEST\r\n");
        case Shape::Oversized: return closed("Domain Name: EXAMPLE.TEST\r\n" + std::string(2u << 20, 'x'));
        case Shape::Malformed: return closed("\xff\xfe\x00\x01\x02");
        case Shape::Mismatched: return closed("Domain Name: OTHER.TEST\r\nRegistrar: Other Registrar\r\n");
        // No peer is reached.
        case Shape::SlowResolver: return silent();
    }
    return silent();
}

std::string framed(const std::string& message) {
    return std::string{static_cast<char>(message.size() >> 8), static_cast<char>(message.size() & 0xFF)} + message;
}

PeerScript dns_peer(Shape shape) {
    using test_support::dns_reply;
    auto truncated = [](std::string_view query) { return std::vector<std::string>{dns_reply(query, 0x8380, {})}; };
    PeerScript script;
    switch (shape) {
        case Shape::Silent: return silent();
        case Shape::Dribbling:
            script = held("\xff\xff" + std::string(200, '\x01'), kTrickle);
            script.udp = truncated;
            return script;
        case Shape::Endless:
            script = flooding("\xff\xff");
            script.udp = truncated;
            return script;
        case Shape::Oversized:
            script = silent();
            script.udp = [](std::string_view) { return std::vector<std::string>{std::string(60000, '\x01')}; };
            return script;
        case Shape::Malformed:
            script = silent();
            script.udp = [](std::string_view) { return std::vector<std::string>{"not a DNS message"}; };
            return script;
        case Shape::Mismatched:
            // Over UDP, then over TCP: an answer with another transaction id.
            script.udp = [](std::string_view query) {
                return std::vector<std::string>{dns_reply(query, 0x8180, {{1, std::string("\xcb\x00\x71\x42", 4)}}, 0x55AA),
                                                dns_reply(query, 0x8380, {})};
            };
            script.reply = [](std::string_view received) {
                return framed(dns_reply(received.substr(2), 0x8180, {{1, std::string("\xcb\x00\x71\x42", 4)}}, 0x55AA));
            };
            return script;
        // No peer is reached.
        case Shape::SlowResolver: return silent();
    }
    return silent();
}

struct Row {
    std::string command;
    Shape shape;
    std::vector<std::string> answers;  // the answer must start with one of these; "ok" for a success
};

// What each command answers in each shape. An HTTP transfer that is cut at its cap on purpose is a
// success (the body is kept up to the cap); one that meets the deadline first fails naming it.
std::vector<Row> rows(std::uint16_t port) {
    const std::string timed_out = "timed out";
    std::vector<Row> out;
    struct Web {
        const char* command;
        std::string fetch_failed;  // before any response
        std::string read_failed;   // while the body was read
    };
    const Web web[] = {
        {"send_webhook", "Request failed: ", "Request failed: "},
        {"fetch_headers", "Request failed: ", "Request failed: "},
        {"fetch_social_meta", "Failed to fetch URL: ", "Failed to read response: "},
        {"probe_social_image", "Failed to fetch image: ", "Failed to read image: "},
        {"fetch_url_metadata", "Failed to fetch URL: ", "Failed to read response: "},
    };
    for (const auto& w : web) {
        out.push_back({w.command, Shape::Silent, {w.fetch_failed + "Operation timed out"}});
        out.push_back({w.command, Shape::Dribbling, {w.fetch_failed + "Operation timed out"}});
        // fetch_headers stops at the first byte of the body; the others read to their cap or deadline.
        out.push_back({w.command, Shape::Endless, {"ok", w.read_failed + "Operation timed out"}});
        out.push_back({w.command, Shape::Oversized, {"ok", w.read_failed + "Operation timed out"}});
        out.push_back({w.command, Shape::Malformed, {w.fetch_failed}});
        out.push_back({w.command, Shape::Mismatched, {"ok"}});
    }
    const std::string stopped = fmt::format(
        "Inspection of 127.0.0.1:{} stopped: the server did not complete its TLS handshake within 1 second", port);
    out.push_back({"inspect_domain", Shape::SlowResolver,
                   {fmt::format("Inspection of 127.0.0.1:{} stopped: could not resolve 127.0.0.1 within 1 second", port)}});
    out.push_back({"inspect_domain", Shape::Silent, {stopped}});
    out.push_back({"inspect_domain", Shape::Dribbling, {stopped}});
    for (Shape shape : {Shape::Endless, Shape::Oversized, Shape::Malformed, Shape::Mismatched})
        out.push_back({"inspect_domain", shape, {"TLS handshake failed: "}});

    const std::string whois_late = "Failed to read WHOIS response: the WHOIS server 127.0.0.1 did not finish within 1 second";
    const std::string whois_large = "Failed to read WHOIS response: the answer is larger than 1048576 bytes";
    out.push_back({"whois_lookup", Shape::SlowResolver, {"Could not resolve WHOIS server 127.0.0.1 within 1 second"}});
    out.push_back({"whois_lookup", Shape::Silent, {whois_late}});
    out.push_back({"whois_lookup", Shape::Dribbling, {whois_late}});
    out.push_back({"whois_lookup", Shape::Endless, {whois_large}});
    out.push_back({"whois_lookup", Shape::Oversized, {whois_large}});
    out.push_back({"whois_lookup", Shape::Malformed, {"No WHOIS data found for example.test"}});
    out.push_back({"whois_lookup", Shape::Mismatched, {"ok"}});

    const std::string no_answer = "DNS lookup failed: no valid answer came from the DNS server 127.0.0.1 within 0.3 seconds";
    const std::string retry = "DNS lookup failed: the answer was truncated and its retry over TCP failed: the DNS server 127.0.0.1 ";
    out.push_back({"dns_lookup", Shape::Silent, {no_answer}});
    out.push_back({"dns_lookup", Shape::Dribbling, {retry + "did not finish within 1 second"}});
    out.push_back({"dns_lookup", Shape::Endless, {retry + "sent an answer that could not be read"}});
    out.push_back({"dns_lookup", Shape::Oversized, {no_answer + " (2 answers that did not match the question were dropped)"}});
    out.push_back({"dns_lookup", Shape::Malformed, {no_answer + " (2 answers that did not match the question were dropped)"}});
    out.push_back({"dns_lookup", Shape::Mismatched, {retry + "answered another question"}});
    return out;
}

PeerScript peer_for(const std::string& command, Shape shape) {
    if (command == "inspect_domain") return tls_peer(shape);
    if (command == "whois_lookup") return whois_peer(shape);
    if (command == "dns_lookup") return dns_peer(shape);
    return http_peer(shape);
}

json args_for(const std::string& command, std::uint16_t port) {
    const std::string url = fmt::format("http://127.0.0.1:{}/page", port);
    if (command == "send_webhook")
        return {{"url", url}, {"method", "POST"}, {"headers", json::object()}, {"body", "{}"}};
    if (command == "inspect_domain") return {{"domain", "127.0.0.1"}, {"port", port}};
    if (command == "whois_lookup") return {{"domain", "example.test"}};
    if (command == "dns_lookup") return {{"domain", "example.test"}, {"recordType", "A"}, {"nameserver", "127.0.0.1"}};
    return {{"url", url}};
}

// A resolver that never answers until the test is over; every resolve holds it by reference count,
// so one the exchange abandoned may finish after the test.
struct StuckResolver {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    void release() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

using NetworkPeersTest = test_support::StartedHostTest<>;

TEST_F(NetworkPeersTest, EveryNetworkCommandEndsAgainstEveryHostilePeer) {
    // The system's resolver, noting which command asked it for a name.
    auto resolved = std::make_shared<std::atomic<bool>>(false);
    auto deadlines = short_deadlines();
    deadlines.resolver = [resolved](const std::string& host, const std::string& service, int flags) {
        *resolved = true;
        return network::system_resolve(host, service, flags);
    };
    host->handle().manage(std::make_shared<network::ExchangeDeadlines>(deadlines));
    auto dispatcher = host->handle().state<app::Dispatcher>();
    ASSERT_TRUE(dispatcher);

    // Every command of the network kind has a row for every shape.
    std::map<std::string, std::set<Shape>> covered;
    for (const auto& row : rows(0)) covered[row.command].insert(row.shape);
    for (const auto& name : dispatcher->names_of_kind(app::JobKind::NetworkWait)) {
        const auto found = covered.find(name);
        EXPECT_TRUE(found != covered.end() && std::all_of(std::begin(kShapes), std::end(kShapes), [&](Shape shape) {
                        return found->second.contains(shape);
                    })) << name << " waits on an outside peer but has no row for every hostile peer shape";
    }

    auto run = [&](const std::string& command, Shape shape, const PeerScript& script) {
        SCOPED_TRACE(fmt::format("{} against a {} peer", command, shape_name(shape)));
        ScriptedPeer peer(script);
        auto overrides = std::make_shared<app::LookupOverrides>();
        overrides->dns_port = peer.port();
        overrides->whois_server = "127.0.0.1";
        overrides->whois_port = peer.port();
        host->handle().manage(overrides);
        const auto expected = [&] {
            for (auto& row : rows(peer.port()))
                if (row.command == command && row.shape == shape) return row.answers;
            return std::vector<std::string>{};
        }();
        const auto started = std::chrono::steady_clock::now();
        auto answer = call(command, args_for(command, peer.port()));
        const auto took = std::chrono::steady_clock::now() - started;
        const std::string text = answer ? "ok" : answer.error();
        std::printf("%-20s %-13s %6.2f s  %s\n", command.c_str(), shape_name(shape),
                    std::chrono::duration<double>(took).count(), text.substr(0, 140).c_str());
        EXPECT_LT(took, kLongestCall);
        EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const std::string& start) { return text.starts_with(start); }))
            << text;
    };

    std::set<std::string> resolving;
    for (Shape shape : kShapes) {
        for (const auto& [command, shapes] : covered) {
            *resolved = false;
            run(command, shape, peer_for(command, shape));
            if (*resolved) resolving.insert(command);
        }
    }

    // Every command that resolved a name has a row for a resolver that never answers, and ends
    // within its deadline against one.
    for (const auto& command : resolving)
        EXPECT_TRUE(covered[command].contains(Shape::SlowResolver))
            << command << " resolves a name but has no row for a resolver that never answers";
    auto stuck = std::make_shared<StuckResolver>();
    deadlines.resolver = [stuck](const std::string&, const std::string&, int) {
        std::unique_lock lock(stuck->mutex);
        stuck->opened.wait(lock, [&] { return stuck->open; });
        return network::Resolution{EAI_AGAIN, {}};
    };
    host->handle().manage(std::make_shared<network::ExchangeDeadlines>(deadlines));
    for (const auto& [command, shapes] : covered)
        if (shapes.contains(Shape::SlowResolver)) run(command, Shape::SlowResolver, silent());
    stuck->release();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (network::abandoned_resolves() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(network::abandoned_resolves(), 0u) << "an abandoned resolve did not finish once its resolver answered";
}

}  // namespace
