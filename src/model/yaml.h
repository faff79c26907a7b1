#pragma once

// The YAML reader shared by corvexa.yml and SKILL.md frontmatter: libyaml's parser under our own value
// model. One document only (a further document is refused), a key given twice in a mapping is refused,
// plain scalars resolve by the YAML 1.2 core schema (null, booleans, integers, floats; everything else is
// a string), quoted and block scalars are strings, and the standard tags (!!str, !!int, ...) are honoured.
// Aliases are expanded, with bounds on the nodes and the bytes the copies add, checked before each copy,
// so that a small file cannot blow up ("repetition limit exceeded"). A mapping key may be a sequence or
// a mapping, but not one that holds such a key itself ("nested complex keys are not supported"): every
// node costs constant work, whatever the nesting.
//
// Messages: the parser's description and " at line L column C" (both counted from 1).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "model/json.h"

namespace corvexa::model {

struct YamlMember;

struct YamlValue {
    // Int holds every integer that fits a signed 64-bit number, Unsigned those above it up to 2^64 - 1:
    // each integer has exactly one form, so values compare by kind and field.
    enum class Kind : std::uint8_t { Null, Bool, Int, Unsigned, Float, String, Sequence, Mapping };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double number = 0;
    std::string text;  // the string, or a scalar's source text
    std::vector<YamlValue> items;
    std::vector<YamlMember> members;  // in file order
    bool tagged = false;  // carries a tag of its own ("!name"), beside the standard ones and "!"

    [[nodiscard]] bool is_string() const { return kind == Kind::String; }
    // The member whose key is the string `key`, or null.
    [[nodiscard]] const YamlValue* find(std::string_view key) const;
};

struct YamlMember {
    YamlValue key;
    YamlValue value;
};

// An empty document, or one without content, is a Null value.
[[nodiscard]] Result<YamlValue> parse_yaml(std::string_view text);
// The same, telling a text that holds no document at all (empty, or only comments and blank lines:
// none) from one whose document is null ("~", "null", a lone "---": a Null value).
[[nodiscard]] Result<std::optional<YamlValue>> parse_yaml_document(std::string_view text);

// Whether a plain (unquoted, untagged) scalar with this text reads back as that string: false for every
// text the schema takes for a null, a boolean or a number ("0x1F", ".inf", "~", ...).
[[nodiscard]] bool plain_scalar_reads_as_string(std::string_view text);

// Mappings become objects (keys as their text), sequences arrays, scalars their JSON counterparts.
[[nodiscard]] Json yaml_to_json(const YamlValue& value);

}  // namespace corvexa::model
