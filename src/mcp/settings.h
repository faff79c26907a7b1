#pragma once

// The MCP settings of the workspace (mcp-settings.json in the workspace folder) and the shared store
// that holds the current value.
//
// A missing file is the default record and is not written until the first save. A save writes the
// whole record through a temporary file and only then replaces the value in memory, so a failed
// save leaves file and memory as they were. Readers take copies; the lock is held only to copy or
// to replace. Saves must not overlap (the one caller is the settings command on the command thread).

#include <filesystem>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "model/agent_records.h"

namespace corvexa::mcp {

class McpSettingsStore {
public:
    // Creates the workspace folder when missing and reads the file: "Cannot create data dir: …",
    // "Cannot read {path}: …", "Corrupt {path}: …".
    [[nodiscard]] static Result<std::shared_ptr<McpSettingsStore>> load(const std::filesystem::path& workspace);

    [[nodiscard]] model::McpSettings get() const;
    // "Cannot write {path}.tmp: …" or "Cannot save {path}: …"; the value changes only on success.
    [[nodiscard]] Result<void> save(const model::McpSettings& settings);

    [[nodiscard]] std::filesystem::path file() const { return m_dir / "mcp-settings.json"; }

    McpSettingsStore(std::filesystem::path dir, model::McpSettings settings)
        : m_dir(std::move(dir)), m_settings(settings) {}

private:
    std::filesystem::path m_dir;
    mutable std::mutex m_mutex;
    model::McpSettings m_settings;
};

}  // namespace corvexa::mcp
