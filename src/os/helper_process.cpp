#include "os/helper_process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <limits>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace corvexa::os {

namespace {

std::int64_t remaining_ms(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<std::int64_t>(0, left.count());
}

// Waits for `events` on `fd` until the deadline, or until `give_up` says so.
HelperIo wait_for(int fd, short events, Deadline deadline, const GiveUp& give_up) {
    // How long one wait lasts before `give_up` is asked again.
    const std::int64_t slice = give_up ? 50 : 60'000;
    for (;;) {
        if (give_up && give_up()) return HelperIo::TimedOut;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(remaining_ms(deadline), slice)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return HelperIo::Closed;
        if (ready > 0) return HelperIo::Done;
        if (remaining_ms(deadline) == 0) return HelperIo::TimedOut;
    }
}

// An idle helper writes nothing, so anything to read (its end of file included) means it is gone.
bool idle_and_alive(const Helper& helper) {
    pollfd entry{helper.socket.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

// The read end of the pipe that ties every helper to this process's life, -1 when it cannot be made.
// Only this process holds the write end (close-on-exec, and the process never forks without exec),
// and it is never closed: when the process ends, a crash or a SIGKILL included, the kernel closes
// it and each helper, which holds a read end, sees the pipe hang up. Unlike a parent-death signal,
// this does not depend on the thread that started the helper living on.
int life_pipe() {
    static const int read_end = [] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
        return ends[0];
    }();
    return read_end;
}

// The descriptor a helper finds the life pipe at.
constexpr int kLifeDescriptor = 3;

constexpr std::size_t kWatcherStack = 64 * 1024;

// Ends the helper once the application's end of the life pipe is closed. Its own thread, so that a
// helper deep in a library call that nothing interrupts still notices.
void* watch_life(void*) {
    for (;;) {
        pollfd entry{kLifeDescriptor, 0, 0};
        const int ready = ::poll(&entry, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) ::_exit(1);
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

ExitStatus discard(Helper& helper) {
    helper.socket.reset();
    kill_tree(TreeId{helper.child->pid(), helper.child->start_ticks(), {}}, helper.child.get());
    return helper.child->wait();
}

std::optional<int> killed_from_outside(const ExitStatus& status) {
    if (!status.signal || *status.signal == SIGSEGV || *status.signal == SIGBUS || *status.signal == SIGABRT)
        return std::nullopt;
    return status.signal;
}

HelperIo send_request(const Helper& helper, std::string_view bytes, Deadline deadline, const GiveUp& give_up) {
    const int fd = helper.socket.get();
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a helper that died while reading must not raise SIGPIPE here.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (HelperIo waited = wait_for(fd, POLLOUT, deadline, give_up); waited != HelperIo::Done) return waited;
            continue;
        }
        if (sent < 0) return HelperIo::Closed;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return HelperIo::Done;
}

std::optional<std::size_t> read_length(std::string_view text, std::size_t& at, char end) {
    const std::size_t stop = text.find(end, at);
    if (stop == std::string_view::npos || stop == at) return std::nullopt;
    std::size_t value = 0;
    const auto [ptr, error] = std::from_chars(text.data() + at, text.data() + stop, value);
    if (error != std::errc() || ptr != text.data() + stop) return std::nullopt;
    at = stop + 1;
    return value;
}

HelperIo receive_answer(const Helper& helper, std::string& into, Deadline deadline, const GiveUp& give_up) {
    const int fd = helper.socket.get();
    std::array<char, 64 * 1024> buffer{};
    std::optional<std::size_t> whole;  // the answer's size, length line included, once known
    for (;;) {
        if (!whole) {
            if (std::size_t at = 0; into.find('\n') != std::string::npos) {
                auto body = read_length(into, at, ' ');
                if (!body || *body > std::numeric_limits<std::size_t>::max() / 2) return HelperIo::Closed;
                whole = into.find('\n') + 1 + *body;
                into.reserve(*whole);
            }
        }
        if (whole && into.size() >= *whole) return into.size() == *whole ? HelperIo::Done : HelperIo::Closed;
        if (HelperIo waited = wait_for(fd, POLLIN, deadline, give_up); waited != HelperIo::Done) return waited;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return HelperIo::Closed;
        into.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

std::optional<HelperAnswer> unframe_answer(std::string_view answer) {
    std::size_t at = 0;
    const auto body = read_length(answer, at, ' ');
    const auto warm = read_length(answer, at, '\n');
    if (!body || !warm || *warm > 1 || *body != answer.size() - at) return std::nullopt;
    return HelperAnswer{answer.substr(at), *warm == 1};
}

HelperPool::HelperPool(std::string mode, std::size_t idle_per_limit,
                       std::function<std::vector<std::string>()> environment)
    : m_mode(std::move(mode)), m_idle_per_limit(idle_per_limit), m_environment(std::move(environment)) {}

void HelperPool::set_program(std::string program) {
    std::vector<Helper> stale;
    {
        std::lock_guard lock(m_mutex);
        m_program = std::move(program);
        ++m_generation;
        stale.swap(m_idle);
    }
    for (Helper& helper : stale) discard(helper);
}

std::optional<Helper> HelperPool::take(std::uint64_t memory_limit) {
    for (;;) {
        std::optional<Helper> found;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
                if (it->memory_limit != memory_limit) continue;
                found = std::move(*it);
                m_idle.erase(it);
                break;
            }
        }
        if (!found) return start(memory_limit);
        if (idle_and_alive(*found)) return found;
        discard(*found);
    }
}

void HelperPool::give(Helper helper) {
    {
        std::lock_guard lock(m_mutex);
        const auto waiting = std::count_if(m_idle.begin(), m_idle.end(),
                                           [&](const Helper& h) { return h.memory_limit == helper.memory_limit; });
        if (helper.generation == m_generation && std::size_t(waiting) < m_idle_per_limit) {
            m_idle.push_back(std::move(helper));
            return;
        }
    }
    discard(helper);
}

void HelperPool::replace(std::uint64_t memory_limit) {
    {
        std::lock_guard lock(m_mutex);
        for (const Helper& helper : m_idle)
            if (helper.memory_limit == memory_limit) return;
    }
    if (auto fresh = start(memory_limit)) give(std::move(*fresh));
}

void HelperPool::discard_idle(std::uint64_t memory_limit) {
    std::vector<Helper> ended;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_idle.begin(); it != m_idle.end();) {
            if (it->memory_limit == memory_limit) {
                ended.push_back(std::move(*it));
                it = m_idle.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Helper& helper : ended) discard(helper);
}

std::optional<Helper> HelperPool::start(std::uint64_t memory_limit) {
    std::string program;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_mutex);
        program = m_program;
        generation = m_generation;
    }
    if (program.empty()) return std::nullopt;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    const ChildCommand command{program,
                               {program, m_mode, std::to_string(memory_limit), std::to_string(::getpid())},
                               m_environment ? m_environment() : environment_entries(),
                               {}};
    const int life = life_pipe();
    if (life < 0) return std::nullopt;
    auto started = spawn_child(command, ChildStdio{{}, theirs.get(), theirs.get(), -1, life}, NewSession::Yes);
    if (!started) return std::nullopt;
    return Helper{std::move(*started), std::move(ours), memory_limit, generation};
}

Footprint current_footprint() {
    Footprint footprint;
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return footprint;
    unsigned long long pages = 0, resident = 0;
    if (std::fscanf(statm, "%llu %llu", &pages, &resident) != 2) pages = resident = 0;
    std::fclose(statm);
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return {pages * page, resident * page};
}

bool grown_at_most(const Footprint& resting, std::uint64_t allowed) {
    const Footprint now = current_footprint();
    return now.mapped <= resting.mapped + allowed && now.resident <= resting.resident + allowed;
}

bool bind_to_parent(std::string_view parent) {
    pid_t expected = 0;
    const auto [end, error] = std::from_chars(parent.data(), parent.data() + parent.size(), expected);
    if (error != std::errc() || end != parent.data() + parent.size() || expected <= 0) return false;
    struct stat life{};
    if (::fstat(kLifeDescriptor, &life) != 0 || !S_ISFIFO(life.st_mode)) return false;
    ::fcntl(kLifeDescriptor, F_SETFD, FD_CLOEXEC);
    // A small stack: the helper's address-space cap counts what it maps.
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    ::pthread_attr_setstacksize(&attributes, kWatcherStack);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t watcher;
    const int started = ::pthread_create(&watcher, &attributes, watch_life, nullptr);
    ::pthread_attr_destroy(&attributes);
    if (started != 0) return false;
    // The watcher sees a pipe that hung up before it looked; the pid says whether the application that
    // started this helper is the one it answers to.
    return ::getppid() == expected;
}

std::optional<std::uint64_t> memory_limit_argument(std::string_view text) {
    std::uint64_t limit = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return limit;
}

bool cap_address_space(std::uint64_t memory) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
    const rlim_t cap = static_cast<rlim_t>(current_footprint().mapped + memory);
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? cap : std::min(cap, limit.rlim_max);
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

bool prefer_for_oom_kill() {
    const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write_all(fd, "1000");
    return ::close(fd) == 0 && written;
}

bool write_answer(std::string_view body, bool warm) {
    return write_all(STDOUT_FILENO, fmt::format("{} {}\n", body.size(), warm ? 1 : 0)) && write_all(STDOUT_FILENO, body);
}

bool RequestReader::fill(std::optional<std::size_t> size) {
    std::array<char, 64 * 1024> buffer{};
    // A request of known size is read into its whole buffer at once, not one that grows (copying
    // itself) as it arrives.
    // A size the memory cannot hold is only read as far as it goes, as before.
    if (size && *size > m_bytes.capacity()) {
        try {
            m_bytes.reserve(*size);
        } catch (const std::exception&) {
        }
    }
    while (!size || m_bytes.size() < *size) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return !size;
        m_bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return true;
}

bool RequestReader::fill_line() {
    while (m_bytes.find('\n') == std::string::npos) {
        const std::size_t before = m_bytes.size();
        if (!fill(before + 1)) return false;
    }
    return true;
}

}  // namespace corvexa::os
