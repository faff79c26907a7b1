#pragma once
// A host with a recording window system, a private data folder and home, for tests that drive
// commands, setup and events without a real window.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/host.h"
#include "config/app_context.h"
#include "support/wait_until.h"

namespace corvexa::testing {

using app::json;

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvexa-test-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

struct RecordedEvent {
    std::string name;
    json payload;
};

// Windows are labels; events and focus requests are kept for the test to inspect or wait for.
class RecordingBackend : public app::Backend {
public:
    void deliver_event(std::string_view name, const json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::string(name), payload});
        m_changed.notify_all();
    }
    void focus_window(std::string_view label) override {
        std::lock_guard lock(m_mutex);
        m_focused.emplace_back(label);
        m_changed.notify_all();
    }
    Result<void> create_window(const app::WindowSpec& spec) override {
        std::lock_guard lock(m_mutex);
        if (m_refuse_windows) return fail("cannot create the window");
        m_created.push_back(spec);
        m_labels.push_back(spec.label);
        return {};
    }
    void close_window(std::string_view label) override {
        std::lock_guard lock(m_mutex);
        std::erase(m_labels, std::string(label));
    }
    [[nodiscard]] std::vector<std::string> window_labels() const override {
        std::lock_guard lock(m_mutex);
        return m_labels;
    }
    void request_exit(int code) override {
        std::lock_guard lock(m_mutex);
        m_exit_code = code;
    }

    [[nodiscard]] std::vector<std::filesystem::path> clipboard_files() override {
        std::lock_guard lock(m_mutex);
        return m_clipboard_files;
    }
    void set_clipboard_files(std::vector<std::filesystem::path> paths) {
        std::lock_guard lock(m_mutex);
        m_clipboard_files = std::move(paths);
    }

    void set_labels(std::vector<std::string> labels) {
        std::lock_guard lock(m_mutex);
        m_labels = std::move(labels);
    }
    void refuse_windows() {
        std::lock_guard lock(m_mutex);
        m_refuse_windows = true;
    }
    [[nodiscard]] std::vector<app::WindowSpec> created() const {
        std::lock_guard lock(m_mutex);
        return m_created;
    }
    [[nodiscard]] std::vector<std::string> focused() const {
        std::lock_guard lock(m_mutex);
        return m_focused;
    }
    [[nodiscard]] std::vector<RecordedEvent> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // All events once there are at least `count` of them (or what there is at the limit).
    std::vector<RecordedEvent> wait_events(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_events.size() >= count; });
        return m_events;
    }
    // The first event called `name`, waiting for it up to the limit.
    std::optional<RecordedEvent> wait_event(std::string_view name) {
        std::unique_lock lock(m_mutex);
        std::optional<RecordedEvent> found;
        m_changed.wait_for(lock, kWaitLimit, [&] {
            for (const auto& event : m_events) {
                if (event.name == name) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_labels{"main"};
    std::vector<app::WindowSpec> m_created;
    std::vector<std::string> m_focused;
    std::vector<RecordedEvent> m_events;
    std::vector<std::filesystem::path> m_clipboard_files;
    std::optional<int> m_exit_code;
    bool m_refuse_windows = false;
};

// The answer of one call, waited for by the test.
class Answer {
public:
    Answer() : m_state(std::make_shared<State>()) {}

    [[nodiscard]] app::Reply reply() const {
        return app::Reply([state = m_state](Result<json> result) {
            std::lock_guard lock(state->mutex);
            state->result = std::move(result);
            state->thread = std::this_thread::get_id();
            state->changed.notify_all();
        });
    }
    // Waits up to the limit; a call that never answers fails the test here rather than hanging.
    [[nodiscard]] Result<json> get() const {
        std::unique_lock lock(m_state->mutex);
        if (!m_state->changed.wait_for(lock, kWaitLimit, [&] { return m_state->result.has_value(); })) {
            return fail("<no answer>");
        }
        return *m_state->result;
    }
    [[nodiscard]] bool answered() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->result.has_value();
    }
    [[nodiscard]] std::thread::id thread() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->thread;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Result<json>> result;
        std::thread::id thread;
    };
    std::shared_ptr<State> m_state;
};

inline std::shared_ptr<const config::AppContext> test_context(std::string product_name = "Corvexa") {
    auto context = std::make_shared<config::AppContext>();
    context->config.product_name = std::move(product_name);
    context->config.identifier = "com.corvexa.app";
    context->config.version = "3.7.0";
    return context;
}

// A call from the main window's page.
inline app::Invocation invocation(std::string command, json args, app::Reply reply,
                                  std::optional<std::string> bytes = std::nullopt) {
    app::Invocation inv;
    inv.window = "main";
    inv.command = std::move(command);
    inv.args = std::move(args);
    inv.bytes = std::move(bytes);
    inv.reply = std::move(reply);
    return inv;
}

// A host over a recording backend, with its own data folder and home under a temporary folder.
struct TestApp {
    explicit TestApp(std::shared_ptr<const config::AppContext> context = test_context()) {
        app::HostOptions options;
        options.context = std::move(context);
        options.home_dir = dir.path() / "home";
        options.codex_dir = dir.path() / "home" / ".codex";
        options.data_dir = dir.path() / "data" / "com.corvexa.app";
        auto created = app::Host::create(std::move(options));
        if (!created) {
            ADD_FAILURE() << created.error();
            return;
        }
        host = *created;
        host->attach(&backend);
        handle = host->handle();
    }
    ~TestApp() {
        if (host) host->shutdown();
    }

    // Submits one call through the host, as the bridge would, and waits for its answer.
    Result<json> call(std::string command, json args = json::object()) {
        Answer answer;
        host->submit(invocation(std::move(command), std::move(args), answer.reply()));
        return answer.get();
    }

    TempDir dir;
    RecordingBackend backend;
    std::shared_ptr<app::Host> host;
    app::AppHandle handle;
};

}  // namespace corvexa::testing

// Readable failures for answers compared with EXPECT_EQ.
namespace std {
inline void PrintTo(const expected<nlohmann::ordered_json, string>& result, ostream* out) {
    if (result) {
        *out << "ok " << result->dump();
    } else {
        *out << "err \"" << result.error() << "\"";
    }
}
}  // namespace std
