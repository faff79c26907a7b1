#pragma once

// The process manager's event sink as the application installs it: every output chunk goes to the
// activity engine and then to the page as "process-output"; every state change goes to the command
// supervisor (when one is registered), then, for an agent process that ended, to the sub-agent
// bookkeeping (when the monitor is registered), then to the page as "process-state". It runs on the thread
// that produced the event, never under the manager's lock, so its receivers may call back into
// the manager.

#include <memory>

#include "app/host.h"
#include "processes/process_records.h"

namespace corvexa::agents {
class ActivityEngine;
}

namespace corvexa::app {

void publish_event(const AppHandle& app, agents::ActivityEngine* engine, const processes::ProcessEvent& event);

processes::EventSink make_event_sink(AppHandle app, std::shared_ptr<agents::ActivityEngine> engine);

}  // namespace corvexa::app
