#pragma once

// The process manager's event sink as the application installs it: every output chunk goes to the
// activity engine and then to the page as "process-output"; every state change goes to the command
// supervisor (when one is registered), then to the page as "process-state". It runs on the thread
// that produced the event, never under the manager's lock, so its receivers may call back into
// the manager.

#include <memory>

#include "app/host.h"
#include "process_records.h"

namespace corvexa::agent_activity {
class ActivityEngine;
}

namespace corvexa::process_manager {

void publish_event(const app::AppHandle& app, agent_activity::ActivityEngine* engine, const ProcessEvent& event);

EventSink make_event_sink(app::AppHandle app, std::shared_ptr<agent_activity::ActivityEngine> engine);

}  // namespace corvexa::process_manager
