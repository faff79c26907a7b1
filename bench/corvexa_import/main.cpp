// Prints, for each size, the time of parsing a corvexa.yml alone, of the first import of it into a
// project and of a re-import in which every entry changes, and each time's ratio to the size before
// (half as many entries). A linear import shows ratios near 2; a quadratic one near 4.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "projects/projects.h"

namespace fs = std::filesystem;
using namespace corvexa;

namespace {

std::string corvexa_file(int entries, const char* command) {
    std::string text = "processes:\n";
    for (int i = 0; i < entries; ++i) text += fmt::format("  p{}: {} {}\n", i, command, i);
    return text;
}

template <class F>
double seconds_of(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Times {
    double parse = 0, first = 0, again = 0;
};

Times measure(const fs::path& root, int entries) {
    const fs::path workspace = root / fmt::format("w{}", entries);
    const fs::path project = root / fmt::format("p{}", entries);
    fs::create_directories(workspace);
    fs::create_directories(project);
    auto store = projects::ProjectStore::open(workspace);
    if (!store) std::abort();
    auto added = (*store)->add_project(project.string());
    if (!added) std::abort();
    Times times;
    const std::string first = corvexa_file(entries, "run");
    times.parse = seconds_of([&] { (void)projects::parse_corvexa_file(first); });
    std::ofstream(project / "corvexa.yml") << first;
    times.first = seconds_of([&] { (void)(*store)->sync_corvexa(added->id); });
    std::ofstream(project / "corvexa.yml") << corvexa_file(entries, "go");
    times.again = seconds_of([&] { (void)(*store)->sync_corvexa(added->id); });
    return times;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/corvexa-bench-import-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path root = pattern;
    std::printf("%8s %10s %10s %10s   ratios to half the size (parse, import, re-import)\n", "entries", "parse s",
                "import s", "re-import s");
    Times previous;
    for (int entries = 500; entries <= 8000; entries *= 2) {
        const Times now = measure(root, entries);
        std::printf("%8d %10.4f %10.4f %10.4f", entries, now.parse, now.first, now.again);
        if (previous.first > 0)
            std::printf("   %.2f %.2f %.2f", now.parse / previous.parse, now.first / previous.first,
                        now.again / previous.again);
        std::printf("\n");
        previous = now;
    }
    fs::remove_all(root);
}
