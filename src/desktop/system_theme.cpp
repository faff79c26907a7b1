/*
 * Keeps GTK's dark preference in step with the desktop's colour scheme unless an override is set.
 * follow() takes a first value from GTK, subscribes to the portal's change signal and then asks
 * for the current value; signal and reply both end in State::take, which stores and applies it. An
 * override leaves the stored system value alone, so clearing it returns to the latest one. Both
 * callbacks hold a plain pointer to the State, so the destructor must detach them before it is
 * freed.
 */
#include "desktop/system_theme.h"

#include <gtk/gtk.h>

namespace corvexa::desktop {

struct SystemTheme::State {
    bool system_dark = false;
    // Empty means the system value decides; false is a real choice and forces light on a dark
    // desktop.
    std::optional<bool> override_dark;
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    GCancellable* cancellable = g_cancellable_new();

    void apply() const {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     override_dark.value_or(system_dark) ? TRUE : FALSE, nullptr);
    }
    // The portal's value: 1 prefers dark, 2 prefers light, 0 states no preference.
    // The Read answer wraps the value in one more variant than the signal does.
    void take(GVariant* value) {
        // Takes a reference of its own, so the loop can release each layer while the caller's
        // reference stays untouched.
        GVariant* inner = value ? g_variant_ref(value) : nullptr;
        // A signal's value arrives here as a bare number and skips the loop; the Read reply still
        // has one layer and goes round once.
        while (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
            GVariant* next = g_variant_get_variant(inner);
            g_variant_unref(inner);
            inner = next;
        }
        if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
            const auto scheme = g_variant_get_uint32(inner);
            // 1 stores true and 2 stores false; 0 or an unknown number keeps the value known so
            // far, such as the one taken from GTK.
            if (scheme == 1 || scheme == 2) system_dark = scheme == 1;
            apply();
        }
        if (inner) g_variant_unref(inner);
    }
};

namespace {

constexpr char portal_name[] = "org.freedesktop.portal.Desktop";
constexpr char portal_path[] = "/org/freedesktop/portal/desktop";
constexpr char settings_interface[] = "org.freedesktop.portal.Settings";

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // "&s" lends strings owned by the parameters, so they are not freed; "v" gives a new
    // reference, released below.
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    // The subscription does not filter by setting, so changes of other settings arrive here too
    // and are dropped.
    if (g_strcmp0(space, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0)
        static_cast<SystemTheme::State*>(data)->take(value);
    if (value) g_variant_unref(value);
}

}  // namespace

std::shared_ptr<SystemTheme> SystemTheme::follow() {
    auto theme = std::shared_ptr<SystemTheme>(new SystemTheme());
    theme->m_state = std::make_unique<State>();
    auto* state = theme->m_state.get();
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
    // A theme named "Adwaita-dark" counts as dark even when the preference flag is off.
    state->system_dark = dark || (name && g_str_has_suffix(name, "-dark"));
    g_free(name);
    state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus the first value stays, and overrides still work.
    if (!state->bus) return theme;
    // Subscribed before the current value is read, so a change between the two is not missed.
    state->subscription = g_dbus_connection_signal_subscribe(state->bus, portal_name, settings_interface, "SettingChanged",
                                                             portal_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             on_setting_changed, state, nullptr);
    // Asynchronous, so a desktop without a portal costs the start-up nothing.
    g_dbus_connection_call(
        state->bus, portal_name, portal_path, settings_interface, "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        2000, state->cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            // After a cancel the State may already be freed, so this path must return without
            // touching `data`.
            if (!reply) {
                g_error_free(error);  // no portal, or the theme object is gone: keep what GTK says
                return;
            }
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            static_cast<State*>(data)->take(value);
            if (value) g_variant_unref(value);
            g_variant_unref(reply);
        },
        state);
    return theme;
}

SystemTheme::~SystemTheme() {
    if (!m_state) return;
    // The cancelled call still runs its callback later, but with an error instead of a reply.
    g_cancellable_cancel(m_state->cancellable);
    g_object_unref(m_state->cancellable);
    if (m_state->bus) {
        // The session connection is shared within the process and can outlive this object;
        // releasing the reference alone would leave the handler with a dangling State.
        if (m_state->subscription) g_dbus_connection_signal_unsubscribe(m_state->bus, m_state->subscription);
        g_object_unref(m_state->bus);
    }
}

// With a dark desktop, false switches to light at once and an empty value brings dark back.
void SystemTheme::set_override(std::optional<bool> dark) {
    m_state->override_dark = dark;
    m_state->apply();
}

bool SystemTheme::dark() const { return m_state->override_dark.value_or(m_state->system_dark); }

}  // namespace corvexa::desktop
