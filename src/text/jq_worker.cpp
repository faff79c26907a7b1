// The bounded form of jq_eval: the evaluation runs in a helper process so that it can be stopped.
//
// The helper is an executable started with posix_spawn in a session of its own (this process has
// threads, so it never forks), in its "jq-worker" mode, with a socket as its standard input and
// output. It serves one request after another:
//   request  "{program length} {input length}\n{program}{input}", or "{program length} {input length}
//            keep\n…" for a document that runs alone for its size, after which the helper keeps its
//            whole heap (see below)
//   answer   "{body length} {warm}\n{body}": `warm` is 1 when the helper waits for another request
//            and 0 when it ends after this answer; the body is "{o|e} {count}\n" and then `count`
//            items "{length}\n{bytes}", the outputs ("o") or the one error text ("e").
// A request that gives only the program's length ("{program length}\n{program}{input}") runs to the
// end of the stream and is the helper's last. Before each request the helper caps its address space
// at what it mapped when it started plus the memory limit, so every evaluation gets the whole limit,
// the heap kept from earlier ones included (at most kRetireGrowth and half the limit, which it reuses
// first: its pages are already in place, which makes a warm helper about twice as fast as a fresh
// process on a large document); a helper that grew by more ends after its answer instead of
// waiting, and one left idle gives its kept heap back. A document too large to share the budget
// keeps its helper with all of its heap instead: the playground runs program after program over
// the same document, and faulting in a fresh heap of many times its size was a third of each call.
// At most one such helper waits, and only until an evaluation with another limit comes (or the
// idle time passes and it gives its heap back), so it never holds memory beside the shared budget.
// A helper that ends without a whole answer ran out of memory: libjq aborts when an allocation fails.
//
// Helpers are kept between calls (os/helper_process.h), so that an evaluation pays neither starting a
// process nor loading its libraries: at most kIdleHelpers wait per memory limit. A helper that is
// stopped at the time limit, or that died, is replaced at once by a fresh one for the next call.

#include "text/jq_eval.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <limits>
#include <optional>

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/helper_process.h"
#include "os/process.h"
#include "os/usable_memory.h"

namespace corvexa::text {

namespace {

constexpr std::size_t kIdleHelpers = 2;
// A helper keeps the heap its evaluations freed, so that the next one finds its pages in place
// instead of faulting fresh ones in (which took half the time of a call on a 10 MB document). One
// whose footprint grew by more than this since it started (or by more than half its memory limit)
// ends after its answer instead: an idle helper should not hold the memory of a large document.
constexpr std::uint64_t kRetireGrowth = 256ull * 1024 * 1024;
// A helper that waits this long for its next request gives the heap it kept back to the system.
constexpr int kIdleTrimMilliseconds = 20'000;

using os::read_length;

// Ends a request's head when the helper is to keep its whole heap afterwards.
constexpr std::string_view kKeepMark = " keep";

struct Answer {
    Result<std::vector<std::string>> result;
    bool warm = false;
};

// An answer's body (without its length line).
std::string encode_body(Result<std::vector<std::string>> result) {
    // One output (a large document pretty-printed, most often) takes its frame in its own buffer,
    // which its writer leaves room for, instead of being copied into a fresh one.
    if (result && result->size() == 1) {
        std::string& only = result->front();
        only.insert(0, fmt::format("o 1\n{}\n", only.size()));
        return std::move(only);
    }
    std::vector<std::string> error_items = result ? std::vector<std::string>{} : std::vector{result.error()};
    std::vector<std::string>& items = result ? *result : error_items;
    std::string body = fmt::format("{} {}\n", result ? 'o' : 'e', items.size());
    std::size_t size = body.size();
    for (const auto& item : items) size += item.size() + 24;
    body.reserve(size);
    // Each output is let go once copied, so that the outputs and the body are not held twice over
    // while the document is still kept.
    for (auto& item : items) {
        fmt::format_to(std::back_inserter(body), "{}\n", item.size());
        body += item;
        std::string().swap(item);
    }
    return body;
}

// The answer `receive_answer` took in; none when it is not one. A lone output (a large document
// pretty-printed, most often) becomes the answer's own text, its frame taken off in place, instead
// of a copy in fresh memory beside it.
std::optional<Answer> decode_answer(std::string& text) {
    const auto framed = os::unframe_answer(text);
    if (!framed || framed->body.size() < 2) return std::nullopt;
    const std::string_view body = framed->body;
    const char kind = body[0];
    if ((kind != 'o' && kind != 'e') || body[1] != ' ') return std::nullopt;
    std::size_t at = 2;
    const auto count = read_length(body, at, '\n');
    if (!count || (kind == 'e' && *count != 1)) return std::nullopt;
    std::vector<std::string> items;
    for (std::size_t i = 0; i < *count; ++i) {
        const auto length = read_length(body, at, '\n');
        if (!length || *length > body.size() - at) return std::nullopt;
        if (kind == 'o' && *count == 1 && at + *length == body.size()) {
            text.erase(0, text.size() - *length);
            items.push_back(std::move(text));
            return Answer{std::move(items), framed->warm};
        }
        items.emplace_back(body.substr(at, *length));
        at += *length;
    }
    if (at != body.size()) return std::nullopt;
    if (kind == 'e') return Answer{fail(std::move(items.front())), framed->warm};
    return Answer{std::move(items), framed->warm};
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

// Never destroyed: idle helpers end by themselves when this process ends and their socket closes.
os::HelperPool& pool() {
    static auto* const instance = new os::HelperPool(std::string(kJqWorkerMode), kIdleHelpers, environment);
    return *instance;
}


// How many evaluations run at once and the memory they share. An evaluation waits for a place (in
// the order the waiting threads are woken); one that must run alone waits until none runs, and no
// new one starts while it waits.
class Gate {
public:
    // A place for one evaluation; with `alone`, every place. Its memory limit is returned, at most
    // `wanted`: its share of the budget, or alone the whole budget (`document` when that is more).
    std::uint64_t enter(bool alone, std::uint64_t wanted, std::uint64_t document = 0) {
        const std::uint64_t half = half_the_memory();
        std::unique_lock lock(m_mutex);
        if (alone) {
            ++m_alone_waiting;
            m_changed.wait(lock, [&] { return m_running == 0 && !m_alone_running; });
            --m_alone_waiting;
            m_alone_running = true;
        } else {
            m_changed.wait(lock, [&] { return m_running < m_helpers && m_alone_waiting == 0 && !m_alone_running; });
        }
        ++m_running;
        m_peak = std::max(m_peak, m_running);
        const std::uint64_t budget = std::min(m_budget, half);
        return std::min(wanted, alone ? std::max(budget, std::min(document, half)) : budget / m_helpers);
    }
    void leave(bool alone) {
        {
            std::lock_guard lock(m_mutex);
            --m_running;
            if (alone) m_alone_running = false;
        }
        m_changed.notify_all();
    }
    // The memory limit of an evaluation that runs beside others.
    std::uint64_t share(std::uint64_t wanted) {
        const std::uint64_t half = half_the_memory();
        std::lock_guard lock(m_mutex);
        return std::min(wanted, std::min(m_budget, half) / m_helpers);
    }
    // Whether an evaluation would get more memory alone than its share `had`.
    bool more_alone(std::uint64_t wanted, std::uint64_t had, std::uint64_t document) {
        const std::uint64_t half = half_the_memory();
        std::lock_guard lock(m_mutex);
        return std::min(wanted, std::max(std::min(m_budget, half), std::min(document, half))) > had;
    }
    void configure(std::size_t helpers, std::uint64_t budget) {
        {
            std::lock_guard lock(m_mutex);
            m_helpers = std::max<std::size_t>(helpers, 1);
            m_budget = budget;
            m_peak = m_running;
        }
        m_changed.notify_all();
    }
    JqPoolUse use() {
        const std::uint64_t half = half_the_memory();
        std::lock_guard lock(m_mutex);
        return {m_running, m_peak, m_helpers, std::min(m_budget, half)};
    }

private:
    // The budget is at most half of what the process may use when an evaluation is admitted (the
    // helpers live in the process's memory cgroup): under a tight limit a fixed budget would let
    // the kernel kill the application instead of failing one evaluation for memory.
    static std::uint64_t half_the_memory() { return os::usable_memory().bytes() / 2; }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_helpers = default_jq_helpers();
    std::uint64_t m_budget = kJqMemoryBudget;
    std::size_t m_running = 0;
    std::size_t m_peak = 0;
    std::size_t m_alone_waiting = 0;
    bool m_alone_running = false;
};

Gate& gate() {
    static auto* const instance = new Gate;
    return *instance;
}

struct Run {
    Result<std::vector<std::string>> result;
    bool out_of_memory = false;
};

// The memory limit of the one idle helper that kept the whole heap of a large document, if any.
class KeptLarge {
public:
    // Before an evaluation with this limit: a kept helper of another limit ends, since no later
    // call is likely to find it and its heap would stand beside this evaluation's memory.
    void before(std::uint64_t memory) {
        std::optional<std::uint64_t> stale;
        {
            std::lock_guard lock(m_mutex);
            if (m_limit && *m_limit != memory) stale = std::exchange(m_limit, std::nullopt);
        }
        if (stale) pool().discard_idle(*stale);
    }
    void kept(std::uint64_t memory) {
        std::lock_guard lock(m_mutex);
        m_limit = memory;
    }

private:
    std::mutex m_mutex;
    std::optional<std::uint64_t> m_limit;
};

KeptLarge& kept_large() {
    static auto* const instance = new KeptLarge;
    return *instance;
}

// One evaluation in one helper with this memory limit; the time limit counts from here. With
// `keep_heap` the helper keeps all of its heap for the next call (a document too large to share).
Run run_in_helper(std::string_view program, std::string_view input, std::chrono::milliseconds time,
                  std::uint64_t memory, bool replace_when_lost, bool keep_heap = false) {
    kept_large().before(memory);
    auto helper = pool().take(memory);
    if (!helper) return {fail("jq error: cannot start the evaluation")};
    const auto deadline = std::chrono::steady_clock::now() + time;
    std::string answer;
    using os::HelperIo;
    HelperIo io = os::send_request(
        *helper, fmt::format("{} {}{}\n", program.size(), input.size(), keep_heap ? kKeepMark : ""), deadline);
    if (io == HelperIo::Done) io = os::send_request(*helper, program, deadline);
    if (io == HelperIo::Done) io = os::send_request(*helper, input, deadline);
    // A helper that stopped reading (it ran out of memory on the way) may still have answered.
    if (io != HelperIo::TimedOut) io = os::receive_answer(*helper, answer, deadline);
    if (io == HelperIo::TimedOut) {
        os::discard(*helper);
        pool().replace(memory);
        return {fail(fmt::format("jq error: evaluation timed out after {} s", std::chrono::duration<double>(time).count()))};
    }
    auto decoded = io == HelperIo::Done ? decode_answer(answer) : std::nullopt;
    if (!decoded) {
        os::discard(*helper);
        if (replace_when_lost) pool().replace(memory);
        return {fail("jq error: evaluation ran out of memory"), true};
    }
    if (decoded->warm) {
        if (keep_heap) kept_large().kept(memory);
        pool().give(std::move(*helper));
    } else {
        os::discard(*helper);
    }
    return {std::move(decoded->result)};
}

}  // namespace

void set_jq_worker_program(std::string program) { pool().set_program(std::move(program)); }

std::size_t default_jq_helpers() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kJqMaxHelpers);
}

void set_jq_pool(std::size_t helpers, std::uint64_t budget) { gate().configure(helpers, budget); }

JqPoolUse jq_pool_use() { return gate().use(); }

JqLimits jq_limits_for(std::size_t input_size, const JqLimits& limits) {
    // Read for each evaluation: what the process may use changes under a memory cgroup.
    const std::uint64_t half_the_memory = os::usable_memory().bytes() / 2;
    const std::uint64_t mebibytes = input_size >> 20;
    JqLimits scaled = limits;
    scaled.time += kJqTimePerMebibyte * static_cast<std::int64_t>(mebibytes);
    const std::uint64_t need = std::min<std::uint64_t>(kJqMemoryPerInputByte * input_size, half_the_memory);
    scaled.memory_bytes = std::max(limits.memory_bytes, need);
    return scaled;
}

Result<std::vector<std::string>> jq_eval(std::string_view program, std::string_view input, const JqLimits& asked) {
    // A large document gets more time and memory: libjq's values take about twelve times the
    // document's size, and reading it takes time of its own.
    const JqLimits limits = jq_limits_for(input.size(), asked);
    const std::uint64_t document = std::min<std::uint64_t>(limits.memory_bytes, kJqMemoryPerInputByte * input.size());
    // Most evaluations run beside others, each with its share of the budget; one that runs out of
    // memory there runs again alone with the whole of it (up to its own limit) before it fails. A
    // document too large for a share runs alone at once, with memory for its size when that is more
    // than the budget.
    const bool alone_at_once = document > gate().share(limits.memory_bytes) &&
                               gate().more_alone(limits.memory_bytes, gate().share(limits.memory_bytes), document);
    if (!alone_at_once) {
        const std::uint64_t share = gate().enter(false, limits.memory_bytes);
        const bool may_retry = gate().more_alone(limits.memory_bytes, share, document);
        Run run = run_in_helper(program, input, limits.time, share, !may_retry);
        gate().leave(false);
        if (!run.out_of_memory || !may_retry) return std::move(run.result);
    }
    const std::uint64_t whole = gate().enter(true, limits.memory_bytes, document);
    Run run = run_in_helper(program, input, limits.time, whole, true, alone_at_once);
    gate().leave(true);
    return std::move(run.result);
}

int run_jq_worker(std::string_view memory_limit, std::string_view parent) {
    // An evaluation that never ends (`def f: f; f`) must not run on for nobody once the application
    // is gone: its time limit lives in the application.
    if (!os::bind_to_parent(parent)) return 2;
    (void)os::prefer_for_oom_kill();
    std::uint64_t memory = 0;
    const auto [end, error] = std::from_chars(memory_limit.data(), memory_limit.data() + memory_limit.size(), memory);
    if (error != std::errc() || end != memory_limit.data() + memory_limit.size()) return 2;
    // libjq (opened on first use) is part of the helper at rest: opened during the first evaluation,
    // its mappings would come out of that evaluation's memory and then count as heap kept from it.
    open_jq_library();
    // Large buffers (documents, answers) are mapped apart and given back when freed; libjq's many
    // small values stay in the heap between requests, which is trimmed only when its free top
    // outgrows what a warm helper may keep.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kRetireGrowth));
    const os::Footprint resting = os::current_footprint();
    const std::uint64_t keep = std::min(kRetireGrowth, memory / 2);
    os::RequestReader reader;
    for (bool waited = true;;) {
        // The heap kept from earlier requests counts against the limit (it is reused first), so a
        // warm helper maps no more than a fresh one would.
        const std::uint64_t mapped = os::current_footprint().mapped;
        const std::uint64_t kept = mapped > resting.mapped ? mapped - resting.mapped : 0;
        if (!os::cap_address_space(memory > kept ? memory - kept : 0)) return 2;
        std::string& request = reader.bytes();
        if (!waited && request.empty()) {
            // Until the next request arrives, or a while without one: then the kept heap goes back.
            pollfd next{STDIN_FILENO, POLLIN, 0};
            if (::poll(&next, 1, kIdleTrimMilliseconds) == 0) ::malloc_trim(0);
            waited = true;
            continue;  // the cap again, over what the trim left
        }
        if (!reader.fill_line()) return request.empty() ? 0 : 2;
        waited = false;
        const std::size_t newline = request.find('\n');
        const bool keep_all = std::string_view(request).substr(0, newline).ends_with(kKeepMark);
        const std::string head = request.substr(0, keep_all ? newline - kKeepMark.size() : newline) + '\n';
        std::size_t at = 0;
        const bool last = head.find(' ') == std::string::npos;  // no input length: the input runs to the end
        const auto program_length = read_length(head, at, last ? '\n' : ' ');
        const auto input_length = last ? std::optional<std::size_t>(0) : read_length(head, at, '\n');
        if (!program_length || !input_length || at != head.size() ||
            *input_length > std::numeric_limits<std::size_t>::max() - (newline + 1) - *program_length)
            return 2;
        at = newline + 1;
        if (!reader.fill(last ? std::nullopt : std::optional(at + *program_length + *input_length))) return 2;
        if (*program_length > request.size() - at) return 2;
        const std::string_view whole(request);
        const std::string_view program = whole.substr(at, *program_length);
        const std::string_view input =
            last ? whole.substr(at + *program_length) : whole.substr(at + *program_length, *input_length);
        const std::string body = encode_body(jq_eval_keeping_document(program, input));
        request.erase(0, at + *program_length + input.size());
        request.shrink_to_fit();
        // The body is still held (mapped apart when it is large), so its size is not growth. Growth
        // counts in what is mapped and in what is resident: an allocator that reserves its arena up
        // front (as the sanitizers' does) shows it only in the latter.
        const os::Footprint now = os::current_footprint();
        // A helper that keeps all of its heap stays whatever it holds: its cap already bounds that
        // by its limit.
        const std::uint64_t allowed = keep + body.capacity();
        const bool warm = !last && (keep_all || (now.mapped <= resting.mapped + allowed &&
                                                 now.resident <= resting.resident + allowed));
        if (!os::write_answer(body, warm)) return 2;
        if (!warm) return 0;
        // The document is let go once the answer is on its way (its pages stay for the next one:
        // all of them after a document that keeps its heap).
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::uint64_t>(
                                        keep_all ? std::max(memory, kRetireGrowth) : kRetireGrowth,
                                        std::numeric_limits<int>::max())));
        release_jq_document();
    }
}

}  // namespace corvexa::text
