// Commands that touch paths outside content controls, through a host started the way the
// application starts: a project whose .git/HEAD is a FIFO, a link to /dev/zero or a huge file, a
// picked file that is a FIFO, a device or a folder, and a desktop bus whose file manager never
// answers. None of them holds up the command thread: each answers at once, and the next command
// answers too. A command that would hang fails at the answer's ceiling.

#include <gtest/gtest.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/command_host.h"
#include "support/peer_process.h"
#include "support/test_files.h"

using namespace corvexa;
using corvexa::testing::json;

namespace {

namespace fs = std::filesystem;

class OutsideFilesTest : public test_support::StartedHostTest<> {
protected:
    // Any other command: it must answer while the tricky path sits in the file system.
    void expect_commands_still_answer() {
        auto settings = call("mcp_get_settings");
        EXPECT_TRUE(settings) << settings.error();
    }
};

TEST_F(OutsideFilesTest, AHeadThatCannotBeReadGivesNoBranchAtOnce) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& head)> make;
        std::optional<std::string> branch;
    };
    const std::vector<Row> rows = {
        {"fifo no writer opens", [](const fs::path& head) { ASSERT_EQ(::mkfifo(head.c_str(), 0600), 0); }, std::nullopt},
        {"link to /dev/zero", [](const fs::path& head) { fs::create_symlink("/dev/zero", head); }, std::nullopt},
        {"10 MB file", [](const fs::path& head) { corvexa::testing::write_file(head, std::string(10u << 20, 'a')); }, std::nullopt},
        {"ordinary HEAD", [](const fs::path& head) { corvexa::testing::write_file(head, "ref: refs/heads/main\n"); }, "main"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path project = home.path() / "projects" / row.name;
        fs::create_directories(project / ".git");
        row.make(project / ".git" / "HEAD");
        auto added = call("project_add", {{"path", project.string()}});
        ASSERT_TRUE(added) << added.error();
        std::optional<std::string> branch;
        if (added->contains("branch")) branch = (*added)["branch"].get<std::string>();
        EXPECT_EQ(branch, row.branch);
        auto listed = call("project_list");
        ASSERT_TRUE(listed) << listed.error();
        expect_commands_still_answer();
    }
}

TEST_F(OutsideFilesTest, PickedFilesThatAreNotRegularAreRefusedAtOnce) {
    const fs::path fifo = home.path() / "picked.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = home.path() / "picked-folder";
    fs::create_directories(folder);
    struct Row {
        fs::path path;
        std::string error;
    };
    const std::vector<Row> rows = {
        {fifo, "Not a regular file"},
        {"/dev/zero", "Not a regular file"},
        {folder, "Is a directory (os error 21)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.string());
        for (const char* command : {"read_text_file", "file_to_data_uri"}) {
            SCOPED_TRACE(command);
            auto read = call(command, {{"path", row.path.string()}});
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), row.error);
        }
        expect_commands_still_answer();
    }
}

// A file manager on a private session bus that takes every ShowItems call and never answers it.
class SilentFileManager {
public:
    explicit SilentFileManager(std::string address) : m_address(std::move(address)) {
        m_thread = std::thread([this] { run(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, corvexa::testing::kWaitLimit, [&] { return m_ready || m_failed; });
    }
    ~SilentFileManager() {
        if (m_context) {
            g_main_context_invoke(m_context, +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            }, m_loop);
        }
        m_thread.join();
    }
    [[nodiscard]] bool ready() {
        std::lock_guard lock(m_mutex);
        return m_ready;
    }
    // The URIs of the first call, once it has come (none at the ceiling).
    std::optional<std::vector<std::string>> first_call() {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, corvexa::testing::kWaitLimit, [&] { return !m_calls.empty(); })) return std::nullopt;
        return m_calls.front();
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SilentFileManager*>(data);
        std::vector<std::string> uris;
        if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(parameters, "(as&s)", &iter, &startup);
            for (const gchar* uri = nullptr; g_variant_iter_next(iter, "&s", &uri);) uris.emplace_back(uri);
            g_variant_iter_free(iter);
        }
        // Kept and never answered, as a hung file manager does.
        self->m_held.push_back(invocation);
        std::lock_guard lock(self->m_mutex);
        self->m_calls.push_back(std::move(uris));
        self->m_changed.notify_all();
    }

    void run() {
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        GError* error = nullptr;
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(m_address.c_str(), flags, nullptr, nullptr, &error);
        GDBusNodeInfo* node = nullptr;
        if (bus) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
                "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            guint32 outcome = 0;
            if (owned) {
                g_variant_get(owned, "(u)", &outcome);
                g_variant_unref(owned);
            }
            std::lock_guard lock(m_mutex);
            (outcome == 1 ? m_ready : m_failed) = true;
            m_changed.notify_all();
        } else {
            std::lock_guard lock(m_mutex);
            m_failed = true;
            m_changed.notify_all();
        }
        if (error) g_error_free(error);
        if (m_ready) g_main_loop_run(m_loop);
        for (auto* invocation : m_held) g_dbus_method_invocation_return_dbus_error(invocation, "org.test.Gone", "gone");
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (node) g_dbus_node_info_unref(node);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    std::string m_address;
    std::thread m_thread;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::vector<GDBusMethodInvocation*> m_held;  // touched on the service's thread only
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_failed = false;
    std::vector<std::vector<std::string>> m_calls;
};

// The environment is set before the host starts its threads, and kept for the whole test.
class PrivateBus {
public:
    PrivateBus() {
        corvexa::testing::write_file(m_dir.path() / "bus.conf",
                            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig><type>session</type><listen>unix:path=" + (m_dir.path() / "bus").string() +
                                "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                "<allow own=\"*\"/></policy></busconfig>\n");
        m_daemon.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + (m_dir.path() / "bus.conf").string(),
                                                  "--nofork", "--print-address"},
                         "guid=");
        address = "unix:path=" + (m_dir.path() / "bus").string();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // No desktop entries: the fallback (opening the folder) finds no program to start here.
        fs::create_directories(m_dir.path() / "no-apps");
        ::setenv("XDG_DATA_DIRS", (m_dir.path() / "no-apps").c_str(), 1);
    }
    std::string address;

private:
    corvexa::testing::TempDir m_dir;
    std::optional<test_support::PeerProcess> m_daemon;
};

class RevealTest : public test_support::StartedHostTest<> {
protected:
    PrivateBus bus;  // made before SetUp starts the host's threads
};

TEST_F(RevealTest, AFileManagerThatNeverAnswersCostsTheCommandNothing) {
    SilentFileManager manager(bus.address);
    ASSERT_TRUE(manager.ready()) << "the stand-in file manager did not take its name on the private bus";
    const fs::path file = home.path() / "shown.png";
    corvexa::testing::write_file(file, "png");

    // The bus's own time-out for the request is longer than the answer's ceiling: a command that
    // waited for the file manager would not answer in time.
    auto revealed = call("reveal_in_dir", {{"path", file.string()}});
    ASSERT_TRUE(revealed) << revealed.error();
    EXPECT_TRUE(revealed->is_null());

    auto uris = manager.first_call();
    ASSERT_TRUE(uris) << "the request never reached the file manager";
    ASSERT_EQ(uris->size(), 1u);
    EXPECT_EQ((*uris)[0], "file://" + file.string());

    // The request is still unanswered; other commands answer meanwhile, another reveal included.
    auto listed = call("project_list");
    EXPECT_TRUE(listed) << listed.error();
    auto again = call("reveal_in_dir", {{"path", file.string()}});
    EXPECT_TRUE(again) << again.error();
}

}  // namespace
