#pragma once

// Reading skill roots into installs: one `SkillInstall` per folder directly inside a root (hidden
// names skipped, sorted by name in byte order), with its SKILL.md (or the one of its single child
// folder), the Codex sidecar agents/openai.yaml, the tree hash, the modification time and whether
// the root's agent has it on. The scan only reads and never fails; problems become `ScanError`s.
//
// The tree hash streams every file in chunks, so a very large file in a skill folder costs time
// but no memory.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "skills/agent_settings.h"
#include "skills/listing_records.h"

namespace corvexa::skills::scan {

struct TreeHash {
    std::string digest;  // 64 lower-case hex digits
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

[[nodiscard]] TreeHash tree_hash(const std::filesystem::path& folder);
// A file of the folder whose bytes the caller has already read whole: the hash takes them instead of
// reading the file again, when the walk lists `rel_path`.
struct KnownFile {
    std::string rel_path;
    std::string_view bytes;
};
[[nodiscard]] TreeHash tree_hash(const std::filesystem::path& folder, const KnownFile* known);

[[nodiscard]] std::vector<SkillInstall> scan_root(const SkillRoot& root, const AgentSkillSettings& settings,
                                                  std::vector<ScanError>& errors);
[[nodiscard]] SkillInstall scan_skill_dir(const SkillRoot& root, const AgentSkillSettings& settings,
                                          const std::filesystem::path& folder, const std::string& dir_name,
                                          bool is_symlink);
[[nodiscard]] std::vector<RootDiagnostics> root_diagnostics(const std::vector<SkillRoot>& roots,
                                                            const AgentSkillSettings& settings);
[[nodiscard]] std::vector<SkillDiagnostic> orphan_codex_config_issues(const std::vector<std::string>& paths);

[[nodiscard]] std::optional<CodexSidecar> read_sidecar(const std::filesystem::path& file);

}  // namespace corvexa::skills::scan
