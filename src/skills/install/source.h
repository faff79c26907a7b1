#pragma once

// What a skill is installed from: a GitHub repository (or a folder of one, at a branch, tag or
// commit), a folder on disk, or a .zip / .tar.gz / .tgz archive. `parse_source` turns the text a
// user types into an `InstallSource`: GitHub forms are pure text work, local forms look at the file
// system (existence, file or folder, whether a folder holds any skill) and write nothing.
//
// Skill discovery walks at most eight folder levels, never enters dot-folders, node_modules or
// links, and counts only regular files named SKILL.md (a FIFO of that name is never opened).
// Recognising a folder while the user types needs only one skill, so that walk stops at the first
// SKILL.md and after a bounded number of entries (a path such as "/" or "~" answers quickly).
//
// Thread safety: every function may be called from any thread; nothing keeps state.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/skill_records.h"
#include "skills/error.h"

namespace corvexa::skills::install {

using model::ArchiveSource;
using model::GitHubSource;
using model::InstallSource;
using model::LocalDirSource;

// The host of GitHub's web pages, as it appears in the URL forms and in the messages.
inline constexpr std::string_view kGitHubHost = "github.com";

[[nodiscard]] SkillResult<InstallSource> parse_source(std::string_view text, const std::filesystem::path& home);
[[nodiscard]] SkillResult<GitHubSource> parse_repo_spec(std::string_view text);
[[nodiscard]] SkillResult<std::optional<std::string>> validate_source_path(std::string_view text);
[[nodiscard]] bool is_valid_repo_segment(std::string_view text);
[[nodiscard]] SkillResult<InstallSource> classify_local_path(std::string_view path, const std::filesystem::path& home);

// How far one discovery walk may go. The default walks everything down to the depth limit.
struct DiscoveryBudget {
    std::size_t max_entries = static_cast<std::size_t>(-1);
    bool stop_at_first = false;
    std::size_t seen = 0;
    [[nodiscard]] bool exhausted(std::size_t found) const {
        return seen >= max_entries || (stop_at_first && found > 0);
    }
};

// Appends the relative paths of the SKILL.md files below `folder` (prefix "" and depth 1 at the top).
void find_skill_dirs(const std::filesystem::path& folder, const std::string& prefix, int depth,
                     std::vector<std::string>& out);
void find_skill_dirs(const std::filesystem::path& folder, const std::string& prefix, int depth,
                     std::vector<std::string>& out, DiscoveryBudget& budget);
// The candidate folders of a list of SKILL.md paths: sorted, "." alone when the top is a skill, no
// folder nested in another candidate.
[[nodiscard]] std::vector<std::string> candidate_paths(const std::vector<std::string>& skill_md_paths);
// The skill folders below `folder` (both steps together).
[[nodiscard]] std::vector<std::string> discover(const std::filesystem::path& folder);

[[nodiscard]] std::string archive_skill_name(const std::filesystem::path& archive);

// The last path component as text, ASCII lower-cased.
[[nodiscard]] std::string lower_file_name(const std::filesystem::path& path);
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b);
// The pieces between the separators; empty pieces count ("a//b" gives "a", "", "b").
[[nodiscard]] std::vector<std::string_view> split_pieces(std::string_view text, char separator);
[[nodiscard]] bool ends_with_ascii_ci(std::string_view text, std::string_view suffix);

}  // namespace corvexa::skills::install
