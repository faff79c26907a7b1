/*
 * Turns YAML text into a tree of YamlValue nodes and, on request, that tree into JSON. libyaml
 * supplies a flat run of events; Parser::run reads them in a loop, keeps a stack of the
 * collections still open, and hands each finished node to Parser::place, which puts it into the
 * innermost open collection or makes it the root. Scalars get their type here, from tag, style and
 * spelling, because libyaml reports them as plain text. Anchored nodes are stored as copies and
 * copied again for an alias, so one node count and one byte budget, shared by the whole parse,
 * limit the expansion. The first error ends the parse, and no partial tree is returned.
 */
#include "model/yaml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

#include <yaml.h>

#include <fmt/format.h>

#include "common/utf8.h"

namespace corvexa::model {

// Looks at string keys only: in `{1: a}` the search for "1" finds nothing, because that key is an
// Int. A value that is not a mapping has no members from the parser and so gives null. The pointer
// leads into `members` and lasts only as long as that vector is left unchanged.
const YamlValue* YamlValue::find(std::string_view key) const {
    for (const auto& [member_key, member_value] : members)
        if (member_key.kind == Kind::String && member_key.text == key)
            return &member_value;
    return nullptr;
}

namespace {

// The number of collections that may be open at once: the 128th nested start is accepted, the
// 129th is refused.
constexpr std::size_t kMaxDepth = 128;
// Aliases copy their anchored value; this bounds what a small document can expand to.
constexpr std::size_t kMaxNodes = 1'000'000;
// An alias of a single scalar is one node however long its text, so the copies are also bounded by what
// they hold: each copied node costs its own memory plus its text. The bound is a few MiB, or a small
// multiple of the document's own size, and it is checked before a copy is made.
constexpr std::size_t kMinCopyBytes = std::size_t{8} << 20;
// Together with kMinCopyBytes this sets the budget: 8 bytes for each input byte overtakes the
// fixed 8 MiB once the document is larger than 1 MiB. A 3 MiB document may thus spend 24 MiB on
// copies.
constexpr std::size_t kCopyBytesPerInputByte = 8;
constexpr std::string_view kRepetitionLimit = "repetition limit exceeded";
// How much of a key a message quotes.
constexpr std::size_t kQuotedKeyCodePoints = 80;

std::string mark_text(const yaml_mark_t& mark) { return fmt::format("line {} column {}", mark.line + 1, mark.column + 1); }

// Builds the message from what libyaml left in the parser, so it has to run before the parser is
// deleted. The result reads "problem at line L column C, context at line L column C", with the
// parts that are not set left out.
std::string parser_error(const yaml_parser_t& parser) {
    std::string out = parser.problem ? parser.problem : "unknown YAML error";
    // A mark of (0, 0) is taken as not set. Errors from decoding the input bytes carry an offset
    // instead of a mark, which the second branch shows.
    if (parser.problem_mark.line != 0 || parser.problem_mark.column != 0)
        out += " at " + mark_text(parser.problem_mark);
    else if (parser.problem_offset != 0)
        out += fmt::format(" at position {}", parser.problem_offset);
    if (parser.context) {
        out += ", ";
        out += parser.context;
        const auto& context = parser.context_mark;
        // The context's place is added only when it tells more than the problem's own place did.
        if ((context.line != 0 || context.column != 0) &&
            (context.line != parser.problem_mark.line || context.column != parser.problem_mark.column))
            out += " at " + mark_text(context);
    }
    return out;
}

// An empty text gives false rather than the usual vacuous true, so that a lone "-" or "+", whose
// body is empty once the sign is removed, is not read as a number.
bool all_of(std::string_view text, bool (*predicate)(char)) {
    if (text.empty())
        return false;
    for (char c : text)
        if (!predicate(c))
            return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Returns false with `out` untouched when the text is not spelled as an integer, so the caller can
// try the next type. Plain digits are decimal even with leading zeros: "010" is 10, while "0o10"
// is 8 and "0x1F" is 31. The prefixed forms take no sign, so "-0x1F" is not an integer here.
bool parse_integer(std::string_view text, YamlValue& out) {
    std::string_view body = text;
    bool negative = false;
    int base = 10;
    // The size check asks for at least one digit after the prefix. A bare "0o", or "0o18" with its
    // 8, falls to the decimal branch, fails there on the letter and ends up as a string.
    if (body.size() > 2 && body[0] == '0' && body[1] == 'o' && all_of(body.substr(2), is_octal)) {
        base = 8;
        body.remove_prefix(2);
    } else if (body.size() > 2 && body[0] == '0' && body[1] == 'x' && all_of(body.substr(2), is_hex)) {
        base = 16;
        body.remove_prefix(2);
    } else {
        // The sign is taken off by hand: std::from_chars accepts no leading plus, and the
        // magnitude is read as an unsigned number.
        if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
            negative = body[0] == '-';
            body.remove_prefix(1);
        }
        if (!all_of(body, is_digit))
            return false;
    }
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
    const bool parsed = ec == std::errc();
    // The negative side reaches one further than the positive: 9223372036854775808 fits only with
    // a minus sign.
    if (parsed && (negative ? magnitude <= (std::uint64_t{1} << 63) : magnitude <= static_cast<std::uint64_t>(INT64_MAX))) {
        out.kind = YamlValue::Kind::Int;
        // Subtracting in unsigned arithmetic avoids negating a signed value that has no positive
        // twin: for 2^63, 0 - 2^63 wraps to 2^63 again, and the cast gives INT64_MIN.
        out.integer = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
        return true;
    }
    // Unsigned is used only above INT64_MAX, so an integer has exactly one kind and same_value
    // need not compare Int with Unsigned. A negative number below INT64_MIN skips this branch and
    // becomes a Float.
    if (parsed && !negative) {
        out.kind = YamlValue::Kind::Unsigned;
        out.unsigned_integer = magnitude;
        return true;
    }
    // Too large for an integer: still a number.
    double value = 0;
    std::from_chars(body.data(), body.data() + body.size(), value);
    out.kind = YamlValue::Kind::Float;
    out.number = negative ? -value : value;
    return true;
}

// Checks the spelling first and converts afterwards, because std::from_chars would stop quietly at
// the first character it cannot use. `out` is written only when the whole text is accepted.
bool parse_float(std::string_view text, YamlValue& out) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        out.kind = YamlValue::Kind::Float;
        out.number = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    // Compares the whole text, not the body without its sign: "-.inf" is a number, but "-.nan"
    // stays a string.
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
        out.kind = YamlValue::Kind::Float;
        out.number = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
    std::size_t i = 0;
    std::size_t integer_digits = 0, fraction_digits = 0;
    while (i < body.size() && is_digit(body[i])) {
        ++i;
        ++integer_digits;
    }
    bool has_point = i < body.size() && body[i] == '.';
    if (has_point) {
        ++i;
        while (i < body.size() && is_digit(body[i])) {
            ++i;
            ++fraction_digits;
        }
    }
    if (integer_digits == 0 && fraction_digits == 0)
        return false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-'))
            ++i;
        std::size_t exponent_digits = 0;
        while (i < body.size() && is_digit(body[i])) {
            ++i;
            ++exponent_digits;
        }
        // An exponent mark needs digits after it, so "1e" and "1e+" are strings.
        if (exponent_digits == 0)
            return false;
    }
    // Anything left over means the text is not a number: "1.2.3" stops at its second point and
    // becomes a string.
    if (i != body.size())
        return false;
    // The text is a view and cannot be edited, so a copy is filled out with the digit YAML lets a
    // writer omit: ".5" becomes "0.5" and "1." becomes "1.0".
    std::string copy(body);
    if (!copy.empty() && copy[0] == '.')
        copy.insert(copy.begin(), '0');
    if (!copy.empty() && copy.back() == '.')
        copy.push_back('0');
    double value = 0;
    auto [ptr, ec] = std::from_chars(copy.data(), copy.data() + copy.size(), value);
    // std::from_chars leaves `value` unchanged when the result is out of range, so the limit is
    // chosen from the exponent's sign: "1e999" gives infinity and "1e-999" gives 0. The number's
    // own sign is applied below.
    if (ec == std::errc::result_out_of_range)
        value = copy.find_first_of("eE") != std::string::npos && copy.find("e-") == std::string::npos &&
                        copy.find("E-") == std::string::npos
                    ? std::numeric_limits<double>::infinity()
                    : 0.0;
    out.kind = YamlValue::Kind::Float;
    out.number = negative ? -value : value;
    return true;
}

// Gives an untagged plain scalar its type from `out.text`, which is kept as written whatever the
// type. The words are matched in these spellings only, so "yes", "no" and "on" remain strings. It
// always returns true, since String takes whatever nothing else matched.
bool resolve_plain(YamlValue& out) {
    std::string_view text = out.text;
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
        out.kind = YamlValue::Kind::Null;
        return true;
    }
    if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
        text == "FALSE") {
        out.kind = YamlValue::Kind::Bool;
        out.boolean = text[0] == 't' || text[0] == 'T';
        return true;
    }
    // Integers must be tried first: parse_float also accepts bare digits and would turn 12 into
    // 12.0.
    if (parse_integer(text, out) || parse_float(text, out))
        return true;
    out.kind = YamlValue::Kind::String;
    return true;
}

// libyaml expands the shorthand, so `!!int` arrives as this prefix followed by "int".
constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

// A tag other than a standard one and the non-specific "!" stays on the value.
bool own_tag(const yaml_char_t* tag) {
    const std::string_view text = tag ? reinterpret_cast<const char*>(tag) : "";
    return !text.empty() && text != "!" && !text.starts_with(kStandardTagPrefix);
}

// Resolves a scalar by its tag and style; false when an explicit tag does not fit the text.
bool resolve_scalar(const yaml_event_t& event, YamlValue& out) {
    const auto& scalar = event.data.scalar;
    out.text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
    out.tagged = own_tag(scalar.tag);
    std::string_view tag = scalar.tag ? reinterpret_cast<const char*>(scalar.tag) : "";
    constexpr std::string_view prefix = kStandardTagPrefix;
    // A standard tag is looked at before the style, so it wins over quotes: `!!int "5"` is the
    // integer 5, while "5" in quotes without a tag is a string.
    if (tag.starts_with(prefix)) {
        std::string_view name = tag.substr(prefix.size());
        if (name == "str") {
            out.kind = YamlValue::Kind::String;
            return true;
        }
        // Resolved on a copy, so that `out` keeps its text and `tagged` flag when the tag and the
        // resolved kind do not match.
        YamlValue resolved = out;
        resolve_plain(resolved);
        if (name == "null" && resolved.kind == YamlValue::Kind::Null) {
            out = std::move(resolved);
            return true;
        }
        if (name == "bool" && resolved.kind == YamlValue::Kind::Bool) {
            out = std::move(resolved);
            return true;
        }
        const bool integer = resolved.kind == YamlValue::Kind::Int || resolved.kind == YamlValue::Kind::Unsigned;
        if (name == "int" && integer) {
            out = std::move(resolved);
            return true;
        }
        // A float tag also accepts an integer spelling: `!!float 3` becomes 3.0. The conversion
        // has to read the integer field that matches the kind before the kind is overwritten.
        if (name == "float" && (resolved.kind == YamlValue::Kind::Float || integer)) {
            if (resolved.kind == YamlValue::Kind::Int)
                resolved.number = static_cast<double>(resolved.integer);
            else if (resolved.kind == YamlValue::Kind::Unsigned)
                resolved.number = static_cast<double>(resolved.unsigned_integer);
            resolved.kind = YamlValue::Kind::Float;
            out = std::move(resolved);
            return true;
        }
        // The text did not fit the type its tag names, as in `!!int abc`. Other standard tags are
        // not checked and go on to the rules by style.
        if (name == "null" || name == "bool" || name == "int" || name == "float")
            return false;
    }
    // Quoted and block scalars are strings, and so is a plain one marked with a bare "!". A tag of
    // the document's own does not decide the type: `!size 12` is the integer 12 with `tagged` set.
    if (scalar.style != YAML_PLAIN_SCALAR_STYLE || tag == "!") {
        out.kind = YamlValue::Kind::String;
        return true;
    }
    return resolve_plain(out);
}

// Decides what counts as a duplicate key. Values are compared, not spellings, so 16 and 0x10 are
// equal; kinds must match, so 1 and 1.0 are different keys. Tags play no part, and mappings are
// compared member by member in document order. A NaN equals nothing, itself included.
bool same_value(const YamlValue& a, const YamlValue& b) {
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case YamlValue::Kind::Null: return true;
    case YamlValue::Kind::Bool: return a.boolean == b.boolean;
    case YamlValue::Kind::Int: return a.integer == b.integer;
    case YamlValue::Kind::Unsigned: return a.unsigned_integer == b.unsigned_integer;
    case YamlValue::Kind::Float: return a.number == b.number;
    case YamlValue::Kind::String: return a.text == b.text;
    case YamlValue::Kind::Sequence:
        if (a.items.size() != b.items.size())
            return false;
        for (std::size_t i = 0; i < a.items.size(); ++i)
            if (!same_value(a.items[i], b.items[i]))
                return false;
        return true;
    case YamlValue::Kind::Mapping:
        if (a.members.size() != b.members.size())
            return false;
        for (std::size_t i = 0; i < a.members.size(); ++i)
            if (!same_value(a.members[i].key, b.members[i].key) ||
                !same_value(a.members[i].value, b.members[i].value))
                return false;
        return true;
    }
    return false;
}

// A structural hash that agrees with same_value, so that duplicate keys are found without comparing
// every new key with every earlier one (a large mapping would otherwise cost quadratic time).
std::size_t value_hash(const YamlValue& value) {
    // The seed is shifted into the result, so order counts: [a, b] and [b, a] are mixed
    // differently, in line with same_value.
    auto mix = [](std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); };
    std::size_t h = static_cast<std::size_t>(value.kind);
    switch (value.kind) {
    case YamlValue::Kind::Null: break;
    case YamlValue::Kind::Bool: h = mix(h, value.boolean); break;
    case YamlValue::Kind::Int: h = mix(h, std::hash<std::int64_t>{}(value.integer)); break;
    case YamlValue::Kind::Unsigned: h = mix(h, std::hash<std::uint64_t>{}(value.unsigned_integer)); break;
    // 0.0 and -0.0 compare equal in same_value, so both must give the same hash; otherwise the
    // duplicate would go unseen.
    case YamlValue::Kind::Float: h = mix(h, std::hash<double>{}(value.number == 0 ? 0.0 : value.number)); break;
    case YamlValue::Kind::String: h = mix(h, std::hash<std::string>{}(value.text)); break;
    case YamlValue::Kind::Sequence:
        for (const auto& item : value.items)
            h = mix(h, value_hash(item));
        break;
    case YamlValue::Kind::Mapping:
        for (const auto& [key, member] : value.members)
            h = mix(mix(h, value_hash(key)), value_hash(member));
        break;
    }
    return h;
}

bool is_collection(const YamlValue& value) {
    return value.kind == YamlValue::Kind::Sequence || value.kind == YamlValue::Kind::Mapping;
}

// What a finished node holds, kept beside it so that copying it can be priced without walking it.
struct Extent {
    // The node itself plus everything below it: `[a, [b, c]]` has 5 nodes and 3 text bytes, the
    // inner list accounting for 3 of those nodes. Values that came from aliases are counted at
    // their full expanded size.
    std::size_t nodes = 1;
    std::size_t text_bytes = 0;
    // A mapping somewhere inside has a sequence or a mapping as a key.
    bool complex_key = false;

    [[nodiscard]] std::size_t copy_bytes() const { return nodes * sizeof(YamlValue) + text_bytes; }
};

// A finished anchored value with its price, so that an alias can be charged or refused without a
// walk through the value.
struct Anchor {
    std::shared_ptr<const YamlValue> value;
    Extent extent;
};

class Parser {
public:
    // libyaml reads straight from the caller's memory, so `text` must outlive the parser. One
    // object serves one call of run, as the budget, the anchors and the root belong to a single
    // document.
    explicit Parser(std::string_view text)
        : m_copy_budget(std::max(kMinCopyBytes, text.size() * kCopyBytesPerInputByte)) {
        yaml_parser_initialize(&m_parser);
        yaml_parser_set_input_string(&m_parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Parser() { yaml_parser_delete(&m_parser); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    Result<std::optional<YamlValue>> run();

private:
    // A collection whose end event has not come yet. Its extent grows as children are placed. In a
    // mapping, nodes arrive in turn as key and value: `has_key` tells which is due, and `key`
    // holds the key until its value arrives.
    struct Frame {
        YamlValue value;
        Extent extent;
        std::string anchor;
        // This collection is a mapping's key or lies inside one.
        bool inside_key = false;
        bool has_key = false;
        YamlValue key;
        yaml_mark_t key_mark{};
        // Holds positions instead of pointers, because `members` moves its elements as it grows.
        // It is a multimap because different keys may share a hash.
        std::unordered_multimap<std::size_t, std::size_t> key_index;  // key hash -> member position
    };

    // Frees the libyaml event on whichever path leaves the loop body, early returns included.
    // `valid` stays false until a parse succeeds, so a failed one is not deleted.
    struct Event {
        yaml_event_t event{};
        bool valid = false;
        ~Event() {
            if (valid)
                yaml_event_delete(&event);
        }
    };

    Result<void> next(Event& event) {
        if (!yaml_parser_parse(&m_parser, &event.event))
            return fail(parser_error(m_parser));
        event.valid = true;
        return {};
    }

    // Places a finished node into its parent, or makes it the document's root.
    Result<void> place(YamlValue value, const Extent& extent, const std::string& anchor, const yaml_mark_t& mark);
    // Takes a copy's cost from the budget, or refuses the document before the copy is made.
    Result<void> charge_copy(const Extent& extent);

    // The next node becomes a key of the innermost mapping.
    [[nodiscard]] bool at_key() const {
        return !m_stack.empty() && m_stack.back().value.kind == YamlValue::Kind::Mapping && !m_stack.back().has_key;
    }
    // The next node becomes part of a key.
    [[nodiscard]] bool inside_key() const { return at_key() || (!m_stack.empty() && m_stack.back().inside_key); }

    yaml_parser_t m_parser{};
    std::vector<Frame> m_stack;
    std::map<std::string, Anchor> m_anchors;
    std::optional<YamlValue> m_root;
    // Counts parsed nodes and copied ones together: `[&a x, *a]` costs 4, for the list, x, the
    // anchor's copy and the alias's copy.
    std::size_t m_nodes = 0;
    std::size_t m_copy_budget;
};

Result<void> Parser::charge_copy(const Extent& extent) {
    m_nodes += extent.nodes;
    // The price is compared before it is subtracted, as the unsigned budget would otherwise wrap
    // round to a huge value. Callers end the parse on failure, so the raised node count does no
    // harm.
    if (m_nodes > kMaxNodes || extent.copy_bytes() > m_copy_budget)
        return fail(std::string(kRepetitionLimit));
    m_copy_budget -= extent.copy_bytes();
    return {};
}

Result<void> Parser::place(YamlValue value, const Extent& extent, const std::string& anchor, const yaml_mark_t& mark) {
    if (!anchor.empty()) {
        // The anchor keeps a copy, which counts against the same bounds as the copies aliases make.
        if (auto ok = charge_copy(extent); !ok)
            return ok;
        // Registered only once the node is complete, so an alias inside its own anchor, as in `&a
        // [*a]`, finds no such anchor. A name used again replaces the earlier value for the
        // aliases that follow. The copy is made here, before `value` is moved away below.
        m_anchors[anchor] = Anchor{std::make_shared<const YamlValue>(value), extent};
    }
    if (m_stack.empty()) {
        m_root = std::move(value);
        return {};
    }
    Frame& parent = m_stack.back();
    parent.extent.nodes += extent.nodes;
    parent.extent.text_bytes += extent.text_bytes;
    // Must run before `value` is moved and `has_key` changes, since it asks whether this very node
    // is a collection arriving as a key.
    parent.extent.complex_key = parent.extent.complex_key || extent.complex_key ||
                                (parent.value.kind == YamlValue::Kind::Mapping && !parent.has_key && is_collection(value));
    if (parent.value.kind == YamlValue::Kind::Sequence) {
        parent.value.items.push_back(std::move(value));
        return {};
    }
    if (!parent.has_key) {
        parent.key = std::move(value);
        parent.key_mark = mark;
        parent.has_key = true;
        return {};
    }
    // The key is checked when its value arrives. The hash narrows the search to a few candidates,
    // and same_value decides, because unequal keys can share a hash.
    const std::size_t hash = value_hash(parent.key);
    auto [first, last] = parent.key_index.equal_range(hash);
    for (auto candidate = first; candidate != last; ++candidate) {
        if (same_value(parent.value.members[candidate->second].key, parent.key)) {
            // A key can be long; the message quotes the start of it.
            const std::string key = common::excerpt(parent.key.text, kQuotedKeyCodePoints);
            std::string shown = parent.key.kind == YamlValue::Kind::String ? fmt::format("\"{}\"", key) : key;
            return fail(fmt::format("duplicate entry with key {} at {}", shown, mark_text(parent.key_mark)));
        }
    }
    // The size before the push is the position the new member is about to take, so these two lines
    // must stay in this order.
    parent.key_index.emplace(hash, parent.value.members.size());
    parent.value.members.push_back({std::move(parent.key), std::move(value)});
    parent.key = YamlValue{};
    parent.has_key = false;
    return {};
}

Result<std::optional<YamlValue>> Parser::run() {
    int documents = 0;
    for (;;) {
        Event event;
        if (auto ok = next(event); !ok)
            return fail(ok.error());
        const yaml_event_t& e = event.event;
        switch (e.type) {
        case YAML_STREAM_END_EVENT:
            // Empty text, or text with comments alone, starts no document and gives none. A
            // document that is present but blank, such as a bare `---`, holds a null scalar and
            // gives a Null value.
            if (documents == 0)
                return std::optional<YamlValue>{};
            return std::optional<YamlValue>{m_root ? std::move(*m_root) : YamlValue{}};
        case YAML_DOCUMENT_START_EVENT:
            if (++documents > 1)
                return fail("deserializing from YAML containing more than one document is not supported");
            break;
        case YAML_SCALAR_EVENT: {
            if (++m_nodes > kMaxNodes)
                return fail(std::string(kRepetitionLimit));
            YamlValue value;
            if (!resolve_scalar(e, value))
                return fail(fmt::format("invalid value for tag {} at {}", reinterpret_cast<const char*>(e.data.scalar.tag),
                                        mark_text(e.start_mark)));
            // The event owns its strings and is freed at the end of this turn of the loop, so what
            // is needed later is copied out.
            std::string anchor = e.data.scalar.anchor ? reinterpret_cast<const char*>(e.data.scalar.anchor) : "";
            const Extent extent{.nodes = 1, .text_bytes = value.text.size()};
            if (auto ok = place(std::move(value), extent, anchor, e.start_mark); !ok)
                return fail(ok.error());
            break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
            if (m_stack.size() >= kMaxDepth)
                return fail(fmt::format("recursion limit exceeded at {}", mark_text(e.start_mark)));
            if (++m_nodes > kMaxNodes)
                return fail(std::string(kRepetitionLimit));
            // A key that is itself a structure is turned into text for its JSON form; one nested in
            // another would be escaped again at every level, doubling in size each time.
            if (at_key() && m_stack.back().inside_key)
                return fail(fmt::format("nested complex keys are not supported at {}", mark_text(e.start_mark)));
            Frame frame;
            // Worked out before the push, while the top of the stack is still the parent. The flag
            // passes down: in `? [{a: 1}] : x` both the list and the mapping inside it are marked.
            frame.inside_key = inside_key();
            bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
            frame.value.kind = sequence ? YamlValue::Kind::Sequence : YamlValue::Kind::Mapping;
            frame.value.tagged = own_tag(sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag);
            const yaml_char_t* anchor = sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
            frame.anchor = anchor ? reinterpret_cast<const char*>(anchor) : "";
            frame.key_mark = e.start_mark;
            m_stack.push_back(std::move(frame));
            break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
            // The frame leaves the stack before its value is placed, so that place finds the
            // parent on top and not the collection itself.
            Frame frame = std::move(m_stack.back());
            m_stack.pop_back();
            if (auto ok = place(std::move(frame.value), frame.extent, frame.anchor, e.start_mark); !ok)
                return fail(ok.error());
            break;
        }
        case YAML_ALIAS_EVENT: {
            std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
            auto found = m_anchors.find(name);
            if (found == m_anchors.end())
                return fail(fmt::format("unknown anchor at {}", mark_text(e.start_mark)));
            const Anchor& anchor = found->second;
            // Charged at full expanded size, and before place receives its copy. A list of ten
            // aliases to a list of ten aliases is therefore paid for level by level, and doubling
            // chains run into the limit early.
            if (auto ok = charge_copy(anchor.extent); !ok)
                return fail(ok.error());
            // An alias brings in a whole structure without start events, so the check made there
            // is repeated. It refuses a collection used as a key inside another key, and also an
            // anchored value that already has such a key within it, as `&m {? [a] : 1}` does when
            // `*m` is used as a key.
            if (inside_key() && ((at_key() && m_stack.back().inside_key && is_collection(*anchor.value)) ||
                                 anchor.extent.complex_key))
                return fail(fmt::format("nested complex keys are not supported at {}", mark_text(e.start_mark)));
            // The empty anchor name keeps place from storing, and charging for, another copy.
            if (auto ok = place(*anchor.value, anchor.extent, "", e.start_mark); !ok)
                return fail(ok.error());
            break;
        }
        default: break;
        }
    }
}

}  // namespace

Result<std::optional<YamlValue>> parse_yaml_document(std::string_view text) {
    Parser parser(text);
    return parser.run();
}

// Folds "no document" into a Null value; callers that must tell an empty file from an explicit
// null use parse_yaml_document.
Result<YamlValue> parse_yaml(std::string_view text) {
    auto document = parse_yaml_document(text);
    if (!document)
        return fail(std::move(document.error()));
    return document->value_or(YamlValue{});
}

// Runs the same rules the parser uses, so the answer matches how the text would be read back:
// false for "12", "~" and an empty text, true for "yes". It judges the type alone, not the syntax:
// "a: b" gives true, though it could not stand unquoted as one scalar.
bool plain_scalar_reads_as_string(std::string_view text) {
    YamlValue value;
    value.text = text;
    resolve_plain(value);
    return value.kind == YamlValue::Kind::String;
}

// The conversion loses what JSON cannot hold: tags are dropped, infinities and NaN become null,
// and keys that are not strings become their compact JSON text, so a null key is named "null".
Json yaml_to_json(const YamlValue& value) {
    switch (value.kind) {
    case YamlValue::Kind::Null: return nullptr;
    case YamlValue::Kind::Bool: return value.boolean;
    case YamlValue::Kind::Int: return value.integer;
    case YamlValue::Kind::Unsigned: return value.unsigned_integer;
    case YamlValue::Kind::Float: return std::isfinite(value.number) ? Json(value.number) : Json(nullptr);
    case YamlValue::Kind::String: return value.text;
    case YamlValue::Kind::Sequence: {
        Json out = Json::array();
        for (const auto& item : value.items)
            out.push_back(yaml_to_json(item));
        return out;
    }
    case YamlValue::Kind::Mapping: {
        // Keys are unique as YAML values, but a non-string key's text can meet a string key ("1" and 1):
        // the later value then takes the earlier place. The index keeps building linear in the size.
        Json out = Json::object();
        // Members are appended to the underlying container directly, with `position` doing the
        // lookup by name.
        auto& members = out.get_ref<Json::object_t&>();
        std::unordered_map<std::string, std::size_t> position;
        position.reserve(value.members.size());
        for (const auto& [key, member] : value.members) {
            std::string name = key.kind == YamlValue::Kind::String ? key.text : write_compact(yaml_to_json(key));
            // `name` is copied into the index and can still be moved into `members` afterwards.
            // For `{"1": a, 1: b}` the first key takes position 0, the second finds it there, and
            // the result is a single member "1" with the value "b".
            auto [found, added] = position.try_emplace(name, members.size());
            if (added)
                members.emplace_back(std::move(name), yaml_to_json(member));
            else
                (members.begin() + static_cast<std::ptrdiff_t>(found->second))->second = yaml_to_json(member);
        }
        return out;
    }
    }
    return nullptr;
}

}  // namespace corvexa::model
