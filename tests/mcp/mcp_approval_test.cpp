// Approval of outside agents' changes, the audit ring and the tool call pipeline.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "mcp/approval.h"
#include "mcp/tool_handler.h"

namespace {

using namespace std::chrono_literals;
using corvexa::mcp::ApprovalGate;
using corvexa::mcp::AuditLog;
using corvexa::mcp::Caller;
using corvexa::mcp::Json;

// Collects events and lets a test wait for the next approval request.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, Json>> list;

    corvexa::mcp::EventEmitter emitter() {
        return [this](std::string_view name, const Json& payload) {
            std::lock_guard lock(mutex);
            list.emplace_back(std::string(name), payload);
            changed.notify_all();
        };
    }
    std::string wait_request(std::size_t nth) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return count("mcp-approval-request") > nth; });
        std::size_t seen = 0;
        for (const auto& [name, payload] : list) {
            if (name == "mcp-approval-request" && seen++ == nth) return payload["id"];
        }
        return {};
    }
    std::size_t count(std::string_view name) {
        std::size_t n = 0;
        for (const auto& event : list) n += event.first == name;
        return n;
    }
};

// The request as the page gets it, without its time, which is checked to lie within [before, now].
Json untimed(Json request, std::int64_t before) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_TRUE(request.contains("askedAt") && request["askedAt"].is_number_integer()) << request.dump();
    if (request.contains("askedAt")) {
        EXPECT_GE(request["askedAt"].get<std::int64_t>(), before);
        EXPECT_LE(request["askedAt"].get<std::int64_t>(), now);
        request.erase("askedAt");
    }
    return request;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const Caller kKeyed = Caller::external(4242, std::string("client-key-0123456789"));
const Caller kKeyless = Caller::external(std::nullopt, std::nullopt);

TEST(McpApproval, OnlyOutsideCallersOfTheSixToolsAreAsked) {
    Events events;
    auto gate = ApprovalGate::create(events.emitter(), 1h);
    Caller session{Caller::Session{.session_id = "s", .project_id = "p", .is_subagent = true}};
    EXPECT_EQ(gate->request(true, session, "command_add", "x"), std::nullopt);
    EXPECT_EQ(gate->request(false, kKeyed, "command_start", "x"), std::nullopt);
    EXPECT_EQ(gate->request(true, kKeyed, "project_list", "x"), std::nullopt);
    EXPECT_EQ(gate->request(true, kKeyed, "spawn_subagent", "x"), std::nullopt);
    EXPECT_EQ(events.list.size(), 0u);
}

TEST(McpApproval, AllowRemembersTheKeyDenyDoesNot) {
    Events events;
    auto gate = ApprovalGate::create(events.emitter(), 1h);
    std::optional<std::string> outcome = "unset";
    const auto before = now_ms();
    std::thread caller([&] { outcome = gate->request(true, kKeyed, "command_start", "Start command c1"); });
    std::string id = events.wait_request(0);
    EXPECT_TRUE(gate->respond(id, true));
    caller.join();
    EXPECT_EQ(outcome, std::nullopt);
    {
        std::lock_guard lock(events.mutex);
        ASSERT_EQ(events.list.size(), 2u);
        EXPECT_EQ(untimed(events.list[0].second, before).dump(),
                  Json({{"id", id}, {"client", "External agent (pid 4242)"}, {"tool", "command_start"},
                        {"summary", "Start command c1"}})
                      .dump());
        EXPECT_EQ(events.list[1].first, "mcp-approval-resolved");
        EXPECT_EQ(events.list[1].second.dump(), Json({{"id", id}}).dump());
    }
    EXPECT_FALSE(gate->respond(id, false));  // answered already
    // The same key passes without asking; a caller without a key is asked again, and denied.
    EXPECT_EQ(gate->request(true, kKeyed, "command_stop", "x"), std::nullopt);
    std::thread keyless([&] { outcome = gate->request(true, kKeyless, "command_add", "x"); });
    gate->respond(events.wait_request(1), false);
    keyless.join();
    EXPECT_EQ(outcome, "The user denied this request in Corvexa (command_add). Do not retry; ask the user to allow it "
                       "or change it themselves.");
    EXPECT_EQ(events.count("mcp-approval-request"), 2u);
    EXPECT_EQ(events.count("mcp-approval-resolved"), 2u);
}

TEST(McpApproval, NoAnswerInTimeRefusesAndForgetsTheRequest) {
    Events events;
    auto gate = ApprovalGate::create(events.emitter(), 1ms);
    auto outcome = gate->request(true, kKeyed, "project_register", "Register project /x");
    EXPECT_EQ(outcome, "The user did not respond to the approval request in Corvexa in time (project_register). Ask the "
                       "user to retry once they are looking at the app.");
    std::string id = events.wait_request(0);
    EXPECT_FALSE(gate->respond(id, true));
    EXPECT_EQ(events.count("mcp-approval-resolved"), 1u);
    // Not remembered: the next call asks again.
    (void)gate->request(true, kKeyed, "project_register", "x");
    EXPECT_EQ(events.count("mcp-approval-request"), 2u);
}

// The caller's connection ends while its request waits: the request is withdrawn (the dialog is
// told it was resolved, an Allow afterwards reaches nothing, and the call gets the withdrawal text),
// and the list of waiting requests, which a window reads when it starts listening, drops it.
TEST(McpApproval, ARequestWhoseCallerHasGoneIsWithdrawn) {
    Events events;
    auto gate = ApprovalGate::create(events.emitter(), 1h);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    Caller leaving = Caller::external(7, std::string("client-key-0123456789"));
    std::get<Caller::External>(leaving.who).connection_gone = gone;
    std::optional<std::string> outcome = "unset";
    const auto before = now_ms();
    std::thread caller([&] { outcome = gate->request(true, leaving, "project_register", "Register project /w"); });
    std::string id = events.wait_request(0);
    std::optional<std::string> staying = "unset";
    std::thread second([&] { staying = gate->request(true, kKeyless, "command_add", "Add command c2"); });
    std::string second_id = events.wait_request(1);

    auto waiting = gate->pending();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(untimed(waiting[0], before).dump(),
              Json({{"id", id}, {"client", "External agent (pid 7)"}, {"tool", "project_register"},
                    {"summary", "Register project /w"}})
                  .dump());
    EXPECT_EQ(waiting[1]["id"], second_id);

    gone->store(true);
    caller.join();
    EXPECT_EQ(outcome, "The request was withdrawn: the agent's connection to Corvexa ended before the user answered "
                       "(project_register).");
    EXPECT_FALSE(gate->respond(id, true)) << "nothing is left to allow";
    {
        std::lock_guard lock(events.mutex);
        EXPECT_EQ(events.count("mcp-approval-resolved"), 1u);
    }
    waiting = gate->pending();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]["id"], second_id);
    // Withdrawn is not allowed: the key is not remembered.
    gone->store(false);
    std::thread again([&] { outcome = gate->request(true, leaving, "project_register", "x"); });
    EXPECT_TRUE(gate->respond(events.wait_request(2), false));
    again.join();
    EXPECT_TRUE(gate->respond(second_id, true));
    second.join();
    EXPECT_EQ(staying, std::nullopt);
    EXPECT_TRUE(gate->pending().empty());
}

// A cancellation names a call of its caller: only that caller's waiting request with that id is
// withdrawn (with the cancellation's text, and the page told), whatever else names the id.
TEST(McpApproval, ACancellationWithdrawsOnlyItsCallersWaitingCall) {
    Events events;
    auto gate = ApprovalGate::create(events.emitter(), 1h);
    const Caller by_pid = Caller::external(77, std::nullopt);
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> outcomes;
    auto ask = [&](const Caller& caller, const std::string& call_id) {
        gate->ask(true, caller, "command_stop", "Stop c", call_id, [&, call_id](std::optional<std::string> refusal, bool) {
            std::lock_guard lock(mutex);
            outcomes.emplace(call_id, std::move(refusal));
        });
    };
    ask(kKeyed, "7");
    ask(by_pid, "\"a\"");
    ASSERT_EQ(gate->pending().size(), 2u);
    struct Case {
        const char* name;
        Caller caller;
        std::string call_id;
        bool withdraws;
    };
    const std::vector<Case> cases{
        {"another key", Caller::external(4242, std::string("client-key-other-456789")), "7", false},
        {"no key, the same pid", Caller::external(4242, std::nullopt), "7", false},
        {"the id as a string", kKeyed, "\"7\"", false},
        {"a session", Caller{Caller::Session{.session_id = "s", .project_id = "p"}}, "7", false},
        {"another pid", Caller::external(78, std::nullopt), "\"a\"", false},
        {"the keyed caller", kKeyed, "7", true},
        {"the same again", kKeyed, "7", false},
        {"the caller known by its pid", by_pid, "\"a\"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(gate->cancel(c.caller, c.call_id), c.withdraws) << c.name;
    EXPECT_TRUE(gate->pending().empty());
    const std::string withdrawn =
        "The request was withdrawn: the agent cancelled it before the user answered (command_stop).";
    std::lock_guard lock(mutex);
    EXPECT_EQ(outcomes["7"], withdrawn);
    EXPECT_EQ(outcomes["\"a\""], withdrawn);
    EXPECT_EQ(events.count("mcp-approval-resolved"), 2u);
}

// Who the system said holds a caller's connection, as a test sets it.
class FixedPeer final : public corvexa::sessions::PeerIdentity {
public:
    explicit FixedPeer(std::string owner, std::optional<std::string> name = std::nullopt)
        : m_owner(std::move(owner)), m_name(std::move(name)) {}
    std::string owner() const override { return m_owner; }
    bool ended() const override { return has_ended.load(); }
    bool connection_ended() const override { return has_closed.load(); }
    std::optional<std::string> client_name() const override { return m_name; }
    std::atomic<bool> has_ended{false};
    std::atomic<bool> has_closed{false};

private:
    std::string m_owner;
    std::optional<std::string> m_name;
};

Caller from(const std::shared_ptr<FixedPeer>& peer, std::optional<std::uint32_t> pid, std::optional<std::string> key) {
    Caller caller = Caller::external(pid, key);
    std::get<Caller::External>(caller.who).peer = peer;
    return caller;
}

// Limits, remembered allowances and cancellations belong to the process the system names; what a
// request claims only narrows that: claiming fresh keys and pids gives one process no more room,
// and claiming another's key and pid neither borrows its allowance nor withdraws its calls.
TEST(McpApproval, TheCallerIsTheProcessTheSystemNames) {
    Events events;
    auto gate = ApprovalGate::create(events.emitter(), 1h);
    auto busy = std::make_shared<FixedPeer>("process 100/1");
    auto other = std::make_shared<FixedPeer>("process 200/1");
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> outcomes;
    auto ask = [&](const Caller& caller, const std::string& call_id) {
        gate->ask(true, caller, "command_add", "Add c", call_id,
                  [&, call_id](std::optional<std::string> refusal, bool) {
                      std::lock_guard lock(mutex);
                      outcomes[call_id] = std::move(refusal);
                  });
    };
    const auto per_caller = ApprovalGate::kWaitingPerCaller;
    for (std::size_t i = 0; i < per_caller + 4; ++i) {
        ask(from(busy, 5000 + i, fmt::format("fresh-claimed-key-{:04}", i)), fmt::format("{}", i));
    }
    EXPECT_EQ(gate->pending().size(), per_caller);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(outcomes.size(), 4u) << "the calls beyond the process's share are refused at once";
        EXPECT_EQ(outcomes[fmt::format("{}", per_caller)],
                  fmt::format("This agent already has {} requests waiting for the user's approval in Corvexa "
                              "(command_add). Wait for the user to answer them before asking again.",
                              per_caller));
    }
    // Another process claiming the first call's pid and key waits in its own place, cannot cancel
    // that call, and is not let through by its allowance.
    const Caller impostor = from(other, 5000, std::string("fresh-claimed-key-0000"));
    ask(impostor, "100");
    EXPECT_EQ(gate->pending().size(), per_caller + 1);
    EXPECT_FALSE(gate->cancel(impostor, "0"));
    EXPECT_EQ(gate->pending().size(), per_caller + 1);
    // The process itself cancels it, only with the claim the call was made with.
    EXPECT_FALSE(gate->cancel(from(busy, 5000, std::string("fresh-claimed-key-0001")), "0"));
    EXPECT_TRUE(gate->cancel(from(busy, 5000, std::string("fresh-claimed-key-0000")), "0"));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(outcomes["0"],
                  "The request was withdrawn: the agent cancelled it before the user answered (command_add).");
    }
    // Allowing the second call remembers its key for its process alone.
    const auto waiting = gate->pending();
    ASSERT_TRUE(gate->respond(waiting[0]["id"], true));
    EXPECT_FALSE(gate->asks(true, from(busy, 5001, std::string("fresh-claimed-key-0001")), "command_add"));
    EXPECT_TRUE(gate->asks(true, from(other, 5001, std::string("fresh-claimed-key-0001")), "command_add"));
    gate->withdraw_all(corvexa::mcp::WaitEnd::ServerStopped);
    EXPECT_TRUE(gate->pending().empty());
}

// A cancellation that comes before its call reaches the gate (the two travel on different
// connections) is kept for the caller, within its share: the call is withdrawn as it arrives and
// never shown; the same id from another process, or an id the caller did not cancel, still asks.
TEST(McpApproval, ACancellationBeforeItsCallWithdrawsTheCallOnArrival) {
    Events events;
    auto gate = ApprovalGate::create(events.emitter(), 1h);
    auto agent = std::make_shared<FixedPeer>("process 300/1");
    auto other = std::make_shared<FixedPeer>("process 400/1");
    const Caller caller = from(agent, 300, std::string("agent-client-key-0123"));
    // What was decided at once; a call left waiting is decided at the end, when no one looks.
    auto ask = [&](const Caller& who, const std::string& call_id) {
        auto outcome = std::make_shared<std::optional<std::string>>("undecided");
        gate->ask(true, who, "command_stop", "Stop c", call_id,
                  [outcome](std::optional<std::string> refusal, bool waited) {
                      if (!waited) *outcome = std::move(refusal);
                  });
        return *outcome;
    };
    const auto per_caller = ApprovalGate::kWaitingPerCaller;
    // One more than the share: the oldest ("0") is forgotten.
    for (std::size_t i = 0; i <= per_caller; ++i) EXPECT_FALSE(gate->cancel(caller, fmt::format("{}", i)));
    const std::string cancelled =
        "The request was withdrawn: the agent cancelled it before the user answered (command_stop).";
    EXPECT_EQ(ask(caller, "5"), cancelled);
    EXPECT_EQ(ask(caller, "\"5\""), "undecided") << "the string \"5\" is not the id 5";
    EXPECT_EQ(ask(from(other, 300, std::string("agent-client-key-0123")), "6"), "undecided");
    EXPECT_EQ(ask(caller, "0"), "undecided") << "beyond the caller's share, the oldest is forgotten";
    EXPECT_EQ(ask(caller, "6"), cancelled);
    EXPECT_EQ(ask(caller, "5"), "undecided") << "a remembered cancellation withdraws one call";
    EXPECT_EQ(events.count("mcp-approval-request"), 4u) << "the withdrawn calls never reach the page";
    gate->withdraw_all(corvexa::mcp::WaitEnd::ProgramQuit);
}

// The dialog is told how long a request has waited, and for a caller whose initialize named Gemini
// CLI (which never tells the server that a call was interrupted) that a call stopped there should
// be denied.
TEST(McpApproval, ACallerThatNeverSaysItInterruptedACallGetsANote) {
    Events events;
    auto gate = ApprovalGate::create(events.emitter(), 1h);
    auto gemini = std::make_shared<FixedPeer>("process 500/1", "gemini-cli-mcp-client");
    auto other = std::make_shared<FixedPeer>("process 600/1", "claude-code");
    gate->ask(true, from(gemini, 500, std::nullopt), "project_register", "Register /g", "1", [](auto, bool) {});
    gate->ask(true, from(other, 600, std::nullopt), "project_register", "Register /o", "1", [](auto, bool) {});
    const auto waiting = gate->pending();
    ASSERT_EQ(waiting.size(), 2u);
    ASSERT_TRUE(waiting[0].contains("note")) << waiting[0].dump();
    EXPECT_EQ(waiting[0]["note"], "Gemini CLI does not tell Corvexa when a call is interrupted: if you stopped this "
                                  "call in Gemini CLI, deny it.");
    EXPECT_FALSE(waiting[1].contains("note"));
    gate->withdraw_all(corvexa::mcp::WaitEnd::ProgramQuit);
}

// A full gate still takes a caller that holds nothing: the newest request of the caller holding the
// most (of those holding as many, the one that asked last) makes room, its caller told why; a
// caller that already holds one is refused with the gate's text.
TEST(McpApproval, AFullGateTakesACallerHoldingNothingInPlaceOfTheBiggestHoldersNewest) {
    Events events;
    auto gate = ApprovalGate::create(events.emitter(), 1h);
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> outcomes;
    auto ask = [&](const Caller& caller, const std::string& call_id) {
        gate->ask(true, caller, "command_add", "Add c", call_id, [&, call_id](std::optional<std::string> refusal, bool) {
            std::lock_guard lock(mutex);
            outcomes[call_id] = std::move(refusal);
        });
    };
    const auto per_caller = ApprovalGate::kWaitingPerCaller;
    const auto in_all = ApprovalGate::kWaitingInAll;
    // Callers of 16, 16, 16, 15 and 1: the whole is full.
    std::vector<std::shared_ptr<FixedPeer>> peers;
    const std::vector<std::size_t> held{per_caller, per_caller, per_caller, per_caller - 1, 1};
    for (std::size_t p = 0; p < held.size(); ++p) {
        peers.push_back(std::make_shared<FixedPeer>(fmt::format("process {}/1", 700 + p)));
        for (std::size_t i = 0; i < held[p]; ++i) ask(from(peers.back(), std::nullopt, std::nullopt), fmt::format("{}-{}", p, i));
    }
    ASSERT_EQ(gate->pending().size(), in_all);
    ASSERT_TRUE(outcomes.empty());
    auto all_text = [&](std::size_t agents) {
        return fmt::format(
            "Corvexa already has {} requests of {} agents waiting for the user's approval (command_add). Ask the user "
            "to answer them, then retry.",
            in_all, agents);
    };
    EXPECT_EQ(ApprovalGate::full_text("command_add", in_all, 5), all_text(5));
    // The caller holding one is refused; a newcomer waits, and the third of the sixteen-holders (the
    // last of them to ask) loses its newest.
    ask(from(peers[4], std::nullopt, std::nullopt), "4-1");
    auto newcomer = std::make_shared<FixedPeer>("process 800/1");
    ask(from(newcomer, std::nullopt, std::nullopt), "n-0");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(outcomes["4-1"], all_text(5));
        ASSERT_EQ(outcomes.size(), 2u);
        EXPECT_EQ(outcomes[fmt::format("2-{}", per_caller - 1)], ApprovalGate::made_room_text("command_add", per_caller));
    }
    EXPECT_EQ(ApprovalGate::made_room_text("command_add", 16),
              "The request was withdrawn: Corvexa's approval queue was full, and this agent held the most requests "
              "(16), so its newest made room for another agent's (command_add). Wait for the user to answer the others "
              "before asking again.");
    auto waiting = gate->pending();
    ASSERT_EQ(waiting.size(), in_all);
    {
        std::lock_guard lock(events.mutex);
        ASSERT_EQ(events.count("mcp-approval-request"), in_all + 1) << "the newcomer's request is shown";
    }
    EXPECT_EQ(waiting.back()["id"], events.wait_request(in_all)) << "the newcomer's request is the newest waiting";
    // The newcomer now holds one: its next is refused; another newcomer makes room again, from the
    // callers still holding sixteen the one that asked last.
    ask(from(newcomer, std::nullopt, std::nullopt), "n-1");
    auto second = std::make_shared<FixedPeer>("process 801/1");
    ask(from(second, std::nullopt, std::nullopt), "s-0");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(outcomes["n-1"], all_text(6));
        EXPECT_EQ(outcomes[fmt::format("1-{}", per_caller - 1)], ApprovalGate::made_room_text("command_add", per_caller));
        EXPECT_EQ(outcomes.count("s-0"), 0u) << "the second newcomer waits";
    }
    EXPECT_EQ(events.count("mcp-approval-resolved"), 2u) << "the page drops the requests that made room";
    gate->withdraw_all(corvexa::mcp::WaitEnd::ProgramQuit);
}

// A caller's only request never makes room: at a full gate a newcomer holding nothing takes the
// place of the newest request of the caller holding the most only while that caller holds more
// than one, and is refused, with a text that says how many agents hold the requests, once every
// caller holds one. The request that makes room is told how many its caller held.
TEST(McpApproval, AFullGateNeverTakesACallersOnlyRequest) {
    Events events;
    auto gate = ApprovalGate::create(events.emitter(), 1h);
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> outcomes;
    auto ask = [&](const std::shared_ptr<FixedPeer>& peer, const std::string& call_id) {
        gate->ask(true, from(peer, std::nullopt, std::nullopt), "command_add", "Add c", call_id,
                  [&, call_id](std::optional<std::string> refusal, bool) {
                      std::lock_guard lock(mutex);
                      outcomes[call_id] = std::move(refusal);
                  });
    };
    const auto in_all = ApprovalGate::kWaitingInAll;
    // 61 callers holding one each, and one agent holding three: the whole is full.
    std::vector<std::shared_ptr<FixedPeer>> callers;
    for (std::size_t i = 0; i < in_all - 3; ++i) {
        callers.push_back(std::make_shared<FixedPeer>(fmt::format("process {}/1", 1000 + i)));
        ask(callers.back(), fmt::format("c-{}", i));
    }
    auto agent = std::make_shared<FixedPeer>("process 900/1");
    for (int i = 0; i < 3; ++i) ask(agent, fmt::format("a-{}", i));
    ASSERT_EQ(gate->pending().size(), in_all);
    // Four newcomers: the first two each take the agent's newest (it held three, then two), the
    // next two find every caller holding one and are refused.
    for (int i = 0; i < 4; ++i) ask(std::make_shared<FixedPeer>(fmt::format("process {}/1", 2000 + i)), fmt::format("n-{}", i));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(outcomes["a-2"], ApprovalGate::made_room_text("command_add", 3));
        EXPECT_EQ(outcomes["a-1"], ApprovalGate::made_room_text("command_add", 2));
        EXPECT_EQ(outcomes.count("a-0"), 0u) << "the agent's only request left is not taken";
        EXPECT_EQ(outcomes.count("n-0"), 0u);
        EXPECT_EQ(outcomes.count("n-1"), 0u);
        EXPECT_EQ(outcomes["n-2"], ApprovalGate::full_text("command_add", in_all, in_all));
        EXPECT_EQ(outcomes["n-3"], ApprovalGate::full_text("command_add", in_all, in_all));
        for (const auto& [id, outcome] : outcomes) {
            if (id.starts_with("c-")) ADD_FAILURE() << "the only request of " << id << " was taken: " << outcome.value_or("");
        }
        EXPECT_EQ(outcomes.size(), 4u);
    }
    EXPECT_EQ(ApprovalGate::full_text("command_add", 64, 64),
              "Corvexa already has 64 requests of 64 agents waiting for the user's approval (command_add). Ask the "
              "user to answer them, then retry.");
    ASSERT_EQ(gate->pending().size(), in_all);
    gate->withdraw_all(corvexa::mcp::WaitEnd::ProgramQuit);
}

// Kept cancellations belong to their callers: many callers cancelling once each (short-lived
// processes, or live ones) cannot push out another caller's kept cancellation: at the whole's cap
// the caller holding the most loses its oldest (of those holding as many, the one that came last),
// and the entries of a caller whose process has ended go first.
TEST(McpApproval, AKeptCancellationOutlastsOtherCallersCancellations) {
    struct Case {
        const char* name;
        bool others_end;  // each other caller's process ends after it cancelled
    };
    for (const Case c : {Case{"short-lived callers", true}, Case{"live callers", false}}) {
        SCOPED_TRACE(c.name);
        Events events;
        auto gate = ApprovalGate::create(events.emitter(), 1h);
        auto agent = std::make_shared<FixedPeer>("process 900/1");
        const Caller caller = from(agent, std::nullopt, std::nullopt);
        EXPECT_FALSE(gate->cancel(caller, "77"));
        std::vector<std::shared_ptr<FixedPeer>> others;
        for (std::size_t i = 0; i < ApprovalGate::kWaitingInAll; ++i) {
            others.push_back(std::make_shared<FixedPeer>(fmt::format("process {}/1", 1000 + i)));
            EXPECT_FALSE(gate->cancel(from(others.back(), std::nullopt, std::nullopt), fmt::format("{}", 5000 + i)));
            others.back()->has_ended = c.others_end;
        }
        // One more caller floods past its share.
        auto flood = std::make_shared<FixedPeer>("process 2000/1");
        for (std::size_t i = 0; i < 2 * ApprovalGate::kWaitingPerCaller; ++i) {
            EXPECT_FALSE(gate->cancel(from(flood, std::nullopt, std::nullopt), fmt::format("{}", 9000 + i)));
        }
        std::optional<std::string> outcome = "undecided";
        gate->ask(true, caller, "command_add", "Add c", "77",
                  [&](std::optional<std::string> refusal, bool waited) {
                      if (!waited) outcome = std::move(refusal);
                  });
        EXPECT_EQ(outcome, "The request was withdrawn: the agent cancelled it before the user answered (command_add).");
        EXPECT_EQ(events.count("mcp-approval-request"), 0u);
        gate->withdraw_all(corvexa::mcp::WaitEnd::ProgramQuit);
    }
}

// An answer is carried out only while the caller can receive it: a request whose caller's process
// or connection has ended since the watcher last looked is withdrawn by the answer itself, with
// the text of what ended it, and the answer reports that it reached nothing.
TEST(McpApproval, AnAnswerToACallerThatHasEndedWithdrawsTheRequest) {
    using corvexa::mcp::WaitEnd;
    struct Case {
        const char* name;
        bool process_ended;
        bool connection_ended;
        WaitEnd why;
    };
    for (const Case c : {Case{"its process ended", true, false, WaitEnd::CallerEnded},
                         Case{"its connection ended", false, true, WaitEnd::ConnectionClosed}}) {
        for (const bool allow : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, allow ? "allowed" : "denied"));
            Events events;
            auto gate = ApprovalGate::create(events.emitter(), 1h);
            auto peer = std::make_shared<FixedPeer>("process 1100/1");
            std::optional<std::string> outcome = "undecided";
            gate->ask(true, from(peer, std::nullopt, std::string("agent-client-key-0123")), "command_add", "Add c", "1",
                      [&](std::optional<std::string> refusal, bool) { outcome = std::move(refusal); });
            const std::string id = events.wait_request(0);
            peer->has_ended = c.process_ended;
            peer->has_closed = c.connection_ended;
            EXPECT_FALSE(gate->respond(id, allow));
            EXPECT_EQ(outcome, ApprovalGate::withdrawal_text(c.why, "command_add"));
            EXPECT_TRUE(gate->pending().empty());
            EXPECT_EQ(events.count("mcp-approval-resolved"), 1u);
            EXPECT_TRUE(gate->asks(true, from(peer, std::nullopt, std::string("agent-client-key-0123")), "command_add"))
                << "a withdrawn request allows nothing later";
        }
    }
}

TEST(McpAudit, RingKeepsTwoHundredAndCutsLongSummaries) {
    Events events;
    auto audit = AuditLog::create(events.emitter());
    const std::vector<std::pair<std::string, std::string>> cuts = {
        {std::string(300, 'a'), std::string(300, 'a')},
        {std::string(301, 'b'), std::string(300, 'b') + "\u2026"},
    };
    std::string wide;
    for (int i = 0; i < 300; ++i) wide += "\u00e9";
    for (const auto& [summary, stored] : cuts) {
        audit->record("External agent", "whoami", true, summary);
        EXPECT_EQ(audit->list().back().summary, stored);
    }
    audit->record("External agent", "whoami", true, wide);
    EXPECT_EQ(audit->list().back().summary, wide);
    for (int i = 0; i < 200; ++i) audit->record("session abcdefgh", "whoami", i % 2 == 0, std::to_string(i));
    auto list = audit->list();
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list.front().summary, "0");
    EXPECT_EQ(list.back().summary, "199");
    EXPECT_EQ(events.count("mcp-audit"), 203u);
    std::vector<std::string> keys;
    const Json entry = list.back().to_json();
    for (const auto& [key, value] : entry.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "caller", "tool", "ok", "summary"}));
    EXPECT_TRUE(list.back().at.ends_with("+00:00"));
}

TEST(McpPipeline, EveryCallLeavesOneAuditEntry) {
    Events events;
    auto audit = AuditLog::create(events.emitter());
    auto gate = ApprovalGate::create(events.emitter(), 1h);
    corvexa::mcp::AppToolHandler handler({}, [] { return corvexa::model::McpSettings{}; }, audit, gate);

    auto whoami = handler.call_tool("whoami", Json::object(), kKeyed);
    ASSERT_TRUE(whoami) << whoami.error();
    std::optional<std::string> refused;
    std::thread caller([&] {
        auto outcome = handler.call_tool("project_register", Json{{"path", "/"}}, kKeyless);
        if (!outcome) refused = outcome.error();
    });
    gate->respond(events.wait_request(0), false);
    caller.join();
    ASSERT_TRUE(refused);
    auto list = audit->list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].caller, "External agent (pid 4242)");
    EXPECT_TRUE(list[0].ok);
    EXPECT_EQ(list[0].summary, "whoami");
    EXPECT_FALSE(list[1].ok);
    EXPECT_EQ(list[1].summary, "Register project / \u2014 " + *refused);
}

// A change call whose arguments cannot succeed gets its error at once: the user is never asked to
// approve it (a gate with a short wait shows the difference, since asking would answer its timeout).
TEST(McpPipeline, MalformedChangesFailBeforeTheUserIsAsked) {
    Events events;
    auto audit = AuditLog::create(events.emitter());
    auto gate = ApprovalGate::create(events.emitter(), 2s);
    corvexa::mcp::AppToolHandler handler({}, [] { return corvexa::model::McpSettings{}; }, audit, gate);
    struct Case {
        std::string tool;
        Json arguments;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"command_add", Json{{"projectId", "p"}, {"name", 5}, {"command", "x"}}, "Argument 'name' must be a string"},
        {"command_add", Json{{"projectId", "p"}, {"name", "Web"}}, "Missing required argument 'command'"},
        {"command_add", Json{{"projectId", "p"}, {"name", "Web"}, {"command", "x"}, {"autoStart", "yes"}},
         "Argument 'autoStart' must be a boolean"},
        {"command_add", Json{{"name", "Web"}, {"command", "x"}},
         "projectId is required when calling from outside a Corvexa session. Use project_list to find it."},
        {"command_start", Json{{"projectId", "p"}}, "Missing required argument 'commandId'"},
        {"command_stop", Json{{"projectId", 7}, {"commandId", "c"}}, "Argument 'projectId' must be a string"},
        {"command_update", Json{{"projectId", "p"}, {"commandId", 3}}, "Argument 'commandId' must be a string"},
        {"project_register", Json{{"path", "relative/dir"}}, "'relative/dir' is not an absolute path"},
        {"project_register", Json{{"path", "/"}, {"name", 1}}, "Argument 'name' must be a string"},
    };
    for (const auto& c : cases) {
        auto outcome = handler.call_tool(c.tool, c.arguments, kKeyless);
        ASSERT_FALSE(outcome) << c.tool << " " << c.arguments.dump();
        EXPECT_EQ(outcome.error(), c.error) << c.tool << " " << c.arguments.dump();
    }
    EXPECT_EQ(events.count("mcp-approval-request"), 0u);
    EXPECT_EQ(audit->list().size(), cases.size());
}

}  // namespace
