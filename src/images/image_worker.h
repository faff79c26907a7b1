#pragma once

// Image jobs in a helper process. A library that allocates past what its job was admitted for, runs
// one call past the job's deadline or the program's quit, or crashes on a file, must cost only that
// job: so once `set_image_worker_program` has named the executable, each image command runs whole
// (decoding, work, encoding, the output written) in a helper of it from a warm pool
// (os/helper_process.h), and only the command's name, its arguments and its answer cross the socket.
//
// The application keeps what decides which jobs run side by side: the job's slot and deadlines are
// taken here as for a job run in the process (jobs.h), and when the helper reaches the job's
// admission it asks the application, which admits the job against its own budget (job_memory.h) and
// answers the room the job may take, or the refusal's text (the application admits it before it
// takes a helper, from the source's header, so that a job that waits for room or is refused holds
// no helper; idle helpers, whose memory the memory cgroup counts, end before a job is refused). The helper then holds the job to that
// room twice over: its image budget is that room (so the job's own admission there does not read the
// memory cgroup a second time against itself), and its address space is capped for it, so a library
// that asks for more fails inside the helper. A helper still decoding at the job's decoding deadline,
// still working at its encoding deadline, or working at the program's quit, is killed (a library call
// that never returns cannot look at a deadline itself), and the files it had created are removed;
// one that ended without an answer (a fault, an abort) answers "Image work failed: the decoder ended
// (…)", and the next job gets a fresh helper. The forecast of a job's peak only orders the jobs: a
// job whose helper the kernel killed (SIGKILL, which the application sends only at a deadline or the
// quit), or that ran out of the memory it was given, is run again alone once the jobs beside it have
// ended, with all the room there is (jobs.h, budget.h); only a job that fails so answers the
// out-of-memory text.
//
// Frames: the application sends "{length}\n" and that many bytes; the helper answers with
// `os::write_answer`. A request is a JSON object {"command", "args"}. The helper's frames begin with
// a letter: "a" and the job's JSON (its admission, answered "o{room in bytes}" or "e{refusal}"), "w"
// and the path of a file it just created (answered "o"), "d" once its first decoding ended (answered
// "o"), then the command's own answer: "o" and its JSON, or "e" and its failure's text.

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvexa::images {

inline constexpr std::string_view kImageWorkerMode = "image-worker";

// Names the executable image commands run in (as {program, kImageWorkerMode, memory limit, the
// application's pid}); empty: they run in this process.
void set_image_worker_program(std::string program);
[[nodiscard]] bool image_worker_named();

// Runs `command` with `args` (JSON text) in a helper, on behalf of the image job of the calling
// thread (inside `run_image_job`): its JSON answer, or its failure's text. `admit`, when given, is the
// command's admission, run here first (so that a job waits for its room, or is refused, before a
// helper is taken for it); the helper's own admission is then answered with the room it got.
[[nodiscard]] Result<std::string> run_in_image_worker(std::string_view command, const std::string& args,
                                                      const std::function<Result<void>()>& admit = {});

// What runs a command in the helper: its JSON answer or its failure's text.
using ImageCommandRunner = std::function<Result<std::string>(const std::string& command, const std::string& args)>;
// What a test build does at a point of a job in the helper (`phase` "admitted" once the application
// admitted it, "writing" once it created a file), given the request's arguments; nothing elsewhere.
using ImageWorkerProbe = std::function<void(std::string_view phase, std::string_view args)>;

// The body of the helper mode, bound to the life of the process `parent` names: reads requests from
// standard input and answers on standard output until the input ends (0) or a request is malformed
// or the application is gone (2).
[[nodiscard]] int run_image_worker(std::string_view memory_limit, std::string_view parent,
                                   const ImageCommandRunner& run, const ImageWorkerProbe& probe = {});

}  // namespace corvexa::images
