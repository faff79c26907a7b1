#pragma once

namespace corvexa::app {

class Dispatcher;

// The agent tool commands: agent_tools_list, agent_tool_add, agent_tool_update, agent_tool_delete
// (answered on the command thread, each change answered with the whole list) and agent_tool_probe,
// agent_tools_recheck (answered from the pool when the probes end).
void register_agent_tool_commands(Dispatcher& dispatcher);

}  // namespace corvexa::app
