/*
 * Checks, repairs, measures, cuts and trims UTF-8 text, and finds or escapes its control
 * characters. Validation and lossy repair share one strict scanner, sequence_length, which reports
 * either a whole sequence or how many bytes to replace. Decoding and trimming go through
 * decode_at, which takes the lead byte at its word and therefore needs text that is already valid.
 * Counting and cutting only tell lead bytes from continuation bytes. No state is kept between
 * calls, and trim_unicode returns a view into the caller's text, which must outlive it.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace corvexa::common {

namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the length of the maximal
// invalid subpart to replace.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative
    // numbers.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    bad = 1;
    if (b0 < 0x80)
        return 1;
    std::size_t need = 0;
    // These bounds apply to the second byte only. They shut out overlong forms (after E0 and F0),
    // surrogates (after ED) and values above U+10FFFF (after F4).
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        // 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence, so `bad` stays 1.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            // The text ends inside the sequence. E2 82 at the end needs two more bytes and fails
            // at k = 2, so both bytes share one replacement.
            bad = k;
            return 0;
        }
        unsigned char b = byte(i + k);
        unsigned char lo = k == 1 ? low : 0x80;
        unsigned char hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            // The offending byte is not counted, because it may start a sequence of its own: for
            // E2 41, `bad` is 1 and the "A" survives.
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

// Checks that enough bytes are left but not that they are continuation bytes. E2 82 AC gives
// 0x2000 | 0x80 | 0x2C = U+20AC. A sequence cut short gives U+FFFD with length 1, so a caller
// stepping by `length` still moves on.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
    std::uint32_t b0 = b(0);
    if (b0 < 0x80) { length = 1; return b0; }
    if (b0 < 0xE0 && i + 1 < s.size()) { length = 2; return ((b0 & 0x1F) << 6) | (b(1) & 0x3F); }
    if (b0 < 0xF0 && i + 2 < s.size()) { length = 3; return ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); }
    if (i + 3 < s.size()) { length = 4; return ((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); }
    length = 1;
    return 0xFFFD;
}

}  // namespace

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

void append_code_point(std::string& out, char32_t cp) {
    // The smallest range that fits picks the shortest form: U+00E9 becomes C3 A9.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII eight bytes at a time: command answers and documents are mostly ASCII.
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            // memcpy, because the address need not be aligned for a 64-bit read.
            std::memcpy(&word, bytes.data() + i, 8);
            // The mask tests the top bit of all eight bytes at once, whatever the byte order. On a
            // hit, the code below steps over single bytes until the next full ASCII word.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        // The word loop can end exactly at the end of the text, where bytes[i] would be out of
        // range.
        if (i == bytes.size()) break;
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        std::size_t length = sequence_length(bytes, i, bad);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t length = sequence_length(bytes, i, bad);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // `bad` is at least 1, so the loop moves forward on any input.
            i += bad;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

char32_t code_point_at(std::string_view text, std::size_t at) {
    std::size_t length = 1;
    return decode_at(text, at, length);
}

std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

std::string truncate_code_points(std::string_view text, std::size_t max_code_points) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The limit is tested when the next code point starts, so the last one kept has all
            // its bytes. With "aéb" and a limit of 2, the cut comes at byte 3, before the "b".
            if (seen == max_code_points)
                return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

std::string excerpt(std::string_view text, std::size_t max_code_points) {
    if (max_code_points == 0)
        return {};
    std::string head = truncate_code_points(text, max_code_points);
    // Equal sizes mean that nothing was cut.
    if (head.size() == text.size())
        return head;
    // Gives up one more code point to make room for the mark: "abcd" with a limit of 3 becomes
    // "ab…".
    head = truncate_code_points(head, max_code_points - 1);
    return head + "…";
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t length = 1;
        std::uint32_t cp = decode_at(text, start, length);
        if (!is_white_space(cp))
            break;
        start += length;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Steps back over continuation bytes to the lead byte, but not past `start`, so a
        // multi-byte space such as U+3000 is dropped whole.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
            --begin;
        std::size_t length = 1;
        std::uint32_t cp = decode_at(text, begin, length);
        if (!is_white_space(cp))
            break;
        end = begin;
    }
    return text.substr(start, end - start);
}

namespace {

// The length of the control character at `at` (1, or 2 for a C1 one), 0 when there is none.
std::size_t control_at(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7f) return 1;
    // C1 characters are C2 80 to C2 9F. C2 A0, the no-break space, lies just above and is not a
    // control character.
    if (byte == 0xc2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9f) return 2;
    }
    return 0;
}

void append_hex(std::string& out, unsigned value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Writes the highest digit first: 0x1b with two digits uses shifts 4 and 0, giving "1" and
    // "b".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xf];
}

}  // namespace

bool has_control_character(std::string_view text) {
    // Going byte by byte is enough in valid text: bytes inside a sequence are 0x80 to 0xBF, which
    // control_at does not match as a first byte.
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (control_at(text, at) != 0) return true;
    }
    return false;
}

std::string escaped_controls(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = control_at(text, at);
        if (length == 0) {
            out += text[at++];
            continue;
        }
        if (length == 1) {
            out += "\\x";
            append_hex(out, static_cast<unsigned char>(text[at]), 2);
        } else {
            out += "\\u";
            append_hex(out, static_cast<unsigned char>(text[at + 1]), 4);
        }
        at += length;
    }
    return out;
}

}  // namespace corvexa::common
