/*
 * Gives the application a desktop identity and shows notifications under it. Registration writes
 * the icon and a desktop entry, then stores the identifier in a process-wide slot that later
 * toasts read. Each notification request starts its own detached thread and returns at once, so a
 * toast that fails later shows up only on stderr. A click runs the callback stored in the toast,
 * which focuses the main window and emits the event carrying the kept target.
 */
#include "app/notifications.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/notification_icon.h"
#include "config/app_context.h"
#include "model/store.h"
#include "os/desktop_notification.h"
#include "os/self_exe.h"

namespace corvexa::app::notifications {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultDisplayName = "Corvexa";
constexpr mode_t kDesktopEntryMode = 0644;

// `value` is written before `set` is stored with release order, so a reader that loads `set` as
// true with acquire order sees the finished string. `once` keeps `value` from changing after that,
// which is why reading it needs no lock.
struct RememberedId {
    std::once_flag once;
    std::string value;
    std::atomic<bool> set{false};
};

// Set once per process by the first successful registration and read by any thread afterwards.
RememberedId& remembered_id() {
    static RememberedId id;
    return id;
}

// A file that cannot be opened or read counts as different, so the caller writes it afresh.
bool has_bytes(const fs::path& path, std::string_view expected) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !in.bad() && content == expected;
}

// A value of a desktop entry: one line, backslash escapes for what would break it.
std::string entry_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

// The executable as one quoted Exec argument: inside the quotes `"`, `` ` ``, `$` and `\` are
// escaped, and the key file then escapes each backslash once more.
std::string exec_argument(const fs::path& executable) {
    // Two layers of escaping, in this order: /opt/a$b first becomes "/opt/a\$b", then
    // `entry_value` doubles the backslash to give "/opt/a\\$b". A backslash in the path ends up as
    // four.
    std::string quoted = "\"";
    for (char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return entry_value(quoted);
}

// Every inserted value passes through `entry_value`, so a line break in the product name cannot
// start a new key. NoDisplay keeps the entry out of application menus.
std::string desktop_entry(const ToastIdentity& identity, const fs::path& icon) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Icon={}\n"
        "Exec={}\n"
        "NoDisplay=true\n",
        entry_value(identity.display_name), entry_value(icon.string()), exec_argument(identity.executable));
}

Result<void> create_dir(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) return fail(error.message());
    return {};
}

std::string display_name_of(const AppHandle& app) {
    const auto& name = app.context().config.product_name;
    return name.empty() ? std::string(kDefaultDisplayName) : name;
}

// Runs on a detached thread, so it takes its arguments by value: the caller may have returned
// before they are used.
void show_toast(AppHandle app, std::string app_id, std::string title, std::string body,
                std::optional<std::string> target) {
    fs::path icon = app.data_dir() / kIconFileName;
    // With an error code `exists` returns false instead of throwing, and the toast then gets an
    // empty icon path.
    std::error_code error;
    os::DesktopNotification toast{
        .app_name = display_name_of(app),
        .desktop_entry = std::move(app_id),
        .icon_path = fs::exists(icon, error) ? icon.string() : std::string(),
        .title = std::move(title),
        .body = std::move(body),
        .on_activated = [app, target = std::move(target)] { on_activated(app, target); },
    };
    if (auto shown = os::show_desktop_notification(std::move(toast)); !shown) {
        std::fputs(fmt::format("[notifications] toast failed: {}\n", shown.error()).c_str(), stderr);
    }
}

}  // namespace

ToastIdentity identity_of(const AppHandle& app) {
    auto executable = os::executable_path();
    return ToastIdentity{
        .identifier = app.context().config.identifier,
        .display_name = display_name_of(app),
        .data_dir = app.data_dir(),
        .applications_dir = app.data_dir().parent_path() / "applications",
        .executable = executable ? *executable : fs::path("corvexa"),
    };
}

Result<void> register_toast_identity(const ToastIdentity& identity) {
    if (auto made = model::create_private_dir(identity.data_dir); !made) return made;
    auto icon_bytes = notification_icon_png();
    // The length is passed explicitly because PNG data contains zero bytes.
    std::string_view icon(reinterpret_cast<const char*>(icon_bytes.data()), icon_bytes.size());
    fs::path icon_path = identity.data_dir / kIconFileName;
    if (!has_bytes(icon_path, icon)) {
        // Inside the private data folder, like every file there.
        if (auto written = model::write_file_atomic(icon_path, icon, model::kSecretFileMode); !written) return written;
    }

    if (auto made = create_dir(identity.applications_dir); !made) return made;
    // The file name without ".desktop" is the same identifier that toasts pass as `desktop_entry`.
    fs::path entry_path = identity.applications_dir / (identity.identifier + ".desktop");
    // Read by the desktop, so readable by all like any desktop entry.
    if (auto written = model::write_file_atomic(entry_path, desktop_entry(identity, icon_path), kDesktopEntryMode);
        !written) {
        return written;
    }

    auto& id = remembered_id();
    // Reached only after both files are written; an earlier failure leaves the slot unset for a
    // later attempt. Registering a second identity still writes its files, but the first
    // identifier stays remembered.
    std::call_once(id.once, [&] {
        id.value = identity.identifier;
        id.set.store(true, std::memory_order_release);
    });
    return {};
}

Result<void> register_app_user_model_id(const AppHandle& app) { return register_toast_identity(identity_of(app)); }

std::optional<std::string> toast_app_id() {
    auto& id = remembered_id();
    if (!id.set.load(std::memory_order_acquire)) return std::nullopt;
    return id.value;
}

std::optional<std::string> kept_target(const std::optional<std::string>& target) {
    if (!target) return std::nullopt;
    bool blank = true;
    // The unsigned type matters: `isspace` is undefined for negative values, which bytes of
    // non-ASCII text can be as plain char. An empty target skips the loop and stays blank.
    for (unsigned char c : *target) blank = blank && std::isspace(c);
    if (blank) return std::nullopt;
    return target;
}

Result<json> show_notification(const AppHandle& app, std::string title, std::string body,
                               const std::optional<std::string>& target) {
    // Without a successful registration the configured identifier is used, so a toast can still be
    // attempted.
    std::string app_id = toast_app_id().value_or(app.context().config.identifier);
    // The thread constructor throws when the system cannot start a thread; that becomes an
    // ordinary error answer.
    try {
        std::thread(show_toast, app, std::move(app_id), std::move(title), std::move(body), kept_target(target))
            .detach();
    } catch (const std::system_error&) {
        return fail("failed to spawn thread");
    }
    return json{{"clickEvents", true}};
}

void on_activated(const AppHandle& app, const std::optional<std::string>& target) {
    app.focus_main();
    // The key is present even without a target, with null as its value.
    app.emit(kActivatedEvent, json{{"target", target ? json(*target) : json(nullptr)}});
}

}  // namespace corvexa::app::notifications

namespace corvexa::app {

void register_notification_commands(Dispatcher& dispatcher) {
    dispatcher.sync(
        "show_notification",
        [](AppHandle app, std::string title, std::string body, std::optional<std::string> target) {
            return notifications::show_notification(app, std::move(title), std::move(body), target);
        },
        app(), arg<std::string>("title"), arg<std::string>("body"), opt<std::string>("target"));
}

}  // namespace corvexa::app
