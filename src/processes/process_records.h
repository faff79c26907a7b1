#pragma once

// The records of managed processes: what a caller asks to start, the public record of each
// process with its JSON form, and the events the process manager reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/agent_records.h"
#include "model/session_records.h"

namespace corvexa::processes {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

using model::ProcessKind;
std::string_view to_string(ProcessKind kind);

// Active states are Starting, Running and Stopping; every "is it still alive" check uses this.
enum class LifecycleState { Stopped, Starting, Running, Stopping, Exited, Error };
std::string_view to_string(LifecycleState state);
bool is_active(LifecycleState state);

// What a caller gives to start a process; absent fields take the defaults of the manager.
using model::SpawnOptions;

struct ProcessIdentity {
    uint32_t pid = 0;
    std::optional<uint32_t> process_group_id;
    uint64_t started_at_epoch_ms = 0;
    std::string executable;
};

struct ProcessInfo {
    std::string id;
    std::string project_id;
    ProcessKind kind = ProcessKind::Command;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::string cwd;
    LifecycleState lifecycle_state = LifecycleState::Starting;
    std::optional<uint32_t> pid;
    std::optional<ProcessIdentity> process_identity;
    Clock::time_point created_at;
    std::optional<Clock::time_point> started_at;
    std::optional<Clock::time_point> exited_at;
    std::optional<uint32_t> exit_code;
    std::optional<Clock::time_point> last_input_at;
    std::optional<Clock::time_point> last_output_at;
};

// Keys in the record's order; absent optionals are left out, never written as null.
Json to_json(const ProcessInfo& info);

// RFC 3339 in UTC with "+00:00", the fraction only when non-zero, in 3, 6 or 9 digits.
std::string format_timestamp(Clock::time_point time);

// True when the text is empty or made only of Unicode white space.
bool is_blank(std::string_view text);

struct OutputEvent {
    std::string id;
    std::string bytes;
    uint64_t offset = 0;
};

struct StateEvent {
    ProcessInfo info;
};

using ProcessEvent = std::variant<OutputEvent, StateEvent>;

// Called on the thread that produced the event, never under the manager's lock.
using EventSink = std::function<void(ProcessEvent)>;

// "process-output" payload {id, data, offset}.
Json output_chunk_json(const OutputEvent& event);

// The text `payload.dump(-1, ' ', ensure_ascii, replace)` writes for a payload made by
// output_chunk_json, or nothing for any other value (other members or their order, other types,
// data that is not base64). A chunk's data is base64, which JSON never escapes, so its text (most of
// a flood's bytes) is copied whole instead of being checked a character at a time.
std::optional<std::string> output_chunk_text(const Json& payload, bool ensure_ascii);

}  // namespace corvexa::processes
