// Window, application-theme and image commands of the real window.

#include <gtk/gtk.h>

#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/host.h"
#include "config/app_context.h"
#include "desktop/framework_commands.h"
#include "desktop/system_theme.h"
#include "desktop/test_hooks.h"
#include "desktop/webview.h"

namespace corvexa::desktop {
namespace {

using app::Invocation;
using app::json;

// Images the page created with image|new, by resource id, until resources|close.
struct ImageResources {
    // A stored image always has sides of 1 to 4096 and exactly width * height * 4 bytes of rgba,
    // because image|new checks this before inserting. The drawing code divides by the sides and
    // reads the pixels without testing again.
    struct Image {
        int width = 0;
        int height = 0;
        std::string rgba;
    };
    // Held for every access to the map and the id counter, which the image and overlay handlers
    // share.
    std::mutex mutex;
    std::map<std::uint32_t, Image> images;
    // Counts up and is not wound back by resources|close, so a closed id does not soon come to
    // mean another image.
    std::uint32_t next_id = 1;
};

// Takes pixels either as base64 text or as an array of numbers: one opaque red pixel is "/wAA/w=="
// or [255,0,0,255]. The byte count is not judged here; image|new compares it with the width and
// height.
Result<std::string> rgba_bytes(const json& value) {
    if (value.is_string()) {
        gsize length = 0;
        // The decoded bytes may contain zeros, so the string is built from the returned length.
        // The buffer belongs to GLib and is freed once copied.
        guchar* bytes = g_base64_decode(value.get_ref<const std::string&>().c_str(), &length);
        std::string out(reinterpret_cast<char*>(bytes), length);
        g_free(bytes);
        return out;
    }
    if (!value.is_array()) return fail("image|new: rgba must be an array of bytes");
    std::string out;
    out.reserve(value.size());
    for (const auto& byte : value) {
        // A negative or fractional element fails the unsigned test, and one bad element refuses
        // the whole image.
        if (!byte.is_number_unsigned() || byte.get<unsigned>() > 255) return fail("image|new: rgba must be an array of bytes");
        out.push_back(static_cast<char>(byte.get<unsigned>()));
    }
    return out;
}

// GdkPixbuf does not copy the data it is given, so the pixels go into a heap string that the
// pixbuf's destroy callback deletes. Rows are packed at width * 4 bytes, and rgba must hold height
// such rows. The caller owns the returned reference.
GdkPixbuf* pixbuf_from_rgba(const std::string& rgba, int width, int height) {
    auto* copy = new std::string(rgba);
    return gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(copy->data()), GDK_COLORSPACE_RGB, TRUE, 8, width,
                                    height, width * 4, [](guchar*, gpointer p) { delete static_cast<std::string*>(p); },
                                    copy);
}

// The default icon with `overlay` scaled into its lower right quarter, the way a taskbar badge sits.
GdkPixbuf* icon_with_overlay(const config::AppContext& context, const ImageResources::Image& overlay) {
    const int size = config::kDefaultIconSize;
    std::string base(context.default_icon.begin(), context.default_icon.end());
    // The pixbuf reads size * size * 4 bytes whatever the string holds, 1024 for a side of 16. An
    // icon of another length is replaced by a fully transparent one, leaving just the badge
    // visible.
    if (base.size() != static_cast<std::size_t>(size * size * 4)) base.assign(size * size * 4, '\0');
    GdkPixbuf* icon = pixbuf_from_rgba(base, size, size);
    GdkPixbuf* composed = gdk_pixbuf_copy(icon);
    g_object_unref(icon);
    GdkPixbuf* badge = pixbuf_from_rgba(overlay.rgba, overlay.width, overlay.height);
    const int half = size / 2;
    // The first four halves are the target rectangle, the next two shift the badge to its corner.
    // With a side of 16, a 32x32 badge is scaled by 0.25 and covers pixels 8 to 15 on both axes.
    // Each axis has its own scale, so a badge that is not square is stretched to fit.
    gdk_pixbuf_composite(badge, composed, half, half, half, half, half, half,
                         static_cast<double>(half) / overlay.width, static_cast<double>(half) / overlay.height,
                         GDK_INTERP_BILINEAR, 255);
    g_object_unref(badge);
    return composed;
}

// Unity's launcher protocol is what docks and panels on Linux read a count from.
void send_launcher_count(std::optional<std::int64_t> count) {
    // Blocks while connecting, so this function runs on its own thread. Without a session bus the
    // count is silently dropped.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    // A count of 3 is sent as 3 and visible; none goes out as 0 and hidden, and zero or a negative
    // count is hidden too.
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value() && *count > 0));
    g_dbus_connection_emit_signal(bus, nullptr, "/com/corvexa/app/launcher", "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", "application://com.corvexa.app.desktop", &properties),
                                  nullptr);
    // Emitting only queues the signal; the flush waits until it is written, before the reference
    // is dropped and the thread ends.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace

// The handlers keep a reference to the view and a pointer to the host's context, so both must
// outlive them.
void register_window(app::Host& host, WebView& view) {
    auto images = std::make_shared<ImageResources>();
    const auto* context = &host.context();

    host.set_framework_handler("window|start_dragging", [&view](Invocation& inv) {
        // The invocation is captured by copy because the job may run after the handler has
        // returned.
        WebView::on_main([&view, inv] {
            GtkWindow* window = view.native_window(inv.window);
            if (!window) return inv.reply.err(fmt::format("window {} not found", inv.window));
            GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
            gint x = 0, y = 0;
            // The request carries no coordinates, so the drag starts from the pointer's present
            // position, with button 1 taken as the one held.
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
            gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
            inv.reply.ok(nullptr);
        });
    });
    host.set_framework_handler("window|close", [&view](Invocation& inv) {
        WebView::on_main([&view, inv] {
            // Like the title bar's close button: the close hooks may still keep the window.
            if (GtkWindow* window = view.native_window(inv.window)) gtk_window_close(window);
            // Success means the close was asked for, not that the window is gone; an unknown label
            // gets the same answer.
            inv.reply.ok(nullptr);
        });
    });
    // The page's answer to "window://close-requested": what it held may go.
    host.set_framework_handler("window|leave_confirmed", [&view](Invocation& inv) {
        // No hop is needed here, since the view does that itself.
        view.close_after_leave(inv.window);
        inv.reply.ok(nullptr);
    });
    auto theme = SystemTheme::follow();
    host.set_framework_handler("window|theme", [theme](Invocation& inv) {
        WebView::on_main([theme, reply = inv.reply] { reply.ok(theme->dark() ? "dark" : "light"); });
    });
    host.set_framework_handler("window|set_badge_count", [](Invocation& inv) {
        std::optional<std::int64_t> count;
        // A missing or non-integer count is not an error: it leaves the optional empty, which
        // hides the badge.
        if (inv.args.contains("count") && inv.args["count"].is_number_integer()) count = inv.args["count"].get<std::int64_t>();
        test_hooks::log(fmt::format("badge {}", count ? std::to_string(*count) : "none"));
        // Off the command thread: connecting to the bus and flushing the signal wait on the bus.
        try {
            // The reply does not wait for the bus, so success only says that the thread started.
            std::thread(send_launcher_count, count).detach();
        } catch (const std::system_error&) {
            return inv.reply.err("failed to spawn thread");
        }
        inv.reply.ok(nullptr);
    });
    host.set_framework_handler("window|set_overlay_icon", [&view, images, context](Invocation& inv) {
        std::optional<ImageResources::Image> overlay;
        if (inv.args.contains("icon") && inv.args["icon"].is_number_unsigned()) {
            std::lock_guard lock(images->mutex);
            auto found = images->images.find(inv.args["icon"].get<std::uint32_t>());
            if (found == images->images.end()) return inv.reply.err("image resource not found");
            // Copied under the lock, so a resources|close arriving before the main-thread job runs
            // cannot take the pixels away.
            overlay = found->second;
        }
        test_hooks::log(overlay ? "overlay set" : "overlay cleared");
        WebView::on_main([&view, inv, overlay, context] {
            GtkWindow* window = view.native_window(inv.window);
            if (!window) return inv.reply.err(fmt::format("window {} not found", inv.window));
            if (overlay) {
                GdkPixbuf* icon = icon_with_overlay(*context, *overlay);
                gtk_window_set_icon(window, icon);
                // The window holds its own reference to the icon, so ours is released.
                g_object_unref(icon);
            } else {
                gtk_window_set_icon(window, nullptr);  // back to the default icon
            }
            // The nearest thing to a taskbar overlay: the window manager marks the window.
            gtk_window_set_urgency_hint(window, overlay.has_value());
            inv.reply.ok(nullptr);
        });
    });

    host.set_framework_handler("app|set_app_theme", [theme](Invocation& inv) {
        // Stays empty when no theme string is given, and is passed on that way; a string other
        // than the two names is refused.
        std::optional<bool> dark;
        if (inv.args.contains("theme") && inv.args["theme"].is_string()) {
            const auto& name = inv.args["theme"].get_ref<const std::string&>();
            if (name != "light" && name != "dark") return inv.reply.err(fmt::format("unknown theme {}", name));
            dark = name == "dark";
        }
        WebView::on_main([theme, dark, reply = inv.reply] {
            theme->set_override(dark);
            reply.ok(nullptr);
        });
    });

    host.set_framework_handler("image|new", [images](Invocation& inv) {
        const auto& args = inv.args;
        if (!args.contains("width") || !args["width"].is_number_unsigned() || !args.contains("height") ||
            !args["height"].is_number_unsigned() || !args.contains("rgba"))
            return inv.reply.err("image|new: expected rgba, width and height");
        const auto width = args["width"].get<std::uint32_t>();
        const auto height = args["height"].get<std::uint32_t>();
        auto rgba = rgba_bytes(args["rgba"]);
        if (!rgba) return inv.reply.err(rgba.error());
        // A 2x3 image needs exactly 24 bytes, and the largest accepted, 4096x4096, needs 67108864.
        // Zero sides are refused because the overlay's scale divides by them.
        if (width == 0 || height == 0 || width > 4096 || height > 4096 || rgba->size() != std::size_t{width} * height * 4)
            return inv.reply.err(fmt::format("image|new: {} bytes do not make a {}x{} RGBA image", rgba->size(), width, height));
        // Taken only after decoding and checking, so a large image does not hold up the other
        // handlers.
        std::lock_guard lock(images->mutex);
        const auto id = images->next_id++;
        images->images[id] = {static_cast<int>(width), static_cast<int>(height), std::move(*rgba)};
        inv.reply.ok(id);
    });
    host.set_framework_handler("resources|close", [images](Invocation& inv) {
        if (inv.args.contains("rid") && inv.args["rid"].is_number_unsigned()) {
            std::lock_guard lock(images->mutex);
            // Erasing an unknown id does nothing, so closing twice succeeds. An overlay already
            // shown stays, as it was drawn from a copy.
            images->images.erase(inv.args["rid"].get<std::uint32_t>());
        }
        inv.reply.ok(nullptr);
    });
}

void register_framework_commands(app::Host& host, WebView& view, std::function<void()> restart) {
    register_opener(host);
    register_dialog(host, view);
    register_clipboard(host);
    register_process(host, std::move(restart));
    register_notification(host);
    register_window(host, view);
}

}  // namespace corvexa::desktop
