// Start-up of the relay (`corvexa mcp`) and of the jq helper (`corvexa jq-worker`): exec to the first
// answer and the peak resident set, against a peer that starts and answers the same bytes (`cat`
// echoing the relay's request line, the jq CLI running the helper's program). Then the relay as an
// agent starts it, with a live endpoint (the test host's, started here on the same cores): the
// lines `initialize`, `notifications/initialized` and `tools/list` from exec to the end of its
// output (the process ended), and from exec to its last answer's line (what an agent, which keeps its
// relay running, waits for; `cat`'s third line), against `cat` given the same lines and against the
// floor of that exchange: a small static client (relay_floor.c) that sends the same lines as one
// pipelined write and reads the same answers, which the relay is held to within 1.25 times. Each run
// starts every side several times in turn and keeps its medians; the figures are min / median / max
// over the runs.
// An optional third argument is a second build of the executable, measured in the same runs (a build
// before a change against the one after it).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../machine.h"

extern char** environ;

namespace {

struct Start {
    double ms = 0;
    double rss_mib = 0;
};

double monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Starts `argv`, writes `input` (then ends its standard input), and waits for the first byte of its
// answer; then reads the answer to the end and reaps the process for its peak RSS.
// With `to_end`, the time is taken when the answer ends (the process closed its output) instead; with
// `answer_lines`, when that many lines of it have come (what an agent, which keeps the relay running,
// waits for).
std::optional<Start> start_once(const std::vector<std::string>& argv, const std::string& input, bool to_end = false,
                                std::size_t answer_lines = 0) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const double started = monotonic_ms();
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::nullopt;
    }
    bool ok = ::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    ::close(in[1]);
    pollfd ready{out[0], POLLIN, 0};
    ok = ok && ::poll(&ready, 1, 60'000) == 1;
    double answered = monotonic_ms();
    char chunk[4096];
    std::size_t total = 0, lines = 0;
    for (ssize_t n; ok && (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
        total += static_cast<std::size_t>(n);
        if (answer_lines == 0 || lines >= answer_lines) continue;
        lines += static_cast<std::size_t>(std::count(chunk, chunk + n, '\n'));
        if (lines >= answer_lines) answered = monotonic_ms();
    }
    if (to_end) answered = monotonic_ms();
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!ok || total == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return Start{answered - started, usage.ru_maxrss / 1024.0};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

struct Side {
    std::string label;
    std::vector<std::string> argv;
    std::string input;
    bool to_end = false;
    std::size_t answer_lines = 0;
    bool floor = false;  // the least the exchange costs, the relay's own ratio is taken against
};

// The test host, running with its MCP endpoint on; its endpoint file is where the relay reads it.
class TestHost {
public:
    explicit TestHost(const std::string& executable) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        m_dir = std::filesystem::temp_directory_path() / ("corvexa-bench-entry-" + std::to_string(::getpid()));
        const auto& dir = m_dir;
        std::filesystem::create_directories(dir / "home");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> argv = {executable, "--data-dir", (dir / "data").string(), "--home", (dir / "home").string()};
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        const int spawned = ::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            m_pid = 0;
            ::close(out[0]);
            return;
        }
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // READY http://127.0.0.1:PORT/?token=TOKEN
        const auto port_at = line.find("127.0.0.1:");
        const auto token_at = line.find("token=");
        if (port_at == std::string::npos || token_at == std::string::npos) return;
        m_port = static_cast<std::uint16_t>(std::atoi(line.c_str() + port_at + 10));
        m_token = line.substr(token_at + 6);
        const std::string status = invoke(R"({"cmd":"mcp_status","args":{}})");
        const auto file_at = status.find("\"endpointFile\":\"");
        if (file_at == std::string::npos || status.find("\"running\":true") == std::string::npos) return;
        const auto from = file_at + 16;
        m_endpoint_file = status.substr(from, status.find('"', from) - from);
    }
    ~TestHost() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    [[nodiscard]] const std::string& endpoint_file() const { return m_endpoint_file; }

private:
    // One bridge call; the whole answer (head and body).
    std::string invoke(const std::string& body) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(m_port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
            const std::string request = "POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\nConnection: close\r\n"
                                        "Content-Type: application/json\r\nX-Bridge-Token: " + m_token +
                                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
                char chunk[4096];
                for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        return answer;
    }

    std::filesystem::path m_dir;
    pid_t m_pid = 0;
    std::uint16_t m_port = 0;
    std::string m_token;
    std::string m_endpoint_file;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int starts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    std::vector<std::string> executables = {CORVEXA_EXECUTABLE};
    if (argc > 3) executables.emplace_back(argv[3]);
    const auto missing = std::filesystem::temp_directory_path() / "corvexa-bench-no-endpoint.json";
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";
    const std::string program = ".a";
    const std::string document = R"({"a":[1,2,3]})";

    // Each comparison: our side first, its peer last.
    struct Comparison {
        std::string name;
        std::vector<Side> sides;
    };
    std::printf("processor: %s; the sides take turns on the cores this bench was given\n",
                corvexa::bench::machine_line().c_str());
    TestHost live(CORVEXA_TESTHOST);
    if (live.endpoint_file().empty()) {
        std::fprintf(stderr, "the test host did not start with its MCP endpoint on\n");
        return 1;
    }
    const std::string agent_lines =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})" "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})" "\n";
    std::vector<Comparison> comparisons(4);
    comparisons[0].name = "relay start, exec -> first answer";
    comparisons[1].name = "jq helper start, exec -> first answer";
    comparisons[2].name = "relay with a live endpoint, exec -> every answer (initialize, initialized, tools/list)";
    comparisons[3].name = "relay with a live endpoint, exec -> the last answer's line (the process still ending)";
    for (std::size_t i = 0; i < executables.size(); ++i) {
        const std::string label = executables.size() > 1 ? (i == 0 ? "corvexa (this build)" : "corvexa (other build)")
                                                          : "corvexa";
        comparisons[0].sides.push_back({label + " mcp", {executables[i], "mcp", "--endpoint-file", missing.string()}, request});
        comparisons[2].sides.push_back(
            {label + " mcp (live)", {executables[i], "mcp", "--endpoint-file", live.endpoint_file()}, agent_lines, true});
        comparisons[3].sides.push_back(
            {label + " mcp (live)", {executables[i], "mcp", "--endpoint-file", live.endpoint_file()}, agent_lines, false, 2});
        comparisons[1].sides.push_back({label + " jq-worker",
                                        {executables[i], "jq-worker", "1073741824"},
                                        std::to_string(program.size()) + "\n" + program + document});
    }
    comparisons[0].sides.push_back({"cat (peer)", {"cat"}, request});
    comparisons[1].sides.push_back({"jq CLI (peer)", {"jq", "-c", program}, document});
    comparisons[2].sides.push_back({"floor (static C client)", {CORVEXA_RELAY_FLOOR, live.endpoint_file()}, agent_lines, true, 0, true});
    comparisons[3].sides.push_back({"floor (static C client)", {CORVEXA_RELAY_FLOOR, live.endpoint_file()}, agent_lines, false, 2, true});
    comparisons[2].sides.push_back({"cat (peer)", {"cat"}, agent_lines, true});
    comparisons[3].sides.push_back({"cat (peer)", {"cat"}, agent_lines, false, 3});
    constexpr double kFloorGoal = 1.25;

    for (const auto& comparison : comparisons) {
        std::map<std::string, std::vector<double>> run_ms, run_rss;
        std::map<std::string, std::vector<double>> ratios;  // peer time / ours, per run
        std::map<std::string, std::vector<double>> over_floor;  // ours / the floor's time, per run
        const auto floor_side = std::ranges::find_if(comparison.sides, [](const Side& side) { return side.floor; });
        const bool has_floor = floor_side != comparison.sides.end();
        for (int run = 0; run < runs; ++run) {
            std::map<std::string, std::vector<double>> ms, rss;
            // Interleaved, so a slow moment of the machine falls on every side alike.
            for (int i = 0; i < starts; ++i)
                for (const auto& side : comparison.sides)
                    if (auto start = start_once(side.argv, side.input, side.to_end, side.answer_lines)) {
                        ms[side.label].push_back(start->ms);
                        rss[side.label].push_back(start->rss_mib);
                    } else {
                        std::fprintf(stderr, "%s did not answer\n", side.label.c_str());
                        return 1;
                    }
            const double peer = median(ms[comparison.sides.back().label]);
            const double floor = has_floor ? median(ms[floor_side->label]) : 0;
            for (const auto& side : comparison.sides) {
                run_ms[side.label].push_back(median(ms[side.label]));
                run_rss[side.label].push_back(median(rss[side.label]));
                if (&side != &comparison.sides.back()) ratios[side.label].push_back(peer / median(ms[side.label]));
                if (has_floor && !side.floor && &side != &comparison.sides.back())
                    over_floor[side.label].push_back(median(ms[side.label]) / floor);
            }
        }
        std::printf("%s: %d runs of %d starts each, min / median / max of the runs' medians\n",
                    comparison.name.c_str(), runs, starts);
        std::printf("  %-34s %26s %26s %22s", "", "time (ms)", "peak RSS (MiB)", "peer time / ours");
        if (has_floor) std::printf("     ours / floor (goal <= %.2f)", kFloorGoal);
        std::printf("\n");
        for (const auto& side : comparison.sides) {
            const auto t = spread(run_ms[side.label]);
            const auto m = spread(run_rss[side.label]);
            std::printf("  %-34s %8.2f %8.2f %8.2f %8.1f %8.1f %8.1f", side.label.c_str(), t.min, t.median, t.max, m.min,
                        m.median, m.max);
            if (ratios.contains(side.label)) {
                const auto r = spread(ratios[side.label]);
                std::printf(" %7.2f %7.2f %7.2f", r.min, r.median, r.max);
            }
            if (over_floor.contains(side.label)) {
                const auto f = spread(over_floor[side.label]);
                std::printf("   %7.2f %7.2f %7.2f %s", f.min, f.median, f.max, f.median <= kFloorGoal ? "within" : "OVER");
            }
            std::printf("\n");
        }
    }
    return 0;
}
