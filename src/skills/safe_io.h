#pragma once

// The guarded file layer of the skills code: every file the skills operations and the agent
// settings editors change goes through here.
//
// Paths inside a skill folder: a relative path from the page ("/"-separated) is checked as text
// (no "..", no absolute or drive forms, no names a Windows agent could not store) and then proven
// to stay inside the skill folder through links (canonical forms compared component by
// component). Every refusal is kind outside-root.
//
// Writes: `write_atomic` writes a temporary file beside the target (created exclusively, never
// through a link), flushes it, checks the caller's stamp and renames it over the target. The new
// file keeps the mode of the file it replaces, so a 0600 settings file stays 0600; a backup keeps
// the mode of its original. No lock is held around a write; the stamp check and the rename are two
// steps. `backup_once` copies an agent settings file aside once per run, before its first change.
//
// Thread safety: every function may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/skill_records.h"
#include "os/bounded_read.h"
#include "skills/error.h"

namespace corvexa::skills::safe_io {

using model::FileStamp;

// "CON", "con.txt", "Com1.tar.gz": the part before the first "." against the 22 device names.
[[nodiscard]] bool is_reserved_device_name(std::string_view name);

[[nodiscard]] SkillResult<std::filesystem::path> check_rel_path(const std::filesystem::path& skill_dir,
                                                                std::string_view rel_path);
[[nodiscard]] SkillResult<std::filesystem::path> resolve_in_skill_dir(const std::filesystem::path& skill_dir,
                                                                      std::string_view rel_path);
[[nodiscard]] SkillResult<std::filesystem::path> ensure_dirs(const std::filesystem::path& skill_dir,
                                                             std::string_view rel_dir);

// Links followed. Missing: not-found with the path alone; otherwise io "cannot stat {}".
[[nodiscard]] SkillResult<FileStamp> stat_stamp(const std::filesystem::path& path);

using BeforeReplace = std::function<SkillResult<void>()>;

// The temporary name of the next write of `target`: ".<name>.tmp-<pid>-<subsec hex><counter hex>".
[[nodiscard]] std::string temp_name_for(std::string_view file_name);
// Whether `name` has the form of such a temporary name.
[[nodiscard]] bool is_temp_name(std::string_view name);
// Removes a temporary file of ours (`path`'s name of the form above, a regular file) that a write
// left behind when it was killed: its process is gone, or it is older than an hour. Anything else
// stays. Whether it removed the file.
bool remove_if_stale_temp(const std::filesystem::path& path);

[[nodiscard]] SkillResult<FileStamp> write_atomic(const std::filesystem::path& target, std::string_view content,
                                                  std::optional<FileStamp> expected, const BeforeReplace& hook);
// Like `write_atomic` for a file that was absent when it was read: the replace never overwrites a
// file created meanwhile (changed-on-disk "{} was created by something else").
[[nodiscard]] SkillResult<FileStamp> write_atomic_absent(const std::filesystem::path& target, std::string_view content);
[[nodiscard]] SkillResult<void> write_atomic_new(const std::filesystem::path& path, std::string_view content);
[[nodiscard]] SkillResult<FileStamp> write_in_skill_dir(const std::filesystem::path& skill_dir,
                                                        std::string_view rel_path, std::string_view content,
                                                        std::optional<FileStamp> expected);
// The same guarded write with the bytes of the file `source` (streamed; io "cannot read
// {source_name}" when it cannot be read) and no stamp check.
[[nodiscard]] SkillResult<FileStamp> copy_in_skill_dir(const std::filesystem::path& skill_dir, std::string_view rel_path,
                                                       const std::filesystem::path& source, std::string_view source_name);

// Appends ".corvexa.bak" to the file's name.
[[nodiscard]] std::filesystem::path backup_path_for(const std::filesystem::path& path);
[[nodiscard]] SkillResult<void> backup_once(const std::filesystem::path& path);

struct WalkEntry {
    std::string rel_path;  // names joined with "/"
    std::filesystem::path full_path;
};

// Files below `folder`, depth first, in the file system's order; links are neither listed nor
// followed; .git, .svn, .hg and node_modules are passed over; at most eight names deep.
[[nodiscard]] std::vector<WalkEntry> walk_files(const std::filesystem::path& folder);

// ---- helpers shared by the skills modules ----

// Whether `inner` lies in or at `outer`, comparing components.
[[nodiscard]] bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// Copying a folder into a target that lies in or at it, once links are resolved on both sides (the
// part of the target that does not exist yet taken as written), would copy the copy again at every
// level: invalid "cannot copy {source} into {target}, which lies inside it". Nothing is touched.
[[nodiscard]] SkillResult<void> refuse_copy_into_itself(const std::filesystem::path& source,
                                                        const std::filesystem::path& target);
// The entry itself (not followed) is a symbolic link.
[[nodiscard]] bool is_link(const std::filesystem::path& path);
// The canonical form when the path resolves, else the path itself.
[[nodiscard]] std::filesystem::path canonical_or_self(const std::filesystem::path& path);
// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// No file a skill or an agent's settings hold comes near this.
inline constexpr std::uint64_t kMaxReadBytes = 16u << 20;

// The whole file (links followed), or none when it does not exist; other failures, a file that is
// not regular or is larger than kMaxReadBytes included, are io "cannot read {}".
[[nodiscard]] SkillResult<std::optional<std::string>> read_if_exists(const std::filesystem::path& path);
// The same read in two steps, for a caller that keeps the descriptor's metadata (the scan takes a
// SKILL.md's modification time from it): `file` was opened at `path` through os::RegularFile::open
// (links followed) and nothing of it has been read yet. The same cap and the same texts.
[[nodiscard]] SkillResult<std::string> read_opened(os::RegularFile& file, const std::filesystem::path& path);
// io "cannot read {path}: {reason}", as read_if_exists words a failure.
[[nodiscard]] SkillError read_failure(const std::filesystem::path& path, const os::ReadError& error);

}  // namespace corvexa::skills::safe_io
