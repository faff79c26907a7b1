// The bounded form of jq_eval: the evaluation runs in a helper process so that it can be stopped.
//
// The helper is an executable started with posix_spawn in a session of its own (this process has
// threads, so it never forks), in its "jq-worker" mode, with a socket as its standard input and
// output. It serves one request after another:
//   request  "{program length} {input length}\n{program}{input}"
//   answer   "{body length} {warm}\n{body}": `warm` is 1 when the helper waits for another request
//            and 0 when it ends after this answer; the body is "{o|e} {count}\n" and then `count`
//            items "{length}\n{bytes}", the outputs ("o") or the one error text ("e").
// A request that gives only the program's length ("{program length}\n{program}{input}") runs to the
// end of the stream and is the helper's last. Before each request the helper caps its address space
// at what it maps then plus the memory limit, so every evaluation gets the whole limit (and the heap
// kept from earlier ones, at most kRetireGrowth, which it reuses first: its pages are already in
// place, which makes a warm helper faster than a fresh process); a helper that grew by more ends
// after its answer instead of waiting. A helper that ends without a whole answer ran out of memory:
// libjq aborts when an allocation fails.
//
// Helpers are kept between calls, so that an evaluation pays neither starting a process nor loading
// its libraries: at most kIdleHelpers wait per memory limit. A helper that is stopped at the time
// limit, or that died, is replaced at once by a fresh one for the next call.

#include "text/jq_eval.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/process.h"

namespace corvexa::text {

namespace {

constexpr std::size_t kIdleHelpers = 2;
// A helper whose address space grew by more than this since it started ends after its answer: an
// idle helper should not hold the memory of a large document.
constexpr std::uint64_t kRetireGrowth = 64ull * 1024 * 1024;

// What the helper maps and what it holds resident now, in bytes.
struct Footprint {
    std::uint64_t mapped = 0;
    std::uint64_t resident = 0;
};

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

// What the helper maps now (its libraries and their data), so the limit is counted on top.
std::uint64_t current_address_space() { return current_footprint().mapped; }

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

// Parses a decimal length that runs from `at` to the next `end`; advances `at` past that `end`.
std::optional<std::size_t> read_length(std::string_view text, std::size_t& at, char end) {
    const std::size_t stop = text.find(end, at);
    if (stop == std::string_view::npos || stop == at) return std::nullopt;
    std::size_t value = 0;
    const auto [ptr, error] = std::from_chars(text.data() + at, text.data() + stop, value);
    if (error != std::errc() || ptr != text.data() + stop) return std::nullopt;
    at = stop + 1;
    return value;
}

// Receives one answer: its length line, then as many bytes as it names. Closed when the helper
// ended before the whole answer was in.
Io receive_answer(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    std::array<char, 64 * 1024> buffer{};
    std::optional<std::size_t> whole;  // the answer's size, length line included, once known
    for (;;) {
        if (!whole) {
            if (std::size_t at = 0; into.find('\n') != std::string::npos) {
                auto body = read_length(into, at, ' ');
                if (!body || *body > std::numeric_limits<std::size_t>::max() / 2) return Io::Closed;
                whole = into.find('\n') + 1 + *body;
                into.reserve(*whole);
            }
        }
        if (whole && into.size() >= *whole) return into.size() == *whole ? Io::Done : Io::Closed;
        if (Io waited = wait_for(fd, POLLIN, deadline); waited != Io::Done) return waited;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return Io::Closed;
        into.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

struct Answer {
    Result<std::vector<std::string>> result;
    bool warm = false;
};

// An answer's body (without its length line).
std::string encode_body(const Result<std::vector<std::string>>& result) {
    const std::vector<std::string> error_items = result ? std::vector<std::string>{} : std::vector{result.error()};
    const std::vector<std::string>& items = result ? *result : error_items;
    std::string body = fmt::format("{} {}\n", result ? 'o' : 'e', items.size());
    std::size_t size = body.size();
    for (const auto& item : items) size += item.size() + 24;
    body.reserve(size);
    for (const auto& item : items) {
        fmt::format_to(std::back_inserter(body), "{}\n", item.size());
        body += item;
    }
    return body;
}

// The answer `receive_answer` took in; none when it is not one.
std::optional<Answer> decode_answer(std::string_view text) {
    std::size_t at = 0;
    const auto body = read_length(text, at, ' ');
    const auto warm = read_length(text, at, '\n');
    if (!body || !warm || *warm > 1 || *body != text.size() - at || *body < 2) return std::nullopt;
    const char kind = text[at];
    if ((kind != 'o' && kind != 'e') || text[at + 1] != ' ') return std::nullopt;
    at += 2;
    const auto count = read_length(text, at, '\n');
    if (!count || (kind == 'e' && *count != 1)) return std::nullopt;
    std::vector<std::string> items;
    for (std::size_t i = 0; i < *count; ++i) {
        const auto length = read_length(text, at, '\n');
        if (!length || *length > text.size() - at) return std::nullopt;
        items.emplace_back(text.substr(at, *length));
        at += *length;
    }
    if (at != text.size()) return std::nullopt;
    if (kind == 'e') return Answer{fail(std::move(items.front())), *warm == 1};
    return Answer{std::move(items), *warm == 1};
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

// One started helper: its process and this side of its socket.
struct Helper {
    std::shared_ptr<os::ChildHandle> child;
    os::UniqueFd socket;
    std::uint64_t memory_limit = 0;
    std::uint64_t generation = 0;
};

// Ends a helper that is no longer wanted and reaps it.
void discard(Helper& helper) {
    helper.socket.reset();
    os::kill_tree(os::TreeId{helper.child->pid(), helper.child->start_ticks()}, helper.child.get());
    (void)helper.child->wait();
}

// An idle helper writes nothing, so anything to read (its end of file included) means it is gone.
bool idle_and_alive(const Helper& helper) {
    pollfd entry{helper.socket.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

// The helpers waiting for a call, and which executable they are.
class HelperPool {
public:
    void set_program(std::string program) {
        std::vector<Helper> stale;
        {
            std::lock_guard lock(m_mutex);
            m_program = std::move(program);
            ++m_generation;
            stale.swap(m_idle);
        }
        for (Helper& helper : stale) discard(helper);
    }

    // An idle helper for this memory limit, else a fresh one; none when none can be started.
    std::optional<Helper> take(std::uint64_t memory_limit) {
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

    // A helper that waits for its next request.
    void give(Helper helper) {
        {
            std::lock_guard lock(m_mutex);
            const auto waiting = std::count_if(m_idle.begin(), m_idle.end(),
                                               [&](const Helper& h) { return h.memory_limit == helper.memory_limit; });
            if (helper.generation == m_generation && std::size_t(waiting) < kIdleHelpers) {
                m_idle.push_back(std::move(helper));
                return;
            }
        }
        discard(helper);
    }

    // After a helper was lost: a fresh one waits for the next call, unless one already does.
    void replace(std::uint64_t memory_limit) {
        {
            std::lock_guard lock(m_mutex);
            for (const Helper& helper : m_idle)
                if (helper.memory_limit == memory_limit) return;
        }
        if (auto fresh = start(memory_limit)) give(std::move(*fresh));
    }

private:
    std::optional<Helper> start(std::uint64_t memory_limit) {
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
        os::UniqueFd ours(ends[0]);
        os::UniqueFd theirs(ends[1]);
        const os::ChildCommand command{
            program, {program, std::string(kJqWorkerMode), std::to_string(memory_limit)}, environment(), {}};
        auto started = os::spawn_child(command, os::ChildStdio{{}, theirs.get(), theirs.get(), -1}, os::NewSession::Yes);
        if (!started) return std::nullopt;
        return Helper{std::move(*started), std::move(ours), memory_limit, generation};
    }

    std::mutex m_mutex;
    std::string m_program;
    std::uint64_t m_generation = 0;
    std::vector<Helper> m_idle;
};

// Never destroyed: idle helpers end by themselves when this process ends and their socket closes.
HelperPool& pool() {
    static HelperPool* const instance = new HelperPool;
    return *instance;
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

// Standard input as the helper reads it: bytes kept until a request has been taken whole.
class RequestReader {
public:
    // Reads until `bytes` holds at least `size` bytes (or, with none, until the end of the stream).
    // False on a read error, or at the end of the stream before `size`.
    bool fill(std::optional<std::size_t> size) {
        std::array<char, 64 * 1024> buffer{};
        while (!size || m_bytes.size() < *size) {
            const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) return !size;
            m_bytes.append(buffer.data(), static_cast<std::size_t>(got));
        }
        return true;
    }
    // Reads until a line break has arrived; false at the end of the stream before one.
    bool fill_line() {
        while (m_bytes.find('\n') == std::string::npos) {
            const std::size_t before = m_bytes.size();
            if (!fill(before + 1)) return false;
        }
        return true;
    }
    std::string& bytes() { return m_bytes; }

private:
    std::string m_bytes;
};

// Caps the address space for the next request at what the helper maps now plus `memory`.
bool cap_address_space(std::uint64_t memory) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
    const rlim_t cap = static_cast<rlim_t>(current_address_space() + memory);
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? cap : std::min(cap, limit.rlim_max);
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace

void set_jq_worker_program(std::string program) { pool().set_program(std::move(program)); }

Result<std::vector<std::string>> jq_eval(std::string_view program, std::string_view input, const JqLimits& limits) {
    auto helper = pool().take(limits.memory_bytes);
    if (!helper) return fail("jq error: cannot start the evaluation");
    const int fd = helper->socket.get();
    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    std::string answer;
    Io io = send_all(fd, fmt::format("{} {}\n", program.size(), input.size()), deadline);
    if (io == Io::Done) io = send_all(fd, program, deadline);
    if (io == Io::Done) io = send_all(fd, input, deadline);
    // A helper that stopped reading (it ran out of memory on the way) may still have answered.
    if (io != Io::TimedOut) io = receive_answer(fd, answer, deadline);
    if (io == Io::TimedOut) {
        discard(*helper);
        pool().replace(limits.memory_bytes);
        return fail(fmt::format("jq error: evaluation timed out after {} s",
                                std::chrono::duration<double>(limits.time).count()));
    }
    auto decoded = io == Io::Done ? decode_answer(answer) : std::nullopt;
    if (!decoded) {
        discard(*helper);
        pool().replace(limits.memory_bytes);
        return fail("jq error: evaluation ran out of memory");
    }
    if (decoded->warm) {
        pool().give(std::move(*helper));
    } else {
        discard(*helper);
    }
    return std::move(decoded->result);
}

int run_jq_worker(std::string_view memory_limit) {
    std::uint64_t memory = 0;
    const auto [end, error] = std::from_chars(memory_limit.data(), memory_limit.data() + memory_limit.size(), memory);
    if (error != std::errc() || end != memory_limit.data() + memory_limit.size()) return 2;
    // Large buffers (documents, answers) are mapped apart and given back when freed, so only libjq's
    // many small values stay in the heap between requests.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const Footprint resting = current_footprint();
    RequestReader reader;
    for (;;) {
        if (!cap_address_space(memory)) return 2;
        std::string& request = reader.bytes();
        if (!reader.fill_line()) return request.empty() ? 0 : 2;
        std::size_t at = 0;
        const std::size_t newline = request.find('\n');
        const bool last = request.find(' ') > newline;  // no input length: the input runs to the end
        const auto program_length = read_length(request, at, last ? '\n' : ' ');
        const auto input_length = last ? std::optional<std::size_t>(0) : read_length(request, at, '\n');
        if (!program_length || !input_length || at != newline + 1 ||
            *input_length > std::numeric_limits<std::size_t>::max() - at - *program_length)
            return 2;
        if (!reader.fill(last ? std::nullopt : std::optional(at + *program_length + *input_length))) return 2;
        if (*program_length > request.size() - at) return 2;
        const std::string_view whole(request);
        const std::string_view program = whole.substr(at, *program_length);
        const std::string_view input =
            last ? whole.substr(at + *program_length) : whole.substr(at + *program_length, *input_length);
        const std::string body = encode_body(jq_eval_unbounded(program, input));
        request.erase(0, at + *program_length + input.size());
        request.shrink_to_fit();
        // The body is still held (mapped apart when it is large), so its size is not growth. Growth
        // counts in what is mapped and in what is resident: an allocator that reserves its arena up
        // front (as the sanitizers' does) shows it only in the latter.
        const Footprint now = current_footprint();
        const std::uint64_t allowed = kRetireGrowth + body.capacity();
        const bool warm = !last && now.mapped <= resting.mapped + allowed && now.resident <= resting.resident + allowed;
        if (!write_all(STDOUT_FILENO, fmt::format("{} {}\n", body.size(), warm ? 1 : 0)) ||
            !write_all(STDOUT_FILENO, body))
            return 2;
        if (!warm) return 0;
    }
}

}  // namespace corvexa::text
