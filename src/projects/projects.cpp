/*
 * Keeps the registered projects and the trust records in memory and writes the affected file after
 * a change. Editing a project or command means taking the registry lock, finding the entry,
 * changing it in place and saving before the lock is released. Trust is handled afterwards under
 * its own lock: `trust_command` takes a copy of the project through `get_project`, so a caller
 * must have released the registry lock by then. The block scopes in the command methods exist for
 * that reason.
 */
#include "projects/projects.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/time.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "model/decode.h"
#include "model/store.h"

namespace corvexa::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view registry_file = "projects.json";
constexpr std::string_view trust_file = "command-trust.json";

// Text is blank when trimming leaves nothing, so a name made of spaces is refused like an empty
// one.
bool blank(std::string_view text) { return common::trim_unicode(text).empty(); }

std::string no_project(std::string_view id) { return fmt::format("No project '{}'", id); }
std::string no_command(std::string_view id) { return fmt::format("No command '{}'", id); }

}  // namespace

std::string command_process_id(std::string_view command_id) { return fmt::format("cmd:{}", command_id); }

// Both files are read into the new object before anyone else can see it, so no lock is needed
// here. If either read fails, the error is returned and the half-filled store is dropped.
Result<std::shared_ptr<ProjectStore>> ProjectStore::open(const fs::path& workspace) {
  if (auto created = model::create_data_dir(workspace); !created) return fail(created.error());
  // The constructor is private, out of reach of std::make_shared, hence the plain `new`.
  std::shared_ptr<ProjectStore> store(new ProjectStore(workspace));
  auto registry = model::read_store<model::Registry>(workspace / registry_file);
  if (!registry) return fail(registry.error());
  store->m_registry = std::move(*registry);
  auto trust = model::read_store<model::TrustStore>(workspace / trust_file);
  if (!trust) return fail(trust.error());
  store->m_trust = std::move(*trust);
  return store;
}

// Takes no lock itself: std::mutex is not recursive, and the callers already hold
// m_registry_mutex.
Result<void> ProjectStore::save_registry() const {
  return model::write_store(m_dir / registry_file, m_registry);
}

Result<void> ProjectStore::save_trust() const { return model::write_store(m_dir / trust_file, m_trust); }

// The pointer leads into the registry's vector. It is good only while the registry lock is held
// and no project is added or erased.
Project* ProjectStore::find_project(const std::string& id) {
  for (auto& project : m_registry.projects) {
    if (project.id == id) return &project;
  }
  return nullptr;
}

// The path is resolved before the lock is taken, so a slow disk does not hold up other users of
// the registry. Duplicates are found by canonical text: `/srv/./shop` and a link to `/srv/shop`
// both become `/srv/shop`, so only the first is accepted.
Result<Project> ProjectStore::add_project(const std::string& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(fs::path(path), error);
  if (error) return fail(fmt::format("Cannot open project directory '{}': {}", path, error.message()));
  if (!fs::is_directory(canonical, error)) return fail(fmt::format("'{}' is not a directory", path));
  std::string text = canonical.string();

  std::lock_guard lock(m_registry_mutex);
  for (const auto& project : m_registry.projects) {
    if (project.path == text) return fail("This directory is already registered as a project");
  }
  Project project;
  project.id = common::uuid_v4();
  project.path = text;
  // `/srv/shop` is named `shop`; a root such as `/` has no last component, so its whole path
  // serves as the name.
  project.name = canonical.has_filename() ? canonical.filename().string() : text;
  project.created_at = common::now_rfc3339();
  m_registry.projects.push_back(project);
  if (auto saved = save_registry(); !saved) return fail(saved.error());
  return project;
}

// Returns a copy, which stays usable after the lock is released; `trust_command` relies on this.
Result<Project> ProjectStore::get_project(const std::string& id) const {
  std::lock_guard lock(m_registry_mutex);
  for (const auto& project : m_registry.projects) {
    if (project.id == id) return project;
  }
  return fail(no_project(id));
}

// No canonicalising here: with `/srv/shop` stored, asking for `/srv/./shop` answers false.
bool ProjectStore::has_project_path(const std::string& path) const {
  std::lock_guard lock(m_registry_mutex);
  return std::any_of(m_registry.projects.begin(), m_registry.projects.end(),
                     [&](const Project& project) { return project.path == path; });
}

Result<void> ProjectStore::set_favorite(const std::string& id, bool favorite) {
  std::lock_guard lock(m_registry_mutex);
  Project* project = find_project(id);
  if (!project) return fail(no_project(id));
  project->favorite = favorite;
  return save_registry();
}

// The name is stored as given. `add_project` tells projects apart by path, so two of them may
// share a name.
Result<void> ProjectStore::rename_project(const std::string& id, const std::string& name) {
  std::lock_guard lock(m_registry_mutex);
  Project* project = find_project(id);
  if (!project) return fail(no_project(id));
  project->name = name;
  return save_registry();
}

Result<void> ProjectStore::remove_project(const std::string& id) {
  std::lock_guard lock(m_registry_mutex);
  auto removed = std::erase_if(m_registry.projects, [&](const Project& project) { return project.id == id; });
  if (removed == 0) return fail(no_project(id));
  // Returning here on a failed save leaves the trust records untouched.
  if (auto saved = save_registry(); !saved) return saved;
  // Taken while the registry lock is still held. Code that needs both must keep this order, or two
  // threads could each wait for the other's lock.
  std::lock_guard trust_lock(m_trust_mutex);
  m_trust.entries.erase(id);
  return save_trust();
}

// The caller's id and source are overwritten, so whatever it put there has no effect. Names are
// compared exactly within the project: `Build` and `build` can exist side by side.
Result<CommandDefinition> ProjectStore::add_command(const std::string& project_id, CommandDefinition definition,
                                                    CommandSource source, Trust trust) {
  definition.id = common::uuid_v4();
  definition.source = source;
  if (blank(definition.name) || blank(definition.command)) return fail("Command name and command line are required");
  {
    std::lock_guard lock(m_registry_mutex);
    Project* project = find_project(project_id);
    if (!project) return fail(no_project(project_id));
    for (const auto& existing : project->commands) {
      if (existing.name == definition.name) return fail(fmt::format("A command named '{}' already exists", definition.name));
    }
    project->commands.push_back(definition);
    if (auto saved = save_registry(); !saved) return fail(saved.error());
  }
  // Runs after the registry lock is released, because `trust_command` locks it again through
  // `get_project`. The command is already stored by now, so an error from here does not take it
  // back out.
  if (trust == Trust::Yes) {
    if (auto trusted = trust_command(project_id, definition.id); !trusted) return fail(trusted.error());
  }
  return definition;
}

// Replaces the whole stored definition except its source. For a corvexa command the trust record
// is left alone: a new name keeps it trusted, while a new command line no longer matches the
// recorded fingerprint.
Result<CommandDefinition> ProjectStore::update_command(const std::string& project_id,
                                                       const CommandDefinition& definition) {
  CommandDefinition stored;
  {
    std::lock_guard lock(m_registry_mutex);
    Project* project = find_project(project_id);
    if (!project) return fail(no_project(project_id));
    auto it = std::find_if(project->commands.begin(), project->commands.end(),
                           [&](const CommandDefinition& command) { return command.id == definition.id; });
    if (it == project->commands.end()) return fail(no_command(definition.id));
    // Read before the assignment below, which overwrites the source with whatever the caller sent.
    CommandSource kept = it->source;
    *it = definition;
    it->source = kept;
    stored = *it;
    if (auto saved = save_registry(); !saved) return fail(saved.error());
  }
  // An edit from the page re-trusts what the user just wrote, except for a corvexa command: its
  // definition comes from the file, so a changed line there still needs a review.
  if (stored.source != CommandSource::Corvexa) {
    if (auto trusted = trust_command(project_id, stored.id); !trusted) return fail(trusted.error());
  }
  return stored;
}

// With `Trust::No` the earlier trust record stays, so the command remains trusted only if its
// command line, folder and environment still give the recorded fingerprint.
Result<CommandDefinition> ProjectStore::update_command_with_trust(const std::string& project_id,
                                                                  const CommandDefinition& definition, Trust trust) {
  CommandDefinition stored;
  {
    std::lock_guard lock(m_registry_mutex);
    Project* project = find_project(project_id);
    if (!project) return fail(no_project(project_id));
    for (const auto& other : project->commands) {
      // The command's own entry is skipped, so an edit that keeps the name is not refused as a
      // duplicate.
      if (other.id != definition.id && other.name == definition.name) {
        return fail(fmt::format("A command named '{}' already exists", definition.name));
      }
    }
    auto it = std::find_if(project->commands.begin(), project->commands.end(),
                           [&](const CommandDefinition& command) { return command.id == definition.id; });
    if (it == project->commands.end()) return fail(no_command(definition.id));
    // A corvexa command stays one; a command from any other source is marked as the agent's from
    // this edit on.
    CommandSource source = it->source == CommandSource::Corvexa ? CommandSource::Corvexa : CommandSource::Agent;
    *it = definition;
    it->source = source;
    stored = *it;
    if (auto saved = save_registry(); !saved) return fail(saved.error());
  }
  if (trust == Trust::Yes) {
    if (auto trusted = trust_command(project_id, stored.id); !trusted) return fail(trusted.error());
  }
  return stored;
}

Result<void> ProjectStore::delete_command(const std::string& project_id, const std::string& command_id) {
  {
    std::lock_guard lock(m_registry_mutex);
    Project* project = find_project(project_id);
    if (!project) return fail(no_project(project_id));
    auto removed = std::erase_if(project->commands, [&](const CommandDefinition& c) { return c.id == command_id; });
    if (removed == 0) return fail(no_command(command_id));
    if (auto saved = save_registry(); !saved) return saved;
  }
  // Reached only once the registry without the command has been saved, and with the registry lock
  // released.
  return forget_trust(project_id, command_id);
}

// Works on a copy taken before the trust lock. If an edit changes the command line in between, the
// fingerprint of the old definition is recorded, which does not match the new one, so the new line
// is not trusted by accident.
Result<void> ProjectStore::trust_command(const std::string& project_id, const std::string& command_id,
                                         const std::optional<std::string>& expected_fingerprint) {
  auto project = get_project(project_id);
  if (!project) return fail(project.error());
  auto it = std::find_if(project->commands.begin(), project->commands.end(),
                         [&](const CommandDefinition& command) { return command.id == command_id; });
  if (it == project->commands.end()) return fail(no_command(command_id));
  std::lock_guard lock(m_trust_mutex);
  // The same value is compared and then recorded, so what is trusted is exactly what was checked.
  std::string fingerprint = command_fingerprint(*it);
  if (expected_fingerprint && *expected_fingerprint != fingerprint) {
    return fail(fmt::format("Command '{}' changed since it was shown. Review it again before trusting it.", it->name));
  }
  // Creates the project's map at its first trusted command and replaces an earlier fingerprint of
  // the same command.
  m_trust.entries[project_id][command_id] = fingerprint;
  return save_trust();
}

Result<void> ProjectStore::forget_trust(const std::string& project_id, const std::string& command_id) {
  std::lock_guard lock(m_trust_mutex);
  // Uses `find` rather than `[]`, so forgetting an unknown project adds no empty entry. A missing
  // record is not an error.
  if (auto it = m_trust.entries.find(project_id); it != m_trust.entries.end()) it->second.erase(command_id);
  return save_trust();
}

// The fingerprint comes from the definition passed in, not from the registry, so pass the one
// about to be used. With `npm test` recorded, the same id with `npm test -- --ci` answers false.
bool ProjectStore::is_trusted(const std::string& project_id, const CommandDefinition& definition) const {
  std::lock_guard lock(m_trust_mutex);
  auto project = m_trust.entries.find(project_id);
  if (project == m_trust.entries.end()) return false;
  auto entry = project->second.find(definition.id);
  return entry != project->second.end() && entry->second == command_fingerprint(definition);
}

}  // namespace corvexa::projects
