// The bounded form of jq_eval: the evaluation runs in a helper process so that it can be stopped.
//
// The helper is an executable started with posix_spawn in a session of its own (this process has
// threads, so it never forks), in its "jq-worker" mode. It gets one request on its standard input
// ("{program length}\n{program}{input}", then end of file), caps its own address space, evaluates,
// and writes its answer as one JSON object on its standard output. A helper that ends without a
// whole answer ran out of memory: libjq aborts when an allocation fails.

#include "text/jq_eval.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "model/json.h"
#include "os/process.h"

namespace corvexa::text {

namespace {

std::mutex g_worker_mutex;
std::string g_worker_program;

std::string worker_program() {
    std::lock_guard lock(g_worker_mutex);
    return g_worker_program;
}

// What the helper already maps (its libraries and their data), so the limit is counted on top.
std::uint64_t current_address_space() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return 0;
    unsigned long long pages = 0;
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::int64_t remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<std::int64_t>(0, left.count());
}

enum class Io { Done, Closed, TimedOut };

// Waits for `events` on `fd` until the deadline.
Io wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(remaining_ms(deadline), 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Io::Closed;
        if (ready > 0) return Io::Done;
        if (remaining_ms(deadline) == 0) return Io::TimedOut;
    }
}

Io send_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a helper that died while reading must not raise SIGPIPE here.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Io waited = wait_for(fd, POLLOUT, deadline); waited != Io::Done) return waited;
            continue;
        }
        if (sent < 0) return Io::Closed;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return Io::Done;
}

Io receive_all(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        if (Io waited = wait_for(fd, POLLIN, deadline); waited != Io::Done) return waited;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return Io::Done;
        into.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

// The helper's environment is ours, with one malloc setting added: libjq makes a small allocation
// for every value, so a large document spends much of its time faulting in fresh heap pages. Asking
// for transparent huge pages on the heap cuts that cost by about a third on a 50 MB document.
std::vector<std::string> environment() {
    constexpr std::string_view kTunables = "GLIBC_TUNABLES=";
    constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";
    std::vector<std::string> entries;
    bool merged = false;
    for (std::string text : os::environment_entries()) {
        if (text.starts_with(kTunables)) {
            merged = true;
            if (text.find("glibc.malloc.hugetlb=") == std::string::npos)
                text += fmt::format("{}{}", text.size() > kTunables.size() ? ":" : "", kHugePages);
        }
        entries.push_back(std::move(text));
    }
    if (!merged) entries.push_back(fmt::format("{}{}", kTunables, kHugePages));
    return entries;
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

void set_jq_worker_program(std::string program) {
    std::lock_guard lock(g_worker_mutex);
    g_worker_program = std::move(program);
}

Result<std::vector<std::string>> jq_eval(std::string_view program, std::string_view input, const JqLimits& limits) {
    const std::string executable = worker_program();
    if (executable.empty()) return fail("jq error: cannot start the evaluation");
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return fail("jq error: cannot start the evaluation");
    os::UniqueFd ours(ends[0]);
    os::UniqueFd theirs(ends[1]);
    const os::ChildCommand command{
        executable, {executable, std::string(kJqWorkerMode), std::to_string(limits.memory_bytes)}, environment(), {}};
    auto started = os::spawn_child(command, os::ChildStdio{{}, theirs.get(), theirs.get(), -1}, os::NewSession::Yes);
    theirs.reset();
    if (!started) return fail("jq error: cannot start the evaluation");
    const auto& child = *started;

    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    std::string answer;
    Io io = send_all(ours.get(), fmt::format("{}\n{}", program.size(), program), deadline);
    if (io == Io::Done) io = send_all(ours.get(), input, deadline);
    if (io != Io::TimedOut) {
        ::shutdown(ours.get(), SHUT_WR);
        io = receive_all(ours.get(), answer, deadline);
    }
    ours.reset();
    if (io == Io::TimedOut) os::kill_tree(os::TreeId{child->pid(), child->start_ticks()}, child.get());
    const os::ExitStatus status = child->wait();
    if (io == Io::TimedOut) {
        return fail(fmt::format("jq error: evaluation timed out after {} s",
                                std::chrono::duration<double>(limits.time).count()));
    }
    auto parsed = model::Json::parse(answer, nullptr, false);
    if (status.code != 0u || parsed.is_discarded() || !parsed.is_object())
        return fail("jq error: evaluation ran out of memory");
    if (auto error = parsed.find("error"); error != parsed.end() && error->is_string())
        return fail(error->get<std::string>());
    std::vector<std::string> outputs;
    for (const auto& output : parsed.value("outputs", model::Json::array())) outputs.push_back(output.get<std::string>());
    return outputs;
}

int run_jq_worker(std::string_view memory_limit) {
    std::uint64_t memory = 0;
    const auto [end, error] = std::from_chars(memory_limit.data(), memory_limit.data() + memory_limit.size(), memory);
    if (error != std::errc() || end != memory_limit.data() + memory_limit.size()) return 2;
    const rlim_t cap = static_cast<rlim_t>(current_address_space() + memory);
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;

    std::string request;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return 2;
        if (got == 0) break;
        request.append(buffer.data(), static_cast<std::size_t>(got));
    }
    const std::size_t newline = request.find('\n');
    std::size_t length = 0;
    if (newline == std::string::npos ||
        std::from_chars(request.data(), request.data() + newline, length).ptr != request.data() + newline ||
        length > request.size() - newline - 1)
        return 2;
    const std::string_view whole(request);
    auto result = jq_eval_unbounded(whole.substr(newline + 1, length), whole.substr(newline + 1 + length));
    model::Json answer = model::Json::object();
    if (result) {
        answer["outputs"] = *result;
    } else {
        answer["error"] = result.error();
    }
    return write_all(STDOUT_FILENO, answer.dump(-1, ' ', false, model::Json::error_handler_t::replace)) ? 0 : 2;
}

}  // namespace corvexa::text
