#pragma once

// The `corvexa` entry in the agent programs' own configuration files: how it looks in each file,
// whether an existing entry is current, and writing and removing it without disturbing the rest.
//
// Files are edited, never regenerated: stamp, read, parse, refuse what cannot be edited safely
// (messages ending in "refusing to edit it."), edit, write nothing when the result equals what was
// read, back the file up once per run (name + ".corvexa.bak"), replace it atomically only while its
// stamp is unchanged (its mode kept), and redo the whole cycle once when it changed on disk. A file
// that was absent at the read is never replaced by one another program created meanwhile.
// JSON files keep their text outside the values the edit changes (a file that names a key twice in
// an object the edit changes is refused), and a new one is written pretty with a final line feed; the
// Codex TOML file keeps its text, comments and layout outside the lines of the entry.
//
// Blocking file operations: call them off the interface thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mcp/integrations.h"
#include "model/json.h"
#include "skills/error.h"
#include "skills/safe_io.h"

namespace corvexa::mcp::integrations {

struct EntryState {
    enum class Kind { NotInstalled, Installed, Stale, Unreadable };
    Kind kind = Kind::NotInstalled;
    std::string message;  // for Unreadable; for Stale, why when the entry is right but for its time-out

    bool operator==(const EntryState&) const = default;
};

// The whole file as text; none when it does not exist; io "cannot read {}: {}" otherwise (text that
// is not UTF-8 included).
[[nodiscard]] skills::SkillResult<std::optional<std::string>> read_config_text(const std::filesystem::path& path);
// Parent folders, the backup, the atomic replace against `expected`; `was_absent`: the file did not
// exist when it was read, so an existing one is never replaced.
[[nodiscard]] skills::SkillResult<void> write_config_text(const std::filesystem::path& path, std::string_view bytes,
                                                          std::optional<skills::safe_io::FileStamp> expected,
                                                          bool was_absent);

// The texts of an array of strings; none for anything else (absent, not an array, another element).
[[nodiscard]] std::optional<std::vector<std::string>> json_string_list(const model::Json* value);
// Same type and content; objects whatever the order of their members.
[[nodiscard]] bool json_equal(const model::Json& a, const model::Json& b);

// How an agent's JSON entry names the relay.
enum class JsonEntryForm {
    CommandAndArgs,       // "command" and "args" (Claude Code)
    TimedCommandAndArgs,  // the same, with a "timeout" in milliseconds that may be left out (Gemini CLI)
    CommandLine,          // "command" is the relay command followed by its arguments, and a "timeout" (OpenCode)
};

// A timed entry is current only with a time-out that outlasts an approval's wait.
[[nodiscard]] EntryState json_entry_state(const std::filesystem::path& path, std::string_view section,
                                          const RelayEntry& relay, JsonEntryForm form);
[[nodiscard]] EntryState toml_entry_state(const std::filesystem::path& path, const RelayEntry& relay);

[[nodiscard]] model::Json gemini_entry(const RelayEntry& relay);
[[nodiscard]] model::Json opencode_entry(const RelayEntry& relay);

[[nodiscard]] Result<void> write_json_entry(const std::filesystem::path& path, std::string_view section,
                                            const model::Json& entry);
[[nodiscard]] Result<void> remove_json_entry(const std::filesystem::path& path, std::string_view section);

// The [mcp_servers.corvexa] table of config.toml.
[[nodiscard]] Result<void> write_codex_entry(const std::filesystem::path& path, const RelayEntry& relay);
[[nodiscard]] Result<void> remove_codex_entry(const std::filesystem::path& path);

}  // namespace corvexa::mcp::integrations
