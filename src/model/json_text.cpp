/*
 * Reads JSON text straight from a byte range, one token at a time, and either builds a `Json` or
 * steps over the value. The functions that consume text move a shared reading point and return
 * false on failure, so a caller can stop at once. The first error is the one kept, with the place
 * it was found, and `error_text` later turns that place into a line and column. Arrays and objects
 * follow a fixed order: `enter`, eat the opening bracket, ask for the next element or key until
 * there is none, `leave`, then consume the closing bracket. `parse_value` drives that loop and
 * calls itself for nested values.
 */
#include "model/json_text.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/utf8.h"

namespace corvexa::model {

// The kind selects which of the three value fields is read; `parse_number` sets the other two to
// zero.
std::string describe_number(const JsonNumber& number) {
    switch (number.kind) {
    case JsonNumber::Kind::Unsigned: return describe_integer(number.unsigned_value);
    case JsonNumber::Kind::Signed: return describe_integer(number.signed_value);
    case JsonNumber::Kind::Float: return describe_float(number.float_value);
    }
    return {};
}

// The first error wins: later calls change nothing, so an outer caller cannot hide the real cause.
// It returns false in both cases so that callers can write `return fail_here(...)`. A null `at`
// records the message but leaves its place open until `fix_position`.
bool JsonTextReader::set_error(std::string message, const char* at) {
    if (m_failed)
        return false;
    m_failed = true;
    m_message = std::move(message);
    m_error_at = at;
    m_positioned = at != nullptr;
    return false;
}

// For a byte that was looked at but not eaten. The place is one past it, as if it had been read,
// so a bad first byte is reported at column 1, not 0. At the end of the text there is no such byte
// and the end itself is used.
bool JsonTextReader::fail_at_peek(std::string_view message) {
    return set_error(std::string(message), m_pos < m_end ? m_pos + 1 : m_end);
}

// For errors found after the offending byte was eaten: the reading point is already past it.
bool JsonTextReader::fail_here(std::string_view message) { return set_error(std::string(message), m_pos); }

bool JsonTextReader::fail(std::string message) { return set_error(std::move(message), nullptr); }

// Gives an error recorded by `fail` the current reading point. An error that already has a place
// keeps it. Returns false even when there is no error, so it can end a failing path.
bool JsonTextReader::fix_position() {
    if (m_failed && !m_positioned) {
        m_error_at = m_pos;
        m_positioned = true;
    }
    return false;
}

std::string JsonTextReader::error_text() const {
    const char* at = m_positioned ? m_error_at : m_pos;
    std::size_t line = 1;
    const char* line_start = m_begin;
    for (const char* p = m_begin; p < at; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    return fmt::format("{} at line {} column {}", m_message, line, at - line_start);
}

// The budget is lowered before the test, so a budget of N admits N - 1 nested levels. It must be
// called before the bracket is eaten, because the error is placed on the peeked byte.
bool JsonTextReader::enter() {
    if (--m_depth_left == 0)
        return fail_at_peek("recursion limit exceeded");
    return true;
}

// Matches what follows the first letter of `null`, `true` or `false`, which the caller has eaten.
// A wrong byte is eaten before it is compared, so "nulx" fails at column 4, while "nul" ends at
// column 3.
bool JsonTextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (m_pos >= m_end)
            return fail_here("EOF while parsing a value");
        char c = *m_pos++;
        if (c != expected)
            return fail_here("expected ident");
    }
    return true;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Starts after the opening quote and stops after the closing one. `out` is cleared first, so one
// buffer can serve many keys. Plain runs are appended in one piece; the loop stops only at a
// quote, a backslash, a control byte or the end.
bool JsonTextReader::parse_string(std::string& out) {
    out.clear();
    bool ascii_only = true;
    // Four hex digits of a \u escape; the reading point moves past all four before a bad digit is
    // reported.
    auto hex_escape = [&](std::uint32_t& value) -> bool {
        if (m_end - m_pos < 4) {
            m_pos = m_end;
            return fail_here("EOF while parsing a string");
        }
        value = 0;
        bool good = true;
        for (int i = 0; i < 4; ++i) {
            int digit = hex_value(m_pos[i]);
            if (digit < 0)
                good = false;
            value = (value << 4) | static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
        }
        m_pos += 4;
        return good || fail_here("invalid escape");
    };
    for (;;) {
        const char* start = m_pos;
        while (m_pos < m_end) {
            unsigned char c = static_cast<unsigned char>(*m_pos);
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            // Only raw bytes set this flag, which saves pure ASCII strings the UTF-8 check.
            // Escapes need no check because surrogates never reach `append_code_point` on their
            // own.
            if (c >= 0x80)
                ascii_only = false;
            ++m_pos;
        }
        out.append(start, m_pos);
        if (m_pos >= m_end)
            return fail_here("EOF while parsing a string");
        char c = *m_pos;
        if (c == '"') {
            ++m_pos;
            // Invalid UTF-8 is noticed once the whole string has been read, so the reading point is past
            // the closing quote.
            if (!ascii_only && !common::is_valid_utf8(out))
                return fail_here("invalid unicode code point");
            return true;
        }
        if (c != '\\') {
            ++m_pos;
            return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
        ++m_pos;
        if (m_pos >= m_end)
            return fail_here("EOF while parsing a string");
        char escape = *m_pos++;
        switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            std::uint32_t first = 0;
            if (!hex_escape(first))
                return false;
            // The second half of a surrogate pair cannot come first.
            if (first >= 0xDC00 && first <= 0xDFFF)
                return fail_here("lone leading surrogate in hex escape");
            if (first < 0xD800 || first > 0xDBFF) {
                common::append_code_point(out, first);
                break;
            }
            if (m_pos >= m_end)
                return fail_here("EOF while parsing a string");
            if (*m_pos++ != '\\')
                return fail_here("unexpected end of hex escape");
            if (m_pos >= m_end)
                return fail_here("EOF while parsing a string");
            if (*m_pos++ != 'u')
                return fail_here("unexpected end of hex escape");
            std::uint32_t second = 0;
            if (!hex_escape(second))
                return false;
            if (second < 0xDC00 || second > 0xDFFF)
                return fail_here("lone leading surrogate in hex escape");
            common::append_code_point(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
            break;
        }
        default: return fail_here("invalid escape");
        }
    }
}

// Starts on the sign or first digit, which must not have been eaten, because `start` is needed
// again for the floating point conversion. The grammar is checked byte by byte while the integer
// value is gathered, and the first byte that cannot continue the number is left for the caller.
// `range` matters only for a value too large for a double.
bool JsonTextReader::parse_number(JsonNumber& out, Range range) {
    const char* start = m_pos;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        eat();
    }
    if (m_pos >= m_end)
        return fail_here("EOF while parsing a value");
    char first = *m_pos++;
    std::uint64_t significand = 0;
    bool overflow = false;
    // A zero stands alone before the fraction or exponent, so "01" is refused at its second digit.
    if (first == '0') {
        int next = peek();
        if (next >= '0' && next <= '9')
            return fail_at_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        for (int c = peek(); c >= '0' && c <= '9'; c = peek()) {
            auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so the sum never wraps. With 1844674407370955161 gathered,
            // a digit 5 still fits (the largest 64-bit value), while a 6 sets `overflow`. After
            // that the digits are still eaten but no longer added.
            if (!overflow && significand > (UINT64_MAX - digit) / 10)
                overflow = true;
            if (!overflow)
                significand = significand * 10 + digit;
            eat();
        }
    } else {
        return fail_here("invalid number");
    }
    // An integer too big for 64 bits takes the floating point path and is converted again from its
    // text.
    bool is_float = overflow;
    if (peek() == '.') {
        eat();
        int c = peek();
        if (c < '0' || c > '9')
            return fail_at_peek(c < 0 ? "EOF while parsing a value" : "invalid number");
        while (c >= '0' && c <= '9') {
            eat();
            c = peek();
        }
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        eat();
        if (peek() == '+' || peek() == '-')
            eat();
        if (m_pos >= m_end)
            return fail_here("EOF while parsing a value");
        char c = *m_pos++;
        if (c < '0' || c > '9')
            return fail_here("invalid number");
        while (peek() >= '0' && peek() <= '9')
            eat();
        is_float = true;
    }
    if (!is_float) {
        if (!negative) {
            out = {JsonNumber::Kind::Unsigned, significand, 0, 0};
        } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
            // -0 and integers below the signed range are floating point values.
            out = {JsonNumber::Kind::Float, 0, 0, -static_cast<double>(significand)};
        } else {
            // Unsigned negation wraps, so the cast yields the right value down to the lowest one:
            // a significand of 2^63 becomes INT64_MIN without a signed overflow.
            out = {JsonNumber::Kind::Signed, 0, static_cast<std::int64_t>(0 - significand), 0};
        }
        return true;
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(start, m_pos, value);
    // `from_chars` leaves `value` unchanged here and does not say which limit was passed.
    if (ec == std::errc::result_out_of_range) {
        // Either too large (refused) or too small (becomes zero): judged by the decimal exponent.
        const char* p = start + (negative ? 1 : 0);
        // Becomes the power of ten of the first nonzero digit. "123.4" counts three integer digits
        // from -1 and gives 2; "0.001" has two zeros after the point and gives -1 - 2 = -3.
        long magnitude = -1;
        bool seen_digit = false;
        long leading_fraction_zeros = 0;
        bool in_fraction = false;
        for (; p < m_pos && *p != 'e' && *p != 'E'; ++p) {
            if (*p == '.') {
                in_fraction = true;
                continue;
            }
            if (!in_fraction) {
                if (seen_digit || *p != '0') {
                    seen_digit = true;
                    ++magnitude;
                }
            } else if (!seen_digit) {
                if (*p == '0')
                    ++leading_fraction_zeros;
                else
                    seen_digit = true;
            }
        }
        if (magnitude < 0)
            magnitude = -1 - leading_fraction_zeros;
        long exponent = 0;
        if (p < m_pos) {
            ++p;
            bool exp_negative = *p == '-';
            if (*p == '-' || *p == '+')
                ++p;
            // The cap keeps a very long exponent from overflowing `long`, even where that has 32
            // bits.
            for (; p < m_pos; ++p)
                exponent = std::min<long>(exponent * 10 + (*p - '0'), 100000000);
            if (exp_negative)
                exponent = -exponent;
        }
        // "1e400" gives 0 + 400 and is too large; "0.001e-400" gives -3 - 400 and becomes zero
        // with its sign kept. Only `Range::Double` refuses a too large number; otherwise it
        // becomes an infinity.
        if (magnitude + exponent > 0) {
            if (range == Range::Double)
                return fail_here("number out of range");
            value = negative ? -HUGE_VAL : HUGE_VAL;
        } else {
            value = negative ? -0.0 : 0.0;
        }
    } else if (ec != std::errc() || std::isinf(value)) {
        return fail_here("number out of range");
    }
    out = {JsonNumber::Kind::Float, 0, 0, value};
    return true;
}

// Reports a well-formed value of the wrong type. Scalars are read to their end, so the message can
// quote them and the place falls behind them; a syntax error inside the scalar is reported
// instead. Arrays and objects are only peeked at, so their place is before the bracket. `peek`
// does not pass over blanks, so the reading point must already be on the value.
bool JsonTextReader::fail_invalid_type(std::string_view expected) {
    std::string found;
    int c = peek();
    switch (c) {
    case 'n':
        eat();
        if (!parse_ident("ull"))
            return false;
        found = "null";
        break;
    case 't':
        eat();
        if (!parse_ident("rue"))
            return false;
        found = "boolean `true`";
        break;
    case 'f':
        eat();
        if (!parse_ident("alse"))
            return false;
        found = "boolean `false`";
        break;
    case '"': {
        eat();
        std::string text;
        if (!parse_string(text))
            return false;
        found = describe_string(text);
        break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
        if (c == '-' || (c >= '0' && c <= '9')) {
            JsonNumber number;
            if (!parse_number(number))
                return false;
            found = describe_number(number);
            break;
        }
        return fail_at_peek("expected value");
    }
    fail(fmt::format("invalid type: {}, expected {}", found, expected));
    return fix_position();
}

bool JsonTextReader::end_document() {
    if (peek_token() >= 0)
        return fail_at_peek("trailing characters");
    return true;
}

// `first` must be true on the first call for an array and is cleared here. `has` tells whether an
// element follows; the comma before it is eaten, but a `]` is left for `end_array`. After the
// opening bracket the next byte is not judged, so reading the element reports a bad one.
bool JsonTextReader::next_element(bool& first, bool& has) {
    int c = peek_token();
    if (c < 0)
        return fail_at_peek("EOF while parsing a list");
    if (c == ']') {
        has = false;
        return true;
    }
    if (first) {
        first = false;
        has = true;
        return true;
    }
    if (c != ',')
        return fail_at_peek("expected `,` or `]`");
    eat();
    c = peek_token();
    if (c == ']')
        return fail_at_peek("trailing comma");
    if (c < 0)
        return fail_at_peek("EOF while parsing a value");
    has = true;
    return true;
}

// When `next_element` has reported the end, the bracket is known to be there. The other branches
// answer a caller that stops asking for elements early.
bool JsonTextReader::end_array() {
    int c = peek_token();
    if (c == ']') {
        eat();
        return true;
    }
    if (c == ',') {
        eat();
        // The comma is eaten to see what follows: "[1,]" has a trailing comma, "[1,2" has more
        // text than the caller wanted.
        return fail_at_peek(peek_token() == ']' ? "trailing comma" : "trailing characters");
    }
    return fail_at_peek(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

// Works like `next_element`, but also reads the key, leaving the reading point after its closing
// quote. The caller must then call `object_colon` before reading the value. `key` is left alone
// when `has` is false.
bool JsonTextReader::next_key(bool& first, bool& has, std::string& key) {
    int c = peek_token();
    if (c < 0)
        return fail_at_peek("EOF while parsing an object");
    if (c == '}') {
        has = false;
        return true;
    }
    if (first) {
        first = false;
        if (c != '"')
            return fail_at_peek("key must be a string");
    } else {
        if (c != ',')
            return fail_at_peek("expected `,` or `}`");
        eat();
        c = peek_token();
        if (c == '}')
            return fail_at_peek("trailing comma");
        if (c < 0)
            return fail_at_peek("EOF while parsing a value");
        if (c != '"')
            return fail_at_peek("key must be a string");
    }
    eat();
    has = true;
    return parse_string(key);
}

bool JsonTextReader::object_colon() {
    int c = peek_token();
    if (c == ':') {
        eat();
        return true;
    }
    return fail_at_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

// Unlike `end_array`, it takes a comma as trailing without looking at what follows.
bool JsonTextReader::end_object() {
    int c = peek_token();
    if (c == '}') {
        eat();
        return true;
    }
    if (c == ',')
        return fail_at_peek("trailing comma");
    return fail_at_peek(c < 0 ? "EOF while parsing an object" : "trailing characters");
}

// With a null `out` the value is checked just as strictly but nothing is built. On failure `out`
// may hold a partly filled array or object, so it is of use only when the result is true.
bool JsonTextReader::parse_value(Json* out) {
    int c = peek_token();
    if (c < 0)
        return fail_at_peek("EOF while parsing a value");
    switch (c) {
    case 'n':
        eat();
        if (!parse_ident("ull"))
            return false;
        if (out)
            *out = nullptr;
        return true;
    case 't':
        eat();
        if (!parse_ident("rue"))
            return false;
        if (out)
            *out = true;
        return true;
    case 'f':
        eat();
        if (!parse_ident("alse"))
            return false;
        if (out)
            *out = false;
        return true;
    case '"': {
        eat();
        std::string text;
        if (!parse_string(text))
            return false;
        if (out)
            *out = std::move(text);
        return true;
    }
    case '[': {
        // Every nested value passes here or through the object case, so the depth budget also
        // bounds the recursion of this function.
        if (!enter())
            return false;
        eat();
        if (out)
            *out = Json::array();
        bool first = true;
        for (;;) {
            bool has = false;
            if (!next_element(first, has))
                return false;
            if (!has)
                break;
            if (out) {
                Json element;
                if (!parse_value(&element))
                    return false;
                out->push_back(std::move(element));
            } else if (!parse_value(nullptr)) {
                return false;
            }
        }
        leave();
        return end_array();
    }
    case '{': {
        if (!enter())
            return false;
        eat();
        if (out)
            *out = Json::object();
        bool first = true;
        std::string key;
        for (;;) {
            bool has = false;
            if (!next_key(first, has, key))
                return false;
            if (!has)
                break;
            if (!object_colon())
                return false;
            // The member is read in full before it is stored. Indexing finds an equal earlier key,
            // so {"a":1,"b":2,"a":3} ends as a = 3, b = 2.
            if (out) {
                Json member;
                if (!parse_value(&member))
                    return false;
                (*out)[key] = std::move(member);
            } else if (!parse_value(nullptr)) {
                return false;
            }
        }
        leave();
        return end_object();
    }
    default:
        if (c == '-' || (c >= '0' && c <= '9')) {
            JsonNumber number;
            if (!parse_number(number))
                return false;
            if (out) {
                // The kind carries over into the `Json` type: 3 is stored as unsigned, -3 as
                // signed and 3.0 as floating point.
                switch (number.kind) {
                case JsonNumber::Kind::Unsigned: *out = number.unsigned_value; break;
                case JsonNumber::Kind::Signed: *out = number.signed_value; break;
                case JsonNumber::Kind::Float: *out = number.float_value; break;
                }
            }
            return true;
        }
        return fail_at_peek("expected value");
    }
}

}  // namespace corvexa::model
