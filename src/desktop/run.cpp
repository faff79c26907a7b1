/*
 * Brings the application up in a fixed order: configuration, data folder, host, instance claim,
 * web view, then the event loop. Each stage hands its result to the next, and a failed one writes
 * to stderr and ends the start with a non-zero code. Workspace set-up waits for the view's ready
 * callback. After the loop the host shuts down, the view is destroyed and, if a restart was asked
 * for, the process replaces itself with a new run of the same command line.
 */
#include "desktop/run.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "app/early_state.h"
#include "app/setup.h"
#include "app/updater_commands.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "desktop/framework_commands.h"
#include "desktop/test_hooks.h"
#include "desktop/webview.h"
#include "os/self_exe.h"
#include "os/single_instance.h"
#include "processes/quit_guard.h"

namespace corvexa::desktop {

using app::AppHandle;
using app::Host;
using app::HostOptions;
using app::WebhookRequestLog;
using app::WebhookServerSlot;
using app::WindowSpec;

namespace {

// 8,388,608 bytes; the error text for a failed thread start names this size too, so change both
// together.
constexpr std::size_t config_stack_size = 8 * 1024 * 1024;

// Lives on the waiting caller's stack and needs no lock: the caller reads it only after joining
// the thread. An empty context then means the build failed.
struct ConfigJob {
    std::shared_ptr<const config::AppContext> context;
};

// An exception leaving a thread's start function would terminate the process, so any failure
// becomes an empty context.
void* build_config(void* data) {
    auto* job = static_cast<ConfigJob*>(data);
    try {
        if (desktop::test_hooks::fail_config())
            throw std::runtime_error("configuration build failed on request");
        job->context = std::make_shared<const config::AppContext>(config::generate_context(config::embedded_assets()));
    } catch (...) {
        job->context.reset();
    }
    return nullptr;
}

// The configuration is built on a thread of its own with a large stack and awaited; the process ends
// here when that fails, before anything else exists.
std::shared_ptr<const config::AppContext> build_config_on_large_stack() {
    ConfigJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, config_stack_size);
    pthread_t thread;
    // pthread_create returns its error number instead of setting errno, so that value goes to
    // strerror.
    const int error = pthread_create(&thread, &attributes, build_config, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
        std::fflush(stderr);
        // _Exit runs no destructors or exit handlers and need not flush stdio, hence the flush
        // before it.
        std::_Exit(1);
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "%s\n", config_failure_message);
        std::fflush(stderr);
        std::_Exit(101);
    }
    return job.context;
}

// Only an absolute XDG_CACHE_HOME counts: "/var/c" with identifier "a.b" gives "/var/c/a.b", while
// an unset, empty or relative value gives ".cache/a.b" under the home folder.
std::filesystem::path cache_dir(std::string_view identifier, const std::filesystem::path& home) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / identifier;
    return home / ".cache" / identifier;
}

WindowSpec main_window_spec(const config::AppContext& context) {
    const auto& settings = context.main_window();
    WindowSpec spec;
    spec.label = settings.label;
    spec.title = settings.title;
    spec.width = settings.width;
    spec.height = settings.height;
    // An unset minimum becomes 0; the view sets no size hint when both are 0.
    spec.min_width = settings.min_width.value_or(0);
    spec.min_height = settings.min_height.value_or(0);
    spec.page = "/" + settings.page;
    spec.user_agent = settings.user_agent.value_or("");
    spec.centered = settings.centered;
    return spec;
}

// The page and its files, straight from the embedded table. A configured content-security policy
// goes out with every HTML page, together with the hashes of the scripts it may run.
desktop::AssetSource asset_source(std::shared_ptr<const config::AppContext> context) {
    // The returned function holds its own share of the context, so the asset table lives as long
    // as the view can ask for files.
    return [context](std::string_view path) -> std::optional<desktop::ServedAsset> {
        auto resolved = context->assets->resolve(path);
        if (!resolved) return std::nullopt;
        desktop::ServedAsset asset{std::move(resolved->content_type), std::move(resolved->body), {}};
        if (context->config.csp && resolved->key.ends_with(".html")) {
            std::string policy = *context->config.csp;
            std::string hashes;
            for (auto hash : context->assets->hashes_for(resolved->key)) hashes += fmt::format(" {}", hash);
            // Each hash already carries a leading space: policy P with hashes H1 and H2 becomes
            // "P; script-src 'self' H1 H2". Without hashes the policy goes out unchanged.
            if (!hashes.empty()) policy += "; script-src 'self'" + hashes;
            asset.headers.emplace_back("Content-Security-Policy", std::move(policy));
        }
        return asset;
    };
}

// Every argument ends with a NUL, so "app", an empty argument and "-x" are stored as 8 bytes and
// cut at positions 3, 4 and 7; the empty one is kept. An unreadable file gives an empty list.
std::vector<std::string> own_command_line() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0') {
            args.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return args;
}

// Comes back from the relaunch only when it failed, so the result is read as an error without a
// check.
[[noreturn]] void exec_self(const std::vector<std::string>& args) {
    // After a self-update, /proc/self/exe names the replaced image; the new program is at the path.
    auto program = os::executable_path();
    auto failed = os::relaunch(program ? *program : std::filesystem::path("/proc/self/exe"), args);
    std::fprintf(stderr, "Restart failed: %s\n", failed.error().c_str());
    std::_Exit(1);
}

}  // namespace

int run() {
    auto request_log = std::make_shared<WebhookRequestLog>();
    auto server_slot = std::make_shared<WebhookServerSlot>();
    auto quit_guard = std::make_shared<processes::QuitGuard>();

    auto context = build_config_on_large_stack();

    HostOptions options;
    options.context = context;
    // Nothing can start without a folder to keep its data in: the fatal error stands alone.
    auto data_dir = app::resolve_data_dir(context->config.identifier, app::default_home_dir());
    if (!data_dir) {
        std::fprintf(stderr, "%s\n", data_dir.error().c_str());
        return 1;
    }
    // The folder has to exist before the host and the instance claim, which both work from its
    // path.
    if (auto created = app::create_app_data_dir(*data_dir); !created) {
        std::fprintf(stderr, "%s\n", created.error().c_str());
        return 1;
    }
    options.data_dir = *data_dir;
    auto host = Host::create(std::move(options));
    if (!host) {
        std::fprintf(stderr, "Running the application failed: %s\n", host.error().c_str());
        return 1;
    }
    AppHandle handle = (*host)->handle();

    // A later launch hands over to the running one before it opens anything of its own.
    auto instance = os::SingleInstance::claim(handle.data_dir().string());
    if (!instance) {
        std::fprintf(stderr, "Running the application failed: %s\n", instance.error().c_str());
        return 1;
    }
    // A second launch ends with success here, before GTK is initialised or the view's storage and
    // cache folders are touched.
    if ((*instance)->role() == os::SingleInstance::Role::Secondary) return 0;

    // Set by the restart callback and read after the loop; atomic, so the callback may run on
    // another thread.
    std::atomic<bool> restart{false};
    desktop::WebViewOptions view_options;
    view_options.data_dir = handle.data_dir();
    view_options.cache_dir = cache_dir(context->config.identifier, handle.home_dir());
    view_options.assets = asset_source(context);
    view_options.default_icon = context->default_icon;
    // Only "main" is opened at start, and only when its entry asks for it; other configured
    // windows are passed over.
    for (const auto& window : context->config.windows)
        if (window.create_at_start && window.label == "main") view_options.windows.push_back(main_window_spec(*context));
    // Runs on the main thread once the start windows have been opened, so a later launch finds a
    // window to focus. The captured references stay valid because this function's frame outlasts
    // the loop.
    view_options.on_ready = [&] {
        (*instance)->listen([handle] { handle.focus_main(); });
        if (auto started = app::setup(handle); !started) {
            std::fprintf(stderr, "%s\n", started.error().c_str());
            // Asks for a normal exit instead of returning: the loop ends and run() still goes
            // through the shutdown below, with code 1.
            handle.exit(1);
        }
    };
    auto view = desktop::WebView::create(*host, std::move(view_options));
    if (!view) {
        std::fprintf(stderr, "Running the application failed: %s\n", view.error().c_str());
        return 1;
    }
    Host& core = **host;
    // The host gets a plain pointer while `view` keeps ownership; the view's destructor attaches
    // null again, so the pointer does not outlive it.
    core.attach(view->get());

    desktop::register_framework_commands(core, **view, [&restart, handle] {
        // The flag is set before the exit is requested, since the main thread may leave the loop
        // and read it straight afterwards.
        restart = true;
        handle.exit(0);
    });
    app::register_updater_commands(core, app::make_updater(handle));

    // Handed over before the loop starts, so they are in place when the ready callback runs
    // app::setup.
    handle.manage(request_log);
    handle.manage(server_slot);
    handle.manage(quit_guard);
    // Installed before the loop runs, closed until setup has finished: a call the page makes early
    // waits for the services instead of being answered "not found".
    app::install_commands(core);

    const int code = (*view)->run();
    // The host shuts down while the view still exists. The view must then be destroyed before any
    // restart: its destructor closes the windows and makes the storage folders private again, and
    // a successful exec runs no destructors.
    core.shutdown();
    view->reset();
    if (restart) exec_self(own_command_line());
    return code;
}

}  // namespace corvexa::desktop
