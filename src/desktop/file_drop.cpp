#include "desktop/file_drop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

namespace corvexa::desktop {
namespace {

using json = nlohmann::ordered_json;

constexpr char drop_event[] = "drag-drop";

struct DropState {
    DropSink sink;
    bool inside = false;     // enter was reported, leave not yet
    bool requested = false;  // the paths of this drag were asked for
    bool dropping = false;   // the paths asked for belong to a drop
    int x = 0, y = 0;
    guint pending_leave = 0;
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool carries_files(GtkWidget* widget, GdkDragContext* context) {
    // A drag that starts inside the application (a link, a selection) is the page's own business.
    if (gtk_drag_get_source_widget(context)) return false;
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(targets, uri_list(), 0, 0);
    const bool files = gtk_drag_dest_find_target(widget, context, targets) != GDK_NONE;
    gtk_target_list_unref(targets);
    return files;
}

json position(GtkWidget* widget, int x, int y) {
    const int scale = gtk_widget_get_scale_factor(widget);
    return {{"x", x * scale}, {"y", y * scale}};
}

// GTK reports a leave right before every drop; the leave is only reported when no drop follows.
gboolean report_leave(gpointer data) {
    auto* state = static_cast<DropState*>(data);
    state->pending_leave = 0;
    if (state->inside && !state->dropping) {
        state->inside = false;
        state->requested = false;
        state->sink(drop_event, json{{"type", "leave"}});
    }
    return G_SOURCE_REMOVE;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* state = static_cast<DropState*>(data);
    if (!carries_files(widget, context)) return FALSE;
    if (state->pending_leave) {
        g_source_remove(state->pending_leave);
        state->pending_leave = 0;
    }
    state->x = x;
    state->y = y;
    if (!state->requested) {
        state->requested = true;
        state->dropping = false;
        gtk_drag_get_data(widget, context, uri_list(), time);
    } else if (state->inside) {
        state->sink(drop_event, json{{"type", "over"}, {"position", position(widget, x, y)}});
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* state = static_cast<DropState*>(data);
    if (!carries_files(widget, context)) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (!state->pending_leave) state->pending_leave = g_idle_add(report_leave, state);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* state = static_cast<DropState*>(data);
    if (!carries_files(widget, context)) return FALSE;
    state->dropping = true;
    state->x = x;
    state->y = y;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
    auto* state = static_cast<DropState*>(data);
    if (gtk_selection_data_get_target(selection) != uri_list() || !state->requested) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (gtk_selection_data_get_length(selection) < 0) {
        // The source did not deliver (it went away, or answered too late): an enter is asked for
        // again on the next motion; a drop is over without files.
        state->requested = false;
        if (state->dropping) {
            gtk_drag_finish(context, FALSE, FALSE, time);
            state->dropping = false;
            if (std::exchange(state->inside, false)) state->sink(drop_event, json{{"type", "leave"}});
        }
        return;
    }
    json paths = json::array();
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** uri = uris; *uri; ++uri)
            if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                paths.push_back(path);
                g_free(path);
            }
        g_strfreev(uris);
    }
    json payload = {{"type", state->dropping ? "drop" : "enter"},
                    {"paths", paths},
                    {"position", position(widget, state->x, state->y)}};
    if (state->dropping) {
        gtk_drag_finish(context, TRUE, FALSE, time);
        state->inside = false;
        state->requested = false;
        state->dropping = false;
        state->sink(drop_event, payload);
    } else if (!state->inside) {
        state->inside = true;
        state->sink(drop_event, payload);
    }
}

}  // namespace

void attach_file_drop(WebKitWebView* view, DropSink sink) {
    auto* state = new DropState{std::move(sink)};
    // Connected before WebKit's own class handlers run, which is what lets these take file drags.
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
    g_object_set_data_full(G_OBJECT(view), "corvexa-file-drop", state, [](gpointer data) {
        auto* state = static_cast<DropState*>(data);
        if (state->pending_leave) g_source_remove(state->pending_leave);
        delete state;
    });
}

}  // namespace corvexa::desktop
