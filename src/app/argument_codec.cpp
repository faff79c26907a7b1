/*
 * Builds the reason texts for command arguments of the wrong type or range, and decodes unsigned
 * integers with a width check. A rejected JSON value is first described by kind and content, with
 * floats spelled as plain decimals and strings quoted and escaped, and that description is set
 * beside the expected type. The integer decoder uses the same wording for its type errors and
 * reports range errors with the number itself.
 */
#include "app/argument_codec.h"

#include <fmt/format.h>

namespace corvexa::app {

namespace {

// Floats are shown as plain decimals with at least one fractional digit ("1.5", "80.0",
// "10000000000000000.0"): the shortest digits that read back to the same number, never an exponent.
std::string plain_float(double value) {
    // fmt gives the shortest text that reads back to the same double, but switches to an exponent
    // for very large or small values. The rest only moves the decimal point within those digits,
    // so no precision is lost.
    std::string shortest = fmt::format("{}", value);
    if (shortest.find_first_of("ni") != std::string::npos) return shortest;  // inf, nan
    std::string sign;
    if (shortest.front() == '-') {
        sign = "-";
        shortest.erase(0, 1);
    }
    int exponent = 0;
    if (auto e = shortest.find('e'); e != std::string::npos) {
        exponent = std::stoi(shortest.substr(e + 1));
        shortest.resize(e);
    }
    std::string digits;
    int point = 0;  // digits before the decimal point
    if (auto dot = shortest.find('.'); dot != std::string::npos) {
        digits = shortest.substr(0, dot) + shortest.substr(dot + 1);
        point = static_cast<int>(dot);
    } else {
        digits = shortest;
        point = static_cast<int>(shortest.size());
    }
    // From here the number is its digits with the point after the first `point` of them; zero or
    // less means leading zeros in the fraction. "1e+16" has digits "1" and point 17, so 16 zeros
    // are appended; "1.5e-07" has digits "15" and point -6, giving "0.00000015".
    point += exponent;
    std::string whole, fraction;
    if (point <= 0) {
        whole = "0";
        fraction = std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
        whole = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        whole = digits.substr(0, static_cast<std::size_t>(point));
        fraction = digits.substr(static_cast<std::size_t>(point));
    }
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    while (whole.size() > 1 && whole.front() == '0') whole.erase(0, 1);
    // Whole numbers keep a fractional digit, so 80 reads "80.0" and cannot be mistaken for an
    // integer in the message.
    if (fraction.empty()) fraction = "0";
    return sign + whole + "." + fraction;
}

// Decodes one UTF-8 sequence at `i` (the input came through JSON, so it is well formed; a stray
// byte is taken as itself rather than trusted further).
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto lead = static_cast<unsigned char>(text[i++]);
    // The lead byte tells how many continuation bytes follow.
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    // A sequence cut off by the end of the text yields its lead byte alone, with `i` moved on by
    // one, so the caller's loop still advances.
    if (i + extra > text.size()) return lead;
    // The mask strips the length bits of the lead, and each further byte adds six bits: C3 A9
    // gives 3, then 3 * 64 + 41 = 233, which is "é".
    char32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    return value;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        char32_t c = next_code_point(text, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    // Other characters are copied as their original bytes, not encoded again from
                    // the decoded value.
                    out.append(text.substr(start, i - start));
                }
        }
    }
    out += '"';
    return out;
}

std::string describe_found(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", plain_float(value.get<double>()));
        case json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}

Result<std::uint64_t> decode_unsigned(const json& value, int bits) {
    std::string expected = fmt::format("u{}", bits);
    // Shifting a 64-bit value by 64 is undefined, so the full width takes its maximum directly; 16
    // bits give 65535.
    std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
    // This test must come first: is_number_integer is also true for unsigned values, and reading
    // one above the signed maximum as int64 would change it.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", number, expected));
        return number;
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        // The sign is checked before the cast, since -1 would otherwise become a huge number and
        // pass for 64 bits.
        if (number < 0 || static_cast<std::uint64_t>(number) > max) {
            return fail(fmt::format("invalid value: integer `{}`, expected {}", number, expected));
        }
        return static_cast<std::uint64_t>(number);
    }
    // Floats end up here even when whole: 80.0 for 16 bits gives "invalid type: floating point
    // `80.0`, expected u16".
    return fail(invalid_type(value, expected));
}

}  // namespace corvexa::app
