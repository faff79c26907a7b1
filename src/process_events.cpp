/*
 * Turns each process event into calls on its receivers, chosen by the variant's type. The internal
 * receiver is called before the page's event is emitted, so its state is already updated by then.
 */
#include "process_events.h"

#include "agent_activity.h"
#include "command_supervisor.h"

namespace corvexa::process_manager {

void publish_event(const app::AppHandle& app, agent_activity::ActivityEngine* engine, const ProcessEvent& event) {
    if (const auto* output = std::get_if<OutputEvent>(&event)) {
        // The engine may be null; the output still reaches the page.
        if (engine) engine->note_output(output->id, output->bytes);
        app.emit("process-output", output_chunk_json(*output));
        return;
    }
    const ProcessInfo& info = std::get<StateEvent>(event).info;
    // Looked up at every event: the supervisor is created after the manager.
    if (auto supervisor = app.state<command_supervisor::CommandSupervisor>()) {
        supervisor->on_process_state(info.id, info.project_id, info.kind == ProcessKind::Command,
                                     command_supervisor::state_of(info));
    }
    app.emit("process-state", to_json(info));
}

// The sink owns a share of the engine, so the raw pointer passed on stays valid for as long as the
// sink lives.
EventSink make_event_sink(app::AppHandle app, std::shared_ptr<agent_activity::ActivityEngine> engine) {
    return [app = std::move(app), engine = std::move(engine)](ProcessEvent event) {
        publish_event(app, engine.get(), event);
    };
}

}  // namespace corvexa::process_manager
