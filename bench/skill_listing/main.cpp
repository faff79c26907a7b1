// Time, peak resident memory and answer size of a skills listing over one SKILL.md of N plain keys,
// each case in a child of its own so that its peak is its own; the peer is the reading of the same
// text alone (frontmatter::parse), measured in the same child.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agents/agent_tools.h"
#include "skills/frontmatter.h"
#include "skills/listing.h"
#include "skills/store.h"

namespace fs = std::filesystem;
using namespace corvexa;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run_case(std::size_t keys) {
    char pattern[] = "/tmp/corvexa-listing-bench-XXXXXX";
    fs::path home = ::mkdtemp(pattern);
    fs::path skill = home / ".claude/skills/many-keys";
    fs::create_directories(skill);
    fs::create_directories(home / "data");
    std::string text = "---\nname: many-keys\ndescription: many keys\n";
    for (std::size_t i = 0; i < keys; ++i) text += fmt::format("key{:06}: {}\n", i, i);
    text += "---\nbody\n";
    std::ofstream(skill / "SKILL.md") << text;

    auto start = std::chrono::steady_clock::now();
    auto parsed = skills::frontmatter::parse(text);
    double parse_time = seconds_since(start);
    if (parsed.error) return 1;

    auto store = skills::SkillStore::load(home / "data");
    if (!store) return 1;
    auto tools = agents::builtin_tools();
    for (auto& tool : tools) tool.enabled = tool.id == "claude";
    auto homes = skills::AgentHomes::make(home, {}, home / ".codex");
    start = std::chrono::steady_clock::now();
    auto listing = skills::scan_all(tools, homes, **store);
    auto answer = skills::to_json(listing).dump();
    double list_time = seconds_since(start);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%7zu keys (%.2f MB file): listing %.3f s, reading alone %.3f s, ratio %.1f; answer %.2f MB; "
                "peak resident %.1f MiB\n",
                keys, text.size() / 1e6, list_time, parse_time, list_time / parse_time, answer.size() / 1e6,
                usage.ru_maxrss / 1024.0);
    std::fflush(stdout);
    fs::remove_all(home);
    return 0;
}

}  // namespace

int main() {
    int failed = 0;
    for (std::size_t keys : {10'000u, 50'000u, 110'000u}) {
        pid_t child = ::fork();
        if (child == 0) ::_exit(run_case(keys));
        int status = 0;
        ::waitpid(child, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failed == 0 ? 0 : 1;
}
