// Start-up of the relay (`corvexa mcp`) and of the jq helper (`corvexa jq-worker`): exec to the first
// answer and the peak resident set, against a peer that starts and answers the same bytes (`cat`
// echoing the relay's request line, the jq CLI running the helper's program). Each run starts every
// side several times in turn and keeps its medians; the figures are min / median / max over the runs.
// An optional third argument is a second build of the executable, measured in the same runs (a build
// before a change against the one after it).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
std::optional<Start> start_once(const std::vector<std::string>& argv, const std::string& input) {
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
    const double answered = monotonic_ms();
    char chunk[4096];
    std::size_t total = 0;
    for (ssize_t n; ok && (n = ::read(out[0], chunk, sizeof chunk)) > 0;) total += static_cast<std::size_t>(n);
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
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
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
    std::vector<Comparison> comparisons(2);
    comparisons[0].name = "relay start, exec -> first answer";
    comparisons[1].name = "jq helper start, exec -> first answer";
    for (std::size_t i = 0; i < executables.size(); ++i) {
        const std::string label = executables.size() > 1 ? (i == 0 ? "corvexa (this build)" : "corvexa (other build)")
                                                          : "corvexa";
        comparisons[0].sides.push_back({label + " mcp", {executables[i], "mcp", "--endpoint-file", missing.string()}, request});
        comparisons[1].sides.push_back({label + " jq-worker",
                                        {executables[i], "jq-worker", "1073741824"},
                                        std::to_string(program.size()) + "\n" + program + document});
    }
    comparisons[0].sides.push_back({"cat (peer)", {"cat"}, request});
    comparisons[1].sides.push_back({"jq CLI (peer)", {"jq", "-c", program}, document});

    for (const auto& comparison : comparisons) {
        std::map<std::string, std::vector<double>> run_ms, run_rss;
        std::map<std::string, std::vector<double>> ratios;  // peer time / ours, per run
        for (int run = 0; run < runs; ++run) {
            std::map<std::string, std::vector<double>> ms, rss;
            // Interleaved, so a slow moment of the machine falls on every side alike.
            for (int i = 0; i < starts; ++i)
                for (const auto& side : comparison.sides)
                    if (auto start = start_once(side.argv, side.input)) {
                        ms[side.label].push_back(start->ms);
                        rss[side.label].push_back(start->rss_mib);
                    } else {
                        std::fprintf(stderr, "%s did not answer\n", side.label.c_str());
                        return 1;
                    }
            const double peer = median(ms[comparison.sides.back().label]);
            for (const auto& side : comparison.sides) {
                run_ms[side.label].push_back(median(ms[side.label]));
                run_rss[side.label].push_back(median(rss[side.label]));
                if (&side != &comparison.sides.back()) ratios[side.label].push_back(peer / median(ms[side.label]));
            }
        }
        std::printf("%s: %d runs of %d starts each, min / median / max of the runs' medians\n",
                    comparison.name.c_str(), runs, starts);
        std::printf("  %-34s %26s %26s %22s\n", "", "time (ms)", "peak RSS (MiB)", "peer time / ours");
        for (const auto& side : comparison.sides) {
            const auto t = spread(run_ms[side.label]);
            const auto m = spread(run_rss[side.label]);
            std::printf("  %-34s %8.2f %8.2f %8.2f %8.1f %8.1f %8.1f", side.label.c_str(), t.min, t.median, t.max, m.min,
                        m.median, m.max);
            if (ratios.contains(side.label)) {
                const auto r = spread(ratios[side.label]);
                std::printf(" %7.2f %7.2f %7.2f", r.min, r.median, r.max);
            }
            std::printf("\n");
        }
    }
    return 0;
}
