// How graceful stops of idle terminals end: for every shell found (sh, bash, zsh, fish), N shells
// are started on a pty, each waits at its prompt, and a graceful stop is sent. Prints, per shell,
// how many ended through the graceful signals and how many needed the forced kill at the end of
// the grace period, and the distribution of the time from the stop to the recorded exit.
//
//   terminal_stops_bench [--stops N]      (default 1000 per shell)

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "processes/process_manager.h"

using namespace corvexa;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    int stops = 1000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--stops") == 0) stops = std::max(1, std::atoi(argv[i + 1]));
    }
    // A home of its own, so no profile of the user's slows the shells down or changes them.
    char home_template[] = "/tmp/corvexa-stops-XXXXXX";
    if (!::mkdtemp(home_template)) return 1;
    ::setenv("HOME", home_template, 1);

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, bool> printed;
    auto sink = [&](processes::ProcessEvent event) {
        if (auto* output = std::get_if<processes::OutputEvent>(&event)) {
            std::lock_guard lock(mutex);
            printed[output->id] = true;
            changed.notify_all();
        }
    };
    processes::ManagerOptions options;
    options.stop_grace = 3000ms;
    options.merged_path = [] { return std::optional<std::string>(); };
    auto manager = processes::ProcessManager::create(sink, options);

    std::printf("terminal_stops: %d graceful stops of an idle terminal per shell, grace %lld ms\n", stops,
                static_cast<long long>(options.stop_grace.count()));
    for (const char* shell : {"/bin/sh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"}) {
        if (!std::filesystem::exists(shell)) continue;
        std::vector<double> ms;
        int forced = 0;
        int other = 0;
        std::map<uint32_t, int> codes;
        for (int i = 0; i < stops; ++i) {
            auto id = fmt::format("stop-{}", i);
            processes::SpawnOptions spawn;
            spawn.id = id;
            spawn.project_id = "bench";
            spawn.kind = processes::ProcessKind::Terminal;
            spawn.name = "bench";
            spawn.command = shell;
            if (auto started = manager->spawn(spawn); !started) {
                std::fprintf(stderr, "%s: %s\n", shell, started.error().c_str());
                return 1;
            }
            {
                std::unique_lock lock(mutex);
                changed.wait_for(lock, 10s, [&] { return printed[id]; });
                printed.erase(id);
            }
            auto at = Clock::now();
            (void)manager->stop(id, processes::StopMode::Graceful);
            manager->wait_until_stopped(id, 30s);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
            auto code = manager->get(id)->exit_code.value_or(0);
            ++codes[code];
            if (code == 128u + SIGKILL) ++forced;
            else if (code != 128u + SIGHUP) ++other;
            (void)manager->remove(id);
        }
        std::sort(ms.begin(), ms.end());
        auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
        auto within = [&](double limit) { return std::count_if(ms.begin(), ms.end(), [&](double v) { return v <= limit; }); };
        std::printf("  %-14s ended by the graceful signals %d (%d of them with an exit code other than SIGHUP's), forced kill %d; stop to exit ms: median %.1f, p90 %.1f, "
                    "p99 %.1f, max %.1f; within 100 ms %ld of %zu\n",
                    shell, stops - forced, other, forced, at(0.5), at(0.9), at(0.99), ms.back(), within(100.0),
                    ms.size());
        std::string by_code;
        for (const auto& [code, count] : codes) by_code += fmt::format(" {}: {}", code, count);
        std::printf("  %-14s exit codes:%s\n", shell, by_code.c_str());
    }
    manager->kill_all();
    manager->wait_quiescent(10s);
    std::filesystem::remove_all(home_template);
    return 0;
}
