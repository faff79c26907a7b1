/*
 * Gives process records and output events their JSON form. Records and chunks are built as ordered
 * JSON values, so the order of the assignments is the order of the keys. For output chunks there
 * is also a direct route to text, which first checks that the value has exactly the shape built
 * here and otherwise returns nothing. Changing the chunk's members or their order therefore means
 * changing both functions.
 */
#include "processes/process_records.h"

#include "common/base64.h"
#include "common/time.h"
#include "common/utf8.h"


#include <fmt/format.h>

namespace corvexa::processes {

std::string_view to_string(ProcessKind kind) {
    switch (kind) {
        case ProcessKind::Command: return "command";
        case ProcessKind::Terminal: return "terminal";
        case ProcessKind::Agent: return "agent";
    }
    // Reached only by a value outside the enumeration.
    return "command";
}

std::string_view to_string(LifecycleState state) {
    switch (state) {
        case LifecycleState::Stopped: return "stopped";
        case LifecycleState::Starting: return "starting";
        case LifecycleState::Running: return "running";
        case LifecycleState::Stopping: return "stopping";
        case LifecycleState::Exited: return "exited";
        case LifecycleState::Error: return "error";
    }
    return "error";
}

bool is_active(LifecycleState state) {
    return state == LifecycleState::Starting || state == LifecycleState::Running ||
           state == LifecycleState::Stopping;
}

std::string format_timestamp(Clock::time_point time) {
    return common::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(time));
}

bool is_blank(std::string_view text) { return common::trim_unicode(text).empty(); }

Json to_json(const ProcessInfo& info) {
    Json j;
    j["id"] = info.id;
    j["projectId"] = info.project_id;
    j["kind"] = to_string(info.kind);
    j["name"] = info.name;
    j["command"] = info.command;
    j["args"] = info.args;
    j["cwd"] = info.cwd;
    j["lifecycleState"] = to_string(info.lifecycle_state);
    if (info.pid) j["pid"] = *info.pid;
    if (info.process_identity) {
        const auto& identity = *info.process_identity;
        Json ij;
        ij["pid"] = identity.pid;
        if (identity.process_group_id) ij["processGroupId"] = *identity.process_group_id;
        ij["startedAtEpochMs"] = identity.started_at_epoch_ms;
        ij["executable"] = identity.executable;
        j["processIdentity"] = std::move(ij);
    }
    j["createdAt"] = format_timestamp(info.created_at);
    if (info.started_at) j["startedAt"] = format_timestamp(*info.started_at);
    if (info.exited_at) j["exitedAt"] = format_timestamp(*info.exited_at);
    // Tests presence, not value, so an exit code of 0 is written too.
    if (info.exit_code) j["exitCode"] = *info.exit_code;
    if (info.last_input_at) j["lastInputAt"] = format_timestamp(*info.last_input_at);
    if (info.last_output_at) j["lastOutputAt"] = format_timestamp(*info.last_output_at);
    return j;
}

Json output_chunk_json(const OutputEvent& event) {
    Json j;
    j["id"] = event.id;
    // Output is arbitrary bytes and a chunk may end inside a UTF-8 character, which a JSON string
    // cannot carry as is.
    j["data"] = common::base64_encode(event.bytes);
    j["offset"] = event.offset;
    return j;
}

namespace {

// Checks the alphabet only, not length or padding: that is enough to know that no character needs
// escaping. Empty text passes.
bool is_base64_text(std::string_view text) {
    for (const unsigned char c : text) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '/' && c != '=') return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> output_chunk_text(const Json& payload, bool ensure_ascii) {
    // The size check comes first because the iterator below is advanced and read without comparing
    // it to the end.
    if (!payload.is_object() || payload.size() != 3) return std::nullopt;
    auto member = payload.begin();
    const Json& id = *member;
    if (member.key() != "id" || !id.is_string()) return std::nullopt;
    ++member;
    if (member.key() != "data" || !member->is_string()) return std::nullopt;
    const auto& data = member->get_ref<const std::string&>();
    ++member;
    const Json& offset = *member;
    if (member.key() != "offset" || !offset.is_number_unsigned() || !is_base64_text(data)) return std::nullopt;
    // Unlike the data, the id may hold quotes, control characters or invalid UTF-8, so the JSON
    // library writes it, quotes included.
    const std::string id_text = id.dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
    std::string out;
    // The fixed text takes 27 bytes and a 64-bit offset at most 20 digits, so 48 covers both and
    // the appends need no further allocation. Id "p1", data "aGk=" and offset 2 give
    // {"id":"p1","data":"aGk=","offset":2}.
    out.reserve(id_text.size() + data.size() + 48);
    out += R"({"id":)";
    out += id_text;
    out += R"(,"data":")";
    out += data;
    out += R"(","offset":)";
    out += fmt::format("{}", offset.get<std::uint64_t>());
    out += '}';
    return out;
}

}  // namespace corvexa::processes
