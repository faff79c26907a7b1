// The jq_eval command as the page calls it, against the jq command line on the same program and
// document. Ours is the bridge command itself: the call goes through the host and the dispatcher
// with its JSON arguments, into the real helper pool with the command's own limits (the ones a page
// gets), and its answer comes back as the JSON the bridge hands to the page. The peer is `jq PROGRAM
// FILE > /dev/null`, started directly (no shell).
//
// Cases: a trivial program on a small document; two programs on a 1 MB and on a 10 MB document, with
// only the document changing between calls (and on 1 MB also with the program changing each call);
// one program on a 100 MB document. Each case runs five rounds; a round times its calls of each
// side, alternating which goes first, and its ratio is the tool's mean time over ours (above 1.0
// means we are faster). Prints each side's mean time per round (ours with the minor page faults this
// process took per call: the bridge's side, helpers apart), the peak resident memory of the jq
// command line (the kernel's figure for the child, which also counts this process's resident memory
// at the start, as posix_spawn shares it until the exec: meaningful for the large documents only),
// and the ratio's min / median / max. The first call, which starts the helper, is reported on its own.
//
//   taskset -c 0,1 ./build/bench/jq/bench_jq [scratch folder]     (both sides on the same two cores)
//   taskset -c 0,1 ./build/bench/jq/bench_jq --parallel [N]       (N evaluations at once, default 100)
//   taskset -c 0,1 ./build/bench/jq/bench_jq --pretty [folder]     (only `.` on 1, 10 and 100 MB)
//
// `.` runs on 1, 10 and 100 MB documents, and the line after them prints our time per MB at each
// size (median of the rounds) with the growth from 10 to 100 MB: 1.00 means our cost grows in
// step with the document. The jq command line's own cost per MB is printed beside it.
//
// --parallel submits N calls of `[range(3000000)] | length` at once through the same command and
// prints how many answered, how many timed out, how long the last took and the peak resident memory
// of this process and its helpers together (sampled every 20 ms).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "../machine.h"
#include "app/bridge_answer.h"
#include "app/dispatcher.h"
#include "app/host.h"
#include "app/setup.h"
#include "config/app_context.h"
#include "os/allocator.h"
#include "text/jq_eval.h"

extern char** environ;

namespace fs = std::filesystem;
using corvexa::app::json;

namespace {

constexpr int kRounds = 5;

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The peak resident memory of the last jq command line, in bytes.
std::uint64_t g_tool_peak = 0;

// `jq PROGRAM FILE > /dev/null`, started without a shell.
void run_tool(const std::string& program, const fs::path& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string name = "jq", path = file.string();
    std::vector<char*> argv{name.data(), const_cast<char*>(program.c_str()), path.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "jq", &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start jq\n");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    g_tool_peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "jq failed on %s\n", program.c_str());
        std::exit(1);
    }
}

// A window system with one window, "main", that drops every event.
class QuietBackend : public corvexa::app::Backend {
public:
    void deliver_event(std::string_view, const json&) override {}
    void focus_window(std::string_view) override {}
    corvexa::Result<void> create_window(const corvexa::app::WindowSpec&) override { return {}; }
    void close_window(std::string_view) override {}
    [[nodiscard]] std::vector<std::string> window_labels() const override { return {"main"}; }
    void request_exit(int) override {}
};

// The host with every command installed, as the window's page reaches it.
class Bridge {
public:
    explicit Bridge(const fs::path& folder) {
        corvexa::app::HostOptions options;
        auto context = std::make_shared<corvexa::config::AppContext>();
        context->config.product_name = "Corvexa";
        context->config.identifier = "com.corvexa.bench";
        options.context = std::move(context);
        options.home_dir = folder / "home";
        options.codex_dir = folder / "home" / ".codex";
        options.data_dir = folder / "data";
        auto created = corvexa::app::Host::create(std::move(options));
        if (!created) {
            std::fprintf(stderr, "cannot create the host: %s\n", created.error().c_str());
            std::exit(1);
        }
        m_host = *created;
        m_host->attach(&m_backend);
        corvexa::app::install_commands(*m_host)->open();
    }
    ~Bridge() { m_host->shutdown(); }

    // One `jq_eval` call; its answer as the text the bridge sends to the page.
    corvexa::Result<std::string> jq_eval(const std::string& program, const std::string& input) {
        struct State {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<corvexa::Result<json>> result;
        };
        auto state = std::make_shared<State>();
        corvexa::app::Invocation inv;
        inv.window = "main";
        inv.command = "jq_eval";
        inv.args = json{{"program", program}, {"input", input}};
        inv.reply = corvexa::app::Reply([state](corvexa::Result<json> result) {
            std::lock_guard lock(state->mutex);
            state->result = std::move(result);
            state->done.notify_all();
        });
        m_host->submit(std::move(inv));
        std::unique_lock lock(state->mutex);
        state->done.wait(lock, [&] { return state->result.has_value(); });
        if (!*state->result) return corvexa::fail(state->result->error());
        return corvexa::app::answer_json(*state->result);
    }

private:
    QuietBackend m_backend;
    std::shared_ptr<corvexa::app::Host> m_host;
};

Bridge* g_bridge = nullptr;

// The error of a call that failed.
std::optional<std::string> g_failure;

// The minor page faults of this process so far (the bridge's side of each call: the helpers are
// other processes).
long g_our_faults = 0;

void run_ours(const std::string& program, const std::string& document) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    if (auto answer = g_bridge->jq_eval(program, document); !answer) g_failure = answer.error();
    ::getrusage(RUSAGE_SELF, &after);
    g_our_faults += after.ru_minflt - before.ru_minflt;
}

// `edited`: each call's program differs from the last (a space more), as while the user types it;
// otherwise only the document changes between calls, as while the user edits the input.
struct Medians {
    double ours = 0, theirs = 0;  // seconds per call; 0 when ours failed
};

Medians measure(const std::string& what, const std::string& base, bool edited, const std::string& document,
               const fs::path& file, int repeats) {
    int call = 0;
    std::vector<double> ratios, our_times, their_times;
    std::string rounds;
    std::uint64_t tool_peak = 0;
    for (int round = 0; round < kRounds; ++round) {
        double ours = 0, theirs = 0;
        g_our_faults = 0;
        for (int i = 0; i < repeats; ++i) {
            const std::string program = edited ? base + std::string(std::size_t(++call % 64), ' ') : base;
            double one = 0;
            if ((round + i) % 2 == 0) {
                one = seconds([&] { run_ours(program, document); });
                theirs += seconds([&] { run_tool(program, file); });
            } else {
                theirs += seconds([&] { run_tool(program, file); });
                one = seconds([&] { run_ours(program, document); });
            }
            ours += one;
            tool_peak = std::max(tool_peak, g_tool_peak);
            if (g_failure) {
                fmt::print("{:<44} ours fails after {:.1f} s: {}  [jq {:.1f} ms, peak {:.0f} MiB]\n", what, one,
                           *g_failure, theirs * 1e3, tool_peak / 1048576.0);
                std::fflush(stdout);
                g_failure.reset();
                return {};
            }
        }
        ours /= repeats, theirs /= repeats;
        ratios.push_back(theirs / ours);
        our_times.push_back(ours);
        their_times.push_back(theirs);
        rounds += fmt::format("  [ours {:.1f} ms ({} faults), jq {:.1f} ms]", ours * 1e3, g_our_faults / repeats,
                              theirs * 1e3);
    }
    std::sort(ratios.begin(), ratios.end());
    fmt::print("{:<44} jq/ours {:.2f} / {:.2f} / {:.2f}{}  jq peak {:.0f} MiB\n", what, ratios.front(),
               ratios[ratios.size() / 2], ratios.back(), rounds, tool_peak / 1048576.0);
    std::fflush(stdout);
    std::sort(our_times.begin(), our_times.end());
    std::sort(their_times.begin(), their_times.end());
    return {our_times[our_times.size() / 2], their_times[their_times.size() / 2]};
}

// An array of records of about `size` bytes.
std::string records(std::size_t size) {
    std::string text = "[";
    for (int i = 0; text.size() < size; ++i) {
        fmt::format_to(std::back_inserter(text),
                       R"({}{{"id":{},"name":"user {}","tags":["a","b","c"],"score":{}.5,"active":{}}})", i ? "," : "",
                       i, i, i % 1000, i % 2 ? "true" : "false");
    }
    text += "]";
    return text;
}

std::uint64_t resident_of(const fs::path& statm) {
    std::ifstream in(statm);
    std::uint64_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The resident memory of this process and of its children (the helpers), in bytes.
std::uint64_t tree_resident() {
    std::uint64_t total = resident_of("/proc/self/statm");
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) total += resident_of(fs::path("/proc") / std::to_string(child) / "statm");
    }
    return total;
}

int parallel(int count) {
    const std::string program = "[range(3000000)] | length";
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> peak{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max<std::uint64_t>(peak, tree_resident());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<corvexa::Result<std::string>> answers(static_cast<std::size_t>(count), std::string());
    std::vector<std::thread> threads;
    const double took = seconds([&] {
        for (std::size_t i = 0; i < answers.size(); ++i)
            threads.emplace_back([&, i] { answers[i] = g_bridge->jq_eval(program, "null"); });
        for (auto& thread : threads) thread.join();
    });
    done = true;
    sampler.join();
    int answered = 0, timed_out = 0, other = 0;
    for (const auto& answer : answers) {
        if (answer && *answer == R"(["3000000"])") ++answered;
        else if (!answer && answer.error().find("timed out") != std::string::npos) ++timed_out;
        else ++other;
    }
    fmt::print("{} parallel jq_eval of {}: {} answered, {} timed out, {} other, all done in {:.1f} s, "
               "peak resident (this process and its helpers) {:.0f} MiB\n",
               count, program, answered, timed_out, other, took, peak / 1048576.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This process stands for the window's, which carries the page's calls: its allocator is set up
    // as that one's is.
    corvexa::os::keep_large_blocks();
    corvexa::text::set_jq_worker_program(CORVEXA_EXECUTABLE);
    const bool parallel_mode = argc > 1 && std::string_view(argv[1]) == "--parallel";
    const bool pretty_only = argc > 1 && std::string_view(argv[1]) == "--pretty";
    const int folder_arg = pretty_only ? 2 : 1;
    const fs::path folder = argc > folder_arg && !parallel_mode ? fs::path(argv[folder_arg])
                                                                : fs::temp_directory_path() / "corvexa-bench-jq";
    fs::create_directories(folder);
    int status = 0;
    {
        Bridge bridge(folder);
        g_bridge = &bridge;
        fmt::print("processor: {}\n", corvexa::bench::machine_line());
        fmt::print("load: {}", [] {
            std::ifstream in("/proc/loadavg");
            std::string line;
            std::getline(in, line);
            return line + "\n";
        }());
        if (parallel_mode) {
            status = parallel(argc > 2 ? std::stoi(argv[2]) : 100);
        } else {
            const std::string small = R"({"name":"corvexa","tags":["a","b"],"count":3})";
            const fs::path small_file = folder / "small.json";
            std::ofstream(small_file) << small;
            const double cold = seconds([&] { run_ours(".", small); });
            fmt::print("jq_eval first call (starts the helper): {:.1f} ms\n", cold * 1e3);
            fmt::print("ratio = jq command line time / jq_eval time, min / median / max of {} rounds\n", kRounds);
            measure("trivial program (.), small document", ".", false, small, small_file, 20);
            measure("trivial program edited each call, small doc.", ".", true, small, small_file, 20);
            const std::string count = "map(select(.active)) | length";
            // Our time per MB of `.` at each size, and jq's.
            std::vector<std::pair<double, double>> per_mb;
            for (const std::size_t size : {std::size_t{1'000'000}, std::size_t{10'000'000}, std::size_t{100'000'000}}) {
                const std::string document = records(size);
                const fs::path file = folder / fmt::format("{}mb.json", size / 1'000'000);
                std::ofstream(file) << document;
                const double mb = static_cast<double>(document.size()) / 1e6;
                const std::string label = fmt::format("{:.0f} MB", mb);
                const int repeats = size > 50'000'000 ? 1 : size > 5'000'000 ? 3 : 5;
                const Medians pretty = measure(fmt::format("pretty-print (.), {}", label), ".", false, document, file, repeats);
                per_mb.emplace_back(pretty.ours / mb, pretty.theirs / mb);
                if (!pretty_only) {
                    measure(fmt::format("{}, {}", count, label), count, false, document, file, repeats);
                    if (size < 5'000'000)
                        measure(fmt::format("the same, edited each call, {}", label), count, true, document, file, repeats);
                }
                fs::remove(file);
            }
            fmt::print("pretty-print (.) per MB: ours {:.1f} / {:.1f} / {:.1f} ms at 1 / 10 / 100 MB, growth 10 -> 100 MB "
                       "{:.2f}; jq {:.1f} / {:.1f} / {:.1f} ms\n",
                       per_mb[0].first * 1e3, per_mb[1].first * 1e3, per_mb[2].first * 1e3,
                       per_mb[1].first > 0 ? per_mb[2].first / per_mb[1].first : 0.0, per_mb[0].second * 1e3,
                       per_mb[1].second * 1e3, per_mb[2].second * 1e3);
        }
        g_bridge = nullptr;
    }
    fs::remove_all(folder);
    return status;
}
