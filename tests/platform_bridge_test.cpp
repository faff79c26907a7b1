// The bridge inside a real WebKit view on a private X server: a test page served under
// corvexa://localhost/ calls the core, receives events, and frames try to reach the bridge.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <glib.h>

#include "app/host.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "platform/webview.h"
#include "support/x_display.h"

namespace corvexa::platform {
namespace {

using app::json;

// The page world's side of the contract, written out plainly so the test does not depend on the
// front-end bundle.
constexpr char test_page[] = R"HTML(<!doctype html><html><body><div id="root"></div><script>
const answers = new Map(); let nextId = 1;
document.addEventListener("corvexa:reply", (e) => { const a = JSON.parse(e.detail); answers.get(a.id)(a); answers.delete(a.id); });
const call = (cmd, args = {}) => new Promise((resolve, reject) => {
  const id = nextId++;
  answers.set(id, (a) => ("err" in a ? reject(new Error(a.err)) : resolve(a.ok)));
  document.dispatchEvent(new CustomEvent("corvexa:invoke", { detail: JSON.stringify({ id, cmd, args }) }));
});
const probe = (doc) => { let p = false; const m = () => (p = true); doc.addEventListener("corvexa:present", m);
  doc.dispatchEvent(new CustomEvent("corvexa:probe")); doc.removeEventListener("corvexa:present", m); return p; };
const ticks = []; let output = ""; const offsets = [];
document.addEventListener("corvexa:events", (e) => {
  for (const ev of JSON.parse(e.detail)) {
    if (ev.event === "tick") ticks.push(ev.payload);
    if (ev.event === "process-output") { offsets.push(ev.payload.offset); output += atob(ev.payload.data); }
  }
});
const frames = [];
window.addEventListener("message", (e) => frames.push(e.data));
const until = (test) => new Promise((resolve) => { const t = setInterval(() => { if (test()) { clearInterval(t); resolve(); } }, 10); });
(async () => {
  const results = { present: probe(document), pageWebkit: typeof window.webkit };
  results.echo = await call("test_echo", { x: [1, "\u00e9"] });
  try { await call("nope"); } catch (e) { results.nope = e.message; }
  await call("test_emit", { count: 1000 });
  await until(() => ticks.length >= 1000 && output.length >= 400);
  results.ticks = ticks; results.output = output; results.firstOffset = offsets[0];
  const frameScript = "<script>let p=false;document.addEventListener('corvexa:present',()=>p=true);" +
    "document.dispatchEvent(new CustomEvent('corvexa:probe'));parent.postMessage({present:p,webkit:typeof window.webkit},'*')<\/script>";
  for (const src of ["/frame.html", "data:text/html," + encodeURIComponent(frameScript)]) {
    const frame = document.createElement("iframe"); frame.src = src; document.body.appendChild(frame);
  }
  await until(() => frames.length >= 2);
  results.frames = frames;
  await call("test_report", results);
})();
</script></body></html>)HTML";

// The probe needs no waiting: dispatchEvent runs the listeners before it returns, so an answer
// given during the probe has already set p when the message goes to the parent.
constexpr char frame_page[] = R"HTML(<!doctype html><script>
let p = false; document.addEventListener("corvexa:present", () => (p = true));
document.dispatchEvent(new CustomEvent("corvexa:probe"));
parent.postMessage({ present: p, webkit: typeof window.webkit }, "*");
</script>)HTML";

// The page drives the test. It runs its calls by itself once loaded, gathers what it saw into one
// object and sends that with test_report, which ends the main loop; the expectations are checked
// afterwards, when the view is gone.
TEST(Bridge, PageCallsCoreAndHearsEventsInOrderFramesAreShutOut) {
    testing::XDisplay display;
    ASSERT_TRUE(display.ok());
    testing::TempFolder folder;
    // The environment has to be in place before the host and the view are created, so that the
    // view opens on the private display and files kept under HOME land in the temporary folder.
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("HOME", folder.path.c_str(), 1);

    auto context = std::make_shared<const config::AppContext>(config::generate_context(config::embedded_assets()));
    app::HostOptions options;
    options.context = context;
    options.data_dir = folder.path / "data";
    options.home_dir = folder.path;
    auto host = app::Host::create(options);
    ASSERT_TRUE(host) << host.error();
    auto handle = (*host)->handle();

    // Declared outside the router, which captures it by reference, so that the page's results
    // outlive the view.
    json report;
    (*host)->set_command_router([&](app::Invocation& inv) {
        // The arguments go back untouched, so the page sees what a round trip through both JSON
        // conversions makes of them.
        if (inv.command == "test_echo") {
            inv.reply.ok(inv.args);
        } else if (inv.command == "test_emit") {
            // The thread may outlive this call, so it takes copies of the handle, the reply and
            // the count instead of holding on to inv. Sending from outside the router also tests
            // events emitted from another thread.
            std::thread([handle, reply = inv.reply, count = inv.args["count"].get<int>()] {
                for (int i = 0; i < count; ++i) handle.emit("tick", i);
                // 200 contiguous chunks of "ab": the window may merge them, never lose or reorder.
                for (int i = 0; i < 200; ++i)
                    handle.emit("process-output", json{{"id", "p"}, {"data", "YWI="}, {"offset", 2 * i}});
                // Sent after the last event, yet the page does not take it as a sign that the
                // events have arrived: it waits until it holds 1000 ticks and 400 characters,
                // which is 200 chunks of two.
                reply.ok(nullptr);
            }).detach();
        } else if (inv.command == "test_report") {
            // Stored before the exit is asked for, since the checks read it as soon as the loop
            // has ended with code 0.
            report = inv.args;
            inv.reply.ok(nullptr);
            handle.exit(0);
        } else {
            // Says that the command is not ours; the page's call to "nope" comes through here and
            // must be rejected with the message checked below.
            return false;
        }
        return true;
    });

    WebViewOptions view_options;
    view_options.data_dir = folder.path / "data";
    view_options.cache_dir = folder.path / "cache";
    // Any path but the frame's gets the test page, so the start address needs no entry of its own.
    view_options.assets = [](std::string_view path) -> std::optional<ServedAsset> {
        if (path == "/frame.html") return ServedAsset{"text/html", frame_page, {}};
        return ServedAsset{"text/html", test_page, {}};
    };
    app::WindowSpec spec;
    spec.label = "main";
    spec.title = "Bridge test";
    spec.width = 400;
    spec.height = 300;
    view_options.windows.push_back(spec);
    auto view = WebView::create(*host, std::move(view_options));
    ASSERT_TRUE(view) << view.error();
    (*host)->attach(view->get());
    // A page that never reports must fail the test, not hang it.
    g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
        // A code other than 0 tells the timeout from the page's own exit, and the check after the
        // loop fails on it.
        static_cast<WebView*>(data)->request_exit(3);
        return G_SOURCE_REMOVE;
    }, view->get());
    const int code = (*view)->run();
    (*host)->shutdown();
    // Destroyed after the host's shutdown, because the host was given a bare pointer to this view.
    view->reset();

    // Stops here on a timeout, as the report would be empty and the checks below would only add
    // noise.
    ASSERT_EQ(code, 0) << "the page did not finish";
    EXPECT_EQ(report["present"], true);
    EXPECT_EQ(report["pageWebkit"], "undefined") << "no message handler may exist in the page's world";
    // The accented letter shows that text beyond ASCII survives both directions. The inner list
    // starts with a number, so it becomes an array and not an object.
    EXPECT_EQ(report["echo"], (json{{"x", {1, "\u00e9"}}}));
    EXPECT_EQ(report["nope"], "Command nope not found");
    // The size is asserted first so that the loop does not index past the end.
    ASSERT_EQ(report["ticks"].size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(report["ticks"][i], i) << "events out of order at " << i;
    std::string expected_output;
    for (int i = 0; i < 200; ++i) expected_output += "ab";
    // Comparing the joined text holds however the chunks were merged: a lost one would shorten it,
    // while the offset below shows where the first began.
    EXPECT_EQ(report["output"], expected_output);
    EXPECT_EQ(report["firstOffset"], 0);
    ASSERT_EQ(report["frames"].size(), 2u);
    // One frame came from the page's own origin and one from a data: address. Their messages may
    // arrive in either order, so both are held to the same expectations.
    for (const auto& frame : report["frames"]) {
        EXPECT_EQ(frame["present"], false) << "a frame reached the bridge: " << frame.dump();
        EXPECT_EQ(frame["webkit"], "undefined");
    }
}

}  // namespace
}  // namespace corvexa::platform
