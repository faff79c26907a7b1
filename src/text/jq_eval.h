#pragma once

// The jq evaluator behind the jq playground: one program over one JSON document, every output
// pretty-printed (two-space indentation, members in the program's order), at most 10,000 outputs.
//
// Checks run in a fixed order and the first failure answers:
//   "Input is not valid JSON: byte offset {n}: {reason}"   the document is not exactly one value
//                                                          (white space and # comments may surround it)
//   "jq syntax error: 1 error(s) in the program"           lexical or syntax error, or an import
//   "jq compile error: 1 error(s) in the program"          a name that resolves to no definition
//   "jq error: {text}"                                     an error while running: the interpreter's text, or what `error`
//                                                          raised as compact JSON (a string quoted); earlier outputs dropped
//
// libjq cannot be interrupted, so `jq_eval` runs the program in a helper process with a wall-clock and
// an address-space limit: a program that loops without output, or builds an enormous value, fails
// that one call ("jq error: evaluation timed out after {s} s", "jq error: evaluation ran out of
// memory") instead of holding its thread or the process's memory. The helper is an executable that
// serves the "jq-worker" mode (`run_jq_worker`), started with posix_spawn in a session of its own and
// killed with its session when the time is up (a fresh one then waits for the next call); the
// time limit lives in this process, so a helper ends by itself when this process ends. Helpers
// stay between calls, each evaluating one request after another and keeping the last program it
// compiled, so an evaluation as the user types pays neither a process start nor, when only the
// input changed, a compile. Until `set_jq_worker_program` names the executable, every call fails
// with "jq error: cannot start the evaluation". Callers still keep it off the command thread, since
// a call may take up to the time limit. Safe to call from several threads.
//
// Evaluations share the machine: at most a few run at once (one per core, at most kJqMaxHelpers),
// the others wait for a place, and the time limit of each counts from when it starts running, so a
// call never times out for having waited. Together they stay within one memory budget: each running
// evaluation may take its share of it (the budget divided by the number of places, at most its own
// limit); one that runs out of memory there runs again alone, when none other runs, with the whole
// budget (at most its own limit), and only then answers that it ran out of memory.
//
// A large document raises both limits (`jq_limits_for`): the time by kJqTimePerMebibyte for every
// whole MiB of it, the memory to kJqMemoryPerInputByte times its size when that is more (at most
// half the memory the process may use when the evaluation is asked for: os/usable_memory.h). A
// document whose memory is more than a share runs alone at once, with the whole budget or its own
// memory when that is more.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvexa::text {

inline constexpr std::size_t kJqMaxOutputs = 10'000;

struct JqLimits {
    std::chrono::milliseconds time{10'000};
    std::uint64_t memory_bytes = 1024ull * 1024 * 1024;
};

[[nodiscard]] Result<std::vector<std::string>> jq_eval(std::string_view program, std::string_view input,
                                                       const JqLimits& limits = {});

// What a document adds to the limits of its evaluation (libjq's values take about twelve times the
// document's size), and the limits an evaluation of a document of `input_size` bytes gets.
inline constexpr std::chrono::milliseconds kJqTimePerMebibyte{500};
inline constexpr std::uint64_t kJqMemoryPerInputByte = 16;
[[nodiscard]] JqLimits jq_limits_for(std::size_t input_size, const JqLimits& limits = {});

inline constexpr std::size_t kJqMaxHelpers = 4;
// What all running evaluations may take together.
inline constexpr std::uint64_t kJqMemoryBudget = 1024ull * 1024 * 1024;
// The number of places: the cores, at least one and at most kJqMaxHelpers.
[[nodiscard]] std::size_t default_jq_helpers();
// Sets the number of places and the budget (tests; the defaults hold otherwise). The peak count
// starts again from what runs now.
void set_jq_pool(std::size_t helpers, std::uint64_t budget);
struct JqPoolUse {
    std::size_t running = 0;  // evaluations running in a helper now
    std::size_t peak = 0;     // the most that ran at once
    std::size_t helpers = 0;  // places
    std::uint64_t budget = 0;
};
[[nodiscard]] JqPoolUse jq_pool_use();

// The executable `jq_eval` starts as its helper with the arguments {kJqWorkerMode, memory limit in
// bytes, the application's pid}. An entry point that serves the mode names itself ("/proc/self/exe", which stays the
// running image even after an update replaced the file); a test names the application's executable.
inline constexpr std::string_view kJqWorkerMode = "jq-worker";
void set_jq_worker_program(std::string program);

// The body of the helper mode: reads requests from standard input and writes each answer to standard
// output, capping the address space before each at what the process maps then plus `memory_limit`
// bytes. It ends with the application whose pid is `parent` (os::bind_to_parent). Returns the exit
// code (2 for a malformed request or limit, or when it cannot be bound to its application).
[[nodiscard]] int run_jq_worker(std::string_view memory_limit, std::string_view parent);

// Opens libjq now instead of at the first evaluation. The helper does so before it measures what it
// maps at rest, so that the library's mappings never count against an evaluation's memory.
void open_jq_library();

// The same evaluation in the calling thread, without limits; what the helper runs. The thread keeps
// its last compiled program for the next call.
[[nodiscard]] Result<std::vector<std::string>> jq_eval_unbounded(std::string_view program, std::string_view input);

// The same, except that the document's values stay until `release_jq_document` (or the thread's
// next evaluation): letting go of a large document takes a good part of the time of "." over it, and
// the helper answers first and lets go while the caller reads the answer.
[[nodiscard]] Result<std::vector<std::string>> jq_eval_keeping_document(std::string_view program,
                                                                        std::string_view input);
void release_jq_document();

// How this thread's evaluations read the document and write the outputs: with the application's own
// reader and writer (the default, which fall back to libjq's parser and printer for whatever they do
// not take exactly as those do), or with libjq's parser and printer alone. Tests compare the two.
enum class JqCodec { Own, Libjq };
void set_jq_codec(JqCodec codec);

// One compact JSON text re-rendered pretty; returned unchanged when it nests 128 levels or deeper
// or is not JSON the application's library reads.
[[nodiscard]] std::string pretty_json(std::string_view compact);

}  // namespace corvexa::text
