// file_hashes throughput on a 1 GiB file for SHA-256 against sha256sum and for BLAKE3 against
// b3sum --num-threads 1 (which maps the file), and jq_eval on a 50 MB document against the jq
// command line: each the best of three runs, after one warm-up read that puts the file in the page
// cache. Then BLAKE3 on 256 MiB and on 1 GiB against b3sum --num-threads 1 --no-mmap (which reads
// the file, as file_hashes does) in five interleaved rounds (each round both, alternating which goes
// first), with the ratios as min / median / max. Pin the run to the cores both sides should share, e.g.
// `taskset -c 4,5 ./build/bench/digests/bench_digests`; the tools inherit the pinning.
// Prints MB/s of each side and the ratio (tool time / ours; 1.0 means as fast). jq_eval's figure includes
// handing the document to its helper, with the limits the page's call gets (bench/jq measures the
// page's command itself, through the bridge, in interleaved rounds).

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

    for (const auto& [name, tool] : {std::pair{"sha256", std::string("sha256sum")},
                                     std::pair{"blake3", std::string("b3sum --num-threads 1")}}) {
        const double ours = best_seconds([&] { (void)hash_file(big, {name}); });
        const double theirs = best_seconds([&] { shell(fmt::format("{} '{}' > /dev/null", tool, big.string())); });
        report(fmt::format("file_hashes {} (1 GiB) vs {}", name, tool).c_str(), static_cast<double>(kGiB), ours, theirs);
    }

    constexpr int kRounds = 5;
    for (const auto& [file, size] : {std::pair{quarter, kGiB / 4}, std::pair{big, kGiB}}) {
        const std::string tool = fmt::format("b3sum --num-threads 1 --no-mmap '{}' > /dev/null", file.string());
        std::vector<double> ratios;
        double best_ours = 1e300, best_tool = 1e300;
        for (int round = 0; round < kRounds; ++round) {
            // Which side goes first alternates, so neither always finds the other's cache state.
            double ours = 0, theirs = 0;
            if (round % 2 == 0) {
                ours = seconds_of([&] { (void)hash_file(file, {"blake3"}); });
                theirs = seconds_of([&] { shell(tool); });
            } else {
                theirs = seconds_of([&] { shell(tool); });
                ours = seconds_of([&] { (void)hash_file(file, {"blake3"}); });
            }
            best_ours = std::min(best_ours, ours);
            best_tool = std::min(best_tool, theirs);
            ratios.push_back(theirs / ours);
        }
        std::sort(ratios.begin(), ratios.end());
        const double mb = static_cast<double>(size) / 1e6;
        fmt::print("file_hashes blake3 ({} MiB) vs b3sum --num-threads 1 --no-mmap, {} rounds: ratio {:.2f} / {:.2f} / "
                   "{:.2f} (best ours {:.0f} MB/s, tool {:.0f} MB/s)\n",
                   size >> 20, kRounds, ratios.front(), ratios[ratios.size() / 2], ratios.back(), mb / best_ours,
                   mb / best_tool);
    }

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
