/*
 * Reads the settings from disk once, in load; get then answers from memory, so a later edit of the
 * file goes unseen and the next successful save overwrites it.
 */
#include "mcp/settings.h"

#include "model/store.h"

namespace corvexa::mcp {

Result<std::shared_ptr<McpSettingsStore>> McpSettingsStore::load(const std::filesystem::path& workspace) {
    if (auto created = model::create_data_dir(workspace); !created) return fail(created.error());
    auto settings = model::read_store<model::McpSettings>(workspace / "mcp-settings.json");
    if (!settings) return fail(settings.error());
    return std::make_shared<McpSettingsStore>(workspace, *settings);
}

model::McpSettings McpSettingsStore::get() const {
    std::lock_guard lock(m_mutex);
    return m_settings;
}

Result<void> McpSettingsStore::save(const model::McpSettings& settings) {
    // The write runs outside the lock, so get does not wait for the disk; two overlapping saves
    // could therefore leave file and memory with different values.
    if (auto written = model::write_store(file(), settings); !written) return fail(written.error());
    std::lock_guard lock(m_mutex);
    m_settings = settings;
    return {};
}

}  // namespace corvexa::mcp
