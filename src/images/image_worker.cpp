#include "images/image_worker.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "images/budget.h"
#include "images/codecs.h"
#include "images/files.h"
#include "images/job_memory.h"
#include "images/jobs.h"
#include "os/helper_process.h"

namespace corvexa::images {

namespace {

using json = nlohmann::ordered_json;

constexpr std::uint64_t kWorkerMiB = 1024 * 1024;
// Helpers waiting for a job: one per slot, so that jobs side by side each find a warm one.
constexpr std::size_t kIdleImageHelpers = std::size_t(kMaxImageJobs);
// What a job may take before its admission: the header readers' bounded reads and their records.
constexpr std::uint64_t kRoomBeforeAdmission = 64 * kWorkerMiB;
// Address space beyond twice the job's room: thread stacks, a second allocator arena and the
// sanitizer's quarantine in the sanitizer build, none of which the room counts.
constexpr std::uint64_t kWorkerAddressSlack = 256 * kWorkerMiB;
// A helper whose footprint grew by more than this over its job, after giving back what it could,
// ends after its answer: what it kept would be taken from the room of the next admission.
constexpr std::uint64_t kWorkerRetireGrowth = 64 * kWorkerMiB;
// The most a request or an answer to the helper may hold (arguments are paths and options).
constexpr std::size_t kMostWorkerRequest = 16 * kWorkerMiB;

struct WorkerProgram {
    std::mutex mutex;
    bool named = false;
    // The helpers started for jobs, idle ones included (a pid the pool ended is dropped when read).
    std::set<pid_t> helpers;
};
WorkerProgram& worker_program() {
    static auto* const instance = new WorkerProgram;
    return *instance;
}

// Never destroyed: idle helpers end by themselves when this process ends and their socket closes.
os::HelperPool& image_helpers() {
    static auto* const instance = new os::HelperPool(std::string(kImageWorkerMode), kIdleImageHelpers, [] {
        // Two allocator arenas at most, since each reserves address space the helper's cap counts.
        std::vector<std::string> entries;
        for (std::string& entry : os::environment_entries()) {
            if (!entry.starts_with("MALLOC_ARENA_MAX=")) entries.push_back(std::move(entry));
        }
        entries.push_back("MALLOC_ARENA_MAX=2");
#if defined(__SANITIZE_ADDRESS__)
        // As in the release build: an allocation refused at the cap returns null to the library, and a
        // library's fault ends the helper by its signal. What the sanitizer still reports (our own
        // allocation refused at the cap) ends the helper by its exit, which the application takes
        // for the allocator's at the cap, not by an abort, which it takes for a crash.
        auto options = std::ranges::find_if(entries, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
        if (options == entries.end()) options = entries.insert(entries.end(), "ASAN_OPTIONS=");
        *options += ":handle_segv=0:handle_sigbus=0:allocator_may_return_null=1:abort_on_error=0";
#endif
        return entries;
    });
    return *instance;
}

// A process's own resident memory (its anonymous pages, which its memory cgroup counts for it alone).
std::optional<std::uint64_t> anonymous_resident(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:")) return std::strtoull(line.c_str() + 8, nullptr, 10) * 1024;
    }
    return std::nullopt;
}

// What the image helpers hold, for the image budget (budget.h).
std::uint64_t helpers_memory() {
    WorkerProgram& program = worker_program();
    std::vector<pid_t> pids;
    {
        std::lock_guard lock(program.mutex);
        pids.assign(program.helpers.begin(), program.helpers.end());
    }
    std::uint64_t total = 0;
    for (const pid_t pid : pids) {
        if (const auto held = anonymous_resident(pid)) {
            total += *held;
            continue;
        }
        std::lock_guard lock(program.mutex);
        program.helpers.erase(pid);
    }
    return total;
}

void note_helper(pid_t pid, bool running) {
    WorkerProgram& program = worker_program();
    std::lock_guard lock(program.mutex);
    if (running) program.helpers.insert(pid);
    else program.helpers.erase(pid);
}

// Every helper is started with the same limit, the most a job could ever be admitted for, so that
// any idle helper serves any job; each request is capped apart.
std::uint64_t helper_limit() { return std::max(largest_image_budget(), kRoomBeforeAdmission); }

std::string worker_frame(std::string_view body) { return fmt::format("{}\n{}", body.size(), body); }

json job_to_json(const ImageJob& job) {
    return json::array({int(job.work), job.codec ? int(*job.codec) : -1, job.quality, job.width, job.height,
                        job.bytes_per_pixel, job.file_bytes, job.output_width, job.output_height, job.rgb8_source,
                        job.decoder_working_bytes, job.alpha});
}

std::optional<ImageJob> job_from_json(const json& value) {
    try {
        if (!value.is_array() || value.size() != 12) return std::nullopt;
        const int work = value[0].get<int>(), codec = value[1].get<int>();
        if (work < 0 || work >= int(ImageWork::Count) || codec < -1 || codec >= int(ImageCodec::Count)) return std::nullopt;
        ImageJob job;
        job.work = ImageWork(work);
        if (codec >= 0) job.codec = ImageCodec(codec);
        job.quality = value[2].get<int>();
        job.width = value[3].get<std::uint32_t>();
        job.height = value[4].get<std::uint32_t>();
        job.bytes_per_pixel = value[5].get<int>();
        job.file_bytes = value[6].get<std::uint64_t>();
        job.output_width = value[7].get<std::uint32_t>();
        job.output_height = value[8].get<std::uint32_t>();
        job.rgb8_source = value[9].get<bool>();
        job.decoder_working_bytes = value[10].get<std::uint64_t>();
        job.alpha = value[11].get<bool>();
        return job;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The text of a job whose helper ended without answering.
std::string worker_ended_text(const os::ExitStatus& status) {
    // A helper that meets its address-space cap in the sanitizer build ends by the sanitizer's exit
    // after its report; in the release build the allocation fails inside and the job answers.
    if (!status.signal) return std::string(kOutOfImageMemory);
    return fmt::format("Image work failed: the decoder ended (killed by signal {})", *status.signal);
}

// Whether a job's failure says that it ran out of the memory it was given: the out-of-memory text,
// a library's own ("… out of memory", libjpeg's "Insufficient memory"), or the AVIF helper beside
// it ended by the kernel.
bool ran_out_of_memory(std::string_view text) {
    const auto has = [&](std::string_view words) {
        return std::ranges::search(text, words, [](char a, char b) { return std::tolower(a) == std::tolower(b); }).begin() != text.end();
    };
    return has("out of memory") || has("insufficient memory") || text.ends_with("(killed by signal 9)");
}

void remove_created_files(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) ::unlink(path.c_str());
}

}  // namespace

void set_image_worker_program(std::string program) {
    {
        WorkerProgram& named = worker_program();
        std::lock_guard lock(named.mutex);
        named.named = !program.empty();
    }
    set_image_memory_elsewhere(program.empty() ? std::function<std::uint64_t()>() : helpers_memory);
    image_helpers().set_program(std::move(program));
}

bool image_worker_named() {
    WorkerProgram& program = worker_program();
    std::lock_guard lock(program.mutex);
    return program.named;
}

Result<std::string> run_in_image_worker(std::string_view command, const std::string& args,
                                        const std::function<Result<void>()>& admit) {
    const std::uint64_t limit = helper_limit();
    if (admit) {
        auto admitted = admit();
        // Idle helpers hold memory the memory cgroup counts as used: they end before a job is
        // refused for want of it, and the job is asked for once more.
        if (!admitted && admitted.error().starts_with("Not enough memory")) {
            image_helpers().discard_idle(limit);
            admitted = admit();
        }
        if (!admitted) return fail(std::move(admitted.error()));
    }
    auto helper = image_helpers().take(limit);
    if (!helper) return fail("Image work could not start its helper process");
    const pid_t pid = helper->child->pid();
    note_helper(pid, true);
    // The helper runs until the job's decoding deadline while it decodes, until its encoding's (set
    // at its admission) once it said its decoding ended, or until the program's quit, whichever comes
    // first; each kills it.
    const os::Deadline deadline = std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
    bool decoding = true;
    const os::GiveUp give_up = [&decoding] { return (decoding && image_job_stopped()) || image_encode_stopped(); };
    std::vector<std::string> created;
    // A job that outgrew its admission beside other work runs again alone, with the whole room
    // (jobs.h); only what it answers alone reaches its caller.
    const auto outgrown = [](std::string text) -> Result<std::string> {
        if (!image_job_runs_alone()) note_image_job_outgrown();
        return fail(std::move(text));
    };
    const auto lost = [&](os::HelperIo io) -> Result<std::string> {
        const os::ExitStatus status = os::discard(*helper);
        note_helper(pid, false);
        remove_created_files(created);
        if (io == os::HelperIo::TimedOut) {
            // The wait may have ended at the deadline itself: the job learns that it was stopped there.
            (void)image_encode_stopped();
            return fail("Image work stopped");
        }
        // Killed from outside, not by us (we kill only at a deadline or the quit): the kernel's
        // out-of-memory killer took the helper, its job having outgrown what it was admitted for.
        if (status.signal == SIGKILL) return outgrown(std::string(kOutOfImageMemory));
        return fail(worker_ended_text(status));
    };
    const json request{{"command", command}, {"args", json::parse(args, nullptr, false)}};
    if (request["args"].is_discarded()) return fail("Image work failed: the arguments are not JSON");
    if (auto io = os::send_request(*helper, worker_frame(request.dump()), deadline, give_up); io != os::HelperIo::Done)
        return lost(io);
    for (;;) {
        std::string answer;
        if (auto io = os::receive_answer(*helper, answer, deadline, give_up); io != os::HelperIo::Done) return lost(io);
        const auto framed = os::unframe_answer(answer);
        if (!framed || framed->body.empty()) return lost(os::HelperIo::Closed);
        const char kind = framed->body[0];
        const std::string_view body = framed->body.substr(1);
        std::string reply;
        if (kind == 'a') {
            const auto job = job_from_json(json::parse(body, nullptr, false));
            if (!job) return lost(os::HelperIo::Closed);
            // A job admitted here before its helper was taken has its room already.
            if (const auto room = admitted_image_room()) {
                reply = fmt::format("o{}", *room);
            } else {
                auto admitted = admit_image_job(*job);
                reply = admitted ? fmt::format("o{}", admitted_image_room().value_or(0)) : "e" + admitted.error();
            }
        } else if (kind == 'd') {
            decoding = false;
            reply = "o";
        } else if (kind == 'w') {
            created.emplace_back(body);
            reply = "o";
        } else if (kind == 'o' || kind == 'e') {
            if (framed->warm) {
                image_helpers().give(std::move(*helper));
            } else {
                (void)os::discard(*helper);
                note_helper(pid, false);
            }
            if (kind == 'o') return std::string(body);
            if (ran_out_of_memory(body)) return outgrown(std::string(body));
            return fail(std::string(body));
        } else {
            return lost(os::HelperIo::Closed);
        }
        if (auto io = os::send_request(*helper, worker_frame(reply), deadline, give_up); io != os::HelperIo::Done) return lost(io);
    }
}

namespace {

// The helper's side of one request, while it runs.
class WorkerRequest {
public:
    WorkerRequest(os::RequestReader& reader, std::uint64_t limit, std::string args, const ImageWorkerProbe& probe)
        : m_reader(reader), m_limit(limit), m_args(std::move(args)), m_probe(probe) {}

    // Asks the application to admit `job`; on its room, holds the job to it.
    Result<void> admit(const ImageJob& job) {
        auto reply = ask("a" + job_to_json(job).dump());
        if (!reply) return fail(std::move(reply.error()));
        std::size_t at = 0;
        const std::string text = *reply + " ";
        const auto room = os::read_length(text, at, ' ');
        if (!room || at != text.size() || *room > m_limit) {
            // An answer that is not one: the application is not the one this helper serves.
            ::_exit(2);
        }
        if (*room > m_room) {
            m_room = *room;
            m_budget.reset();
            m_budget.emplace(*room);
            (void)os::cap_address_space(2 * *room + kWorkerAddressSlack);
        }
        if (m_probe) m_probe("admitted", m_args);
        return {};
    }

    void claimed(const std::string& path) {
        if (!ask("w" + path)) ::_exit(2);
        if (m_probe) m_probe("writing", m_args);
    }

    // Tells the application, the first time, that the job's decoding ended (on whichever thread it
    // ended), so that its encoding's deadline holds from then on.
    void decoded() {
        if (m_decoded.exchange(true)) return;
        if (!ask("d")) ::_exit(2);
    }

private:
    // Sends one frame and reads the application's reply: its text after "o", or the failure after "e".
    Result<std::string> ask(const std::string& body) {
        std::lock_guard lock(m_frames);
        if (!os::write_answer(body, true)) ::_exit(2);
        auto reply = read_request_frame(m_reader);
        if (!reply || reply->empty() || ((*reply)[0] != 'o' && (*reply)[0] != 'e')) ::_exit(2);
        if ((*reply)[0] == 'e') return fail(reply->substr(1));
        return reply->substr(1);
    }

public:
    // One frame from the application; none at the end of the input or for a malformed one.
    static std::optional<std::string> read_request_frame(os::RequestReader& reader) {
        std::string& bytes = reader.bytes();
        if (!reader.fill_line()) return std::nullopt;
        std::size_t at = 0;
        const auto length = os::read_length(bytes, at, '\n');
        if (!length || at != bytes.find('\n') + 1 || *length > kMostWorkerRequest) return std::nullopt;
        if (!reader.fill(at + *length)) return std::nullopt;
        std::string body = bytes.substr(at, *length);
        bytes.erase(0, at + *length);
        return body;
    }

private:
    os::RequestReader& m_reader;
    const std::uint64_t m_limit;
    const std::string m_args;
    const ImageWorkerProbe& m_probe;
    std::uint64_t m_room = 0;
    std::optional<ScopedImageBudget> m_budget;
    // One exchange at a time on the socket: a decoding may end on a thread of its own.
    std::mutex m_frames;
    std::atomic<bool> m_decoded = false;
};

}  // namespace

int run_image_worker(std::string_view memory_limit, std::string_view parent, const ImageCommandRunner& run,
                     const ImageWorkerProbe& probe) {
    if (!os::bind_to_parent(parent)) return 2;
    const auto limit = os::memory_limit_argument(memory_limit);
    if (!limit) return 2;
    (void)os::prefer_for_oom_kill();
    // Before its admission a job has the room of its header reads; after it, what it was admitted for.
    const ScopedImageBudget before_admission(std::min(kRoomBeforeAdmission, *limit));
    const os::Footprint resting = os::current_footprint();
    os::RequestReader reader;
    for (;;) {
        const auto request_text = WorkerRequest::read_request_frame(reader);
        if (!request_text) return reader.bytes().empty() ? 0 : 2;
        const json request = json::parse(*request_text, nullptr, false);
        if (request.is_discarded() || !request.is_object() || !request.contains("command") ||
            !request["command"].is_string() || !request.contains("args"))
            return 2;
        std::string body;
        {
            WorkerRequest job(reader, *limit, request["args"].dump(), probe);
            set_image_job_admitter([&job](const ImageJob& admitted) { return job.admit(admitted); });
            set_output_claimed([&job](const std::string& path) { job.claimed(path); });
            set_decoding_ended([&job] { job.decoded(); });
            if (!os::cap_address_space(2 * kRoomBeforeAdmission + kWorkerAddressSlack)) return 2;
            Result<std::string> answer;
            try {
                answer = run(request["command"].get<std::string>(), request["args"].dump());
            } catch (const std::bad_alloc&) {
                answer = fail(std::string(kOutOfImageMemory));
            } catch (const std::exception& error) {
                answer = fail(fmt::format("Image work failed: {}", error.what()));
            }
            set_image_job_admitter({});
            set_output_claimed({});
            set_decoding_ended({});
            body = answer ? "o" + *answer : "e" + answer.error();
        }
        // What the job freed goes back to the system before the next admission counts the room.
        ::malloc_trim(0);
        const bool warm = os::grown_at_most(resting, kWorkerRetireGrowth + body.capacity());
        if (!os::write_answer(body, warm)) return 2;
        if (!warm) return 0;
    }
}

}  // namespace corvexa::images
