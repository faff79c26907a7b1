// The pure rules of the window layer: event batching, the link policy and where choosers open.

#include <gtest/gtest.h>

#include "desktop/chooser_start.h"
#include "desktop/event_queue.h"
#include "desktop/link_policy.h"

namespace corvexa::desktop {
namespace {

using json = nlohmann::ordered_json;

// `offset` counts decoded bytes, not base64 characters: "YWJj" at offset 10 holds three bytes and
// is directly followed by offset 13.
PendingEvent output(const char* id, const char* base64, std::uint64_t offset) {
    return {"process-output", json{{"id", id}, {"data", base64}, {"offset", offset}}};
}

TEST(EventQueue, MergesOnlyContiguousOutputOfOneProcess) {
    // "abc" = YWJj, "de" = ZGU=, "f" = Zg==
    std::vector<PendingEvent> queue;
    // The three pieces cover bytes 10 to 12, 13 to 14, and 15, so each starts where the one before
    // it ends and all fold into a single event.
    append_event(queue, output("p1", "YWJj", 10));
    append_event(queue, output("p1", "ZGU=", 13));  // directly follows: merged, first offset kept
    append_event(queue, output("p1", "Zg==", 15));
    ASSERT_EQ(queue.size(), 1u);
    const auto sent = json::parse(batch_to_json(queue));
    // This is the base64 of "abcdef". The second piece ends in padding, so the pieces cannot
    // simply be put together as text; they have to be joined as bytes and encoded once.
    EXPECT_EQ(sent[0]["payload"]["data"], "YWJjZGVm");
    EXPECT_EQ(sent[0]["payload"]["offset"], 10u);

    // The merged output ends at byte 16, so 99 leaves a gap. The chunk after it starts at 100,
    // exactly where this one ends, which leaves the other process id as the only reason to keep
    // the two apart.
    append_event(queue, output("p1", "Zg==", 99));  // a gap: kept apart
    append_event(queue, output("p2", "Zg==", 100));  // another process
    append_event(queue, {"process-state", json{{"id", "p2"}}});
    // Merging this into the p2 chunk at 100 would move the output ahead of the process-state event
    // that came before it. Only the last event in the queue is a candidate for merging.
    append_event(queue, output("p2", "Zg==", 101));  // contiguous, but an event lies between
    ASSERT_EQ(queue.size(), 5u);
    EXPECT_EQ(queue[1].payload["offset"], 99u);
    EXPECT_EQ(queue[2].payload["id"], "p2");
    EXPECT_EQ(queue[3].name, "process-state");
    EXPECT_EQ(queue[4].payload["offset"], 101u);
}

// The two events are identical, yet both stay: a repeated event is not treated as a duplicate.
TEST(EventQueue, OtherEventsAreNeverMerged) {
    std::vector<PendingEvent> queue;
    append_event(queue, {"projects-changed", json::object()});
    append_event(queue, {"projects-changed", json::object()});
    EXPECT_EQ(queue.size(), 2u);
}

TEST(EventQueue, BatchIsAsciiJsonInOrder) {
    // The batch mixes texts that are awkward to write: an accented letter, the line separator
    // U+2028, quotes inside an id, output data that is not valid base64, and an event name outside
    // ASCII.
    std::vector<PendingEvent> batch{{"a", json{{"text", "caf\xc3\xa9 \xe2\x80\xa8"}}},
                                    {"b", json(1)},
                                    output("caf\xc3\xa9 \"p\"", "YWJj", 3),
                                    {"process-output", json{{"id", "p"}, {"data", "not \"base64\" \xc3\xa9"}, {"offset", 9u}}},
                                    {"\xe2\x80\xa8", json::object()}};
    // The event before this one is not output, so this chunk starts a new entry. The next one
    // begins at 22, right after the two bytes of "de", and is merged into it: five events and one
    // merged chunk make six.
    append_event(batch, output("p", "ZGU=", 20));
    append_event(batch, output("p", "Zg==", 22));
    ASSERT_EQ(batch.size(), 6u);
    const auto text = batch_to_json(batch);
    // The loop variable is unsigned on purpose. Where plain char is signed, a byte above 0x7F
    // would be negative and pass the comparison.
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    // The same text as one dump of the whole batch, the merged chunk's data written whole.
    json whole = json::array();
    // The comparison below is made on text, so the order of keys counts. The ordered JSON type
    // keeps "event" before "payload" as written here.
    for (const auto& event : batch) whole.push_back({{"event", event.name}, {"payload", event.payload}});
    whole[5]["payload"]["data"] = "ZGVm";
    // These arguments ask for compact output with everything outside ASCII escaped, and for
    // invalid UTF-8 to be replaced where dump would otherwise throw.
    EXPECT_EQ(text, whole.dump(-1, ' ', true, json::error_handler_t::replace));
    auto parsed = json::parse(text);
    EXPECT_EQ(parsed[0]["event"], "a");
    EXPECT_EQ(parsed[0]["payload"]["text"], "caf\xc3\xa9 \xe2\x80\xa8");
    EXPECT_EQ(parsed[1]["event"], "b");
    EXPECT_EQ(parsed[2]["payload"]["id"], "caf\xc3\xa9 \"p\"");
    // Data that cannot be decoded passes through unchanged, quotes and accented letter included.
    EXPECT_EQ(parsed[3]["payload"]["data"], "not \"base64\" \xc3\xa9");
    EXPECT_EQ(parsed[4]["event"], "\xe2\x80\xa8");
    EXPECT_EQ(parsed[5]["payload"]["offset"], 20u);
}


// What one window's view saw goes to that window's page alone, in its place among the events for
// every page.
TEST(EventQueue, AnEventOfOneWindowReachesThatWindowsPageOnly) {
    // The optional third field of an event names the window it is meant for; an event without it
    // goes to every page.
    std::vector<PendingEvent> batch;
    append_event(batch, {"projects-changed", json(1)});
    append_event(batch, {"history-button", json{{"step", -1}}, "update"});
    append_event(batch, {"drag-drop", json{{"type", "leave"}}, "main"});
    append_event(batch, {"projects-changed", json(2)});
    // One addressed event is enough to make this true, and a batch meant wholly for every page
    // gives false.
    EXPECT_TRUE(has_addressed_events(batch));
    EXPECT_FALSE(has_addressed_events({{"projects-changed", json(1)}}));
    // Builds the batch for one window and turns each event into its quoted name followed directly
    // by its payload, such as `"projects-changed"1`. One comparison then covers which events
    // arrived, what they carried and in what order.
    const auto names = [&](std::optional<std::string_view> window) {
        std::vector<std::string> seen;
        for (const auto& event : json::parse(batch_to_json(batch, window)))
            seen.push_back(event["event"].dump() + event["payload"].dump());
        return seen;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(names("main"),
              (Names{R"("projects-changed"1)", R"("drag-drop"{"type":"leave"})", R"("projects-changed"2)"}));
    EXPECT_EQ(names("update"),
              (Names{R"("projects-changed"1)", R"("history-button"{"step":-1})", R"("projects-changed"2)"}));
    // A window that nothing was addressed to still gets the two events for every page.
    EXPECT_EQ(names("other"), (Names{R"("projects-changed"1)", R"("projects-changed"2)"}));
    // With no window given nothing is filtered out, so all four events are there.
    EXPECT_EQ(names(std::nullopt).size(), 4u);

    // Output addressed to a window is never folded into output for every page, nor the reverse.
    std::vector<PendingEvent> output_batch;
    append_event(output_batch, output("p", "YWJj", 0));
    // Same process, and offset 3 directly follows the three bytes at 0, so without the window name
    // these two would be merged.
    auto addressed = output("p", "ZGU=", 3);
    addressed.window = "main";
    append_event(output_batch, std::move(addressed));
    EXPECT_EQ(output_batch.size(), 2u);
}
// push returns true only when the queue was empty before it, so a burst of events asks for a
// single flush. After take has emptied the queue, the next push asks again.
TEST(EventQueue, PushReportsWhenAFlushIsNeeded) {
    EventQueue queue;
    EXPECT_TRUE(queue.push({"x", json(1)}));
    EXPECT_FALSE(queue.push({"x", json(2)}));
    EXPECT_EQ(queue.take().size(), 2u);
    EXPECT_TRUE(queue.push({"x", json(3)}));
}

// A page that takes no events cannot make the queue grow past its limit: terminal output makes room
// first, anything else that finds none is dropped, and one marker counts what was lost.
TEST(EventQueue, HoldsAtMostItsLimitAndCountsWhatItDrops) {
    // Each such event is a little over 1000 bytes, so three fit under the limit of 3500 used below
    // and a fourth does not.
    const std::string kilobyte(1000, 'x');
    auto big = [&](int n) { return PendingEvent{"webhook-request", json{{"n", n}, {"text", kilobyte}}}; };
    struct Case {
        const char* name;
        std::vector<PendingEvent> pushed;
        std::vector<std::string> kept;  // names in order, the marker included
        json lost;                      // the marker's payload, null when nothing was lost
    };
    std::vector<Case> cases;
    {
        // Of ten events the first three fit. The other seven are refused and share one marker,
        // which stands where the first loss happened and counts them by event name.
        Case c{"events beyond the limit are dropped and counted", {}, {}, nullptr};
        for (int i = 0; i < 10; ++i) c.pushed.push_back(big(i));
        c.kept = {"webhook-request", "webhook-request", "webhook-request", std::string(kEventsLost)};
        c.lost = json{{"count", 7}, {"events", {{"webhook-request", 7}}}};
        cases.push_back(std::move(c));
    }
    {
        // The output, the state event and the first request fit together; the second request does
        // not. The output is given up for it although it is the oldest, and the marker stands just
        // before the event that needed the room.
        Case c{"older terminal output makes room for other events", {}, {}, nullptr};
        const std::string chunk(2000, 'A');
        c.pushed.push_back(output("p1", chunk.c_str(), 0));
        c.pushed.push_back({"process-state", json{{"id", "p1"}}});
        c.pushed.push_back(big(1));
        c.pushed.push_back(big(2));
        c.kept = {"process-state", "webhook-request", std::string(kEventsLost), "webhook-request"};
        c.lost = json{{"count", 1}, {"events", {{"process-output", 1}}}};
        cases.push_back(std::move(c));
    }
    {
        // More than 5000 bytes cannot fit even in an empty queue, so making room would not help.
        // The requests before and after it are both kept, with the marker between them.
        Case c{"an event larger than the whole limit is dropped alone", {}, {}, nullptr};
        c.pushed.push_back(big(1));
        c.pushed.push_back({"huge", json{{"text", std::string(5000, 'y')}}});
        c.pushed.push_back(big(2));
        c.kept = {"webhook-request", std::string(kEventsLost), "webhook-request"};
        c.lost = json{{"count", 1}, {"events", {{"huge", 1}}}};
        cases.push_back(std::move(c));
    }
    // The cases are taken by mutable reference because their events are moved into the queue.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventQueue queue(3500);
        for (auto& event : c.pushed) {
            (void)queue.push(std::move(event));
            // Checked after every push, so the queue may not exceed its limit even for a moment
            // between two events.
            EXPECT_LE(queue.bytes(), 3500u);
        }
        const auto batch = queue.take();
        std::vector<std::string> names;
        json lost = nullptr;
        for (const auto& event : batch) {
            names.push_back(event.name);
            // A second marker would overwrite the first here, but it would also show up in
            // `names`, so the comparison with `kept` holds the queue to a single marker.
            if (event.name == kEventsLost) lost = event.payload;
        }
        EXPECT_EQ(names, c.kept);
        EXPECT_EQ(lost, c.lost);
        // Once the page has taken the batch there is room again.
        EXPECT_EQ(queue.bytes(), 0u);
        EXPECT_TRUE(queue.push(big(99)));
        // Exactly one event, with no marker beside it: the count of lost events was handed over
        // with the previous batch and starts afresh.
        EXPECT_EQ(queue.take().size(), 1u);
    }
}

// An origin is the scheme and host in lower case with the port if one is given; path and query are
// left out. An address without "//" and a host, such as a mailto link, has none.
TEST(LinkPolicy, OriginsAndSchemes) {
    EXPECT_EQ(origin_of("corvexa://localhost/settings?x=1"), "corvexa://localhost");
    EXPECT_EQ(origin_of("HTTPS://Example.COM:8443/a"), "https://example.com:8443");
    EXPECT_EQ(origin_of("mailto:a@b.c"), "");
    EXPECT_TRUE(is_app_page("corvexa://localhost/index.html"));
    // The host has to match as a whole. A check that only compared the beginning of the address
    // would take this one for the application's own page.
    EXPECT_FALSE(is_app_page("corvexa://localhost.evil.com/"));
    EXPECT_FALSE(is_app_page("corvexa://other/"));
    EXPECT_FALSE(is_app_page("http://localhost/"));
    // Web addresses need a host after "//", while mail and telephone links need something after
    // the colon. That is why "https:nohost" and the bare "mailto:" are among the refused ones
    // below.
    for (const char* url : {"https://a.b/", "http://x", "mailto:me@x.org", "tel:+123"}) EXPECT_TRUE(is_openable_externally(url)) << url;
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "ftp://x/", "mailto:", "https:nohost", "/relative"})
        EXPECT_FALSE(is_openable_externally(url)) << url;
}

// The values after the kind are, in order: new window wanted, mouse button, then Ctrl, Shift, Meta
// and Alt. The rows leave the frame unset, and a plain click on a foreign link then gives the same
// FollowInFrame as the Unknown frame in the next test.
TEST(LinkPolicy, Decisions) {
    using Kind = NavigationRequest::Kind;
    struct Case {
        const char* name;
        NavigationRequest request;
        LinkAction expected;
    };
    // For the application's own addresses a clicked route or .html page is followed, while a click
    // on another file is ignored; the same file is followed when a script or frame loads it. For a
    // link that wants a new window, a middle, Alt or Meta click is ignored unless Ctrl is held as
    // well.
    const std::vector<Case> cases = {
        {"own page", {"corvexa://localhost/settings", Kind::LinkClick, false, 1}, LinkAction::Follow},
        {"own nested route", {"corvexa://localhost/settings/backup?x=1#y", Kind::LinkClick, false, 1}, LinkAction::Follow},
        {"own html page", {"corvexa://localhost/index.html?window=update", Kind::LinkClick, false, 1}, LinkAction::Follow},
        {"relative file link", {"corvexa://localhost/other.md", Kind::LinkClick, false, 1}, LinkAction::Ignore},
        {"own asset link", {"corvexa://localhost/assets/index.js", Kind::LinkClick, false, 1}, LinkAction::Ignore},
        {"own frame load", {"corvexa://localhost/frame.html", Kind::Other, false}, LinkAction::Follow},
        {"scripted load of own file", {"corvexa://localhost/other.md", Kind::Other, false}, LinkAction::Follow},
        {"blank target, plain click", {"https://x.org/", Kind::LinkClick, true, 1}, LinkAction::OpenExternally},
        {"blank target, middle click", {"https://x.org/", Kind::LinkClick, true, 2}, LinkAction::Ignore},
        {"blank target, alt click", {"https://x.org/", Kind::LinkClick, true, 1, false, false, false, true}, LinkAction::Ignore},
        {"blank target, meta click", {"https://x.org/", Kind::LinkClick, true, 1, false, false, true}, LinkAction::Ignore},
        {"blank target, ctrl middle", {"https://x.org/", Kind::LinkClick, true, 2, true}, LinkAction::OpenExternally},
        {"ctrl click in place", {"https://x.org/", Kind::LinkClick, false, 1, true}, LinkAction::OpenExternally},
        {"shift click mailto", {"mailto:a@b.c", Kind::LinkClick, false, 1, false, true}, LinkAction::OpenExternally},
        {"plain foreign click", {"https://x.org/", Kind::LinkClick, false, 1}, LinkAction::FollowInFrame},
        {"foreign file link", {"file:///etc/passwd", Kind::LinkClick, false, 1}, LinkAction::Ignore},
        {"data download link", {"data:application/json;charset=utf-8,%7B%7D", Kind::LinkClick, false, 1}, LinkAction::Download},
        {"blob download link", {"blob:corvexa://localhost/1b2c", Kind::LinkClick, false, 1}, LinkAction::Download},
        {"blob link for a new window", {"blob:corvexa://localhost/1b2c", Kind::LinkClick, true, 1}, LinkAction::Download},
        {"scripted data popup", {"data:text/html,x", Kind::Other, true}, LinkAction::Ignore},
        {"popup of own page", {"corvexa://localhost/", Kind::Other, true}, LinkAction::Ignore},
        {"scripted popup", {"https://x.org/", Kind::Other, true}, LinkAction::OpenExternally},
        {"scripted javascript popup", {"javascript:1", Kind::Other, true}, LinkAction::Ignore},
        {"frame load", {"about:blank", Kind::Other, false}, LinkAction::Follow},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.request), c.expected) << c.name;
}

// A link clicked inside a framed site moves that frame; only a new window, or a click with Ctrl or
// Shift, to another origin goes to the system; the top frame never leaves the application.
TEST(LinkPolicy, LinksByFrame) {
    using Kind = NavigationRequest::Kind;
    using Frame = NavigationRequest::Frame;
    struct Case {
        const char* name;
        NavigationRequest request;
        LinkAction expected;
    };
    // Takes the request by value and sets the frame on that copy, so one constant request can be
    // tried in several frames.
    auto in = [](NavigationRequest request, Frame frame) {
        request.frame = frame;
        return request;
    };
    const NavigationRequest plain{"http://127.0.0.1:18780/page2.html", Kind::LinkClick, false, 1};
    const NavigationRequest ctrl{"http://127.0.0.1:18780/page2.html", Kind::LinkClick, false, 1, true};
    const NavigationRequest shift{"https://x.org/", Kind::LinkClick, false, 1, false, true};
    const NavigationRequest blank{"https://x.org/", Kind::LinkClick, true, 1};
    const NavigationRequest middle_blank{"https://x.org/", Kind::LinkClick, true, 2};
    const NavigationRequest meta{"https://x.org/", Kind::LinkClick, false, 1, false, false, true};
    const NavigationRequest mail{"mailto:a@b.c", Kind::LinkClick, false, 1};
    const NavigationRequest file{"file:///etc/passwd", Kind::LinkClick, false, 1};
    const NavigationRequest scripted{"https://x.org/next", Kind::Other, false};
    const NavigationRequest own{"corvexa://localhost/settings", Kind::LinkClick, false, 1};
    // The same plain click has three outcomes: followed in a sub frame, sent to the system from
    // the top frame, and FollowInFrame while the frame is unknown. Ctrl gives the system in both
    // frames where it is tried, and a file link is ignored wherever it is clicked.
    const std::vector<Case> cases = {
        {"plain link in a frame", in(plain, Frame::Sub), LinkAction::Follow},
        {"plain link, frame not yet known", in(plain, Frame::Unknown), LinkAction::FollowInFrame},
        {"plain link in the top frame", in(plain, Frame::Top), LinkAction::OpenExternally},
        {"ctrl click in a frame", in(ctrl, Frame::Sub), LinkAction::OpenExternally},
        {"ctrl click, frame not yet known", in(ctrl, Frame::Unknown), LinkAction::OpenExternally},
        {"shift click in a frame", in(shift, Frame::Sub), LinkAction::OpenExternally},
        {"new window from a frame", in(blank, Frame::Sub), LinkAction::OpenExternally},
        {"middle click for a new window from a frame", in(middle_blank, Frame::Sub), LinkAction::Ignore},
        {"meta click in a frame", in(meta, Frame::Sub), LinkAction::Follow},
        {"meta click in the top frame", in(meta, Frame::Top), LinkAction::OpenExternally},
        {"mail link in a frame", in(mail, Frame::Sub), LinkAction::OpenExternally},
        {"file link in a frame", in(file, Frame::Sub), LinkAction::Ignore},
        {"file link in the top frame", in(file, Frame::Top), LinkAction::Ignore},
        {"frame's scripted navigation", in(scripted, Frame::Sub), LinkAction::Follow},
        {"own page from the top frame", in(own, Frame::Top), LinkAction::Follow},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.request), c.expected) << c.name;
}

TEST(ChooserStart, BareNamesOpenAtHomeFoldersAreKept) {
    // Stands in for the file system: only these four paths count as folders, so the results do not
    // depend on the machine the test runs on.
    const auto is_folder = [](const std::string& p) { return p == "/home/u" || p == "/home/u/out" || p == "/tmp" || p == "/"; };
    struct Case {
        const char* given;
        ChooserStart expected;
    };
    // A relative path is taken from the home folder, so "out/report.csv" opens in /home/u/out. A
    // path that is itself a folder opens there with no name filled in. When the parent folder does
    // not exist, as with /gone/away, the chooser falls back to the home folder but keeps the file
    // name.
    const std::vector<Case> cases = {
        {"", {"/home/u", ""}},
        {"corvexa-settings.json", {"/home/u", "corvexa-settings.json"}},
        {"out/report.csv", {"/home/u/out", "report.csv"}},
        {"/tmp/image.png", {"/tmp", "image.png"}},
        {"/tmp", {"/tmp", ""}},
        {"/x.bin", {"/", "x.bin"}},
        {"/gone/away/code.png", {"/home/u", "code.png"}},
        {"missing/code.png", {"/home/u", "code.png"}},
    };
    for (const auto& c : cases) {
        const auto start = chooser_start(c.given, "/home/u", is_folder);
        EXPECT_EQ(start.folder, c.expected.folder) << c.given;
        EXPECT_EQ(start.name, c.expected.name) << c.given;
    }
}

}  // namespace
}  // namespace corvexa::desktop
