/*
 * Builds the fixed list of tool descriptors that tells agents which tools exist and how to call
 * them. Small helpers make the property schemas, object_of gathers them, and tool_entry adds name,
 * description and required keys. The list is built on first use and then shared read-only; the
 * name lookup keeps its own copy of the names taken from it. Nothing here runs a tool: a name
 * added to the list also needs a branch or table entry in call_tool in dispatch.cpp, or calls to
 * it end in "Unknown tool".
 */
#include "mcp/tools/catalogue.h"

#include <algorithm>
#include <utility>

namespace corvexa::mcp::tools {

namespace {

// One property schema: "type", then the further keys, then "description" when there is one.
Json property(Json type, std::string_view description = {}, Json further = Json::object()) {
    // The further argument must be an object. Its keys are written after "type", so a "type" in it
    // would win, while a description that isn't empty is written last. An empty one leaves the key
    // out. For example, property("integer", "Tail size", bounds(1, 9)) gives {"type": "integer",
    // "minimum": 1, "maximum": 9, "description": "Tail size"}.
    Json schema = Json::object();
    schema["type"] = std::move(type);
    for (auto& [key, value] : further.items()) schema[key] = value;
    if (!description.empty()) schema["description"] = std::string(description);
    return schema;
}

// For an object with free key names whose values must be strings, as in {"PORT": "3000"}. The
// double braces matter: an inner pair headed by a string makes the Json an object {"type":
// "string"}, where single braces would give the array ["type", "string"].
Json string_map() {
    Json further = Json::object();
    further["additionalProperties"] = Json{{"type", "string"}};
    return further;
}

// The array counterpart of string_map: "items" applies to each element, so ["a", 1] doesn't fit
// because of the 1, while an empty array does.
Json string_items() {
    Json further = Json::object();
    further["items"] = Json{{"type", "string"}};
    return further;
}

// Limits a value to the listed texts, compared exactly: with {"all", "any"} the value "Any"
// doesn't fit.
Json enumeration(std::vector<std::string> values) {
    Json further = Json::object();
    further["enum"] = values;
    return further;
}

// Both ends are included, as JSON Schema defines these keys, so bounds(1, 50) admits 1 and 50 but
// neither 0 nor 51.
Json bounds(unsigned minimum, unsigned maximum) {
    Json further = Json::object();
    further["minimum"] = minimum;
    further["maximum"] = maximum;
    return further;
}

using Properties = std::vector<std::pair<std::string_view, Json>>;

Json object_of(Properties properties) {
    // Starts from an explicit object, since a default Json is null and a tool without arguments
    // must still show {} as its properties. A key listed twice would keep its last schema.
    Json out = Json::object();
    for (auto& [key, value] : properties) out[std::string(key)] = std::move(value);
    return out;
}

constexpr std::string_view kCommandIdText = "Command id from project_list.";

// Arguments of the tools that act on one existing command and need nothing else. Each caller
// passes the required list separately and names commandId alone, because projectId can come from
// the session.
Properties command_id_only() {
    return {{"projectId", project_id_property()}, {"commandId", property("string", kCommandIdText)}};
}

}  // namespace

Json project_id_property() {
    // The wording has to match project_id_arg in dispatch.cpp, which takes the session's project
    // when the argument is missing, null or blank, and refuses the same call from an outside
    // client. That is why no tool lists projectId as required.
    return property("string",
                    "Project id (see project_list). Optional when you are running inside a Corvexa session: "
                    "defaults to that session's project. Required for external clients.");
}

Json tool_entry(std::string_view name, std::string_view description, Json properties,
                const std::vector<std::string_view>& required) {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    // An array from the start, so a tool without required arguments shows [] and not null.
    Json names = Json::array();
    for (auto key : required) names.push_back(std::string(key));
    schema["required"] = std::move(names);
    // A client that validates against the schema can thus reject a misspelled argument such as
    // "comandId" before sending it.
    schema["additionalProperties"] = false;
    Json entry = Json::object();
    entry["name"] = std::string(name);
    entry["description"] = std::string(description);
    entry["inputSchema"] = std::move(schema);
    return entry;
}

namespace {

std::vector<Json> build_list() {
    std::vector<Json> list;
    // One place for each add call below. It only saves reallocations, so another number would
    // still work, but the header states the count too.
    list.reserve(17);
    // The order of the add calls is the order of the list. Names, keys and descriptions are views
    // on literals, and object_of and tool_entry copy them into strings, so the finished entries
    // own their text.
    auto add = [&](std::string_view name, std::string_view description, Properties properties,
                   std::vector<std::string_view> required) {
        list.push_back(tool_entry(name, description, object_of(std::move(properties)), required));
    };

    add("whoami",
        "Report who you are to Corvexa: whether you run inside a Corvexa session (and which session/project, "
        "whether you are a sub-agent and of which parent) or are an external client, plus whether you may spawn "
        "sub-agents. Call this first.",
        {}, {});
    add("project_list",
        "List every project registered in Corvexa with its commands (name, command line, cwd, env, auto-start "
        "flags, source, whether the user trusted it, and its current run state).",
        {}, {});
    add("project_register",
        "Register a directory as a Corvexa project. If the directory is already registered the existing project "
        "is returned with alreadyRegistered=true (no duplicate is created). Optionally sets/renames the "
        "project's display name. Requires user approval when called from outside Corvexa.",
        {{"path", property("string", "Absolute path of the project directory.")},
         {"name", property("string", "Optional display name (defaults to the directory name).")}},
        {"path"});
    add("command_add",
        "Add a long-running command (dev server, watcher, build, \u2026) to a project so the user can start, stop "
        "and watch it in Corvexa. Commands added by agents start untrusted: the user has to review and trust "
        "them in Corvexa before command_start will run them (unless the user disabled MCP approval).",
        {{"projectId", project_id_property()},
         {"name", property("string", "Unique display name within the project, e.g. \"Web\".")},
         {"command", property("string", "Shell command line, e.g. \"npm run dev\".")},
         {"cwd", property("string", "Working directory, absolute or relative to the project root.")},
         {"env", property("object", "Extra environment variables.", string_map())},
         {"autoStart", property("boolean", "Start with the project (only once trusted).")},
         {"autoRestart", property("boolean", "Restart automatically when it crashes.")},
         {"restartWhenChanged",
          property("array", "Glob patterns that restart the command when matching files change.", string_items())}},
        {"name", "command"});
    // Only the command's id is required, since a field left out means that it stays as it is. For
    // cwd, absent and null therefore differ: null is a value with a meaning of its own, hence the
    // two types in its schema.
    add("command_update",
        "Change fields of an existing command; only the fields you pass are modified. Changing the command line, "
        "cwd or env makes the command untrusted again until the user re-trusts it (unless MCP approval is off).",
        {{"projectId", project_id_property()},
         {"commandId", property("string", kCommandIdText)},
         {"name", property("string")},
         {"command", property("string")},
         {"cwd", property(Json::array({"string", "null"}), "null clears the working directory override.")},
         {"env", property("object", "Replaces the whole environment map.", string_map())},
         {"autoStart", property("boolean")},
         {"autoRestart", property("boolean")},
         {"restartWhenChanged", property("array", {}, string_items())}},
        {"commandId"});
    add("command_remove", "Remove a command from a project (stopping it first if it is running).", command_id_only(),
        {"commandId"});
    add("command_start",
        "Start a project command. Refuses commands the user has not trusted yet \u2014 in that case tell the user "
        "to review and trust the command in Corvexa, then retry.",
        command_id_only(), {"commandId"});
    add("command_stop", "Stop a running project command (graceful, then forced).", command_id_only(), {"commandId"});
    add("session_list",
        "List the terminal and agent sessions of a project with their process state, agent activity (working, "
        "waiting_for_input, idle, \u2026) and, for sub-agents, their parent and result.",
        {{"projectId", project_id_property()}}, {});
    add("spawn_subagent",
        "Delegate a self-contained task to a sub-agent. It runs as a real Corvexa session nested under yours "
        "\u2014 the user can watch and interrupt it \u2014 and starts working immediately. Returns right away with "
        "its id; use wait_for_subagents to collect the result. Prefer this over your own built-in sub-agent "
        "mechanism for parallel, long-running or user-observable work. The prompt must be complete on its own: "
        "the sub-agent does not see your conversation. Only top-level sessions can spawn (sub-agents cannot "
        "spawn sub-agents, depth limit 1), and per-parent/global concurrency limits apply.",
        {{"title", property("string", "Short title shown in the sidebar (a few words).")},
         {"prompt", property("string",
                             "Full task description with all context the sub-agent needs, including the expected "
                             "deliverable.")},
         {"agent", property("string",
                            "Agent tool id to run it with (e.g. \"claude\", \"codex\"). Defaults to your own agent "
                            "tool.")}},
        {"title", "prompt"});
    add("list_subagents",
        "List the sub-agents you spawned with their state (starting, working, waiting_for_input, "
        "waiting_for_permission, idle, done, failed, stopped) and any reported result.",
        {}, {});
    // The default of 45 and the limit of 50 seconds appear in this text, in the property below and
    // in the skill text in subagents_skill.cpp, so a change to either has to be made in all of
    // them.
    add("wait_for_subagents",
        "Block until sub-agents settle or the timeout passes (default 45 s, max 50 s \u2014 call it again in a "
        "loop while work remains). A sub-agent is settled when it reported a result, its process ended, or it is "
        "idle or waiting for input (needsAttention=true when it waits for input or permission). With no ids, "
        "waits on all your unsettled sub-agents. mode \"all\" (default) returns when every one is settled, "
        "\"any\" when the first is. Returns every requested sub-agent's state and result plus timedOut.",
        {{"ids", property("array", "Sub-agent ids (default: all your unsettled sub-agents).", string_items())},
         {"mode", property("string", "Return when all (default) or any of them settled.", enumeration({"all", "any"}))},
         {"timeoutSeconds", property("integer", "Max seconds to block (default 45).", bounds(1, 50))}},
        {});
    add("subagent_status", "Current state of one of your sub-agents, including its reported result if any.",
        {{"id", property("string", "Sub-agent id from spawn_subagent.")}}, {"id"});
    // The default of 8000 is given in words only: the schema has no "default" key and just sets
    // the range from 1 to 64000.
    add("read_subagent_output",
        "Read the recent terminal output of one of your sub-agents (ANSI codes stripped; live buffer or saved "
        "log). For Claude sub-agents the result also contains lastAssistantMessage, the agent's last full reply "
        "from its transcript. Use it to see progress or why a sub-agent is waiting.",
        {{"id", property("string", "Sub-agent id.")},
         {"maxBytes", property("integer", "Tail size (default 8000).", bounds(1, 64000))}},
        {"id"});
    add("send_to_subagent",
        "Type a message into one of your sub-agents' terminals and press Enter \u2014 use it to answer a question "
        "it is waiting on, give it more instructions, or redirect it.",
        {{"id", property("string", "Sub-agent id.")}, {"message", property("string", "Text to send.")}},
        {"id", "message"});
    add("stop_subagent",
        "Gracefully stop one of your sub-agents (it stays visible, with its result, until cleaned up).",
        {{"id", property("string", "Sub-agent id.")}}, {"id"});
    add("report_result",
        "For sub-agents only: hand your final result back to the parent that spawned you. Call this exactly once "
        "when your task is finished (or has failed), with a concise summary of what was done, what you found and "
        "where any deliverables are. Corvexa stops you shortly afterwards.",
        {{"summary", property("string", "Concise outcome: what was done, key findings, files changed.")},
         {"status", property("string", "done (default) or failed.", enumeration({"done", "failed"}))}},
        {"summary"});
    return list;
}

}  // namespace

// Built once: nothing in it changes while the process runs.
const std::vector<Json>& tool_list() {
    static const std::vector<Json> list = build_list();
    return list;
}

bool is_known_tool(std::string_view name) {
    // The names alone, read once from the list: every call asks.
    static const std::vector<std::string> names = [] {
        // Copies the names out of the descriptors so that a lookup compares plain strings without
        // touching JSON. Reading entry["name"] from a const Json needs the key to exist, which
        // tool_entry ensures.
        std::vector<std::string> out;
        for (const auto& entry : tool_list()) out.push_back(entry["name"].get<std::string>());
        return out;
    }();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Add a name here only if its body can't block: the endpoint answers it where it reads the
// request, so a wait would hold up that reading.
bool never_waits(std::string_view name) { return name == "whoami"; }

}  // namespace corvexa::mcp::tools
