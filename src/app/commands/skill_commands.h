#pragma once

#include "common/result.h"

namespace corvexa::app {

class Dispatcher;
struct SetupState;

// The skills store commands, all answered on the command thread: skills_list, skills_list_roots,
// skills_default_root_for, skills_get_settings, skills_set_settings, skills_set_enabled and
// skills_set_enabled_bulk. A skills failure is answered as "<kind>: <message>", a store failure
// (skills.json cannot be saved) with the store's text unchanged.
void register_skill_commands(Dispatcher& dispatcher);

// Setup's skill steps: the store is loaded from the workspace folder and managed; the stored extra
// roots, the agent homes and the roots are worked out; the watcher starts for those roots (none when
// watching is off) and goes into the store's slot.
[[nodiscard]] Result<void> load_skill_store_step(SetupState& state);
[[nodiscard]] Result<void> start_skills_watcher_step(SetupState& state);

}  // namespace corvexa::app
