/*
 * Plain value records that a scan fills, the lint groups and the JSON functions write out. A
 * listing owns everything below it by value: groups hold installs, installs hold their findings.
 * Links across the tree are ids and not pointers, so a listing can be copied into the cache and
 * back without breaking them. Equality compares member by member, including the two lint-only
 * fields that the JSON leaves out.
 */
#pragma once

// The records of the skills listing and their JSON forms (keys in fixed order; optional fields left
// out when they have no value, never null).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/json.h"
#include "model/skill_records.h"
#include "skills/roots.h"

namespace corvexa::skills {

// true, false or "unknown".
enum class EnabledState { Enabled, Disabled, Unknown };

// Each field is optional on its own, so a value that is absent stays distinct from an empty text,
// an empty list or false.
struct CodexSidecar {
    std::optional<std::string> display_name;
    std::optional<std::string> short_description;
    std::optional<std::string> icon_small;
    std::optional<std::string> icon_large;
    std::optional<std::string> brand_color;
    std::optional<std::string> default_prompt;
    std::optional<std::vector<std::string>> tools;
    std::optional<bool> allow_implicit_invocation;

    bool operator==(const CodexSidecar&) const = default;
};

struct SkillDiagnostic {
    std::string level;  // "error", "warning", "info"
    std::string code;
    std::string message;
    // Absent when the finding has no automatic repair; the JSON then has no "fix" key.
    std::optional<std::string> fix;

    bool operator==(const SkillDiagnostic&) const = default;
};

struct SkillInstall {
    // Root id, a slash and the folder name, such as "claude:user/notes": the operations rebuild it
    // in this form to find a folder they have just made.
    std::string id;
    std::string root_id;
    std::string agent_id;
    std::string dir_name;
    std::string path;
    std::string skill_md_path;
    bool is_symlink = false;
    std::optional<std::string> link_target;
    // Starts as an empty object and not as null, so that keyed reads with a default, as in
    // apply_fix, have an object to work on.
    model::Json frontmatter = model::Json::object();
    std::optional<std::string> frontmatter_error;
    std::string body_preview;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::string tree_hash;
    std::string modified_at;
    // Unknown until something settles it, so an install is not shown as on or off by default.
    EnabledState enabled = EnabledState::Unknown;
    std::optional<std::string> claude_override;
    std::optional<CodexSidecar> codex_sidecar;
    std::vector<SkillDiagnostic> diagnostics;
    std::optional<model::SkillProvenance> provenance;
    bool update_available = false;
    // The name of the subfolder that the hoist-nested fix empties into the install's folder;
    // without it that fix is refused.
    std::optional<std::string> nested_child;
    // For the lint only; never written.
    std::uint64_t body_line_count = 0;
    bool skill_md_missing = false;

    bool operator==(const SkillInstall&) const = default;
};

struct SkillGroup {
    std::string key;
    std::string ns;
    std::string name;
    std::string display_name;
    std::string description;
    // Held by value: a pointer to an install is good only while its listing lives.
    std::vector<SkillInstall> installs;
    std::vector<std::string> agents;
    bool portable = true;
    bool has_drift = false;
    std::optional<std::string> worst_diagnostic;

    bool operator==(const SkillGroup&) const = default;
};

// Tied to its root by id, not by its position in the list.
struct RootDiagnostics {
    std::string root_id;
    std::vector<SkillDiagnostic> diagnostics;

    bool operator==(const RootDiagnostics&) const = default;
};

struct ScanError {
    std::string path;
    std::string message;

    bool operator==(const ScanError&) const = default;
};

struct SkillsListing {
    std::vector<SkillGroup> skills;
    // Kept with the groups so that an install's root_id is resolved against the roots of the same
    // scan.
    std::vector<SkillRoot> roots;
    std::vector<RootDiagnostics> root_diagnostics;
    std::vector<ScanError> errors;

    bool operator==(const SkillsListing&) const = default;
};

[[nodiscard]] model::Json to_json(const CodexSidecar& sidecar);
[[nodiscard]] model::Json to_json(const SkillDiagnostic& diagnostic);
[[nodiscard]] model::Json to_json(const SkillInstall& install);
[[nodiscard]] model::Json to_json(const SkillGroup& group);
[[nodiscard]] model::Json to_json(const SkillsListing& listing);

}  // namespace corvexa::skills
