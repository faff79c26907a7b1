#include "model/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "common/utf8.h"
#include "model/json_append.h"
#include "model/json_text.h"

namespace corvexa::model {

Result<Json> parse_json(std::string_view text) {
    JsonTextReader reader(text);
    Json value;
    if (!reader.parse_value(&value) || !reader.end_document())
        return fail(reader.error_text());
    return value;
}

std::string format_float(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    std::string out;
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return out;
    }
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.')
            digits.push_back(c);
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    bool exp_negative = !exp_text.empty() && exp_text[0] == '-';
    if (!exp_text.empty() && (exp_text[0] == '-' || exp_text[0] == '+'))
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (exp_negative)
        exponent = -exponent;
    int length = static_cast<int>(digits.size());
    int k = exponent - (length - 1);  // value = digits * 10^k
    int kk = length + k;              // 10^(kk-1) <= value < 10^kk
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

namespace {

// Whether one of the eight bytes at `bytes` is below 0x20, a double quote or a backslash.
inline bool needs_escape(const char* bytes) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    // A byte is zero in `x` exactly where the word holds the byte `b`; (x - 1) & ~x has its top bit
    // set for such a byte (and never wrongly for a byte below the first zero one). Bytes of 0x80 and
    // above are left out of the control test with `~word`.
    auto has_byte = [&](std::uint64_t b) {
        const std::uint64_t x = word ^ (kOnes * b);
        return (x - kOnes) & ~x & kHigh;
    };
    const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;
    return (control | has_byte('"') | has_byte('\\')) != 0;
}

// `text` as a JSON string, quotes included. Nested, it is written as it reads inside another JSON
// string: the quotes and escapes that write it are escaped once more.
void write_string(std::string& out, std::string_view text, bool nested = false) {
    std::string repaired;
    if (!common::is_valid_utf8(text)) {
        // Text from the system (paths, process output) may hold bytes that are not UTF-8; written as they
        // are, the file could not be read back.
        repaired = common::utf8_lossy(text);
        text = repaired;
    }
    const std::string_view quote = nested ? "\\\"" : "\"";
    // The escape's own backslash, itself escaped when nested.
    const std::string_view slash = nested ? "\\\\" : "\\";
    out.append(quote);
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Eight bytes at a time past those that need no escape (a word with no control character,
        // quote or backslash): a large answer is mostly such runs.
        while (i + 8 <= text.size() && !needs_escape(text.data() + i)) i += 8;
        if (i == text.size())
            break;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(start, i - start));
        start = i + 1;
        out.append(slash);
        switch (c) {
        case '"': out.append(quote); break;
        case '\\': out.append(slash); break;
        case '\b': out.push_back('b'); break;
        case '\f': out.push_back('f'); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default: fmt::format_to(std::back_inserter(out), "u{:04x}", static_cast<unsigned>(c)); break;
        }
    }
    out.append(text.substr(start));
    out.append(quote);
}

// Nested, the value's text is written as it reads inside a JSON string (see write_string).
void write_value(std::string& out, const Json& value, int indent, int depth, bool nested = false) {
    auto newline = [&](int level) {
        if (indent < 0)
            return;
        out.append(nested ? "\\n" : "\n");
        out.append(static_cast<std::size_t>(indent * level), ' ');
    };
    switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    // Straight into the text: a number is no string of its own first.
    case Json::value_t::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>()); break;
    case Json::value_t::number_float: {
        double number = value.get<double>();
        out += std::isfinite(number) ? format_float(number) : "null";
        break;
    }
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>(), nested); break;
    case Json::value_t::array: {
        if (value.empty()) {
            out += "[]";
            break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out.push_back(',');
            first = false;
            newline(depth + 1);
            write_value(out, element, indent, depth + 1, nested);
        }
        newline(depth);
        out.push_back(']');
        break;
    }
    case Json::value_t::object: {
        if (value.empty()) {
            out += "{}";
            break;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
            if (!first)
                out.push_back(',');
            first = false;
            newline(depth + 1);
            write_string(out, key, nested);
            out += indent < 0 ? ":" : ": ";
            write_value(out, member, indent, depth + 1, nested);
        }
        newline(depth);
        out.push_back('}');
        break;
    }
    default: out += "null"; break;
    }
}

// Whether the text is written as it is between quotes: valid UTF-8 with nothing to escape. ASCII
// text is read once, sixteen bytes at a time where the processor's vectors allow.
bool plain_text(std::string_view text) {
    const char* at = text.data();
    const char* const end = at + text.size();
    bool high = false;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1f);
    for (; end - at >= 16; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        // A byte of 0x1f or less is its own minimum with 0x1f (unsigned).
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, below_space), bytes);
        const __m128i special = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, slash)));
        if (_mm_movemask_epi8(special) != 0) return false;
        high = high || _mm_movemask_epi8(bytes) != 0;
    }
#endif
    for (; end - at >= 8; at += 8) {
        if (needs_escape(at)) return false;
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        high = high || (word & 0x8080808080808080ull) != 0;
    }
    for (; at < end; ++at) {
        const unsigned char c = static_cast<unsigned char>(*at);
        if (c < 0x20 || c == '"' || c == '\\') return false;
        high = high || c >= 0x80;
    }
    return !high || common::is_valid_utf8(text);
}

// A string written both ways: nested into the pretty text, and into the compact one. Text with
// nothing to escape (the usual) is looked at once.
void write_string_twice(std::string& nested, std::string& compact, std::string_view text) {
    if (!plain_text(text)) {
        write_string(nested, text, true);
        write_string(compact, text);
        return;
    }
    constexpr std::string_view kNestedQuote = "\\\"";
    nested.append(kNestedQuote).append(text).append(kNestedQuote);
    compact.push_back('"');
    compact.append(text).push_back('"');
}

// write_value's pretty text nested into `nested` and its compact text into `compact`, in one walk.
void write_value_twice(std::string& nested, std::string& compact, const Json& value, int depth) {
    constexpr int kIndent = 2;
    auto both = [&](char c) {
        nested.push_back(c);
        compact.push_back(c);
    };
    auto newline = [&](int level) {
        nested.append(std::string_view("\\n"));
        nested.append(static_cast<std::size_t>(kIndent * level), ' ');
    };
    const bool array = value.is_array();
    if (value.is_string()) return write_string_twice(nested, compact, value.get_ref<const std::string&>());
    if (!array && !value.is_object()) {
        // A scalar reads the same both ways, escaping nothing.
        const std::size_t from = compact.size();
        write_value(compact, value, -1, 0);
        nested.append(compact, from, std::string::npos);
        return;
    }
    both(array ? '[' : '{');
    if (value.empty()) return both(array ? ']' : '}');
    bool first = true;
    auto next = [&] {
        if (!first) both(',');
        first = false;
        newline(depth + 1);
    };
    if (array) {
        for (const auto& element : value) {
            next();
            write_value_twice(nested, compact, element, depth + 1);
        }
    } else {
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
            next();
            write_string_twice(nested, compact, key);
            nested.append(std::string_view(": "));
            compact.push_back(':');
            write_value_twice(nested, compact, member, depth + 1);
        }
    }
    newline(depth);
    both(array ? ']' : '}');
}

}  // namespace

std::string write_pretty(const Json& value) {
    std::string out;
    write_value(out, value, 2, 0);
    return out;
}

std::string write_compact(const Json& value) {
    std::string out;
    write_value(out, value, -1, 0);
    return out;
}

void append_pretty(std::string& out, const Json& value) { write_value(out, value, 2, 0); }
void append_compact(std::string& out, const Json& value) { write_value(out, value, -1, 0); }
void append_string(std::string& out, std::string_view text) { write_string(out, text); }
void append_pretty_string(std::string& out, const Json& value) {
    out.push_back('"');
    write_value(out, value, 2, 0, true);
    out.push_back('"');
}
void append_pretty_string_and_compact(std::string& out, std::string& compact, const Json& value) {
    out.push_back('"');
    write_value_twice(out, compact, value, 0);
    out.push_back('"');
}

std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
                // C1 control characters (U+0080 to U+009F).
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
                ++i;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string describe_integer(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_float(double value) { return fmt::format("floating point `{}`", format_float(value)); }

std::string describe_found(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return describe_integer(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return describe_integer(value.get<std::int64_t>());
    case Json::value_t::number_float: return describe_float(value.get<double>());
    case Json::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    default: return "map";
    }
}

}  // namespace corvexa::model
