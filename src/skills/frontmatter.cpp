/*
 * Reads the YAML block between "---" lines at the top of a skill file into typed fields, and edits
 * that block as lines of text, so that lines of other keys are carried over and not rendered
 * again. Reading finds the block, hands its content to the YAML reader and sorts the members into
 * fields. An edit replaces, removes or renames whole groups of lines, parses the outcome once more
 * and compares it with the mapping from before, so an edit that disturbs another key is refused.
 * No mutable state is shared; positions are byte offsets.
 */
#include "skills/frontmatter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "common/utf8.h"
#include "model/text_form.h"

namespace corvexa::skills::frontmatter {

namespace {

using enum SkillErrorKind;
using Kind = YamlValue::Kind;

constexpr std::string_view kBom = model::kByteOrderMark;
constexpr std::string_view kUnterminated = "Unterminated frontmatter: no closing '---'";

// Keys that parse puts under claude instead of unknown. The size is written out, so it has to
// follow the list: spare slots would be empty strings and would match an empty key.
constexpr std::array<std::string_view, 19> kClaudeOnly{
    "model",      "agent",      "hooks",         "paths",          "shell",
    "effort",     "context",    "version",       "fallback",       "arguments",
    "background", "created_by", "when_to_use",   "improved_by",    "argument-hint",
    "user-invocable", "disallowed-tools", "disable-model-invocation", "hide-from-slash-command-tool",
};

// Bytes of the code point at `at` of valid UTF-8 text, never past its end.
std::size_t width_at(std::string_view text, std::size_t at) {
    // Decided from the lead byte alone: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. The byte is read
    // without a check, so `at` must lie inside the text.
    auto byte = static_cast<unsigned char>(text[at]);
    std::size_t width = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    return std::min(width, text.size() - at);
}

// next_line leaves the carriage return of a CRLF on the line; with it removed, "---\r" compares
// equal to "---".
std::string_view strip_cr(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Zero without a mark, so callers can cut or add the length without testing for it first.
std::size_t bom_length(std::string_view text) { return text.starts_with(kBom) ? kBom.size() : 0; }

// The non-finite values need YAML's own spellings; the reader would take a bare "nan" or "inf" for
// a string.
std::string float_text(double value) {
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
    return model::format_float(value);
}

// The YAML reader's mapping of a block's content, or its message.
Result<YamlValue> parse_content(std::string_view content) {
    auto parsed = model::parse_yaml(content);
    if (!parsed) return fail(parsed.error());
    if (parsed->kind == Kind::Null && parsed->text.empty()) {
        // Content that is not blank but parses to nothing holds only comments.
        return fail("frontmatter holds no YAML document");
    }
    // A list or a lone scalar is refused here, so callers can walk the members without testing the
    // kind again.
    if (parsed->kind != Kind::Mapping) return fail("frontmatter is not a mapping");
    return std::move(*parsed);
}

// Asked before the YAML reader runs: a blank block counts as a mapping without members, not as an
// error.
bool is_blank(std::string_view text) { return common::trim_unicode(common::utf8_lossy(text)).empty(); }

// A text with NUL bytes is no text (a UTF-16 file read as bytes holds one in every other byte): its
// fence lines cannot be found, and an edit would put a block of its own in front of it.
SkillResult<void> refuse_binary(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return skill_fail(Binary, "the file holds NUL bytes: it is not a text file");
    return {};
}

// Splits at commas and at white space and drops empty pieces. In "Read, Grep" the comma ends
// "Read", the blank after it ends an empty piece that is not added, and "Grep" is added at the
// end.
std::vector<std::string> split_tools(std::string_view text) {
    std::vector<std::string> out;
    std::string piece;
    auto flush = [&] {
        auto trimmed = common::trim_unicode(piece);
        if (!trimmed.empty()) out.emplace_back(trimmed);
        piece.clear();
    };
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t width = width_at(text, at);
        char32_t cp = common::code_point_at(text, at);
        if (cp == U',' || common::is_white_space(cp)) {
            flush();
        } else {
            piece.append(text.substr(at, width));
        }
        at += width;
    }
    // The last name has no separator after it, so the loop alone would lose it.
    flush();
    return out;
}

// A string is split into several names, while a list gives one name per item, trimmed but not
// split. List items without scalar text, such as null or a nested list, are passed over.
std::vector<std::string> allowed_tools_of(const YamlValue& value) {
    // A tagged value is taken whole: its scalar text, if it has one.
    if (value.tagged) {
        auto text = scalar_text(value);
        return text ? std::vector<std::string>{*text} : std::vector<std::string>{};
    }
    switch (value.kind) {
        case Kind::String: return split_tools(value.text);
        case Kind::Sequence: {
            std::vector<std::string> out;
            for (const auto& item : value.items) {
                auto text = scalar_text(item);
                if (!text) continue;
                auto trimmed = common::trim_unicode(*text);
                if (!trimmed.empty()) out.emplace_back(trimmed);
            }
            return out;
        }
        case Kind::Null:
        case Kind::Mapping: return {};
        // Strings, lists, null and mappings are handled above. What remains is booleans and
        // numbers, which scalar_text always has a text for, so the dereference holds.
        default: return {*scalar_text(value)};
    }
}

}  // namespace

bool is_claude_only_key(std::string_view key) { return std::ranges::find(kClaudeOnly, key) != kClaudeOnly.end(); }

// Fields that are not set leave no key at all, and empty claude and unknown maps are left out too,
// so a consumer has to take a missing key as "not set".
Json to_json(const SkillFrontmatter& fm) {
    Json out = Json::object();
    if (fm.name) out["name"] = *fm.name;
    if (fm.description) out["description"] = *fm.description;
    if (fm.license) out["license"] = *fm.license;
    if (fm.compatibility) out["compatibility"] = *fm.compatibility;
    if (fm.allowed_tools) out["allowedTools"] = *fm.allowed_tools;
    // An empty map is still written: parse sets metadata whenever the key is there, so a metadata
    // value that is no mapping shows up as {}.
    if (fm.metadata) {
        Json metadata = Json::object();
        auto& entries = metadata.get_ref<Json::object_t&>();
        for (const auto& [key, value] : *fm.metadata) entries.emplace_back(key, value);
        out["metadata"] = std::move(metadata);
    }
    // The map's keys are distinct and sorted already: appended as they are, not looked up one by
    // one (which made a frontmatter of many keys quadratic).
    auto map_json = [](const std::map<std::string, Json>& map) {
        Json object = Json::object();
        auto& entries = object.get_ref<Json::object_t&>();
        entries.reserve(map.size());
        for (const auto& [key, value] : map) entries.emplace_back(key, value);
        return object;
    };
    if (!fm.claude.empty()) out["claude"] = map_json(fm.claude);
    if (!fm.unknown.empty()) out["unknown"] = map_json(fm.unknown);
    return out;
}

// Answers the line from `at` without its line feed, and where the next line starts. For "a\r\nb"
// the search stops at the carriage return, sees the line feed after it, goes on to that, and gives
// "a\r" with 3.
std::pair<std::string_view, std::size_t> next_line(std::string_view text, std::size_t at) {
    // A line ends at a line feed, or (as YAML reads it) at a carriage return no line feed follows.
    for (auto end = text.find_first_of("\r\n", at); end != std::string_view::npos; end = text.find_first_of("\r\n", end + 1)) {
        if (text[end] == '\n') return {text.substr(at, end - at), end + 1};
        if (end + 1 == text.size() || text[end + 1] != '\n') return {text.substr(at, end - at), end + 1};
    }
    // A last line without an ending. The answered position is the text's size, which is what ends
    // the callers' loops.
    return {text.substr(at), text.size()};
}

// Expects text without a byte order mark, since the first line must be exactly "---". In
// "---\nname: x\n---\n" the content starts at 4 and the closing line at 12; the content is the
// range between the two, and both count from the start of the text passed in.
std::optional<Block> find_block(std::string_view text) {
    auto [first, after_first] = next_line(text, 0);
    if (strip_cr(first) != "---") return std::nullopt;
    std::size_t at = after_first;
    while (at < text.size()) {
        auto [line, after] = next_line(text, at);
        auto bare = strip_cr(line);
        // Only a whole line at column zero closes the block, so an indented "---" inside a
        // multi-line value stays content.
        if (bare == "---" || bare == "...") return Block{after_first, at};
        at = after;
    }
    return std::nullopt;
}

// Null, lists and mappings have no scalar text. Callers use that empty answer to skip a key or to
// fall back to another form.
std::optional<std::string> scalar_text(const YamlValue& value) {
    switch (value.kind) {
        case Kind::Bool: return value.boolean ? "true" : "false";
        case Kind::Int: return std::to_string(value.integer);
        case Kind::Unsigned: return std::to_string(value.unsigned_integer);
        case Kind::Float: return float_text(value.number);
        case Kind::String: return value.text;
        default: return std::nullopt;
    }
}

// Null gives nothing, so "license:" with no value leaves the field unset. A list or mapping is
// kept as JSON text instead of being dropped.
std::optional<std::string> value_text(const YamlValue& value) {
    if (value.kind == Kind::Null) return std::nullopt;
    if (auto text = scalar_text(value)) return text;
    return model::write_compact(frontmatter::yaml_to_json(value));
}

Json yaml_to_json(const YamlValue& value) {
    switch (value.kind) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return value.boolean;
        case Kind::Int: return value.integer;
        case Kind::Unsigned: return value.unsigned_integer;
        // JSON has no number for NaN or the infinities, so they become null.
        case Kind::Float: return std::isfinite(value.number) ? Json(value.number) : Json(nullptr);
        case Kind::String: return value.text;
        case Kind::Sequence: {
            Json out = Json::array();
            for (const auto& item : value.items) out.push_back(frontmatter::yaml_to_json(item));
            return out;
        }
        case Kind::Mapping: {
            // The JSON object looks its keys up one by one, so a mapping of many keys is built
            // through an index of its own: a later key that prints the same replaces the earlier
            // value in the earlier one's place.
            Json out = Json::object();
            auto& object = out.get_ref<Json::object_t&>();
            std::unordered_map<std::string, std::size_t> at;
            at.reserve(value.members.size());
            for (const auto& member : value.members) {
                // Null, list and mapping keys have no text and all become "?". Two of them in one
                // mapping therefore share an entry, and the later value stays.
                auto key = scalar_text(member.key).value_or("?");
                // The current size is the index the new entry will get, so it must be read before
                // the entry is appended. For a key seen before, nothing is inserted and `found`
                // holds the index of the earlier entry.
                auto [found, fresh] = at.try_emplace(key, object.size());
                if (fresh) object.emplace_back(std::move(key), frontmatter::yaml_to_json(member.value));
                else (object.begin() + static_cast<std::ptrdiff_t>(found->second))->second = frontmatter::yaml_to_json(member.value);
            }
            return out;
        }
    }
    return nullptr;
}

// Failure is reported in the error field, with the other fields still usable. The offsets count
// from the start of the full text, byte order mark included; without a closed block all three
// equal the mark's length, so everything after the mark is body.
ParsedSkillMd parse(std::string_view text) {
    ParsedSkillMd parsed;
    std::size_t b = bom_length(text);
    parsed.block_start = parsed.block_end = parsed.body_start = b;
    auto rest = text.substr(b);
    auto [first, after_first] = next_line(rest, 0);
    if (strip_cr(first) != "---") return parsed;
    auto block = find_block(rest);
    if (!block) {
        // The offsets stay as set above: an opened but never closed block has an empty range.
        parsed.error = std::string(kUnterminated);
        return parsed;
    }
    auto [closing, after_closing] = next_line(rest, block->closing_start);
    (void)closing;
    // Set before the YAML is read, so the body can still be found when the content fails to parse.
    parsed.block_end = parsed.body_start = b + after_closing;
    auto content = rest.substr(block->content_start, block->closing_start - block->content_start);
    // Two fences with nothing between them are valid: no fields and no error.
    if (is_blank(content)) return parsed;
    auto mapping = parse_content(content);
    if (!mapping) {
        parsed.error = mapping.error();
        return parsed;
    }
    auto& fm = parsed.frontmatter;
    for (const auto& member : mapping->members) {
        auto key = scalar_text(member.key);
        // A key that is null, a list or a mapping has no name to file it under and is left out.
        if (!key) continue;
        const auto& value = member.value;
        // The text fields take whatever scalar stands there: "name: 123" gives "123".
        if (*key == "name") fm.name = value_text(value);
        else if (*key == "description") fm.description = value_text(value);
        else if (*key == "license") fm.license = value_text(value);
        else if (*key == "compatibility") fm.compatibility = value_text(value);
        else if (*key == "allowed-tools") fm.allowed_tools = allowed_tools_of(value);
        else if (*key == "metadata") {
            // Starts empty and is assigned in any case, so a metadata value that is tagged or no
            // mapping counts as present but without entries.
            std::map<std::string, std::string> metadata;
            if (value.kind == Kind::Mapping && !value.tagged) {
                for (const auto& entry : value.members) {
                    auto entry_key = scalar_text(entry.key);
                    auto entry_value = value_text(entry.value);
                    // An entry with a null value is left out, because value_text has no text for
                    // null.
                    if (entry_key && entry_value) metadata[*entry_key] = *entry_value;
                }
            }
            fm.metadata = std::move(metadata);
        } else if (is_claude_only_key(*key)) {
            fm.claude[*key] = frontmatter::yaml_to_json(value);
        } else {
            fm.unknown[*key] = frontmatter::yaml_to_json(value);
        }
    }
    return parsed;
}

// Where parse sorts members into fields, this keeps the whole mapping with its key kinds, which
// the comparison after an edit needs. No block and a blank block both give an empty mapping, so a
// first key can be added to either.
SkillResult<YamlValue> parse_mapping(std::string_view text) {
    auto rest = text.substr(bom_length(text));
    if (auto block = find_block(rest)) {
        auto content = rest.substr(block->content_start, block->closing_start - block->content_start);
        YamlValue empty;
        empty.kind = Kind::Mapping;
        if (is_blank(content)) return empty;
        auto mapping = parse_content(content);
        if (!mapping) return skill_fail(FrontmatterParse, mapping.error());
        return std::move(*mapping);
    }
    // No closed block was found. Asking parse tells the two reasons apart: an opening fence that
    // is never closed is an error, a text without a fence is just empty.
    auto parsed = parse(text);
    if (parsed.error) return skill_fail(FrontmatterParse, *parsed.error);
    YamlValue empty;
    empty.kind = Kind::Mapping;
    return empty;
}

// ---- YAML values ----

bool yaml_equal(const YamlValue& a, const YamlValue& b) {
    // Kinds are compared strictly: the integer 1 and the float 1.0 are different values, and so
    // are the integer 1 and the string "1".
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Kind::Null: return true;
        case Kind::Bool: return a.boolean == b.boolean;
        case Kind::Int: return a.integer == b.integer;
        case Kind::Unsigned: return a.unsigned_integer == b.unsigned_integer;
        case Kind::Float: return a.number == b.number;
        case Kind::String: return a.text == b.text;
        case Kind::Sequence:
            return std::ranges::equal(a.items, b.items, [](const auto& x, const auto& y) { return yaml_equal(x, y); });
        // The order of the keys does not matter here, unlike that of list items. Every member is
        // searched for in the other mapping, so the cost grows with the square of the member
        // count.
        case Kind::Mapping: {
            if (a.members.size() != b.members.size()) return false;
            for (const auto& member : a.members) {
                auto match = std::ranges::find_if(b.members, [&](const auto& other) { return yaml_equal(other.key, member.key); });
                if (match == b.members.end() || !yaml_equal(match->value, member.value)) return false;
            }
            return true;
        }
    }
    return false;
}

// round_trip compares this result with what the YAML reader made of the written text, so numbers
// must come out in the kind the reader would choose.
SkillResult<YamlValue> json_to_yaml(const Json& value) {
    YamlValue out;
    switch (value.type()) {
        case Json::value_t::null: out.kind = Kind::Null; break;
        case Json::value_t::boolean: out.kind = Kind::Bool; out.boolean = value.get<bool>(); break;
        case Json::value_t::number_integer: out.kind = Kind::Int; out.integer = value.get<std::int64_t>(); break;
        case Json::value_t::number_unsigned: {
            // In the form the reader gives the same integer: signed while it fits.
            auto number = value.get<std::uint64_t>();
            // 9223372036854775807 is still Int; one more becomes Unsigned. Left as Unsigned, a
            // small number such as 5 would never equal the Int that is read back.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                out.kind = Kind::Unsigned;
                out.unsigned_integer = number;
            } else {
                out.kind = Kind::Int;
                out.integer = static_cast<std::int64_t>(number);
            }
            break;
        }
        case Json::value_t::number_float: out.kind = Kind::Float; out.number = value.get<double>(); break;
        case Json::value_t::string: out.kind = Kind::String; out.text = value.get<std::string>(); break;
        case Json::value_t::array:
            out.kind = Kind::Sequence;
            for (const auto& item : value) {
                auto converted = json_to_yaml(item);
                // The first item that cannot be converted ends the whole conversion; a partly
                // filled value is not handed out.
                if (!converted) return converted;
                out.items.push_back(std::move(*converted));
            }
            break;
        case Json::value_t::object:
            out.kind = Kind::Mapping;
            for (const auto& [key, item] : value.items()) {
                auto converted = json_to_yaml(item);
                if (!converted) return converted;
                YamlValue k;
                k.kind = Kind::String;
                k.text = key;
                out.members.push_back({std::move(k), std::move(*converted)});
            }
            break;
        default: return skill_fail(Invalid, "binary values have no YAML form");
    }
    return out;
}

namespace {

bool is_scalar_json(const Json& value) { return !value.is_array() && !value.is_object(); }

// Writes block style with two more blanks per level. {"a": [1, {}]} gives "a:", then "  - 1", then
// "  - {}": the list is not empty and goes to lines of its own, the empty object stays inline.
void emit_yaml(const Json& value, std::size_t indent, std::string& out) {
    std::string pad(indent, ' ');
    // Answers what fits after "key: " or "- ", and nothing for a list or object with content,
    // which tells the caller to go one level deeper.
    auto inline_form = [](const Json& item) -> std::optional<std::string> {
        if (is_scalar_json(item)) {
            auto text = render_scalar(item).value_or("");
            // Null renders as empty text and is spelled out here. An empty string is not affected,
            // since it already comes back as two quotes.
            return text.empty() ? "null" : text;
        }
        if (item.empty()) return item.is_array() ? "[]" : "{}";
        return std::nullopt;
    };
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            // A key such as "true" or "a: b" would be read as something else when bare, so keys go
            // through the same test as values.
            std::string k = is_plain_scalar(key) ? key : double_quoted(key);
            if (auto form = inline_form(item)) {
                out += fmt::format("{}{}: {}\n", pad, k, *form);
            } else {
                out += fmt::format("{}{}:\n", pad, k);
                emit_yaml(item, indent + 2, out);
            }
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (auto form = inline_form(item)) {
                out += fmt::format("{}- {}\n", pad, *form);
            } else {
                // The nested value starts on the next line, indented below the dash, so its own
                // lines need no special first line.
                out += fmt::format("{}-\n", pad);
                emit_yaml(item, indent + 2, out);
            }
        }
    } else {
        // Only a scalar passed in at the top gets here: the recursion above is entered just for
        // lists and objects with content.
        out += pad + inline_form(value).value_or("null") + "\n";
    }
}

}  // namespace

// An empty list or object at the top gives empty text, because the loops have nothing to write.
// set_lines writes those two inline before it would call this.
std::string json_to_yaml_text(const Json& value) {
    std::string out;
    emit_yaml(value, 0, out);
    return out;
}

namespace {

// Control characters other than tab and line feed: DEL and the C0 and C1 controls (U+0080 to
// U+009F, encoded C2 80 to C2 9F), which only a double-quoted scalar can hold as \x escapes (NEL,
// U+0085, would otherwise be read back as a line break).
bool needs_double_quotes(std::string_view text) {
    // A carriage return is among the controls found here, so text with CRLF endings is written as
    // one escaped line and not as a block.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Picks the first form that keeps the text: a literal block for several lines, then plain, then
// double quotes for control characters, and single quotes for the rest. The key is written as it
// stands, so it must be valid as a plain YAML key.
void template_text(std::string_view key, std::string_view text, std::size_t indent, std::string& out) {
    std::string pad(indent, ' ');
    if (text.find('\n') != std::string_view::npos && !needs_double_quotes(text)) {
        std::size_t trailing = 0;
        while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
        // The mark tells the reader what to do with the final line feeds: "a\nb" has none and gets
        // "-", "a\nb\n" has one and needs no mark, "a\nb\n\n" has two and gets "+" to keep them
        // all.
        std::string_view chomp = trailing == 0 ? "-" : trailing == 1 ? "" : "+";
        // The reader normally takes the indent from the first line. When the text itself starts
        // with a blank, that would swallow it, so the indent of 2 is stated; it counts from the
        // key's own level and so holds at any depth.
        bool leading_space = !text.empty() && (text.front() == ' ' || text.front() == '\t');
        out += fmt::format("{}{}: |{}{}\n", pad, key, leading_space ? "2" : "", chomp);
        auto body = text.substr(0, text.size() - trailing);
        std::size_t at = 0;
        while (at <= body.size()) {
            auto end = body.find('\n', at);
            if (end == std::string_view::npos) end = body.size();
            auto line = body.substr(at, end - at);
            // Empty lines are written without the indent, which leaves no trailing blanks and
            // reads back the same.
            out += line.empty() ? std::string("\n") : fmt::format("{}  {}\n", pad, line);
            at = end + 1;
        }
        // The last body line has already written one line feed, so only the others follow: two
        // trailing feeds give one empty line.
        for (std::size_t i = 1; i < trailing; ++i) out += "\n";
        return;
    }
    if (is_plain_scalar(text)) {
        out += fmt::format("{}{}: {}\n", pad, key, text);
    } else if (needs_double_quotes(text)) {
        out += fmt::format("{}{}: {}\n", pad, key, double_quoted(text));
    } else {
        // Inside single quotes only the quote itself needs care, and it is doubled: "it's: x"
        // becomes 'it''s: x'.
        std::string quoted;
        for (char c : text) {
            quoted += c;
            if (c == '\'') quoted += '\'';
        }
        out += fmt::format("{}{}: '{}'\n", pad, key, quoted);
    }
}

// Writes the fields in the order given and calls itself for a nested list, two blanks deeper.
void template_fields(const std::vector<TemplateField>& fields, std::size_t indent, std::string& out) {
    for (const auto& field : fields) {
        if (const auto* text = std::get_if<std::string>(&field.value)) {
            template_text(field.key, *text, indent, out);
        } else if (const auto* flag = std::get_if<bool>(&field.value)) {
            out += fmt::format("{}{}: {}\n", std::string(indent, ' '), field.key, *flag ? "true" : "false");
        } else {
            // A nested list without fields leaves just "key:", which YAML reads as null.
            out += fmt::format("{}{}:\n", std::string(indent, ' '), field.key);
            template_fields(std::get<std::vector<TemplateField>>(field.value), indent + 2, out);
        }
    }
}

}  // namespace

// Gives the fields alone; the "---" lines around them are up to the caller.
std::string template_yaml(const std::vector<TemplateField>& fields) {
    std::string out;
    template_fields(fields, 0, out);
    return out;
}

// ---- editing ----

std::vector<std::string> touched_keys(const FrontmatterChange& change) {
    // A rename touches both names: the old one has to vanish and the new one to appear, and
    // round_trip must not count either as a change nobody asked for.
    if (const auto* set = std::get_if<SetChange>(&change)) return {set->key};
    if (const auto* remove = std::get_if<RemoveChange>(&change)) return {remove->key};
    const auto& rename = std::get<RenameKeyChange>(change);
    return {rename.from, rename.to};
}

// Answers the text between the quotes as written, with escapes left undecoded, and the position
// just after the closing quote. For "a b": 1 that is a b and 5.
std::optional<std::pair<std::string, std::size_t>> read_quoted(std::string_view line) {
    if (line.empty() || (line[0] != '"' && line[0] != '\'')) return std::nullopt;
    char quote = line[0];
    for (std::size_t i = 1; i < line.size(); ++i) {
        // The character after a backslash is skipped, so \" does not end a double-quoted key. In
        // single quotes a backslash is an ordinary character.
        if (quote == '"' && line[i] == '\\') {
            ++i;
            continue;
        }
        if (line[i] == quote) return std::pair{std::string(line.substr(1, i - 1)), i + 1};
    }
    return std::nullopt;
}

namespace {

bool starts_with_white_space(std::string_view text) {
    return !text.empty() && common::is_white_space(common::code_point_at(text, 0));
}

// The end of the key token: just after the closing quote, or just before the first colon followed
// by a blank, a tab or the end of the line.
std::optional<std::size_t> plain_key_end(std::string_view line) {
    // A colon inside a word is passed over: in "a:b: 1" the one at 1 is followed by "b", so the
    // answer is 3 and the key is "a:b".
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != ':') continue;
        if (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t') return i;
    }
    return std::nullopt;
}

// Removes the ending in either style. Renaming cuts off the rest of the line by this length, so
// the ending can be put back unchanged.
std::string_view without_ending(std::string_view line) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return strip_cr(line);
}

}  // namespace

// Decides where a top-level key begins. Only column zero counts: indented lines, comments and "- "
// items belong to the key above them. An answer of none means the line opens no key.
std::optional<std::string> key_line(std::string_view raw) {
    auto line = without_ending(raw);
    // Has to come first: it also stops an empty line, on which front() below would be undefined.
    if (common::trim_unicode(common::utf8_lossy(line)).empty()) return std::nullopt;
    if (starts_with_white_space(line) || line.front() == '#') return std::nullopt;
    if (line == "-" || line.starts_with("- ")) return std::nullopt;
    if (line.front() == '"' || line.front() == '\'') {
        auto quoted = read_quoted(line);
        if (!quoted) return std::nullopt;
        auto at = quoted->second;
        if (at >= line.size() || line[at] != ':') return std::nullopt;
        // The colon must end the line or be followed by white space; otherwise the quoted text is
        // not a key here.
        if (at + 1 < line.size() && !common::is_white_space(common::code_point_at(line, at + 1))) return std::nullopt;
        if (quoted->first.empty()) return std::nullopt;
        return quoted->first;
    }
    auto end = plain_key_end(line);
    // A colon right at the start would give an empty key, so such a line opens none.
    if (!end || *end == 0) return std::nullopt;
    return std::string(line.substr(0, *end));
}

// True only when the bare text reads back as the same string. The tests lean towards false,
// because needless quotes do no harm while a missing pair changes the value.
bool is_plain_scalar(std::string_view text) {
    if (text.empty()) return false;
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t cp = common::code_point_at(text, at);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
        at += width_at(text, at);
    }
    if (common::is_white_space(common::code_point_at(text, 0))) return false;
    // These characters mean something to YAML at the start of a value, such as a list, an anchor,
    // a tag or a quote. Further inside they are harmless, apart from the colon and "#" cases
    // below.
    if (std::string_view("!\"#%&'*,-:>?@[]`{}|").find(text.front()) != std::string_view::npos) return false;
    char last = text.back();
    // Trailing blanks would be dropped on reading, and a final colon would make the text look like
    // a key.
    if (last == ' ' || last == '\t' || last == ':') return false;
    // Stricter than YAML, where "#" starts a comment only after a blank: "C#" is quoted as well.
    if (text.find('#') != std::string_view::npos) return false;
    if (text.find(": ") != std::string_view::npos || text.find(":\t") != std::string_view::npos) return false;
    std::string lower;
    for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    // Besides null and the two booleans this holds the short words that YAML 1.1 readers take for
    // booleans, so "No" or "on" stays a string for them too.
    for (std::string_view word : {"~", "n", "y", "no", "on", "yes", "off", "true", "null", "false"}) {
        if (lower == word) return false;
    }
    // A decimal integer that fits 64 bits.
    {
        std::string_view digits = text;
        if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
        if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
            std::int64_t parsed = 0;
            // from_chars accepts a leading minus but no plus, so a plus is stepped over: "+5" is
            // seen as the number 5.
            auto [ptr, error] = std::from_chars(text.data() + (text.front() == '+' ? 1 : 0), text.data() + text.size(), parsed);
            if (error == std::errc() && ptr == text.data() + text.size()) return false;
        }
    }
    // A floating-point number, or inf / infinity / nan in any case.
    {
        std::string_view body = lower;
        if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
        if (body == "inf" || body == "infinity" || body == "nan") return false;
        // A small scanner: `digits` is reset at the exponent, so "1e5" counts as a number but "1e"
        // does not, and a second dot ends the scan, so "1.2.3" stays a string. Digits too long for
        // 64 bits pass the integer test above and are caught here.
        bool digits = false, dot = false, exponent = false, ok = !body.empty();
        for (std::size_t i = 0; ok && i < body.size(); ++i) {
            char c = body[i];
            if (c >= '0' && c <= '9') digits = true;
            else if (c == '.' && !dot && !exponent) dot = true;
            else if (c == 'e' && digits && !exponent) {
                exponent = true;
                digits = false;
                if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) ++i;
            } else ok = false;
        }
        if (ok && digits) return false;
    }
    // Whatever else the reader would take for a number, a boolean or null ("0x1F", "0o17", ".inf",
    // ".NaN", an integer above the signed range) is quoted, so that the string reads back as itself.
    return model::plain_scalar_reads_as_string(text);
}

// Can hold any text: what YAML would not take inside double quotes is escaped, and everything else
// is copied byte for byte.
std::string double_quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t width = width_at(text, at);
        char32_t cp = common::code_point_at(text, at);
        switch (cp) {
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\t': out += "\\t"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            default:
                // The code points here go up to 0x9F, so two hex digits are enough: U+0085 becomes
                // \x85.
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
                else out.append(text.substr(at, width));
        }
        at += width;
    }
    return out + "\"";
}

// Null gives an empty text, which set_lines writes as "key:" and the list writers turn into
// "null". Lists and objects give none, so the caller has to lay them out itself.
std::optional<std::string> render_scalar(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return std::string();
        case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return model::format_float(value.get<double>());
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return is_plain_scalar(text) ? text : double_quoted(text);
        }
        default: return std::nullopt;
    }
}

namespace {

// The lines of one top-level key, from its key line to just before `end`. The indexes hold only
// until the line list is changed.
struct KeyBlock {
    std::string key;
    std::size_t first = 0;
    std::size_t end = 0;  // one past the last line
};

bool is_blank_or_column_comment(std::string_view line) {
    auto bare = without_ending(line);
    return bare.starts_with("#") || common::trim_unicode(common::utf8_lossy(bare)).empty();
}

std::vector<KeyBlock> key_blocks(const std::vector<std::string>& lines) {
    std::vector<KeyBlock> blocks;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto key = key_line(lines[i])) blocks.push_back({*key, i, 0});
    }
    for (std::size_t n = 0; n < blocks.size(); ++n) {
        // The end is pulled back over blank lines and comments at column zero, but never past the
        // key line itself, so a block has at least one line.
        std::size_t end = n + 1 < blocks.size() ? blocks[n + 1].first : lines.size();
        while (end > blocks[n].first + 1 && is_blank_or_column_comment(lines[end - 1])) --end;
        blocks[n].end = end;
    }
    return blocks;
}

// Points into the given list and is valid only as long as that list. Of two blocks with the same
// key the first is taken.
const KeyBlock* block_of(const std::vector<KeyBlock>& blocks, std::string_view key) {
    auto found = std::ranges::find(blocks, key, &KeyBlock::key);
    return found == blocks.end() ? nullptr : &*found;
}

std::string rendered_key(std::string_view key) { return is_plain_scalar(key) ? std::string(key) : double_quoted(key); }

// Renders one key as complete lines, each with the file's own line ending. A scalar takes one
// line; tags set to ["a", null] gives "tags:", "  - a" and "  - null".
SkillResult<std::vector<std::string>> set_lines(const SetChange& set, std::string_view eol) {
    std::string k = rendered_key(set.key);
    const auto& value = set.value;
    if (auto scalar = render_scalar(value)) {
        if (scalar->empty()) return std::vector<std::string>{fmt::format("{}:{}", k, eol)};
        return std::vector<std::string>{fmt::format("{}: {}{}", k, *scalar, eol)};
    }
    // Empty lists and objects must be written inline: with no lines below it, "key:" alone would
    // read as null.
    if (value.empty()) return std::vector<std::string>{fmt::format("{}: {}{}", k, value.is_array() ? "[]" : "{}", eol)};
    std::vector<std::string> out{fmt::format("{}:{}", k, eol)};
    if (value.is_array() && std::ranges::all_of(value, is_scalar_json)) {
        for (const auto& item : value) {
            auto text = render_scalar(item).value_or("");
            out.push_back(fmt::format("  - {}{}", text.empty() ? "null" : text, eol));
        }
        return out;
    }
    // Anything nested is rendered from column zero and then moved in by two blanks. For metadata
    // set to {"a": {"b": 1}} the lines are "metadata:", "  a:" and "    b: 1".
    std::string written = json_to_yaml_text(value);
    if (!common::is_valid_utf8(written)) return skill_fail(Invalid, fmt::format("cannot render {}: not valid UTF-8", set.key));
    std::size_t at = 0;
    while (at < written.size()) {
        auto [line, next] = next_line(written, at);
        at = next;
        auto bare = strip_cr(line);
        if (bare == "---" || common::trim_unicode(bare).empty()) continue;
        out.push_back(fmt::format("  {}{}", bare, eol));
    }
    return out;
}

// Used for messages only. It shows the kind as well, so the string "1" and the number 1 can be
// told apart.
std::string debug_key(const YamlValue& key) {
    switch (key.kind) {
        case Kind::String: {
            std::string out = "String(\"";
            for (char c : key.text) {
                if (c == '"' || c == '\\') out += '\\';
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : fmt::format("\\u{{{:x}}}", c);
                    continue;
                }
                out += c;
            }
            return out + "\")";
        }
        case Kind::Int: return fmt::format("Number({})", key.integer);
        case Kind::Unsigned: return fmt::format("Number({})", key.unsigned_integer);
        case Kind::Float: return fmt::format("Number({})", float_text(key.number));
        case Kind::Bool: return fmt::format("Bool({})", key.boolean ? "true" : "false");
        case Kind::Null: return "Null";
        case Kind::Sequence: return "Sequence";
        case Kind::Mapping: return "Mapping";
    }
    return "?";
}

const YamlValue* find_string_key(const YamlValue& mapping, std::string_view key) { return mapping.find(key); }

// Only string keys can match a change. An edit naming "1" on a file whose key is the integer 1 is
// refused, since that integer key then counts as untouched but is gone.
bool key_is_touched(const YamlValue& key, const std::vector<std::string>& touched) {
    return key.kind == Kind::String && std::ranges::find(touched, key.text) != touched.end();
}

// Compares keys of every kind, where find_string_key asks by text.
const YamlValue* find_key(const YamlValue& mapping, const YamlValue& key) {
    for (const auto& member : mapping.members) {
        if (yaml_equal(member.key, key)) return &member.value;
    }
    return nullptr;
}

// The check that makes line editing acceptable: whatever the edit did to the text, the parsed
// mappings must differ in the requested keys and nowhere else. It fails with the first difference
// found.
SkillResult<void> round_trip(const YamlValue& before, const YamlValue& after, const std::vector<FrontmatterChange>& changes) {
    std::vector<std::string> touched;
    for (const auto& change : changes) {
        for (auto& key : touched_keys(change)) touched.push_back(std::move(key));
    }
    // First direction: a key nobody asked to change must still be there with an equal value. Its
    // place in the block is not compared.
    for (const auto& member : before.members) {
        if (key_is_touched(member.key, touched)) continue;
        auto* now = find_key(after, member.key);
        if (!now || !yaml_equal(*now, member.value)) {
            return skill_fail(FrontmatterRoundTrip, fmt::format("untouched key {} changed", debug_key(member.key)));
        }
    }
    // Second direction: finds keys that are new, which the first loop cannot see as it walks only
    // the old ones.
    for (const auto& member : after.members) {
        if (key_is_touched(member.key, touched)) continue;
        auto* was = find_key(before, member.key);
        if (!was || !yaml_equal(*was, member.value)) {
            return skill_fail(FrontmatterRoundTrip, fmt::format("key {} appeared or changed unexpectedly", debug_key(member.key)));
        }
    }
    // Each change is held against the final mapping, not against the state right after it. Changes
    // in one call must therefore not undo each other: setting one key to 1 and then to 2 is
    // refused.
    for (const auto& change : changes) {
        if (const auto* set = std::get_if<SetChange>(&change)) {
            auto wanted = json_to_yaml(set->value);
            if (!wanted) return skill_fail(Invalid, fmt::format("cannot render {}: {}", set->key, wanted.error().message));
            auto* now = find_string_key(after, set->key);
            if (!now || !yaml_equal(*now, *wanted)) {
                return skill_fail(FrontmatterRoundTrip, fmt::format("'{}' did not round-trip to the requested value", set->key));
            }
        } else if (const auto* remove = std::get_if<RemoveChange>(&change)) {
            if (find_string_key(after, remove->key)) {
                return skill_fail(FrontmatterRoundTrip, fmt::format("'{}' is still present after Remove", remove->key));
            }
        } else {
            const auto& rename = std::get<RenameKeyChange>(change);
            auto* was = find_string_key(before, rename.from);
            // Renaming a key that was not there does nothing, in the edit as well as here.
            if (!was) continue;
            // A rename to the same name is allowed, and there the old name naturally stays.
            if (rename.from != rename.to && find_string_key(after, rename.from)) {
                return skill_fail(FrontmatterRoundTrip, fmt::format("'{}' survived the rename", rename.from));
            }
            auto* now = find_string_key(after, rename.to);
            if (!now || !yaml_equal(*now, *was)) {
                return skill_fail(FrontmatterRoundTrip,
                                  fmt::format("'{}' does not hold the value '{}' had", rename.to, rename.from));
            }
        }
    }
    return {};
}

}  // namespace

// The changes are applied in order to the block's lines, and nothing is answered unless the
// finished text passes round_trip. The input is not modified, so a failure at any step leaves the
// caller with the text it had.
SkillResult<std::string> apply_changes(std::string_view text, const std::vector<FrontmatterChange>& changes) {
    if (auto refused = refuse_binary(text); !refused) return std::unexpected(refused.error());
    // Comes before parsing, so an empty list of changes gives the text back even when its
    // frontmatter is broken.
    if (changes.empty()) return std::string(text);
    const auto form = model::TextForm::of(text);
    const std::string eol(form.newline);
    // The block must parse before it is edited: this mapping is the reference the outcome is
    // compared with.
    auto old = parse_mapping(text);
    if (!old) return std::unexpected(old.error());

    std::size_t b = bom_length(text);
    auto rest = text.substr(b);
    std::string opening;
    std::vector<std::string> lines;
    std::string tail;
    if (auto block = find_block(rest)) {
        opening = std::string(rest.substr(0, block->content_start));
        std::size_t at = block->content_start;
        while (at < block->closing_start) {
            auto [line, next] = next_line(rest, at);
            (void)line;
            // Lines are stored with their endings, so joining them again gives the same bytes,
            // even where the endings are mixed.
            lines.emplace_back(rest.substr(at, next - at));
            at = next;
        }
        // Starts with the closing fence line and carries the whole body, which is never split into
        // lines.
        tail = std::string(rest.substr(block->closing_start));
    } else {
        auto parsed = parse(text);
        if (parsed.error) return skill_fail(FrontmatterParse, *parsed.error);
        // The text has no block yet: an empty one is put in front, and the whole text moves behind
        // its closing fence.
        opening = "---" + eol;
        tail = "---" + eol + std::string(rest);
    }

    for (const auto& change : changes) {
        // Worked out anew for every change, because an insert or erase shifts the line numbers. It
        // also lets a change see the keys an earlier one added.
        auto blocks = key_blocks(lines);
        if (const auto* remove = std::get_if<RemoveChange>(&change)) {
            // Removing a key that is not there is no error; the result is the one asked for.
            if (const auto* found = block_of(blocks, remove->key)) {
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(found->first),
                            lines.begin() + static_cast<std::ptrdiff_t>(found->end));
            }
        } else if (const auto* rename = std::get_if<RenameKeyChange>(&change)) {
            const auto* found = block_of(blocks, rename->from);
            if (!found) continue;
            // Going ahead would leave two blocks with the same key.
            if (rename->from != rename->to && block_of(blocks, rename->to)) {
                return skill_fail(Exists, fmt::format("cannot rename '{}' to '{}': '{}' is already set", rename->from,
                                                      rename->to, rename->to));
            }
            std::string& line = lines[found->first];
            auto bare = without_ending(line);
            std::string ending = line.substr(bare.size());
            std::optional<std::size_t> token_end;
            if (!bare.empty() && (bare.front() == '"' || bare.front() == '\'')) {
                if (auto quoted = read_quoted(bare)) token_end = quoted->second;
            } else if (!bare.empty()) {
                token_end = plain_key_end(bare);
            }
            if (!token_end) return skill_fail(Invalid, fmt::format("cannot locate the '{}' key token", rename->from));
            // Only the key token is replaced. "old: 1 # x" becomes "new: 1 # x", and the lines of
            // a longer value below it are not touched.
            line = rendered_key(rename->to) + std::string(bare.substr(*token_end)) + ending;
        } else {
            const auto& set = std::get<SetChange>(change);
            auto rendered = set_lines(set, eol);
            if (!rendered) return std::unexpected(rendered.error());
            // The new lines take the place of the old block, so the key keeps its position.
            // Comments inside the old block go with it.
            if (const auto* found = block_of(blocks, set.key)) {
                auto at = lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(found->first),
                                      lines.begin() + static_cast<std::ptrdiff_t>(found->end));
                lines.insert(at, rendered->begin(), rendered->end());
            } else {
                // A new key goes to the end of the block, just before the closing fence. A last
                // line without an ending gets one first, or the two would run together.
                if (!lines.empty() && !lines.back().ends_with('\n') && !lines.back().ends_with('\r')) lines.back() += eol;
                lines.insert(lines.end(), rendered->begin(), rendered->end());
            }
        }
    }

    std::string edited = opening;
    for (const auto& line : lines) edited += line;
    edited += tail;
    std::string result = model::in_form(model::FileEditor::SkillFrontmatter, form, rest, edited);

    // Parsed from the final text, after the form has been applied, so that what is checked is
    // exactly what is answered.
    auto after = parse_mapping(result);
    if (!after) return std::unexpected(after.error());
    if (auto checked = round_trip(*old, *after, changes); !checked) return std::unexpected(checked.error());
    return result;
}

// Keeps the text up to the end of the frontmatter and puts the given body in place of the rest,
// with the line endings of the file.
std::string replace_body(std::string_view text, std::string_view body) {
    std::string lf;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // CRLF is first reduced to a line feed; without this step a file with CRLF endings would
        // get two carriage returns per line. A carriage return on its own is kept.
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
        lf += body[i];
    }
    std::string converted;
    if (const auto newline = model::TextForm::of(text).newline; newline != "\n") {
        for (char c : lf) {
            if (c == '\n') converted += newline;
            else converted += c;
        }
    } else {
        converted = std::move(lf);
    }
    auto parsed = parse(text);
    // The range is empty unless a closed block was found. Then only the byte order mark is kept,
    // so an unterminated block is replaced along with the body. A closed block is kept as it is,
    // even if its YAML does not parse.
    std::string prefix = parsed.block_start < parsed.block_end ? std::string(text.substr(0, parsed.body_start))
                                                               : std::string(text.substr(0, bom_length(text)));
    return prefix + converted;
}

}  // namespace corvexa::skills::frontmatter
