// The corvexa.yml import: the file's processes become the project's "corvexa" commands, kept in
// step by name. Nothing is trusted by an import.

#include <fmt/format.h>


#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/time.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "model/corvexa_file.h"
#include "model/decode.h"
#include "model/store.h"
#include "os/bounded_read.h"
#include "projects/projects.h"

namespace corvexa::projects {

namespace fs = std::filesystem;

Json to_json(const CorvexaSyncReport& report) {
  Json out = Json::object();
  out["added"] = report.added;
  out["updated"] = report.updated;
  out["removed"] = report.removed;
  out["unchanged"] = report.unchanged;
  out["removedProcessIds"] = report.removed_process_ids;
  return out;
}

// The first error of the reader fails the whole parse, so a caller never gets a partial list.
Result<std::vector<ImportedProcess>> parse_corvexa_file(std::string_view text) {
  auto file = model::read_corvexa_file(text);
  if (!file) return fail(file.error());
  std::vector<ImportedProcess> out;
  for (const auto& [name, process] : file->processes) {
    ImportedProcess imported;
    imported.name = name;
    imported.command = process.command;
    imported.cwd = process.cwd;
    imported.env = std::map<std::string, std::string>(process.env.begin(), process.env.end());
    // An entry that sets neither flag starts with its project and is not restarted after a crash.
    imported.auto_start = process.auto_start.value_or(true);
    imported.auto_restart = process.auto_restart.value_or(false);
    imported.restart_when_changed = process.restart_when_changed;
    out.push_back(std::move(imported));
  }
  return out;
}

// Has three outcomes: the text, an empty optional when there is no usable file, and an error. The
// sync treats the middle one as "no commands wanted", so a read failure must stay an error, or it
// would remove every imported command.
Result<std::optional<std::string>> read_corvexa_bytes(const fs::path& file) {
  auto bytes = os::read_file(file, model::kMaxCorvexaFileSize, os::FollowLinks::No);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Anything but a regular file or a link in its place (a folder, a pipe) counts as no file, as it
  // always has; a link is refused rather than followed out of the project.
  using enum os::ReadFailure;
  if (auto kind = bytes.error().kind; kind == Missing || kind == Directory || kind == NotRegular) {
    return std::optional<std::string>{};
  }
  return fail(fmt::format("Cannot read {}: {}", file.string(), bytes.error().text()));
}

namespace {

// The caller chooses the id: a new one for an added command, the existing one for an updated
// command.
CommandDefinition definition_of(const ImportedProcess& process, std::string id) {
  CommandDefinition definition;
  definition.id = std::move(id);
  definition.name = process.name;
  definition.command = process.command;
  definition.cwd = process.cwd;
  definition.env = {process.env.begin(), process.env.end()};
  definition.auto_start = process.auto_start;
  definition.auto_restart = process.auto_restart;
  definition.restart_when_changed = process.restart_when_changed;
  definition.source = CommandSource::Corvexa;
  return definition;
}

// The environments are compared as sorted maps, so A=1,B=2 equals B=2,A=1. Id, name and source are
// left out because the sync only compares a pair that already agrees on them.
bool same_fields(const CommandDefinition& a, const CommandDefinition& b) {
  std::map<std::string, std::string> env_a(a.env.begin(), a.env.end());
  std::map<std::string, std::string> env_b(b.env.begin(), b.env.end());
  return a.command == b.command && a.cwd == b.cwd && env_a == env_b && a.auto_start == b.auto_start &&
         a.auto_restart == b.auto_restart && a.restart_when_changed == b.restart_when_changed;
}

}  // namespace

// Matches file and store by name. With a and b stored from an earlier import, and a file holding a
// changed b and a new c, the report lists a as removed, b as updated and c as added.
Result<CorvexaSyncReport> ProjectStore::sync_corvexa(const std::string& project_id) {
  auto project = get_project(project_id);
  if (!project) return fail(project.error());

  // Read and parse without any lock: an invalid file changes nothing.
  fs::path file = fs::path(project->path) / "corvexa.yml";
  std::vector<ImportedProcess> processes;
  std::optional<std::string> digest;
  auto bytes = read_corvexa_bytes(file);
  if (!bytes) return fail(bytes.error());
  // Without a file the list stays empty and the digest unset, so the steps below remove every
  // imported command and clear the sync record.
  if (*bytes) {
    auto parsed = parse_corvexa_file(**bytes);
    if (!parsed) return fail(parsed.error());
    processes = std::move(*parsed);
    digest = sha256_hex(**bytes);
  }

  CorvexaSyncReport report;
  std::vector<std::string> forgotten;
  {
    std::lock_guard lock(m_registry_mutex);
    // The project is looked up again because it may have been removed since the unlocked lookup
    // above.
    Project* stored = find_project(project_id);
    if (!stored) return fail(fmt::format("No project '{}'", project_id));
    // Names in both directions through an index: the work under the lock stays linear in the number
    // of commands.
    std::unordered_set<std::string_view> in_file;
    // The set holds views of the names in `processes`, so that vector must stay unchanged while
    // the set is in use.
    in_file.reserve(processes.size());
    for (const auto& process : processes) in_file.insert(process.name);
    // Commands from other sources stay, even when the file lacks their name. The erasing has to
    // come before the index below is built, since it shifts the positions of the commands that
    // remain.
    std::erase_if(stored->commands, [&](const CommandDefinition& command) {
      if (command.source != CommandSource::Corvexa || in_file.contains(command.name)) return false;
      report.removed.push_back(command.name);
      report.removed_process_ids.push_back(command_process_id(command.id));
      forgotten.push_back(command.id);
      return true;
    });
    std::unordered_map<std::string, std::size_t> imported;
    // Positions are stored rather than pointers, because the push_back below may move the whole
    // vector. If two imported commands share a name, the first one is the one matched.
    for (std::size_t i = 0; i < stored->commands.size(); ++i) {
      if (stored->commands[i].source == CommandSource::Corvexa) imported.try_emplace(stored->commands[i].name, i);
    }
    for (const auto& process : processes) {
      auto found = imported.find(process.name);
      if (found == imported.end()) {
        stored->commands.push_back(definition_of(process, common::uuid_v4()));
        report.added.push_back(process.name);
        continue;
      }
      CommandDefinition& existing = stored->commands[found->second];
      // Keeping the id keeps the process id derived from it, so a process that is already running
      // still belongs to the updated command.
      CommandDefinition candidate = definition_of(process, existing.id);
      if (same_fields(candidate, existing)) {
        ++report.unchanged;
      } else {
        existing = std::move(candidate);
        report.updated.push_back(process.name);
      }
    }
    if (digest) {
      stored->corvexa_sync = model::CorvexaSyncInfo{*digest, common::now_rfc3339()};
    } else {
      stored->corvexa_sync.reset();
    }
    if (auto saved = save_registry(); !saved) return fail(saved.error());
  }
  // Runs after the lock is released and only once the registry was saved: a failed save returns
  // earlier and leaves the trust entries alone.
  for (const auto& command_id : forgotten) {
    if (auto forgot = forget_trust(project_id, command_id); !forgot) return fail(forgot.error());
  }
  return report;
}

}  // namespace corvexa::projects
