#pragma once
// The light/dark preference of the window's page. The desktop's preference comes from the
// freedesktop settings portal ("org.freedesktop.appearance" "color-scheme") and is followed while it
// changes; the application can override it and hand back to the system again. WebKit derives the
// page's `prefers-color-scheme` from GTK's dark preference, which is what this sets.

#include <memory>
#include <optional>

namespace corvexa::desktop {

class SystemTheme {
public:
    // Main thread. Starts following the desktop (without a portal: GTK's own setting at start).
    static std::shared_ptr<SystemTheme> follow();
    ~SystemTheme();

    // Main thread. Nothing: follow the desktop again.
    void set_override(std::optional<bool> dark);
    [[nodiscard]] bool dark() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace corvexa::desktop
