#pragma once

// The user's home folder and the folder Codex keeps its settings in, read from the environment at
// each call, so that skills, shells, the activity engine and the agent integrations agree on them.
//
// The home folder is HOME when it is set, valid UTF-8 and not empty, else the account's home folder
// from the password database, else the empty path: nothing is ever placed under "/" or the current
// folder for want of a home. The Codex folder is CODEX_HOME when it is set, valid UTF-8 and not
// empty (Codex reads nothing else then), else the home folder joined with ".codex", and empty when
// neither is known.

#include <filesystem>
#include <optional>
#include <string>

namespace corvexa::os {

[[nodiscard]] std::filesystem::path home_folder();
[[nodiscard]] std::filesystem::path codex_folder(const std::filesystem::path& home);

// The same rules over given values (none: the variable is not set, or there is no account entry).
[[nodiscard]] std::filesystem::path home_folder_from(const std::optional<std::string>& variable,
                                                     const std::optional<std::string>& account_home);
[[nodiscard]] std::filesystem::path codex_folder_from(const std::optional<std::string>& variable,
                                                      const std::filesystem::path& home);

}  // namespace corvexa::os
