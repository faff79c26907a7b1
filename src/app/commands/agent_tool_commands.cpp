/*
 * Lets the page read, change and probe the stored agent tools. The handlers hold no state of their
 * own: each gets the shared AgentToolStore, and a change is followed by a fresh read of the list,
 * so the page can replace what it shows. Changes run synchronously, while probes are registered as
 * async.
 */
#include "app/commands/agent_tool_commands.h"

#include "agents/agent_tools.h"
#include "app/dispatcher.h"
#include "processes/shell_env.h"

namespace corvexa::app {

namespace {

using agents::AgentToolStore;
using ToolStore = std::shared_ptr<AgentToolStore>;
using AgentTools = std::vector<model::AgentTool>;

// The change has already run when this is entered, since callers pass its result as an argument. A
// failed change answers with its own error and the list is not read.
Result<AgentTools> list_after(const ToolStore& store, Result<void> changed) {
    if (!changed) return fail(changed.error());
    return store->list();
}

}  // namespace

void register_agent_tool_commands(Dispatcher& d) {
    d.sync("agent_tools_list", [](ToolStore store) { return store->list(); }, shared<AgentToolStore>("store"));
    d.sync(
        "agent_tool_add",
        [](ToolStore store, std::string name, std::string command, std::vector<std::string> args) -> Result<AgentTools> {
            auto added = store->add(name, command, std::move(args));
            if (!added) return fail(added.error());
            return store->list();
        },
        shared<AgentToolStore>("store"), arg<std::string>("name"), arg<std::string>("command"),
        arg<std::vector<std::string>>("args"));
    d.sync(
        "agent_tool_update", [](ToolStore store, model::AgentTool tool) { return list_after(store, store->update(tool)); },
        shared<AgentToolStore>("store"), arg<model::AgentTool>("tool"));
    d.sync(
        "agent_tool_delete", [](ToolStore store, std::string id) { return list_after(store, store->remove(id)); },
        shared<AgentToolStore>("store"), arg<std::string>("toolId"));
    d.async(
        "agent_tool_probe",
        [](ToolStore store, std::string id) -> Result<model::AgentProbe> {
            // The id is looked up when the job runs, so a tool the store no longer has answers
            // with the store's error and nothing is probed.
            auto tool = store->get(id);
            if (!tool) return fail(tool.error());
            return agents::probe_tool(*tool);
        },
        shared<AgentToolStore>("store"), arg<std::string>("toolId"));
    d.async(
        "agent_tools_recheck",
        [](ToolStore store) {
            // A recheck is how the user says "I just installed it": the login shell's PATH is asked again.
            processes::shared_merged_path().refresh();
            // The list is read after the refresh, inside the job, so the probes cover the tools
            // stored at that moment.
            return agents::probe_all(store->list(), agents::default_probe_settings());
        },
        shared<AgentToolStore>("store"));
}

}  // namespace corvexa::app
