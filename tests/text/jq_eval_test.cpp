#include "text/jq_eval.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/json.h"
#include "os/usable_memory.h"
#include "support/app_fixture.h"
#include "support/process_maps.h"
#include "support/proc_files.h"
#include "support/test_files.h"
#include "support/wait_until.h"

namespace corvexa::text {
namespace {

using Texts = std::vector<std::string>;

const std::string kExecutable = std::string(CORVEXA_BINARY_DIR) + "/corvexa";

// The application's executable serves the helper mode; this test binary does not.
class WorkerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { set_jq_worker_program(kExecutable); }
};
const auto* const worker_environment = ::testing::AddGlobalTestEnvironment(new WorkerEnvironment);

// Calls whose limits are not under test get a generous time: the sanitizer build on a loaded
// machine can take seconds just to start the helper.
Result<Texts> eval(std::string_view program, std::string_view input) {
    return jq_eval(program, input, JqLimits{std::chrono::minutes(5)});
}

TEST(JqEval, OutputsAndRendering) {
    struct Case {
        std::string program, input;
        Texts expected;
    };
    const std::vector<Case> cases{
        {".", R"({"b":1,"a":2})", {"{\n  \"b\": 1,\n  \"a\": 2\n}"}},
        {"empty", "null", {}},
        {"1, 2", "null", {"1", "2"}},
        {".", "# a comment\n5", {"5"}},
        {".", "  [1, [], {}]  # after\n", {"[\n  1,\n  [],\n  {}\n]"}},
        {".name", R"({"name":"Zoë ✓"})", {"\"Zoë ✓\""}},
        {"\"\\u0001\\t\"", "null", {"\"\\u0001\\t\""}},
        {".[] | . * 2", "[1.5, 3]", {"3", "6"}},
        {"[.[] | select(. > 1)] | length", "[1,2,3]", {"2"}},
        // What `error` raises is caught as the value itself.
        {"try error(\"x\") catch .", "null", {"\"x\""}},
        {"[.[] | try error catch .]", "[{\"a\":1}]", {"[\n  {\n    \"a\": 1\n  }\n]"}},
        {"$__loc__.line", "null", {"1"}},
        {"", "3", {"3"}},
        // Comparisons keep their order over generators; a label still stops where it breaks.
        {"[(1, 2) == (2, 1)]", "null", {"[\n  false,\n  true,\n  true,\n  false\n]"}},
        {"{\"__jq\": 0} == {\"__jq\": 0}, . == {\"__jq\": 0}", "1", {"true", "false"}},
        {"[label $out | .[] | if . > 1 then ., break $out else . end]", "[1,2,3]", {"[\n  1,\n  2\n]"}},
        {"module {}; . + 1", "3", {"4"}},
    };
    for (const auto& c : cases) {
        auto result = eval(c.program, c.input);
        ASSERT_TRUE(result) << c.program << ": " << result.error();
        EXPECT_EQ(*result, c.expected) << c.program;
    }
}

TEST(JqEval, FailuresInOrder) {
    struct Case {
        std::string program, input, expected;
    };
    const std::vector<Case> cases{
        {".", "", "Input is not valid JSON: byte offset 0: unexpected end of input"},
        {".", "1 2", "Input is not valid JSON: byte offset 2: trailing characters after the JSON value"},
        // The input is read before the program is looked at.
        {".[", "{", "Input is not valid JSON: byte offset 1: Unfinished JSON term at EOF"},
        {".[", "{}", "jq syntax error: 1 error(s) in the program"},
        {"import \"a\" as a; .", "{}", "jq syntax error: 1 error(s) in the program"},
        {"include \"a\"; .", "{}", "jq syntax error: 1 error(s) in the program"},
        {"no_such_filter", "{}", "jq compile error: 1 error(s) in the program"},
        {"$undefined", "{}", "jq compile error: 1 error(s) in the program"},
        {"1, error(\"x\")", "{}", "jq error: \"x\""},
        {"error(\"say \\\"hi\\\"\")", "{}", "jq error: \"say \\\"hi\\\"\""},
        {"error({\"a\":1})", "{}", "jq error: {\"a\":1}"},
        {"\"v\" | error", "{}", "jq error: \"v\""},
        // The interpreter's own errors are given as their text, not as a JSON string.
        {".a.b", "1", "jq error: Cannot index number with string \"a\""},
        {"(try error(\"y\") catch empty), .[0]", "{}", "jq error: Cannot index object with number"},
        {"def error(f): 7; error(\"own\") | .a", "{}", "jq error: Cannot index number with string \"a\""},
        // A label passes every error on as it came, whoever raised it.
        {"label $f | .a", "1", "jq error: Cannot index number with string \"a\""},
        {"label $f | label $g | .a", "1", "jq error: Cannot index number with string \"a\""},
        {"label $f | error(\"x\")", "{}", "jq error: \"x\""},
        {"label $f | try .a catch error", "1", "jq error: \"Cannot index number with string \\\"a\\\"\""},
        {"try (label $f | .a) catch error", "1", "jq error: \"Cannot index number with string \\\"a\\\"\""},
        {"label $f | (error(\"x\") | .) , break $f", "{}", "jq error: \"x\""},
        {"(label $f | 1, break $f), .a", "2", "jq error: Cannot index number with string \"a\""},
        // A program that opens with its module directive raises as any other.
        {"module {};\nerror(\"x\")", "{}", "jq error: \"x\""},
        {"# notes\nmodule {\"a\": \"x;}\\\"\", \"b\": [\"]\"]}; \"v\" | error", "{}", "jq error: \"v\""},
        {"module {}; .a", "1", "jq error: Cannot index number with string \"a\""},
        {"module {};\n\n$__loc__.line | error", "{}", "jq error: 3"},
        {"modules", "{}", "jq compile error: 1 error(s) in the program"},
    };
    for (const auto& c : cases) {
        auto result = eval(c.program, c.input);
        ASSERT_FALSE(result) << c.program;
        EXPECT_EQ(result.error(), c.expected) << c.program;
    }
}

TEST(JqEval, OutputCap) {
    auto result = eval("range(20000)", "null");
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), kJqMaxOutputs);
    EXPECT_EQ(result->front(), "0");
    EXPECT_EQ(result->back(), "9999");
}

TEST(JqEval, DeepValuesKeepTheirCompactText) {
    std::string deep(130, '[');
    deep += std::string(130, ']');
    auto result = eval(".", deep);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->front(), deep);
    EXPECT_EQ(pretty_json("1.7976931348623157e+308"), "1.7976931348623157e+308");
}

// The JSON library's own rendering of a text, which pretty_json gives for every text of fewer than
// 128 levels (and the text itself for one the library does not read).
std::string library_rendering(std::string_view text) {
    auto parsed = model::Json::parse(text, nullptr, false);
    return parsed.is_discarded() ? std::string(text) : parsed.dump(2, ' ', false, model::Json::error_handler_t::replace);
}

TEST(JqEval, PrettyRenderingIsTheLibrarys) {
    std::vector<std::string> texts{
        R"({"b":1,"a":[true,false,null],"c":{},"d":[],"e":[{}],"f":{"g":[[]]}})",
        R"("plain")", R"("\"\\\b\f\n\r\t\u0000\u0001\u001f\u007f")", "\"\x7f\"", "\"Zo\xc3\xab \xe2\x9c\x93 \xf0\x9f\x98\x80\"",
        R"(["\u0008","\u000a","\/","\u00e9","\u001F","\ud83d\ude00"])",  // escapes jq never writes
        "0", "-0", "1", "-1", "1.0", "1.5", "-2.25", "1e5", "1E5", "1e+05", "1e-7", "0.1", "100000000000000000000",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "1.7976931348623157e+308", "5e-324", "1e400", "-1e400", "1e-400",
        // Not taken by the one-pass renderer, or not JSON at all.
        "[1, 2]", " 1", "{\"a\" :1}", "", "[", "]", "[1,]", "{\"a\"}", "{\"a\":}", "{,}", "01", "-", "1.", ".5", "1e",
        "tru", "nul", "true false", "[1]]", "\"open", "\"\x01\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
        "\"\\u00\"", "\"\\x\"", "{1:2}", "[1x]", "{\"a\":1,}",
    };
    // Numbers as jq writes them (17 significant digits) and as shortest text, of every magnitude.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        const double value = std::ldexp(double(random() >> 11), int(random() % 2100) - 1075) * (i % 2 ? -1 : 1);
        texts.push_back(fmt::format("{:.17g}", value));
        texts.push_back(fmt::format("[{}]", value));
        texts.push_back(std::to_string(std::int64_t(random())));
    }
    for (const auto& text : texts) EXPECT_EQ(pretty_json(text), library_rendering(text)) << text;
}

// A program that never produces a value, and one that builds a value far beyond the memory limit,
// each fail their own call; the limits are small here so the test stays short.
TEST(JqEval, LimitsStopRunawayPrograms) {
    const JqLimits limits{std::chrono::milliseconds(1500), 256ull * 1024 * 1024};
    auto looping = jq_eval("def f: f; f", "null", limits);
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error(), "jq error: evaluation timed out after 1.5 s");
    auto huge = jq_eval("[range(1e10)] | length", "null", limits);
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error() == "jq error: evaluation ran out of memory" ||
                huge.error() == "jq error: evaluation timed out after 1.5 s")
        << huge.error();
    // The evaluator still answers afterwards (with a generous limit: a loaded machine may take longer
    // than the short one above just to start the helper).
    EXPECT_EQ(eval(".", "7"), Texts{"7"});
}

TEST(JqEval, HelperThatCannotStartFailsTheCall) {
    for (const auto& program : {std::string(), std::string("/nonexistent/corvexa")}) {
        set_jq_worker_program(program);
        auto result = eval(".", "1");
        ASSERT_FALSE(result) << program;
        EXPECT_EQ(result.error(), "jq error: cannot start the evaluation") << program;
    }
    set_jq_worker_program(kExecutable);
    EXPECT_EQ(eval(".", "1"), Texts{"1"});
}

// Runs the helper mode by hand as the pool starts it: `request` as its whole standard input, this
// process's pid as its application (or `parent`), and with `life_pipe` the read end of a pipe this
// process holds open as its descriptor 3. Its exit status.
int run_helper_by_hand(const std::string& request, const std::string& limit, bool life_pipe,
                       std::optional<std::string> parent = std::nullopt) {
    int input[2], life[2];
    EXPECT_EQ(::pipe(input), 0);
    EXPECT_EQ(::pipe(life), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (life_pipe) posix_spawn_file_actions_adddup2(&actions, life[0], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, life_pipe ? 4 : 3);
    const std::string mode(kJqWorkerMode), pid = parent.value_or(std::to_string(::getpid()));
    std::vector<char*> argv{const_cast<char*>(kExecutable.c_str()), const_cast<char*>(mode.c_str()),
                            const_cast<char*>(limit.c_str()), const_cast<char*>(pid.c_str()), nullptr};
    pid_t child = -1;
    EXPECT_EQ(::posix_spawn(&child, kExecutable.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(life[0]);
    EXPECT_EQ(::write(input[1], request.data(), request.size()), ssize_t(request.size()));
    ::close(input[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(life[1]);
    return status;
}

TEST(JqEval, HelperModeRefusesMalformedRequests) {
    struct Case {
        std::string request, limit;
        int code;
        bool life_pipe = true;
        std::optional<std::string> parent = std::nullopt;
    };
    const std::vector<Case> cases{
        {"1\n.1", "1073741824", 0},
        {"1\n.1", "lots", 2},
        {"1\n.1", "", 2},
        {"no length", "1073741824", 2},
        {"9\n.", "1073741824", 2},
        {"x\n.1", "1073741824", 2},
        // Only for the application that started it, and bound to its life.
        {"1\n.1", "1073741824", 2, false},
        {"1\n.1", "1073741824", 2, true, "1"},
        {"1\n.1", "1073741824", 2, true, "me"},
    };
    for (const auto& c : cases) {
        const int status = run_helper_by_hand(c.request, c.limit, c.life_pipe, c.parent);
        ASSERT_TRUE(WIFEXITED(status)) << c.request;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.request << " / " << c.limit << " / " << c.parent.value_or("");
    }
}

TEST(JqEval, LargeDocumentsAndAnswersCrossWhole) {
    // Several megabytes each way: more than a socket buffer holds, so both sides see partial transfers.
    std::string document = "[";
    for (int i = 0; i < 200'000; ++i) document += (i ? ",\"" : "\"") + std::to_string(i) + "-abcdefghijklmnop\"";
    document += "]";
    auto result = eval("length, .[-1]", document);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (Texts{"200000", "\"199999-abcdefghijklmnop\""}));
    auto echoed = eval(".", document);
    ASSERT_TRUE(echoed) << echoed.error();
    ASSERT_EQ(echoed->size(), 1u);
    EXPECT_EQ(model::Json::parse((*echoed)[0]), model::Json::parse(document));
}

TEST(JqEval, ConcurrentCallsGetTheirOwnAnswers) {
    const JqLimits short_limit{std::chrono::milliseconds(1500), 256ull * 1024 * 1024};
    Result<Texts> looping = Texts{};
    std::vector<Result<Texts>> answers(6, Texts{});
    std::vector<std::thread> threads;
    threads.emplace_back([&] { looping = jq_eval("def f: f; f", "null", short_limit); });
    for (std::size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = eval(". * 3", std::to_string(i)); });
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], Texts{std::to_string(i * 3)}) << i;
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error(), "jq error: evaluation timed out after 1.5 s");
}

// The helpers this process started that still run.
std::set<pid_t> helper_pids() {
    const auto found = testing::children_in_mode(::getpid(), kJqWorkerMode);
    return {found.begin(), found.end()};
}

// Started as its own process by the next test, as the application: a thread that ends makes the
// pool start a helper, which then evaluates a program that never ends. It says which helper on its
// standard output and is killed there.
TEST(JqEval, DISABLED_ApplicationWhoseHelperOutlivesTheThreadThatStartedIt) {
    std::thread([] {
        EXPECT_EQ(eval(".", "1"), Texts{"1"});
        const auto started = helper_pids();
        ASSERT_EQ(started.size(), 1u);
        std::printf("\nhelper %d\n", *started.begin());
    }).join();
    std::fflush(stdout);
    (void)jq_eval("def f: f; f", "null", JqLimits{std::chrono::hours(1)});
}

// A helper lives as long as its application, whichever thread started it, and no longer: the
// thread that started it may end long before the application; the application may end by a SIGKILL
// while the helper is deep in an evaluation whose time limit only the application kept.
TEST(JqEval, AHelperEndsWithItsApplicationWhicheverThreadStartedIt) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=JqEval.DISABLED_ApplicationWhoseHelperOutlivesTheThreadThatStartedIt";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv{const_cast<char*>(self.c_str()), filter.data(), disabled.data(), nullptr};
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t application = -1;
    ASSERT_EQ(::posix_spawn(&application, self.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string said;
    std::size_t mark = std::string::npos;
    char chunk[4096];
    for (ssize_t got; (mark = said.find("\nhelper ")) == std::string::npos || said.find('\n', mark + 1) == std::string::npos;) {
        if ((got = ::read(out[0], chunk, sizeof chunk)) <= 0) break;
        said.append(chunk, std::size_t(got));
    }
    ::close(out[0]);
    ASSERT_NE(mark, std::string::npos) << said;
    const pid_t helper = std::stoi(said.substr(mark + 8));
    // The thread has ended; the helper it started evaluates the endless program.
    const long before = testing::cpu_ticks(helper);
    EXPECT_TRUE(testing::wait_until([&] { return testing::cpu_ticks(helper) >= before + 30 || !testing::still_runs(helper); }));
    EXPECT_TRUE(testing::still_runs(helper)) << "the helper ended with the thread that started it";
    ::kill(application, SIGKILL);
    ::waitpid(application, nullptr, 0);
    EXPECT_TRUE(testing::wait_until([&] { return !testing::still_runs(helper); }, std::chrono::seconds(5)))
        << "the helper still runs 5 s after its application was killed";
    if (testing::still_runs(helper)) ::kill(helper, SIGKILL);
}

// One helper serves call after call; one that grew with a large document (beyond the heap a warm
// helper keeps: half its limit, here its 256 MiB share) ends after its answer, and one stopped at the
// time limit is replaced by a fresh one.
TEST(JqEval, HelpersAreKeptBetweenCalls) {
    set_jq_worker_program(kExecutable);  // no helper from earlier tests
    ASSERT_EQ(helper_pids(), std::set<pid_t>{});
    EXPECT_EQ(eval(".", "1"), Texts{"1"});
    const auto first = helper_pids();
    ASSERT_EQ(first.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(eval(". + 1", std::to_string(i)), Texts{std::to_string(i + 1)});
        EXPECT_EQ(helper_pids(), first);
    }

    std::string large = "[";
    for (int i = 0; large.size() < 15'000'000; ++i)
        large += fmt::format(R"({}{{"id":{},"name":"user {}","tags":["a","b"]}})", i ? "," : "", i, i);
    large += "]";
    auto counted = eval("map(.id) | length", large);
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(helper_pids(), std::set<pid_t>{});
    EXPECT_EQ(eval(".", "2"), Texts{"2"});
    const auto fresh = helper_pids();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh, first);

    auto looping = jq_eval("def f: f; f", "null", JqLimits{std::chrono::milliseconds(500), 1024ull * 1024 * 1024});
    ASSERT_FALSE(looping);
    const auto replaced = helper_pids();
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_NE(replaced, fresh);
    EXPECT_EQ(eval(".", "3"), Texts{"3"});
    EXPECT_EQ(helper_pids(), replaced);
}

// A helper runs on the executable's base alone: none of the window's libraries is mapped once it has
// answered. This test binary links them, which shows the check sees them where they are mapped.
TEST(JqEval, TheHelperMapsNoWindowLibrary) {
    ASSERT_FALSE(testing::window_libraries_mapped(::getpid()).empty());
    set_jq_worker_program(kExecutable);
    EXPECT_EQ(eval(".a", R"({"a":1})"), Texts{"1"});
    const auto helpers = helper_pids();
    ASSERT_EQ(helpers.size(), 1u);
    const pid_t helper = *helpers.begin();
    EXPECT_TRUE(testing::mapped_files(helper).contains(kExecutable)) << "not the helper's maps";
    EXPECT_EQ(testing::window_libraries_mapped(helper), std::vector<std::string>{});
}

// A helper keeps the program it compiled last: the same program over other documents, after a
// failure or with the output cap reached, answers as a freshly compiled one.
TEST(JqEval, TheSameProgramOverNewDocuments) {
    const std::string program = R"(if . == 1 then error("one") elif . == 2 then range(20000) else . * 2 end)";
    EXPECT_EQ(eval(program, "3"), Texts{"6"});
    EXPECT_EQ(eval(program, "1"), fail(R"(jq error: "one")"));
    EXPECT_EQ(eval(program, "4"), Texts{"8"});
    auto capped = eval(program, "2");
    ASSERT_TRUE(capped) << capped.error();
    EXPECT_EQ(capped->size(), kJqMaxOutputs);
    EXPECT_EQ(eval(program, "5"), Texts{"10"});
    EXPECT_EQ(eval(program, "{"), fail("Input is not valid JSON: byte offset 1: Unfinished JSON term at EOF"));
    EXPECT_EQ(eval(program, "6"), Texts{"12"});
    EXPECT_EQ(eval("no_such_filter", "1"), fail("jq compile error: 1 error(s) in the program"));
    EXPECT_EQ(eval("no_such_filter", "2"), fail("jq compile error: 1 error(s) in the program"));
    EXPECT_EQ(eval(program, "7"), Texts{"14"});
}

std::string run_jq_cli(const std::string& program, const std::filesystem::path& input) {
    std::string command = "jq -c '" + program + "' '" + input.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    return out;
}

// Each output, re-rendered compact, is what the command-line jq prints for the same program.
TEST(JqEval, AgreesWithTheCommandLine) {
    corvexa::testing::TempDir dir;
    const auto input = dir.path() / "input.json";
    const std::string document =
        R"({"users":[{"name":"ann","age":36,"admin":true},{"name":"bob","age":45,"admin":false},)"
        R"({"name":"cy","age":55,"admin":false}],"total":3})";
    std::ofstream(input) << document;
    const Texts programs{".",
                         ".users[].name",
                         ".users | map(select(.age > 40))",
                         ".users | group_by(.admin) | map(length)",
                         "{names: [.users[].name], count: .total}",
                         ".users | sort_by(-.age) | first",
                         "[paths]",
                         ".users | to_entries | map(.key)",
                         "[.users[].age] | add / length",
                         "[limit(3; repeat(1))]",
                         "reduce .users[] as $u (0; . + $u.age)"};
    for (const auto& program : programs) {
        auto result = eval(program, document);
        ASSERT_TRUE(result) << program << ": " << result.error();
        std::string compact;
        for (const auto& text : *result) compact += model::Json::parse(text).dump() + "\n";
        EXPECT_EQ(compact, run_jq_cli(program, input)) << program;
    }
}

// Sets the places and budget of the evaluations for one test, and the defaults again after it.
class ScopedJqPool {
public:
    ScopedJqPool(std::size_t helpers, std::uint64_t budget) { set_jq_pool(helpers, budget); }
    ~ScopedJqPool() { set_jq_pool(default_jq_helpers(), kJqMemoryBudget); }
    ScopedJqPool(const ScopedJqPool&) = delete;
    ScopedJqPool& operator=(const ScopedJqPool&) = delete;
};

TEST(JqEval, PlacesDefaultToTheCoresUpToFour) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(default_jq_helpers(), std::min<std::size_t>(cores, kJqMaxHelpers));
    const auto use = jq_pool_use();
    EXPECT_EQ(use.helpers, default_jq_helpers());
    EXPECT_EQ(use.budget, kJqMemoryBudget);
}

// Many evaluations at once of a program that takes a while: all answer, and no more run in helpers
// at any moment than there are places; the rest wait for theirs.
TEST(JqEval, ManyAtOnceRunAFewAtATime) {
    ScopedJqPool pool(2, kJqMemoryBudget);
    std::vector<Result<Texts>> answers(16, Texts{});
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        threads.emplace_back([&, i] { answers[i] = eval(fmt::format("[range(300000 + {})] | length", i), "null"); });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], Texts{std::to_string(300000 + i)}) << i;
    const auto use = jq_pool_use();
    EXPECT_EQ(use.running, 0u);
    EXPECT_GE(use.peak, 1u);
    EXPECT_LE(use.peak, 2u);
}

// The time limit counts from when an evaluation starts running: one that waited behind a program
// that uses its whole (longer) limit still gets all of its own.
TEST(JqEval, WaitingDoesNotCountAgainstTheTimeLimit) {
    ScopedJqPool pool(1, kJqMemoryBudget);
    Result<Texts> looping = Texts{};
    std::thread first([&] {
        looping = jq_eval("def f: f; f", "null", JqLimits{std::chrono::milliseconds(6000), 256ull * 1024 * 1024});
    });
    // Started once it holds the one place (a ceiling of tens of seconds for a loaded machine).
    for (int i = 0; i < 600 && jq_pool_use().running == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(jq_pool_use().running, 1u);
    auto waited = jq_eval(".", "1", JqLimits{std::chrono::milliseconds(4000), 256ull * 1024 * 1024});
    first.join();
    EXPECT_EQ(waited, Texts{"1"});
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error(), "jq error: evaluation timed out after 6 s");
    EXPECT_LE(jq_pool_use().peak, 1u);
}

// The running evaluations share one budget: with sixteen places each may take a sixteenth (64 MiB).
// One that needs more (an array of five million numbers: 80 MB) runs again alone with the whole
// budget and answers; one that needs more than its own limit runs out of memory.
TEST(JqEval, OneBudgetForAllEvaluations) {
    ScopedJqPool pool(16, kJqMemoryBudget);
    EXPECT_EQ(eval("[range(5000000)] | length", "null"), Texts{"5000000"});
    auto too_big = jq_eval("[range(1e10)] | length", "null", JqLimits{std::chrono::minutes(5), 256ull * 1024 * 1024});
    EXPECT_EQ(too_big, fail("jq error: evaluation ran out of memory"));
    EXPECT_EQ(eval(".", "5"), Texts{"5"});
}

// A large document raises its evaluation's limits: half a second of time for every whole MiB, and
// sixteen times its size in memory when that is more than the limit asked for.
TEST(JqEval, LargeDocumentsGetLimitsForTheirSize) {
    using std::chrono::milliseconds;
    constexpr std::uint64_t kMiB = 1024 * 1024;
    struct Case {
        std::size_t input;
        JqLimits asked;
        milliseconds time;
        std::uint64_t memory;
    };
    const std::vector<Case> cases{
        {4, {}, milliseconds(10'000), 1024 * kMiB},
        {kMiB - 1, {}, milliseconds(10'000), 1024 * kMiB},
        {10'000'000, {}, milliseconds(14'500), 1024 * kMiB},
        {64 * kMiB, {}, milliseconds(42'000), 1024 * kMiB},
        {100'000'000, {}, milliseconds(57'500), 1'600'000'000},
        {3 * kMiB, {milliseconds(1500), 16 * kMiB}, milliseconds(3000), 48 * kMiB},
        {3 * kMiB, {milliseconds(1500), 256 * kMiB}, milliseconds(3000), 256 * kMiB},
    };
    for (const auto& c : cases) {
        const JqLimits limits = jq_limits_for(c.input, c.asked);
        EXPECT_EQ(limits.time, c.time) << c.input;
        EXPECT_EQ(limits.memory_bytes, c.memory) << c.input;
    }
}

constexpr std::uint64_t kMiB = 1024 * 1024, kGiB = 1024 * kMiB;

// A 64 GiB machine whose process sits in the version 2 cgroup "/app", whose limit and use a test sets.
struct FakeCgroup {
    testing::TempDir dir;
    os::MemoryRoots roots{dir.path() / "proc", dir.path() / "cgroup"};
    std::optional<os::ScopedMemoryRoots> scoped;
    FakeCgroup() {
        testing::write_file(roots.proc / "meminfo", fmt::format("MemTotal: {} kB\n", 64 * kGiB / 1024));
        testing::write_file(roots.proc / "self" / "cgroup", "0::/app\n");
        testing::write_file(roots.cgroup / "cgroup.controllers", "memory\n");
        scoped.emplace(roots);
    }
    void set(const std::string& limit, std::uint64_t use) const {
        testing::write_file(roots.cgroup / "app" / "memory.max", limit);
        testing::write_file(roots.cgroup / "app" / "memory.current", std::to_string(use));
    }
};

// The memory a large document gets is at most half of what the process may use when it is asked
// for: under a memory cgroup, half of what the cgroup allows beyond its use, read at each call.
TEST(JqEval, ALargeDocumentsMemoryFollowsWhatTheProcessMayUse) {
    FakeCgroup cgroup;
    struct Row {
        std::string limit;
        std::uint64_t use;
        std::uint64_t memory;  // for a document of 100 MB
    };
    const std::vector<Row> rows = {
        {"max", 0, 1'600'000'000},                            // sixteen times the document
        {std::to_string(4 * kGiB), kGiB, 1'600'000'000},      // half of 3 GiB is more
        {std::to_string(3 * kGiB), kGiB / 2, 1'342'177'280},  // half of 2.5 GiB
        {std::to_string(2 * kGiB), kGiB, 1024 * kMiB},        // never below the limit asked for
    };
    for (const auto& row : rows) {
        cgroup.set(row.limit, row.use);
        EXPECT_EQ(jq_limits_for(100'000'000).memory_bytes, row.memory) << row.limit;
    }
}

// What all evaluations share is at most half of what the process may use when one is admitted, so
// a tight cgroup fails an evaluation for memory instead of letting the kernel kill the application;
// an evaluation still runs, within its smaller share.
TEST(JqEval, ThePoolsBudgetFollowsWhatTheProcessMayUse) {
    FakeCgroup cgroup;
    struct Row {
        std::string limit;
        std::uint64_t use;
        std::uint64_t budget;
    };
    const std::vector<Row> rows = {
        {"max", 0, kJqMemoryBudget},
        {std::to_string(4 * kGiB), kGiB, kJqMemoryBudget},  // half of 3 GiB is more
        {std::to_string(1 * kGiB), kGiB / 2, kGiB / 4},     // half of the 512 MiB left
    };
    for (const auto& row : rows) {
        cgroup.set(row.limit, row.use);
        EXPECT_EQ(jq_pool_use().budget, row.budget) << row.limit;
    }
    EXPECT_EQ(eval(".a", R"({"a":1})"), Texts{"1"});
}

// A document too large to share the budget keeps its helper, heap and all, for the next call over
// it (program after program over one large document); an evaluation with another limit ends that
// helper first, so its heap never stands beside the memory the budget gives the others.
TEST(JqEval, ALargeDocumentKeepsItsHelperForTheNextCall) {
    set_jq_worker_program(kExecutable);  // no helper from earlier tests
    ScopedJqPool pool(4, 16ull * 1024 * 1024);
    std::string document = "[";
    for (int i = 0; document.size() < 3'000'000; ++i)
        document += fmt::format(R"({}{{"id":{},"name":"user {}"}})", i ? "," : "", i, i);
    document += "]";
    const std::string records = std::to_string(std::count(document.begin(), document.end(), '{'));
    EXPECT_EQ(eval("length", document), Texts{records});
    const auto kept = helper_pids();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(eval("map(.id) | length", document), Texts{records});
    EXPECT_EQ(helper_pids(), kept);

    EXPECT_EQ(eval(".", "8"), Texts{"8"});
    EXPECT_EQ(helper_pids().count(*kept.begin()), 0u);
}

// A document that needs more memory than the whole budget runs alone with memory for its size (a
// 3 MB document under a 16 MiB budget), while a program that builds a large value from a small one
// still has only the budget.
TEST(JqEval, ADocumentLargerThanTheBudgetRunsAloneWithMemoryForItsSize) {
    ScopedJqPool pool(4, 16ull * 1024 * 1024);
    std::string document = "[";
    for (int i = 0; document.size() < 3'000'000; ++i)
        document += fmt::format(R"({}{{"id":{},"name":"user {}","active":{}}})", i ? "," : "", i, i, i % 2 ? "true" : "false");
    document += "]";
    const std::size_t records = static_cast<std::size_t>(std::count(document.begin(), document.end(), '{'));
    EXPECT_EQ(eval("map(select(.active)) | length", document), Texts{std::to_string(records / 2)});
    EXPECT_LE(jq_pool_use().peak, 1u);
    EXPECT_EQ(eval("[range(5000000)] | length", "null"), fail("jq error: evaluation ran out of memory"));
    EXPECT_EQ(eval(".", "6"), Texts{"6"});
}

}  // namespace
}  // namespace corvexa::text
