#pragma once

#include "common/result.h"

namespace corvexa::skills {
class SkillStore;
struct AgentHomes;
}  // namespace corvexa::skills

namespace corvexa::app {

class AppHandle;
class Dispatcher;
struct SetupState;

// The agent homes every skill command works in: the user's home, the store's extra roots and the
// application's Codex folder.
[[nodiscard]] skills::AgentHomes skill_agent_homes(const AppHandle& app, const skills::SkillStore& store);

// The skills store commands, all answered on the command thread: skills_list, skills_list_roots,
// skills_default_root_for, skills_get_settings, skills_set_settings, skills_set_enabled and
// skills_set_enabled_bulk. A skills failure is answered as "<kind>: <message>", a store failure
// (skills.json cannot be saved) with the store's text unchanged.
void register_skill_commands(Dispatcher& dispatcher);

// The commands on one skill and its files, also on the command thread: skills_list_files,
// skills_read_file, skills_write_file, skills_create_file, skills_delete_file, skills_rename_file,
// skills_reveal, skills_write_skill_md, skills_diff_installs, skills_apply_fix, skills_create,
// skills_copy_to_root, skills_copy_to_root_bulk, skills_duplicate, skills_delete and
// skills_delete_bulk. Revealing uses the managed `skills::fs_ops::SkillRevealer` when there is one
// (tests), else the desktop's file manager.
void register_skill_file_commands(Dispatcher& dispatcher);

// Setup's skill steps: the store is loaded from the workspace folder and managed; the stored extra
// roots, the agent homes and the roots are worked out; the watcher starts for those roots (none when
// watching is off) and goes into the store's slot.
[[nodiscard]] Result<void> load_skill_store_step(SetupState& state);
[[nodiscard]] Result<void> start_skills_watcher_step(SetupState& state);

}  // namespace corvexa::app
