#pragma once

// SKILL.md frontmatter: the YAML block between two fence lines at the top of the file.
//
// Reading (`parse`) finds the block (a byte-order mark first is skipped, fence lines may end in
// carriage returns, a block may close with "..."), parses it into an ordered mapping and condenses
// it into the summary the listing sends to the page: the portable keys, the Claude-only keys and
// every other key. It never fails; a problem comes back as an error text beside an empty summary.
//
// Editing (`apply_changes`) rewrites only the lines of the keys it is asked to change and keeps
// every other byte (comments, blank lines, quoting, line endings). The result is parsed again and
// must mean exactly what was asked: every untouched key keeps its value, every set key reads back
// as the requested value. Otherwise the edit is refused and nothing is returned.
//
// Every function is pure; any thread may call them.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/json.h"
#include "model/skill_records.h"
#include "model/yaml.h"
#include "skills/error.h"

namespace corvexa::skills::frontmatter {

using model::Json;
using model::YamlValue;

struct SkillFrontmatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> license;
    std::optional<std::string> compatibility;
    std::optional<std::vector<std::string>> allowed_tools;
    std::optional<std::map<std::string, std::string>> metadata;
    std::map<std::string, Json> claude;
    std::map<std::string, Json> unknown;

    bool operator==(const SkillFrontmatter&) const = default;
};

// Keys in field order; absent fields and empty `claude` / `unknown` maps left out.
[[nodiscard]] Json to_json(const SkillFrontmatter& frontmatter);

struct ParsedSkillMd {
    SkillFrontmatter frontmatter;
    std::optional<std::string> error;
    std::size_t block_start = 0;
    std::size_t block_end = 0;
    std::size_t body_start = 0;
};

[[nodiscard]] bool is_claude_only_key(std::string_view key);

[[nodiscard]] ParsedSkillMd parse(std::string_view text);
// The block's mapping as the YAML reader gives it (empty without a block or with blank content),
// or frontmatter-parse.
[[nodiscard]] SkillResult<YamlValue> parse_mapping(std::string_view text);

struct Block {
    std::size_t content_start = 0;
    std::size_t closing_start = 0;
};
// On a text that starts after the byte-order mark.
[[nodiscard]] std::optional<Block> find_block(std::string_view text);
// The line from `at` up to its line feed (not included), and where the next line starts.
[[nodiscard]] std::pair<std::string_view, std::size_t> next_line(std::string_view text, std::size_t at);

[[nodiscard]] std::optional<std::string> scalar_text(const YamlValue& value);
[[nodiscard]] std::optional<std::string> value_text(const YamlValue& value);
[[nodiscard]] Json yaml_to_json(const YamlValue& value);

// ---- editing ----

// The records of model/skill_records.h, decoded from the page's `changes` by the shared decoder.
using model::FrontmatterChange;
using model::RemoveChange;
using model::RenameKeyChange;
using model::SetChange;

[[nodiscard]] std::vector<std::string> touched_keys(const FrontmatterChange& change);

[[nodiscard]] SkillResult<std::string> apply_changes(std::string_view text, const std::vector<FrontmatterChange>& changes);
[[nodiscard]] std::string replace_body(std::string_view text, std::string_view body);

[[nodiscard]] std::optional<std::string> key_line(std::string_view line);
[[nodiscard]] std::optional<std::pair<std::string, std::size_t>> read_quoted(std::string_view line);
[[nodiscard]] bool is_plain_scalar(std::string_view text);
[[nodiscard]] std::string double_quoted(std::string_view text);
[[nodiscard]] std::optional<std::string> render_scalar(const Json& value);

// ---- YAML values ----

// Null, booleans, integers and floats (a NaN equals nothing), strings, sequences in order, mappings
// as sets of entries.
[[nodiscard]] bool yaml_equal(const YamlValue& a, const YamlValue& b);
[[nodiscard]] SkillResult<YamlValue> json_to_yaml(const Json& value);
// A JSON value as block YAML (plain scalars where they read back the same, double quotes
// otherwise), ending with a line feed.
[[nodiscard]] std::string json_to_yaml_text(const Json& value);

// The writer of the skill templates: one "key: value" line per field, nested records indented by two
// spaces; texts plain where that reads back as the same text, single-quoted otherwise, literal
// blocks for texts with line breaks.
struct TemplateField {
    std::string key;
    std::variant<std::string, bool, std::vector<TemplateField>> value;
};
[[nodiscard]] std::string template_yaml(const std::vector<TemplateField>& fields);

}  // namespace corvexa::skills::frontmatter
