/*
 * Turns the bytes of a corvexa.yml into a list of named processes or a single error message.
 * read_corvexa_file repairs the encoding, parses the YAML and checks the shape from the top down,
 * then hands each entry's value to decode_corvexa_process. That takes a bare string as the command
 * and passes anything else to read_full. The inner steps report only failure or a fixed reason;
 * the outer one adds the prefix and the process name.
 */
#include "model/corvexa_file.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace corvexa::model {

namespace {

// How much of the file's own text a message quotes.
constexpr std::size_t kQuotedTextCodePoints = 80;

// Fills `out` member by member and stops at the first value of the wrong kind, so after false it
// may be half filled and must be dropped, as decode_corvexa_process does. Keys that are not
// strings or not known here are skipped without an error.
bool read_full(const YamlValue& value, CorvexaProcess& out) {
    if (value.kind != YamlValue::Kind::Mapping)
        return false;
    bool has_command = false;
    for (const auto& [key, member] : value.members) {
        if (!key.is_string())
            continue;
        const std::string& name = key.text;
        if (name == "command") {
            if (!member.is_string())
                return false;
            // An empty string passes too: only the kind is checked. A `command:` with no value is
            // null and fails above.
            out.command = member.text;
            has_command = true;
        } else if (name == "cwd") {
            if (member.kind == YamlValue::Kind::Null)
                out.cwd.reset();
            else if (member.is_string())
                out.cwd = member.text;
            else
                return false;
        } else if (name == "env") {
            // Unlike `cwd`, a null `env` is refused, and one value that is not a string, such as
            // PORT: 3000, rejects the whole process.
            if (member.kind != YamlValue::Kind::Mapping)
                return false;
            for (const auto& [env_key, env_value] : member.members) {
                if (!env_key.is_string() || !env_value.is_string())
                    return false;
                out.env.insert_or_assign(env_key.text, env_value.text);
            }
        } else if (name == "auto_start" || name == "auto_restart") {
            // Null clears the flag to none, which keeps "not given" apart from an explicit false.
            auto& target = name == "auto_start" ? out.auto_start : out.auto_restart;
            if (member.kind == YamlValue::Kind::Null)
                target.reset();
            else if (member.kind == YamlValue::Kind::Bool)
                target = member.boolean;
            else
                return false;
        } else if (name == "restart_when_changed") {
            if (member.kind != YamlValue::Kind::Sequence)
                return false;
            for (const auto& pattern : member.items) {
                if (!pattern.is_string())
                    return false;
                out.restart_when_changed.push_back(pattern.text);
            }
        }
    }
    return has_command;
}

// The kind of value found where another was expected; a structure is never converted just to be named,
// and of text only a short excerpt is quoted.
std::string describe_yaml(const YamlValue& value) {
    if (value.kind == YamlValue::Kind::Sequence)
        return "sequence";
    if (value.kind == YamlValue::Kind::Mapping)
        return "map";
    // Cut before the Json is built, so a long text is never copied whole. The text web comes out
    // as string "web".
    if (value.kind == YamlValue::Kind::String)
        return describe_found(Json(common::excerpt(value.text, kQuotedTextCodePoints)));
    return describe_found(yaml_to_json(value));
}

}  // namespace

Result<CorvexaProcess> decode_corvexa_process(const YamlValue& value) {
    CorvexaProcess process;
    if (value.is_string()) {
        process.command = value.text;
        return process;
    }
    if (read_full(value, process))
        return process;
    return fail(std::string(kUntaggedCorvexaProcess));
}

Result<CorvexaFile> read_corvexa_file(std::string_view text) {
    // Declared outside the `if` because `text` may point into it until parsing is done.
    std::string repaired;
    if (!common::is_valid_utf8(text)) {
        repaired = common::utf8_lossy(text);
        text = repaired;
    }
    auto document = parse_yaml(text);
    if (!document)
        return fail(fmt::format("Invalid corvexa.yml: {}", document.error()));
    CorvexaFile file;
    // A null document is a project with no processes, not an error.
    if (document->kind == YamlValue::Kind::Null)
        return file;
    if (document->kind != YamlValue::Kind::Mapping)
        return fail(fmt::format("Invalid corvexa.yml: invalid type: {}, expected struct CorvexaFile",
                                describe_yaml(*document)));
    // Other top-level keys are ignored.
    const YamlValue* processes = document->find("processes");
    if (processes == nullptr || processes->kind == YamlValue::Kind::Null)
        return file;
    if (processes->kind != YamlValue::Kind::Mapping)
        return fail(fmt::format("Invalid corvexa.yml: processes: invalid type: {}, expected a map",
                                describe_yaml(*processes)));
    for (const auto& [key, value] : processes->members) {
        if (!key.is_string())
            return fail(std::string("Invalid corvexa.yml: process names must be strings"));
        // A name is shown in lists, tab titles and terminals: an escape or a line break in it would
        // act there instead of being read.
        if (common::has_control_character(key.text))
            return fail(fmt::format("Invalid corvexa.yml: process name '{}' contains a control character",
                                    common::excerpt(common::escaped_controls(key.text), kQuotedTextCodePoints)));
        auto process = decode_corvexa_process(value);
        if (!process)
            return fail(fmt::format("Invalid corvexa.yml process '{}': {}",
                                    common::excerpt(key.text, kQuotedTextCodePoints), process.error()));
        // The name is copied because the document is const; the process is a local and can be
        // moved.
        file.processes.push_back({key.text, std::move(*process)});
    }
    return file;
}

}  // namespace corvexa::model
