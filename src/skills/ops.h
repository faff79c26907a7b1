#pragma once

// Operations on whole skills: comparing two installs file by file, applying the lint's fixes,
// creating a skill from a template, copying and duplicating a skill folder into a root, and moving
// a skill folder to the trash with the clean-up of the settings that named it.
//
// Comparisons and copies stream file contents in chunks; only texts small enough to show are read
// whole, so a very large file inside a skill costs time, not memory. Moves and copies never replace
// an entry that appears while they run: renames refuse an existing target and every copied folder
// and file is created exclusively.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json.h"
#include "model/skill_records.h"
#include "skills/error.h"
#include "skills/listing.h"

namespace corvexa::skills {
class SkillStore;
}

namespace corvexa::skills::ops {

inline constexpr std::uint64_t kDiffTextCap = 262144;

enum class DiffStatus { Same, Added, Removed, Changed };
struct DiffEntry {
    std::string rel_path;
    DiffStatus status = DiffStatus::Same;
    std::optional<std::string> a_text;
    std::optional<std::string> b_text;
};
[[nodiscard]] model::Json to_json(const DiffEntry& entry);
[[nodiscard]] std::optional<std::string> diff_text(std::string_view content);
[[nodiscard]] SkillResult<std::vector<DiffEntry>> diff_installs(const SkillsListing& listing, const std::string& a_id,
                                                                const std::string& b_id);

// ---- fixes ----

using FixId = model::SkillFixId;
[[nodiscard]] SkillResult<std::string> apply_fix(SkillStore& store, const ToolList& tools, const AgentHomes& homes,
                                                 const std::string& install_id, FixId fix, const model::Json& payload);
[[nodiscard]] SkillResult<std::string> hoist_nested(const std::filesystem::path& folder, const std::string& child);
[[nodiscard]] SkillResult<std::string> sync_from(const SkillsListing& listing, const std::string& target_id,
                                                 const std::string& source_id,
                                                 const std::optional<std::vector<std::string>>& files);

// ---- creation ----

using model::SkillTemplate;
[[nodiscard]] std::string skill_md_from_template(SkillTemplate kind, std::string_view name, std::string_view description);
[[nodiscard]] std::string openai_yaml_from_template(std::string_view name, std::string_view description);
[[nodiscard]] SkillResult<std::filesystem::path> create_from_template(const SkillsListing& listing, const std::string& root_id,
                                                                      const std::string& name, const std::string& description,
                                                                      SkillTemplate kind);
[[nodiscard]] SkillResult<SkillInstall> rescan_find(const ToolList& tools, SkillStore& store, const AgentHomes& homes,
                                                    const std::string& install_id);
// The command: create, record the own write, drop the cache, answer the rescanned install.
[[nodiscard]] SkillResult<SkillInstall> create_skill(const ToolList& tools, SkillStore& store, const AgentHomes& homes,
                                                     const std::string& root_id, const std::string& name, SkillTemplate kind,
                                                     const std::string& description);

// ---- copies ----

using model::ConflictPolicy;

// Moves a file or folder to the trash; io "cannot move {path} to trash: {reason}" on failure.
using Trash = std::function<SkillResult<void>(const std::filesystem::path&)>;
[[nodiscard]] SkillResult<void> system_trash(const std::filesystem::path& path);

[[nodiscard]] SkillResult<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);
[[nodiscard]] SkillResult<std::filesystem::path> copy_into_root(const SkillsListing& listing, const std::string& install_id,
                                                                const std::string& root_id, ConflictPolicy policy,
                                                                SkillStore& store, const Trash& trash);
[[nodiscard]] SkillResult<SkillInstall> copy_install(const ToolList& tools, SkillStore& store, const AgentHomes& homes,
                                                     const std::string& install_id, const std::string& root_id,
                                                     ConflictPolicy policy, const Trash& trash = system_trash);
[[nodiscard]] SkillResult<std::filesystem::path> duplicate_install(const SkillsListing& listing, const std::string& install_id,
                                                                   const std::string& new_name,
                                                                   const std::optional<std::string>& target_root_id);
[[nodiscard]] SkillResult<SkillInstall> duplicate(const ToolList& tools, SkillStore& store, const AgentHomes& homes,
                                                  const std::string& install_id, const std::string& new_name,
                                                  const std::optional<std::string>& target_root_id);

// ---- deletion ----

[[nodiscard]] SkillResult<std::string> move_to_trash(const SkillsListing& listing, const AgentHomes& homes, SkillStore& store,
                                                     const std::string& install_id, const Trash& trash);
[[nodiscard]] SkillResult<std::string> delete_install(const ToolList& tools, SkillStore& store, const AgentHomes& homes,
                                                      const std::string& install_id, const Trash& trash = system_trash);

}  // namespace corvexa::skills::ops
