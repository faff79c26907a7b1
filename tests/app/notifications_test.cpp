/*
 * Tests the toast notifications end to end on Linux: which targets are kept, which icon and
 * desktop entry are written, and what a shown toast and a click on it produce. The file tests work
 * in a temporary folder, while the last test talks D-Bus to a server it runs itself. There a
 * command goes through the dispatcher, reaches the fake server as a Notify call, and the server's
 * ActionInvoked signal comes back as an event on the app's backend. That path needs its parts in
 * order: the private bus first, then the server that owns the notification name, then a thread
 * iterating the default GLib context, and the app last.
 */
#include "app/notifications.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/notification_icon.h"
#include "support/app_fixture.h"

namespace corvexa::app {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an error here.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The length is passed along with the pointer because PNG data contains zero bytes, at which a
// plain C string would end.
std::string embedded_icon() {
    auto bytes = notification_icon_png();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(NotificationTarget, BlankMeansNoneAndTextIsKeptUntrimmed) {
    struct Row {
        std::optional<std::string> given;
        std::optional<std::string> kept;
    };
    // Whitespace alone counts as blank, but whitespace around text stays: "  session-1  " must
    // come back with both of its spaces on either side, since the target is returned to the caller
    // on a click.
    const std::vector<Row> rows = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
        {"session-1", "session-1"},
        {"  session-1  ", "  session-1  "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given.value_or("<none>"));
        EXPECT_EQ(notifications::kept_target(row.given), row.kept);
    }
}

class ToastIdentityTest : public ::testing::Test {
protected:
    // Builds the same paths on each call within a test, so a second registration meets the files
    // of the first. The executable's folder has a space in it on purpose: it makes the quotes
    // around the path in the entry's Exec line matter.
    notifications::ToastIdentity identity() const {
        return {.identifier = "com.corvexa.app",
                .display_name = "Corvexa",
                .data_dir = dir.path() / "data" / "com.corvexa.app",
                .applications_dir = dir.path() / "data" / "applications",
                .executable = "/opt/corvexa dir/corvexa"};
    }
    testing::TempDir dir;
};

TEST_F(ToastIdentityTest, WritesTheIconAndTheDesktopEntry) {
    ASSERT_TRUE(notifications::register_toast_identity(identity()));
    fs::path icon = identity().data_dir / "notification-icon.png";
    EXPECT_EQ(read_file(icon), embedded_icon());
    EXPECT_EQ(read_file(identity().applications_dir / "com.corvexa.app.desktop"),
              "[Desktop Entry]\nType=Application\nName=Corvexa\nIcon=" + icon.string() +
                  "\nExec=\"/opt/corvexa dir/corvexa\"\nNoDisplay=true\n");
    EXPECT_EQ(notifications::toast_app_id(), std::optional<std::string>("com.corvexa.app"));
}

TEST_F(ToastIdentityTest, TheIconIsRewrittenOnlyWhenItsBytesDiffer) {
    ASSERT_TRUE(notifications::register_toast_identity(identity()));
    fs::path icon = identity().data_dir / "notification-icon.png";
    auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);

    // Dating the file a day back makes a rewrite visible: a write would set the time to now,
    // however coarse the file system's clock is.
    fs::last_write_time(icon, long_ago);
    ASSERT_TRUE(notifications::register_toast_identity(identity()));
    EXPECT_EQ(fs::last_write_time(icon), long_ago) << "identical bytes must leave the file alone";

    const std::string original = embedded_icon();
    // One byte short, one byte long, and the right length with other content: a check of the size
    // alone would miss the last, and a check of just the common prefix would miss the first two.
    for (const std::string& other : {original.substr(0, original.size() - 1), original + "x",
                                     std::string(original.size(), '\0')}) {
        // The temporary stream is closed at the end of this statement, so the old date set next is
        // not overwritten by a late flush.
        std::ofstream(icon, std::ios::binary | std::ios::trunc) << other;
        fs::last_write_time(icon, long_ago);
        ASSERT_TRUE(notifications::register_toast_identity(identity()));
        EXPECT_EQ(read_file(icon), original);
        EXPECT_NE(fs::last_write_time(icon), long_ago);
    }
}

TEST_F(ToastIdentityTest, AFolderThatCannotBeCreatedIsAnError) {
    auto blocked = identity();
    fs::create_directories(dir.path() / "data");
    // A regular file already holds the name of the applications folder, so creating that folder
    // must fail whatever rights the test runs with. Its parent has to exist first for the file to
    // be written.
    std::ofstream(dir.path() / "data" / "applications") << "a file where the folder belongs";
    auto registered = notifications::register_toast_identity(blocked);
    EXPECT_FALSE(registered);
}

TEST(ToastIdentityOfApp, UsesTheProductNameOrCorvexa) {
    TestApp named(testing::test_context("Corvexa Preview"));
    EXPECT_EQ(notifications::identity_of(named.handle).display_name, "Corvexa Preview");
    // An empty product name falls back to "Corvexa", while the identifier and the folders do not
    // depend on the name.
    TestApp unnamed(testing::test_context(""));
    auto identity = notifications::identity_of(unnamed.handle);
    EXPECT_EQ(identity.display_name, "Corvexa");
    EXPECT_EQ(identity.identifier, "com.corvexa.app");
    EXPECT_EQ(identity.applications_dir, unnamed.dir.path() / "data" / "applications");
}

// ---- a notification service of our own on a private session bus ----------------------------

constexpr const char* kServerXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// One recorded Notify call. The strings are copies, because those read from the D-Bus message live
// no longer than the message does.
struct Shown {
    std::uint32_t id;
    std::string app_name;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    // Taken from the "desktop-entry" hint; stays empty when the client sends none.
    std::string desktop_entry;
};

// Owns org.freedesktop.Notifications on the given bus from its own thread and main context, and
// records every Notify call; `click` emits ActionInvoked for a notification as a server would.
class FakeNotificationServer {
public:
    explicit FakeNotificationServer(std::string address) : m_address(std::move(address)) {
        // The thread starts in the constructor's body and not in the initializer list: the mutex,
        // the condition and the list are declared after m_thread, and run() needs them
        // constructed.
        m_thread = std::thread([this] { run(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, testing::kWaitLimit, [this] { return m_ready; });
    }
    // Ending the loop lets run() close the connection on its own thread. The join must come before
    // the members go, since that thread uses them until it returns.
    ~FakeNotificationServer() {
        if (m_loop) g_main_loop_quit(m_loop);
        m_thread.join();
    }
    // m_ready says that the setup has ended, not that it worked; a failed connection leaves
    // m_connection null.
    [[nodiscard]] bool ready() const { return m_ready && m_connection != nullptr; }

    // Waits until that many toasts have been shown in total and returns the last of them, so 2
    // gives the second toast even if the first was read before. The count starts at 1; nullopt
    // means the time ran out.
    std::optional<Shown> wait_shown(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, testing::kWaitLimit, [&] { return m_shown.size() >= count; });
        if (m_shown.size() < count) return std::nullopt;
        return m_shown[count - 1];
    }

    // The "default" key is the action a server reports for a click on the toast itself. The flush
    // sends the signal out before the call returns.
    void click(std::uint32_t id) {
        g_dbus_connection_emit_signal(m_connection, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
        g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
    }

private:
    void run() {
        GMainContext* context = g_main_context_new();
        // GDBus delivers method calls to the context that is the thread's default when the object
        // is registered. Without this push, on_call would wait on the global default context and
        // not on this thread's loop.
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        m_connection = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (m_connection != nullptr) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeNotificationServer::on_call, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so a client that finds the
            // name's owner also finds the object behind it.
            g_dbus_connection_register_object(m_connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GVariant* owned = g_dbus_connection_call_sync(
                m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            if (owned) g_variant_unref(owned);
        }
        g_clear_error(&error);
        {
            std::lock_guard lock(m_mutex);
            // Set after a failed connection too, so the constructor stops waiting at once and
            // ready() reports the failure.
            m_ready = true;
        }
        m_changed.notify_all();
        if (m_connection != nullptr) g_main_loop_run(m_loop);
        if (m_connection != nullptr) {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeNotificationServer*>(data);
        std::string name = method;
        if (name == "GetCapabilities") {
            // Advertising "actions" tells clients that this server can report a click; the array
            // ends in nullptr because the ^as format reads up to it.
            const char* caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "corvexa", "1", "1.2"));
        } else if (name == "CloseNotification") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "Notify") {
            const char *app_name, *icon, *summary, *body;
            std::uint32_t replaces;
            GVariantIter* actions;
            GVariant* hints;
            std::int32_t timeout;
            // The &s strings are borrowed from the message and must not be freed, but the iterator
            // and the hints are owned here and are released below.
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions,
                          &hints, &timeout);
            Shown shown{.id = 0, .app_name = app_name, .icon = icon, .summary = summary, .body = body, .actions = {}, .desktop_entry = {}};
            const char* action;
            while (g_variant_iter_next(actions, "&s", &action)) shown.actions.emplace_back(action);
            g_variant_iter_free(actions);
            const char* entry = nullptr;
            if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) shown.desktop_entry = entry;
            g_variant_unref(hints);
            {
                std::lock_guard lock(self->m_mutex);
                // Ids count up from 1 in the order of arrival, so the second toast has id 2. Zero
                // is never given out, as the notification protocol does not allow it as an id.
                shown.id = static_cast<std::uint32_t>(self->m_shown.size() + 1);
                self->m_shown.push_back(shown);
            }
            self->m_changed.notify_all();
            // The toast is recorded before this reply goes out, so a waiting test can wake while
            // the client does not know the id yet.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
        } else {
            // An unknown method still gets an answer; without one the caller would wait for its
            // timeout.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    std::string m_address;
    std::thread m_thread;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_connection = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    std::vector<Shown> m_shown;
};

// A private session bus for this test binary, so no desktop's notification service is touched.
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        // With --fork the started process exits once the daemon runs in the background, so pclose
        // does not wait for the daemon and its printed pid is the way to stop it. The address is
        // read from the first line and the pid from the second.
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (out == nullptr) return;
        char line[512];
        if (std::fgets(line, sizeof line, out)) m_address = std::string(line, std::strcspn(line, "\n"));
        if (std::fgets(line, sizeof line, out)) m_pid = std::atoi(line);
        ::pclose(out);
        // Replaces the desktop's address for the whole process, so it has to happen before
        // anything connects to the session bus.
        if (!m_address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    }
    ~PrivateSessionBus() {
        // The guard matters: kill with pid 0 would signal the test's own process group, and 0 is
        // what remains when no pid was read.
        if (m_pid > 0) ::kill(m_pid, SIGTERM);
    }
    [[nodiscard]] const std::string& address() const { return m_address; }

private:
    std::string m_address;
    int m_pid = 0;
};

// The click arrives on the GLib default main context, which the window's GTK loop iterates; here
// a thread of the test does.
class DefaultContextLoop {
public:
    DefaultContextLoop() : m_loop(g_main_loop_new(nullptr, FALSE)) {
        m_thread = std::thread([this] { g_main_loop_run(m_loop); });
    }
    ~DefaultContextLoop() {
        // The callback takes the loop as its argument because a lambda that captures cannot become
        // the plain function pointer GLib expects. The loop is released after the join, when the
        // thread no longer uses it.
        g_main_context_invoke(nullptr, +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
    }

private:
    GMainLoop* m_loop;
    std::thread m_thread;
};

// The server sees Notify before the client has read its answer (the notification's id), and a
// click that arrives in between is one the client cannot match yet; a user clicks later, so the
// test clicks again until the event arrives.
std::vector<testing::RecordedEvent> click_until_events(FakeNotificationServer& server, TestApp& app,
                                                       std::uint32_t id, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + testing::kWaitLimit;
    std::vector<testing::RecordedEvent> events;
    while (std::chrono::steady_clock::now() < deadline) {
        server.click(id);
        // The count is the total since the app started, not the new events of this round: for the
        // second toast the caller asks for 2 and reads index 1. On a timeout the shorter list is
        // returned, and the caller's size check fails.
        events = app.backend.wait_events(count, std::chrono::milliseconds(100));
        if (events.size() >= count) break;
    }
    return events;
}

TEST(ShowNotification, ShowsTheToastAndAClickEmitsTheTarget) {
    // Locals are destroyed in reverse order, so the app goes first and the daemon outlives
    // everything that is connected to it.
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.ready());
    DefaultContextLoop loop;

    TestApp app;
    ASSERT_TRUE(notifications::register_app_user_model_id(app.handle));
    Dispatcher dispatcher;
    register_notification_commands(dispatcher);
    // The result comes through the reply object and not from dispatch, whose return value is
    // checked separately.
    auto call = [&](json args) {
        testing::Answer answer;
        Invocation inv = testing::invocation("show_notification", std::move(args), answer.reply());
        EXPECT_TRUE(dispatcher.dispatch(app.handle, inv));
        return answer.get();
    };

    EXPECT_EQ(call({{"title", "Agent waiting"}, {"body", "Session 1 needs input"}, {"target", "  session-1 "}}),
              json({{"clickEvents", true}}));
    auto shown = server.wait_shown(1);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->summary, "Agent waiting");
    EXPECT_EQ(shown->body, "Session 1 needs input");
    EXPECT_EQ(shown->app_name, "Corvexa");
    EXPECT_EQ(shown->desktop_entry, "com.corvexa.app");
    EXPECT_EQ(shown->icon, (app.handle.data_dir() / "notification-icon.png").string());
    // Actions arrive as a flat list of key and label pairs, so a single action already makes two
    // strings, the key first.
    ASSERT_GE(shown->actions.size(), 2u);
    EXPECT_EQ(shown->actions[0], "default");

    auto events = click_until_events(server, app, shown->id, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "notification-activated");
    // The target comes back with its spaces, and the click also focuses the main window.
    EXPECT_EQ(events[0].payload, json({{"target", "  session-1 "}}));
    EXPECT_EQ(app.backend.focused(), std::vector<std::string>{"main"});

    // A blank target is none, and the second toast's click carries its own (null) target.
    EXPECT_EQ(call({{"title", "Done"}, {"body", "b"}, {"target", "   "}}), json({{"clickEvents", true}}));
    auto second = server.wait_shown(2);
    ASSERT_TRUE(second);
    events = click_until_events(server, app, second->id, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload, json({{"target", nullptr}}));

    // A missing key is answered with an error that names both the key and the command.
    EXPECT_EQ(call({{"title", "t"}}),
              Result<json>(fail("invalid args `body` for command `show_notification`: command show_notification "
                                "missing required key body")));
}

}  // namespace
}  // namespace corvexa::app
