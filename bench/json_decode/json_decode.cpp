// Decoding throughput of a large projects.json-shaped document: our text decoder (exact messages,
// positions, straight into records) against nlohmann::json::parse of the same bytes, in the same run.
// Prints MB/s of each and the ratio (ours / nlohmann; 1.0 or more means no slower).

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "model/decode.h"
#include "model/project_records.h"

using namespace corvexa::model;

namespace {

// Builds one large registry text once, times two parsers over it, and reports how they compare.
// The text is a function-local static, so both benchmarks and the final size printout share the
// same string. Google Benchmark drives the two timed functions and hands each finished run to the
// reporter, which stores its time by benchmark name. Once all runs are done, the reporter looks up
// both names and prints the ratio.
const std::string& document() {
    static const std::string text = [] {
        Registry registry;
        for (int p = 0; p < 2000; ++p) {
            Project project{fmt::format("{:08x}-1111-4222-8333-444455556666", p),
                            fmt::format("/home/user/src/project-{}", p), fmt::format("project {}", p),
                            "2026-03-04T05:06:07.123+00:00", p % 3 == 0, {}, std::nullopt};
            // Mixes the optional fields within each project: commands 1 and 3 carry a directory,
            // 0, 2 and 4 carry none. The quotes around localhost make the decoders handle escapes
            // too.
            for (int c = 0; c < 5; ++c)
                project.commands.push_back({fmt::format("cmd-{}-{}", p, c), fmt::format("command {}", c),
                                            "npm run dev -- --port 3000 --host \"localhost\"",
                                            c % 2 ? std::optional<std::string>("packages/web") : std::nullopt,
                                            {{"PORT", "3000"}, {"NODE_ENV", "development"}}, c == 0, c == 1,
                                            {"src/**/*.ts", "package.json"}, CommandSource::Local});
            if (p % 2)
                project.corvexa_sync = CorvexaSyncInfo{std::string(64, 'a'), "2026-03-04T05:06:07+00:00"};
            registry.projects.push_back(std::move(project));
        }
        return to_pretty_text(registry);
    }();
    return text;
}

void ours(benchmark::State& state) {
    // Fetched before the loop, so building the text on first use stays out of the timing.
    const std::string& text = document();
    for (auto _ : state) {
        auto registry = decode_text<Registry>(text);
        benchmark::DoNotOptimize(registry);
        if (!registry)
            state.SkipWithError(registry.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_parse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// These names are also the lookup keys in Finalize; change them in both places, or the ratio line
// disappears.
BENCHMARK(ours)->Name("decode_text<Registry>")->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmann_parse)->Name("nlohmann::json::parse")->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // A later run under the same name overwrites the earlier one.
        for (const auto& run : runs)
            m_seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double mine = m_seconds["decode_text<Registry>"];
        double peer = m_seconds["nlohmann::json::parse"];
        // operator[] yields 0 for a benchmark that did not run, for example one filtered out on
        // the command line, so no ratio is printed then.
        if (mine > 0 && peer > 0)
            std::printf("document %zu bytes; throughput ratio (decode_text / nlohmann::json::parse): %.2f\n",
                        document().size(), peer / mine);
    }

private:
    // Time per iteration in each benchmark's own unit, milliseconds for both, so the unit cancels:
    // 30 for the peer and 20 for ours gives 1.50.
    std::map<std::string, double> m_seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
