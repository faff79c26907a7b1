// The bridge inside a real WebKit view on a private X server: a test page served under
// corvexa://localhost/ calls the core, receives events, and frames try to reach the bridge.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/host.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "desktop/framework_commands.h"
#include "desktop/webview.h"
#include "support/wait_until.h"
#include "support/x_display.h"

namespace corvexa::desktop {
namespace {

using app::json;

// The page world's side of the contract, written out plainly so the test does not depend on the
// front-end bundle.
constexpr char page_prelude[] = R"JS(const answers = new Map(); let nextId = 1;
document.addEventListener("corvexa:reply", (e) => { const a = JSON.parse(e.detail); answers.get(a.id)(a); answers.delete(a.id); });
// The title names the call in flight, so a test that times out says where it stopped.
const call = (cmd, args = {}) => new Promise((resolve, reject) => {
  const id = nextId++;
  document.title = cmd;
  answers.set(id, (a) => ("err" in a ? reject(new Error(a.err)) : resolve(a.ok)));
  document.dispatchEvent(new CustomEvent("corvexa:invoke", { detail: JSON.stringify({ id, cmd, args }) }));
});
const probe = (doc) => { let p = false; const m = () => (p = true); doc.addEventListener("corvexa:present", m);
  doc.dispatchEvent(new CustomEvent("corvexa:probe")); doc.removeEventListener("corvexa:present", m); return p; };
)JS";

// A test page: the prelude above, then `body`, a script run as soon as the page loads.
std::string page_with(std::string_view body) {
    // The prelude and `body` end up in one script element, so `body` can use `call` and `probe`
    // directly. A literal closing script tag inside `body` would end that element early, which is
    // why the test script writes its nested one as `<\/script>`. The script stands after the root
    // div, so the document's body already exists when it runs.
    return std::string("<!doctype html><html><body><div id=\"root\"></div><script>") + page_prelude + std::string(body) +
           "</script></body></html>";
}

// The events listener is registered before the first call, so no tick or output can arrive
// unheard. Each answer is stored in `results`, and the whole object is sent once, last, through
// test_report. `refusal` turns a call into a text, "accepted" or the error's message, so a call
// that is wrongly let through is recorded instead of stopping the script. `until` polls every 10
// ms without a limit of its own; the run's time limit comes from end_after_a_minute.
constexpr char test_script[] = R"JS(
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
  const refusal = (cmd, args) => call(cmd, args).then(() => "accepted", (e) => e.message);
  results.dialog = await call("dialog|open", { options: { multiple: true } });
  results.badScheme = await refusal("opener|open_url", { url: "file:///etc/passwd" });
  results.opened = await call("opener|open_url", { url: "https://example.org/" });
  await call("clipboard|write_text", { text: "h\u00e9llo" });
  results.clipboard = await call("clipboard|read_text");
  const rid = await call("image|new", { rgba: Array(16).fill(255), width: 2, height: 2 });
  results.overlay = await call("window|set_overlay_icon", { icon: rid });
  results.badImage = await refusal("image|new", { rgba: [1, 2, 3], width: 2, height: 2 });
  await call("app|set_app_theme", { theme: "dark" });
  results.theme = await call("window|theme");
  results.pageDark = matchMedia("(prefers-color-scheme: dark)").matches;
  await call("app|set_app_theme", { theme: null });
  results.systemTheme = await call("window|theme");
  results.permission = await call("notification|request_permission");
  results.closeFromMain = await refusal("window|close", {});
  await call("test_report", results);
})();
)JS";

// Served at /frame.html, which makes this the frame with the application's own origin; the other
// frame in the test script is a data: URL. Both listen for the answer before they probe and post
// the same two fields to the parent, which waits for two messages.
constexpr char frame_page[] = R"HTML(<!doctype html><script>
let p = false; document.addEventListener("corvexa:present", () => (p = true));
document.dispatchEvent(new CustomEvent("corvexa:probe"));
parent.postMessage({ present: p, webkit: typeof window.webkit }, "*");
</script>)HTML";

// GTK keeps its first display for the life of the process, so the tests of one process share one
// X server; each has its own folders.
struct Session {
    testing::XDisplay& display = shared_display();
    testing::TempFolder folder;
    // The X server starts at the first call and then lives until the process exits, so every later
    // Session gets the same one.
    static testing::XDisplay& shared_display() {
        static testing::XDisplay display;
        return display;
    }
    // The variables have to be set before a view is created, because GTK reads DISPLAY when it
    // opens its display. HOME points into the temporary folder, so lookups of the home directory
    // land there and not in the real one.
    Session() {
        setenv("DISPLAY", display.name().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("HOME", folder.path.c_str(), 1);
    }
    // Each call creates a new Host over the same folders, which lets a test start the application
    // twice on one set of data. The Result has to be checked before it is dereferenced.
    Result<std::shared_ptr<app::Host>> host() const {
        app::HostOptions options;
        options.context = std::make_shared<const config::AppContext>(config::generate_context(config::embedded_assets()));
        options.data_dir = folder.path / "data";
        options.home_dir = folder.path;
        return app::Host::create(options);
    }
    // Both folders lie inside the session's temporary folder, so two views made from one Session
    // share their stored data. The single window is labelled "main", the label that native_window
    // is asked for elsewhere in these tests.
    WebViewOptions view(std::string page) const {
        WebViewOptions options;
        options.data_dir = folder.path / "data";
        options.cache_dir = folder.path / "cache";
        // The closure owns the page text, since it is called long after view() has returned. Every
        // path except /frame.html gets the test page, so no request here is answered with "not
        // found".
        options.assets = [page = std::move(page)](std::string_view path) -> std::optional<ServedAsset> {
            if (path == "/frame.html") return ServedAsset{"text/html", frame_page, {}};
            return ServedAsset{"text/html", page, {}};
        };
        app::WindowSpec spec;
        spec.label = "main";
        spec.title = "Bridge test";
        spec.width = 400;
        spec.height = 300;
        options.windows.push_back(spec);
        return options;
    }
};

// A page that never reports must fail its test, not hang it.
void end_after_a_minute(WebView& view) {
    // The callback runs on the GTK loop, on the same thread as run(). Exit code 3 differs from the
    // 0 that the tests expect, so a page that is stuck shows up as a failed check on run()'s
    // result. Returning G_SOURCE_REMOVE makes the timer fire only once.
    g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
        auto* view = static_cast<WebView*>(data);
        if (GtkWindow* window = view->native_window("main"))
            if (auto* web = gtk_bin_get_child(GTK_BIN(window)))
                std::fprintf(stderr, "stuck at %s\n", webkit_web_view_get_title(WEBKIT_WEB_VIEW(web)));
        view->request_exit(3);
        return G_SOURCE_REMOVE;
    }, &view);
}

// The page drives this test: run() keeps this thread in the GTK loop while the router answers the
// page's calls, and the page's last call hands over everything it saw. The checks come after the
// loop has ended, on the saved report.
TEST(Bridge, PageCallsCoreAndHearsEventsInOrderFramesAreShutOut) {
    Session session;
    ASSERT_TRUE(session.display.ok());
    const auto& folder = session.folder;
    auto host = session.host();
    ASSERT_TRUE(host) << host.error();
    auto handle = (*host)->handle();

    // The first variable holds the answer the open dialog is to give, the same two paths the
    // report is checked against. The second names the file where opened URLs are noted, read back
    // at the end. Both are set before the page can make a call.
    setenv("CORVEXA_TEST_DIALOG", R"(["/tmp/a", "/tmp/b"])", 1);
    setenv("CORVEXA_TEST_LOG", (folder.path / "log").c_str(), 1);
    json report;
    // Counts how often the close hook is asked. The timer started in test_report polls it, and the
    // final checks expect exactly one.
    int close_asks = 0;
    (*host)->on_close_requested([&](app::CloseRequest& request) {
        ++close_asks;
        request.prevent();
    });
    // A GTK timer takes a single pointer, so the two things it needs are bundled here. The pair
    // lives in the test's own scope because the timer still reads it after the router and the
    // on_main callback have returned.
    auto close_state = std::make_pair(&close_asks, &handle);
    // Declared before the router, which captures it by reference and needs the window later. It
    // starts as a failure and is replaced by the real view before the loop runs, so the router
    // never sees the placeholder while answering the page.
    Result<std::unique_ptr<WebView>> view = fail("not created");
    (*host)->set_command_router([&](app::Invocation& inv) {
        if (inv.command == "test_echo") {
            inv.reply.ok(inv.args);
        } else if (inv.command == "test_emit") {
            // Emitting from a second thread checks that order holds across threads. The handle,
            // reply and count are captured by value because the router returns while the thread is
            // still working. The 200 chunks of two bytes have offsets 0 to 398 and make the 400
            // characters the page waits for.
            std::thread([handle, reply = inv.reply, count = inv.args["count"].get<int>()] {
                for (int i = 0; i < count; ++i) handle.emit("tick", i);
                // 200 contiguous chunks of "ab": the window may merge them, never lose or reorder.
                for (int i = 0; i < 200; ++i)
                    handle.emit("process-output", json{{"id", "p"}, {"data", "YWI="}, {"offset", 2 * i}});
                // The reply says only that everything was emitted. The page still waits for 1000
                // ticks and 400 characters before it goes on, so the test does not depend on the
                // reply arriving after the last event.
                reply.ok(nullptr);
            }).detach();
        } else if (inv.command == "test_report") {
            // Kept in the test's scope, so it can be checked once the loop has ended and the view
            // is gone.
            report = inv.args;
            inv.reply.ok(nullptr);
            // Last, the title bar's close button: the hook keeps the window, and the run goes on
            // until the test ends it.
            WebView::on_main([&] {
                // The close request can reach the hook after this callback has returned, so
                // exiting right here could end the run too early. The timer looks every 10 ms
                // whether the hook has run.
                gtk_window_close((*view)->native_window("main"));
                g_timeout_add(10, [](gpointer data) -> gboolean {
                    auto* state = static_cast<std::pair<int*, app::AppHandle*>*>(data);
                    // Zero means the hook has not been asked yet, so the timer stays. Should it
                    // never be asked, the minute limit ends the run with code 3.
                    if (*state->first == 0) return G_SOURCE_CONTINUE;
                    state->second->exit(0);
                    return G_SOURCE_REMOVE;
                }, &close_state);
            });
        } else {
            // False means the command is not handled here. For the page's "nope" call this ends in
            // the "Command nope not found" error checked below.
            return false;
        }
        return true;
    });

    view = WebView::create(*host, session.view(page_with(test_script)));
    ASSERT_TRUE(view) << view.error();
    (*host)->attach(view->get());
    register_framework_commands(**host, **view, [] {});
    end_after_a_minute(**view);
    const int code = (*view)->run();
    // Read after the loop has ended but before the view is destroyed, to see whether the prevented
    // close left the window in place.
    const auto labels_after_close = (*view)->window_labels();
    (*host)->shutdown();
    view->reset();

    ASSERT_EQ(code, 0) << "the page did not finish";
    EXPECT_EQ(report["present"], true);
    EXPECT_EQ(report["pageWebkit"], "undefined") << "no message handler may exist in the page's world";
    EXPECT_EQ(report["echo"], (json{{"x", {1, "\u00e9"}}}));
    EXPECT_EQ(report["nope"], "Command nope not found");
    // A fatal check, because the loop below indexes all 1000 entries. Each payload is the counter
    // it was emitted with, so entry i has to equal i; a lost, doubled or swapped tick shows at the
    // first index where it differs.
    ASSERT_EQ(report["ticks"].size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(report["ticks"][i], i) << "events out of order at " << i;
    // The page decodes each chunk by itself with atob and appends the result. Each piece "YWI="
    // ends in padding, so a merged chunk has to be encoded anew: two pieces put together as text,
    // "YWI=YWI=", would not decode.
    std::string expected_output;
    for (int i = 0; i < 200; ++i) expected_output += "ab";
    EXPECT_EQ(report["output"], expected_output);
    // A merged chunk keeps the offset of its first piece, so the first offset the page sees is 0
    // however many pieces were joined.
    EXPECT_EQ(report["firstOffset"], 0);
    ASSERT_EQ(report["frames"].size(), 2u);
    // The two frames may report in either order, so both are held to the same expectations and
    // neither is picked out by index.
    for (const auto& frame : report["frames"]) {
        EXPECT_EQ(frame["present"], false) << "a frame reached the bridge: " << frame.dump();
        EXPECT_EQ(frame["webkit"], "undefined");
    }

    // Framework commands through the permission check, answered by the GTK side.
    EXPECT_EQ(report["dialog"], (json{"/tmp/a", "/tmp/b"})) << "the test hook answers without a dialog";
    EXPECT_NE(report["badScheme"], "accepted");
    EXPECT_EQ(report["opened"], nullptr);
    const auto log = testing::read_file(folder.path / "log");
    EXPECT_NE(log.find("open https://example.org/\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("file:///etc/passwd"), std::string::npos) << "a refused URL must never reach the opener";
    EXPECT_EQ(report["clipboard"], "h\u00e9llo");
    EXPECT_EQ(report["overlay"], nullptr);
    // An image of 2 by 2 pixels with four bytes each needs 16 bytes, the number the accepted image
    // supplies. Three bytes do not fit the stated size.
    EXPECT_NE(report["badImage"], "accepted");
    EXPECT_EQ(report["theme"], "dark");
    EXPECT_EQ(report["pageDark"], true) << "the page's colour scheme follows the window's";
    EXPECT_EQ(report["systemTheme"], "light") << "null hands the choice back to the system (light here)";
    EXPECT_EQ(report["permission"], "granted");
    EXPECT_NE(report["closeFromMain"], "accepted") << "only the update window may close itself";
    // The page's own window|close was refused before it got to the hook. Had it come through as
    // well, the count would be 2.
    EXPECT_EQ(close_asks, 1);
    EXPECT_EQ(labels_after_close, std::vector<std::string>{"main"}) << "a prevented close keeps the window";
}

// The page's local storage lives in the data folder: a new view (a new start) finds it again.
TEST(Bridge, PageStorageSurvivesANewView) {
    Session session;
    ASSERT_TRUE(session.display.ok());
    // The script reads the old value before it writes the new one, so `before` tells what an
    // earlier view left behind and not what this one just stored.
    const std::string page = page_with(R"JS(
      const before = localStorage.getItem("kept");
      localStorage.setItem("kept", "yes");
      call("test_report", { before });
    )JS");
    // The first round finds an empty store, where getItem gives null. The second uses a new host
    // and view over the same session folder and has to find the "yes" written by the first.
    for (const json& expected : {json(nullptr), json("yes")}) {
        auto host = session.host();
        ASSERT_TRUE(host) << host.error();
        json report;
        (*host)->set_command_router([&, handle = (*host)->handle()](app::Invocation& inv) {
            if (inv.command != "test_report") return false;
            report = inv.args;
            inv.reply.ok(nullptr);
            handle.exit(0);
            return true;
        });
        auto view = WebView::create(*host, session.view(page));
        ASSERT_TRUE(view) << view.error();
        (*host)->attach(view->get());
        end_after_a_minute(**view);
        ASSERT_EQ((*view)->run(), 0);
        (*host)->shutdown();
        // The view is destroyed before the next round opens another one on the same data folder,
        // as with two starts of the application one after the other.
        view->reset();
        EXPECT_EQ(report["before"], expected);
    }
}

// A settings portal of our own on a private bus: the page follows the desktop's colour scheme at
// start and when it changes, until the application chooses one itself.
constexpr char portal_xml[] = R"XML(<node><interface name="org.freedesktop.portal.Settings">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface></node>)XML";

TEST(Bridge, PageFollowsTheDesktopColourScheme) {
    Session session;
    ASSERT_TRUE(session.display.ok());
    // With --nofork the bus stays this test's own child, and --print-address=1 sends its address
    // to standard output, which is read back from a "stdout-" file in the session folder.
    testing::ChildProcess bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                              {{"PATH", "/usr/bin:/bin"}}, session.folder.path);
    // The bus prints its address, a whole line, once it listens.
    std::string address;
    ASSERT_TRUE(testing::wait_until([&] {
        for (const auto& entry : std::filesystem::directory_iterator(session.folder.path))
            if (entry.path().filename().string().starts_with("stdout-")) address = testing::read_file(entry.path());
        // A file read halfway through the write could hold a cut-off address. The line feed marks
        // the line as complete.
        return address.ends_with('\n');
    })) << address;
    address.erase(address.find_last_not_of("\n") + 1);
    // Has to be set before the host and view are created, so that they look for the settings
    // portal on this private bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The portal gets a connection of its own instead of GIO's shared session connection. The
    // message bus flag makes it register with the bus and receive a unique name, without which it
    // could not ask for a well-known one.
    GDBusConnection* portal = g_dbus_connection_new_for_address_sync(
        address.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(portal);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(portal_xml, nullptr);
    // Whatever setting is asked for, the handler answers 1, which the page is expected to show as
    // dark in its first step. Calls are dispatched by this thread's main context, so they are
    // answered while the loop runs.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer) {
            // The real portal wraps the value in one more variant than the signal does.
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(1))));
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(portal, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    // The name is requested after the object is registered, so a client that finds the name also
    // finds the object behind it.
    GVariant* owned = g_dbus_connection_call_sync(portal, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
    ASSERT_TRUE(owned);
    g_variant_unref(owned);

    auto host = session.host();
    ASSERT_TRUE(host) << host.error();
    std::vector<json> steps;
    (*host)->set_command_router([&, handle = (*host)->handle()](app::Invocation& inv) {
        if (inv.command != "test_step") return false;
        // The number of steps received so far decides what happens next: after the first the
        // desktop changes, after the third the run ends.
        steps.push_back(inv.args);
        inv.reply.ok(nullptr);
        if (steps.size() == 1)  // the desktop turns light
            g_dbus_connection_emit_signal(portal, nullptr, "/org/freedesktop/portal/desktop",
                                          "org.freedesktop.portal.Settings", "SettingChanged",
                                          g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                        g_variant_new_uint32(2)),
                                          nullptr);
        if (steps.size() == 3) handle.exit(0);
        return true;
    });
    // The page moves on only when it has seen the expected scheme itself. It waits for dark from
    // the portal's first answer, then for light from the signal, then has the application choose
    // dark.
    auto view = WebView::create(*host, session.view(page_with(R"JS(
      const dark = () => matchMedia("(prefers-color-scheme: dark)").matches;
      const until = (test) => new Promise((resolve) => { const t = setInterval(() => { if (test()) { clearInterval(t); resolve(); } }, 10); });
      (async () => {
        await until(dark);
        await call("test_step", { dark: dark(), theme: await call("window|theme") });
        await until(() => !dark());
        await call("test_step", { dark: dark(), theme: await call("window|theme") });
        await call("app|set_app_theme", { theme: "dark" });
        await call("test_step", { dark: dark(), theme: await call("window|theme") });
      })();
    )JS")));
    ASSERT_TRUE(view) << view.error();
    (*host)->attach(view->get());
    register_framework_commands(**host, **view, [] {});
    end_after_a_minute(**view);
    const int code = (*view)->run();
    (*host)->shutdown();
    view->reset();
    g_dbus_node_info_unref(node);
    g_object_unref(portal);
    // The bus ends with this test, so a later test in the same process must not inherit its
    // address.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    // The page's waits have no limit, so a scheme that never arrives ends in the minute limit's
    // exit code 3.
    ASSERT_EQ(code, 0) << "the page never saw the desktop's scheme";
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0], (json{{"dark", true}, {"theme", "dark"}}));
    EXPECT_EQ(steps[1], (json{{"dark", false}, {"theme", "light"}}));
    EXPECT_EQ(steps[2]["theme"], "dark") << "the application's choice wins over the desktop's";
}

}  // namespace
}  // namespace corvexa::desktop
