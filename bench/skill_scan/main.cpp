// Peak resident memory while the scan hashes a skill folder holding a 4 GiB sparse file, and the
// hashing rate next to coreutils' sha256sum over the same file.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "skills/scan.h"

namespace fs = std::filesystem;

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
    fs::remove_all(dir);
    return usage.ru_maxrss / 1024.0 < 100 ? 0 : 2;
}
