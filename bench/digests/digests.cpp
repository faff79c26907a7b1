// file_hashes throughput against the command-line tools, each pair in interleaved rounds (each round
// both sides, alternating which goes first, after one warm-up read that puts the files in the page
// cache), with the ratios (tool time / ours; 1.0 means as fast) as min / median / max:
//   SHA-256 on 1 GiB against `openssl dgst -sha256`, the strongest of the common tools (its assembly
//   uses the processor's SHA instructions), and against sha256sum;
//   BLAKE3 on 1 GiB against b3sum --num-threads 1 (which maps the file), and on 256 MiB and 1 GiB
//   against b3sum --num-threads 1 --no-mmap (which reads the file, as file_hashes does).
// Then jq_eval on a 50 MB document against the jq command line, the best of three runs. Pin the run
// to the cores both sides should share, e.g. `taskset -c 13,14 ./build/bench/digests/bench_digests`;
// the tools inherit the pinning. `bench_digests FOLDER blake3` runs the BLAKE3 pairs alone.
//
// BLAKE3 runs once with the widest instruction set this processor has and once more limited to
// AVX2 when it has wider (as a processor without AVX-512 runs it); each line names the code each
// side runs: ours from our dispatch, b3sum's from the processor's flags as its dispatch reads them
// (AVX-512 with avx512f and avx512vl, else AVX2, else SSE4.1). b3sum has no switch to narrow its
// choice: for the AVX2 lines it runs with without_avx512.so preloaded, which hides AVX-512 from the
// processor's flags as the process reads them (CPUID faulting), so that both sides run AVX2 code.
// file_hashes reads each next 1 MiB block on a second thread while the calling thread digests the
// one before, so the kernel's copy into our buffers overlaps the digests; the digests themselves run
// on one thread, as b3sum's do with --num-threads 1.
// Beside them, the kernel's copy alone: the 1 GiB file read in 1 MiB reads into a page-aligned
// buffer and into one 16 bytes past a page boundary (where a plain allocation of that size starts),
// five interleaved rounds; file_hashes reads into page-aligned buffers.
// jq_eval's figure includes handing the document to its helper, with
// the limits the page's call gets (bench/jq measures the page's command itself, through the bridge,
// in interleaved rounds).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string_view>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "../machine.h"
#include "text/blake3.h"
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

const char* lanes_name(corvexa::text::Blake3Lanes lanes) {
    using corvexa::text::Blake3Lanes;
    switch (lanes) {
        case Blake3Lanes::portable: return "portable";
        case Blake3Lanes::sse41: return "SSE4.1";
        case Blake3Lanes::avx2: return "AVX2";
        case Blake3Lanes::avx512: return "AVX-512";
    }
    return "?";
}

// The code the blake3 library of b3sum picks on this processor.
const char* b3sum_path() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return "AVX-512";
    if (__builtin_cpu_supports("avx2")) return "AVX2";
    if (__builtin_cpu_supports("sse4.1")) return "SSE4.1";
    return "SSE2";
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

// Seconds to read the whole file into `buffer` in reads of `block` bytes.
double read_seconds(const fs::path& file, char* buffer, std::size_t block) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const double seconds = seconds_of([&] {
        while (::read(fd, buffer, block) > 0) {
        }
    });
    ::close(fd);
    return seconds;
}

// The copy out of the page cache into a page-aligned buffer against one 16 bytes into its page.
void aligned_reads(const fs::path& file) {
    constexpr std::size_t kBlock = 1 << 20;
    constexpr std::align_val_t kPage{4096};
    char* const buffer = static_cast<char*>(::operator new[](kBlock + 4096, kPage));
    std::vector<double> ratios;
    double aligned_best = 1e300, off_best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const double aligned = read_seconds(file, buffer, kBlock), off = read_seconds(file, buffer + 16, kBlock);
        aligned_best = std::min(aligned_best, aligned);
        off_best = std::min(off_best, off);
        ratios.push_back(off / aligned);
    }
    ::operator delete[](buffer, kPage);
    std::sort(ratios.begin(), ratios.end());
    const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
    fmt::print("read() of {} MiB in 1 MiB reads, page-aligned buffer vs 16 bytes in, 5 rounds: ratio {:.2f} / {:.2f} / "
               "{:.2f} (best aligned {:.0f} MB/s, 16 bytes in {:.0f} MB/s)\n",
               fs::file_size(file) >> 20, ratios.front(), ratios[2], ratios.back(), mb / aligned_best, mb / off_best);
}

void report(const char* what, double bytes, double ours, double theirs) {
    const double mb = bytes / 1e6;
    fmt::print("{:<70} ours {:8.1f} MB/s  tool {:8.1f} MB/s  ratio {:.2f}\n", what, mb / ours, mb / theirs, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
    set_jq_worker_program(CORVEXA_EXECUTABLE);
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "corvexa-bench-digests";
    const bool blake3_only = argc > 2 && std::string_view(argv[2]) == "blake3";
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
    fmt::print("processor: {}; load: {}\n", corvexa::bench::machine_line(), load_average());
    if (!blake3_only) {
        against("sha256", big, "openssl dgst -sha256");
        against("sha256", big, "sha256sum");
    }
    aligned_reads(big);
    using corvexa::text::Blake3;
    using corvexa::text::Blake3Lanes;
    std::vector<Blake3Lanes> sets{Blake3::widest_supported()};
    if (sets.front() > Blake3Lanes::avx2) sets.push_back(Blake3Lanes::avx2);
    for (const Blake3Lanes lanes : sets) {
        Blake3::limit_default_lanes(lanes);
        const bool hidden = std::string_view(b3sum_path()) == "AVX-512" && lanes < Blake3Lanes::avx512;
        const std::string tool = hidden ? fmt::format("LD_PRELOAD='{}' b3sum", CORVEXA_WITHOUT_AVX512) : "b3sum";
        fmt::print("blake3: ours {} (chunks and parents; narrower sets take what does not fill its lanes), b3sum {}; "
                   "load {}\n",
                   lanes_name(Blake3::default_lanes()), hidden ? "AVX2 (AVX-512 hidden from its dispatch)" : b3sum_path(),
                   load_average());
        against("blake3", big, tool + " --num-threads 1");
        against("blake3", quarter, tool + " --num-threads 1 --no-mmap");
        against("blake3", big, tool + " --num-threads 1 --no-mmap");
    }
    Blake3::limit_default_lanes(Blake3::widest_supported());
    if (blake3_only) return 0;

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
