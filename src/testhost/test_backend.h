#pragma once

// The test host's window system: a virtual "main" window (and any window the core opens), events
// forwarded to the HTTP event streams, and stand-ins for the framework commands that need a desktop
// (clipboard text and file list in memory, dialogs answered from a queue the test fills, opener and window calls recorded
// rather than performed). Test-only commands are named "testhost:…" and exist only here.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/host.h"

namespace corvexa::testhost {

class Server;

class TestBackend : public app::Backend {
public:
    explicit TestBackend(app::Host& host) : m_host(host) {}

    void set_server(Server* server) { m_server = server; }
    void install_framework_handlers();

    // A bridge call from the HTTP side.
    void invoke(app::Invocation inv);

    [[nodiscard]] bool has_window(std::string_view label) const;
    // Blocks until `request_exit`; answers its code.
    int wait_for_exit();

    void deliver_event(std::string_view name, const app::json& payload) override;
    void focus_window(std::string_view label) override;
    Result<void> create_window(const app::WindowSpec& spec) override;
    void close_window(std::string_view label) override;
    [[nodiscard]] std::vector<std::string> window_labels() const override;
    void request_exit(int code) override;
    // The list a test set with "testhost:clipboard_files" {paths}.
    [[nodiscard]] std::vector<std::filesystem::path> clipboard_files() override;
    // The image a test set with "testhost:clipboard_image" {data}.
    [[nodiscard]] std::optional<std::string> clipboard_image() override;

private:
    bool handle_test_command(app::Invocation& inv);
    void record(const std::string& command, const app::json& args, const std::string& window);

    app::Host& m_host;
    Server* m_server = nullptr;

    mutable std::mutex m_mutex;
    std::condition_variable m_exit_cv;
    std::optional<int> m_exit_code;
    std::vector<std::string> m_windows{"main"};
    std::vector<app::WindowSpec> m_window_specs;
    std::string m_focused;
    std::string m_clipboard;
    std::vector<std::filesystem::path> m_clipboard_files;
    std::optional<std::string> m_clipboard_image;
    std::deque<app::json> m_dialog_answers;
    app::json m_calls = app::json::array();
    std::uint64_t m_next_resource = 1;
    std::set<std::uint64_t> m_resources;
};

}  // namespace corvexa::testhost
