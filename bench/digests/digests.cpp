// file_hashes throughput on a 1 GiB file for SHA-256 against sha256sum and for BLAKE3 against
// b3sum --num-threads 1 (which maps the file) and against the same reading it (--no-mmap, as
// file_hashes does), and jq_eval on a 50 MB document against the jq command line, in one run.
// Each figure is the best of three runs, after one warm-up read that puts the file in the page cache.
// Prints MB/s of each side and the ratio (ours / tool; 1.0 means as fast). jq_eval's figure includes
// handing the document to its helper, with the limits the page's call gets (bench/jq measures the
// page's command itself, through the bridge, in interleaved rounds).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "text/digests.h"
#include "text/jq_eval.h"

namespace fs = std::filesystem;
using corvexa::text::hash_file;
using corvexa::text::jq_eval;
using corvexa::text::set_jq_worker_program;

namespace {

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
    shell(fmt::format("cat '{}' > /dev/null", big.string()));

    for (const auto& [name, tool] : {std::pair{"sha256", std::string("sha256sum")},
                                     std::pair{"blake3", std::string("b3sum --num-threads 1")},
                                     std::pair{"blake3", std::string("b3sum --num-threads 1 --no-mmap")}}) {
        const double ours = best_seconds([&] { (void)hash_file(big, {name}); });
        const double theirs = best_seconds([&] { shell(fmt::format("{} '{}' > /dev/null", tool, big.string())); });
        report(fmt::format("file_hashes {} (1 GiB) vs {}", name, tool).c_str(), static_cast<double>(kGiB), ours, theirs);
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
