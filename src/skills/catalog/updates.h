#pragma once

// Keeping GitHub-installed skills current. The check compares the tree sha recorded at installation
// with the upstream folder's (two GitHub requests per repository and ref, shared by every install of
// them). An update copies the install's folder to a backup under skill-backups, reinstalls it from
// its provenance with "overwrite" into the install's own folder (a copy kept under another name is
// updated where it is and never replaces another skill), keeps the first installation time, and
// restores the backup only when the reinstall changed or removed the folder — a failure before
// anything moved (a rate limit, say) leaves the folder exactly as it was, links and .git included.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/json.h"
#include "model/skill_records.h"
#include "skills/error.h"
#include "skills/install/install.h"
#include "skills/listing_records.h"

namespace corvexa::skills {
class SkillStore;
}

namespace corvexa::skills::catalog {

struct GitHubOrigin {
    std::string owner;
    std::string repo;
    std::optional<std::string> path;
    bool operator==(const GitHubOrigin&) const = default;
};

[[nodiscard]] std::optional<GitHubOrigin> parse_github_source(std::string_view text);

// The command form: all six keys, absent shas as null.
[[nodiscard]] model::Json to_json(const model::UpdateInfo& info);

[[nodiscard]] SkillResult<std::vector<model::UpdateInfo>> check_updates(const SkillsListing& listing,
                                                                        install::GitHubApi& github);

[[nodiscard]] SkillResult<std::string> update_install(const std::string& install_id, const SkillsListing& listing,
                                                      const install::InstallContext& context, SkillStore& store,
                                                      const std::filesystem::path& backups_dir);
[[nodiscard]] SkillResult<void> restore_backup(const std::filesystem::path& backup,
                                               const std::filesystem::path& install_dir);

// "<dirName>-YYYYMMDDTHHMMSSmmm" for the current UTC time.
[[nodiscard]] std::string backup_name(std::string_view dir_name);

}  // namespace corvexa::skills::catalog
