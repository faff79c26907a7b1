// Requests per second and p50/p99 latency of the local MCP endpoint, for `tools/list` and for a
// `whoami` call, with 1 and with 8 keep-alive clients; beside the same figures, in the same run and
// from the same client code, for a server on the official MCP TypeScript SDK in its stateless
// Streamable HTTP form (bench/mcp_endpoint/sdk_server.mjs, its package installed from npm by this
// folder's package.json on the first run). The peer is given our own 17-tool catalogue and our own
// whoami answer, so both sides send the same result bytes (checked before measuring). The two
// servers take turns, scenario by scenario, for three rounds, so the machine's load falls on both;
// each figure is printed per round, then the ratios as min / median / max. Figures, no verdict.
//
// Beside them, the floor: a do-nothing HTTP keep-alive responder (bench_http_responder, built from
// responder.cpp in this folder) that reads each request and writes our own answer bytes back, on
// the same cores, measured in the same turns; once with one thread and once with two on one port
// (SO_REUSEPORT), as many as our I/O threads: at eight connections one thread is no floor, as it
// leaves a core to the clients. Ours ÷ responder says how much of what the machine allows we use;
// our p99 ÷ its p99 how much latency our work adds under the same load.
// Then, when wrk is installed, an independent client: `wrk -t2 -c8` with a whoami call against ours
// and the two-thread responder in turn, three rounds, its p50 and p99 and their ratios.
// Beside each, the CPU time the servers' own threads spend per request (the scheduler's count for
// our I/O and request threads, and for the responder's), which the load of the machine moves less.
//
// Our endpoint runs in this process with the real request handling, catalogue and dispatch, and a
// handler that resolves every caller as an outside agent and records each call in an audit log as
// the application does. The servers (ours, and the peer, a child process) run on the first two
// cores this process may use, the load generator on the others: start it under taskset with four
// cores, e.g. `taskset -c 2-5`. Given exactly two cores, servers and load generator share them
// (both sides pinned to the same two cores, the load generator's work falling on both alike). Each
// client is one thread with one connection; every answer must be a 200 carrying a JSON-RPC result,
// or the bench stops.
//
//   taskset -c 2-5 ./build/bench/mcp_endpoint/bench_mcp_endpoint [requests-per-client] [rounds]   (default 3000, 5)
//   taskset -c 4,5 ./build/bench/mcp_endpoint/bench_mcp_endpoint [requests-per-client]   (two cores, shared)
//   taskset -c 4,5 ./build/bench/mcp_endpoint/bench_mcp_endpoint --serve   (ours alone, for a profiler)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../machine.h"
#include "mcp/approval.h"
#include "mcp/server.h"
#include "mcp/tools/catalogue.h"
#include "mcp/tools/dispatch.h"
#include "model/json.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using corvexa::mcp::Json;

namespace {

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "bench_mcp_endpoint: %s\n", text.c_str());
    std::exit(1);
}

// The application's pipeline without the session store: every caller is an outside agent.
class BenchHandler : public corvexa::mcp::McpToolHandler {
public:
    corvexa::mcp::Caller resolve_caller(const std::optional<std::string>&, std::optional<std::uint32_t> pid,
                                        const std::optional<std::string>& key) override {
        return corvexa::mcp::Caller::external(pid, key);
    }
    corvexa::Result<Json> call_tool(const std::string& name, const Json& arguments,
                                    const corvexa::mcp::Caller& caller) override {
        auto outcome = corvexa::mcp::tools::call_tool({}, name, arguments, caller);
        m_audit->record(caller.label(), name, outcome.has_value(), corvexa::mcp::tools::call_summary(name, arguments));
        return outcome;
    }

private:
    std::shared_ptr<corvexa::mcp::AuditLog> m_audit = corvexa::mcp::AuditLog::create(nullptr);
};

struct Target {
    std::string name;
    std::uint16_t port = 0;
    std::string secret;
    // Whose threads do the serving: the process, and of its threads those of this name only (ours
    // shares this process with the load generator); none for every thread.
    pid_t pid = 0;
    std::string threads;
};

// The CPU time the target's serving threads have run so far, in nanoseconds (the scheduler's own
// count, finer than the clock ticks of /proc/PID/stat).
std::uint64_t serving_cpu_ns(const Target& target) {
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", target.pid), error)) {
        if (!target.threads.empty()) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name != target.threads) continue;
        }
        std::ifstream schedstat(task.path() / "schedstat");
        std::uint64_t ns = 0;
        schedstat >> ns;
        total += ns;
    }
    return total;
}

class Connection {
public:
    explicit Connection(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("cannot connect");
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { ::close(m_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends one request and reads its answer (by Content-Length); the body of a 200, or the bench stops.
    std::string exchange(const std::string& request) {
        for (std::string_view rest = request; !rest.empty();) {
            ssize_t n = ::send(m_fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) die("send failed");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        for (;;) {
            auto end = m_buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = m_buffer.substr(0, end);
                std::string lower = head;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto at = lower.find("\r\ncontent-length:");
                if (at == std::string::npos) die("an answer without Content-Length: " + head);
                std::size_t length = std::stoul(lower.substr(at + 17));
                if (m_buffer.size() >= end + 4 + length) {
                    if (!head.starts_with("HTTP/1.1 200")) die("an answer that is not 200: " + head);
                    std::string body = m_buffer.substr(end + 4, length);
                    m_buffer.erase(0, end + 4 + length);
                    return body;
                }
            }
            char chunk[65536];
            ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) die("the server closed the connection");
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
};

struct Figures {
    double rps = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double cpu_us = 0;  // the serving threads' CPU time per request
};

double percentile(std::vector<double>& values, double fraction) {
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

// The cores of the servers and those of the load generator.
struct Cores {
    cpu_set_t servers;
    cpu_set_t clients;
    std::string servers_text;
    std::string clients_text;
};

Cores split_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) die("cannot read the CPU affinity");
    std::vector<int> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cores.push_back(cpu);
    }
    if (cores.size() < 2) die("needs two cores (shared by servers and load) or more, e.g. taskset -c 2-5");
    Cores out;
    CPU_ZERO(&out.servers);
    CPU_ZERO(&out.clients);
    const bool shared = cores.size() == 2;
    for (std::size_t i = 0; i < cores.size(); ++i) {
        auto add = [&](cpu_set_t& set, std::string& text) {
            CPU_SET(cores[i], &set);
            text += (text.empty() ? "" : ",") + std::to_string(cores[i]);
        };
        if (i < 2) add(out.servers, out.servers_text);
        if (i >= 2 || shared) add(out.clients, out.clients_text);
    }
    return out;
}

std::string request_text(const Target& target, const std::string& body) {
    return fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
        target.port, target.secret, body.size(), body);
}

// One exchange, for comparing what the two sides answer.
std::string fetch(const Target& target, const std::string& body) {
    Connection connection(target.port);
    return connection.exchange(request_text(target, body));
}

Figures measure(const Target& target, const std::string& body, int clients, int per_client, const cpu_set_t& cores) {
    const std::string request = request_text(target, body);
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    const std::uint64_t cpu_before = serving_cpu_ns(target);
    const auto started = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            (void)::sched_setaffinity(0, sizeof cores, &cores);
            Connection connection(target.port);
            auto& mine = latencies[static_cast<std::size_t>(c)];
            mine.reserve(static_cast<std::size_t>(per_client));
            for (int i = 0; i < per_client; ++i) {
                const auto sent = Clock::now();
                std::string answer = connection.exchange(request);
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                if (answer.find("\"result\"") == std::string::npos) die(target.name + " answered no result: " + answer);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::uint64_t cpu_after = serving_cpu_ns(target);
    std::vector<double> all;
    for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
    Figures figures;
    figures.rps = static_cast<double>(all.size()) / seconds;
    figures.p50_ms = percentile(all, 0.50);
    figures.p99_ms = percentile(all, 0.99);
    figures.cpu_us = static_cast<double>(cpu_after - cpu_before) / 1000.0 / static_cast<double>(all.size());
    return figures;
}

// Runs a program in `cwd` with its output dropped and waits for it; its exit status.
int run_quietly(std::vector<std::string> argv, const fs::path& cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int status = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

// The SDK server as a child: its port from its first line; it ends when its standard input closes.
struct Peer {
    pid_t pid = -1;
    int input = -1;
    std::uint16_t port = 0;

    void start(const fs::path& folder, const fs::path& answers) {
        if (!fs::exists(folder / "node_modules" / "@modelcontextprotocol" / "sdk")) {
            std::fprintf(stderr, "installing the SDK peer's packages (npm ci) ...\n");
            if (run_quietly({"npm", "ci", "--no-audit", "--no-fund"}, folder) != 0) die("npm ci failed in " + folder.string());
        }
        launch(folder, {"node", (folder / "sdk_server.mjs").string(), answers.string()});
    }

    // A program that prints "PORT <n>" once it listens and ends when its standard input closes.
    void launch(const fs::path& folder, std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        if (!line.starts_with("PORT ")) die(args[0] + " did not start: " + line);
        port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    ~Peer() {
        if (input >= 0) ::close(input);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

double median_of(std::vector<double> values) { return percentile(values, 0.5); }

// A latency as wrk prints it ("52.00us", "3.90ms", "1.02s"), in milliseconds.
double wrk_ms(const std::string& text) {
    const double value = std::atof(text.c_str());
    if (text.ends_with("us")) return value / 1000.0;
    if (text.ends_with("ms")) return value;
    if (text.ends_with("s")) return value * 1000.0;
    return value;
}

struct WrkFigures {
    double rps = 0, p50_ms = 0, p99_ms = 0;
};

// One run of `wrk -t2 -c8` on the given cores, POSTing `body` as a client of the endpoint would.
WrkFigures run_wrk(const Target& target, const fs::path& script, const std::string& cores, int seconds) {
    const std::string command = fmt::format("taskset -c {} wrk -t2 -c8 -d{}s --latency -s '{}' http://127.0.0.1:{}/mcp",
                                            cores, seconds, script.string(), target.port);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) die("cannot start wrk");
    WrkFigures figures;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        char value[64];
        if (std::sscanf(line, " 50%% %63s", value) == 1) figures.p50_ms = wrk_ms(value);
        if (std::sscanf(line, " 99%% %63s", value) == 1) figures.p99_ms = wrk_ms(value);
        if (text.starts_with("Requests/sec:")) figures.rps = std::atof(text.c_str() + 13);
        if (text.find("Non-2xx") != std::string::npos) die(target.name + " answered wrk with errors: " + text);
    }
    if (::pclose(pipe) != 0 || figures.p99_ms <= 0) die("wrk failed against " + target.name);
    return figures;
}

// p50 and p99 under an independent load generator, ours and the two-thread responder in turn.
void under_wrk(const Target& ours, const Target& floor, const std::string& body, const std::string& cores,
               const fs::path& work, int rounds) {
    if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
        fmt::print("\nwrk is not installed: no figures under an independent client\n");
        return;
    }
    const fs::path script = work / "whoami.lua";
    std::string quoted;
    for (char c : body) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    std::ofstream(script) << fmt::format(
        "wrk.method = \"POST\"\nwrk.body = \"{}\"\nwrk.headers[\"Authorization\"] = \"Bearer {}\"\n"
        "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
        "wrk.headers[\"Accept\"] = \"application/json, text/event-stream\"\n",
        quoted, ours.secret);
    constexpr int kSeconds = 4;
    fmt::print("\nwhoami under wrk -t2 -c8 -d{}s on cores {}, ours and the two-thread responder in turn, load {}\n",
               kSeconds, cores, load_average());
    std::vector<double> p99_ratios, p50_ratios, rps_ratios;
    for (int round = 1; round <= rounds; ++round) {
        WrkFigures a, b;
        if (round % 2 == 1) a = run_wrk(ours, script, cores, kSeconds);
        b = run_wrk(floor, script, cores, kSeconds);
        if (round % 2 == 0) a = run_wrk(ours, script, cores, kSeconds);
        fmt::print("round {}: ours {:>8.0f}/s p50 {:.3f} p99 {:.3f} ms   responder x2 {:>8.0f}/s p50 {:.3f} p99 {:.3f} ms\n",
                   round, a.rps, a.p50_ms, a.p99_ms, b.rps, b.p50_ms, b.p99_ms);
        p99_ratios.push_back(a.p99_ms / b.p99_ms);
        p50_ratios.push_back(a.p50_ms / b.p50_ms);
        rps_ratios.push_back(a.rps / b.rps);
    }
    const auto line = [](const char* what, std::vector<double> values) {
        std::sort(values.begin(), values.end());
        fmt::print("{:<40} {:.2f} / {:.2f} / {:.2f}\n", what, values.front(), median_of(values), values.back());
    };
    line("throughput ours / responder x2", rps_ratios);
    line("p50 ours / responder x2", p50_ratios);
    line("p99 ours / responder x2", p99_ratios);
    fmt::print("goal: p99 at most 2x the two-thread responder's\n");
}

// The result member of a JSON-RPC answer, written compactly (member order kept).
std::string result_of(const std::string& answer) {
    auto parsed = Json::parse(answer);
    if (!parsed.contains("result")) die("an answer without a result: " + answer);
    return parsed["result"].dump();
}

// Our endpoint in this process, with its data under `work`.
std::pair<std::shared_ptr<corvexa::mcp::McpServer>, Target> start_ours(const fs::path& work) {
    auto server = corvexa::mcp::McpServer::create(std::make_shared<BenchHandler>(), work / "workspace");
    auto port = server->start();
    if (!port) die(port.error());
    std::ifstream endpoint(server->endpoint_file());
    std::string text((std::istreambuf_iterator<char>(endpoint)), {});
    return {server, Target{"ours", *port, Json::parse(text)["secret"].get<std::string>(), ::getpid(), "mcp-server"}};
}

}  // namespace

int main(int argc, char** argv) {
    // `--serve`: only our endpoint, on the cores given, until standard input closes; its port and
    // secret on the first line, for a profiler or an outside client.
    if (argc > 1 && std::string_view(argv[1]) == "--serve") {
        const fs::path work = fs::temp_directory_path() / fmt::format("corvexa-bench-mcp-{}", ::getpid());
        const auto [server, ours] = start_ours(work);
        fmt::print("PORT {} SECRET {}\n", ours.port, ours.secret);
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        server->stop(corvexa::mcp::WaitEnd::ServerStopped);
        std::error_code ignored;
        fs::remove_all(work, ignored);
        return 0;
    }
    const int per_client = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const Cores cores = split_cores();
    // Every thread the servers start inherits the servers' cores; the clients move to their own.
    if (::sched_setaffinity(0, sizeof cores.servers, &cores.servers) != 0) die("cannot pin to the servers' cores");
    const fs::path work = fs::temp_directory_path() / fmt::format("corvexa-bench-mcp-{}", ::getpid());
    const auto [server, ours] = start_ours(work);

    const std::vector<std::pair<std::string, std::string>> calls = {
        {"tools/list", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
        {"whoami", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami","arguments":{}}})"},
    };
    // The peer answers with our catalogue and our whoami result.
    Json answers = Json::object();
    answers["tools"] = Json(corvexa::mcp::tools::tool_list());
    answers["whoami"] = Json::parse(result_of(fetch(ours, calls[1].second)));
    const fs::path answers_file = work / "answers.json";
    std::ofstream(answers_file) << answers.dump();

    Peer peer;
    peer.start(fs::path(CORVEXA_BENCH_DIR), answers_file);
    Target sdk{"SDK", peer.port, ours.secret, peer.pid, ""};
    // The responder answers with our own answers, byte for byte.
    const fs::path responses_file = work / "responses.txt";
    std::ofstream(responses_file) << fetch(ours, calls[0].second) << "\n" << fetch(ours, calls[1].second) << "\n";
    Peer floor, floor2;
    floor.launch(fs::path(CORVEXA_BENCH_DIR), {CORVEXA_RESPONDER, responses_file.string()});
    floor2.launch(fs::path(CORVEXA_BENCH_DIR), {CORVEXA_RESPONDER, responses_file.string(), "2"});
    Target responder{"responder", floor.port, ours.secret, floor.pid, ""};
    Target responder2{"responder x2", floor2.port, ours.secret, floor2.pid, ""};
    for (const auto& [label, body] : calls) {
        const auto mine = fetch(ours, body);
        const auto theirs = fetch(sdk, body);
        if (result_of(mine) != result_of(theirs)) die("the two sides answer different results to " + label);
        if (fetch(responder, body) != mine || fetch(responder2, body) != mine) {
            die("the responder does not answer as we do to " + label);
        }
        fmt::print("{}: the same result from both sides ({} bytes of result; answers {} and {} bytes)\n", label,
                   result_of(mine).size(), mine.size(), theirs.size());
    }

    fmt::print("MCP endpoint against the MCP TypeScript SDK and a do-nothing responder: {} requests per client, {} rounds, servers on cores {}, "
               "load generator on cores {}, load {}\nprocessor: {}\n",
               per_client, rounds, cores.servers_text, cores.clients_text, load_average(),
               corvexa::bench::machine_line());
    fmt::print("{:<31} {:>10} {:>8} {:>8}   {:>10} {:>8} {:>8}   {:>10} {:>9}   {:>11} {:>8}   {:>9} {:>9}\n", "",
               "ours/s", "p50 ms", "p99 ms", "SDK/s", "p50 ms", "p99 ms", "throughput", "p99 ratio", "responder/s",
               "p99 ms", "ours/resp", "p99 o/r");
    struct Summary {
        std::vector<double> ratios;
        std::vector<double> our_p99;
        std::vector<double> our_rps;
        std::vector<double> floor_ratios;      // ours / responder, throughput
        std::vector<double> floor_p99_ratios;  // our p99 / the responder's
        std::vector<double> our_cpu;           // µs of the serving threads' CPU per request
        std::vector<double> floor_cpu;
        std::vector<double> floor2_ratios;      // the same against the two-thread responder
        std::vector<double> floor2_p99_ratios;
    };
    std::map<std::string, Summary> summaries;
    std::vector<std::string> order;
    for (int round = 1; round <= rounds; ++round) {
        for (const auto& [label, body] : calls) {
            for (int clients : {1, 8}) {
                const int each = clients == 1 ? per_client : std::max(100, per_client / 2);
                const std::string name = fmt::format("{}, {} client{}", label, clients, clients == 1 ? "" : "s");
                // A short warm-up on each side, then ours and the SDK in turn.
                (void)measure(ours, body, clients, 50, cores.clients);
                (void)measure(sdk, body, clients, 50, cores.clients);
                (void)measure(responder, body, clients, 50, cores.clients);
                (void)measure(responder2, body, clients, 50, cores.clients);
                // Which of ours and the responders goes first alternates by round.
                Figures a, c, d;
                if (round % 2 == 1) a = measure(ours, body, clients, each, cores.clients);
                c = measure(responder, body, clients, each, cores.clients);
                d = measure(responder2, body, clients, each, cores.clients);
                if (round % 2 == 0) a = measure(ours, body, clients, each, cores.clients);
                Figures b = measure(sdk, body, clients, each, cores.clients);
                fmt::print("{:<31} {:>10.0f} {:>8.3f} {:>8.3f}   {:>10.0f} {:>8.3f} {:>8.3f}   {:>9.1f}x {:>8.2f}x   "
                           "{:>11.0f} {:>8.3f}   {:>9.2f} {:>9.2f}\n",
                           fmt::format("round {}: {}", round, name), a.rps, a.p50_ms, a.p99_ms, b.rps, b.p50_ms,
                           b.p99_ms, a.rps / b.rps, b.p99_ms / a.p99_ms, c.rps, c.p99_ms, a.rps / c.rps,
                           a.p99_ms / c.p99_ms);
                if (!summaries.contains(name)) order.push_back(name);
                auto& summary = summaries[name];
                summary.ratios.push_back(a.rps / b.rps);
                summary.our_p99.push_back(a.p99_ms);
                summary.our_rps.push_back(a.rps);
                summary.floor_ratios.push_back(a.rps / c.rps);
                summary.floor_p99_ratios.push_back(a.p99_ms / c.p99_ms);
                summary.our_cpu.push_back(a.cpu_us);
                summary.floor_cpu.push_back(c.cpu_us);
                summary.floor2_ratios.push_back(a.rps / d.rps);
                summary.floor2_p99_ratios.push_back(a.p99_ms / d.p99_ms);
            }
        }
    }
    fmt::print("\nthroughput ratio (ours / SDK) and our p99, min / median / max of {} rounds\n", rounds);
    for (const auto& name : order) {
        const auto& summary = summaries[name];
        auto [rmin, rmax] = std::minmax_element(summary.ratios.begin(), summary.ratios.end());
        auto [pmin, pmax] = std::minmax_element(summary.our_p99.begin(), summary.our_p99.end());
        auto [qmin, qmax] = std::minmax_element(summary.our_rps.begin(), summary.our_rps.end());
        fmt::print("{:<22} ratio {:>6.2f} / {:>6.2f} / {:>6.2f}   ours {:>7.0f} / {:>7.0f} / {:>7.0f} req/s   "
                   "p99 {:.3f} / {:.3f} / {:.3f} ms\n",
                   name, *rmin, median_of(summary.ratios), *rmax, *qmin, median_of(summary.our_rps), *qmax, *pmin,
                   median_of(summary.our_p99), *pmax);
    }
    const auto against = [&](const char* which, std::vector<double> Summary::*throughput, std::vector<double> Summary::*p99) {
        fmt::print("\nagainst the {}: throughput ours / responder and p99 ours / responder, min / median / max of {} "
                   "rounds\n", which, rounds);
        for (const auto& name : order) {
            const auto& summary = summaries[name];
            const auto& rates = summary.*throughput;
            const auto& tails = summary.*p99;
            auto [fmin, fmax] = std::minmax_element(rates.begin(), rates.end());
            auto [lmin, lmax] = std::minmax_element(tails.begin(), tails.end());
            fmt::print("{:<22} throughput {:>5.2f} / {:>5.2f} / {:>5.2f}   p99 {:>5.2f} / {:>5.2f} / {:>5.2f}\n", name, *fmin,
                       median_of(rates), *fmax, *lmin, median_of(tails), *lmax);
        }
    };
    against("do-nothing responder", &Summary::floor_ratios, &Summary::floor_p99_ratios);
    against("two-thread responder (SO_REUSEPORT)", &Summary::floor2_ratios, &Summary::floor2_p99_ratios);
    fmt::print("\nthe servers' CPU time per request (their own threads), ours and the responder's, min / median / max "
               "of {} rounds\n", rounds);
    for (const auto& name : order) {
        const auto& summary = summaries[name];
        auto [omin, omax] = std::minmax_element(summary.our_cpu.begin(), summary.our_cpu.end());
        auto [fmin, fmax] = std::minmax_element(summary.floor_cpu.begin(), summary.floor_cpu.end());
        std::vector<double> ratios;
        for (std::size_t i = 0; i < summary.our_cpu.size(); ++i) ratios.push_back(summary.our_cpu[i] / summary.floor_cpu[i]);
        std::sort(ratios.begin(), ratios.end());
        fmt::print("{:<22} ours {:>6.2f} / {:>6.2f} / {:>6.2f} us   responder {:>6.2f} / {:>6.2f} / {:>6.2f} us   "
                   "ours / responder by round {:.2f} / {:.2f} / {:.2f}\n",
                   name, *omin, median_of(summary.our_cpu), *omax, *fmin, median_of(summary.floor_cpu), *fmax,
                   ratios.front(), median_of(ratios), ratios.back());
    }
    fmt::print("goal: at least 10x the SDK's throughput and 0.7 of the responder's at one connection; our p99 at "
               "eight connections at most 1.2x the responder's\n");
    under_wrk(ours, responder2, calls[1].second, cores.clients_text, work, rounds);
    server->stop(corvexa::mcp::WaitEnd::ServerStopped);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
