#include "desktop/clipboard_files.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/webview.h"

namespace corvexa::desktop {
namespace fs = std::filesystem;

namespace {

constexpr const char* kCopiedFiles = "x-special/gnome-copied-files";

using Done = std::function<void(std::vector<fs::path>)>;

// A file URI of this machine; one naming another host ("file://server/x") is no local file, even
// though its path part may happen to exist here.
std::optional<fs::path> local_path(const char* uri) {
    gchar* host = nullptr;
    gchar* name = g_filename_from_uri(uri, &host, nullptr);
    const bool local = name && (!host || g_ascii_strcasecmp(host, "localhost") == 0);
    std::optional<fs::path> path;
    if (local) path.emplace(name);
    g_free(host);
    g_free(name);
    return path;
}

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// The clipboard as read over a connection of our own to the display: the engine reads a pasted
// image over the window's connection, and an owner that sends a large image in pieces (one reader
// at a time) leaves a second read on that connection waiting for pieces that never come.
GtkClipboard* image_clipboard() {
    static GdkDisplay* const display = [] {
        GdkDisplay* shown = gdk_display_get_default();
        GdkDisplay* own = shown ? gdk_display_open(gdk_display_get_name(shown)) : nullptr;
        return own ? own : shown;
    }();
    return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

void request_uris(Done done) {
    gtk_clipboard_request_uris(
        clipboard(),
        [](GtkClipboard*, gchar** uris, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            std::vector<fs::path> paths;
            for (gchar** uri = uris; uri && *uri; ++uri) {
                if (auto path = local_path(*uri)) paths.push_back(std::move(*path));
            }
            (*done)(std::move(paths));
        },
        new Done(std::move(done)));
}

void request_copied_files(Done done) {
    gtk_clipboard_request_contents(
        clipboard(), gdk_atom_intern_static_string(kCopiedFiles),
        [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            const guchar* bytes = selection ? gtk_selection_data_get_data(selection) : nullptr;
            const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
            if (!bytes || length <= 0) return (*done)({});
            (*done)(paths_of_copied_files(std::string_view(reinterpret_cast<const char*>(bytes),
                                                           static_cast<std::size_t>(length))));
        },
        new Done(std::move(done)));
}

}  // namespace

std::vector<fs::path> paths_of_copied_files(std::string_view content) {
    std::vector<fs::path> paths;
    bool first = true;
    while (!content.empty()) {
        auto end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool action = first && (line == "copy" || line == "cut");
        first = false;
        if (action || line.empty()) continue;
        if (auto path = local_path(std::string(line).c_str())) paths.push_back(std::move(*path));
    }
    return paths;
}

void request_clipboard_files(Done done) {
    // One round trip for the offered formats first, so text on the clipboard costs no second one.
    gtk_clipboard_request_targets(
        clipboard(),
        [](GtkClipboard*, GdkAtom* targets, gint count, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            const GdkAtom copied = gdk_atom_intern_static_string(kCopiedFiles);
            for (gint i = 0; i < count; ++i) {
                if (targets[i] == copied) return request_copied_files(std::move(*done));
            }
            if (targets && gtk_targets_include_uri(targets, count)) return request_uris(std::move(*done));
            (*done)({});
        },
        new Done(std::move(done)));
}

void request_clipboard_image(std::function<void(std::optional<std::string>)> done) {
    using Image = std::function<void(std::optional<std::string>)>;
    gtk_clipboard_request_targets(
        image_clipboard(),
        [](GtkClipboard*, GdkAtom* targets, gint count, gpointer data) {
            std::unique_ptr<Image> done(static_cast<Image*>(data));
            const GdkAtom copied = gdk_atom_intern_static_string(kCopiedFiles);
            const GdkAtom png = gdk_atom_intern_static_string("image/png");
            bool has_png = false;
            for (gint i = 0; i < count; ++i) {
                // Text or a file list beside the image is what the paste is about.
                if (targets[i] == copied) return (*done)(std::nullopt);
                has_png = has_png || targets[i] == png;
            }
            if (!targets || gtk_targets_include_text(targets, count) || gtk_targets_include_uri(targets, count))
                return (*done)(std::nullopt);
            // A PNG is taken as its owner wrote it; another image format is read as a picture and
            // written as a PNG.
            if (has_png) {
                return gtk_clipboard_request_contents(
                    image_clipboard(), png,
                    [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
                        std::unique_ptr<Image> done(static_cast<Image*>(data));
                        const guchar* bytes = selection ? gtk_selection_data_get_data(selection) : nullptr;
                        const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
                        if (!bytes || length <= 0) return (*done)(std::nullopt);
                        (*done)(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
                    },
                    done.release());
            }
            if (!gtk_targets_include_image(targets, count, FALSE)) return (*done)(std::nullopt);
            gtk_clipboard_request_image(
                image_clipboard(),
                [](GtkClipboard*, GdkPixbuf* picture, gpointer data) {
                    std::unique_ptr<Image> done(static_cast<Image*>(data));
                    gchar* buffer = nullptr;
                    gsize size = 0;
                    if (!picture || !gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", nullptr, nullptr))
                        return (*done)(std::nullopt);
                    std::string bytes(buffer, size);
                    g_free(buffer);
                    (*done)(std::move(bytes));
                },
                done.release());
        },
        new Image(std::move(done)));
}

namespace {

// Asks on the main thread and waits at most `bound` for the answer; `fallback` when none came.
template <class T, class Request>
T wait_on_main(Request request, std::chrono::milliseconds bound, T fallback) {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<T> value;
    };
    auto waiter = std::make_shared<Waiter>();
    WebView::on_main([waiter, request] {
        request([waiter](T value) {
            std::lock_guard lock(waiter->mutex);
            waiter->value = std::move(value);
            waiter->answered.notify_all();
        });
    });
    std::unique_lock lock(waiter->mutex);
    if (!waiter->answered.wait_for(lock, bound, [&] { return waiter->value.has_value(); })) return fallback;
    return std::move(*waiter->value);
}

}  // namespace

std::vector<fs::path> wait_for_clipboard_files(std::chrono::milliseconds bound) {
    return wait_on_main<std::vector<fs::path>>([](Done done) { request_clipboard_files(std::move(done)); }, bound, {});
}

std::optional<std::string> wait_for_clipboard_image(std::chrono::milliseconds bound) {
    return wait_on_main<std::optional<std::string>>(
        [](std::function<void(std::optional<std::string>)> done) { request_clipboard_image(std::move(done)); }, bound,
        std::nullopt);
}

}  // namespace corvexa::desktop
