// jq_eval as the jq playground calls it, once per edit, against the jq command line on the same
// program and document: a trivial program on a small document, and two programs on a 1 MB one,
// each with only the document changing between calls and with the program changing each call.
// Each case runs three rounds; a round times `kRepeats` calls of each side, alternating which goes
// first, and its ratio is the tool's mean time over ours (above 1.0 means we are faster). Prints
// each side's mean time per round and the ratio's min / median / max. The first call, which starts
// the helper, is reported on its own. The tool is started directly (no shell) with its output
// going to /dev/null; ours includes handing the document to the helper and taking its answer.
// Pin both sides to the same cores: taskset -c 2,3 ./build/bench/jq/bench_jq

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "text/jq_eval.h"

extern char** environ;

namespace fs = std::filesystem;
using corvexa::text::jq_eval;

namespace {

constexpr int kRounds = 3;

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "jq failed on %s\n", program.c_str());
        std::exit(1);
    }
}

void run_ours(const std::string& program, const std::string& document) {
    if (auto answer = jq_eval(program, document); !answer) {
        std::fprintf(stderr, "jq_eval failed: %s\n", answer.error().c_str());
        std::exit(1);
    }
}

// `edited`: each call's program differs from the last (a space more), as while the user types it;
// otherwise only the document changes between calls, as while the user edits the input.
void measure(const std::string& what, const std::string& base, bool edited, const std::string& document,
             const fs::path& file, int repeats) {
    int call = 0;
    std::vector<double> ratios;
    std::string rounds;
    for (int round = 0; round < kRounds; ++round) {
        double ours = 0, theirs = 0;
        for (int i = 0; i < repeats; ++i) {
            const std::string program = edited ? base + std::string(std::size_t(++call % 64), ' ') : base;
            if ((round + i) % 2 == 0) {
                ours += seconds([&] { run_ours(program, document); });
                theirs += seconds([&] { run_tool(program, file); });
            } else {
                theirs += seconds([&] { run_tool(program, file); });
                ours += seconds([&] { run_ours(program, document); });
            }
        }
        ours /= repeats, theirs /= repeats;
        ratios.push_back(theirs / ours);
        rounds += fmt::format("  [ours {:.1f} ms, jq {:.1f} ms]", ours * 1e3, theirs * 1e3);
    }
    std::sort(ratios.begin(), ratios.end());
    fmt::print("{:<46} jq/ours {:.2f} / {:.2f} / {:.2f}{}\n", what, ratios[0], ratios[1], ratios[2], rounds);
}

}  // namespace

int main(int argc, char** argv) {
    corvexa::text::set_jq_worker_program(CORVEXA_EXECUTABLE);
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "corvexa-bench-jq";
    fs::create_directories(folder);

    const std::string small = R"({"name":"corvexa","tags":["a","b"],"count":3})";
    std::string large = "[";
    for (int i = 0; large.size() < 1'000'000; ++i) {
        large += fmt::format(R"({}{{"id":{},"name":"user {}","tags":["a","b","c"],"score":{}.5,"active":{}}})",
                             i ? "," : "", i, i, i % 1000, i % 2 ? "true" : "false");
    }
    large += "]";
    const fs::path small_file = folder / "small.json", large_file = folder / "one-mb.json";
    std::ofstream(small_file) << small;
    std::ofstream(large_file) << large;

    const double cold = seconds([&] { run_ours(".", small); });
    fmt::print("jq_eval first call (starts the helper): {:.1f} ms\n", cold * 1e3);
    fmt::print("ratio = jq command line time / jq_eval time, min / median / max of {} rounds\n", kRounds);
    measure("trivial program (.), small document", ".", false, small, small_file, 20);
    measure("trivial program edited each call, small doc.", ".", true, small, small_file, 20);
    measure(fmt::format("pretty-print (.), {:.1f} MB document", large.size() / 1e6), ".", false, large, large_file, 5);
    measure("map(select(.active)) | length, 1 MB", "map(select(.active)) | length", false, large, large_file, 5);
    measure("the same, program edited each call, 1 MB", "map(select(.active)) | length", true, large, large_file, 5);
    fs::remove_all(folder);
    return 0;
}
