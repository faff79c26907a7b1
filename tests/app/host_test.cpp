/*
 * Runs a real Host against a backend that only records, and checks how calls, events, jobs and
 * shutdown pass through it. A call enters through submit(), has its page and window checked,
 * reaches a framework command or the command router, and comes back through its Reply; events go
 * from emit to the backend's deliver_event(). Each HostTest has its own folder and host, attached
 * to the backend before the test body and shut down before the folder is removed. Routers and
 * replies often capture test locals by reference, so a test waits for its answers before it
 * returns. The Reply, data folder and answer text tests need no host.
 */
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/bridge_answer.h"
#include "app/host.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "network/peer_exchange.h"
#include "support/wait_until.h"

namespace {

using namespace corvexa::app;
namespace fs = std::filesystem;

// Events can arrive on another thread, so the lists are guarded by the mutex and `cv` wakes a
// waiting test. `exit_code` stays -1 until an exit is requested.
struct RecordingBackend : Backend {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, json>> events;
    std::vector<std::string> focused;
    int exit_code = -1;

    void deliver_event(std::string_view name, const json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(name), payload);
        cv.notify_all();
    }
    void focus_window(std::string_view label) override {
        std::lock_guard lock(mutex);
        focused.emplace_back(label);
    }
    corvexa::Result<void> create_window(const WindowSpec&) override { return {}; }
    void close_window(std::string_view) override {}
    // Reports only "main", yet tests also submit calls as "update": a call's window is whatever
    // label its invocation carries.
    std::vector<std::string> window_labels() const override { return {"main"}; }
    void request_exit(int code) override { exit_code = code; }

    // Returns false when fewer than `n` events arrive within twenty seconds. Tests read `events`
    // without the lock afterwards, so `n` must be the full number they expect, with no delivery
    // still to come.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= n; });
    }
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id separates test runs in parallel and the counter separates tests within
        // one process, so no two hosts share a data folder.
        root = fs::temp_directory_path() / ("corvexa-host-test-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(counter++));
        // Process ids are reused, so a folder left by an earlier run that was cut short may have
        // the same name.
        fs::remove_all(root);
        context = std::make_shared<corvexa::config::AppContext>(
            corvexa::config::generate_context(corvexa::config::embedded_assets()));
        auto created = Host::create({.context = context, .data_dir = root / "data" / "com.corvexa.app",
                                     .home_dir = root / "home", .codex_dir = {}});
        ASSERT_TRUE(created.has_value()) << created.error();
        host = *created;
        // Attached before the test body runs, so that events and exit requests have a receiver
        // from the first call on.
        host->attach(&backend);
    }
    void TearDown() override {
        // The order matters: the host stops before its folder is deleted, and while the backend it
        // points to still exists.
        host->shutdown();
        host.reset();
        fs::remove_all(root);
    }

    // Submits a call from `window` and waits for its answer.
    corvexa::Result<json> call(std::string command, json args = json::object(), std::string window = "main") {
        std::promise<corvexa::Result<json>> answer;
        auto future = answer.get_future();
        // `local_page` marks the call as coming from the app's own page. With false the host
        // refuses it whatever the command is.
        host->submit(Invocation{.window = std::move(window), .command = std::move(command), .args = std::move(args), .bytes = {}, .local_page = true,
                                .reply = Reply([&answer](corvexa::Result<json> r) { answer.set_value(std::move(r)); })});
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return corvexa::fail("timeout");
        return future.get();
    }

    static inline int counter = 0;
    fs::path root;
    std::shared_ptr<corvexa::config::AppContext> context;
    RecordingBackend backend;
    std::shared_ptr<Host> host;
};

// Copies of a Reply share one answer: after ok(1) on the copy, the later err and ok(2) on the
// original are dropped and both count as answered. If no copy answers, an error is sent when the
// last one goes away.
TEST(ReplyTest, AnswersExactlyOnceAndDroppedRepliesAnswerAnError) {
    std::vector<corvexa::Result<json>> answers;
    {
        // The inner scope ends both copies before the count is checked, so an extra answer sent on
        // destruction would be seen.
        Reply reply([&](corvexa::Result<json> r) { answers.push_back(std::move(r)); });
        Reply copy = reply;
        EXPECT_FALSE(copy.answered());
        copy.ok(1);
        reply.err("late");
        reply.ok(2);
        EXPECT_TRUE(reply.answered());
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(*answers[0], json(1));

    answers.clear();
    {
        Reply reply([&](corvexa::Result<json> r) { answers.push_back(std::move(r)); });
        Reply copy = reply;
    }
    // One error for two dropped copies: it belongs to the shared answer and not to each copy.
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0].has_value());
    EXPECT_EQ(answers[0].error(), "the command ended without an answer");
}

TEST_F(HostTest, UnknownCommandsAreNotFoundWithAndWithoutARouter) {
    EXPECT_EQ(call("nope").error(), "Command nope not found");
    host->set_command_router([](Invocation& inv) {
        // False means "not mine": the host then answers not found itself, with the same text as
        // when no router is set.
        if (inv.command != "greet") return false;
        inv.reply.ok("hello " + inv.args.value("name", std::string()));
        return true;
    });
    EXPECT_EQ(*call("greet", {{"name", "you"}}), json("hello you"));
    EXPECT_EQ(call("nope").error(), "Command nope not found");
}

TEST_F(HostTest, RouterThatKeepsTheReplyButNeverAnswersStillAnswers) {
    // True claims the call, so the host no longer answers not found. The reply is dropped
    // unanswered with the invocation, and that produces the error the caller sees.
    host->set_command_router([](Invocation&) { return true; });
    EXPECT_EQ(call("forgotten").error(), "the command ended without an answer");
}

TEST_F(HostTest, SynchronousCommandsRunInOrderOnOneThreadThatIsNotTheCaller) {
    std::mutex m;
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    host->set_command_router([&](Invocation& inv) {
        // The router runs on the host's thread while the checks below run on the test's, so both
        // take this lock.
        std::lock_guard lock(m);
        seen.push_back(inv.args["n"].get<int>());
        threads.insert(std::this_thread::get_id());
        inv.reply.ok(nullptr);
        return true;
    });
    std::atomic<int> answered{0};
    for (int i = 0; i < 200; ++i) {
        host->submit(Invocation{.window = "main", .command = "seq", .args = {{"n", i}}, .bytes = {}, .local_page = true,
                                .reply = Reply([&](corvexa::Result<json>) { ++answered; })});
    }
    // Calls run in order, so the answer to number 200 means that the 200 before it, 0 to 199, have
    // run. That is why 201 entries are expected without any other waiting.
    ASSERT_TRUE(call("seq", {{"n", 200}}).has_value());
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 201u);
    for (int i = 0; i <= 200; ++i) EXPECT_EQ(seen[i], i);
    // One thread id for all the calls shows that they did not merely happen to finish in order on
    // several threads.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// What a window may call depends on its label: "update" may ask for the version but not read the
// clipboard, and an unknown label is refused even the version.
TEST_F(HostTest, FrameworkCommandsAreCheckedAgainstTheCallingWindow) {
    EXPECT_EQ(*call("app|name"), json("Corvexa"));
    EXPECT_EQ(*call("app|version"), json("3.7.0"));
    EXPECT_EQ(*call("app|identifier"), json("com.corvexa.app"));
    EXPECT_EQ(*call("app|version", {}, "update"), json("3.7.0"));
    EXPECT_EQ(call("app|version", {}, "elsewhere").error(), "app|version not allowed on window \"elsewhere\"");
    EXPECT_EQ(call("window|close").error(), "window|close not allowed on window \"main\"");
    EXPECT_EQ(call("clipboard|read_text", {}, "update").error(),
              "clipboard|read_text not allowed on window \"update\"");
    EXPECT_FALSE(call("process|exit").has_value());
    // Granted but not provided by this backend.
    EXPECT_EQ(call("menu|popup").error(), "menu|popup is not available on this platform");

    int handled = 0;
    // A handler supplies the command but does not grant it: "update" is still refused after this,
    // and the count of 1 shows that its call never reached the handler.
    host->set_framework_handler("clipboard|read_text", [&](Invocation& inv) {
        ++handled;
        inv.reply.ok("copied");
    });
    EXPECT_EQ(*call("clipboard|read_text"), json("copied"));
    EXPECT_FALSE(call("clipboard|read_text", {}, "update").has_value());
    EXPECT_EQ(handled, 1);

    // This handler accepts any address, so the refusal of the file address below must come from
    // the host's own check of the arguments.
    host->set_framework_handler("opener|open_url", [](Invocation& inv) { inv.reply.ok(nullptr); });
    EXPECT_TRUE(call("opener|open_url", {{"url", "mailto:a@b.c"}}).has_value());
    EXPECT_FALSE(call("opener|open_url", {{"url", "file:///etc/passwd"}}).has_value());
}

TEST_F(HostTest, CallsFromOutsidePagesAreRefusedWhateverTheCommand) {
    // The router says yes to everything, so a refusal can only come from a check made before it.
    host->set_command_router([](Invocation& inv) {
        inv.reply.ok(true);
        return true;
    });
    // One name for the router and one framework command, as the two are handled along different
    // paths.
    for (const char* command : {"project_list", "app|name"}) {
        std::promise<corvexa::Result<json>> answer;
        host->submit(Invocation{.window = "main", .command = command, .args = json::object(), .bytes = {}, .local_page = false,
                                .reply = Reply([&](corvexa::Result<json> r) { answer.set_value(std::move(r)); })});
        auto r = answer.get_future().get();
        EXPECT_FALSE(r.has_value()) << command;
    }
}

TEST_F(HostTest, ListenersAreKeptPerWindow) {
    // The answer is the listener's id, which the page has to give back to unlisten.
    auto id = call("event|listen", {{"event", "process-output"}});
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(host->is_listening("main", "process-output"));
    EXPECT_FALSE(host->is_listening("update", "process-output"));
    // The event name must be a string; a number is refused and not converted.
    EXPECT_FALSE(call("event|listen", {{"event", 5}}).has_value());
    // Another window cannot drop main's listener.
    ASSERT_TRUE(call("event|unlisten", {{"event", "process-output"}, {"id", *id}}, "update").has_value());
    // The call from "update" was answered as a success but removed nothing, because an id is valid
    // only together with the window that registered it.
    EXPECT_TRUE(host->is_listening("main", "process-output"));
    ASSERT_TRUE(call("event|unlisten", {{"event", "process-output"}, {"id", *id}}).has_value());
    EXPECT_FALSE(host->is_listening("main", "process-output"));

    // Nobody listens for this event, and the backend is still handed it with its payload
    // unchanged.
    ASSERT_TRUE(call("event|emit", {{"event", "from-page"}, {"payload", {{"x", 1}}}}).has_value());
    ASSERT_TRUE(backend.wait_for(1));
    EXPECT_EQ(backend.events[0].first, "from-page");
    EXPECT_EQ(backend.events[0].second, json({{"x", 1}}));
}

TEST_F(HostTest, EventsFromManyThreadsKeepEachThreadsOrder) {
    AppHandle app = host->handle();
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([app, t] {
            // The handle is copied into each thread, and every event carries its thread and a
            // running number, so the order can be checked afterwards.
            for (int i = 0; i < kEach; ++i) app.emit("tick", {{"thread", t}, {"n", i}});
        });
    }
    for (auto& t : threads) t.join();
    // Joining the threads only means that all 4 * 500 = 2000 events were emitted; the backend may
    // still be receiving them.
    ASSERT_TRUE(backend.wait_for(kThreads * kEach));
    std::map<int, int> next;
    for (const auto& [name, payload] : backend.events) {
        const int t = payload["thread"];
        // A new map entry starts at 0, so each thread's numbers must arrive as 0, 1, 2 and so on
        // without a gap. How the threads interleave is left open.
        EXPECT_EQ(payload["n"].get<int>(), next[t]++);
    }
}

// State is stored once per type and belongs to the host: a copied handle finds the same object,
// and a type that was not managed gives null.
TEST_F(HostTest, SharedStateByType) {
    struct Counter {
        int value = 0;
    };
    AppHandle app = host->handle();
    EXPECT_EQ(app.state<Counter>(), nullptr);
    app.manage(std::make_shared<Counter>(Counter{7}));
    AppHandle copy = app;
    ASSERT_NE(copy.state<Counter>(), nullptr);
    EXPECT_EQ(copy.state<Counter>()->value, 7);
    EXPECT_EQ(copy.state<std::string>(), nullptr);
}

TEST_F(HostTest, PoolRunsJobsElsewhereAndGrowsPastBlockedJobs) {
    AppHandle app = host->handle();
    std::promise<void> release;
    // A shared future, because two jobs wait on the same signal and each needs its own copy.
    std::shared_future<void> gate = release.get_future().share();
    std::promise<std::thread::id> ran;
    // Two jobs that block until a third one has run: a pool that queued behind them would hang.
    app.spawn([gate] { gate.wait(); });
    app.spawn([gate] { gate.wait(); });
    app.spawn([&] { ran.set_value(std::this_thread::get_id()); });
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(f.get(), std::this_thread::get_id());
    // Lets the two blocked jobs end before TearDown shuts the host down.
    release.set_value();
}

TEST_F(HostTest, DataFolderIsPrivate) {
    AppHandle app = host->handle();
    struct stat st {};
    ASSERT_EQ(::stat(app.data_dir().c_str(), &st), 0);
    // The mask keeps only the permission bits; 0700 gives access to the owner and to nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Creates two levels at once. Both are checked, since a parent folder made on the way could
    // easily keep the default permissions.
    auto sub = app.data_subdir("workspace/sessions");
    ASSERT_TRUE(sub.has_value()) << sub.error();
    ASSERT_EQ(::stat((app.data_dir() / "workspace").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(sub->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(app.data_subdir("../escape").has_value());
    // An absolute path needs its own refusal: joining one to a folder with the filesystem library
    // discards the folder and leaves the absolute path.
    EXPECT_FALSE(app.data_subdir("/abs").has_value());
    EXPECT_EQ(app.home_dir(), root / "home");
}

// Jobs that wait on outside servers hold the servers' shares of the pool of sixty-four: one server
// one place, its group of addresses four. Waiting jobs of a group are taken in turn across its
// servers, so a server with many calls queued does not hold another server's one.
TEST_F(HostTest, AServerHoldsAQuarterOfItsGroupsShareAndServersTakeTurns) {
    // `started` only grows, so it lists every job that has ever begun, including finished ones.
    // The gate is held by shared pointer because the last jobs are released but not waited for,
    // and may still use it after the test body ends.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> started;
        std::set<std::string> released;
    };
    auto gate = std::make_shared<Gate>();
    auto app = host->handle();
    auto spawn = [&](std::string name, std::string group, std::string server) {
        // The claim ties the job to one server within one group, and these are the shares that
        // decide when it may start.
        PoolClaim claim{JobKind::NetworkWait, "fetch", {}, {corvexa::network::PeerShare{group, server}}};
        app.spawn(std::move(claim), [gate, name] {
            std::unique_lock lock(gate->mutex);
            gate->started.push_back(name);
            gate->changed.notify_all();
            // Holds the job's place in the pool until its own name is released. Every change wakes
            // all jobs, hence the condition.
            gate->changed.wait(lock, [&] { return gate->released.contains(name); });
        });
    };
    auto started = [&] {
        std::lock_guard lock(gate->mutex);
        return std::set<std::string>(gate->started.begin(), gate->started.end());
    };
    auto release = [&](const std::string& name) {
        std::lock_guard lock(gate->mutex);
        gate->released.insert(name);
        gate->changed.notify_all();
    };
    // a1 to a3 share one server, while b to e are four more servers of the same group. c and d
    // have the same address but different ports and count as two servers.
    for (const char* name : {"a1", "a2", "a3"}) spawn(name, "net:192.0.2.0/24", "192.0.2.1:80");
    spawn("b", "net:192.0.2.0/24", "192.0.2.2:80");
    spawn("c", "net:192.0.2.0/24", "192.0.2.3:80");
    spawn("d", "net:192.0.2.0/24", "192.0.2.3:81");
    spawn("e", "net:192.0.2.0/24", "192.0.2.4:80");
    spawn("f", "net:198.51.100.0/24", "198.51.100.1:80");
    // One place for the server of a1 to a3, four for their group, and another group's server runs.
    using Names = std::set<std::string>;
    // a1, b, c and d fill the group's four places. a2 and a3 also wait for a1's server, e waits
    // for the group only, and f belongs to another group.
    EXPECT_TRUE(corvexa::testing::wait_until([&] { return started() == Names{"a1", "b", "c", "d", "f"}; }));
    // The group's next place goes to the server that has not had a turn, not to a1's next call.
    release("a1");
    EXPECT_TRUE(corvexa::testing::wait_until([&] { return started() == Names{"a1", "b", "c", "d", "e", "f"}; }));
    release("b");
    // e is already running, so the place b gives up goes to a2, whose server has been free since
    // a1 ended. a3 must wait for a2.
    EXPECT_TRUE(corvexa::testing::wait_until([&] { return started() == Names{"a1", "a2", "b", "c", "d", "e", "f"}; }));
    for (const char* name : {"a2", "c"}) release(name);
    // Ending a2 frees both the server and a group place for a3, which makes eight started jobs.
    EXPECT_TRUE(corvexa::testing::wait_until([&] { return started().size() == 8; }));
    for (const char* name : {"a3", "d", "e", "f"}) release(name);
}

// Lookups left waiting on a stuck name resolver are bounded by the callers that may give up on
// it: the pool's workers of the network kind, half of what the pool grows to.
TEST_F(HostTest, BoundsAbandonedNameLookupsByThePoolsNetworkWorkers) {
    // The limit is global to the process and each created host sets it, so it is put back at the
    // end for the tests that follow.
    const std::size_t before = corvexa::network::abandoned_resolve_limit();
    // Half of the pool, but at least one: 64 gives 32 and 10 gives 5, while 1 would give 0 in
    // whole numbers and is raised to 1.
    for (const auto& [pool, bound] : {std::pair<std::size_t, std::size_t>{64, 32}, {10, 5}, {1, 1}}) {
        auto other = Host::create({.context = context, .data_dir = root / "pool" / std::to_string(pool),
                                   .home_dir = root / "home", .codex_dir = {}, .pool_max_threads = pool});
        ASSERT_TRUE(other.has_value()) << other.error();
        EXPECT_EQ(corvexa::network::abandoned_resolve_limit(), bound) << "a pool of " << pool;
        (*other)->shutdown();
    }
    corvexa::network::set_abandoned_resolve_limit(before);
}

TEST(DataDir, FollowsXdgDataHomeOnlyWhenAbsolute) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv.
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", "/xdg", 1);
    EXPECT_EQ(default_data_dir("com.corvexa.app", "/home/u"), fs::path("/xdg/com.corvexa.app"));
    ::setenv("XDG_DATA_HOME", "relative", 1);
    // A relative value is ignored as if it were not set, and the folder under the home folder is
    // used.
    EXPECT_EQ(default_data_dir("com.corvexa.app", "/home/u"), fs::path("/home/u/.local/share/com.corvexa.app"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(default_data_dir("com.corvexa.app", "/home/u"), fs::path("/home/u/.local/share/com.corvexa.app"));
    // No home folder known: no default at all, rather than a folder relative to wherever the process started.
    EXPECT_EQ(default_data_dir("com.corvexa.app", ""), fs::path());
    ::setenv("XDG_DATA_HOME", "/xdg", 1);
    // An absolute XDG_DATA_HOME is enough by itself, without a home folder.
    EXPECT_EQ(default_data_dir("com.corvexa.app", ""), fs::path("/xdg/com.corvexa.app"));
    ::unsetenv("XDG_DATA_HOME");
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

TEST(DataDir, NoFolderToResolveIsTheFatalNoAppDataDir) {
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    const std::string fatal = "no app data dir: no home folder is known and XDG_DATA_HOME is not set";
    // A null `xdg` removes the variable and "" sets it to an empty text. Without a home folder
    // both lead to the same error.
    struct Case {
        const char* xdg;  // null: not set
        fs::path home;
        std::string expected;  // the folder, or the error
    } cases[] = {
        {nullptr, "", fatal},
        {"relative", "", fatal},
        {"", "", fatal},
        {nullptr, "/home/u", "/home/u/.local/share/com.corvexa.app"},
        {"/xdg", "", "/xdg/com.corvexa.app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        if (c.xdg) ::setenv("XDG_DATA_HOME", c.xdg, 1);
        else ::unsetenv("XDG_DATA_HOME");
        auto resolved = resolve_data_dir("com.corvexa.app", c.home);
        // Compares the folder or the error text, whichever came back, so one column serves both
        // outcomes.
        EXPECT_EQ(resolved ? resolved->string() : resolved.error(), c.expected);
    }
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

TEST_F(HostTest, RunEventsCloseCanBePreventedAndExitHooksRunOnce) {
    // close_requested() returns whether the close was prevented; with no hook registered nothing
    // prevents it.
    EXPECT_FALSE(host->close_requested("main"));
    bool block = true;
    // The hook sees every window's request and has to pick its own. It reads `block` by reference,
    // so the later change takes effect without registering again.
    host->on_close_requested([&](CloseRequest& r) {
        if (r.window() == "main" && block) r.prevent();
    });
    EXPECT_TRUE(host->close_requested("main"));
    EXPECT_FALSE(host->close_requested("update"));
    block = false;
    EXPECT_FALSE(host->close_requested("main"));

    std::vector<int> codes;
    host->on_exit([&](int code) { codes.push_back(code); });
    AppHandle app = host->handle();
    app.exit(3);
    EXPECT_EQ(backend.exit_code, 3);
    host->run_exit_hooks(3);
    host->run_exit_hooks(4);
    // Two runs leave one entry with the first code: a second pass through the exit must not run
    // the hooks again.
    EXPECT_EQ(codes, std::vector<int>{3});
    app.focus_main();
    EXPECT_EQ(backend.focused, std::vector<std::string>{"main"});
}

TEST_F(HostTest, ShutdownAnswersQueuedCalls) {
    std::promise<void> entered, release;
    host->set_command_router([&](Invocation& inv) {
        // A promise can be set only once, so this also relies on the router seeing just one of the
        // two calls.
        entered.set_value();
        release.get_future().wait();
        inv.reply.ok(nullptr);
        return true;
    });
    std::promise<corvexa::Result<json>> second;
    host->submit(Invocation{.window = "main", .command = "slow", .args = json::object(), .bytes = {}, .local_page = true, .reply = Reply([](corvexa::Result<json>) {})});
    // Router calls run one at a time, so once the first is inside the router the next one is
    // certain to stay in the queue.
    entered.get_future().wait();
    host->submit(Invocation{.window = "main", .command = "queued", .args = json::object(), .bytes = {}, .local_page = true,
                            .reply = Reply([&](corvexa::Result<json> r) { second.set_value(std::move(r)); })});
    // Runs on its own thread because the first call is still blocked and shutdown may have to wait
    // for it.
    std::thread stopper([&] { host->shutdown(); });
    auto f = second.get_future();
    // `release` is not set yet, so the queued call must be answered while the running one is still
    // stuck.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(f.get().has_value());
    release.set_value();
    stopper.join();
}

}  // namespace

// The text a bridge hands the page: the same value as the JSON library's form of {"ok": V} (or
// {"id": N, "ok": V}, {"err": T}), for values of every kind and a large text with many escapes.
TEST(HostAnswerJson, ReadsBackAsTheAnswer) {
    std::string large;
    // Every piece contains newlines, quotes, a backslash and a tab, so the 20,000 pieces put
    // escapes all through the text.
    for (int i = 0; i < 20000; ++i) large += "{\n  \"key\": \"value \\u00e9 " + std::to_string(i) + "\"\n}\t";
    // Includes the largest unsigned 64-bit number, a negative zero, a control character and empty
    // containers, where writing and reading back most easily differ.
    const std::vector<json> values = {
        nullptr, true, 0, -7, 18446744073709551615ull, 2.5, -0.0, 1e300, "", "plain", "é \"q\" \\ \x01",
        json::array({1, "two", json::object({{"three", 3}})}), json::object({{"b", 1}, {"a", json::array()}}),
        json::array({large, large}),
    };
    for (const auto& value : values) {
        const auto text = answer_json(corvexa::Result<json>(value));
        // Compared after parsing, since only the value has to match and not the key order or
        // number format. The extra parentheses keep the macro from splitting the braces at their
        // commas.
        EXPECT_EQ(json::parse(text), (json{{"ok", value}})) << text.substr(0, 200);
        const json id = 42;
        // The id is passed by pointer and is optional: without it the answer has no "id" key, as
        // above.
        EXPECT_EQ(json::parse(answer_json(corvexa::Result<json>(value), &id)), (json{{"id", 42}, {"ok", value}}));
    }
    const auto failed = answer_json(corvexa::fail("no such thing: \"x\"\n"));
    // Here the exact text is compared, which also fixes the compact form without spaces and the
    // way quotes and newlines are escaped.
    EXPECT_EQ(failed, R"({"err":"no such thing: \"x\"\n"})");
    // Text that is not UTF-8 (an error quoting outside bytes) still makes a readable answer.
    EXPECT_EQ(json::parse(answer_json(corvexa::fail("bad \xff byte"))), (json{{"err", "bad \xef\xbf\xbd byte"}}));
}
