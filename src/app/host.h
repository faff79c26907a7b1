#pragma once

// The application host: what every module of the core sees of the running application, whether it
// runs inside the real window or inside the test host.
//
// - `AppHandle` is a cheap, copyable, thread-safe handle. Every method may be called from any thread.
// - Events: `emit` delivers to the page(s) in the order the calls were made (one global order, across
//   threads). A backend must not reorder them.
// - Calls from the page arrive as an `Invocation` through `Host::submit`. Synchronous commands run in
//   submission order on one dedicated command thread (never the GUI thread); asynchronous commands and
//   blocking work go to the pool (`AppHandle::spawn`).
// - Every `Invocation` carries a `Reply` that answers exactly once. Copies share one answer; the first
//   answer wins, later ones are ignored, and when the last copy is dropped unanswered the page receives an
//   error instead of waiting forever.
// - Framework commands are named "<group>|<command>" (for example "clipboard|read_text"). They are checked
//   against the calling window's permission set before their handler runs; a refusal fails only that call.
//   Every other name goes to the application-command router (installed by the dispatcher); a name the
//   router does not know is answered "Command {name} not found".
// - Shared objects by type: `manage` once at setup, `state<T>()` anywhere afterwards.
//
// Framework commands answered by the host itself, for every backend:
//   "app|name", "app|version", "app|identifier"     -> string
//   "app|bundle_type" -> null; "app|supports_multiple_windows" -> true
//   "event|listen"   {"event": NAME}                 -> listener id (number)
//   "event|unlisten" {"event": NAME, "id": ID}       -> null
//   "event|emit" / "event|emit_to" {"event": NAME, "payload": JSON, "target"?: LABEL} -> null
// Backends register the rest ("window|…", "clipboard|…", "dialog|…", "opener|…", "notification|…",
// "process|…", "image|…") with `Host::set_framework_handler`. A granted key without a handler answers
// "{key} is not available on this platform".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/repeated_keys.h"
#include "common/result.h"
#include "network/peer_share.h"

namespace corvexa::config {
struct AppContext;
}

namespace corvexa::app {

using json = nlohmann::ordered_json;

// What a pool job waits on, for the pool's caps (see `PoolClaim`).
enum class JobKind { Other, NetworkWait, Image, Jq, Install };

// Who a pool job counts against. A job of a kind other than `Other` and a job with a `command`
// each hold at most a share of the pool's workers (see `Host::spawn`); a job past its share waits
// its turn while later jobs of other kinds and commands run.
//
// A job that waits on one outside party names it as its `owner` ("tls:host:port", "dns:server"):
// it then counts against that party's cap instead of its command's, so a peer that holds its
// exchanges open slows only the calls that go to it, while calls of the same command to other
// peers still start. Jobs past their owner's cap wait in the queue, holding no worker.
//
// A job that talks to outside servers names the servers it holds in `shares` (network::PeerShare:
// the group of addresses and the address and port within it). A group holds at most a sixteenth
// of the pool, one server within it at most a quarter of the group's places; the job starts once
// each of its servers has room, and counts against them instead of its command. Waiting jobs are
// taken in turn across servers: of those that may start, the one whose servers started a call the
// longest ago goes first, so one server's queue never holds another's call. A running job may take
// a further server's share without waiting (`take_share`).
struct PoolClaim {
    JobKind kind = JobKind::Other;
    std::string command;  // empty: no cap of its own
    std::string owner;    // empty: capped by its command (or its shares)
    std::vector<network::PeerShare> shares;
};

// The one answer of one call from the page.
class Reply {
public:
    using Sink = std::function<void(Result<json>)>;

    // A reply that goes nowhere (answers are dropped); useful for calls made by the core itself.
    Reply();
    explicit Reply(Sink sink);

    void ok(json value) const;
    void err(std::string text) const;
    void answer(Result<json> result) const;
    [[nodiscard]] bool answered() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// One call from a page.
struct Invocation {
    std::string window;   // label of the calling window: "main", "update", ...
    std::string command;  // "project_list", "clipboard|read_text", ...
    json args = json::object();
    // The arguments whose object named a key twice (the parse kept the last value), each with the
    // first key it repeated: app/repeated_keys.h.
    RepeatedKeys repeated_keys;
    // Raw bytes sent instead of JSON arguments (commands that take a bytes payload); `args` is then empty.
    std::optional<std::string> bytes;
    // False when the calling page is not one of the application's own pages. Such a call is refused
    // whatever the command; backends should not even deliver it, this is the second lock.
    bool local_page = true;
    Reply reply;
};

// A window the core asks the backend to open ("update").
struct WindowSpec {
    std::string label;
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;   // 0: no minimum
    int min_height = 0;
    // Path and query of the application page to show, e.g. "/?window=update&version=3.8.0".
    std::string page = "/";
    std::string user_agent;  // empty: the web view's own
    bool centered = false;
};

// Passed to close-request hooks; any hook may prevent the close.
class CloseRequest {
public:
    explicit CloseRequest(std::string window) : m_window(std::move(window)) {}
    [[nodiscard]] const std::string& window() const { return m_window; }
    void prevent() { m_prevented = true; }
    [[nodiscard]] bool prevented() const { return m_prevented; }

private:
    std::string m_window;
    bool m_prevented = false;
};

// What a window system offers the host. The real window (GTK + WebKit) and the test host implement it.
// Every method may be called from any thread and must not block on the GUI thread's work: hop and return.
class Backend {
public:
    virtual ~Backend() = default;
    // Called once per event, in emission order, with the host's event lock held: enqueue, don't wait.
    virtual void deliver_event(std::string_view name, const json& payload) = 0;
    virtual void focus_window(std::string_view label) = 0;
    virtual Result<void> create_window(const WindowSpec& spec) = 0;
    virtual void close_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::vector<std::string> window_labels() const = 0;
    // Ends the event loop; the backend then calls `Host::run_exit_hooks(code)` and the process ends with `code`.
    virtual void request_exit(int code) = 0;
    // The files on the system clipboard (the list a file manager puts there on copy), in clipboard
    // order, not checked for existence. Empty when it holds no files or cannot be read. Called from
    // the command thread, never the GUI thread; may wait a short, bounded time. A backend without a
    // clipboard keeps this default.
    [[nodiscard]] virtual std::vector<std::filesystem::path> clipboard_files() { return {}; }
    // The image on the system clipboard as PNG bytes (what a screenshot tool leaves there), when it
    // holds an image and neither text nor a file list; none otherwise or when it cannot be read.
    // Called from a pool job, never the GUI thread; may wait a bounded time for a large image.
    [[nodiscard]] virtual std::optional<std::string> clipboard_image() { return std::nullopt; }
};

class Host;

// How many bytes of events may wait for a page (the window's queue, each event stream of the test
// host). The events that can grow large are terminal output, which the page's acknowledgements hold
// to 4 MiB per view while it keeps up; everything else is small (a captured request tells only its
// size). 64 MiB is room for sixteen views' whole flow window at once, far above what a page that
// keeps up ever has waiting, and small beside the memory of the page itself. Past it events are
// dropped and the page is told (the window queues an "app://events-lost" event; the test host ends
// the stream, which the page reopens); terminal output that went missing is filled in from the
// kept buffer by offset, as after any gap.
inline constexpr std::size_t kPageEventBacklogBytes = std::size_t{64} << 20;

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<Host> host) : m_host(std::move(host)) {}

    [[nodiscard]] bool valid() const { return m_host != nullptr; }

    // Events to every page, delivered in the order of the calls.
    void emit(std::string_view name, const json& payload) const;

    // Asks the event loop to end: exit hooks run, then the process ends with `code`.
    void exit(int code) const;

    void focus_window(std::string_view label) const;
    void focus_main() const { focus_window("main"); }
    [[nodiscard]] Result<void> create_window(const WindowSpec& spec) const;
    void close_window(std::string_view label) const;
    [[nodiscard]] std::vector<std::string> window_labels() const;
    // The backend's `clipboard_files`; empty without a backend.
    [[nodiscard]] std::vector<std::filesystem::path> clipboard_files() const;
    // The backend's `clipboard_image`; none without a backend.
    [[nodiscard]] std::optional<std::string> clipboard_image() const;

    // $XDG_DATA_HOME/com.corvexa.app (created 0700 at start); the test host points it at its own folder.
    [[nodiscard]] const std::filesystem::path& data_dir() const;
    // A folder below the data folder, created 0700 (with any missing parents below the data folder).
    [[nodiscard]] Result<std::filesystem::path> data_subdir(std::string_view relative) const;
    // The user's home folder as this process sees it ($HOME, else the passwd entry; empty when
    // neither is known).
    [[nodiscard]] const std::filesystem::path& home_dir() const;
    // The folder Codex keeps its settings and skills in: $CODEX_HOME, else the home folder's .codex.
    [[nodiscard]] const std::filesystem::path& codex_dir() const;

    [[nodiscard]] const config::AppContext& context() const;

    // Shared objects by type. `manage` replaces an earlier object of the same type.
    template <class T>
    void manage(std::shared_ptr<T> object) const;
    // The managed object of type T, or null when none was managed.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> state() const;

    // Runs `job` on the pool (asynchronous commands, blocking work). Never runs it on the caller's thread.
    void spawn(std::function<void()> job) const;
    void spawn(PoolClaim claim, std::function<void()> job) const;
    // One more place in a server's share for a running job, when the share has room now; the job
    // gives it back with `release_share` when it ends. `share_has_room` asks without taking.
    [[nodiscard]] bool take_share(const network::PeerShare& share) const;
    [[nodiscard]] bool share_has_room(const network::PeerShare& share) const;
    void release_share(const network::PeerShare& share) const;

    [[nodiscard]] Host& host() const { return *m_host; }

private:
    void manage_any(std::type_index type, std::shared_ptr<void> object) const;
    [[nodiscard]] std::shared_ptr<void> state_any(std::type_index type) const;

    std::shared_ptr<Host> m_host;
};

struct HostOptions {
    std::shared_ptr<const config::AppContext> context;
    // Empty: $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>.
    std::filesystem::path data_dir;
    // Empty: $HOME, else the passwd entry.
    std::filesystem::path home_dir;
    // Empty: $CODEX_HOME, else home_dir joined with ".codex".
    std::filesystem::path codex_dir;
    // Most threads the pool grows to; it starts with none and keeps up to `pool_idle_threads` idle ones.
    std::size_t pool_max_threads = 64;
    std::size_t pool_idle_threads = 4;
};

// Returns true when it took the call (it then owns answering it), false for a name it does not know.
using CommandRouter = std::function<bool(Invocation&)>;
// A framework command's implementation; it answers through `inv.reply`, now or later.
using FrameworkHandler = std::function<void(Invocation& inv)>;
using CloseHook = std::function<void(CloseRequest&)>;
using ExitHook = std::function<void(int code)>;

class Host : public std::enable_shared_from_this<Host> {
public:
    [[nodiscard]] static Result<std::shared_ptr<Host>> create(HostOptions options);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    [[nodiscard]] AppHandle handle() { return AppHandle(shared_from_this()); }

    // The backend is attached once before any call is submitted and lives until `shutdown`.
    void attach(Backend* backend);

    // Entry point of the bridge: any thread. Synchronous work runs on the command thread in order.
    void submit(Invocation inv);

    // Installed by the dispatcher.
    void set_command_router(CommandRouter router);
    void set_framework_handler(std::string key, FrameworkHandler handler);

    void on_close_requested(CloseHook hook);
    void on_exit(ExitHook hook);

    // Called by the backend when a window's close button is pressed; true when a hook prevented it.
    [[nodiscard]] bool close_requested(std::string_view window);
    // Called by the backend once, when the event loop has ended; later calls do nothing.
    void run_exit_hooks(int code);

    // Whether a page of `window` listens to `event` (through "event|listen"); a backend may skip
    // delivering events nobody listens to.
    [[nodiscard]] bool is_listening(std::string_view window, std::string_view event) const;

    // Stops the command thread and the pool (waits for running jobs). Idempotent.
    void shutdown();

    // Internals of AppHandle.
    void emit(std::string_view name, const json& payload);
    // A job with a claim runs once its kind and its command are both under their share of the
    // pool: a kind (network waits, image work, jq, installs) at most half of `pool_max_threads`,
    // one command at most a quarter. So a peer that holds calls of one command open (a dribbling
    // TLS server) leaves three quarters of the workers to every other command, and one kind of
    // wait leaves half to the other kinds.
    void spawn(std::function<void()> job);
    void spawn(PoolClaim claim, std::function<void()> job);
    [[nodiscard]] bool take_share(const network::PeerShare& share);
    [[nodiscard]] bool share_has_room(const network::PeerShare& share);
    void release_share(const network::PeerShare& share);
    [[nodiscard]] Backend* backend() const;
    [[nodiscard]] const std::filesystem::path& data_dir() const { return m_data_dir; }
    [[nodiscard]] const std::filesystem::path& home_dir() const { return m_home_dir; }
    [[nodiscard]] const std::filesystem::path& codex_dir() const { return m_codex_dir; }
    [[nodiscard]] const config::AppContext& context() const { return *m_options.context; }
    void manage_any(std::type_index type, std::shared_ptr<void> object);
    [[nodiscard]] std::shared_ptr<void> state_any(std::type_index type) const;

private:
    explicit Host(HostOptions options);
    struct Impl;
    void route(Invocation& inv);
    void handle_builtin_framework(Invocation& inv, const std::string& key);

    HostOptions m_options;
    std::filesystem::path m_data_dir;
    std::filesystem::path m_home_dir;
    std::filesystem::path m_codex_dir;
    std::unique_ptr<Impl> m_impl;
};

template <class T>
void AppHandle::manage(std::shared_ptr<T> object) const {
    manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object)));
}

template <class T>
std::shared_ptr<T> AppHandle::state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
}

// $XDG_DATA_HOME (absolute only, as the base-directory rules say) else $HOME/.local/share, joined with
// `identifier`.
[[nodiscard]] std::filesystem::path default_data_dir(std::string_view identifier, const std::filesystem::path& home);
// The application data folder as `default_data_dir` gives it, or the start-up's fatal error "no app
// data dir: {cause}" when there is none (never "/" or a folder relative to wherever the process started).
[[nodiscard]] Result<std::filesystem::path> resolve_data_dir(std::string_view identifier,
                                                             const std::filesystem::path& home);
[[nodiscard]] std::filesystem::path default_home_dir();

}  // namespace corvexa::app
