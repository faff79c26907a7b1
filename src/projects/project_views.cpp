// Views of projects and commands, built fresh from the disk at every call, and the fingerprints
// and digests they compare.

#include <openssl/evp.h>

#include <system_error>

#include "common/utf8.h"
#include "model/decode.h"
#include "os/bounded_read.h"
#include "projects/projects.h"

namespace corvexa::projects {

namespace fs = std::filesystem;

namespace {

// A HEAD file holds a ref name or a commit id; anything longer is not one.
constexpr std::uint64_t kMaxHeadBytes = 4096;

bool regular_file_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

Json command_view(const CommandDefinition& command, bool trusted) {
  Json view = model::encode(command);
  view["trusted"] = trusted;
  view["processId"] = command_process_id(command.id);
  return view;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

std::string command_fingerprint(const CommandDefinition& definition) {
  std::string bytes = definition.command;
  bytes.push_back('\0');
  if (definition.cwd) bytes += *definition.cwd;
  bytes.push_back('\0');
  // std::map orders names by byte, so a name that is a prefix of another comes first.
  std::map<std::string, std::string> env(definition.env.begin(), definition.env.end());
  for (const auto& [name, value] : env) {
    bytes += name;
    bytes.push_back('\x01');
    bytes += value;
    bytes.push_back('\x01');
  }
  return sha256_hex(bytes);
}

std::optional<std::string> git_branch(const fs::path& folder) {
  // Bounded and never blocking: a HEAD that is a FIFO, a link to /dev/zero or a huge file gives no
  // branch at once instead of holding up every listing.
  auto head = os::read_file(folder / ".git" / "HEAD", kMaxHeadBytes, os::FollowLinks::No);
  if (!head || !common::is_valid_utf8(*head)) return std::nullopt;
  std::string_view text = *head;
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  constexpr std::string_view prefix = "ref: refs/heads/";
  if (text.size() > prefix.size() && text.starts_with(prefix)) return std::string(text.substr(prefix.size()));
  if (text.size() >= 8) {
    // Eight characters, not bytes, so a multi-byte character is never cut.
    std::size_t end = 0;
    for (int count = 0; count < 8 && end < text.size(); ++count) {
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
  }
  return std::nullopt;
}

Json ProjectStore::project_view(const Project& project) const {
  std::error_code error;
  fs::path folder(project.path);
  bool dir_missing = !fs::is_directory(folder, error);
  fs::path corvexa = folder / "corvexa.yml";
  bool corvexa_present = regular_file_exists(corvexa);
  bool corvexa_changed;
  if (corvexa_present) {
    // A file the import would refuse (a link, too large) shows as unchanged, as an unreadable one
    // always has.
    auto bytes = read_corvexa_bytes(corvexa);
    corvexa_changed = bytes && *bytes &&
                      !(project.corvexa_sync && project.corvexa_sync->last_imported_hash == sha256_hex(**bytes));
  } else {
    corvexa_changed = project.corvexa_sync.has_value();
  }
  auto branch = git_branch(folder);

  Json commands = Json::array();
  {
    std::lock_guard lock(m_trust_mutex);
    const std::map<std::string, std::string>* trusted = nullptr;
    if (auto it = m_trust.entries.find(project.id); it != m_trust.entries.end()) trusted = &it->second;
    for (const auto& command : project.commands) {
      bool is_trusted = false;
      if (trusted) {
        auto entry = trusted->find(command.id);
        is_trusted = entry != trusted->end() && entry->second == command_fingerprint(command);
      }
      commands.push_back(command_view(command, is_trusted));
    }
  }

  Json view = Json::object();
  view["id"] = project.id;
  view["path"] = project.path;
  view["name"] = project.name;
  view["createdAt"] = project.created_at;
  view["favorite"] = project.favorite;
  view["dirMissing"] = dir_missing;
  view["corvexaPresent"] = corvexa_present;
  view["corvexaChanged"] = corvexa_changed;
  if (branch) view["branch"] = *branch;
  view["commands"] = std::move(commands);
  view["corvexaSync"] = project.corvexa_sync ? model::encode(*project.corvexa_sync) : Json(nullptr);
  return view;
}

Json ProjectStore::list_projects() const {
  std::vector<Project> copy;
  {
    std::lock_guard lock(m_registry_mutex);
    copy = m_registry.projects;
  }
  Json out = Json::array();
  for (const auto& project : copy) out.push_back(project_view(project));
  return out;
}

}  // namespace corvexa::projects
