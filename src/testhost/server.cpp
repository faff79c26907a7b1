/*
 * Serves the embedded page on loopback HTTP and carries the page's bridge calls and events. A
 * request is first judged on its header by `on_head`, which either answers at once or sets how
 * large a body may be; `on_request` then routes by path to a command, an event stream or an asset.
 * A command becomes an `Invocation` for `options.invoke`, and its answer comes back through the
 * captured reply. `handle_events` fills the list of open streams that `broadcast` writes to, both
 * under `streams_mutex`.
 */
#include "testhost/server.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "app/bridge_answer.h"
#include "app/repeated_keys.h"
#include "config/assets.h"
#include "processes/process_records.h"

namespace corvexa::testhost {

using json = app::json;

namespace {

// Bridge arguments nest at most this deep (the parser itself is iterative, our decoders are not).
constexpr std::size_t kMaxDepth = 128;

// The first pair with that name wins and its value is percent-decoded; the name is compared as
// sent. For `/x?a=1&token=k2` the loop drops `a=1` and returns `k2`. A missing name and an empty
// value both give an empty string, which `token_equals` refuses.
std::string query_param(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return eq == std::string_view::npos ? std::string() : config::percent_decode_lossy(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return {};
}

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find_first_of("?#"))); }

}  // namespace

// The sizes must match first, since CRYPTO_memcmp reads the same number of bytes from both. An
// empty token equals nothing, not even another empty one, so a request without a token fails.
bool token_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The callbacks made by `route` hold a plain `this`, so this object has to stay at one address and
// outlast the listener.
struct Server::Impl {
    ServerOptions options;
    std::unique_ptr<http::Server> server;
    std::atomic<bool> stopped{false};

    std::mutex streams_mutex;
    // Guarded by `streams_mutex`. A closed stream stays in the list until the next broadcast or
    // new stream sweeps it out.
    std::vector<std::shared_ptr<http::Stream>> streams;

    http::Route route();
    http::HeadDecision on_head(const http::RequestHead& head);
    void on_request(const http::RequestHead& head, std::string body, http::Reply reply);
    void handle_invoke(const http::RequestHead& head, std::string body, http::Reply reply);
    void handle_events(const http::RequestHead& head, http::Reply reply);
    // The checks every bridge request passes before anything else is read.
    Result<void> check_caller(const http::RequestHead& head, std::string_view token) const;
};

namespace {

http::Response make(unsigned status, std::string content_type, std::string body) {
    http::Response response;
    response.status = status;
    response.content_type = std::move(content_type);
    response.body = std::move(body);
    response.fields = {{"X-Content-Type-Options", "nosniff"}, {"Server", "corvexa-testhost"}, {"Cache-Control", "no-store"}};
    return response;
}

// The status tells whether the bridge took the call, the body how the call ended: a command that
// fails still gets 200, with its error inside.
http::Response bridge_answer(unsigned status, const Result<json>& result) {
    return make(status, "application/json", app::answer_json(result));
}

// The server's own refusals: a bridge caller reads the bridge's form.
http::Response refusal(unsigned status, const http::RequestHead* head) {
    // A null head counts as no bridge request and gets plain text.
    const bool bridge = head && path_of(head->target()).starts_with("/__bridge/");
    http::Response response = status == 413 ? (bridge ? bridge_answer(413, fail("bridge refused: the body is too large"))
                                                      : make(413, "text/plain", "request body too large\n"))
                                            : make(status, "text/plain", http::plain_reply(status).body + "\n");
    response.keep_alive = http::KeepAlive::No;
    return response;
}

}  // namespace

http::Route Server::Impl::route() {
    return http::Route{
        .on_head = [this](const http::RequestHead& head) { return on_head(head); },
        .on_request = [this](const http::RequestHead& head, std::string body,
                             http::Reply reply) { on_request(head, std::move(body), std::move(reply)); },
        .refusal = refusal,
    };
}

// The header alone decides where the request goes; refusals are answered without its body.
http::HeadDecision Server::Impl::on_head(const http::RequestHead& head) {
    // Event requests pass here too, with the small limit: their token is in the query, and
    // `handle_events` checks it.
    if (path_of(head.target()) != "/__bridge/invoke") return http::ReadBody{kPageBodyLimit};
    if (head.method() != "POST") {
        // Includes CORS preflights: answering them without CORS headers makes the browser refuse.
        return bridge_answer(403, fail("bridge refused: only POST is accepted"));
    }
    if (auto ok = check_caller(head, head.field("X-Bridge-Token")); !ok) return bridge_answer(403, fail(ok.error()));
    if (auto label = head.field("X-Bridge-Window"); !label.empty() && !options.window_exists(label)) {
        return bridge_answer(400, fail(fmt::format("no window {}", std::string(label))));
    }
    return http::ReadBody{kBridgeBodyLimit};
}

Result<void> Server::Impl::check_caller(const http::RequestHead& head, std::string_view token) const {
    const std::string host = fmt::format("127.0.0.1:{}", head.server_port());
    if (head.field("Host") != host) return fail("bridge refused: wrong host");
    // A missing Origin passes, because clients other than browsers often send none; the text
    // `null` is not empty and is refused.
    if (auto origin = head.field("Origin"); !origin.empty() && origin != "http://" + host) {
        return fail(fmt::format("bridge refused: calls from {} are not accepted", std::string(origin)));
    }
    if (auto site = head.field("Sec-Fetch-Site"); !site.empty() && site != "same-origin" && site != "none") {
        return fail("bridge refused: cross-site request");
    }
    if (!token_equals(token, options.token)) return fail("bridge refused: missing or wrong token");
    return {};
}

void Server::Impl::on_request(const http::RequestHead& head, std::string body, http::Reply reply) {
    const std::string path = path_of(head.target());
    if (path == "/__bridge/invoke") return handle_invoke(head, std::move(body), std::move(reply));
    if (path == "/__bridge/events") return handle_events(head, std::move(reply));
    // Caught before the asset lookup, so an unknown bridge path is answered in the bridge's JSON
    // form.
    if (path.starts_with("/__bridge/")) return reply.send(bridge_answer(404, fail("no such bridge endpoint")));
    const bool head_only = head.method() == "HEAD";
    if (head.method() != "GET" && !head_only) return reply.send(make(405, "text/plain", "method not allowed\n"));
    auto asset = options.assets->resolve(path);
    if (!asset) return reply.send(make(404, "text/plain", asset.error() + "\n"));
    // Only the body is moved out of the asset; its key is still read below.
    http::Response response = make(200, asset->content_type, head_only ? std::string() : std::move(asset->body));
    // Our pages are never framed by another page: the bridge belongs to the top frame alone.
    if (asset->key.ends_with(".html")) response.fields.emplace_back("X-Frame-Options", "DENY");
    reply.send(std::move(response));
}

// A bridge call whose header passed the checks of `on_head`.
void Server::Impl::handle_invoke(const http::RequestHead& head, std::string body, http::Reply reply) {
    app::Invocation inv;
    auto label = head.field("X-Bridge-Window");
    inv.window = label.empty() ? "main" : std::string(label);
    // A prefix test, so parameters after the media type are accepted. The raw body has no place
    // for a command name, which therefore comes in a header.
    if (head.field("Content-Type").starts_with("application/octet-stream")) {
        inv.command = std::string(head.field("X-Bridge-Cmd"));
        inv.bytes = std::move(body);
    } else {
        std::size_t depth = 0;
        bool too_deep = false;
        app::RepeatedKeyWatch repeated;
        auto limit = [&](int d, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
                // The parser gives the outermost container depth 0, hence the + 1. The call object
                // is level 1 and an `args` object level 2; level 128 still passes and level 129
                // sets `too_deep`.
                depth = std::max<std::size_t>(depth, static_cast<std::size_t>(d) + 1);
                if (depth > kMaxDepth) too_deep = true;
            }
            repeated.observe(d, event, parsed);
            // False makes the parser drop the value. `too_deep` is not reset, so whatever follows
            // is dropped as well and the deep tree is never built.
            return !too_deep;
        };
        // The last argument turns exceptions off: malformed JSON yields a discarded value, which
        // is refused below.
        json call = json::parse(body, limit, false);
        // The text is no longer needed once parsed: a large document is then held once, as the value.
        std::string().swap(body);
        // A call that nests too deep also ends up discarded, so this test must come before the
        // general one to give the exact reason.
        if (too_deep) return reply.send(bridge_answer(400, fail("bridge refused: arguments nest too deep")));
        if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
            return reply.send(bridge_answer(400, fail("bridge refused: the body must be {\"cmd\": NAME, \"args\": {…}}")));
        }
        inv.command = call["cmd"].get<std::string>();
        if (call.contains("args") && !call["args"].is_null()) inv.args = std::move(call["args"]);
        inv.repeated_keys = repeated.take();
    }
    // The command may answer after this method has returned, so the callback keeps its own copy of
    // `reply`.
    inv.reply = app::Reply([reply](Result<json> result) mutable { reply.send(bridge_answer(200, result)); });
    options.invoke(std::move(inv));
}

// The token travels in the query because a browser's EventSource cannot set request headers.
void Server::Impl::handle_events(const http::RequestHead& head, http::Reply reply) {
    if (head.method() != "GET") return reply.send(bridge_answer(403, fail("bridge refused: only GET is accepted")));
    if (auto ok = check_caller(head, query_param(head.target(), "token")); !ok) {
        return reply.send(bridge_answer(403, fail(ok.error())));
    }
    // The stream joins the broadcast list before its headers go out (the lock holds a broadcast
    // back meanwhile), so a client that has seen the headers misses no later event.
    std::lock_guard lock(streams_mutex);
    std::erase_if(streams, [](const auto& s) { return s->closed(); });
    // The header names no length, so the stream lasts until the connection closes. The `: ready`
    // line is a comment in the event-stream format and reaches no listener as an event.
    streams.push_back(reply.stream(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: ready\n\n",
        app::kPageEventBacklogBytes));
}

Server::Server(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Stops the listener before `m_impl` is freed, since the listener's callbacks point into it.
Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
    // Later code uses these three without testing them. `window_exists` may be left out and then
    // accepts just `main`.
    if (!options.assets || !options.invoke || options.token.empty()) return fail("test host server: incomplete options");
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    if (!impl->options.window_exists) impl->options.window_exists = [](std::string_view l) { return l == "main"; };
    auto started = http::Server::start(http::Options{.route = impl->route(),
                                                     .limits = impl->options.limits,
                                                     .io_threads = impl->options.io_threads,
                                                     .thread_name = {}});
    if (!started) return fail(fmt::format("test host: cannot listen on 127.0.0.1: {}", started.error().reason));
    // Requests can arrive before this assignment. Their handlers do not need `server`:
    // `check_caller` takes the port from the request head.
    impl->server = std::move(*started);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return m_impl->server->port(); }
std::string Server::origin() const { return fmt::format("http://127.0.0.1:{}", port()); }

void Server::broadcast(std::string_view name, const json& payload) {
    // Event names come from the core; a line break in one would split the frame, so it is replaced.
    std::string safe_name(name);
    for (char& c : safe_name) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // Terminal output, the stream's bulk, is written without a character-by-character pass.
    auto text = processes::output_chunk_text(payload, false);
    // Invalid UTF-8 is replaced where the default handler would throw. Without indentation, and
    // with line breaks in strings escaped, the JSON stays on the single `data:` line the frame
    // allows.
    if (!text) text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string frame = fmt::format("event: {}\ndata: {}\n\n", safe_name, *text);
    // Taken after the frame is built, so a large payload does not hold up others while it is
    // serialized. Held across the sends, it gives every stream the same order of events.
    std::lock_guard lock(m_impl->streams_mutex);
    std::erase_if(m_impl->streams, [](const auto& s) { return s->closed(); });
    for (auto& s : m_impl->streams) s->send(frame);
}

// The listener keeps running, so readers can connect again at once.
void Server::end_streams() {
    std::lock_guard lock(m_impl->streams_mutex);
    for (auto& s : m_impl->streams) s->close();
    m_impl->streams.clear();
}

// The exchange lets one caller through, so an explicit stop followed by the destructor's does the
// work once. The mutex is taken after the listener has stopped: a request inside `handle_events`
// needs it too, and holding it earlier could leave both waiting for each other.
void Server::stop() {
    if (m_impl->stopped.exchange(true)) return;
    m_impl->server->stop();
    std::lock_guard lock(m_impl->streams_mutex);
    m_impl->streams.clear();
}

}  // namespace corvexa::testhost
