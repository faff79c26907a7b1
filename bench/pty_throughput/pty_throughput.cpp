// How fast output travels from a child on a pty to the process manager's event sink, against a bare
// reader of a pty in the same run on the same machine:
//   - throughput: a child writes 256 MiB to its terminal; bytes per second reaching the sink, and
//     the ratio to a plain read() loop on the master. The two sides alternate over interleaved
//     rounds (bare, ours, then ours, bare, ...) so the machine's load hits both; each round's
//     ratio is printed, then their min / median / max and the machine's load;
//   - latency: a child writes a stamped line every 2 ms; the time from its write to the event
//     (median and 99th percentile), for the manager and for the bare reader.
//
//   taskset -c 6,7 ./build/bench/pty_throughput/pty_throughput_bench [--mib N] [--rounds N] [--lines N]
// (pinned to two cores, both sides on the same two; defaults 256 MiB, 5 rounds, 2000 lines).
// The same binary serves as the stamping child (--stamp N).

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"
#include "os/pty.h"
#include "processes/process_manager.h"

using namespace corvexa;
using Clock = std::chrono::steady_clock;

namespace {

int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int run_stamp_child(int lines) {
    for (int i = 0; i < lines; ++i) {
        char line[64];
        int n = std::snprintf(line, sizeof line, "T%lld\n", static_cast<long long>(monotonic_ns()));
        if (::write(1, line, static_cast<size_t>(n)) < 0) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

std::string self_path() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "pty_throughput_bench";
}

// Collects "T<ns>" stamps from a byte stream and turns them into latencies.
struct StampParser {
    std::string pending;
    std::vector<double> latencies_us;
    void feed(std::string_view bytes) {
        int64_t now = monotonic_ns();
        pending.append(bytes);
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(pending.data() + start, nl - start);
            size_t t = line.find('T');
            if (t == std::string_view::npos) continue;
            long long stamp = std::atoll(std::string(line.substr(t + 1)).c_str());
            if (stamp > 0) latencies_us.push_back(static_cast<double>(now - stamp) / 1000.0);
        }
        pending.erase(0, start);
    }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[index];
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The peer: a child on a fresh pty, read with a plain loop until the output ends.
template <class OnBytes>
double bare_reader(const std::vector<std::string>& argv, OnBytes on_bytes) {
    auto master = os::PtyMaster::open({24, 80});
    if (!master) {
        std::fprintf(stderr, "open pty: %s\n", master.error().c_str());
        std::exit(1);
    }
    os::ChildCommand command;
    command.program = argv[0];
    command.argv = argv;
    command.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    os::ChildStdio stdio;
    stdio.terminal_path = (*master)->slave_path();
    auto started = Clock::now();
    auto child = os::spawn_child(command, stdio, os::NewSession::Yes);
    if (!child) {
        std::fprintf(stderr, "spawn: %s\n", child.error().c_str());
        std::exit(1);
    }
    std::vector<char> buffer(8192);
    while (size_t n = (*master)->read(buffer)) on_bytes(std::string_view(buffer.data(), n));
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    (void)(*child)->wait();
    return seconds;
}

// Ours: the same child under the process manager, counted at the event sink.
template <class OnBytes>
double manager_run(const std::vector<std::string>& argv, OnBytes on_bytes) {
    std::mutex mutex;
    std::condition_variable changed;
    bool exited = false;
    processes::ManagerOptions manager_options;
    manager_options.merged_path = [] { return std::optional<std::string>("/usr/bin:/bin"); };
    auto manager = processes::ProcessManager::create(
        [&](processes::ProcessEvent event) {
            if (auto* output = std::get_if<processes::OutputEvent>(&event)) {
                on_bytes(output->bytes);
            } else if (std::get<processes::StateEvent>(event).info.lifecycle_state ==
                       processes::LifecycleState::Exited) {
                std::lock_guard lock(mutex);
                exited = true;
                changed.notify_all();
            }
        },
        std::move(manager_options));
    processes::SpawnOptions options;
    options.id = "bench";
    options.project_id = "bench";
    options.kind = processes::ProcessKind::Command;
    options.name = "bench";
    options.command = argv[0];
    options.args = std::vector<std::string>(argv.begin() + 1, argv.end());
    auto started = Clock::now();
    if (auto spawned = manager->spawn(options); !spawned) {
        std::fprintf(stderr, "spawn: %s\n", spawned.error().c_str());
        std::exit(1);
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return exited; });
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    lock.unlock();
    manager->kill_all();
    (void)manager->wait_quiescent(std::chrono::seconds(10));
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    long mib = 256;
    int rounds = 5;
    int lines = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--stamp") return run_stamp_child(std::atoi(argv[i + 1]));
        if (flag == "--mib") mib = std::atol(argv[i + 1]);
        if (flag == "--lines") lines = std::atoi(argv[i + 1]);
        if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    const uint64_t total = static_cast<uint64_t>(mib) * 1024 * 1024;
    // Raw mode first, so the line discipline does the same (nothing) for both readers.
    std::vector<std::string> writer = {"/bin/sh", "-c", "stty raw -echo; exec head -c " + std::to_string(total) + " /dev/zero"};

    std::printf("throughput, %ld MiB written by the child, %d interleaved rounds (load %s)\n", mib, rounds,
                load_average().c_str());
    std::vector<double> bare_rates, our_rates, ratios;
    for (int round = 0; round < rounds; ++round) {
        double bare_rate = 0, our_rate = 0;
        auto run_bare = [&] {
            std::atomic<uint64_t> bytes{0};
            double s = bare_reader(writer, [&](std::string_view b) { bytes += b.size(); });
            bare_rate = static_cast<double>(bytes) / s;
            if (bytes != total) std::fprintf(stderr, "bare reader got %llu of %llu bytes\n", (unsigned long long)bytes.load(), (unsigned long long)total);
        };
        auto run_ours = [&] {
            std::atomic<uint64_t> bytes{0};
            double s = manager_run(writer, [&](std::string_view b) { bytes += b.size(); });
            our_rate = static_cast<double>(bytes) / s;
            if (bytes != total) {
                std::fprintf(stderr, "the sink got %llu of %llu bytes\n", (unsigned long long)bytes.load(), (unsigned long long)total);
                std::exit(1);
            }
        };
        if (round % 2 == 0) {
            run_bare();
            run_ours();
        } else {
            run_ours();
            run_bare();
        }
        bare_rates.push_back(bare_rate);
        our_rates.push_back(our_rate);
        ratios.push_back(our_rate / bare_rate);
        std::printf("  round %d (%s first): bare %8.1f MiB/s, sink %8.1f MiB/s, ratio %.2f\n", round + 1,
                    round % 2 == 0 ? "bare" : "sink", bare_rate / 1048576.0, our_rate / 1048576.0, our_rate / bare_rate);
    }
    std::printf("  bare pty reader:        median %8.1f MiB/s\n", median(bare_rates) / 1048576.0);
    std::printf("  process manager sink:   median %8.1f MiB/s\n", median(our_rates) / 1048576.0);
    std::sort(ratios.begin(), ratios.end());
    std::printf("  ratio (sink / bare) by round, min / median / max: %.2f / %.2f / %.2f  (load after %s)\n",
                ratios.front(), median(ratios), ratios.back(), load_average().c_str());

    std::vector<std::string> stamper = {self_path(), "--stamp", std::to_string(lines)};
    StampParser bare_stamps, our_stamps;
    std::mutex parse_mutex;
    bare_reader(stamper, [&](std::string_view b) { bare_stamps.feed(b); });
    manager_run(stamper, [&](std::string_view b) {
        std::lock_guard lock(parse_mutex);
        our_stamps.feed(b);
    });
    std::printf("latency from the child's write, %d lines\n", lines);
    std::printf("  bare pty reader:        median %8.1f us   p99 %8.1f us\n", percentile(bare_stamps.latencies_us, 0.5),
                percentile(bare_stamps.latencies_us, 0.99));
    std::printf("  process manager sink:   median %8.1f us   p99 %8.1f us\n", percentile(our_stamps.latencies_us, 0.5),
                percentile(our_stamps.latencies_us, 0.99));
    return 0;
}
