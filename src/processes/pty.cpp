/*
 * Starts a program on a new pseudo-terminal and passes its output to a sink from a detached reader
 * thread. The child's environment is built first, from the current one, the merged PATH and the
 * caller's variables, because the program is looked up in the resulting PATH. The reader removes
 * one early cursor position query and answers it itself, through the same locked writer that is
 * handed to the caller. When reading ends, it lets go of the terminal and then signals the end of
 * output to whoever waits.
 */
#include "processes/pty.h"

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace corvexa::processes {

namespace {

constexpr std::string_view kCursorQuery = "\x1b[6n";
constexpr uint64_t kFilterWindow = 256;

}  // namespace

// Looks for the query across chunk borders by holding back a tail that could be its beginning.
// After "ab" ESC [ it returns "ab" and keeps two bytes; with "6nX" next, the query is complete,
// "X" is returned and a reply is due. Both places that set `done` leave `pending` empty, so
// switching off loses no bytes.
FilterResult strip_cursor_query(CursorQueryFilter& filter, std::string_view chunk) {
    if (filter.done) return {std::string(chunk), false};
    std::string b = std::move(filter.pending);
    filter.pending.clear();
    b.append(chunk);
    size_t n = b.size();
    if (n >= 4) {
        size_t i = b.find(kCursorQuery);
        // `seen` counts only bytes already passed on, not held ones, so `seen + i` is the query's
        // position in the whole output. A query starting at 255 still counts, one at 256 does not.
        if (i != std::string::npos && filter.seen + i < kFilterWindow) {
            filter.done = true;
            b.erase(i, kCursorQuery.size());
            return {std::move(b), true};
        }
    }
    size_t hold = 0;
    if (n >= 3 && std::string_view(b).ends_with("\x1b[6")) {
        hold = 3;
    } else if (n >= 2 && std::string_view(b).ends_with("\x1b[")) {
        hold = 2;
    } else if (n >= 1 && b.back() == '\x1b') {
        hold = 1;
    }
    // Once the window is used up, a possible beginning is passed on at once instead of being held.
    if (hold > 0 && filter.seen + n < kFilterWindow) {
        filter.pending = b.substr(n - hold);
        filter.seen += n - hold;
        b.resize(n - hold);
        return {std::move(b), false};
    }
    filter.seen += n;
    if (filter.seen >= kFilterWindow) filter.done = true;
    return {std::move(b), false};
}

Result<void> SharedWriter::write_all(std::string_view bytes) {
    // Held for the whole write, so input and the reader's cursor reply cannot mix their bytes.
    std::lock_guard lock(m_mutex);
    return m_master->write_all(bytes);
}

// Does not wait for the lock. False means that another write holds it or that the terminal did not
// report the full length as written.
bool SharedWriter::try_write(std::string_view bytes) {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    return m_master->try_write(bytes) == bytes.size();
}

void EndOfOutput::signal() {
    {
        // Setting the flag under the lock keeps a waiter from missing the signal between its check
        // and its sleep.
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_changed.notify_all();
}

bool EndOfOutput::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // The flag stays set, so a wait that begins after the signal returns true at once.
    return m_changed.wait_for(lock, timeout, [&] { return m_ended; });
}

EnvScrub scrub_terminal_env(const EnvMap& current, const EnvMap& caller) {
    static constexpr std::array<std::string_view, 18> kNames = {
        "STY", "TMUX", "WINDOW", "TERMINFO", "COLORFGBG", "TMUX_PANE", "WT_SESSION", "LC_TERMINAL",
        "VTE_VERSION", "TERM_PROGRAM", "INSIDE_EMACS", "TERMINFO_DIRS", "WT_PROFILE_ID",
        "TERM_SESSION_ID", "KONSOLE_VERSION", "TERMINAL_EMULATOR", "LC_TERMINAL_VERSION",
        "TERM_PROGRAM_VERSION"};
    static constexpr std::array<std::string_view, 12> kPrefixes = {
        "ITERM_", "ITERM2_", "VSCODE_", "GHOSTTY_", "WEZTERM_", "KITTY_", "ALACRITTY_",
        "KONSOLE_DBUS_", "WARP_", "TABBY_", "HYPER_", "RIO_"};
    EnvScrub scrub;
    for (const auto& [name, value] : current) {
        // A variable the caller sets is kept, even if its name belongs to an outer terminal.
        if (!caller.empty() && caller.contains(name)) continue;
        bool outer = std::find(kNames.begin(), kNames.end(), name) != kNames.end();
        for (auto prefix : kPrefixes) outer = outer || std::string_view(name).starts_with(prefix);
        if (outer) scrub.remove.push_back(name);
    }
    if (!caller.contains("TERM_PROGRAM")) scrub.set.emplace_back("TERM_PROGRAM", std::string(kTermProgram));
    if (!caller.contains("TERM_PROGRAM_VERSION")) scrub.set.emplace_back("TERM_PROGRAM_VERSION", CORVEXA_VERSION);
    return scrub;
}

EnvMap current_environment() {
    EnvMap env;
    for (const auto& entry : os::environment_entries()) {
        std::string_view text(entry);
        size_t eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        // Splits at the first '=', so "A=b=c" gives A the value "b=c"; if a name occurs twice, the
        // first entry wins.
        env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

// Later steps override earlier ones: the inherited variables, the terminal defaults, the merged
// PATH, the scrub, and last the caller's own values, which can replace even TERM.
EnvMap build_child_environment(const EnvMap& current, const EnvMap& caller,
                               const std::optional<std::string>& merged_path) {
    EnvMap env = current;
    env["TERM"] = "xterm-256color";
    env["COLORTERM"] = "truecolor";
    env["CORVEXA_QUOTE"] = "\"";
    if (!caller.contains("PATH") && merged_path) env["PATH"] = *merged_path;
    EnvScrub scrub = scrub_terminal_env(current, caller);
    // Removal must precede setting, since TERM_PROGRAM and its version can be in both lists.
    for (const auto& name : scrub.remove) env.erase(name);
    for (const auto& [name, value] : scrub.set) env[name] = value;
    // A child in the C locale prints every non-ASCII character as an escape or a question mark,
    // while the terminal view always speaks UTF-8.
    if (!env.contains("LANG") && !env.contains("LC_ALL") && !env.contains("LC_CTYPE")) env["LANG"] = "C.UTF-8";
    for (const auto& [name, value] : caller) env[name] = value;
    return env;
}

namespace {

void reader_loop(std::shared_ptr<os::PtyMaster> master, std::shared_ptr<SharedWriter> writer,
                 std::shared_ptr<EndOfOutput> end_of_output, OutputSink on_output) {
    CursorQueryFilter filter;
    std::vector<char> buffer(kOutputChunkMax);
    // A child that left a full block of the terminal's waiting between two reads is flooding: the
    // terminal itself holds little more than that before the child must wait.
    bool flood = false;
    for (;;) {
        size_t n = master->read_waiting(buffer, flood);
        flood = n >= os::PtyMaster::kTerminalBlock;
        if (n == 0) {
            // Bytes still held at the end never became a query, so they are output like any other.
            if (!filter.pending.empty()) on_output(filter.pending);
            break;
        }
        std::string_view chunk(buffer.data(), n);
        if (filter.done) {
            // The filter has switched itself off: no copy on the path every byte takes.
            on_output(chunk);
            continue;
        }
        FilterResult result = strip_cursor_query(filter, chunk);
        if (result.reply_due) (void)writer->write_all(kCursorReply);
        if (!result.bytes.empty()) on_output(result.bytes);
    }
    // Release the terminal before the signal, so whoever waits for it sees it let go; the sink
    // goes last, since what it holds may be how others learn that this thread has ended.
    writer.reset();
    master.reset();
    end_of_output->signal();
    on_output = nullptr;
}

}  // namespace

Result<PtyChild> spawn_pty(const PtyRequest& request, const std::optional<std::string>& merged_path,
                           OutputSink on_output) {
    auto master = os::PtyMaster::open({request.rows, request.cols});
    if (!master) return fail(fmt::format("Failed to open PTY: {}", master.error()));

    EnvMap env = build_child_environment(current_environment(), request.env, merged_path);
    os::ChildCommand command;
    auto path = env.find("PATH");
    // Uses the child's PATH, not the manager's, while argv[0] keeps the name as requested.
    command.program = os::resolve_program(request.program, path == env.end() ? "" : path->second);
    command.argv.push_back(request.program);
    command.argv.insert(command.argv.end(), request.args.begin(), request.args.end());
    // Set last, so that no variable of the caller's can take its place: it is how a stop still
    // finds what the child started once those processes have left its session and lost their parent.
    const std::string marker = os::new_tree_marker();
    // Includes the '=', so only a variable of exactly this name is left out below, not one that
    // merely begins with it.
    const std::string marker_name = marker.substr(0, marker.find('=') + 1);
    for (const auto& [name, value] : env) {
        if (name + "=" != marker_name) {
            command.environment.push_back(name + "=" + value);
        }
    }
    command.environment.push_back(marker);
    command.cwd = request.cwd;

    os::ChildStdio stdio;
    stdio.terminal_path = (*master)->slave_path();
    auto child = os::spawn_child(command, stdio, os::NewSession::Yes);
    if (!child) return fail(fmt::format("Failed to spawn '{}': {}", request.program, child.error()));

    PtyChild out;
    out.child = *child;
    out.tree = os::TreeId{out.child->pid(), out.child->start_ticks(), marker};
    out.console = *master;
    out.writer = std::make_shared<SharedWriter>(*master);
    out.end_of_output = std::make_shared<EndOfOutput>();
    try {
        std::thread(reader_loop, out.console, out.writer, out.end_of_output, std::move(on_output)).detach();
    } catch (const std::system_error& error) {
        // The child already runs when the thread fails to start, and nobody would read its output.
        // The kill comes before the wait, which could otherwise last as long as the child does.
        os::kill_tree(out.tree, out.child.get());
        (void)out.child->wait();
        return fail(fmt::format("Failed to open PTY reader: {}", error.what()));
    }
    return out;
}

}  // namespace corvexa::processes
