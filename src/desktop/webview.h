#pragma once
// The real window: GTK 3 with WebKitGTK 4.1, the application page served from memory under
// corvexa://localhost/, and the command bridge between that page and the host.
//
// - All GTK and WebKit calls happen on the main thread, the one that calls `run`. Every public method
//   except `run` may be called from any thread: it hops to the main thread and returns at once.
// - One WebKitWebContext is shared by every window, with its storage kept under the data folder, so
//   local storage survives restarts and is shared between windows.
// - The bridge lives in a private script world injected into the top frame only. A call is taken only
//   while the calling view shows an application page; frames and outside pages never reach it.
// - Events reach every window in the order they were emitted (see event_queue.h).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/host.h"
#include "common/result.h"

typedef struct _GtkWindow GtkWindow;

namespace corvexa::desktop {

// One file of the application page as the scheme handler answers it.
struct ServedAsset {
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. a content-security policy
};
// Maps the path of a corvexa://localhost/ request (percent escapes still in place) to a file, or
// nothing when there is none.
using AssetSource = std::function<std::optional<ServedAsset>(std::string_view request_path)>;

struct WebViewOptions {
    std::filesystem::path data_dir;   // web storage goes to data_dir/webview
    std::filesystem::path cache_dir;  // the web view's disk cache
    AssetSource assets;
    // The icon of every window: 16 x 16 RGBA pixels, row by row, that outlive the view.
    std::span<const std::uint8_t> default_icon;
    // Windows to open as soon as the loop runs, before `on_ready`.
    std::vector<app::WindowSpec> windows;
    // Runs once on the main thread when the loop is running and the first windows exist.
    std::function<void()> on_ready;
};

class WebView final : public app::Backend {
public:
    // Initialises GTK; fails when there is no display.
    [[nodiscard]] static Result<std::unique_ptr<WebView>> create(std::shared_ptr<app::Host> host, WebViewOptions options);
    ~WebView() override;

    // Runs the main loop until an exit is requested (a request, SIGTERM, SIGINT or the last window
    // closing) and returns the exit code after the host's exit hooks ran.
    int run();

    // app::Backend
    void deliver_event(std::string_view name, const app::json& payload) override;
    void focus_window(std::string_view label) override;
    Result<void> create_window(const app::WindowSpec& spec) override;
    void close_window(std::string_view label) override;
    [[nodiscard]] std::vector<std::string> window_labels() const override;
    void request_exit(int code) override;
    // Waits up to half a second for the clipboard's owner; from the main thread itself it cannot
    // wait (the answer comes through this very loop) and answers empty.
    [[nodiscard]] std::vector<std::filesystem::path> clipboard_files() override;
    // Waits up to five seconds (an image of megabytes comes in many pieces); answers none from the
    // main thread itself.
    [[nodiscard]] std::optional<std::string> clipboard_image() override;

    // Closes the window `label` as its close button does, once its page let its unsaved work go:
    // the close hooks still run, the page is not asked again.
    void close_after_leave(std::string_view label);

    // Runs `job` on the main thread (now, when already there) — for framework commands that touch GTK.
    static void on_main(std::function<void()> job);
    // Main thread only: the GTK window of `label`, or null.
    [[nodiscard]] GtkWindow* native_window(std::string_view label) const;

    struct Impl;

private:
    WebView() = default;
    // Shared so that work queued for the main thread can tell when the view is gone.
    std::shared_ptr<Impl> m_impl;
};

}  // namespace corvexa::desktop
