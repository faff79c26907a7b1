#pragma once

// A project's corvexa.yml: `processes`, a mapping from process name to process, in file order. A process
// is either a string (the command line) or a mapping with `command` (required), `cwd`, `env`,
// `auto_start`, `auto_restart` and `restart_when_changed`; text must be YAML strings (an unquoted 3000 is
// a number and not accepted).
//
// Messages (whole texts): "Invalid corvexa.yml: {YAML problem}", "Invalid corvexa.yml: process names must
// be strings" and "Invalid corvexa.yml process '{name}': data did not match any variant of untagged enum
// CorvexaProcess". The first invalid entry ends the reading. Text of the file that a message quotes (a
// name, a string found where a map was expected) is cut to a short excerpt ending in "…".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "model/yaml.h"

namespace corvexa::model {

// One process as written; the import fills the defaults (auto_start none means true, auto_restart none
// means false; the string form has neither).
struct CorvexaProcess {
    std::string command;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    std::optional<bool> auto_start;
    std::optional<bool> auto_restart;
    std::vector<std::string> restart_when_changed;

    bool operator==(const CorvexaProcess&) const = default;
};

struct CorvexaEntry {
    std::string name;
    CorvexaProcess process;

    bool operator==(const CorvexaEntry&) const = default;
};

struct CorvexaFile {
    std::vector<CorvexaEntry> processes;  // in file order

    bool operator==(const CorvexaFile&) const = default;
};

// A corvexa.yml larger than this is refused before it is read; real ones are a few kilobytes.
inline constexpr std::uintmax_t kMaxCorvexaFileSize = 256u << 10;

inline constexpr std::string_view kUntaggedCorvexaProcess =
    "data did not match any variant of untagged enum CorvexaProcess";

// The reason text alone (kUntaggedCorvexaProcess) when the value fits neither form.
[[nodiscard]] Result<CorvexaProcess> decode_corvexa_process(const YamlValue& value);

// `text` is the file's bytes; invalid UTF-8 is replaced before parsing.
[[nodiscard]] Result<CorvexaFile> read_corvexa_file(std::string_view text);

}  // namespace corvexa::model
