/*
 * Interprets tool calls: it reads and checks JSON arguments, words a one-line summary, answers
 * whoami itself and passes the other tools to their bodies. The argument readers return an error
 * text instead of throwing when a value is missing or has the wrong type. The handler calls
 * call_summary, then check_arguments, then call_tool, possibly with a wait for the user between
 * the last two. Nothing is kept between calls but a constant table of bodies; what the tools work
 * on comes in through services.
 */
#include "mcp/tools/dispatch.h"

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "common/utf8.h"
#include "mcp/tools/project.h"
#include "mcp/tools/subagent.h"
#include "projects/projects.h"
#include "sessions/session_manager.h"
#include "sessions/session_store.h"

namespace corvexa::mcp::tools {

namespace {

// A text argument for a summary: its string, or nothing.
std::string text_of(const Json& arguments, std::string_view key) {
    auto found = arguments.find(std::string(key));
    // A wrong type counts as missing and not as an error, because summaries are worded before the
    // arguments are checked. On arguments that aren't an object find gives end(), so this holds
    // for them too.
    if (found == arguments.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

bool blank(const std::string& text) {
    return common::trim_unicode(common::utf8_lossy(text)).empty();
}

constexpr std::string_view kExternalNote =
    "You are not running inside a Corvexa session, so sub-agent tools are unavailable. Run your agent from a "
    "Corvexa agent session to spawn sub-agents. Pass projectId explicitly to project tools (see project_list). "
    "If you are Codex and the user says you are inside Corvexa, you were probably started through Codex's shared "
    "background server (e.g. `codex` typed in a terminal): restart as a Corvexa agent session, or with "
    "`codex --no-daemon`.";

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The tools' path arguments. A path is handed to the system as a C string, where a NUL would end it
// early and name another file than the one asked for ("/ok\0/x" is "/ok"), so such a path is refused
// here, for every tool, before any body reads it.
constexpr std::string_view kPathArguments[] = {"path", "cwd"};

Result<void> check_path_arguments(const Json& arguments) {
    if (!arguments.is_object()) return {};
    for (auto key : kPathArguments) {
        // Covers top-level strings only; a null cwd, which command_update accepts, passes. A path
        // argument under another name would have to be added to kPathArguments.
        auto found = arguments.find(std::string(key));
        if (found != arguments.end() && found->is_string() &&
            found->get_ref<const std::string&>().find('\0') != std::string::npos)
            return fail(fmt::format("Argument '{}' must not contain a NUL character", key));
    }
    return {};
}

}  // namespace

Result<std::string> string_arg(const Json& arguments, std::string_view key) {
    auto found = arguments.find(std::string(key));
    // Blank text counts as missing, a number doesn't: "  " gives "Missing required argument", 42
    // gives "must be a string". The text returned is untrimmed, so " web " keeps its blanks.
    if (found == arguments.end() || found->is_null() || (found->is_string() && blank(found->get<std::string>()))) {
        return fail(fmt::format("Missing required argument '{}'", key));
    }
    if (!found->is_string()) return fail(fmt::format("Argument '{}' must be a string", key));
    return found->get<std::string>();
}

Result<std::optional<std::uint64_t>> u64_arg(const Json& arguments, std::string_view key) {
    auto found = arguments.find(std::string(key));
    if (found == arguments.end() || found->is_null()) return std::optional<std::uint64_t>{};
    if (found->is_number_unsigned()) return std::optional<std::uint64_t>{found->get<std::uint64_t>()};
    if (found->is_number()) {
        // Reached by floating-point and signed numbers. A value of 45.9 is cut to 45, and -1 drops
        // through to the error below.
        double value = found->get<double>();
        if (value >= 0) {
            constexpr double kCap = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
            // The largest 64-bit value has no exact double and rounds up to 2^64 in kCap, so a
            // number at or above that, such as 1e30, becomes the maximum. Without this line the
            // cast below would be undefined for it.
            if (value >= kCap) return std::optional<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()};
            return std::optional<std::uint64_t>{static_cast<std::uint64_t>(std::trunc(value))};
        }
    }
    return fail(fmt::format("Argument '{}' must be a non-negative integer", key));
}

Result<std::optional<bool>> bool_arg(const Json& arguments, std::string_view key) {
    auto found = arguments.find(std::string(key));
    // Empty means not given, so the caller can tell that from false. Nothing is converted: "true"
    // as text and the number 1 are both refused.
    if (found == arguments.end() || found->is_null()) return std::optional<bool>{};
    if (found->is_boolean()) return std::optional<bool>{found->get<bool>()};
    return fail(fmt::format("Argument '{}' must be a boolean", key));
}

Result<std::string> project_id_arg(const Json& arguments, const Caller& caller) {
    auto found = arguments.find("projectId");
    // An explicit id goes first, even for a caller inside a session. Blank text and null fall
    // through to the session's project.
    if (found != arguments.end() && found->is_string() && !blank(found->get<std::string>())) {
        return found->get<std::string>();
    }
    // Without this check a wrong type such as 42 would quietly select the session's own project.
    if (found != arguments.end() && !found->is_string() && !found->is_null()) {
        return fail("Argument 'projectId' must be a string");
    }
    if (const auto* session = std::get_if<Caller::Session>(&caller.who)) return session->project_id;
    return fail("projectId is required when calling from outside a Corvexa session. Use project_list to find it.");
}

// The text serves both the question to the user and the audit entry. For command_add, {"name":
// "Web", "command": "npm run dev"} gives "Add command 'Web': npm run dev"; a missing argument
// leaves its place empty.
std::string call_summary(std::string_view name, const Json& arguments) {
    auto arg = [&](std::string_view key) { return text_of(arguments, key); };
    if (name == "command_add") return fmt::format("Add command '{}': {}", arg("name"), arg("command"));
    if (name == "command_update") return fmt::format("Update command {}", arg("commandId"));
    if (name == "command_remove") return fmt::format("Remove command {}", arg("commandId"));
    if (name == "command_start") return fmt::format("Start command {}", arg("commandId"));
    if (name == "command_stop") return fmt::format("Stop command {}", arg("commandId"));
    if (name == "project_register") return fmt::format("Register project {}", arg("path"));
    if (name == "spawn_subagent") return fmt::format("Spawn sub-agent '{}'", arg("title"));
    if (name == "report_result") return fmt::format("Report result ({})", arg("status"));
    if (name == "subagent_status" || name == "read_subagent_output" || name == "send_to_subagent" ||
        name == "stop_subagent") {
        return fmt::format("{} {}", name, arg("id"));
    }
    // Tools without wording of their own, and unknown names, appear under their bare name.
    return std::string(name);
}

Result<Json> whoami(const ToolServices& services, const Caller& caller) {
    Json out = Json::object();
    // Room for a session's eleven members at once: the answer is made for every call, and its members
    // were moved at each growth.
    out.get_ref<Json::object_t&>().reserve(11);
    if (const auto* outside = std::get_if<Caller::External>(&caller.who)) {
        out["caller"] = "external";
        out["clientPid"] = outside->client_pid ? Json(*outside->client_pid) : Json(nullptr);
        out["isSubagent"] = false;
        out["canSpawnSubagents"] = false;
        out["note"] = std::string(kExternalNote);
        return out;
    }
    // Outside callers have returned above; std::get would throw if the caller weren't a session
    // here.
    const auto& session = std::get<Caller::Session>(caller.who);
    auto row = services.sessions->store().get(session.session_id);
    // The row is read anew, and the call fails if the session has gone since the caller was
    // resolved. A missing project is no error and only leaves its name and path null.
    if (!row) return fail(row.error());
    auto project = services.sessions->projects().get_project(session.project_id);
    out["caller"] = "session";
    out["sessionId"] = session.session_id;
    out["sessionName"] = row->name;
    out["projectId"] = session.project_id;
    out["projectName"] = project ? Json(project->name) : Json(nullptr);
    out["projectPath"] = project ? Json(project->path) : Json(nullptr);
    out["agentToolId"] = text_or_null(row->agent_tool_id);
    out["isSubagent"] = session.is_subagent;
    out["parentSessionId"] = row->subagent ? Json(row->subagent->parent_session_id) : Json(nullptr);
    out["subagentTitle"] = row->subagent ? Json(row->subagent->title) : Json(nullptr);
    out["canSpawnSubagents"] = !session.is_subagent;
    return out;
}

Result<void> check_arguments(const ToolServices& services, const std::string& name, const Json& arguments,
                             const Caller& caller) {
    // Paths go first, so that check_change gets no path or cwd with a NUL in it.
    if (auto paths = check_path_arguments(arguments); !paths) return paths;
    return project::check_change(services, name, arguments, caller);
}

Result<Json> call_tool(const ToolServices& services, const std::string& name, const Json& arguments,
                       const Caller& caller) {
    namespace p = project;
    namespace s = subagent;
    using Body = Result<Json> (*)(const ToolServices&, const Caller&, const Json&);
    // These bodies share one signature, so one line here is enough to route a tool. The others
    // take different parameters and are called by name below. The keys are views on literals and
    // stay valid.
    static const std::map<std::string_view, Body> kBodies = {
        {"command_add", p::command_add},
        {"command_update", p::command_update},
        {"command_remove", p::command_remove},
        {"command_start", p::command_start},
        {"command_stop", p::command_stop},
        {"spawn_subagent", s::spawn_subagent},
        {"subagent_status", s::subagent_status},
        {"send_to_subagent", s::send_to_subagent},
        {"stop_subagent", s::stop_subagent},
        {"report_result", s::report_result},
        {"wait_for_subagents", s::wait_for_subagents},
        {"read_subagent_output", s::read_subagent_output},
    };
    // Repeated here so that the bodies are covered even when a call arrives without
    // check_arguments having run.
    if (auto paths = check_path_arguments(arguments); !paths) return fail(paths.error());
    if (name == "whoami") return whoami(services, caller);
    if (name == "project_list") return p::project_list(services);
    if (name == "project_register") return p::project_register(services, arguments);
    if (name == "session_list") return p::session_list(services, arguments, caller);
    if (name == "list_subagents") return s::list_subagents(services, caller);
    if (auto body = kBodies.find(name); body != kBodies.end()) return body->second(services, caller, arguments);
    return fail(fmt::format("Unknown tool '{}'", name));
}

}  // namespace corvexa::mcp::tools
