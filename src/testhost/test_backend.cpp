/*
 * Plays the part of the desktop for the core: windows, clipboard, dialogs and exit are plain
 * values in memory, guarded by `m_mutex`. `invoke` answers commands that begin with `testhost:`
 * itself, which is how a test prepares and inspects this state, and submits the others to the
 * host. The handlers from `install_framework_handlers` answer the page's framework calls from the
 * same state, and many of them log the call first. Events go the other way, through
 * `deliver_event` to the HTTP server's streams. `request_exit` wakes the thread that sits in
 * `wait_for_exit`.
 */
#include "testhost/test_backend.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/base64.h"
#include "testhost/server.h"

namespace corvexa::testhost {

using json = app::json;

// Without a server the event is dropped, so `set_server` has to come before any event that a page
// should see.
void TestBackend::deliver_event(std::string_view name, const json& payload) {
    if (m_server) m_server->broadcast(name, payload);
}

// An unknown label is ignored and the focus stays where it was.
void TestBackend::focus_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    if (std::find(m_windows.begin(), m_windows.end(), label) != m_windows.end()) m_focused = std::string(label);
}

// Labels are unique because `close_window` erases by label. Both lists change under one lock, so a
// reader never sees a half-added window.
Result<void> TestBackend::create_window(const app::WindowSpec& spec) {
    std::lock_guard lock(m_mutex);
    if (std::find(m_windows.begin(), m_windows.end(), spec.label) != m_windows.end()) {
        return fail(fmt::format("a window labelled {} already exists", spec.label));
    }
    m_windows.push_back(spec.label);
    m_window_specs.push_back(spec);
    return {};
}

void TestBackend::close_window(std::string_view label) {
    // Closing goes through the same close request as a click on the frame's close button.
    if (m_host.close_requested(label)) return;
    // Locked only after the close request: the code it runs may call back into this object, whose
    // methods take the same mutex.
    std::lock_guard lock(m_mutex);
    std::erase(m_windows, std::string(label));
    std::erase_if(m_window_specs, [&](const app::WindowSpec& s) { return s.label == label; });
}

std::vector<std::string> TestBackend::window_labels() const {
    std::lock_guard lock(m_mutex);
    return m_windows;
}

// The HTTP server asks this for the label in a bridge call's header, so a call from a window that
// has been closed is refused.
bool TestBackend::has_window(std::string_view label) const {
    std::lock_guard lock(m_mutex);
    return std::find(m_windows.begin(), m_windows.end(), label) != m_windows.end();
}

// The first code wins: after `request_exit(3)`, a later `request_exit(0)` changes nothing and
// `wait_for_exit` returns 3.
void TestBackend::request_exit(int code) {
    std::lock_guard lock(m_mutex);
    if (!m_exit_code) m_exit_code = code;
    m_exit_cv.notify_all();
}

// Reading does not use the files up: the same list comes back until a test sets another.
std::vector<std::filesystem::path> TestBackend::clipboard_files() {
    std::lock_guard lock(m_mutex);
    return m_clipboard_files;
}

std::optional<std::string> TestBackend::clipboard_image() {
    std::lock_guard lock(m_mutex);
    return m_clipboard_image;
}

int TestBackend::wait_for_exit() {
    std::unique_lock lock(m_mutex);
    // The predicate reads the stored code, so an exit requested before the wait began is not lost
    // and a spurious wake-up does not end it.
    m_exit_cv.wait(lock, [this] { return m_exit_code.has_value(); });
    return *m_exit_code;
}

// Takes `m_mutex` itself, so a handler must call it before taking that lock.
void TestBackend::record(const std::string& command, const json& args, const std::string& window) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({{"cmd", command}, {"args", args}, {"window", window}});
}

void TestBackend::invoke(app::Invocation inv) {
    if (inv.command.starts_with("testhost:")) {
        // The invocation is passed by reference and not moved, so its reply can still be used here
        // for an unknown name.
        if (!handle_test_command(inv)) inv.reply.err(fmt::format("Command {} not found", inv.command));
        return;
    }
    m_host.submit(std::move(inv));
}

// True means the command was recognised and its reply is taken care of, with an error or later
// from a pool thread included. False must leave the reply untouched, because `invoke` then
// answers.
bool TestBackend::handle_test_command(app::Invocation& inv) {
    const std::string& cmd = inv.command;
    const json& args = inv.args;
    if (cmd == "testhost:emit_events") {
        // Emitted from a pool thread, as the core's background services do. A given `payload` is
        // sent as it is (the window's own events, such as file drags); otherwise each event is {n}.
        const std::string event = args.value("event", std::string("testhost-tick"));
        // With a count of 3 and no payload the events are {n: 0}, {n: 1} and {n: 2}, and the
        // answer is 3. Zero or less emits nothing.
        const int count = args.value("count", 1);
        const std::optional<json> payload = args.contains("payload") ? std::optional<json>(args["payload"]) : std::nullopt;
        app::AppHandle handle = m_host.handle();
        app::Reply reply = inv.reply;
        // The job may outlive this call, so it captures copies and nothing from `inv`. It replies
        // after the last emit, so the answer means that all events have been handed over.
        handle.spawn([handle, event, count, payload, reply] {
            for (int i = 0; i < count; ++i) handle.emit(event, payload ? *payload : json{{"n", i}});
            reply.ok(count);
        });
        return true;
    }
    if (cmd == "testhost:clipboard_files") {
        // What a file manager's copy would leave on the clipboard: these paths, as they are.
        std::vector<std::filesystem::path> paths;
        for (const auto& p : args.value("paths", json::array())) {
            // Paths are gathered in a local list first, so one bad entry leaves the previous
            // clipboard as it was.
            if (!p.is_string()) {
                inv.reply.err("testhost:clipboard_files needs `paths` of strings");
                return true;
            }
            paths.emplace_back(p.get<std::string>());
        }
        std::lock_guard lock(m_mutex);
        m_clipboard_files = std::move(paths);
        inv.reply.ok(m_clipboard_files.size());
        return true;
    }
    if (cmd == "testhost:clipboard_image") {
        // What a screenshot tool would leave on the clipboard: these bytes (base64) as its image,
        // alone; null or no `data` empties it again.
        std::optional<std::string> image;
        if (args.contains("data") && !args["data"].is_null()) {
            // A value that is not a string is turned into the same failure as bad base64; `get`
            // would throw on it.
            auto bytes = args["data"].is_string() ? common::base64_decode(args["data"].get<std::string>())
                                                  : Result<std::string>(fail("not a string"));
            if (!bytes) {
                inv.reply.err("testhost:clipboard_image needs `data` in base64");
                return true;
            }
            image = std::move(*bytes);
        }
        std::lock_guard lock(m_mutex);
        m_clipboard_image = std::move(image);
        // Answers with the decoded size: `aGk=` holds two bytes and gives 2, an emptied clipboard
        // gives 0.
        inv.reply.ok(m_clipboard_image ? m_clipboard_image->size() : 0);
        return true;
    }
    if (cmd == "testhost:dialog_answers") {
        std::lock_guard lock(m_mutex);
        // Answers are added behind those still waiting, and the reply is the whole queue's length:
        // one left over and two new ones give 3.
        for (const auto& a : args.value("answers", json::array())) m_dialog_answers.push_back(a);
        inv.reply.ok(m_dialog_answers.size());
        return true;
    }
    if (cmd == "testhost:calls") {
        // The log is returned whole and is not cleared, so a test that wants only new calls has to
        // remember the earlier length.
        std::lock_guard lock(m_mutex);
        inv.reply.ok(m_calls);
        return true;
    }
    if (cmd == "testhost:windows") {
        std::lock_guard lock(m_mutex);
        json windows = json::array();
        for (const auto& spec : m_window_specs) {
            windows.push_back({{"label", spec.label}, {"title", spec.title}, {"width", spec.width},
                               {"height", spec.height}, {"page", spec.page}, {"userAgent", spec.user_agent}});
        }
        inv.reply.ok({{"labels", m_windows}, {"focused", m_focused}, {"opened", windows}});
        return true;
    }
    if (cmd == "testhost:end_event_streams") {
        // What the host does to a reader that fell too far behind, to every reader at once (the
        // recorder of a test's own harness included, which does not come back).
        if (m_server) m_server->end_streams();
        inv.reply.ok(nullptr);
        return true;
    }
    if (cmd == "testhost:close_requested") {
        // What a click on a window's close button does.
        const std::string label = args.value("window", std::string("main"));
        // True means that a close hook kept the window, and the page is then not asked at all.
        const bool prevented = m_host.close_requested(label);
        // A page holding unsaved work listens for the close and is asked first, as in the window;
        // it answers with window|leave_confirmed.
        if (!prevented && m_host.is_listening(label, "window://close-requested")) {
            // Emitted from a pool thread, so the reply does not wait for it and may reach the test
            // before the event does.
            app::AppHandle handle = m_host.handle();
            handle.spawn([handle] { handle.emit("window://close-requested", json::object()); });
            inv.reply.ok({{"prevented", true}, {"asked", true}});
            return true;
        }
        if (!prevented && label == "main") request_exit(0);
        inv.reply.ok({{"prevented", prevented}});
        return true;
    }
    return false;
}

void TestBackend::install_framework_handlers() {
    // Builds a handler with a fixed answer. The call is logged before the reply, so a test that
    // has the answer also finds the call in `testhost:calls`.
    auto recorded = [this](json answer) {
        return [this, answer](app::Invocation& inv) {
            record(inv.command, inv.args, inv.window);
            inv.reply.ok(answer);
        };
    };
    // The text is kept apart from the clipboard's files and image, and neither reading nor writing
    // it is logged.
    m_host.set_framework_handler("clipboard|read_text", [this](app::Invocation& inv) {
        std::lock_guard lock(m_mutex);
        inv.reply.ok(m_clipboard);
    });
    m_host.set_framework_handler("clipboard|write_text", [this](app::Invocation& inv) {
        if (!inv.args.contains("text") || !inv.args["text"].is_string()) return inv.reply.err("clipboard|write_text needs a string `text`");
        std::lock_guard lock(m_mutex);
        m_clipboard = inv.args["text"].get<std::string>();
        inv.reply.ok(nullptr);
    });
    for (const char* key : {"dialog|open", "dialog|save", "dialog|message"}) {
        // The three dialogs share one queue, used in the order the calls arrive: an answer meant
        // for `dialog|open` goes to a message that comes first.
        m_host.set_framework_handler(key, [this](app::Invocation& inv) {
            record(inv.command, inv.args, inv.window);
            std::lock_guard lock(m_mutex);
            // An empty queue answers as if the user cancelled (or, for a message, pressed its one button).
            json answer = inv.command == "dialog|message" ? json("Ok") : json(nullptr);
            if (!m_dialog_answers.empty()) {
                answer = std::move(m_dialog_answers.front());
                m_dialog_answers.pop_front();
            }
            inv.reply.ok(answer);
        });
    }
    m_host.set_framework_handler("notification|is_permission_granted", recorded(true));
    m_host.set_framework_handler("notification|request_permission", recorded("granted"));
    m_host.set_framework_handler("notification|permission_state", recorded("granted"));
    for (const char* key : {"opener|open_url", "opener|open_path", "opener|reveal_item_in_dir", "window|start_dragging",
                            "window|set_badge_count", "window|set_overlay_icon", "app|set_app_theme",
                            "process|restart"}) {
        m_host.set_framework_handler(key, recorded(nullptr));
    }
    m_host.set_framework_handler("window|theme", recorded("light"));
    // The reply is the same whether the window closed or a close hook kept it.
    m_host.set_framework_handler("window|close", [this](app::Invocation& inv) {
        record(inv.command, inv.args, inv.window);
        close_window(inv.window);
        inv.reply.ok(nullptr);
    });
    m_host.set_framework_handler("window|leave_confirmed", [this](app::Invocation& inv) {
        record(inv.command, inv.args, inv.window);
        // The close goes on without asking the page again; the close hooks still may keep it.
        if (!m_host.close_requested(inv.window) && inv.window == "main") request_exit(0);
        inv.reply.ok(nullptr);
    });
    m_host.set_framework_handler("image|new", [this](app::Invocation& inv) {
        const auto width = inv.args.value("width", 0);
        const auto height = inv.args.value("height", 0);
        // The sizes are tested as positive before the cast, which would turn a negative width into
        // a huge number. The cast makes the product a `size_t`, so large images do not overflow an
        // int. A 2 x 3 image needs 24 entries.
        const bool sized = inv.args.contains("rgba") && inv.args["rgba"].is_array() && width > 0 && height > 0 &&
                           inv.args["rgba"].size() == static_cast<std::size_t>(width) * height * 4;
        if (!sized) return inv.reply.err("image|new needs `rgba` with width x height x 4 bytes");
        std::lock_guard lock(m_mutex);
        // Only the number is kept, not the pixels. Numbers count upwards and are not reused after
        // a close.
        const auto rid = m_next_resource++;
        m_resources.insert(rid);
        inv.reply.ok(rid);
    });
    m_host.set_framework_handler("resources|close", [this](app::Invocation& inv) {
        std::lock_guard lock(m_mutex);
        // An unknown, repeated or malformed `rid` is ignored and still answered as a success; a
        // negative number or a fraction is not unsigned and falls under this.
        if (inv.args.contains("rid") && inv.args["rid"].is_number_unsigned()) {
            m_resources.erase(inv.args["rid"].get<std::uint64_t>());
        }
        inv.reply.ok(nullptr);
    });
}

}  // namespace corvexa::testhost
