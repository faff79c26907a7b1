#include "desktop/webview.h"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <streambuf>
#include <utility>

#include <fmt/format.h>

#include "app/bridge_answer.h"
#include "common/uuid.h"
#include "desktop/bridge_script.h"
#include "desktop/call_text.h"
#include "desktop/clipboard_files.h"
#include "desktop/downloads.h"
#include "desktop/event_queue.h"
#include "desktop/file_drop.h"
#include "desktop/link_policy.h"
#include "desktop/opener.h"
#include "desktop/page_dialogs.h"
#include "desktop/test_hooks.h"
#include "model/store.h"
#include "os/graphics.h"
#include "os/process.h"

namespace corvexa::desktop {
namespace {

// The web view's own storage (local storage, databases) inside the data folder.
std::filesystem::path storage_dir_of(const WebViewOptions& options) { return options.data_dir / "webview"; }

using app::json;

struct Window {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebView::Impl* owner = nullptr;
    bool reported_ready = false;
    // The test hook's watch for the first render; both end with the window.
    guint render_watch = 0;
    GCancellable* pending_checks = g_cancellable_new();
    // The last link let go on in the frame it was clicked in, until its frame's answer shows which
    // frame that was.
    std::optional<NavigationRequest> frame_link;
    // The page let its unsaved work go: the next close does not ask it again (see on_delete).
    bool leave_confirmed = false;

    ~Window() {
        if (render_watch) g_source_remove(render_watch);
        g_cancellable_cancel(pending_checks);
        g_object_unref(pending_checks);
    }
};

void invoke_on_main(std::function<void()> job) {
    auto* boxed = new std::function<void()>(std::move(job));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Main-thread work for a view that may be destroyed before the work runs.
template <class Impl, class F>
void on_main_while_alive(const std::shared_ptr<Impl>& impl, F job) {
    invoke_on_main([weak = std::weak_ptr<Impl>(impl), job = std::move(job)] {
        if (auto alive = weak.lock()) job(*alive);
    });
}

// The page's answer to one bridge message, delivered on the main thread exactly once.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;

    void send(const std::string& text) {
        if (!reply) return;
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        release();
    }
    // The number under which a large answer waits for the private world to fetch it.
    void send_number(std::uint64_t number) {
        if (!reply) return;
        JSCValue* value = jsc_value_new_number(context, static_cast<double>(number));
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        release();
    }
    void release() {
        if (reply) webkit_script_message_reply_unref(reply);
        if (context) g_object_unref(context);
        reply = nullptr;
        context = nullptr;
    }
};

std::string answer_text(const json& id, const Result<json>& result) { return app::answer_json(result, &id); }

// Answers a request of the application's scheme with `body`, which the engine then reads in pieces:
// the text is handed over, not copied.
void finish_with_body(WebKitURISchemeRequest* request, guint status, const std::string& content_type, std::string text,
                      const std::vector<std::pair<std::string, std::string>>& extra_headers = {}) {
    auto* body = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    for (const auto& [name, value] : extra_headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// A request's body as a stream buffer, so that a call is parsed as its body is read rather than
// after a whole copy of it.
class BodyBuffer : public std::streambuf {
public:
    explicit BodyBuffer(GInputStream* stream) : m_stream(stream) {}

    // What was read and not yet taken: after a peek, the body's first piece (all of a short body).
    [[nodiscard]] std::string_view buffered() const { return {gptr(), static_cast<std::size_t>(egptr() - gptr())}; }

    // Appends the rest of the body to `out`, a piece at a time.
    void append_rest(std::string& out) {
        out.append(gptr(), egptr());
        setg(m_buffer.data(), m_buffer.data(), m_buffer.data());
        while (underflow() != traits_type::eof()) {
            out.append(gptr(), egptr());
            setg(m_buffer.data(), m_buffer.data(), m_buffer.data());
        }
    }

protected:
    // Fills the whole buffer unless the body ends first, so that the first piece holds a call's head.
    int_type underflow() override {
        GError* error = nullptr;
        gsize got = 0;
        g_input_stream_read_all(m_stream, m_buffer.data(), m_buffer.size(), &got, nullptr, &error);
        if (error) {
            g_error_free(error);
            got = 0;
        }
        if (got == 0) return traits_type::eof();
        setg(m_buffer.data(), m_buffer.data(), m_buffer.data() + got);
        return traits_type::to_int_type(m_buffer[0]);
    }

private:
    GInputStream* m_stream;
    std::array<char, 64 * 1024> m_buffer{};
};

// Large answers to script messages, waiting for the private world to fetch them: by number, with
// the label of their window. Main thread only.
struct WaitingAnswers {
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::pair<std::string, std::string>> answers;

    void drop_window(std::string_view label) {
        std::erase_if(answers, [&](const auto& entry) { return entry.second.first == label; });
    }
};

// Without a GPU, WebKit still composites the page through Mesa's software rasteriser: the same CPU
// work as painting with Skia's CPU back end, plus GL textures, glyph atlases and a tiled layer of
// its own for every scrolling area, about 50 MiB more in the web process than the page itself
// needs. On such a machine the engine paints its layers on the CPU, and overflow areas scroll with
// the page that holds them. A choice the user made in the environment stays.
os::EnvironmentAdditions software_rendering_environment() {
    constexpr const char* cpu_rendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    if (std::getenv(cpu_rendering) || std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) return {};
    return {{cpu_rendering, "1"}};
}

void set_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (identifier == webkit_feature_get_identifier(feature)) webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
    webkit_feature_list_unref(features);
}

}  // namespace

struct WebView::Impl : std::enable_shared_from_this<WebView::Impl> {
    std::shared_ptr<app::Host> host;
    WebViewOptions options;
    WebKitWebContext* context = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;  // main thread only
    mutable std::mutex labels_mutex;
    std::vector<std::string> labels;  // copy of the keys of `windows` for other threads
    EventQueue events;
    // What a carried call or answer must show (kCarriedHeader); written into the private world's
    // script, the only place that knows it.
    std::string bridge_secret;
    std::shared_ptr<WaitingAnswers> waiting = std::make_shared<WaitingAnswers>();
    int exit_code = 0;
    bool exiting = false;
    bool loop_running = false;

    void sync_labels() {
        std::lock_guard lock(labels_mutex);
        labels.clear();
        for (const auto& [label, _] : windows) labels.push_back(label);
    }

    Result<void> open_window(const app::WindowSpec& spec);
    void flush_events();
    // An event of one window's own view (its history buttons, a file dragged onto it), which only
    // that window's page hears: another window's page would take it as its own input.
    void emit_to_window(const std::string& label, std::string_view name, json payload);
    void begin_exit(int code);
    void on_bridge_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
    // Checks one call and hands it to the host; `deliver` gets the answer's text on the main thread.
    void submit_call(Window& window, json request, app::RepeatedKeys repeated, std::function<void(std::string)> deliver);
    // A call or answer carried through the application's scheme (see bridge_script.h).
    void serve_carried(WebKitURISchemeRequest* request);
    // Hands a carried call's large answer to the private world of the page marked `page`; false when
    // the window shows no application page.
    bool hand_answer(Window& window, const std::string& page, std::string& text);
};

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<WebView::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> asset;
    if (origin_of(uri) == app_origin) {
        if (path.starts_with(kCarriedPath)) return impl->serve_carried(request);
        asset = impl->options.assets(path);
    }
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", uri);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finish_with_body(request, 200, asset->content_type, std::move(asset->body), asset->headers);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->owner->on_bridge_message(*window, message, reply);
    return TRUE;
}

// Hands an address the page meant for another place to the system. No browsing context opens in
// this window, so a failure is told to the user as the page's own opener tells it: an alert in the
// page, raised from the bridge's private world (the page's script cannot catch or change it).
void open_for_page(WebKitWebView* view, const std::string& url) {
    open_external(url, [url, view = WEBKIT_WEB_VIEW(g_object_ref(view))](Result<void> opened) {
        if (!opened) {
            const std::string text = fmt::format("Could not open {} via the system opener: {}", url, opened.error());
            g_printerr("%s\n", text.c_str());
            const std::string script = fmt::format("window.alert({})", json(text).dump());
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, bridge_world, nullptr, nullptr, nullptr, nullptr);
        }
        g_object_unref(view);
    });
}

// Carries out a decision that does not let the navigation go on as it is.
gboolean refuse(WebKitWebView* view, WebKitPolicyDecision* decision, const NavigationRequest& request, LinkAction action) {
    if (action == LinkAction::Download) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    if (action == LinkAction::OpenExternally) open_for_page(view, request.url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

NavigationRequest request_of(WebKitNavigationAction* action, bool new_window) {
    NavigationRequest request;
    request.url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    request.new_window = new_window;
    request.kind = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
                       ? NavigationRequest::Kind::LinkClick
                       : NavigationRequest::Kind::Other;
    request.button = webkit_navigation_action_get_mouse_button(action);
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    request.ctrl = modifiers & GDK_CONTROL_MASK;
    request.shift = modifiers & GDK_SHIFT_MASK;
    request.meta = modifiers & (GDK_META_MASK | GDK_SUPER_MASK);
    request.alt = modifiers & GDK_MOD1_MASK;
    return request;
}

// The answer to a link that went on in its frame tells which frame that is: in the top frame the
// application would be replaced, so the answer is dropped before it is shown and the link decided
// again as one of the top frame.
gboolean on_response_policy(WebKitResponsePolicyDecision* decision, Window* window) {
    if (!window->frame_link) return FALSE;
    const std::string url = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
    if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) {
        if (url == window->frame_link->url) window->frame_link.reset();
        return FALSE;
    }
    if (is_app_page(url)) return FALSE;
    NavigationRequest request = std::move(*window->frame_link);
    window->frame_link.reset();
    request.frame = NavigationRequest::Frame::Top;
    const LinkAction action = decide_navigation(request);
    if (action == LinkAction::Follow || action == LinkAction::FollowInFrame) return FALSE;
    return refuse(window->view, WEBKIT_POLICY_DECISION(decision), request, action);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return on_response_policy(WEBKIT_RESPONSE_POLICY_DECISION(decision), window);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationRequest request = request_of(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
    switch (const LinkAction decided = decide_navigation(request)) {
    case LinkAction::Follow:
        return FALSE;
    case LinkAction::FollowInFrame:
        window->frame_link = std::move(request);
        return FALSE;
    case LinkAction::Download:
    case LinkAction::OpenExternally:
    case LinkAction::Ignore:
        return refuse(window->view, decision, request, decided);
    }
    return FALSE;
}

// A page's script asking for a new window (window.open) comes here, not through the policy above:
// it is decided as a link meant for a new window and handed to the system. No second web view is
// ever made, so the script's open() answers null.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
    const NavigationRequest request = request_of(action, true);
    if (decide_navigation(request) == LinkAction::OpenExternally) open_for_page(view, request.url);
    return nullptr;
}

// Test builds: reports the page once it has rendered something into its root element, so a smoke
// test can take its screenshot of a painted page rather than of an empty view.
void watch_for_render(Window* window) {
    if (!test_hooks::logging() || window->reported_ready || window->render_watch) return;
    window->render_watch = g_timeout_add(100, [](gpointer data) -> gboolean {
        auto* window = static_cast<Window*>(data);
        webkit_web_view_evaluate_javascript(
            window->view, "!!(document.getElementById('root') && document.getElementById('root').firstElementChild)", -1,
            bridge_world, nullptr, window->pending_checks,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                // A cancelled check belongs to a window that no longer exists.
                if (error) {
                    g_error_free(error);
                    return;
                }
                auto* window = static_cast<Window*>(data);
                if (value && jsc_value_to_boolean(value) && !window->reported_ready) {
                    window->reported_ready = true;
                    test_hooks::log(fmt::format("ready {} {}", window->label, webkit_web_view_get_uri(window->view)));
                }
                if (value) g_object_unref(value);
            },
            window);
        if (!window->reported_ready) return G_SOURCE_CONTINUE;
        window->render_watch = 0;
        return G_SOURCE_REMOVE;
    }, window);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // The page that was to fetch them is gone.
    if (event == WEBKIT_LOAD_COMMITTED) window->owner->waiting->drop_window(window->label);
    if (event != WEBKIT_LOAD_FINISHED) return;
    // Monotonic microseconds, the clock a start-up benchmark reads before it starts the process.
    test_hooks::log(fmt::format("loaded {} {}", window->label, g_get_monotonic_time()));
    watch_for_render(window);
}

// The engine's page process can end under the window (a crash, the out-of-memory killer); the
// window and the core go on, and the loss is said where the user or a test can read it.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    g_printerr("%s\n", fmt::format("The page process of window {} {}", window->label, why).c_str());
    test_hooks::log(fmt::format("page process ended {}", window->label));
}

// The mouse's back and forward buttons (X buttons 8 and 9). The engine hands them to the page as a
// press of the primary button with no button held, which the page cannot tell from any other press,
// so the view takes them before the engine sees them and tells its own window's page the history
// step of the release instead (a press over the update window steps no other page); the page
// decides whether to take it. The engine sees neither the press nor the
// release, so nothing under the pointer is pressed or focused.
constexpr guint kBackButton = 8;
constexpr guint kForwardButton = 9;
constexpr char kHistoryButtonEvent[] = "history-button";

gboolean on_history_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->button != kBackButton && event->button != kForwardButton) return FALSE;
    if (event->type == GDK_BUTTON_RELEASE) {
        auto* window = static_cast<Window*>(data);
        const json payload{{"step", event->button == kBackButton ? -1 : 1}};
        window->owner->emit_to_window(window->label, kHistoryButtonEvent, payload);
    }
    return TRUE;
}

// The window's close button. The close hooks go first (the quit guard keeps "main" open while
// processes run and asks in the page); then a page holding unsaved work, which listens for the
// close while it does, is asked: it answers through `WebView::close_after_leave`, and keeps the
// window otherwise. A page process that no longer answers is not waited for.
constexpr char kCloseRequestedEvent[] = "window://close-requested";

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto* impl = window->owner;
    const bool confirmed = std::exchange(window->leave_confirmed, false);
    if (impl->host->close_requested(window->label)) return TRUE;
    if (confirmed || !impl->host->is_listening(window->label, kCloseRequestedEvent) ||
        !webkit_web_view_get_is_web_process_responsive(window->view))
        return FALSE;
    impl->emit_to_window(window->label, kCloseRequestedEvent, json::object());
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto* impl = window->owner;
    const std::string label = window->label;
    impl->waiting->drop_window(label);
    // Erasing frees `window`; nothing of it is touched afterwards.
    impl->windows.erase(label);
    impl->sync_labels();
    if (impl->windows.empty()) impl->begin_exit(0);
}

gboolean on_signal(gpointer data) {
    static_cast<WebView::Impl*>(data)->begin_exit(0);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void WebView::Impl::on_bridge_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));

    json request = json::parse("null");
    app::RepeatedKeys repeated;
    if (jsc_value_is_string(message)) {
        char* text = jsc_value_to_string(message);
        request = parse_call(text, &repeated);
        g_free(text);
    }
    submit_call(window, std::move(request), std::move(repeated), [pending, waiting = waiting, label = window.label](std::string text) {
        // A large answer would be copied into a script value here and again in the page's process;
        // it waits instead for the private world to fetch it through the scheme.
        if (text.size() <= kCarriedBytes) return pending->send(text);
        const std::uint64_t number = waiting->next++;
        waiting->answers.emplace(number, std::pair{label, std::move(text)});
        pending->send_number(number);
    });
}

void WebView::Impl::submit_call(Window& window, json request, app::RepeatedKeys repeated,
                                std::function<void(std::string)> deliver) {
    const char* uri = webkit_web_view_get_uri(window.view);
    const json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        deliver(answer_text(id, fail("invalid bridge message")));
        return;
    }
    if (!uri || !is_app_page(uri)) {
        deliver(answer_text(id, fail("calls are accepted only from the application's own pages")));
        return;
    }
    app::Invocation invocation;
    invocation.window = window.label;
    invocation.command = request["cmd"].get<std::string>();
    // Moved, not copied: the arguments may hold a document of a gibibyte.
    if (request.contains("args") && request["args"].is_object()) invocation.args = std::move(request["args"]);
    invocation.repeated_keys = std::move(repeated);
    if (request.contains("bytes") && request["bytes"].is_string()) {
        gsize length = 0;
        guchar* bytes = g_base64_decode(request["bytes"].get_ref<const std::string&>().c_str(), &length);
        invocation.bytes = std::string(reinterpret_cast<const char*>(bytes), length);
        g_free(bytes);
    }
    request = nullptr;
    invocation.local_page = true;
    invocation.reply = app::Reply([deliver = std::move(deliver), id](Result<json> result) {
        auto text = answer_text(id, result);
        invoke_on_main([deliver, text = std::move(text)]() mutable { deliver(std::move(text)); });
    });
    host->submit(std::move(invocation));
}

void WebView::Impl::serve_carried(WebKitURISchemeRequest* request) {
    const auto refuse = [&](guint status, std::string_view why) {
        finish_with_body(request, status, "text/plain; charset=utf-8", std::string(why));
    };
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    Window* window = nullptr;
    for (const auto& [_, candidate] : windows) {
        if (candidate->view == view) window = candidate.get();
    }
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* secret = headers ? soup_message_headers_get_one(headers, kCarriedHeader.data()) : nullptr;
    const char* page = window ? webkit_web_view_get_uri(view) : nullptr;
    // Only the private world of an application page knows the secret; an outside frame, even one
    // inside the window, cannot make a carried call.
    if (!window || !secret || secret != bridge_secret || !page || !is_app_page(page))
        return refuse(403, "calls are accepted only from the application's own pages");
    const std::string_view path = std::string_view(webkit_uri_scheme_request_get_path(request)).substr(kCarriedPath.size());
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const std::string_view verb = method ? method : "GET";

    if (path == "call" && verb == "POST") {
        // Parsing a call of a gibibyte takes seconds: it is read and parsed off the main thread, which
        // goes on drawing the window. The stream belongs to the engine and is let go on the main thread.
        struct Parse {
            std::weak_ptr<Impl> impl;
            std::string label;
            WebKitURISchemeRequest* request;
            GInputStream* body;
            std::string page;
            json call = json::parse("null");
            app::RepeatedKeys repeated{};
        };
        // The page's mark is only handed back to its own world, as a function's argument.
        constexpr std::size_t kMarkLength = 64;
        const char* mark = soup_message_headers_get_one(headers, kPageHeader.data());
        std::string page_mark = mark ? mark : "";
        if (page_mark.size() > kMarkLength ||
            !std::all_of(page_mark.begin(), page_mark.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; }))
            page_mark.clear();
        auto* job = new Parse{weak_from_this(), window->label, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                              webkit_uri_scheme_request_get_http_body(request), std::move(page_mark)};
        GTask* task = g_task_new(nullptr, nullptr, [](GObject*, GAsyncResult*, gpointer data) {
            std::unique_ptr<Parse> job(static_cast<Parse*>(data));
            if (job->body) g_object_unref(job->body);
            auto impl = job->impl.lock();
            const auto found = impl ? impl->windows.find(job->label) : decltype(impl->windows.end()){};
            // A window that closed meanwhile takes its request with it.
            if (!impl || found == impl->windows.end()) return g_object_unref(job->request);
            impl->submit_call(*found->second, std::move(job->call), std::move(job->repeated),
                              [request = job->request, weak = job->impl, label = job->label, page = job->page](std::string text) {
                // A large answer goes to the page in one piece, and the response's body is left empty.
                if (!page.empty() && text.size() > kCarriedBytes && text.size() <= kHandedBytes) {
                    auto impl = weak.lock();
                    const auto window = impl ? impl->windows.find(label) : decltype(impl->windows.end()){};
                    if (impl && window != impl->windows.end() && impl->hand_answer(*window->second, page, text))
                        text.clear();
                }
                finish_with_body(request, 200, "application/json", std::move(text));
                g_object_unref(request);
            });
        }, job);
        g_task_set_task_data(task, job, nullptr);
        g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
            auto* job = static_cast<Parse*>(data);
            if (job->body) {
                BodyBuffer buffer(job->body);
                std::istream in(&buffer);
                in.peek();
                if (has_text_apart(buffer.buffered())) {
                    // The head is short; the text after it is taken as it stands, without a parse.
                    std::string head;
                    std::getline(in, head, '\n');
                    if (!in.eof()) {
                        std::string text;
                        buffer.append_rest(text);
                        job->call = call_with_text(head, std::move(text), &job->repeated);
                    }
                } else {
                    job->call = parse_call_json(in, &job->repeated);
                }
            }
            g_task_return_boolean(task, TRUE);
        });
        g_object_unref(task);
        return;
    }
    constexpr std::string_view answer_prefix = "answer/";
    if (path.starts_with(answer_prefix) && verb == "GET") {
        const std::string_view digits = path.substr(answer_prefix.size());
        std::uint64_t number = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        const auto found = error == std::errc{} && end == digits.data() + digits.size() ? waiting->answers.find(number)
                                                                                        : waiting->answers.end();
        if (found == waiting->answers.end() || found->second.first != window->label) return refuse(404, "no such answer");
        std::string text = std::move(found->second.second);
        waiting->answers.erase(found);
        return finish_with_body(request, 200, "application/json", std::move(text));
    }
    refuse(404, "no such bridge request");
}

bool WebView::Impl::hand_answer(Window& window, const std::string& page, std::string& text) {
    const char* uri = webkit_web_view_get_uri(window.view);
    if (!uri || !is_app_page(uri)) return false;
    static constexpr std::string_view answer = "window.__corvexaAnswer(page, text);";
    // The answer's text becomes the argument as it is, not copied: a GVariant string is its bytes
    // and the closing NUL, which a std::string keeps after its end. The answer's writer makes UTF-8.
    auto* held = new std::string(std::move(text));
    GVariant* argument = g_variant_new_from_data(G_VARIANT_TYPE_STRING, held->c_str(), held->size() + 1, TRUE,
                                                 [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "page", g_variant_new_string(page.c_str()));
    g_variant_dict_insert_value(&arguments, "text", argument);
    GVariant* packed = g_variant_ref_sink(g_variant_dict_end(&arguments));
    webkit_web_view_call_async_javascript_function(window.view, answer.data(), static_cast<gssize>(answer.size()), packed,
                                                   bridge_world, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(packed);
    return true;
}

Result<void> WebView::Impl::open_window(const app::WindowSpec& spec) {
    if (windows.contains(spec.label)) return fail(fmt::format("a window labelled {} already exists", spec.label));
    auto window = std::make_unique<Window>();
    window->label = spec.label;
    window->owner = this;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The handler exists in the private world only: a handler of the page's own world would be
    // reachable from every frame, outside ones included, and its messages carry no origin.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler, bridge_world);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + bridge_handler).c_str(),
                     G_CALLBACK(on_script_message), window.get());
    const std::string source = bridge_script(bridge_secret);
    WebKitUserScript* script =
        webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Test builds only: a test's own script in the page's world of the window's top frame, for
    // benchmarks that drive the real window.
    const auto page_script = test_hooks::page_script_path();
    if (page_script) {
        gchar* text = nullptr;
        if (g_file_get_contents(page_script->c_str(), &text, nullptr, nullptr)) {
            WebKitUserScript* test_script = webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, test_script);
            webkit_user_script_unref(test_script);
            g_free(text);
        }
    }

    WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    if (!spec.user_agent.empty()) webkit_settings_set_user_agent(settings, spec.user_agent.c_str());
    const bool software_rendering = !os::has_gpu_render_node();
    if (software_rendering) {
        set_feature(settings, "AsyncOverflowScrolling", false);
        // Composited frames are drawn by Mesa's software rasteriser too, and by default each one is
        // the whole window: a focused field's caret blink, about twice a second, cost 4 % of a core
        // at 1200x800 and 14 % at HiDPI, twice that under the palette's blurred backdrop, almost all
        // of it in the rasteriser's threads. With the damage the page reports, a frame redraws only
        // the region that changed, a caret's width.
        set_feature(settings, "PropagateDamagingInformation", true);
        set_feature(settings, "UseDamagingInformationForCompositing", true);
    }

    // WebKit starts its network and web processes while the view is created and first loaded; they
    // inherit the umask and the environment, and the network process writes the page's local
    // storage with that umask long after our own passes over the folder.
    os::with_private_launch([&] {
        // Test builds under a WebDriver session: the session drives this very view (the property can
        // only be given at construction).
        window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                    content, "settings", settings, "is-controlled-by-automation",
                                                    test_hooks::automation() ? TRUE : FALSE, nullptr));
        g_object_unref(content);
        g_object_unref(settings);
        g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
        g_signal_connect(window->view, "create", G_CALLBACK(on_create), window.get());
        g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window.get());
        g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), window.get());
        g_signal_connect(window->view, "button-press-event", G_CALLBACK(on_history_button), window.get());
        g_signal_connect(window->view, "button-release-event", G_CALLBACK(on_history_button), window.get());
        attach_page_dialogs(window->view);
        attach_file_drop(window->view, [impl = this, label = spec.label](std::string_view event, const json& payload) {
            impl->emit_to_window(label, event, payload);
        });

        window->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window->window, spec.title.c_str());
        gtk_window_set_default_size(window->window, spec.width, spec.height);
        if (spec.min_width > 0 || spec.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = spec.min_width;
            hints.min_height = spec.min_height;
            gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (spec.centered) gtk_window_set_position(window->window, GTK_WIN_POS_CENTER);
        gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
        g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window.get());
        g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), window.get());

        const std::string page = spec.page.empty() || spec.page.front() != '/' ? "/" + spec.page : spec.page;
        webkit_web_view_load_uri(window->view, (std::string(app_origin) + page).c_str());
        gtk_widget_show_all(GTK_WIDGET(window->window));
        gtk_window_present(window->window);
    }, software_rendering ? software_rendering_environment() : os::EnvironmentAdditions{});

    windows.emplace(spec.label, std::move(window));
    sync_labels();
    return {};
}

void WebView::Impl::flush_events() {
    const auto batch = events.take();
    if (batch.empty() || windows.empty()) return;
    // The batch's text reaches the bridge as the argument of a fixed function rather than inside a
    // script of its own, so the page's thread does not read it as source code (a string literal as
    // long as the batch, escaped once more) for every batch. Calls reach the page in the order made.
    static constexpr std::string_view deliver = "window.__corvexaDeliver(batch);";
    const auto pack = [](const std::string& text) {
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(text.c_str()));
        return g_variant_ref_sink(g_variant_dict_end(&arguments));
    };
    // Most batches are the same for every window and written once; one that holds an event of a
    // single window's view is written for each window, with its own events only.
    const bool addressed = has_addressed_events(batch);
    GVariant* shared = addressed ? nullptr : pack(batch_to_json(batch));
    for (const auto& [label, window] : windows) {
        const char* uri = webkit_web_view_get_uri(window->view);
        if (!uri || !is_app_page(uri)) continue;
        GVariant* packed = shared;
        if (addressed) {
            const std::string text = batch_to_json(batch, label);
            if (text == "[]") continue;
            packed = pack(text);
        }
        webkit_web_view_call_async_javascript_function(window->view, deliver.data(), static_cast<gssize>(deliver.size()),
                                                       packed, bridge_world, nullptr, nullptr, nullptr, nullptr);
        if (addressed) g_variant_unref(packed);
    }
    if (shared) g_variant_unref(shared);
}

void WebView::Impl::emit_to_window(const std::string& label, std::string_view name, json payload) {
    if (test_hooks::logging()) test_hooks::log(fmt::format("{} {} {}", name, label, payload.dump()));
    if (events.push(PendingEvent{std::string(name), std::move(payload), label})) {
        on_main_while_alive(shared_from_this(), [](Impl& impl) { impl.flush_events(); });
    }
}

void WebView::Impl::begin_exit(int code) {
    if (exiting) return;
    exiting = true;
    exit_code = code;
    if (loop_running) gtk_main_quit();
}

namespace {

// The web view an automation session asks for: the main window's, opened now when the session comes
// before the loop's first turn. The session then drives the application page with its bridge, as a
// user would see it.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<WebView::Impl*>(data);
    if (impl->windows.empty()) {
        for (const auto& spec : impl->options.windows) {
            if (auto opened = impl->open_window(spec); !opened)
                g_printerr("%s\n", fmt::format("Window {} could not be opened: {}", spec.label, opened.error()).c_str());
        }
    }
    if (impl->windows.empty()) return nullptr;
    auto main = impl->windows.find("main");
    const Window& window = *(main != impl->windows.end() ? main : impl->windows.begin())->second;
    gtk_window_present(window.window);
    return window.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Corvexa");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
    test_hooks::log("automation started");
}

// Test builds started by a WebDriver server only: the engine's automation may drive the windows.
void allow_automation(WebView::Impl& impl) {
    webkit_web_context_set_automation_allowed(impl.context, TRUE);
    g_signal_connect(impl.context, "automation-started", G_CALLBACK(on_automation_started), &impl);
}

}  // namespace

Result<std::unique_ptr<WebView>> WebView::create(std::shared_ptr<app::Host> host, WebViewOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)");
    std::unique_ptr<WebView> self(new WebView());
    self->m_impl = std::make_shared<Impl>();
    auto& impl = *self->m_impl;
    impl.host = std::move(host);
    impl.options = std::move(options);
    impl.bridge_secret = common::uuid_v4();

    constexpr int icon_size = 16;
    if (impl.options.default_icon.size() == icon_size * icon_size * 4) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(impl.options.default_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon_size,
                                                   icon_size, icon_size * 4, nullptr, nullptr);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    // The web view's storage holds the page's local data: private like the rest of the data folder.
    const auto storage_dir = storage_dir_of(impl.options);
    for (const auto& dir : {storage_dir, impl.options.cache_dir}) {
        if (auto created = model::create_private_dir(dir); !created) return fail(created.error());
        // WebKit makes its own folders and files in them with the usual modes; they are narrowed
        // here and again when the view goes.
        model::make_tree_private(dir);
    }
    const std::string storage = storage_dir.string();
    const std::string cache = impl.options.cache_dir.string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", storage.c_str(),
                                                                     "base-cache-directory", cache.c_str(), nullptr);
    impl.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The pages come from the application itself and nothing is navigated back to: a browser's
    // memory caches (decoded resources, pages kept for going back) would only hold memory.
    webkit_web_context_set_cache_model(impl.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(impl.context, "corvexa", serve_asset, &impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
    // Secure, so the page is a secure context (storage, clipboard, crypto); CORS-enabled, so module
    // scripts and lazily imported chunks with `crossorigin` load from it.
    webkit_security_manager_register_uri_scheme_as_secure(security, "corvexa");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "corvexa");
    attach_downloads(impl.context, [host = impl.host](std::string_view event, const json& payload) { host->emit(event, payload); });
    if (test_hooks::automation()) allow_automation(impl);
    return self;
}

WebView::~WebView() {
    if (!m_impl) return;
    m_impl->host->attach(nullptr);
    for (auto& [_, window] : m_impl->windows) {
        // The window is going away with the process; its destroy handler must not run the exit path.
        g_signal_handlers_disconnect_by_data(window->window, window.get());
        gtk_widget_destroy(GTK_WIDGET(window->window));
    }
    m_impl->windows.clear();
    if (m_impl->context) g_object_unref(m_impl->context);
    model::make_tree_private(storage_dir_of(m_impl->options));
    model::make_tree_private(m_impl->options.cache_dir);
}

int WebView::run() {
    auto& impl = *m_impl;
    const guint on_term = g_unix_signal_add(SIGTERM, on_signal, &impl);
    const guint on_interrupt = g_unix_signal_add(SIGINT, on_signal, &impl);
    on_main_while_alive(m_impl, [](Impl& impl) {
        for (const auto& spec : impl.options.windows) {
            // An automation session may have asked for the window first.
            if (impl.windows.contains(spec.label)) continue;
            if (auto opened = impl.open_window(spec); !opened)
                g_printerr("%s\n", fmt::format("Window {} could not be opened: {}", spec.label, opened.error()).c_str());
        }
        if (impl.options.on_ready) impl.options.on_ready();
    });
    if (!impl.exiting) {
        impl.loop_running = true;
        gtk_main();
        impl.loop_running = false;
    }
    g_source_remove(on_term);
    g_source_remove(on_interrupt);
    impl.host->run_exit_hooks(impl.exit_code);
    return impl.exit_code;
}

void WebView::deliver_event(std::string_view name, const app::json& payload) {
    if (m_impl->events.push(PendingEvent{std::string(name), payload})) {
        on_main_while_alive(m_impl, [](Impl& impl) { impl.flush_events(); });
    }
}

void WebView::focus_window(std::string_view label) {
    on_main_while_alive(m_impl, [label = std::string(label)](Impl& impl) {
        auto found = impl.windows.find(label);
        if (found == impl.windows.end()) return;
        gtk_window_present(found->second->window);
        test_hooks::log(fmt::format("focus {}", label));
    });
}

Result<void> WebView::create_window(const app::WindowSpec& spec) {
    {
        std::lock_guard lock(m_impl->labels_mutex);
        if (std::find(m_impl->labels.begin(), m_impl->labels.end(), spec.label) != m_impl->labels.end())
            return fail(fmt::format("a window labelled {} already exists", spec.label));
    }
    on_main_while_alive(m_impl, [spec](Impl& impl) {
        if (auto opened = impl.open_window(spec); !opened)
            g_printerr("%s\n", fmt::format("Window {} could not be opened: {}", spec.label, opened.error()).c_str());
    });
    return {};
}

void WebView::close_window(std::string_view label) {
    on_main_while_alive(m_impl, [label = std::string(label)](Impl& impl) {
        auto found = impl.windows.find(label);
        // Closing by command is final: it does not ask the close hooks again.
        if (found != impl.windows.end()) gtk_widget_destroy(GTK_WIDGET(found->second->window));
    });
}

void WebView::close_after_leave(std::string_view label) {
    on_main_while_alive(m_impl, [label = std::string(label)](Impl& impl) {
        auto found = impl.windows.find(label);
        if (found == impl.windows.end()) return;
        found->second->leave_confirmed = true;
        gtk_window_close(found->second->window);
    });
}

std::vector<std::string> WebView::window_labels() const {
    std::lock_guard lock(m_impl->labels_mutex);
    return m_impl->labels;
}

void WebView::request_exit(int code) {
    on_main_while_alive(m_impl, [code](Impl& impl) { impl.begin_exit(code); });
}

std::vector<std::filesystem::path> WebView::clipboard_files() {
    // An owner on this display answers in milliseconds; one that hangs must not hold the command
    // thread (and every command queued behind it) for long.
    constexpr std::chrono::milliseconds kClipboardBound{500};
    if (g_main_context_is_owner(g_main_context_default())) return {};
    return wait_for_clipboard_files(kClipboardBound);
}

std::optional<std::string> WebView::clipboard_image() {
    constexpr std::chrono::milliseconds kImageBound{5000};
    if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
    return wait_for_clipboard_image(kImageBound);
}

void WebView::on_main(std::function<void()> job) {
    if (g_main_context_is_owner(g_main_context_default())) job();
    else invoke_on_main(std::move(job));
}

GtkWindow* WebView::native_window(std::string_view label) const {
    auto found = m_impl->windows.find(label);
    return found == m_impl->windows.end() ? nullptr : found->second->window;
}

}  // namespace corvexa::desktop
