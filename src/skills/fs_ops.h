#pragma once

// The file commands of the skill editor, on one install (found by id in the listing): list, read,
// write, create, delete, rename and reveal its files, and save SKILL.md from frontmatter changes
// and a new body. Every relative path goes through the path rules of the guarded layer, every write
// through its atomic write; read-only roots (plugins, system skills) refuse every change; the
// install's own SKILL.md can be written but never deleted or renamed here. Moves never replace an
// existing entry.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "model/json.h"
#include "skills/error.h"
#include "skills/frontmatter.h"
#include "skills/listing.h"
#include "skills/safe_io.h"

namespace corvexa::skills::fs_ops {

inline constexpr std::uint64_t kReadCap = 2097152;
inline constexpr std::size_t kTextSample = 8192;
inline constexpr std::size_t kListingRead = 8196;
inline constexpr int kListingDepth = 8;

struct ResolvedInstall {
    std::filesystem::path install_dir;
    std::string skill_md_rel;
    bool writable = false;
};

struct FileEntry {
    std::string rel_path;
    std::uint64_t bytes = 0;
    bool is_dir = false;
    bool is_text = false;
    bool is_symlink = false;

    bool operator==(const FileEntry&) const = default;
};

struct FileContent {
    std::string rel_path;
    std::string content;
    model::FileStamp stamp;
    std::uint64_t bytes = 0;
    // Of the skill's own SKILL.md: the body as the frontmatter reader splits the text, which is what
    // a save of a new body replaces. The editor shows and edits this, so that it never splits the
    // file another way than the save does.
    std::optional<std::string> body;
};

[[nodiscard]] model::Json to_json(const FileEntry& entry);
[[nodiscard]] model::Json to_json(const FileContent& content);
[[nodiscard]] model::Json to_json(const model::FileStamp& stamp);

// Text: no NUL in the first 8192 bytes, which are valid UTF-8, or cut short inside one character
// when the data goes on.
[[nodiscard]] bool is_text(std::string_view data);

[[nodiscard]] SkillResult<ResolvedInstall> lookup_install(const SkillsListing& listing, const std::string& install_id);
[[nodiscard]] SkillResult<ResolvedInstall> resolve_install(SkillStore& store, const ToolList& tools, const AgentHomes& homes,
                                                           const std::string& install_id);

[[nodiscard]] SkillResult<std::vector<FileEntry>> list_files(const ResolvedInstall& install);
void walk_entries(const std::filesystem::path& folder, const std::string& prefix, int level, std::vector<FileEntry>& out);
[[nodiscard]] SkillResult<FileContent> read_text_file(const ResolvedInstall& install, std::string_view rel_path);
[[nodiscard]] SkillResult<model::FileStamp> write_file(const ResolvedInstall& install, std::string_view rel_path,
                                                       std::string_view content, std::optional<model::FileStamp> expected);
[[nodiscard]] SkillResult<void> create_entry(const ResolvedInstall& install, std::string_view rel_path, bool is_dir);
[[nodiscard]] SkillResult<void> delete_entry(const ResolvedInstall& install, std::string_view rel_path);
[[nodiscard]] SkillResult<void> rename_entry(const ResolvedInstall& install, std::string_view from, std::string_view to);
[[nodiscard]] SkillResult<void> refuse_skill_md(std::string_view skill_md_rel, std::string_view rel_path);
[[nodiscard]] SkillResult<void> ensure_parent_dirs(const std::filesystem::path& install_dir, std::string_view rel_path);
[[nodiscard]] SkillResult<model::FileStamp> write_skill_md(const ResolvedInstall& install, const std::optional<std::string>& body,
                                                           const std::vector<frontmatter::FrontmatterChange>& changes,
                                                           std::optional<model::FileStamp> expected);

// Shows a folder in the file manager; the error text of the platform.
using Reveal = std::function<Result<void>(const std::filesystem::path&)>;
[[nodiscard]] SkillResult<void> reveal(const ResolvedInstall& install, const Reveal& show);
// A reveal facility managed on the application in place of the file manager.
struct SkillRevealer {
    Reveal show;
};

// rename(2) that fails with EEXIST instead of replacing the target; 0 or the errno.
[[nodiscard]] int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvexa::skills::fs_ops
