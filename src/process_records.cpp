/*
 * Turns process records and output events into JSON, and checks a few pieces of incoming text. The
 * JSON builders lean on the other helpers: enum values become fixed lowercase words, times become
 * UTC text, and raw output bytes become base64. Parsing a kind and testing for blank text stand
 * apart from that path. Nothing here keeps state between calls, so the order of calls does not
 * matter.
 */
#include "process_records.h"

#include <ctime>

#include <fmt/format.h>

namespace corvexa::process_manager {

std::string_view to_string(ProcessKind kind) {
    switch (kind) {
        case ProcessKind::Command: return "command";
        case ProcessKind::Terminal: return "terminal";
        case ProcessKind::Agent: return "agent";
    }
    // Reached only when kind holds a value outside the cases above, such as one made by a cast.
    return "command";
}

// The inverse of to_string, matched exactly: "Agent" or " agent" fails. A new kind has to be added
// to both functions and to the error text.
Result<ProcessKind> parse_process_kind(std::string_view text) {
    if (text == "command") return ProcessKind::Command;
    if (text == "terminal") return ProcessKind::Terminal;
    if (text == "agent") return ProcessKind::Agent;
    return fail(fmt::format("unknown variant `{}`, expected one of `command`, `terminal`, `agent`", text));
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

// Stopping counts as active because the child may still be alive: the process manager refuses a
// new spawn under an active id and waits until this turns false.
bool is_active(LifecycleState state) {
    return state == LifecycleState::Starting || state == LifecycleState::Running ||
           state == LifecycleState::Stopping;
}

std::string format_timestamp(Clock::time_point time) {
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    // Rounding down, not toward zero, keeps nanos between 0 and 999999999 for times before 1970:
    // -0.25 s splits into second -1 and 750000000 ns.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    auto nanos = (since_epoch - seconds).count();
    std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (nanos != 0) {
        // Picks the shortest of 3, 6 or 9 digits that loses nothing: 5000000 gives .005, 120500000
        // gives .120500. A whole second gets no fraction at all.
        if (nanos % 1000000 == 0) {
            out += fmt::format(".{:03}", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            out += fmt::format(".{:06}", nanos / 1000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    out += "+00:00";
    return out;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact final length, since a partial group still takes four characters: 4 bytes give (4 +
    // 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // The step through unsigned char matters: where char is signed, a byte from 0x80 up would
    // widen with its high bits set and spoil the neighbours it is OR-ed with.
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5, 46 and so "TWFu".
        uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    // One leftover byte fills two characters and two leftover bytes fill three; padding completes
    // the group, so "M" becomes "TQ==".
    if (rest == 1) {
        uint32_t v = at(i) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

// Decodes UTF-8 by hand and stops at the first character that is not white space. Empty text is
// blank; malformed UTF-8 is not.
bool is_blank(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0;
        size_t length = 1;
        if (byte < 0x80) {
            cp = byte;
        } else if ((byte & 0xE0) == 0xC0) {
            cp = byte & 0x1F;
            length = 2;
        } else if ((byte & 0xF0) == 0xE0) {
            cp = byte & 0x0F;
            length = 3;
        } else if ((byte & 0xF8) == 0xF0) {
            cp = byte & 0x07;
            length = 4;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end never
        // indexes past the text.
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 80 83 builds 0x2, 0x80, then 0x2003, which
            // the test below accepts as a space.
            cp = cp << 6 | (next & 0x3F);
        }
        bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                     (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                     cp == 0x205F || cp == 0x3000;
        if (!space) return false;
        i += length;
    }
    return true;
}

// Optional fields that are unset are left out rather than written as null, so a reader must test
// for the key.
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
    if (info.exit_code) j["exitCode"] = *info.exit_code;
    if (info.last_input_at) j["lastInputAt"] = format_timestamp(*info.last_input_at);
    if (info.last_output_at) j["lastOutputAt"] = format_timestamp(*info.last_output_at);
    return j;
}

Json output_chunk_json(const OutputEvent& event) {
    Json j;
    j["id"] = event.id;
    // A chunk is raw terminal output that may end in the middle of a UTF-8 character, which a JSON
    // string cannot carry; base64 keeps every byte.
    j["data"] = base64_encode(event.bytes);
    j["offset"] = event.offset;
    return j;
}

}  // namespace corvexa::process_manager
