#pragma once

// The one picture of every skill: all roots scanned, installs grouped by (namespace, folder name),
// provenance and update flags from the store, root diagnostics for orphaned Codex entries. The store
// keeps the last listing for 2 s; operations on an existing install look it up there by id.
// Also: the skills settings check and the switching of skills on and off through each agent's own
// settings file.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/agent_records.h"
#include "skills/claude_settings.h"
#include "skills/error.h"
#include "skills/listing_records.h"
#include "skills/roots.h"
#include "skills/watch.h"

namespace corvexa::skills {

class SkillStore;

[[nodiscard]] SkillsListing scan_all(const std::vector<model::AgentTool>& tools, const AgentHomes& homes,
                                     const SkillStore& store);

// Called at the start of every scan: tests hold a scan there to see what is answered while one
// runs. Empty by default.
void set_scan_pause(std::function<void()> pause);

// The cached listing when fresh, else a new scan, cached.
[[nodiscard]] SkillsListing find_listing(const std::vector<model::AgentTool>& tools, const AgentHomes& homes,
                                         SkillStore& store);

[[nodiscard]] SkillResult<std::pair<SkillInstall, SkillRoot>> find_root(const SkillsListing& listing,
                                                                        const std::string& install_id);

// Starts or replaces the watcher when the roots it would watch changed.
void sync_watcher(const SkillsEmitter& emit, const std::shared_ptr<SkillStore>& store, const AgentHomes& homes,
                  const std::vector<SkillRoot>& roots);

// The extra roots as they are stored (trimmed, blank labels dropped), or invalid "root {n}: ...".
[[nodiscard]] SkillResult<std::vector<model::ExtraRoot>> validate_extra_roots(const AgentHomes& homes,
                                                                              const std::vector<model::ExtraRoot>& roots);

// The override the arguments ask for in a Claude root; none removes the entry.
[[nodiscard]] SkillResult<std::optional<ClaudeMode>> claude_override_for(bool enabled,
                                                                        const std::optional<std::string>& mode);

using ToolList = std::function<std::vector<model::AgentTool>()>;

[[nodiscard]] SkillResult<SkillInstall> set_enabled(const ToolList& tools,
                                                    SkillStore& store, const AgentHomes& homes,
                                                    const std::string& install_id, bool enabled,
                                                    const std::optional<std::string>& claude_mode);

struct BulkResult {
    std::string install_id;
    std::optional<SkillInstall> install;
    std::optional<std::string> error;
};
[[nodiscard]] model::Json to_json(const BulkResult& result);

}  // namespace corvexa::skills
