#pragma once

// `SkillStore`: the one shared object of the skills code. It keeps the persistent skills state
// (skills.json in the workspace folder) and three pieces of run-time state: the last listing with
// the moment it was cached (fresh for less than 2 s), the registry of the application's own recent
// writes, and the slot of the running skills watcher.
//
// Every field has a lock of its own and no operation holds two. Saves are serialised: one save at a
// time copies the state, writes skills.json.tmp and renames it, so concurrent saves can neither mix
// their bytes nor let an older state land last. A change is made in memory first; when its save
// fails the change stays and the operation answers the save's message. The store's failures are
// plain texts ("Cannot write {}: {}", "Cannot save {}: {}", "Corrupt {}: {}").

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "model/skill_records.h"
#include "skills/listing_records.h"
#include "skills/own_writes.h"

namespace corvexa::skills {

class SkillsWatcher;

class SkillStore {
public:
    static constexpr auto kListingFresh = std::chrono::seconds(2);
    using Now = std::function<MonoClock::time_point()>;

    [[nodiscard]] static Result<std::shared_ptr<SkillStore>> load(const std::filesystem::path& data_dir, Now now = {});
    ~SkillStore();
    SkillStore(const SkillStore&) = delete;
    SkillStore& operator=(const SkillStore&) = delete;

    [[nodiscard]] Result<void> save() const;
    [[nodiscard]] std::filesystem::path file_path() const { return m_data_dir / "skills.json"; }

    [[nodiscard]] model::SkillsData data_snapshot() const;
    [[nodiscard]] std::vector<model::ExtraRoot> extra_roots() const;
    [[nodiscard]] bool watch_enabled() const;
    [[nodiscard]] model::SkillsSettings settings() const;
    [[nodiscard]] Result<void> set_settings(std::vector<model::ExtraRoot> extra_roots, bool watch_enabled);
    [[nodiscard]] std::optional<model::SkillProvenance> provenance(const std::string& skill_path) const;
    [[nodiscard]] Result<void> set_provenance(const std::string& skill_path, model::SkillProvenance provenance);
    [[nodiscard]] Result<void> remove_provenance(const std::string& skill_path);
    [[nodiscard]] Result<void> set_updates(std::vector<model::UpdateInfo> updates);
    [[nodiscard]] Result<void> clear_update(const std::string& install_id);
    [[nodiscard]] Result<void> set_catalog_refreshed_at(std::string time);
    // Whether the last update check found a newer version of the install.
    [[nodiscard]] bool update_available(const std::string& install_id) const;

    void cache_listing(SkillsListing listing);
    [[nodiscard]] std::optional<SkillsListing> cached_listing() const;
    void invalidate_listing();

    [[nodiscard]] OwnWrites& own_writes() { return m_own_writes; }

    // Drops the watcher in the slot (which stops it) and keeps `watcher`.
    void replace_watcher(std::unique_ptr<SkillsWatcher> watcher);
    [[nodiscard]] bool watcher_needs_restart(const std::vector<SkillRoot>& roots) const;
    [[nodiscard]] bool has_watcher() const;

private:
    SkillStore(std::filesystem::path data_dir, model::SkillsData data, Now now);
    [[nodiscard]] Result<void> change(const std::function<void(model::SkillsData&)>& edit, bool drop_listing);

    std::filesystem::path m_data_dir;
    Now m_now;

    mutable std::mutex m_data_mutex;
    model::SkillsData m_data;

    mutable std::mutex m_save_mutex;

    mutable std::mutex m_listing_mutex;
    std::optional<std::pair<SkillsListing, MonoClock::time_point>> m_listing;

    OwnWrites m_own_writes;

    mutable std::mutex m_watcher_mutex;
    std::unique_ptr<SkillsWatcher> m_watcher;
};

}  // namespace corvexa::skills
