#pragma once

// What a source offers before anything is installed: every skill folder (a folder holding a
// SKILL.md) with its proposed name and, for local folders and archives, its description. A GitHub
// preview resolves the ref and lists the tree, nothing more; an archive is unpacked into a private
// temporary folder that is removed before the preview returns. Nothing else is written.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/json.h"
#include "skills/error.h"
#include "skills/install/github.h"
#include "skills/install/source.h"

namespace corvexa::skills::install {

inline constexpr std::size_t kMaxPreviewCandidates = 200;

struct InstallCandidate {
    std::string name;
    std::string path;
    std::optional<std::string> description;
    bool operator==(const InstallCandidate&) const = default;
};

struct InstallPreview {
    InstallSource source;
    std::optional<ResolvedRef> resolved_ref;
    std::vector<InstallCandidate> candidates;
    std::vector<std::string> warnings;
};

[[nodiscard]] model::Json to_json(const InstallCandidate& candidate);
[[nodiscard]] model::Json to_json(const InstallPreview& preview);

[[nodiscard]] SkillResult<InstallPreview> preview(const InstallSource& source, GitHubApi& github);

// The skill folders among the files of a GitHub tree, below `sub_path` when there is one.
[[nodiscard]] std::vector<std::string> tree_candidates(const GitHubTree& tree, const std::optional<std::string>& sub_path);

// A fresh folder ".corvexa-unpack-<pid>-XXXXXX" in the system's temporary directory, removed with
// everything in it when the object goes (and by the sweep of leftovers.h when its process was killed).
class TempDir {
public:
    [[nodiscard]] static SkillResult<TempDir> create();
    TempDir(TempDir&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    explicit TempDir(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

}  // namespace corvexa::skills::install
