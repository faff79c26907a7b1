/*
 * Reads an HTTP request head in a single forward pass, giving views into the caller's bytes rather
 * than copies. The reader takes the start line, then one field at a time, noting length and
 * connection persistence as those fields go by, and gives up with 0 at the first thing outside its
 * narrow form. A head read this way depends on the original buffer until `keep` copies the bytes
 * and shifts the views onto the copy.
 */
#include "http/head.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>

#include "common/text.h"

namespace corvexa::http::detail {

namespace {

// RFC 7230's tchar, the characters of a method, a field name and a Connection token.
constexpr std::array<bool, 256> kToken = [] {
    // One entry for each value of an unsigned char, so a lookup needs no range check; bytes above
    // 127 stay false.
    std::array<bool, 256> table{};
    for (unsigned c = '0'; c <= '9'; ++c) table[c] = true;
    for (unsigned c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (unsigned c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
    return table;
}();

bool token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!kToken[c]) return false;
    }
    return true;
}

// Decimal digits that fit 64 bits.
std::optional<std::uint64_t> length_of(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Overflow is refused, not wrapped: 18446744073709551615 is read, one more makes from_chars
    // report an error.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        // Setting bit 0x20 folds case: 'C' (0x43) and 'c' (0x63) both give 0x63.
        if ((x | 0x20) != (y | 0x20)) return false;
        // Only letters match their other case: '@' is no '`'.
        if (x != y && ((x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
    }
    return true;
}

const Field* Head::find(std::string_view name) const {
    for (const auto& field : fields) {
        if (same_name(field.name, name)) return &field;
    }
    return nullptr;
}

// Each non-empty view must lie within the `size` bytes at `from`. Its offset is carried over: in
// "GET /a", the target at offset 4 becomes `storage.data() + 4`. The views then hold only while
// `storage` is neither changed nor destroyed.
void Head::keep(const char* from, std::size_t size, std::string& storage) {
    storage.assign(from, size);
    auto moved = [&](std::string_view view) {
        return view.empty() ? view : std::string_view(storage.data() + (view.data() - from), view.size());
    };
    method = moved(method);
    target = moved(target);
    for (auto& field : fields) field = Field{moved(field.name), moved(field.value)};
}

// On 0, `out` may be partly filled or still hold fields of an earlier request, so use it only
// after a nonzero result.
std::size_t read_plain_head(std::string_view bytes, std::size_t limit, Head& out) {
    // One pass over the bytes: each line is read as it is found, up to the blank line.
    const char* const begin = bytes.data();
    const char* const end = begin + std::min(bytes.size(), limit);
    const char* at = begin;
    // The start line: method SP target SP HTTP/1.x CRLF.
    const char* mark = at;
    while (at < end && kToken[static_cast<unsigned char>(*at)]) ++at;
    if (at == mark || at >= end || *at != ' ') return 0;
    out.method = std::string_view(mark, static_cast<std::size_t>(at - mark));
    mark = ++at;
    at = common::plain_ascii_end(at, end, false);
    if (at == mark || at >= end || *at != ' ') return 0;
    out.target = std::string_view(mark, static_cast<std::size_t>(at - mark));
    ++at;
    constexpr std::string_view kVersion = "HTTP/1.";
    // The 3 extra bytes are the minor digit, CR and LF, which makes the unchecked reads of `at[1]`
    // and `at[2]` below stay in range.
    if (end - at < static_cast<std::ptrdiff_t>(kVersion.size() + 3) || std::string_view(at, kVersion.size()) != kVersion) {
        return 0;
    }
    at += kVersion.size();
    if (*at != '0' && *at != '1') return 0;
    out.version = *at == '1' ? 11 : 10;
    if (at[1] != '\r' || at[2] != '\n') return 0;
    at += 3;
    out.fields.clear();
    out.content_length.reset();
    out.chunked = false;
    std::optional<std::string_view> connection;
    for (;;) {
        if (end - at < 2) return 0;
        if (at[0] == '\r' && at[1] == '\n') {
            at += 2;
            break;
        }
        mark = at;
        while (at < end && kToken[static_cast<unsigned char>(*at)]) ++at;
        if (at == mark || at >= end || *at != ':') return 0;
        const std::string_view name(mark, static_cast<std::size_t>(at - mark));
        ++at;
        while (at < end && (*at == ' ' || *at == '\t')) ++at;
        mark = at;
        at = common::plain_ascii_end(at, end, true);
        if (end - at < 2 || at[0] != '\r' || at[1] != '\n') return 0;
        // Trailing blanks are left out: "42 \t" gives "42", and an all-blank value gives an empty
        // view.
        const char* last = at;  // past the value's last byte that is no blank
        while (last > mark && (last[-1] == ' ' || last[-1] == '\t')) --last;
        at += 2;
        const std::string_view value(mark, static_cast<std::size_t>(last - mark));
        out.fields.push_back(Field{name, value});
        if (same_name(name, "content-length")) {
            // A second Content-Length is refused even when it repeats the same number.
            if (out.content_length) return 0;
            out.content_length = length_of(value);
            if (!out.content_length) return 0;
        } else if (same_name(name, "connection")) {
            // A list such as "keep-alive, close" fails here, as comma and space are no token
            // characters.
            if (connection || !token(value)) return 0;
            if (!same_name(value, "close") && !same_name(value, "keep-alive")) return 0;
            connection = value;
        } else if (same_name(name, "transfer-encoding") || same_name(name, "upgrade") ||
                   same_name(name, "proxy-connection")) {
            return 0;
        }
    }
    // Shorter than the limit: a head at the limit is the general parser's to judge.
    if (static_cast<std::size_t>(at - begin) >= limit) return 0;
    // Without a Connection field, 1.1 stays open and 1.0 closes.
    if (out.version >= 11) {
        out.keep_alive = !connection || !same_name(*connection, "close");
    } else {
        out.keep_alive = connection && same_name(*connection, "keep-alive");
    }
    return static_cast<std::size_t>(at - begin);
}

}  // namespace corvexa::http::detail
