#include "app/process_events.h"

#include "agents/agent_activity.h"
#include "projects/command_supervisor.h"
#include "sessions/subagents.h"

namespace corvexa::app {

using processes::OutputEvent;
using processes::ProcessEvent;
using processes::ProcessInfo;
using processes::ProcessKind;
using processes::StateEvent;

void publish_event(const AppHandle& app, agents::ActivityEngine* engine, const ProcessEvent& event) {
    if (const auto* output = std::get_if<OutputEvent>(&event)) {
        if (engine) engine->note_output(output->id, output->bytes);
        app.emit("process-output", output_chunk_json(*output));
        return;
    }
    const ProcessInfo& info = std::get<StateEvent>(event).info;
    // Looked up at every event: the supervisor is created after the manager.
    if (auto supervisor = app.state<projects::CommandSupervisor>()) {
        supervisor->on_process_state(info.id, info.project_id, info.kind == ProcessKind::Command,
                                     projects::state_of(info));
    }
    // An agent that ended: a sub-agent's output is saved, and the ended session's own sub-agents stop.
    if (info.kind == ProcessKind::Agent && !processes::is_active(info.lifecycle_state)) {
        if (auto monitor = app.state<sessions::SubagentMonitor>()) monitor->on_agent_process_ended(info.id);
    }
    app.emit("process-state", to_json(info));
}

processes::EventSink make_event_sink(AppHandle app, std::shared_ptr<agents::ActivityEngine> engine) {
    return [app = std::move(app), engine = std::move(engine)](ProcessEvent event) {
        publish_event(app, engine.get(), event);
    };
}

}  // namespace corvexa::app
