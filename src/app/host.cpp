/*
 * Runs the part of the application behind its pages: one command thread takes submitted
 * invocations in order and routes each to a framework handler, a built-in answer or the command
 * router, while a pool of workers runs the jobs that may block. Answers go back through `Reply`,
 * whose copies share one state so that one answer at most reaches the sink. `AppHandle` forwards
 * to the host, which passes window, clipboard and event work to the attached backend and copes
 * with having none. `Host::create` must settle folders and limits before the command thread
 * starts, and `shutdown` stops commands, then jobs, then lets go of the backend.
 */
#include "app/host.h"
#include "app/bridge_answer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/app_context.h"
#include "model/json.h"
#include "model/store.h"
#include "network/peer_exchange.h"
#include "os/home.h"
#include "config/permissions.h"

namespace corvexa::app {

namespace fs = std::filesystem;

// The version of our own bridge layer, answered for the framework-version query.
constexpr std::string_view kBridgeVersion = "1.0.0";

// ---------------------------------------------------------------------------------------------------
// Reply

struct Reply::State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State() {
        // The last copy went away without an answer: the page must not wait forever.
        if (!done.exchange(true) && sink) {
            // A destructor that lets an exception out ends the process, so whatever the sink
            // throws is dropped here.
            try {
                sink(fail("the command ended without an answer"));
            } catch (...) {
            }
        }
    }
    // Null for a default-made `Reply`: its answers are then accepted and go nowhere.
    Sink sink;
    // Claimed with `exchange`, so when two threads answer at once exactly one sees `false` and
    // goes on to call the sink.
    std::atomic<bool> done{false};
};

// With id 7, a result of `true` becomes {"id":7,"ok":true} and the error text "x" becomes
// {"id":7,"err":"x"}. A null `id` pointer leaves that member out.
std::string answer_json(const Result<json>& result, const json* id) {
    std::string prefix = "{";
    if (id) prefix += "\"id\":" + model::write_compact(*id) + ",";
    prefix += result ? "\"ok\":" : "\"err\":";
    std::string out = result ? model::write_compact(*result) : model::write_compact(json(result.error()));
    // The few bytes before the value go in front of it within its own buffer, which as a rule has
    // room to spare: the value's text is not copied into a second one, which for an answer of a
    // gibibyte would double its memory.
    out.insert(0, prefix);
    out.push_back('}');
    return out;
}

Reply::Reply() : m_state(std::make_shared<State>(nullptr)) {}
Reply::Reply(Sink sink) : m_state(std::make_shared<State>(std::move(sink))) {}

// The first answer wins and later ones are silently ignored, so error paths may answer without
// checking first. The flag is set before the sink runs: if the sink throws, the exception reaches
// the caller and no second answer is tried. A moved-from `Reply` has no state and does nothing.
void Reply::answer(Result<json> result) const {
    if (!m_state || m_state->done.exchange(true)) return;
    if (m_state->sink) m_state->sink(std::move(result));
}
void Reply::ok(json value) const { answer(std::move(value)); }
void Reply::err(std::string text) const { answer(fail(std::move(text))); }
// Turns true as soon as an answer is claimed, which may be shortly before the sink has finished
// with it.
bool Reply::answered() const { return m_state && m_state->done.load(); }

// ---------------------------------------------------------------------------------------------------
// AppHandle

void AppHandle::emit(std::string_view name, const json& payload) const { m_host->emit(name, payload); }
void AppHandle::exit(int code) const {
    // The pointer is read once into `b`, because `shutdown` may clear it on another thread between
    // a test and a second read. Without a backend there is nobody to ask for an exit, so the hooks
    // run right here on the calling thread.
    if (Backend* b = m_host->backend()) {
        b->request_exit(code);
    } else {
        m_host->run_exit_hooks(code);
    }
}
void AppHandle::focus_window(std::string_view label) const {
    if (Backend* b = m_host->backend()) b->focus_window(label);
}
Result<void> AppHandle::create_window(const WindowSpec& spec) const {
    Backend* b = m_host->backend();
    // Unlike the focus and close calls, which do nothing without a backend, this one reports it,
    // since the caller expects a window to exist afterwards.
    if (!b) return fail("no window system is attached");
    return b->create_window(spec);
}
void AppHandle::close_window(std::string_view label) const {
    if (Backend* b = m_host->backend()) b->close_window(label);
}
std::vector<std::string> AppHandle::window_labels() const {
    Backend* b = m_host->backend();
    return b ? b->window_labels() : std::vector<std::string>{};
}
std::vector<fs::path> AppHandle::clipboard_files() const {
    Backend* b = m_host->backend();
    return b ? b->clipboard_files() : std::vector<fs::path>{};
}
std::optional<std::string> AppHandle::clipboard_image() const {
    Backend* b = m_host->backend();
    return b ? b->clipboard_image() : std::nullopt;
}
const fs::path& AppHandle::data_dir() const { return m_host->data_dir(); }
const fs::path& AppHandle::home_dir() const { return m_host->home_dir(); }
const fs::path& AppHandle::codex_dir() const { return m_host->codex_dir(); }
const config::AppContext& AppHandle::context() const { return m_host->context(); }

// Joins `relative` to the data folder and creates the result. An absolute path must be refused
// before the join, because `/` on paths would let it replace the data folder altogether.
Result<fs::path> AppHandle::data_subdir(std::string_view relative) const {
    fs::path rel(relative);
    if (rel.is_absolute() || rel.empty()) return fail(fmt::format("not a folder below the data folder: {}", relative));
    // Compared part by part, not as text: "a/../b" is refused while a folder named "a..b" is
    // accepted.
    for (const auto& part : rel) {
        if (part == "..") return fail(fmt::format("not a folder below the data folder: {}", relative));
    }
    fs::path dir = m_host->data_dir() / rel;
    if (auto r = model::create_private_dir(dir); !r) return std::unexpected(r.error());
    return dir;
}

void AppHandle::spawn(std::function<void()> job) const { m_host->spawn(std::move(job)); }
void AppHandle::spawn(PoolClaim claim, std::function<void()> job) const {
    m_host->spawn(std::move(claim), std::move(job));
}
bool AppHandle::take_share(const network::PeerShare& share) const { return m_host->take_share(share); }
bool AppHandle::share_has_room(const network::PeerShare& share) const { return m_host->share_has_room(share); }
void AppHandle::release_share(const network::PeerShare& share) const { m_host->release_share(share); }
void AppHandle::manage_any(std::type_index type, std::shared_ptr<void> object) const {
    m_host->manage_any(type, std::move(object));
}
std::shared_ptr<void> AppHandle::state_any(std::type_index type) const { return m_host->state_any(type); }

// ---------------------------------------------------------------------------------------------------
// Host internals

struct Host::Impl {
    // Atomic because the command thread, workers and callers of `emit` read it without a common
    // lock while `attach` or `shutdown` may store to it.
    std::atomic<Backend*> backend{nullptr};

    mutable std::mutex state_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    // Guards the router, the framework handlers and both hook lists. Users copy what they need
    // under the lock and call it after letting go, so a handler or hook may itself register
    // another without deadlock.
    mutable std::mutex hooks_mutex;
    CommandRouter router;
    std::unordered_map<std::string, FrameworkHandler> framework;
    std::vector<CloseHook> close_hooks;
    std::vector<ExitHook> exit_hooks;
    // Apart from `shut`: running the exit hooks and stopping the threads are separate steps, and
    // each happens once.
    std::atomic<bool> exit_hooks_ran{false};

    // Held for the whole of one delivery so that emissions from different threads keep one order.
    std::mutex emit_mutex;

    // Guards `listeners` and `next_listener`.
    mutable std::mutex listen_mutex;
    struct Listener {
        std::string window;
        std::string event;
    };
    std::map<std::uint64_t, Listener> listeners;
    // Counts up and is not wound back, so an id that was dropped does not come to mean a newer
    // listener.
    std::uint64_t next_listener = 1;

    // Command thread.
    std::mutex command_mutex;
    // Woken for a new command and for the stop; `command_mutex` guards both the queue and
    // `command_stop`.
    std::condition_variable command_cv;
    std::deque<Invocation> commands;
    bool command_stop = false;
    std::thread command_thread;

    // Pool.
    std::mutex pool_mutex;
    // `pool_mutex` guards the queue, the workers, the running counts and the server turns below;
    // the helpers take no lock themselves and must be called with it held.
    std::condition_variable pool_cv;
    struct Job {
        std::function<void()> run;
        PoolClaim claim;
    };
    std::deque<Job> jobs;
    std::vector<std::thread> workers;
    // Workers between jobs, counted around the wait; `spawn` compares it with the startable jobs
    // to decide whether to grow.
    std::size_t idle = 0;
    bool pool_stop = false;
    // This and the caps below are starting values; `Host::create` works them out again from the
    // options before any job can run.
    std::size_t pool_max = 64;
    std::size_t kind_cap = 32;     // half of pool_max
    std::size_t command_cap = 16;  // a quarter of pool_max
    // One outside party's share: a quarter of a command's, so the network kind's half of the pool
    // holds the exchanges of at least eight parties at once. A group of addresses (network::
    // PeerShare) holds as many, one server within it a quarter of the group's places, so one slow
    // server, however many of its group's addresses and ports name it, leaves the rest of the
    // group to its neighbours.
    std::size_t owner_cap = 4;   // a sixteenth of pool_max
    std::size_t server_cap = 1;  // a quarter of owner_cap
    // What is running now, not what is queued. `count` charges a job when it starts and takes the
    // charge back when it ends.
    std::unordered_map<JobKind, std::size_t> running_kinds;
    std::unordered_map<std::string, std::size_t> running_commands;
    std::unordered_map<std::string, std::size_t> running_owners;
    std::unordered_map<std::string, std::size_t> running_groups;
    std::unordered_map<std::string, std::size_t> running_servers;

    // Looks up with `find` and not `[]`, so that merely asking about a key does not leave an entry
    // behind.
    [[nodiscard]] static std::size_t running(const std::unordered_map<std::string, std::size_t>& counts,
                                             const std::string& key) {
        auto found = counts.find(key);
        return found == counts.end() ? 0 : found->second;
    }
    // Keys that fall to zero are erased, so the maps stay as small as the set of running parties.
    // Each step down must follow a step up for the same key: from zero the unsigned count would
    // wrap to a huge number and block that key.
    static void step(std::unordered_map<std::string, std::size_t>& counts, const std::string& key, bool starting) {
        auto& n = counts[key];
        n = starting ? n + 1 : n - 1;
        if (n == 0) counts.erase(key);
    }
    [[nodiscard]] bool has_room(const std::string& party) const { return running(running_owners, party) < owner_cap; }
    // Both limits must leave room. With caps 4 and 1, a group running three calls to three servers
    // can take a call to a fourth server, but not a second call to one of the three.
    [[nodiscard]] bool has_room(const network::PeerShare& share) const {
        return running(running_groups, share.group) < owner_cap && running(running_servers, share.server) < server_cap;
    }
    void step_share(const network::PeerShare& share, bool starting) {
        step(running_groups, share.group, starting);
        step(running_servers, share.server, starting);
    }
    // Checks the kind first, then each share, then either the owner or the command. An owner
    // replaces the command limit, and a claim with shares is not held to the command limit either.
    // With the default caps, a job with only a command waits while 16 of that command run, even if
    // its kind is far below 32.
    [[nodiscard]] bool may_start(const PoolClaim& claim) const {
        if (claim.kind != JobKind::Other) {
            auto found = running_kinds.find(claim.kind);
            if (found != running_kinds.end() && found->second >= kind_cap) return false;
        }
        for (const auto& share : claim.shares) {
            if (!has_room(share)) return false;
        }
        if (!claim.owner.empty()) return has_room(claim.owner);
        if (!claim.command.empty() && claim.shares.empty()) return running(running_commands, claim.command) < command_cap;
        return true;
    }
    // When each server last started a call, so that a group's places are taken in turn across its
    // servers: of the jobs that may start, the one whose servers started a call the longest ago
    // (or never) goes first, ties in the order they came.
    std::unordered_map<std::string, std::uint64_t> server_turns;
    std::uint64_t next_turn = 1;
    // The most recent turn among the claim's servers. Zero means none of them has a recorded turn,
    // and also holds for a claim without shares, so such a job is not held back by the rotation.
    [[nodiscard]] std::uint64_t last_turn(const PoolClaim& claim) const {
        std::uint64_t latest = 0;
        for (const auto& share : claim.shares) {
            if (auto found = server_turns.find(share.server); found != server_turns.end()) latest = std::max(latest, found->second);
        }
        return latest;
    }
    // All servers of one claim get the same number, and turns start at 1 so that zero keeps
    // meaning "never".
    void take_turn(const PoolClaim& claim) {
        if (claim.shares.empty()) return;
        // Servers that run nothing now are forgotten once many have been seen.
        if (server_turns.size() > 4096) {
            // Done before the new turns are written, so they survive the sweep. A forgotten server
            // counts as never called and goes to the front next time.
            std::erase_if(server_turns, [this](const auto& entry) { return running(running_servers, entry.first) == 0; });
        }
        for (const auto& share : claim.shares) server_turns[share.server] = next_turn;
        ++next_turn;
    }
    // The queued job to start now; jobs past their share stay queued in order.
    [[nodiscard]] std::deque<Job>::iterator next_startable() {
        auto best = jobs.end();
        std::uint64_t best_turn = 0;
        for (auto at = jobs.begin(); at != jobs.end(); ++at) {
            if (!may_start(at->claim)) continue;
            const std::uint64_t turn = last_turn(at->claim);
            // The strict comparison keeps the earlier job on a tie: with turns 5, 2 and 2 the
            // second job is chosen. Nothing is below zero, so the search can end at the first such
            // job.
            if (best == jobs.end() || turn < best_turn) {
                best = at;
                best_turn = turn;
                if (best_turn == 0) break;
            }
        }
        return best;
    }
    // Tests each job alone against the present counts. Two jobs that want the same last place both
    // count, so this is an upper limit on how many could start together.
    [[nodiscard]] std::size_t startable_count() const {
        return static_cast<std::size_t>(
            std::count_if(jobs.begin(), jobs.end(), [this](const Job& job) { return may_start(job.claim); }));
    }
    // Must charge exactly the counters that `may_start` reads, by the same choice between owner,
    // shares and command; change the two together. The same claim has to be passed at the start
    // and at the end.
    void count(const PoolClaim& claim, bool starting) {
        if (claim.kind != JobKind::Other) {
            auto& n = running_kinds[claim.kind];
            n = starting ? n + 1 : n - 1;
        }
        for (const auto& share : claim.shares) step_share(share, starting);
        if (!claim.owner.empty()) {
            step(running_owners, claim.owner, starting);
        } else if (!claim.command.empty() && claim.shares.empty()) {
            step(running_commands, claim.command, starting);
        }
    }

    std::atomic<bool> shut{false};
};

Host::Host(HostOptions options) : m_options(std::move(options)), m_impl(std::make_unique<Impl>()) {}

Host::~Host() { shutdown(); }

// Everything that can fail comes before the command thread is started. When an early return drops
// the host, its destructor runs `shutdown`, which finds no thread to join.
Result<std::shared_ptr<Host>> Host::create(HostOptions options) {
    if (!options.context) return fail("the host needs the application context");
    std::shared_ptr<Host> host(new Host(std::move(options)));
    host->m_home_dir = host->m_options.home_dir.empty() ? default_home_dir() : host->m_options.home_dir;
    host->m_codex_dir = host->m_options.codex_dir.empty() ? os::codex_folder(host->m_home_dir) : host->m_options.codex_dir;
    host->m_data_dir = host->m_options.data_dir;
    if (host->m_data_dir.empty()) {
        auto resolved = resolve_data_dir(host->context().config.identifier, host->m_home_dir);
        if (!resolved) return fail(resolved.error());
        host->m_data_dir = *resolved;
    }
    if (auto r = model::create_private_dir(host->m_data_dir); !r) {
        return fail(fmt::format("Cannot create the data folder {}: {}", host->m_data_dir.string(), r.error()));
    }
    // Each cap is at least 1, because a cap of zero would keep its jobs queued for good. A pool of
    // 8 gives a kind cap of 4 and a command cap of 2; the owner cap would be 8 / 16 = 0 and is
    // raised to 1, as is the server cap.
    host->m_impl->pool_max = std::max<std::size_t>(1, host->m_options.pool_max_threads);
    host->m_impl->kind_cap = std::max<std::size_t>(1, host->m_impl->pool_max / 2);
    host->m_impl->command_cap = std::max<std::size_t>(1, host->m_impl->pool_max / 4);
    host->m_impl->owner_cap = std::max<std::size_t>(1, host->m_impl->pool_max / 16);
    host->m_impl->server_cap = std::max<std::size_t>(1, host->m_impl->owner_cap / 4);
    // The callers that may give up on a stuck name resolver are the workers of the network kind.
    network::set_abandoned_resolve_limit(host->m_impl->kind_cap);

    Impl* impl = host->m_impl.get();
    Host* raw = host.get();
    // The thread holds plain pointers: a shared one would keep the host alive for as long as its
    // own thread runs, and the destructor that stops the thread would not be reached.
    impl->command_thread = std::thread([impl, raw] {
        for (;;) {
            std::unique_lock lock(impl->command_mutex);
            impl->command_cv.wait(lock, [impl] { return impl->command_stop || !impl->commands.empty(); });
            // Stop is looked at before the queue, so commands still waiting are not run;
            // `shutdown` takes them and answers them.
            if (impl->command_stop) return;
            Invocation inv = std::move(impl->commands.front());
            impl->commands.pop_front();
            // Released before routing so that `submit` does not block while a command runs.
            // Commands run one at a time here, so a slow one delays those behind it; long work
            // belongs in `spawn`.
            lock.unlock();
            raw->route(inv);
        }
    });
    return host;
}

void Host::attach(Backend* backend) { m_impl->backend.store(backend); }
Backend* Host::backend() const { return m_impl->backend.load(); }

void Host::submit(Invocation inv) {
    {
        std::lock_guard lock(m_impl->command_mutex);
        if (!m_impl->command_stop) {
            m_impl->commands.push_back(std::move(inv));
            m_impl->command_cv.notify_one();
            return;
        }
    }
    // Reached only when the queue is stopped, so `inv` has not been moved from. The answer is
    // given after the lock is released, since the sink is outside code.
    inv.reply.err("the application is shutting down");
}

void Host::set_command_router(CommandRouter router) {
    std::lock_guard lock(m_impl->hooks_mutex);
    m_impl->router = std::move(router);
}

void Host::set_framework_handler(std::string key, FrameworkHandler handler) {
    std::lock_guard lock(m_impl->hooks_mutex);
    // A second handler for the same key replaces the first.
    m_impl->framework[std::move(key)] = std::move(handler);
}

void Host::on_close_requested(CloseHook hook) {
    std::lock_guard lock(m_impl->hooks_mutex);
    m_impl->close_hooks.push_back(std::move(hook));
}

void Host::on_exit(ExitHook hook) {
    std::lock_guard lock(m_impl->hooks_mutex);
    m_impl->exit_hooks.push_back(std::move(hook));
}

bool Host::close_requested(std::string_view window) {
    std::vector<CloseHook> hooks;
    {
        std::lock_guard lock(m_impl->hooks_mutex);
        hooks = m_impl->close_hooks;
    }
    CloseRequest request{std::string(window)};
    // Every hook runs even after one has prevented the close, so no hook may take being called to
    // mean that the window will close.
    for (auto& hook : hooks) hook(request);
    return request.prevented();
}

void Host::run_exit_hooks(int code) {
    // Later calls return at once, whatever their code, and a hook registered after the first call
    // is not run.
    if (m_impl->exit_hooks_ran.exchange(true)) return;
    std::vector<ExitHook> hooks;
    {
        std::lock_guard lock(m_impl->hooks_mutex);
        hooks = m_impl->exit_hooks;
    }
    for (auto& hook : hooks) {
        // Caught for each hook, so that one failing does not keep the rest from running.
        try {
            hook(code);
        } catch (const std::exception& e) {
            fmt::print(stderr, "exit handler failed: {}\n", e.what());
        }
    }
}

bool Host::is_listening(std::string_view window, std::string_view event) const {
    std::lock_guard lock(m_impl->listen_mutex);
    for (const auto& [id, l] : m_impl->listeners) {
        if (l.window == window && l.event == event) return true;
    }
    return false;
}

void Host::emit(std::string_view name, const json& payload) {
    // The lock is not recursive and stays held during delivery: `deliver_event` must not call
    // `emit` again on the same thread. With no backend attached the event is dropped.
    std::lock_guard lock(m_impl->emit_mutex);
    if (Backend* b = backend()) b->deliver_event(name, payload);
}

void Host::spawn(std::function<void()> job) { spawn(PoolClaim{}, std::move(job)); }

// Queues the job and starts a new worker if the idle ones are too few: one idle worker and two
// startable jobs add a worker, unless `pool_max` is reached. Otherwise one waiting worker is
// notified.
void Host::spawn(PoolClaim claim, std::function<void()> job) {
    Impl* impl = m_impl.get();
    std::lock_guard lock(impl->pool_mutex);
    // The job is destroyed unrun; if it holds the last copy of an unanswered `Reply`, that copy's
    // destructor sends the error.
    if (impl->pool_stop) return;
    impl->jobs.push_back(Impl::Job{std::move(job), std::move(claim)});
    // Blocking jobs may hold a worker for seconds, so the pool grows instead of queueing behind them.
    // A job past its share does not grow it: a worker takes it when a job of its own kind ends.
    if (impl->idle < impl->startable_count() && impl->workers.size() < impl->pool_max) {
        impl->workers.emplace_back([impl] {
            std::unique_lock lock(impl->pool_mutex);
            for (;;) {
                ++impl->idle;
                // A job at its cap does not satisfy this wait, so the queue may be non-empty while
                // workers sleep.
                impl->pool_cv.wait(lock, [impl] { return impl->pool_stop || impl->next_startable() != impl->jobs.end(); });
                --impl->idle;
                if (impl->pool_stop) return;
                auto found = impl->next_startable();
                Impl::Job next = std::move(*found);
                impl->jobs.erase(found);
                // Charged before the lock is released; otherwise another worker could look at the
                // old counts and start a job past the cap.
                impl->count(next.claim, true);
                impl->take_turn(next.claim);
                lock.unlock();
                try {
                    next.run();
                } catch (const std::exception& e) {
                    fmt::print(stderr, "background job failed: {}\n", e.what());
                } catch (...) {
                    fmt::print(stderr, "background job failed\n");
                }
                // Destroys what the job captured while the lock is not held. A captured object's
                // destructor may answer a reply or call `spawn`, which needs `pool_mutex`.
                next.run = nullptr;
                lock.lock();
                impl->count(next.claim, false);
                // A job that waited for this share may start now: this worker looks first, on its
                // way back to the wait, and an idle one is woken for whatever this one leaves.
                impl->pool_cv.notify_one();
            }
        });
    } else {
        impl->pool_cv.notify_one();
    }
}

// Takes a place outside the job queue. The test and the charge happen under one lock, so two
// callers cannot both get the last place. Each success must be matched by one `release_share` with
// the same share.
bool Host::take_share(const network::PeerShare& share) {
    std::lock_guard lock(m_impl->pool_mutex);
    if (!m_impl->has_room(share)) return false;
    m_impl->step_share(share, true);
    return true;
}

// Reserves nothing: the place may be gone by the time the caller acts, so use `take_share` to hold
// it.
bool Host::share_has_room(const network::PeerShare& share) {
    std::lock_guard lock(m_impl->pool_mutex);
    return m_impl->has_room(share);
}

void Host::release_share(const network::PeerShare& share) {
    {
        std::lock_guard lock(m_impl->pool_mutex);
        m_impl->step_share(share, false);
    }
    // A job that waited for this share may start now.
    m_impl->pool_cv.notify_one();
}

// One object is kept per type; registering the same type again replaces it for later lookups.
void Host::manage_any(std::type_index type, std::shared_ptr<void> object) {
    std::lock_guard lock(m_impl->state_mutex);
    m_impl->states[type] = std::move(object);
}

std::shared_ptr<void> Host::state_any(std::type_index type) const {
    std::lock_guard lock(m_impl->state_mutex);
    auto it = m_impl->states.find(type);
    return it == m_impl->states.end() ? nullptr : it->second;
}

// The order matters: the command thread ends first, as its commands may still spawn jobs, and the
// backend stays attached until the workers are joined, so that running jobs can still emit.
// Running work is waited for, not interrupted. A second call returns at once, even if the first is
// still under way.
void Host::shutdown() {
    if (m_impl->shut.exchange(true)) return;
    auto join_or_detach = [](std::thread& t) {
        if (!t.joinable()) return;
        // The last reference may be dropped by one of our own threads; it cannot join itself.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    };
    std::deque<Invocation> pending;
    {
        std::lock_guard lock(m_impl->command_mutex);
        m_impl->command_stop = true;
        pending.swap(m_impl->commands);
        m_impl->command_cv.notify_all();
    }
    // Answered after the lock is released, because a sink could call back into `submit`.
    for (auto& inv : pending) inv.reply.err("the application is shutting down");
    join_or_detach(m_impl->command_thread);

    std::vector<std::thread> workers;
    std::deque<Impl::Job> dropped;
    {
        std::lock_guard lock(m_impl->pool_mutex);
        m_impl->pool_stop = true;
        // Moved out so that the joins below run without the lock; a worker needs `pool_mutex` to
        // finish its job and see the stop.
        workers.swap(m_impl->workers);
        dropped.swap(m_impl->jobs);
        m_impl->pool_cv.notify_all();
    }
    dropped.clear();  // unanswered replies inside them answer with an error
    for (auto& t : workers) join_or_detach(t);
    // Taken so that no delivery is still running into the backend when shutdown returns.
    std::lock_guard emitting(m_impl->emit_mutex);
    m_impl->backend.store(nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Routing

void Host::route(Invocation& inv) {
    // An exception from a handler, the router or the permission check becomes an error answer
    // instead of ending the command thread. If the command had already answered, that later error
    // is ignored.
    try {
        if (!inv.local_page) {
            inv.reply.err(fmt::format("Command {} refused: the calling page is not an application page", inv.command));
            return;
        }
        const auto bar = inv.command.find('|');
        // A bar marks a framework command, such as "app|name"; names without one go to the command
        // router.
        if (bar != std::string::npos) {
            const std::string key = inv.command;
            if (!context().permissions) {
                inv.reply.err(fmt::format("{} not allowed: no permission table", key));
                return;
            }
            // Checked before any handler is looked up, so registered handlers and built-in answers
            // are under the same permission table.
            if (auto allowed = context().permissions->check(key, inv.window, inv.local_page, inv.args); !allowed) {
                inv.reply.err(allowed.error());
                return;
            }
            FrameworkHandler handler;
            {
                std::lock_guard lock(m_impl->hooks_mutex);
                if (auto it = m_impl->framework.find(key); it != m_impl->framework.end()) handler = it->second;
            }
            if (handler) {
                // A registered handler takes precedence over the built-in answer for the same key.
                handler(inv);
                return;
            }
            handle_builtin_framework(inv, key);
            return;
        }
        CommandRouter router;
        {
            std::lock_guard lock(m_impl->hooks_mutex);
            router = m_impl->router;
        }
        // The router returns false for a command it does not know, and the error is given here.
        if (!router || !router(inv)) inv.reply.err(fmt::format("Command {} not found", inv.command));
    } catch (const std::exception& e) {
        inv.reply.err(fmt::format("command {} failed: {}", inv.command, e.what()));
    }
}

namespace {

// Tests for an object first, since `at` throws on other kinds of value; a missing key or a value
// that is not a string becomes an error naming the command.
Result<std::string> string_arg(const json& args, std::string_view key, std::string_view command) {
    if (!args.is_object() || !args.contains(key) || !args.at(std::string(key)).is_string()) {
        return fail(fmt::format("{} needs a string `{}`", command, key));
    }
    return args.at(std::string(key)).get<std::string>();
}

}  // namespace

void Host::handle_builtin_framework(Invocation& inv, const std::string& key) {
    const auto& ctx = context();
    if (key == "app|name") return inv.reply.ok(ctx.package.name);
    if (key == "app|version") return inv.reply.ok(ctx.package.version.to_string());
    if (key == "app|identifier") return inv.reply.ok(ctx.config.identifier);
    if (key == "app|bundle_type") return inv.reply.ok(nullptr);
    if (key == "app|supports_multiple_windows") return inv.reply.ok(true);
    if (key == "app|framework_version") return inv.reply.ok(std::string(kBridgeVersion));
    if (key == "event|listen") {
        auto name = string_arg(inv.args, "event", key);
        if (!name) return inv.reply.err(name.error());
        std::uint64_t id;
        {
            std::lock_guard lock(m_impl->listen_mutex);
            id = m_impl->next_listener++;
            // Recorded under the calling window's label, which `is_listening` matches and
            // `event|unlisten` checks.
            m_impl->listeners[id] = {inv.window, *name};
        }
        return inv.reply.ok(id);
    }
    if (key == "event|unlisten") {
        // Ids are unsigned, so a negative or fractional number is refused here instead of being
        // converted to some other id.
        if (!inv.args.is_object() || !inv.args.contains("id") || !inv.args["id"].is_number_unsigned()) {
            return inv.reply.err(fmt::format("{} needs a number `id`", key));
        }
        std::lock_guard lock(m_impl->listen_mutex);
        auto it = m_impl->listeners.find(inv.args["id"].get<std::uint64_t>());
        // Only the window that listened may drop its listener.
        if (it != m_impl->listeners.end() && it->second.window == inv.window) m_impl->listeners.erase(it);
        // An unknown id, or one that belongs to another window, gets the same answer, so dropping
        // a listener twice is no error.
        return inv.reply.ok(nullptr);
    }
    if (key == "event|emit" || key == "event|emit_to") {
        auto name = string_arg(inv.args, "event", key);
        if (!name) return inv.reply.err(name.error());
        // The payload is optional; listeners receive null when the page sent none.
        json payload = inv.args.is_object() && inv.args.contains("payload") ? inv.args["payload"] : json(nullptr);
        emit(*name, payload);
        return inv.reply.ok(nullptr);
    }
    inv.reply.err(fmt::format("{} is not available on this platform", key));
}

// ---------------------------------------------------------------------------------------------------
// Folders

fs::path default_home_dir() { return os::home_folder(); }

fs::path default_data_dir(std::string_view identifier, const fs::path& home) {
    // Relative values are to be ignored, per the base-directory rules.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / identifier;
    // Without a home folder there is no default: a relative folder would land wherever the process started.
    if (home.empty()) return {};
    // For the home folder "/home/u" and the identifier "a.b" this gives
    // "/home/u/.local/share/a.b".
    return home / ".local" / "share" / identifier;
}

// Turns the empty path, which means no default could be found, into an error. It only works out
// the name; `Host::create` makes the folder.
Result<fs::path> resolve_data_dir(std::string_view identifier, const fs::path& home) {
    fs::path dir = default_data_dir(identifier, home);
    if (dir.empty()) return fail("no app data dir: no home folder is known and XDG_DATA_HOME is not set");
    return dir;
}

}  // namespace corvexa::app
