#pragma once

// The lint of a full scan: installs grouped into skills by (root namespace, folder name), the two
// cross-root findings of a group (its copies differ; Codex sees it twice) and every install's list of
// findings, each with a level, a fixed code, a message and, where the system can repair it, the fix
// the page may apply. It reads only what the scan put into the installs and never touches the disk.
//
// The skill-name rules live here too; creating and duplicating a skill apply them to the typed name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/listing_records.h"
#include "skills/roots.h"

namespace corvexa::skills::lint {

// The key typos the linter reports and the rename-key fix repairs, in table order.
struct KeyTypo {
    std::string_view typo;
    std::string_view real;
};
inline constexpr KeyTypo kKeyTypos[] = {
    {"args", "arguments"},
    {"user-invokable", "user-invocable"},
    {"when-to-use", "when_to_use"},
};

[[nodiscard]] std::vector<SkillGroup> lint_all(std::vector<SkillInstall> installs, const std::vector<SkillRoot>& roots);
[[nodiscard]] std::vector<SkillDiagnostic> diagnose_install(const SkillInstall& install, bool root_writable, bool drift,
                                                            bool duplicate_codex);
// None when the name is valid, else the reason of the first rule it breaks.
[[nodiscard]] std::optional<std::string> check_name(std::string_view name);

}  // namespace corvexa::skills::lint
