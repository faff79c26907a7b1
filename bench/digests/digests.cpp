// file_hashes throughput against the command-line tools, each pair in interleaved rounds (each round
// both sides, alternating which goes first, after one warm-up read that puts the files in the page
// cache), with the ratios (tool time / ours; 1.0 means as fast) as min / median / max:
//   SHA-256 on 1 GiB against `openssl dgst -sha256`, the strongest of the common tools (its assembly
//   uses the processor's SHA instructions), and against sha256sum;
//   BLAKE3 on 1 GiB against b3sum --num-threads 1 (which maps the file), and on 256 MiB and 1 GiB
//   against b3sum --num-threads 1 --no-mmap (which reads the file, as file_hashes does).
// Then jq_eval on a 50 MB document against the jq command line, the best of three runs. Pin the run
// to the cores both sides should share, e.g. `taskset -c 13,14 ./build/bench/digests/bench_digests`;
// the tools inherit the pinning. jq_eval's figure includes handing the document to its helper, with
// the limits the page's call gets (bench/jq measures the page's command itself, through the bridge,
// in interleaved rounds).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "text/digests.h"
#include "text/jq_eval.h"

namespace fs = std::filesystem;
using corvexa::text::hash_file;
using corvexa::text::jq_eval;
using corvexa::text::set_jq_worker_program;

namespace {

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double best_seconds(const std::function<void()>& work) {
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

void report(const char* what, double bytes, double ours, double theirs) {
    const double mb = bytes / 1e6;
    fmt::print("{:<70} ours {:8.1f} MB/s  tool {:8.1f} MB/s  ratio {:.2f}\n", what, mb / ours, mb / theirs, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
    set_jq_worker_program(CORVEXA_EXECUTABLE);
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "corvexa-bench-digests";
    fs::create_directories(folder);
    const fs::path big = folder / "one-gib.bin";
    constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
    if (!fs::exists(big) || fs::file_size(big) != kGiB) {
        // Random bytes rather than a sparse file, so the page cache holds real pages for both sides.
        shell(fmt::format("head -c {} /dev/urandom > '{}'", kGiB, big.string()));
    }
    const fs::path quarter = folder / "quarter-gib.bin";
    if (!fs::exists(quarter) || fs::file_size(quarter) != kGiB / 4) {
        shell(fmt::format("head -c {} '{}' > '{}'", kGiB / 4, big.string(), quarter.string()));
    }
    shell(fmt::format("cat '{}' '{}' > /dev/null", big.string(), quarter.string()));

    // Which side goes first alternates, so neither always finds the other's cache state.
    constexpr int kRounds = 5;
    const auto against = [&](const char* algorithm, const fs::path& file, const std::string& tool) {
        const std::string command = fmt::format("{} '{}' > /dev/null", tool, file.string());
        std::vector<double> ratios;
        double best_ours = 1e300, best_tool = 1e300;
        for (int round = 0; round < kRounds; ++round) {
            const auto run_ours = [&] { return seconds_of([&] { (void)hash_file(file, {algorithm}); }); };
            const auto run_tool = [&] { return seconds_of([&] { shell(command); }); };
            double ours = 0, theirs = 0;
            if (round % 2 == 0) ours = run_ours(), theirs = run_tool();
            else theirs = run_tool(), ours = run_ours();
            best_ours = std::min(best_ours, ours);
            best_tool = std::min(best_tool, theirs);
            ratios.push_back(theirs / ours);
        }
        std::sort(ratios.begin(), ratios.end());
        const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
        fmt::print("file_hashes {} ({} MiB) vs {}, {} rounds: ratio {:.2f} / {:.2f} / {:.2f} (best ours {:.0f} MB/s, "
                   "tool {:.0f} MB/s)\n",
                   algorithm, fs::file_size(file) >> 20, tool, kRounds, ratios.front(), ratios[ratios.size() / 2],
                   ratios.back(), mb / best_ours, mb / best_tool);
    };
    against("sha256", big, "openssl dgst -sha256");
    against("sha256", big, "sha256sum");
    against("blake3", big, "b3sum --num-threads 1");
    against("blake3", quarter, "b3sum --num-threads 1 --no-mmap");
    against("blake3", big, "b3sum --num-threads 1 --no-mmap");

    const fs::path document = folder / "fifty-mb.json";
    if (!fs::exists(document)) {
        std::ofstream out(document);
        out << "[";
        for (int i = 0; out.tellp() < 50'000'000; ++i) {
            out << (i ? "," : "") << fmt::format(R"({{"id":{},"name":"user {}","tags":["a","b","c"],"score":{}.5,"active":{}}})", i, i, i % 1000, i % 2 ? "true" : "false");
        }
        out << "]";
    }
    std::ifstream in(document);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string program = "map(select(.active)) | length";
    // The limits a page's call gets. A failed evaluation would be quick and make the figure meaningless.
    if (auto answer = jq_eval(program, text); !answer) {
        std::fprintf(stderr, "jq_eval failed: %s\n", answer.error().c_str());
        return 1;
    }
    const double ours = best_seconds([&] { (void)jq_eval(program, text); });
    const double theirs = best_seconds([&] { shell(fmt::format("jq '{}' '{}' > /dev/null", program, document.string())); });
    report("jq_eval (50 MB document)", static_cast<double>(text.size()), ours, theirs);
    return 0;
}
