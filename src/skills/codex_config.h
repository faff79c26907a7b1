#pragma once

// Codex's per-skill switches: the [[skills.config]] entries of config.toml in Codex's folder, each
// naming a skill (its folder or its SKILL.md, "~" for the home folder) and keeping it off with
// enabled = false. Codex itself matches only the SKILL.md form: entries are read in either form, new
// ones are written naming the SKILL.md, and a folder-form entry switched off again is rewritten to it.
//
// Edits are line edits of the file's own text: only the lines of the entries concerned change (an
// entry removed, "enabled" replaced in place or added after the entry's last key, a new entry
// appended at the end), so comments, blank lines, quoting and every other table stay byte for byte.
// The result is parsed again before it is written; a file of another shape ("skills" inline, or
// "config" not an array of [[...]] tables) is refused as invalid "config-unparseable" and left
// alone. Writes go through the guarded layer (backup once per run, atomic replace against the stamp
// read before, one retry when another program changed the file meanwhile).

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "skills/error.h"
#include "skills/roots.h"
#include "skills/safe_io.h"

namespace corvexa::skills::codex_config {

struct Entry {
    std::optional<std::string> path;     // the "path" text, when it is a string
    std::optional<bool> enabled;         // when "enabled" is a boolean
};

// The entries of a config.toml text in file order; an empty list when there is no skills.config
// array of tables; none when the text is not TOML.
[[nodiscard]] std::optional<std::vector<Entry>> read_entries(std::string_view text);

// Whether the text is a valid TOML document.
[[nodiscard]] bool is_valid_toml(std::string_view text);

// `before_replace` runs between the read and the replace of every attempt.
[[nodiscard]] SkillResult<void> set_enabled(const AgentHomes& homes, const std::filesystem::path& config_path,
                                            const std::filesystem::path& skill_folder, bool enabled,
                                            const safe_io::BeforeReplace& before_replace = {});

// Removes the entries whose skill folder and SKILL.md are both gone; answers their "path" texts.
[[nodiscard]] SkillResult<std::vector<std::string>> remove_entries(const AgentHomes& homes,
                                                                   const std::filesystem::path& config_path);

// The skill file and folder an entry's path names ("SKILL.md" at the end in any ASCII case names
// the file).
struct EntryTarget {
    std::filesystem::path folder;
    std::filesystem::path skill_file;
};
[[nodiscard]] EntryTarget entry_target(const std::filesystem::path& expanded);

}  // namespace corvexa::skills::codex_config
