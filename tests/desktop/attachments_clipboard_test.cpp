// The desktop clipboard's file list under a private X server: what a file manager's copy offers,
// read the way the attachment command reads it (from another thread, waiting on the GTK loop).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/clipboard_files.h"
#include "support/wait_until.h"
#include "support/x_display.h"

using namespace corvexa;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// What the clipboard owner hands out, per offered format.
struct Offer {
    std::string copied_files;       // "x-special/gnome-copied-files", empty: not offered
    std::vector<std::string> uris;  // "text/uri-list", empty: not offered
};

void answer_offer(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    const auto* offer = static_cast<const Offer*>(data);
    if (info == 0) {
        gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                               reinterpret_cast<const guchar*>(offer->copied_files.data()),
                               static_cast<gint>(offer->copied_files.size()));
        return;
    }
    std::vector<gchar*> uris;
    for (const auto& uri : offer->uris) uris.push_back(const_cast<gchar*>(uri.c_str()));
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(selection, uris.data());
}

class GtkClipboardFiles : public ::testing::Test {
protected:
    // GTK keeps its first display for the life of the process, so the tests of one process share
    // one X server.
    static corvexa::testing::XDisplay& shared_display() {
        static corvexa::testing::XDisplay display;
        return display;
    }

    void SetUp() override {
        if (!display.ok()) GTEST_SKIP() << "no X server (Xvfb) to run under";
        ::setenv("DISPLAY", display.name().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK cannot open " << display.name();
    }

    void offer(const Offer& what) {
        m_offer = what;
        std::vector<GtkTargetEntry> targets;
        if (!what.copied_files.empty())
            targets.push_back({const_cast<gchar*>("x-special/gnome-copied-files"), 0, 0});
        if (!what.uris.empty()) targets.push_back({const_cast<gchar*>("text/uri-list"), 0, 1});
        ASSERT_TRUE(gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets.data(),
                                                static_cast<guint>(targets.size()), answer_offer, nullptr, &m_offer));
    }

    // Reads from a second thread while this one runs the loop, as the command thread and the GTK
    // thread of the application do. The reader starts from inside the running loop: only then does
    // this thread own the loop's context, so the request is queued to it rather than run in place.
    std::vector<fs::path> read(std::chrono::milliseconds bound = corvexa::testing::kWaitLimit) {
        struct Run {
            GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
            std::chrono::milliseconds bound{};
            std::vector<fs::path> paths;
            std::thread reader;
        } run;
        run.bound = bound;
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* run = static_cast<Run*>(data);
                run->reader = std::thread([run] {
                    run->paths = desktop::wait_for_clipboard_files(run->bound);
                    g_main_loop_quit(run->loop);
                });
                return G_SOURCE_REMOVE;
            },
            &run);
        g_main_loop_run(run.loop);
        run.reader.join();
        g_main_loop_unref(run.loop);
        return run.paths;
    }

    corvexa::testing::XDisplay& display = shared_display();
    Offer m_offer;
};

TEST_F(GtkClipboardFiles, CopiedFilesComeFirstThenTheUriList) {
    offer({"copy\nfile:///home/me/a%20b.png\nfile:///home/me/c.txt", {"file:///other"}});
    EXPECT_EQ(read(), (std::vector<fs::path>{"/home/me/a b.png", "/home/me/c.txt"}));

    offer({"", {"file:///tmp/x.png", "https://example.org/y.png", "file:///tmp/z"}});
    EXPECT_EQ(read(), (std::vector<fs::path>{"/tmp/x.png", "/tmp/z"}));
}

TEST_F(GtkClipboardFiles, TextOrNothingGivesNoFiles) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "/tmp/looks-like-a-path", -1);
    EXPECT_EQ(read(), std::vector<fs::path>{});
    gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    EXPECT_EQ(read(), std::vector<fs::path>{});
}

TEST_F(GtkClipboardFiles, ALoopThatDoesNotAnswerInTimeGivesNoFiles) {
    offer({"copy\nfile:///tmp/a", {}});
    // This thread holds the loop but does not run it while the reader waits.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    std::vector<fs::path> late{"unset"};
    std::thread([&] { late = desktop::wait_for_clipboard_files(50ms); }).join();
    g_main_context_release(nullptr);
    EXPECT_EQ(late, std::vector<fs::path>{});
    EXPECT_EQ(read(), std::vector<fs::path>{"/tmp/a"});
}

}  // namespace
