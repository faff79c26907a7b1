#pragma once

// Installing skills: every selected candidate of a source into every selected skill root, under a
// conflict policy, each through a hidden staging folder inside the root, with a provenance record
// per installed folder.
//
// The source is made available once per call (a local folder is used in place; an archive or the
// GitHub tarball of the resolved commit is unpacked into a private temporary folder, only the
// selected paths). A candidate path must name a folder inside that source: "." or relative pieces
// without "..", and its real location must lie under the source's real location, so a request can
// never pull a folder from elsewhere on disk.
//
// Placing a copy: the staging folder ".corvexa-install-<pid>-<n>" is filled with `copy_tree` and
// moved into place with a rename that never replaces anything. With "overwrite" the existing folder
// is first renamed aside inside the root, the new copy is moved in, and only then is the old copy
// moved to the trash; any failure on the way puts the old folder back, so there is no moment in
// which the root holds neither copy and a failed pair leaves the existing folder as it was.
//
// A folder name holding a control character (C0, DEL or C1) is refused, as no skill could be created
// under it. A name that differs from an entry of the root only by letter case or Unicode
// normalisation (Evil beside evil, café composed beside café decomposed) counts as that entry for the
// conflict policy: skip names the entry, overwrite replaces it, rename looks further.
//
// Failures of the request (nothing selected, unknown or read-only roots, the source cannot be
// fetched) fail the call; everything else fails one pair and the others go on.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/json.h"
#include "skills/error.h"
#include "skills/install/github.h"
#include "skills/install/source.h"
#include "skills/listing_records.h"
#include "skills/ops.h"
#include "skills/roots.h"

namespace corvexa::skills {
class SkillStore;
}

namespace corvexa::skills::install {

using ops::ConflictPolicy;
using Trash = std::function<SkillResult<void>(const std::filesystem::path&)>;

// The desktop trash; io "cannot move {} to the trash: {}".
[[nodiscard]] SkillResult<void> system_trash(const std::filesystem::path& path);

struct InstallOutcome {
    std::string candidate_path;
    std::string root_id;
    bool ok = false;
    std::optional<std::string> path;
    std::optional<SkillInstall> install;
    std::optional<std::string> error;
    // The existing destination folder may have changed (only when putting it back failed).
    bool destination_touched = false;
};
[[nodiscard]] model::Json to_json(const InstallOutcome& outcome);

struct InstallContext {
    GitHubApi& github;
    Trash trash;
    std::vector<SkillRoot> roots;
};

struct InstallOptions {
    // The folder name to install under instead of the one the candidate path gives (updates use the
    // install's own folder name, so a copy kept under another name is updated where it is).
    std::optional<std::string> dir_name;
};

[[nodiscard]] SkillResult<std::vector<InstallOutcome>> install(const InstallSource& source,
                                                              const std::vector<std::string>& selected_paths,
                                                              const std::vector<std::string>& root_ids,
                                                              ConflictPolicy policy, const InstallContext& context,
                                                              SkillStore* store, const InstallOptions& options = {});

// The next staging folder name of this process.
[[nodiscard]] std::string next_staging_name();

}  // namespace corvexa::skills::install
