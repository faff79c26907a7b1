// The floor of the start-up benchmark: a bare GTK window with a WebKit view and a one-line page,
// nothing else. Writes "loaded floor <monotonic µs>" to $CORVEXA_TEST_LOG when the page has loaded,
// in the same form as the application, and runs until SIGTERM.

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         if (const char* path = std::getenv("CORVEXA_TEST_LOG"))
                             if (FILE* file = std::fopen(path, "a")) {
                                 std::fprintf(file, "loaded floor %lld\n", static_cast<long long>(g_get_monotonic_time()));
                                 std::fclose(file);
                             }
                     }),
                     nullptr);
    g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>Corvexa</p>", "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
