/*
 * Carries each download of a web context from its start to its outcome. Starting one creates a
 * state that the later signals share: the destination step stores the name in it and asks the
 * user, the answer sets a path or cancels, and the closing signals tell the sink. The dialog does
 * not block, so an extra reference keeps the download alive until the user answers. A cancel by
 * the user is not reported to the sink.
 */
#include "desktop/downloads.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "desktop/chooser_start.h"
#include "desktop/test_hooks.h"

namespace corvexa::desktop {
namespace {

using json = nlohmann::ordered_json;

// One per download, created in `on_download_started` and deleted by a weak reference when the
// download object goes away. `name` stays empty until the destination is decided.
struct DownloadState {
    DownloadSink sink;
    std::string name;
    bool failed = false;
};

// Answers the download with the place the user chose, or cancels it (nothing is written then).
void settle(WebKitDownload* download, const std::string& destination) {
    if (destination.empty()) return webkit_download_cancel(download);
    // The dialog asked before replacing a file.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, destination.c_str());
}

// An accepted dialog without a local path leaves `chosen` empty and so cancels like a dismissed
// one. The download's extra reference is dropped after `settle`, which still needs it.
void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* download = static_cast<WebKitDownload*>(data);
    std::string chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = path;
            g_free(path);
        }
    }
    settle(download, chosen);
    g_object_unref(download);
    g_object_unref(dialog);
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    // The suggestion is cut to its last component, "a/b.txt" to "b.txt", and a missing or empty
    // one becomes "download". Both branches return memory for `g_free`.
    gchar* base = suggested && *suggested ? g_path_get_basename(suggested) : g_strdup("download");
    state->name = base;
    g_free(base);
    if (auto canned = test_hooks::dialog_answer()) {
        test_hooks::log("download " + state->name);
        const auto given = nlohmann::json::parse(*canned, nullptr, false);
        // Text that is not JSON parses to a discarded value, which is no string, so it cancels as
        // null does.
        settle(download, given.is_string() ? given.get<std::string>() : std::string());
        return TRUE;
    }
    GtkWindow* parent = nullptr;
    if (WebKitWebView* view = webkit_download_get_web_view(download)) {
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        // A view not placed in a window is its own top level, hence the check; the dialog then has
        // no parent.
        if (GTK_IS_WINDOW(top)) parent = GTK_WINDOW(top);
    }
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, downloads_folder().c_str());
    gtk_file_chooser_set_current_name(chooser, state->name.c_str());
    // The engine holds the download until a destination is set or it is cancelled.
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), g_object_ref(download));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    // Set before the check for a cancel: the engine emits "finished" after "failed" too, and
    // `on_finished` must stay silent in both cases.
    state->failed = true;
    // A cancelled dialog is the user's choice, not a failure to report.
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
    const std::string message = error ? error->message : "unknown error";
    test_hooks::log("download failed " + message);
    g_printerr("%s\n", fmt::format("Download of {} failed: {}", state->name, message).c_str());
    state->sink("download-failed", json{{"name", state->name}, {"error", message}});
}

void on_finished(WebKitDownload* download, gpointer data) {
    auto* state = static_cast<DownloadState*>(data);
    if (state->failed) return;
    const char* destination = webkit_download_get_destination(download);
    std::string path = destination ? destination : "";
    // Older engines answer a file URI here.
    if (path.starts_with("file://")) {
        if (char* local = g_filename_from_uri(path.c_str(), nullptr, nullptr)) {
            path = local;
            g_free(local);
        }
    }
    test_hooks::log("download finished " + path);
    state->sink("download-finished", json{{"name", state->name}, {"path", path}});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* sink = static_cast<DownloadSink*>(data);
    auto* state = new DownloadState{*sink, {}, false};
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);
    g_object_weak_ref(G_OBJECT(download), [](gpointer data, GObject*) { delete static_cast<DownloadState*>(data); }, state);
}

}  // namespace

void attach_downloads(WebKitWebContext* context, DownloadSink sink) {
    // The sink belongs to the signal connection, whose destroy notice deletes it. Each download
    // copies it, so a running one does not depend on that connection.
    auto* kept = new DownloadSink(std::move(sink));
    g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started), kept,
                          [](gpointer data, GClosure*) { delete static_cast<DownloadSink*>(data); }, GConnectFlags(0));
}

}  // namespace corvexa::desktop
