// Peak resident memory while the scan hashes a skill folder holding a 4 GiB sparse file, and the
// hashing rate next to coreutils' sha256sum over the same file.
//
// Then the scan of one skills root holding 100, 1,000 and 10,000 skills (each a folder with a
// SKILL.md of about 1.5 KB: front matter and a body), as the listing reads a root (every install
// read, hashed and linted), against `find ROOT -name SKILL.md | sort | xargs sha256sum`, which reads
// and hashes the same files. Five rounds each, the two sides taking turns, after one warm-up of
// each (the page cache then holds the files for both); the ratio is the peer's time over ours (above
// 1.0 means we are faster), min / median / max. Pin the run to the cores both sides should share:
//
//   taskset -c 4,5 ./build/bench/skill_scan/bench_skill_scan

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "skills/lint.h"
#include "skills/scan.h"

namespace fs = std::filesystem;

namespace {

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One root of `count` skills, scanned as the listing does, against find | sort | xargs sha256sum.
void scan_rows(const fs::path& dir) {
    std::string body;
    for (int line = 0; line < 24; ++line) body += "Use this skill to check the build, read the logs and report what failed.\n";
    for (int count : {100, 1000, 10000}) {
        const fs::path root_folder = dir / ("root-" + std::to_string(count));
        for (int i = 0; i < count; ++i) {
            const fs::path skill = root_folder / ("skill-" + std::to_string(i));
            fs::create_directories(skill);
            std::ofstream(skill / "SKILL.md") << "---\nname: skill-" << i
                                               << "\ndescription: Checks the build and reports what failed, number " << i
                                               << ".\n---\n# Skill " << i << "\n\n" << body;
        }
        corvexa::skills::SkillRoot root;
        root.id = "claude:user";
        root.agent_id = "claude";
        root.path = root_folder.string();
        root.exists = true;
        root.label = "bench";
        const std::vector<corvexa::skills::SkillRoot> roots{root};
        const corvexa::skills::AgentSkillSettings settings;
        std::size_t found = 0;
        auto ours = [&] {
            std::vector<corvexa::skills::ScanError> errors;
            auto installs = corvexa::skills::scan::scan_root(root, settings, errors);
            found = installs.size();
            (void)corvexa::skills::lint::lint_all(std::move(installs), roots);
        };
        const std::string peer_command =
            "find '" + root_folder.string() + "' -name SKILL.md | sort | xargs sha256sum > /dev/null";
        auto peer = [&] {
            if (std::system(peer_command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", peer_command.c_str());
        };
        ours();
        peer();
        std::vector<double> ratios, our_times, peer_times;
        for (int round = 0; round < 5; ++round) {
            double a = 0, b = 0;
            if (round % 2 == 0) {
                a = seconds_of(ours);
                b = seconds_of(peer);
            } else {
                b = seconds_of(peer);
                a = seconds_of(ours);
            }
            our_times.push_back(a);
            peer_times.push_back(b);
            ratios.push_back(b / a);
        }
        std::ranges::sort(ratios);
        std::ranges::sort(our_times);
        std::ranges::sort(peer_times);
        std::printf("scan of %5d skills (%zu found): ours %.1f ms, find|sort|xargs sha256sum %.1f ms (medians); "
                    "peer/ours %.2f / %.2f / %.2f\n",
                    count, found, our_times[2] * 1e3, peer_times[2] * 1e3, ratios.front(), ratios[2], ratios.back());
        std::fflush(stdout);
    }
}

}  // namespace

int main() {
    char pattern[] = "/tmp/corvexa-skill-bench-XXXXXX";
    fs::path dir = ::mkdtemp(pattern);
    fs::path skill = dir / "big-skill";
    fs::create_directories(skill);
    std::ofstream(skill / "SKILL.md") << "---\nname: big-skill\n---\nbody\n";
    constexpr off_t kSize = 4LL << 30;
    int fd = ::open((skill / "weights.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || ::ftruncate(fd, kSize) != 0) return 1;
    ::close(fd);

    auto start = std::chrono::steady_clock::now();
    auto hash = corvexa::skills::scan::tree_hash(skill);
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);

    start = std::chrono::steady_clock::now();
    auto command = "sha256sum '" + (skill / "weights.bin").string() + "' >/dev/null";
    int status = std::system(command.c_str());
    double peer = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("files %llu, bytes %llu, digest %s\n", static_cast<unsigned long long>(hash.files),
                static_cast<unsigned long long>(hash.bytes), hash.digest.c_str());
    std::printf("peak resident memory: %.1f MiB (goal: under 100 MiB)\n", usage.ru_maxrss / 1024.0);
    std::printf("tree hash %.2f s, sha256sum %.2f s (status %d), ratio %.2f\n", ours, peer, status, ours / peer);
    std::fflush(stdout);
    fs::remove_all(skill);
    scan_rows(dir);
    fs::remove_all(dir);
    return usage.ru_maxrss / 1024.0 < 100 ? 0 : 2;
}
