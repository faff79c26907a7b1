#pragma once

// The project registry and the command trust store, and what is built on them: the views the
// page receives and the corvexa.yml import. Starting and stopping is project_runs.h.
//
// `ProjectStore` owns projects.json and command-trust.json in the workspace folder. Both are read
// once at `open`; every change is made in memory and the affected file is then written whole
// (through a temporary file, fsync, rename), so the file always holds a state that existed. A
// failed save keeps the change in memory; the next successful save writes it.
//
// Trust: a command runs only while the SHA-256 fingerprint of its command line, working folder
// and environment equals the fingerprint recorded when the user trusted it. Any change of those
// three fields makes it untrusted again; name, flags and patterns do not. Imports never trust.
//
// Locks: one for the registry, one for the trust store. Where both are held (removing a project)
// the registry lock is taken first; views and trust checks take only the trust lock. No lock is
// held while the process manager is called.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/project_records.h"

namespace corvexa::projects {

using Json = nlohmann::ordered_json;
using model::CommandDefinition;
using model::CommandSource;
using model::Project;

// "cmd:" followed by the command id: the one process record a command runs under.
[[nodiscard]] std::string command_process_id(std::string_view command_id);

// Lower-case hex SHA-256 of: command, 0x00, cwd (nothing when none), 0x00, then for each env entry
// in byte order of the names: name, 0x01, value, 0x01.
[[nodiscard]] std::string command_fingerprint(const CommandDefinition& definition);

// Lower-case hex SHA-256 of bytes.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// The checked-out branch read from <folder>/.git/HEAD, or the first 8 characters of a detached
// head; none when HEAD cannot be read or is shorter than 8 bytes.
[[nodiscard]] std::optional<std::string> git_branch(const std::filesystem::path& folder);

struct CorvexaSyncReport {
  std::vector<std::string> added;
  std::vector<std::string> updated;
  std::vector<std::string> removed;
  std::uint64_t unchanged = 0;
  std::vector<std::string> removed_process_ids;
};
[[nodiscard]] Json to_json(const CorvexaSyncReport& report);

// One process of corvexa.yml with its defaults filled in.
struct ImportedProcess {
  std::string name;
  std::string command;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  bool auto_start = true;
  bool auto_restart = false;
  std::vector<std::string> restart_when_changed;
};

// Reads the text of a corvexa.yml; the first invalid entry fails the whole file.
[[nodiscard]] Result<std::vector<ImportedProcess>> parse_corvexa_file(std::string_view text);

// The bytes of a project's corvexa.yml, none when there is no such file: read without following a
// link and at most model::kMaxCorvexaFileSize ("Cannot read {path}: {reason}").
[[nodiscard]] Result<std::optional<std::string>> read_corvexa_bytes(const std::filesystem::path& file);

enum class Trust { No, Yes };

class ProjectStore {
 public:
  // Creates the workspace folder when missing; a missing file is an empty store (version 0).
  [[nodiscard]] static Result<std::shared_ptr<ProjectStore>> open(const std::filesystem::path& workspace);

  [[nodiscard]] Result<Project> add_project(const std::string& path);
  [[nodiscard]] Result<Project> get_project(const std::string& id) const;
  // Whether `path` is, as text, the path of a registered project.
  [[nodiscard]] bool has_project_path(const std::string& path) const;
  [[nodiscard]] Result<void> set_favorite(const std::string& id, bool favorite);
  [[nodiscard]] Result<void> rename_project(const std::string& id, const std::string& name);
  [[nodiscard]] Result<void> remove_project(const std::string& id);

  // Views: the stored project plus what the disk says now (folder present, corvexa.yml present and
  // changed since the last import, git branch) and each command's trust state.
  [[nodiscard]] Json project_view(const Project& project) const;
  [[nodiscard]] Json list_projects() const;

  [[nodiscard]] Result<CommandDefinition> add_command(const std::string& project_id, CommandDefinition definition,
                                                      CommandSource source, Trust trust);
  [[nodiscard]] Result<CommandDefinition> update_command(const std::string& project_id,
                                                         const CommandDefinition& definition);
  [[nodiscard]] Result<CommandDefinition> update_command_with_trust(const std::string& project_id,
                                                                    const CommandDefinition& definition, Trust trust);
  [[nodiscard]] Result<void> delete_command(const std::string& project_id, const std::string& command_id);
  // Trusts the stored definition. With `expected_fingerprint`, only when the stored definition
  // still has that fingerprint: the user trusts what was shown, not what may have replaced it.
  [[nodiscard]] Result<void> trust_command(const std::string& project_id, const std::string& command_id,
                                           const std::optional<std::string>& expected_fingerprint = std::nullopt);
  [[nodiscard]] Result<void> forget_trust(const std::string& project_id, const std::string& command_id);
  [[nodiscard]] bool is_trusted(const std::string& project_id, const CommandDefinition& definition) const;

  // Brings the project's corvexa commands in line with its corvexa.yml (absent file: none).
  [[nodiscard]] Result<CorvexaSyncReport> sync_corvexa(const std::string& project_id);

  [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }

 private:
  explicit ProjectStore(std::filesystem::path dir) : m_dir(std::move(dir)) {}
  [[nodiscard]] Result<void> save_registry() const;  // registry lock held
  [[nodiscard]] Result<void> save_trust() const;     // trust lock held
  Project* find_project(const std::string& id);      // registry lock held

  std::filesystem::path m_dir;
  mutable std::mutex m_registry_mutex;
  model::Registry m_registry;
  mutable std::mutex m_trust_mutex;
  model::TrustStore m_trust;
};

}  // namespace corvexa::projects
