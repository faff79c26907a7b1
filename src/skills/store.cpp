/*
 * Keeps the skills data in memory, writes it to skills.json after each change and holds a
 * short-lived cached listing and the current watcher. load builds the store from the file; later
 * edits go through change, which alters the data, drops the listing if asked and then saves. Data,
 * listing, watcher and saving each have their own mutex. Where two are needed, save takes the save
 * mutex first and the data mutex second, so nothing may call save while holding the data mutex.
 */
#include "skills/store.h"

#include <fmt/format.h>

#include "common/time.h"
#include "common/utf8.h"
#include "model/store.h"
#include "skills/watch.h"

namespace corvexa::skills {

namespace fs = std::filesystem;
using model::SkillsData;

SkillStore::SkillStore(fs::path data_dir, SkillsData data, Now now)
    : m_data_dir(std::move(data_dir)), m_now(now ? std::move(now) : Now([] { return MonoClock::now(); })),
      m_data(std::move(data)) {}

// Defined here, where skills/watch.h is included, so that destroying the watcher member sees the
// complete SkillsWatcher type.
SkillStore::~SkillStore() = default;

Result<std::shared_ptr<SkillStore>> SkillStore::load(const fs::path& data_dir, Now now) {
    if (auto created = model::create_data_dir(data_dir); !created) return fail(created.error());
    const fs::path path = data_dir / "skills.json";
    auto bytes = model::read_file_if_exists(path);
    if (!bytes) return fail(bytes.error());
    // Text that is not UTF-8 cannot be read as text at all, before any JSON is looked at.
    if (*bytes && !common::is_valid_utf8(**bytes)) {
        return fail(fmt::format("Cannot read {}: stream did not contain valid UTF-8", path.string()));
    }
    // Stays at its defaults when there is no file yet, so a first start continues with empty data
    // instead of failing.
    model::SkillsFile file;
    if (*bytes) {
        auto decoded = model::decode_text<model::SkillsFile>(**bytes);
        if (!decoded) return fail(model::corrupt_message(path, decoded.error()));
        file = std::move(*decoded);
    }
    std::shared_ptr<SkillStore> store(new SkillStore(data_dir, std::move(file.items), std::move(now)));
    // Writes the file at once, so a data folder that cannot be written fails here and not at the
    // first change. The checks above return earlier, so a file that did not decode is not
    // overwritten.
    if (auto saved = store->save(); !saved) return fail(saved.error());
    return store;
}

Result<void> SkillStore::save() const {
    // Held from the copy to the rename: the file always ends with the newest state any save saw.
    std::lock_guard saving(m_save_mutex);
    model::SkillsFile file;
    file.version = 1;
    file.items = data_snapshot();
    return model::write_store(file_path(), file);
}

SkillsData SkillStore::data_snapshot() const {
    std::lock_guard lock(m_data_mutex);
    return m_data;
}

std::vector<model::ExtraRoot> SkillStore::extra_roots() const {
    std::lock_guard lock(m_data_mutex);
    return m_data.extra_roots;
}

bool SkillStore::watch_enabled() const {
    std::lock_guard lock(m_data_mutex);
    return m_data.watch_enabled;
}

model::SkillsSettings SkillStore::settings() const {
    std::lock_guard lock(m_data_mutex);
    // The link mode is not taken from the stored data; Copy is reported in every case.
    return {m_data.extra_roots, model::LinkMode::Copy, m_data.watch_enabled};
}

// `edit` runs under the data mutex, so it must not call back into methods that lock it. When
// saving fails, the caller gets the error but the edit stays in memory.
Result<void> SkillStore::change(const std::function<void(SkillsData&)>& edit, bool drop_listing) {
    {
        // The inner block releases the mutex before save, whose snapshot takes it again.
        std::lock_guard lock(m_data_mutex);
        edit(m_data);
    }
    if (drop_listing) invalidate_listing();
    return save();
}

Result<void> SkillStore::set_settings(std::vector<model::ExtraRoot> extra_roots, bool watch_enabled) {
    return change(
        [&](SkillsData& data) {
            data.extra_roots = std::move(extra_roots);
            data.watch_enabled = watch_enabled;
        },
        true);
}

std::optional<model::SkillProvenance> SkillStore::provenance(const std::string& skill_path) const {
    std::lock_guard lock(m_data_mutex);
    auto found = m_data.provenance.find(skill_path);
    if (found == m_data.provenance.end()) return std::nullopt;
    return found->second;
}

Result<void> SkillStore::set_provenance(const std::string& skill_path, model::SkillProvenance provenance) {
    return change([&](SkillsData& data) { data.provenance[skill_path] = std::move(provenance); }, true);
}

Result<void> SkillStore::remove_provenance(const std::string& skill_path) {
    return change([&](SkillsData& data) { data.provenance.erase(skill_path); }, true);
}

Result<void> SkillStore::set_updates(std::vector<model::UpdateInfo> updates) {
    return change(
        [&](SkillsData& data) {
            // Replaces the whole list, so installs absent from the new check lose their old entry.
            data.updates = std::move(updates);
            data.last_update_check = common::now_rfc3339();
        },
        false);
}

Result<void> SkillStore::clear_update(const std::string& install_id) {
    return change([&](SkillsData& data) { std::erase_if(data.updates, [&](const auto& u) { return u.install_id == install_id; }); },
                  false);
}

Result<void> SkillStore::set_catalog_refreshed_at(std::string time) {
    return change([&](SkillsData& data) { data.catalog_refreshed_at = std::move(time); }, false);
}

bool SkillStore::update_available(const std::string& install_id) const {
    std::lock_guard lock(m_data_mutex);
    // An entry alone is not enough: a check that found nothing new is stored with `changed` unset
    // and gives false.
    return std::ranges::any_of(m_data.updates, [&](const auto& u) { return u.install_id == install_id && u.changed; });
}

void SkillStore::cache_listing(SkillsListing listing) {
    auto at = m_now();
    std::lock_guard lock(m_listing_mutex);
    m_listing.emplace(std::move(listing), at);
}

std::optional<SkillsListing> SkillStore::cached_listing() const {
    auto now = m_now();
    std::lock_guard lock(m_listing_mutex);
    if (!m_listing) return std::nullopt;
    auto age = now - m_listing->second;
    // The age is cut to whole seconds, so 1.9 s counts as 1 s. An expired listing is not returned
    // but stays stored until it is replaced or invalidated.
    if (std::chrono::duration_cast<std::chrono::seconds>(age) >= kListingFresh) return std::nullopt;
    return m_listing->first;
}

void SkillStore::invalidate_listing() {
    std::lock_guard lock(m_listing_mutex);
    m_listing.reset();
}

void SkillStore::replace_watcher(std::unique_ptr<SkillsWatcher> watcher) {
    std::unique_ptr<SkillsWatcher> old;
    {
        std::lock_guard lock(m_watcher_mutex);
        old = std::move(m_watcher);
        m_watcher = std::move(watcher);
    }
    // Stopped outside the lock: stopping waits for the watcher's thread, which must never wait on us.
    old.reset();
}

bool SkillStore::watcher_needs_restart(const std::vector<SkillRoot>& roots) const {
    std::lock_guard lock(m_watcher_mutex);
    // The pointer is null when no watcher runs. The lock is held through the comparison, so
    // replace_watcher cannot destroy the watcher meanwhile.
    return watch::roots_differ(m_watcher.get(), roots);
}

bool SkillStore::has_watcher() const {
    std::lock_guard lock(m_watcher_mutex);
    return m_watcher != nullptr;
}

}  // namespace corvexa::skills
