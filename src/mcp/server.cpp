#include "mcp/server.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include "common/utf8.h"
#include "common/uuid.h"
#include "mcp/approval.h"
#include "mcp/http_request.h"
#include "mcp/integrations.h"
#include "mcp/peer_identity.h"
#include "model/store.h"
#include "os/self_exe.h"

namespace corvexa::mcp {

namespace {

constexpr std::string_view kThreadName = "mcp-server";

// How long a stop waits for the answers to withdrawn calls to be written: each is a few hundred
// bytes to a socket on this machine, written at once unless the I/O thread is still busy.
constexpr auto kAnswersWritten = std::chrono::seconds(2);

void name_this_thread() { pthread_setname_np(pthread_self(), kThreadName.data()); }

std::string new_secret() {
    std::string secret = common::uuid_v4() + common::uuid_v4();
    std::erase(secret, '-');
    return secret;
}

// The texts of the endpoint's own refusals; a status without one of ours says its reason phrase.
std::string refusal_text(unsigned status) {
    switch (status) {
        case 400: return "Bad request";
        case 408: return "Request timeout";
        case 413: return "Request too large";
        case 431: return "Headers too large";
        case 500: return "Internal error";
        case 503: return "Server busy";
        default: return http::plain_reply(status).body;
    }
}

// Threads for blocking request processing: a worker is started whenever no idle one is waiting,
// and an idle worker ends after a while, so a tool call that waits minutes for the user holds only
// its own thread. Closing lets running jobs finish on their own; nobody waits for them.
class ElasticPool {
public:
    void submit(std::function<void()> job) {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed) return;
        m_state->jobs.push_back(std::move(job));
        // An idle thread counts as idle until it has woken and taken a job: each takes one, so a job
        // beyond their number needs a thread of its own (or it would wait behind a long call).
        if (m_state->jobs.size() <= m_state->idle) {
            m_state->wake.notify_one();
            return;
        }
        std::thread([state = m_state] { work(state); }).detach();
    }

    void close() {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        m_state->jobs.clear();
        m_state->wake.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        std::size_t idle = 0;
        bool closed = false;
    };

    static void work(const std::shared_ptr<State>& state) {
        name_this_thread();
        constexpr auto kIdleLife = std::chrono::seconds(30);
        std::unique_lock lock(state->mutex);
        for (;;) {
            ++state->idle;
            bool woke = state->wake.wait_for(lock, kIdleLife, [&] { return state->closed || !state->jobs.empty(); });
            --state->idle;
            if (!woke || state->closed) return;
            auto job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// What every request of one start shares, read-only after the start.
struct Route {
    std::shared_ptr<McpToolHandler> handler;
    std::string secret;
    ElasticPool pool;
    std::shared_ptr<ClientNames> client_names = std::make_shared<ClientNames>(kEndpointLimits.max_connections);
};

// The caller of the request's connection, made on its first request (nothing is looked up yet:
// that waits until a limit or a cancellation asks who it is).
std::shared_ptr<ConnectionPeer> peer_of(const http::RequestHead& head, const Route& route) {
    auto& memo = head.memo();
    if (!memo) {
        const auto endpoint = head.peer_endpoint().value_or(std::pair<std::uint32_t, std::uint16_t>{0, 0});
        const auto fields = head.fields();
        const auto pid_text = server::field_text(std::span<const http::Field>(fields), "x-corvexa-client-pid");
        memo = std::make_shared<ConnectionPeer>(endpoint.first, endpoint.second, head.server_port(),
                                                pid_text ? server::parse_client_pid(*pid_text) : std::nullopt,
                                                route.client_names);
    }
    return std::static_pointer_cast<ConnectionPeer>(memo);
}

std::optional<std::string_view> session_token_of(const http::RequestHead& head) {
    const auto fields = head.fields();
    auto token = server::field_text(std::span<const http::Field>(fields), "x-corvexa-session-token");
    if (!token || token->empty()) return std::nullopt;
    return token;
}

// Whether a call may be answered on the I/O thread as far as its caller goes: one without a
// session token needs no lookup; one with a token only once a call with the same token was
// answered off this thread, which left the holder and the token's weighing kept for the
// connection (the first may walk the process table, and so may a token it has not seen).
bool caller_weighed(const http::RequestHead& head, const ConnectionPeer& peer) {
    const auto token = session_token_of(head);
    return !token || (peer.known() && peer.token_weighed(*token));
}

// What a request's processing needs, copied off the connection.
struct PendingRequest {
    std::string method;
    std::string path;
    server::Headers headers;
    std::string body;
};

http::Response to_response(server::WrittenReply reply) {
    http::Response response;
    response.status = reply.status;
    if (reply.status == 405) response.fields.emplace_back("Allow", "POST");
    if (!reply.body.empty()) {
        response.content_type = "application/json";
        response.body = std::move(reply.body);
    }
    return response;
}

http::Response to_response(const server::HttpReply& reply) { return to_response(server::write_reply(reply)); }

server::Headers copy_headers(const http::RequestHead& head) {
    server::Headers headers;
    for (const auto& field : head.fields()) headers.emplace_back(std::string(field.name), std::string(field.value));
    return headers;
}

// A body up to this size is parsed on the I/O thread, where every message but a tool call is
// answered at once (a few microseconds); larger bodies go to the pool whole.
constexpr std::size_t kDecidedInPlace = 16 * 1024;

template <class Fields>
server::WrittenReply answer_tool_call(McpToolHandler& handler, const Fields& headers, const Json& message,
                                      const server::ConnectionOwner& owner, std::string_view id_text) {
    try {
        return server::answer_message_text(handler, headers, message, {}, owner, id_text);
    } catch (...) {
        return server::write_reply(server::error_reply(500, "Internal error"));
    }
}

// Runs `start` with what answers `reply`; a request it leaves unanswered on return waits for the
// user (a parked approval, which holds no thread) and stops counting against the connection cap:
// the approval gate bounds how many wait.
template <class Start>
void answer_later(http::Reply reply, Start start) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    server::Answered answer = [reply, answered](server::WrittenReply written) mutable {
        answered->store(true);
        reply.send(to_response(std::move(written)));
    };
    try {
        start(answer, reply.peer_gone());
    } catch (...) {
        if (!answered->load()) answer(server::write_reply(server::error_reply(500, "Internal error")));
    }
    if (!answered->load()) reply.park();
}

// The guard and the Content-Length rules decide on the head. Tool calls run on the pool (one may
// wait minutes for the user), never on the I/O threads, but for the tools that never wait.
http::Route make_route(const std::shared_ptr<Route>& route) {
    return http::Route{
        .on_head = [route](const http::RequestHead& head) -> http::HeadDecision {
            // A refused request ends its connection: refusals need no secret, so a client kept on
            // could pipeline them without end and hold its place by never reading them. (The
            // pool's second look at the same head refuses nothing.)
            if (auto refused = server::check_request(route->secret, head.server_port(), head.method(), head.path(),
                                                     std::span<const http::Field>(head.fields()))) {
                auto response = to_response(std::move(*refused));
                response.keep_alive = http::KeepAlive::No;
                return response;
            }
            if (head.chunked() || !head.content_length()) {
                auto response = to_response(server::error_reply(411, "Content-Length required"));
                response.keep_alive = http::KeepAlive::No;
                return response;
            }
            return http::ReadBody{server::kBodyLimit};
        },
        .on_request =
            [route](const http::RequestHead& head, std::string body, http::Reply reply) {
                auto peer = peer_of(head, *route);
                if (body.size() <= kDecidedInPlace) {
                    // The usual quick call is read straight from its text: no value for the whole
                    // message is built, taken apart and freed on this thread. One that carries a
                    // session token goes the parsed way until the connection's holder is known.
                    auto call = caller_weighed(head, *peer) ? protocol::read_quick_call(body) : std::nullopt;
                    if (call) {
                        const auto fields = head.fields();
                        server::WrittenReply written;
                        try {
                            written = server::answer_quick_call_text(
                                *route->handler, std::span<const http::Field>(fields), *call, peer, reply.room());
                        } catch (...) {
                            written = server::write_reply(server::error_reply(500, "Internal error"));
                        }
                        return reply.send(to_response(std::move(written)));
                    }
                    std::variant<server::WrittenReply, Json> decided;
                    std::optional<std::string> client_name;
                    std::string id_text;
                    try {
                        decided = server::answer_without_tools(body, &client_name, &id_text);
                    } catch (...) {
                        decided = server::write_reply(server::error_reply(500, "Internal error"));
                    }
                    if (auto* written = std::get_if<server::WrittenReply>(&decided)) {
                        reply.send(to_response(std::move(*written)));
                        // A name the dialog speaks of is filed under the caller once answered, off
                        // this thread (it needs the lookup); others stay with the connection.
                        if (client_name) {
                            const bool filed = never_reports_interrupts(*client_name);
                            peer->name_client(std::move(*client_name));
                            if (filed) route->pool.submit([peer] { peer->file_client_name(); });
                        }
                        return;
                    }
                    auto& parsed = std::get<Json>(decided);
                    // A tool that never waits is answered here, as a listing is: the hand-off to the
                    // pool and back would cost more than the call.
                    // A session token is weighed against the connection's holder, whose first lookup
                    // may walk the process table: not on this thread.
                    if (protocol::is_quick_call(parsed) && caller_weighed(head, *peer)) {
                        const auto fields = head.fields();
                        return reply.send(to_response(
                            answer_tool_call(*route->handler, std::span<const http::Field>(fields), parsed, peer, id_text)));
                    }
                    auto message = std::make_shared<const Json>(std::move(parsed));
                    auto token = session_token_of(head);
                    route->pool.submit([route, message, peer, headers = copy_headers(head), id_text = std::move(id_text),
                                        token = token ? std::optional<std::string>(*token) : std::nullopt,
                                        reply = std::move(reply)]() mutable {
                        answer_later(std::move(reply), [&](const server::Answered& answered,
                                                           const server::ConnectionGone& gone) {
                            server::answer_message_later(*route->handler, headers, *message, gone, answered, peer,
                                                         id_text);
                        });
                        if (token) peer->note_token_weighed(std::move(*token));
                    });
                    return;
                }
                auto request = std::make_shared<PendingRequest>(PendingRequest{.method = std::string(head.method()),
                                                                               .path = std::string(head.path()),
                                                                               .headers = copy_headers(head),
                                                                               .body = std::move(body)});
                route->pool.submit([route, request, peer, port = head.server_port(),
                                    reply = std::move(reply)]() mutable {
                    answer_later(std::move(reply), [&](const server::Answered& answered,
                                                       const server::ConnectionGone& gone) {
                        server::handle_request_later(*route->handler, route->secret, port, request->method,
                                                     request->path, request->headers, request->body, gone, answered,
                                                     peer);
                    });
                });
            },
        .refusal =
            [](unsigned status, const http::RequestHead*) {
                auto response = to_response(server::error_reply(static_cast<std::uint16_t>(status), refusal_text(status)));
                response.keep_alive = http::KeepAlive::No;
                return response;
            },
    };
}

bool names_this_process(const std::filesystem::path& file) {
    auto bytes = model::read_file_if_exists(file);
    if (!bytes || !*bytes) return false;
    auto parsed = model::parse_json(**bytes);
    if (!parsed || !parsed->is_object()) return false;
    auto pid = parsed->find("pid");
    return pid != parsed->end() && pid->is_number_unsigned() &&
           pid->get<std::uint64_t>() == static_cast<std::uint64_t>(::getpid());
}

}  // namespace

struct McpServer::Running {
    std::shared_ptr<Route> route;
    std::unique_ptr<http::Server> server;

    [[nodiscard]] std::uint16_t port() const { return server->port(); }

    // The server stops without waiting for any request; a job still being processed then finds
    // nothing to answer, and the pool lets it finish on its own.
    void shut_down() {
        if (server) server->stop();
        route->pool.close();
    }
};

McpServer::McpServer(std::shared_ptr<McpToolHandler> handler, std::filesystem::path data_dir, http::Limits limits)
    : m_handler(std::move(handler)),
      m_data_dir(std::move(data_dir)),
      m_endpoint_file(integrations::endpoint_file(m_data_dir)),
      m_limits(limits) {}

std::shared_ptr<McpServer> McpServer::create(std::shared_ptr<McpToolHandler> handler, std::filesystem::path data_dir,
                                             http::Limits limits) {
    return std::shared_ptr<McpServer>(new McpServer(std::move(handler), std::move(data_dir), limits));
}

McpServer::~McpServer() { stop(WaitEnd::ProgramQuit); }

Result<std::uint16_t> McpServer::start() {
    std::lock_guard lock(m_mutex);
    if (m_running) return m_running->port();
    auto running = std::make_unique<Running>();
    running->route = std::make_shared<Route>();
    running->route->handler = m_handler;
    running->route->secret = new_secret();
    auto server = http::Server::start(http::Options{.route = make_route(running->route),
                                                    .limits = m_limits,
                                                    .io_threads = 2,
                                                    .thread_name = std::string(kThreadName)});
    if (!server) {
        running->shut_down();
        if (server.error().step == http::ListenError::Step::Start) {
            return fail(fmt::format("Cannot start MCP runtime: {}", server.error().reason));
        }
        return fail(fmt::format("Cannot bind MCP server: {}", server.error().reason));
    }
    running->server = std::move(*server);
    const std::uint16_t port = running->port();
    if (auto written = server::write_endpoint_file(m_endpoint_file, port, running->route->secret); !written) {
        running->shut_down();
        return fail(written.error());
    }
    m_running = std::move(running);
    return port;
}

void McpServer::stop(WaitEnd why) {
    std::unique_ptr<Running> running;
    {
        std::lock_guard lock(m_mutex);
        running = std::move(m_running);
        if (!running) return;
        // Each waiting agent is told why its call was withdrawn on its own connection, and the
        // answers are written, before the connections are dropped.
        m_handler->withdraw_waiting(why);
        if (running->server) running->server->settle(kAnswersWritten);
        running->shut_down();
        if (names_this_process(m_endpoint_file)) {
            std::error_code ignored;
            std::filesystem::remove(m_endpoint_file, ignored);
        }
    }
    // A call that reached the gate meanwhile has no connection left to answer it.
    m_handler->withdraw_waiting(why);
}

std::optional<std::uint16_t> McpServer::port() const {
    std::lock_guard lock(m_mutex);
    if (!m_running) return std::nullopt;
    return m_running->port();
}

std::size_t McpServer::open_connections() const {
    std::lock_guard lock(m_mutex);
    return m_running ? m_running->server->open_connections() : 0;
}

Json McpServer::status(bool enabled) const {
    auto bound = port();
    auto executable = os::executable_path();
    auto entry = integrations::relay_entry(executable ? *executable : std::filesystem::path("corvexa"), m_data_dir);
    Json relay = Json::array();
    relay.push_back(entry.command);
    for (const auto& arg : entry.args) relay.push_back(arg);
    Json out = Json::object();
    out["enabled"] = enabled;
    out["running"] = bound.has_value();
    out["port"] = bound ? Json(*bound) : Json(nullptr);
    out["endpointFile"] = common::utf8_lossy(m_endpoint_file.string());
    out["relayCommand"] = std::move(relay);
    return out;
}

Result<void> apply_enabled(McpServer& server, bool enabled) {
    if (!enabled) {
        server.stop(WaitEnd::ServerStopped);
        return {};
    }
    auto started = server.start();
    if (!started) return fail("Settings saved, but the MCP server could not start: " + started.error());
    return {};
}

namespace server {

Result<void> write_endpoint_file(const std::filesystem::path& path, std::uint16_t port, const std::string& secret) {
    const auto folder = path.parent_path();
    if (folder.empty() || !path.has_filename()) return fail("Bad endpoint file path");
    // The folder holds the secret's file: private from the moment it exists, and kept private.
    if (auto created = integrations::create_private_folder(folder); !created) return fail(created.error());
    Json info_json = Json::object();
    info_json["port"] = port;
    info_json["secret"] = secret;
    info_json["pid"] = static_cast<std::uint32_t>(::getpid());
    info_json["version"] = CORVEXA_VERSION;
    return model::write_file_atomic(path, model::write_pretty(info_json), model::kSecretFileMode);
}

}  // namespace server

}  // namespace corvexa::mcp
