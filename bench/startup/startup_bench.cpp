// Start-up benchmark: time from exec to the first finished page load, and the proportional set size
// (PSS) of the application, web and network processes once the page has loaded, for Corvexa and for
// a bare WebKitGTK window loading a one-line page. Each figure is the median of several runs; the
// ratio column is Corvexa over the floor, and the load ratio is also given per run (min / median /
// max). Run: bench-startup [runs] [another build of the test window, measured in the same runs]

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/x_display.h"

namespace {

using namespace std::chrono_literals;
using corvexa::testing::ChildProcess;
using corvexa::testing::command_name;
using corvexa::testing::descendants;
using corvexa::testing::TempFolder;

struct Sample {
    double load_ms = 0;
    double app_mib = 0, web_mib = 0, network_mib = 0;
};

long long monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000LL + now.tv_nsec / 1000;
}

double pss_mib(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(file, line))
        if (line.starts_with("Pss:")) return std::stod(line.substr(4)) / 1024.0;
    return 0;
}

std::optional<Sample> measure(const std::string& program, const std::string& display) {
    TempFolder folder;
    for (const char* sub : {"home", "data", "cache", "runtime"}) std::filesystem::create_directories(folder.path / sub);
    std::filesystem::permissions(folder.path / "runtime", std::filesystem::perms::owner_all);
    const auto log = folder.path / "log";
    const std::map<std::string, std::string> env = {
        {"DISPLAY", display},
        {"HOME", (folder.path / "home").string()},
        {"XDG_DATA_HOME", (folder.path / "data").string()},
        {"XDG_CACHE_HOME", (folder.path / "cache").string()},
        {"XDG_RUNTIME_DIR", (folder.path / "runtime").string()},
        {"CORVEXA_TEST_LOG", log.string()},
        {"NO_AT_BRIDGE", "1"},
        {"PATH", "/usr/bin:/bin"}};
    const long long started = monotonic_us();
    ChildProcess child({program}, env, folder.path);
    if (!corvexa::testing::wait_for_text(log, "loaded ", 60s)) {
        std::fprintf(stderr, "%s did not load: %s\n", program.c_str(), child.error_output().c_str());
        return std::nullopt;
    }
    std::istringstream line(corvexa::testing::read_file(log).substr(corvexa::testing::read_file(log).find("loaded ")));
    std::string word, label;
    long long loaded = 0;
    line >> word >> label >> loaded;
    // Memory settles shortly after the load (the page's scripts, first paint); measure after that.
    std::this_thread::sleep_for(1500ms);
    Sample sample;
    sample.load_ms = (loaded - started) / 1000.0;
    for (int pid : descendants(child.pid())) {
        const auto name = command_name(pid);
        if (pid == child.pid()) sample.app_mib += pss_mib(pid);
        else if (name.starts_with("WebKitWebProces")) sample.web_mib += pss_mib(pid);
        else if (name.starts_with("WebKitNetworkPr")) sample.network_mib += pss_mib(pid);
    }
    child.signal(SIGTERM);
    child.wait(10s);
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // A second build of the window (one before a change), measured in the same runs.
    std::vector<std::string> programs = {CORVEXA_APP};
    if (argc > 2) programs.emplace_back(argv[2]);
    programs.emplace_back(CORVEXA_FLOOR);
    corvexa::testing::XDisplay display;
    if (!display.ok()) {
        std::fprintf(stderr, "bench-startup: Xvfb did not start\n");
        return 1;
    }
    std::map<std::string, std::vector<Sample>> samples;
    std::map<std::string, std::vector<double>> load_ratios;  // per run, ours / floor
    // Interleaved, so a slow phase of the machine affects both alike.
    for (int i = 0; i < runs; ++i) {
        std::map<std::string, double> loads;
        for (const auto& program : programs)
            if (auto sample = measure(program, display.name())) {
                samples[program].push_back(*sample);
                loads[program] = sample->load_ms;
            }
        for (const auto& program : programs)
            if (program != CORVEXA_FLOOR && loads.contains(program) && loads.contains(CORVEXA_FLOOR))
                load_ratios[program].push_back(loads[program] / loads[CORVEXA_FLOOR]);
    }
    auto figure = [&](const std::string& program, double Sample::*field) {
        std::vector<double> values;
        for (const auto& s : samples[program]) values.push_back(s.*field);
        return median(values);
    };
    std::printf("startup: median of %d runs (corvexa %zu ok, floor %zu ok)\n", runs, samples[CORVEXA_APP].size(),
                samples[CORVEXA_FLOOR].size());
    const std::pair<const char*, double Sample::*> rows[] = {{"exec -> first load (ms)", &Sample::load_ms},
                                                             {"PSS application (MiB)", &Sample::app_mib},
                                                             {"PSS web process (MiB)", &Sample::web_mib},
                                                             {"PSS network process (MiB)", &Sample::network_mib}};
    for (std::size_t p = 0; p + 1 < programs.size(); ++p) {
        const std::string& program = programs[p];
        if (programs.size() > 2) std::printf("%s\n", program.c_str());
        std::printf("%-28s %12s %12s %8s\n", "", "corvexa", "bare webkit", "ratio");
        for (const auto& [name, field] : rows) {
            const double app = figure(program, field), floor = figure(CORVEXA_FLOOR, field);
            std::printf("%-28s %12.1f %12.1f %8.2f\n", name, app, floor, floor > 0 ? app / floor : 0.0);
        }
        auto ratios = load_ratios[program];
        std::sort(ratios.begin(), ratios.end());
        if (!ratios.empty())
            std::printf("%-28s %.2f / %.2f / %.2f (min / median / max of the runs)\n", "exec -> first load, ratio",
                        ratios.front(), ratios[ratios.size() / 2], ratios.back());
    }
    return 0;
}
