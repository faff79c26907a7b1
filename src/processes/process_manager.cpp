#include "processes/process_manager.h"

#include <signal.h>

#include <algorithm>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "processes/shell_env.h"

namespace corvexa::processes {

namespace {

constexpr std::string_view kInterrupt = "\x03";

uint64_t epoch_ms(Clock::time_point time) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The queue between write_input and the writer thread. Closing it (the runtime was released)
// lets the writer drain and end; a writer that failed marks it so later writes are refused.
class WriteQueue {
public:
    bool push(std::string bytes) {
        {
            std::lock_guard lock(m_mutex);
            if (m_writer_gone || m_closed) return false;
            m_items.push_back(std::move(bytes));
        }
        m_changed.notify_one();
        return true;
    }
    std::optional<std::string> pop() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_closed || !m_items.empty(); });
        if (m_items.empty()) return std::nullopt;
        std::string item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
    }
    void writer_gone() {
        std::lock_guard lock(m_mutex);
        m_writer_gone = true;
        m_items.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_items;
    bool m_closed = false;
    bool m_writer_gone = false;
};

void writer_loop(std::shared_ptr<WriteQueue> queue, std::shared_ptr<processes::SharedWriter> writer) {
    while (auto bytes = queue->pop()) {
        if (!writer->write_all(*bytes)) {
            queue->writer_gone();
            return;
        }
    }
}

}  // namespace

// Counts the manager's live threads so tests and the exit clean-up can wait for them. Shared
// with the threads, so it outlives a manager that is destroyed first.
class ProcessManager::ThreadCounter {
public:
    class Token {
    public:
        explicit Token(std::shared_ptr<ThreadCounter> counter) : m_counter(std::move(counter)) { m_counter->add(1); }
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { m_counter->add(-1); }

    private:
        std::shared_ptr<ThreadCounter> m_counter;
    };

    void add(int delta) {
        {
            std::lock_guard lock(m_mutex);
            m_count += delta;
        }
        m_changed.notify_all();
    }
    bool wait_zero(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_count == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

// Opened once spawn has stored the child's handles (or given up on them); the exit waiter waits
// for it so it can never record an exit before the record has its runtime.
class ProcessManager::SpawnLatch {
public:
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

struct ProcessManager::Runtime {
    std::shared_ptr<WriteQueue> input;
    std::shared_ptr<os::PtyMaster> console;
    std::shared_ptr<os::ChildHandle> child;
    std::shared_ptr<processes::SharedWriter> writer;

    // Closing the queue ends the writer; shutting the console down ends the reader, and the
    // last owner's close hangs the terminal up.
    void release() {
        if (input) input->close();
        if (console) console->shutdown();
    }
};

struct ProcessManager::Entry {
    ProcessInfo info;
    uint64_t serial = 0;
    std::optional<Runtime> runtime;
    OutputBuffer output;
    std::optional<StopMode> pending_stop;
    std::optional<os::TreeId> tree; // kept after the exit, for the exit clean-up
    uint64_t acknowledged = 0;        // output offset a view has shown
    std::optional<std::chrono::steady_clock::time_point> acknowledged_at;
    // The child has ended: what it left in the terminal is read at once, whatever a view has seen.
    bool child_ended = false;
};

std::shared_ptr<ProcessManager> ProcessManager::create(EventSink sink, ManagerOptions options) {
    return std::make_shared<ProcessManager>(PrivateTag{}, std::move(sink), std::move(options));
}

ProcessManager::ProcessManager(PrivateTag, EventSink sink, ManagerOptions options)
    : m_sink(std::move(sink)), m_options(std::move(options)), m_threads(std::make_shared<ThreadCounter>()) {
    if (!m_options.merged_path) m_options.merged_path = [] { return processes::registry_path(); };
    if (!m_options.shell_preference) m_options.shell_preference = std::make_shared<processes::ShellPreference>();
}

void ProcessManager::emit_state(const ProcessInfo& info) {
    if (m_sink) m_sink(StateEvent{info});
}

ProcessManager::Entry* ProcessManager::find(const std::string& id, uint64_t serial) {
    auto it = m_processes.find(id);
    if (it == m_processes.end() || it->second->serial != serial) return nullptr;
    return it->second.get();
}

processes::ProgramAndArgs ProcessManager::default_shell() const {
    return processes::default_shell(*m_options.shell_preference,
                              m_options.shell_probe ? *m_options.shell_probe : processes::system_shell_probe());
}

std::unexpected<std::string> ProcessManager::fail_spawn(const std::string& id, uint64_t serial, std::string message) {
    std::optional<ProcessInfo> copy;
    {
        std::lock_guard lock(m_mutex);
        if (Entry* entry = find(id, serial)) {
            entry->info.lifecycle_state = LifecycleState::Error;
            entry->info.exited_at = Clock::now();
            entry->pending_stop.reset();
            copy = entry->info;
        }
    }
    m_changed.notify_all();
    if (copy) emit_state(*copy);
    return fail(std::move(message));
}

Result<ProcessInfo> ProcessManager::spawn(const SpawnOptions& options) {
    const std::string& id = options.id;
    if (is_blank(id)) return fail("Process id must not be empty");
    processes::ProgramAndArgs program = options.command
                                      ? processes::ProgramAndArgs{*options.command, options.args.value_or(std::vector<std::string>{})}
                                      : default_shell();
    std::string cwd = options.cwd ? *options.cwd : processes::home_dir();

    uint64_t serial = 0;
    ProcessInfo starting;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_processes.find(id);
        if (it != m_processes.end() && is_active(it->second->info.lifecycle_state)) {
            return fail(fmt::format("Process '{}' is already running", id));
        }
        auto entry = std::make_unique<Entry>();
        entry->serial = serial = m_next_serial++;
        // A view that watched the previous run under this id is watching this one too: the reader
        // holds from the first byte rather than only once the view has rebound and acknowledged,
        // by which time a fast child would have run far ahead of the screen. Should the view be
        // gone, the lease runs out as for any silent view.
        if (it != m_processes.end() && it->second->acknowledged_at &&
            std::chrono::steady_clock::now() - *it->second->acknowledged_at < m_options.acknowledgement_lease) {
            entry->acknowledged_at = std::chrono::steady_clock::now();
        }
        entry->info.id = id;
        entry->info.project_id = options.project_id;
        entry->info.kind = options.kind;
        entry->info.name = options.name;
        entry->info.command = program.program;
        entry->info.args = program.args;
        entry->info.cwd = cwd;
        entry->info.lifecycle_state = LifecycleState::Starting;
        entry->info.created_at = Clock::now();
        starting = entry->info;
        m_processes[id] = std::move(entry);
    }
    emit_state(starting);

    processes::PtyRequest request;
    request.program = program.program;
    request.args = program.args;
    request.cwd = cwd;
    request.env = options.env.value_or(processes::EnvMap{});
    request.cols = options.cols.value_or(80);
    request.rows = options.rows.value_or(24);
    std::optional<std::string> merged_path;
    if (!request.env.contains("PATH")) merged_path = m_options.merged_path();

    // The reader reports through a weak reference, so a dropped manager ends its readers instead
    // of being kept alive by them; the token lets wait_quiescent see the reader's end.
    std::weak_ptr<ProcessManager> weak = weak_from_this();
    auto reader_token = std::make_shared<ThreadCounter::Token>(m_threads);
    auto on_output = [weak, id, serial, reader_token](std::string_view bytes) {
        if (auto self = weak.lock()) self->append_output(id, serial, bytes);
    };
    auto spawned = processes::spawn_pty(request, merged_path, std::move(on_output));
    reader_token.reset();
    if (!spawned) return fail_spawn(id, serial, spawned.error());
    processes::PtyChild handles = std::move(*spawned);
    os::TreeId tree = handles.tree;

    auto latch = std::make_shared<SpawnLatch>();
    try {
        std::thread([self = shared_from_this(), id, serial, child = handles.child, eoo = handles.end_of_output,
                     latch, token = std::make_shared<ThreadCounter::Token>(m_threads)]() mutable {
            // Moved into the call so they are released before the token says the thread ended.
            self->wait_for_exit(id, serial, std::move(child), std::move(eoo), std::move(latch));
        }).detach();
    } catch (const std::system_error& error) {
        os::kill_tree(tree, handles.child.get());
        (void)handles.child->wait();
        handles.console->shutdown();
        return fail_spawn(id, serial, fmt::format("Failed to spawn '{}': {}", program.program, error.what()));
    }

    if (m_options.after_child_started) m_options.after_child_started(id);

    ProcessInfo copy;
    std::optional<StopMode> pending;
    bool disappeared = false;
    {
        std::lock_guard lock(m_mutex);
        Entry* entry = find(id, serial);
        if (!entry) {
            disappeared = true;
        } else {
            pending = attach_runtime(*entry, handles, tree, program.program);
            copy = entry->info;
        }
    }
    if (disappeared) {
        // Removed while the child was being created: nothing may keep running for it.
        latch->open();
        os::kill_tree(tree, handles.child.get());
        handles.console->shutdown();
        return fail(fmt::format("Process '{}' disappeared during spawn", id));
    }
    m_changed.notify_all();
    emit_state(copy);
    // Opened only after the state was sent, so "exited" can never reach the sink before it.
    latch->open();
    if (pending) (void)stop(id, *pending);
    return copy;
}

std::optional<StopMode> ProcessManager::attach_runtime(Entry& entry, const processes::PtyChild& handles,
                                                   os::TreeId tree, const std::string& program) {
    auto now = Clock::now();
    if (entry.info.lifecycle_state == LifecycleState::Starting) entry.info.lifecycle_state = LifecycleState::Running;
    entry.info.started_at = now;
    auto pid = static_cast<uint32_t>(handles.child->pid());
    entry.info.pid = pid;
    entry.info.process_identity = ProcessIdentity{pid, std::nullopt, epoch_ms(now), program};
    entry.tree = tree;
    Runtime runtime{std::make_shared<WriteQueue>(), handles.console, handles.child, handles.writer};
    try {
        std::thread([queue = runtime.input, writer = runtime.writer,
                     token = std::make_shared<ThreadCounter::Token>(m_threads)]() mutable {
            writer_loop(std::move(queue), std::move(writer));
        })
            .detach();
    } catch (const std::system_error&) {
        // Without a writer the process still runs and shows output; input is refused.
        runtime.input->writer_gone();
    }
    entry.runtime = std::move(runtime);
    std::optional<StopMode> pending = entry.pending_stop;
    entry.pending_stop.reset();
    return pending;
}

void ProcessManager::append_output(const std::string& id, uint64_t serial, std::string_view bytes) {
    uint64_t offset = 0;
    {
        std::lock_guard lock(m_mutex);
        Entry* entry = find(id, serial);
        if (!entry) return;
        offset = entry->output.append(bytes, m_output_cap.load());
        entry->info.last_output_at = Clock::now();
    }
    if (m_sink) m_sink(OutputEvent{id, std::string(bytes), offset});
    wait_for_viewer(id, serial);
}

void ProcessManager::wait_for_viewer(const std::string& id, uint64_t serial) {
    std::unique_lock lock(m_mutex);
    for (;;) {
        Entry* entry = find(id, serial);
        // A stop or an exit must drain the pty at once, whatever a view has seen; a child that prints
        // before its start is recorded is held like a running one.
        const auto state = entry ? entry->info.lifecycle_state : LifecycleState::Stopped;
        if (!entry || !entry->acknowledged_at || entry->child_ended ||
            (state != LifecycleState::Running && state != LifecycleState::Starting)) {
            return;
        }
        if (entry->output.total() - entry->acknowledged <= m_options.unacknowledged_high) return;
        auto lease_end = *entry->acknowledged_at + m_options.acknowledgement_lease;
        if (std::chrono::steady_clock::now() >= lease_end) return;
        m_changed.wait_until(lock, lease_end);
    }
}

void ProcessManager::wait_for_exit(const std::string& id, uint64_t serial, std::shared_ptr<os::ChildHandle> child,
                                   std::shared_ptr<processes::EndOfOutput> end_of_output,
                                   std::shared_ptr<SpawnLatch> latch) {
    os::ExitStatus status = child->wait();
    latch->wait();
    // The reader may be held back for a slow view with the child's last output still queued in the
    // terminal; it is let go first, or the wait below would end with those bytes unread and the
    // console's shutdown would lose them.
    {
        std::lock_guard lock(m_mutex);
        if (Entry* entry = find(id, serial)) entry->child_ended = true;
    }
    m_changed.notify_all();
    end_of_output->wait_for(m_options.end_of_output_wait);
    std::optional<Runtime> runtime;
    std::optional<ProcessInfo> copy;
    {
        std::lock_guard lock(m_mutex);
        if (Entry* entry = find(id, serial)) {
            // A child that ends after a stop was asked for ended as asked ("stopped", whatever
            // signal's status it reports); only an end nobody asked for is an exit.
            entry->info.lifecycle_state = entry->info.lifecycle_state == LifecycleState::Stopping
                                              ? LifecycleState::Stopped
                                              : LifecycleState::Exited;
            entry->info.exit_code = status.code;
            entry->info.exited_at = Clock::now();
            entry->info.pid.reset();
            runtime = std::move(entry->runtime);
            entry->runtime.reset();
            copy = entry->info;
        }
    }
    m_changed.notify_all();
    if (runtime) runtime->release();
    if (copy) emit_state(*copy);
}

Result<void> ProcessManager::write_input(const std::string& id, std::string_view bytes) {
    std::lock_guard lock(m_mutex);
    auto it = m_processes.find(id);
    if (it == m_processes.end()) return fail(fmt::format("No process '{}'", id));
    Entry& entry = *it->second;
    if (!entry.runtime) return fail(fmt::format("Process '{}' is not running", id));
    if (!entry.runtime->input->push(std::string(bytes))) {
        return fail(fmt::format("Write to process '{}' failed: writer stopped", id));
    }
    entry.info.last_input_at = Clock::now();
    return {};
}

Result<void> ProcessManager::resize(const std::string& id, uint16_t cols, uint16_t rows) {
    std::lock_guard lock(m_mutex);
    auto it = m_processes.find(id);
    if (it == m_processes.end()) return fail(fmt::format("No process '{}'", id));
    Entry& entry = *it->second;
    if (!entry.runtime) return fail(fmt::format("Process '{}' is not running", id));
    if (auto resized = entry.runtime->console->resize({rows, cols}); !resized) {
        return fail(fmt::format("Resize of process '{}' failed: {}", id, resized.error()));
    }
    return {};
}

Result<void> ProcessManager::stop(const std::string& id, StopMode mode) {
    ProcessInfo copy;
    uint64_t serial = 0;
    std::shared_ptr<os::ChildHandle> child;
    std::shared_ptr<processes::SharedWriter> writer;
    os::TreeId tree;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_processes.find(id);
        if (it == m_processes.end()) return fail(fmt::format("No process '{}'", id));
        Entry& entry = *it->second;
        if (!is_active(entry.info.lifecycle_state)) return {};
        entry.info.lifecycle_state = LifecycleState::Stopping;
        copy = entry.info;
        if (!entry.runtime) {
            // The child is still being created: spawn carries the stop out once it exists, so
            // the record never stays "stopping" over a child that runs on.
            if (!entry.pending_stop || mode == StopMode::Forced) entry.pending_stop = mode;
        } else {
            serial = entry.serial;
            child = entry.runtime->child;
            writer = entry.runtime->writer;
            tree = entry.tree.value_or(os::TreeId{});
        }
    }
    m_changed.notify_all();
    emit_state(copy);
    if (!child) return {};

    if (mode == StopMode::Forced) {
        os::kill_tree(tree, child.get());
        return {};
    }
    // The tree is read before anything reaches it: once Ctrl-C has ended the shell, a child it
    // started in a session of its own has no parent of ours left to be found by.
    std::vector<os::TreeMember> seen = os::tree_snapshot(tree);
    // Ctrl-C first, as a user at the terminal would; the interrupt reaches the foreground job
    // through the terminal's line discipline. It must not wait on a child that reads no input.
    (void)writer->try_write(kInterrupt);
    auto remember = [&seen](const std::vector<os::TreeMember>& more) {
        for (const auto& member : more) {
            if (std::none_of(seen.begin(), seen.end(), [&](const auto& m) { return m.pid == member.pid; })) {
                seen.push_back(member);
            }
        }
    };
    remember(os::signal_tree(tree, child.get(), SIGTERM, seen));
    if (copy.kind == ProcessKind::Terminal) {
        // Interactive shells ignore SIGTERM; a hang-up is how a closed terminal ends them.
        remember(os::signal_tree(tree, child.get(), SIGHUP, seen));
    }
    remember(os::signal_tree(tree, child.get(), SIGCONT, seen));
    try {
        const bool hang_up_again = copy.kind == ProcessKind::Terminal;
        std::thread([self = shared_from_this(), id, serial, tree, child, seen, hang_up_again,
                     token = std::make_shared<ThreadCounter::Token>(m_threads)]() mutable {
            self->stop_watchdog(id, serial, tree, std::move(child), std::move(seen), hang_up_again);
        }).detach();
    } catch (const std::system_error&) {
        os::kill_tree(tree, child.get(), seen);
    }
    return {};
}

void ProcessManager::stop_watchdog(const std::string& id, uint64_t serial, os::TreeId tree,
                                   std::shared_ptr<os::ChildHandle> child, std::vector<os::TreeMember> seen,
                                   bool hang_up_again) {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = now + m_options.stop_grace;
    // A shell idle in its line editor can lose the hang-up: the editor remembers only the last
    // signal that arrived, and when SIGHUP, SIGINT (from the ETX) and SIGTERM are pending together
    // the kernel delivers SIGHUP first, so the ignored SIGTERM (or the SIGINT that only clears the
    // line) takes its place. A terminal is therefore hung up again, at growing intervals, until
    // it has ended or the grace period is over.
    auto interval = std::chrono::milliseconds(20);
    auto next_hang_up = now + interval;
    bool still_stopping = true;
    {
        std::unique_lock lock(m_mutex);
        auto stopped = [&] {
            Entry* entry = find(id, serial);
            return !entry || entry->info.lifecycle_state != LifecycleState::Stopping;
        };
        for (;;) {
            auto wake = hang_up_again ? std::min(deadline, next_hang_up) : deadline;
            if (m_changed.wait_until(lock, wake, stopped)) break;
            if (std::chrono::steady_clock::now() >= deadline) break;
            lock.unlock();
            for (const auto& member : os::signal_tree(tree, child.get(), SIGHUP)) {
                if (std::none_of(seen.begin(), seen.end(), [&](const auto& m) { return m.pid == member.pid; })) {
                    seen.push_back(member);
                }
            }
            lock.lock();
            interval *= 2;
            next_hang_up = std::chrono::steady_clock::now() + interval;
        }
        still_stopping = !stopped();
    }
    if (!still_stopping) {
        // The leader is gone; whatever it started gets the rest of the grace period, then the
        // whole tree ends as a stop promised.
        if (!os::tree_alive(tree, seen)) return;
        std::this_thread::sleep_until(deadline);
    }
    os::kill_tree(tree, child.get(), seen);
}

void ProcessManager::stop_all(const std::optional<std::string>& project_id, StopMode mode) {
    for (const auto& info : list(project_id)) {
        if (is_active(info.lifecycle_state)) (void)stop(info.id, mode);
    }
}

Result<void> ProcessManager::remove(const std::string& id) {
    bool active = false;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_processes.find(id);
        if (it == m_processes.end()) return fail(fmt::format("No process '{}'", id));
        active = is_active(it->second->info.lifecycle_state);
    }
    if (active) {
        if (auto stopped = stop(id, StopMode::Forced); !stopped) return stopped;
    }
    std::optional<Runtime> runtime;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_processes.find(id);
        if (it != m_processes.end()) {
            runtime = std::move(it->second->runtime);
            m_processes.erase(it);
        }
    }
    m_changed.notify_all();
    if (runtime) runtime->release();
    return {};
}

Result<ProcessInfo> ProcessManager::get(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_processes.find(id);
    if (it == m_processes.end()) return fail(fmt::format("No process '{}'", id));
    return it->second->info;
}

std::optional<os::TreeId> ProcessManager::running_tree(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_processes.find(id);
    if (it == m_processes.end() || it->second->info.lifecycle_state != LifecycleState::Running) return std::nullopt;
    return it->second->tree;
}

std::vector<ProcessInfo> ProcessManager::list(const std::optional<std::string>& project_id) const {
    std::vector<ProcessInfo> out;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, entry] : m_processes) {
            if (!project_id || entry->info.project_id == *project_id) out.push_back(entry->info);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
        if (a.created_at != b.created_at) return a.created_at < b.created_at;
        return a.id < b.id;
    });
    return out;
}

bool ProcessManager::wait_until_stopped(const std::string& id, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        auto it = m_processes.find(id);
        return it == m_processes.end() || !is_active(it->second->info.lifecycle_state);
    });
}

bool ProcessManager::wait_project_stopped(const std::string& project_id, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return std::none_of(m_processes.begin(), m_processes.end(), [&](const auto& item) {
            return item.second->info.project_id == project_id && is_active(item.second->info.lifecycle_state);
        });
    });
}

Result<BufferSnapshot> ProcessManager::read_buffer(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_processes.find(id);
    if (it == m_processes.end()) return fail(fmt::format("No process '{}'", id));
    return BufferSnapshot{it->second->output.replay(), it->second->output.total()};
}

Result<void> ProcessManager::acknowledge_output(const std::string& id, uint64_t offset) {
    {
        std::lock_guard lock(m_mutex);
        auto it = m_processes.find(id);
        if (it == m_processes.end()) return fail(fmt::format("No process '{}'", id));
        Entry& entry = *it->second;
        entry.acknowledged = std::max(entry.acknowledged, std::min(offset, entry.output.total()));
        entry.acknowledged_at = std::chrono::steady_clock::now();
    }
    m_changed.notify_all();
    return {};
}

void ProcessManager::set_output_buffer_cap(std::optional<uint64_t> cap) {
    uint64_t value = cap.value_or(kUnlimitedCap);
    m_output_cap.store(value);
    std::lock_guard lock(m_mutex);
    for (auto& [id, entry] : m_processes) entry->output.trim(value);
}

void ProcessManager::kill_all() {
    stop_all(std::nullopt, StopMode::Forced);
    std::vector<os::TreeId> trees;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, entry] : m_processes) {
            if (entry->tree) trees.push_back(*entry->tree);
        }
    }
    for (const auto& tree : trees) os::kill_tree(tree, nullptr);
}

bool ProcessManager::wait_quiescent(std::chrono::milliseconds timeout) const { return m_threads->wait_zero(timeout); }

}  // namespace corvexa::processes
