#pragma once

// Claude's own files as the skills code uses them: the skill roots of installed, enabled plugins
// (read from plugins/installed_plugins.json, settings.json's "enabledPlugins" and each plugin's
// .claude-plugin/plugin.json) and the "skillOverrides" entries of settings.json, which switch a
// skill of the user root on, off or into a restricted mode.
//
// Editing settings.json changes only the text of "skillOverrides" and keeps every other byte of the
// file (a new file is written in pretty form: two spaces, final line feed); a file that names a key
// twice in an object the edit changes is refused ("… refusing to edit it. …") and left alone. The
// file is backed up once per run, replaced atomically against the stamp read before, and the edit
// is redone once when another program changed it in between.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/error.h"
#include "skills/roots.h"
#include "skills/safe_io.h"

namespace corvexa::skills {

enum class ClaudeMode { On, NameOnly, UserInvocableOnly, Off };

[[nodiscard]] std::string_view claude_mode_text(ClaudeMode mode);
// Exact, case-sensitive; anything else is invalid "unknown claude mode '{}'".
[[nodiscard]] SkillResult<ClaudeMode> parse_claude_mode(std::string_view text);

namespace claude_settings {

[[nodiscard]] std::vector<SkillRoot> plugin_roots(const AgentHomes& homes);

// A mode writes the member `skill_key` of "skillOverrides"; none removes it (the last member takes
// its place). `before_replace` runs between the read and the replace of every attempt.
[[nodiscard]] SkillResult<void> set_skill_override(const std::filesystem::path& settings_path, std::string_view skill_key,
                                                   std::optional<ClaudeMode> mode,
                                                   const safe_io::BeforeReplace& before_replace = {});

}  // namespace claude_settings
}  // namespace corvexa::skills
