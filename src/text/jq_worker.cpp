// The bounded form of jq_eval: the evaluation runs in a forked child so that it can be stopped.
//
// The child only runs libjq and the JSON writer (both plain C/C++ code over malloc, which glibc
// makes safe to use after fork) and leaves with _exit, so no handler or destructor of the parent
// runs twice. Its answer travels through a pipe as one JSON object; a child that dies without
// writing a whole answer ran out of memory (libjq aborts when an allocation fails).

#include "text/jq_eval.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "model/json.h"

namespace corvexa::text {

namespace {

// The address space the child already has (it inherits the whole parent's), so the limit is
// counted on top of it.
std::uint64_t current_address_space() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return 0;
    unsigned long long pages = 0;
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

[[noreturn]] void run_child(int fd, std::string_view program, std::string_view input, std::uint64_t memory) {
    // Keep a fault from looking like an ordinary answer; the parent reads silence as a failure.
    const rlimit limit{static_cast<rlim_t>(current_address_space() + memory),
                       static_cast<rlim_t>(current_address_space() + memory)};
    ::setrlimit(RLIMIT_AS, &limit);
    auto result = jq_eval_unbounded(program, input);
    model::Json answer = model::Json::object();
    if (result) {
        answer["outputs"] = *result;
    } else {
        answer["error"] = result.error();
    }
    write_all(fd, answer.dump(-1, ' ', false, model::Json::error_handler_t::replace));
    ::_exit(0);
}

std::int64_t remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<std::int64_t>(0, left.count());
}

}  // namespace

Result<std::vector<std::string>> jq_eval(std::string_view program, std::string_view input, const JqLimits& limits) {
    std::array<int, 2> fds{};
    pid_t child = -1;
    {
        // A child forked by a concurrent call must not inherit this pipe's write end, or the reader
        // here would wait for that other child to end before it sees the end of its own answer.
        static std::mutex forking;
        std::lock_guard lock(forking);
        if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail("jq error: cannot start the evaluation");
        child = ::fork();
        if (child < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return fail("jq error: cannot start the evaluation");
        }
        if (child == 0) {
            ::close(fds[0]);
            run_child(fds[1], program, input, limits.memory_bytes);
        }
        ::close(fds[1]);
    }

    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    std::string answer;
    bool timed_out = false;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        pollfd entry{fds[0], POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(remaining_ms(deadline), 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (remaining_ms(deadline) > 0) continue;
            timed_out = true;
            break;
        }
        const ssize_t got = ::read(fds[0], buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answer.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (timed_out) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        return fail(fmt::format("jq error: evaluation timed out after {} s",
                                std::chrono::duration<double>(limits.time).count()));
    }
    auto parsed = model::Json::parse(answer, nullptr, false);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || parsed.is_discarded() || !parsed.is_object())
        return fail("jq error: evaluation ran out of memory");
    if (auto error = parsed.find("error"); error != parsed.end() && error->is_string())
        return fail(error->get<std::string>());
    std::vector<std::string> outputs;
    for (const auto& output : parsed.value("outputs", model::Json::array())) outputs.push_back(output.get<std::string>());
    return outputs;
}

}  // namespace corvexa::text
