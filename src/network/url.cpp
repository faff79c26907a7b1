/*
 * Parses URLs with a character-driven state machine in the manner of the WHATWG URL Standard,
 * optionally against a base, and writes them back in normalised form. parse_url cleans the input,
 * then walks it once, filling a Url piece by piece; hosts go through parse_host, which sorts them
 * into IPv6, opaque, IPv4 or domain. The scheme must be known before the host and path are read,
 * because special schemes have their own rules for backslashes, empty hosts and IPv4. server_of
 * and resolve_url are thin layers over parse_url.
 */
#include "network/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "common/text.h"
#include "common/utf8.h"

namespace corvexa::network {
namespace {

// Lies outside the byte values 0 to 255, so a zero byte in the input is not mistaken for the end.
constexpr int kEof = -1;

// These tests take an int so that kEof can be passed straight in; it matches none of the ranges.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex first; any other character yields a meaningless number.
int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Expects the scheme in lower case, as parse_url stores it. parse_url uses this to drop a
// redundant port and server_of to supply a missing one.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}
// "file" is special although it has no default port, so it has to be named separately.
bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// Percent-encode sets, by the byte in question.
bool in_c0(unsigned char c) { return c < 0x20 || c > 0x7E; }
// Each set builds on in_c0, so every byte of a non-ASCII character is encoded: the UTF-8 bytes C3
// A9 become %C3%A9. None of the sets holds '%', which lets escapes already in the input pass
// through without being encoded twice.
bool in_fragment(unsigned char c) { return in_c0(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool in_query(unsigned char c) { return in_c0(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
// The apostrophe is encoded in queries of special schemes alone; other schemes keep it.
bool in_special_query(unsigned char c) { return in_query(c) || c == '\''; }
bool in_path(unsigned char c) { return in_query(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// The range from '[' to '^' also takes in the backslash and ']'. Encoding ':' and '@' keeps the
// credentials from being split differently when the written URL is parsed again.
bool in_userinfo(unsigned char c) {
    return in_path(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

void append_encoded(std::string& out, char c, bool (*set)(unsigned char)) {
    const auto byte = static_cast<unsigned char>(c);
    if (set(byte)) {
        out += fmt::format("%{:02X}", byte);
    } else {
        out += c;
    }
}

// Decodes one level only: "%2541" gives "%41", not "A".
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits behind it is copied as it stands, so "%4" and "%zz" survive
        // unchanged.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// '%' is missing here because opaque hosts keep their escapes. Domains are decoded first, so a '%'
// still present there is refused by forbidden_domain.
bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// IPv4 number forms: decimal, 0x hexadecimal and 0 octal; nullopt when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    // Makes an empty part, as in "1..2", fail the whole address.
    if (text.empty()) return std::nullopt;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // With the prefix gone "0x" has no digits left, and the loop below then yields 0 rather
        // than a failure.
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = 0;
        if (radix == 16 && is_hex(c)) digit = hex_value(c);
        else if (radix == 10 && is_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        // Digits outside the radix have already returned nullopt, so "08" is no number: the
        // leading zero makes it octal.
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Capping after each digit keeps the next multiplication, at most 2^40 * 16, well inside
        // 64 bits.
        if (value > (1ull << 40)) value = 1ull << 40;  // far above any valid part; stays too large
    }
    return value;
}

// Returns views into the argument, which must outlive them. There is at least one part, even for
// empty text, so callers may use back() unchecked; "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a host must be an IPv4 address. When it says yes and parse_ipv4 then fails, the
// host is refused instead of being kept as a domain: "example.1" is an error.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Plain digits count even where they are not valid octal, so "a.09" is also sent to parse_ipv4
    // and fails there.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

// Accepts one to four parts, with the last one filling all the bytes the others leave. "127.1" has
// the parts 127 and 1 and becomes 127.0.0.1.
Result<std::string> parse_ipv4(std::string_view text) {
    auto parts = split_dots(text);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    // With n parts the last may span 5 - n bytes: for "127.1" the limit is 2^24, for a single part
    // 2^32.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    // Part i belongs in byte i from the left, so 127 in "127.1" is shifted by 24 bits and the
    // final 1 stays in the low bytes.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// Takes the text between the brackets and returns the address with brackets, ready for use in a
// URL. `piece` is the next slot to fill, and `compress` is the slot after the "::", or -1 while
// none has been seen.
Result<std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> pieces{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
    const auto bad = [] { return fail("invalid IPv6 address"); };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad();
        p += 2;
        // The "::" takes up one zero piece itself, so both counters move past it.
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return bad();
        if (at(p) == ':') {
            // A second "::" would leave the number of zeros in each gap undecided.
            if (compress != -1) return bad();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Stops at four digits; a fifth is neither '.' nor ':' and is refused further down.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad();
            // The dot shows that the digits just read were the first decimal number of an IPv4
            // tail, so they are read again in base 10.
            p -= static_cast<std::size_t>(length);
            // The tail fills two pieces, so at most six may come before it.
            if (piece > 6) return bad();
            int seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return bad();
                }
                if (!is_digit(at(p))) return bad();
                while (is_digit(at(p))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return bad();
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return bad();
                    ++p;
                }
                // Two decimal numbers share one piece: 192 then 168 gives 192 * 256 + 168, or
                // c0a8.
                pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return bad();
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end announces a piece that never comes; with "1::" the second
            // colon is still there and the loop handles it.
            if (at(p) == kEof) return bad();
        } else if (at(p) != kEof) {
            return bad();
        }
        pieces[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces after the "::" to the end, leaving zeros in between. For "::1" the 1
        // sits in slot 1, compress is 1 and piece is 2, so one swap exchanges slots 1 and 7.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(pieces[piece], pieces[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }
    // Serialised with the first longest run of two or more zero pieces compressed.
    int best = -1;
    // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps
    // the first of two equally long runs.
    int best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        // Steps past a whole run at once, or by one when the piece is not zero.
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // The piece before the run has already written its own colon, so one more completes
            // the "::"; at the very start both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// `text` holds the normalised form that goes into the URL, with brackets for IPv6.
struct Host {
    HostKind kind = HostKind::None;
    std::string text;
};

// Brackets are tested first, since they mean IPv6 under either kind of scheme. After that a
// non-special scheme gets an opaque host, while a special one gets decoding, domain mapping and
// the IPv4 check.
Result<Host> parse_host(std::string_view input, bool not_special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return fail("invalid IPv6 address");
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return fail(v6.error());
        return Host{HostKind::Ipv6, *v6};
    }
    if (not_special) {
        for (char c : input)
            if (forbidden_host(static_cast<unsigned char>(c))) return fail("invalid domain character");
        std::string out;
        for (char c : input) append_encoded(out, c, in_c0);
        return Host{out.empty() ? HostKind::Empty : HostKind::Opaque, out};
    }
    // Decoding has to come before the checks, so that an escaped delimiter such as %2F is caught
    // as a forbidden character.
    const std::string domain = common::utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return fail(ascii.error());
    if (ascii->empty()) return fail("empty host");
    // Runs on the mapped name, because the mapping could itself produce a forbidden character.
    for (char c : *ascii)
        if (forbidden_domain(static_cast<unsigned char>(c))) return fail("invalid domain character");
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return fail(v4.error());
        return Host{HostKind::Ipv4, *v4};
    }
    return Host{HostKind::Domain, *ascii};
}

// `normalized` demands the colon form; without it "C|" is accepted as well as "C:".
bool is_drive_letter(std::string_view text, bool normalized) {
    return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || (!normalized && text[1] == '|'));
}
// The two characters must be followed by the end or a delimiter: "C|/x" qualifies, "C|x" does not.
bool starts_with_drive_letter(std::string_view text) {
    if (text.size() < 2 || !is_drive_letter(text.substr(0, 2), false)) return false;
    if (text.size() == 2) return true;
    const char c = text[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || common::ascii_lower(s) == "%2e"; }
// Covers dots written as escapes in either case, since path segments are not decoded before this
// test.
bool is_double_dot(std::string_view s) {
    const std::string l = common::ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
    // The drive of a file URL stays in place, so ".." cannot climb from /C: to the root above it.
    if (url.scheme == "file" && url.path.size() == 1 && is_drive_letter(url.path[0], true)) return;
    if (!url.path.empty()) url.path.pop_back();
}

void copy_authority(Url& url, const Url& base) {
    url.username = base.username;
    url.password = base.password;
    url.host_kind = base.host_kind;
    url.host = base.host;
    url.port = base.port;
}

// The scheme must already be set, as it selects the kind of host parsing. On failure the Url is
// left unchanged.
Result<bool> set_host(Url& url, std::string_view buffer) {
    auto host = parse_host(buffer, !url.special());
    if (!host) return fail(host.error());
    url.host_kind = host->kind;
    url.host = host->text;
    return true;
}

enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
};

// Trims control characters and spaces at both ends, and drops tabs and line breaks everywhere, so
// a URL wrapped over two lines is joined again. parse_url counts its positions in this cleaned
// text.
std::string clean_input(std::string_view raw) {
    std::string text = common::utf8_lossy(raw);
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
    while (end > start && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - start);
    for (std::size_t i = start; i < end; ++i)
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
    return out;
}

}  // namespace

Result<std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lowered = common::ascii_lower(domain);
    bool punycode = false;
    // A label that already claims to be Punycode has to go through libidn2 even though it is plain
    // ASCII.
    for (auto label : split_dots(lowered)) punycode = punycode || label.starts_with("xn--");
    // Plain ASCII names skip libidn2 and its label rules; parse_host applies its own character
    // check to the result.
    if (ascii && !punycode) return lowered;
    char* out = nullptr;
    // Non-transitional processing keeps characters such as the German sharp s distinct instead of
    // turning it into "ss".
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), reinterpret_cast<uint8_t**>(&out),
                                  IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return fail("invalid international domain name");
    // The string was allocated by libidn2; the owner frees it after the return value has been
    // built from it.
    std::unique_ptr<char, decltype(&idn2_free)> owned(out, idn2_free);
    return common::ascii_lower(out);
}

bool Url::special() const { return is_special(scheme); }

// Each segment brings its own leading slash, so the segments "a" and "" give "/a/", and an empty
// path gives an empty string.
std::string Url::pathname() const {
    if (opaque_path) return opaque;
    std::string out;
    for (const auto& segment : path) out += "/" + segment;
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host_kind != HostKind::None) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        // parse_url leaves the port unset when it is the scheme's default, so it is not written
        // for such URLs.
        if (port) out += fmt::format(":{}", *port);
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // Without a host, a path with an empty first segment would start with "//" and be read
        // back as an authority. The segments "" and "x" under scheme "foo" are written
        // "foo:/.//x".
        out += "/.";
    }
    out += pathname();
    // A query that is present but empty still writes its "?", unlike one that is absent; the
    // fragment behaves the same way.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// `base` may be null, in which case input without a scheme fails. Each round hands one character
// to the current state. A state that does `--p` before leaving makes the next state see the same
// character again, since the loop steps forward right after.
Result<Url> parse_url(std::string_view raw, const Url* base) {
    const std::string input = clean_input(raw);
    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // Signed: a state may step back to just before the first character.
    long p = 0;
    const auto at = [&](long i) -> int {
        return i >= 0 && i < static_cast<long>(input.size()) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEof;
    };
    // Used in the file states to look ahead for a drive letter; p may equal the length there,
    // which gives an empty view.
    const auto rest = [&]() { return std::string_view(input).substr(static_cast<std::size_t>(p)); };

    for (;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer += common::ascii_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;
            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += common::ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = buffer;
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.special() && base && base->scheme == url.scheme) {
                        // Input such as "https:page" against an https base is taken as relative to
                        // it.
                        state = State::SpecialRelativeOrAuthority;
                    } else if (url.special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        // Skips the first slash; PathOrAuthority then looks at what follows it.
                        ++p;
                    } else {
                        // Without a slash the remainder is not split into segments, as in
                        // "mailto:a@b".
                        url.opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // No colon ended the scheme, so the text is read again from its first
                    // character; the loop's increment turns -1 into 0.
                    p = -1;
                }
                break;
            case State::NoScheme:
                // An opaque base has no segments to resolve against, so it accepts nothing but a
                // fragment.
                if (!base || (base->opaque_path && c != '#')) return fail("relative URL without a base");
                if (base->opaque_path && c == '#') {
                    url.scheme = base->scheme;
                    url.opaque_path = true;
                    url.opaque = base->opaque;
                    url.query = base->query;
                    // The fragment state writes through the optional, so it has to hold a value
                    // before the change of state. The same goes for each later move to Query or
                    // Fragment.
                    url.fragment = "";
                    state = State::Fragment;
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;
            case State::SpecialRelativeOrAuthority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::Relative:
                // Must come before the backslash test, because special() looks at the scheme.
                url.scheme = base->scheme;
                if (c == '/') {
                    state = State::RelativeSlash;
                } else if (url.special() && c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    copy_authority(url, *base);
                    url.path = base->path;
                    // If the input ends here, the result is the base without its fragment.
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        // The base's last segment gives way to the new one: "c" against /a/b?q
                        // yields /a/c.
                        shorten_path(url);
                        state = State::Path;
                        --p;
                    }
                }
                break;
            case State::RelativeSlash:
                if (url.special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    // After a single slash the base's authority stays while the path starts empty,
                    // so it is built from the root.
                    copy_authority(url, *base);
                    state = State::Path;
                    --p;
                }
                break;
            case State::SpecialAuthoritySlashes:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                // Swallows any number of slashes and backslashes before the authority.
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::Authority:
                if (c == '@') {
                    // Another '@' shows that the earlier one belonged to the credentials. In
                    // "a@b@h" the user name becomes "a%40b" and the host "h".
                    if (at_sign_seen) buffer = "%40" + buffer;
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // The first colon separates name from password; later ones are encoded
                        // into the password.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, b, in_userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail("invalid credentials");
                    // What was collected since the last '@' is really the host and port. Stepping
                    // back by its length plus one lets Host read it from the first character: for
                    // "h:80/" that is five places back from the slash.
                    p -= static_cast<long>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Host:
                // Colons within brackets belong to an IPv6 address and do not start a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail("empty host");
                    if (auto host = set_host(url, buffer); !host) return fail(host.error());
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    --p;
                    if (url.special() && buffer.empty()) return fail("empty host");
                    if (auto host = set_host(url, buffer); !host) return fail(host.error());
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    // A colon with no digits behind it is accepted and leaves the port unset.
                    if (!buffer.empty()) {
                        // Leading zeros go first, so that "00080" passes the length check as 80.
                        // For all zeros find_first_not_of returns npos, which std::min turns into
                        // the full length, leaving no digits and port 0.
                        const std::string digits = buffer.substr(std::min(buffer.find_first_not_of('0'), buffer.size()));
                        // The length test also keeps std::stoul from seeing a number too large for
                        // it.
                        if (digits.size() > 5 || (digits.empty() ? 0 : std::stoul(digits)) > 65535)
                            return fail("invalid port number");
                        const auto number = static_cast<std::uint16_t>(digits.empty() ? 0 : std::stoul(digits));
                        if (default_port(url.scheme) == number) url.port.reset();
                        else url.port = number;
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail("invalid port number");
                }
                break;
            case State::File:
                url.scheme = "file";
                url.host_kind = HostKind::Empty;
                url.host.clear();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host_kind = base->host_kind;
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        if (!starts_with_drive_letter(rest())) {
                            shorten_path(url);
                        } else {
                            url.path.clear();
                        }
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host_kind = base->host_kind;
                        url.host = base->host;
                        if (!starts_with_drive_letter(rest()) && !base->path.empty() &&
                            is_drive_letter(base->path[0], true)) {
                            url.path.push_back(base->path[0]);
                        }
                    }
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_drive_letter(buffer, false)) {
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host_kind = HostKind::Empty;
                        url.host.clear();
                        state = State::PathStart;
                    } else {
                        // This state does not split off a port, so a colon outside IPv6 brackets
                        // fails as a forbidden character.
                        auto host = parse_host(buffer, false);
                        if (!host) return fail(host.error());
                        if (host->text == "localhost") {
                            url.host_kind = HostKind::Empty;
                            url.host.clear();
                        } else {
                            url.host_kind = host->kind;
                            url.host = host->text;
                        }
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::PathStart:
                if (url.special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (url.special() && c == '\\');
                    if (is_double_dot(buffer)) {
                        shorten_path(url);
                        // When the dots end the path, an empty segment keeps the final slash:
                        // "/a/b/.." becomes "/a/".
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        // Normalises "C|" to "C:" when it is the first segment, the form that
                        // shorten_path recognises.
                        if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer, false)) buffer[1] = ':';
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    }
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    append_encoded(buffer, static_cast<char>(c), in_path);
                }
                break;
            case State::OpaquePath:
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Encodes far less than a segmented path does; spaces, for instance, stay as
                    // they are.
                    append_encoded(url.opaque, static_cast<char>(c), in_c0);
                }
                break;
            case State::Query:
                if (c == '#' || c == kEof) {
                    for (char b : buffer) append_encoded(*url.query, b, url.special() ? in_special_query : in_query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Fragment:
                // A further '#' is ordinary text here, so the fragment runs to the end of the
                // input.
                if (c != kEof) append_encoded(*url.fragment, static_cast<char>(c), in_fragment);
                break;
        }
        // A state that stepped back at the end leaves p below the length, so the loop goes on and
        // the next state gets to see kEof and finish its part.
        if (p >= static_cast<long>(input.size())) break;
    }
    return url;
}

// Returns "host:port", or an empty string when either cannot be determined.
std::string server_of(std::string_view input) {
    auto parsed = parse_url(input);
    // Input without a scheme is tried again as https. "example.com:8080" first parses as scheme
    // "example.com" with an opaque path and no host; the retry finds the host and port 8080.
    if (!parsed || parsed->host.empty()) parsed = parse_url("https://" + std::string(input));
    if (!parsed || parsed->host.empty() || parsed->host_kind == HostKind::Opaque) return {};
    const auto port = parsed->port ? parsed->port : default_port(parsed->scheme);
    // Reached by schemes without a default port, such as "file" with a host.
    if (!port) return {};
    return fmt::format("{}:{}", parsed->host, *port);
}

Result<std::string> resolve_url(std::string_view input, std::string_view base) {
    // The base is parsed without a base of its own, so it must be absolute.
    auto parsed_base = parse_url(base);
    if (!parsed_base) return fail(parsed_base.error());
    auto url = parse_url(input, &*parsed_base);
    if (!url) return fail(url.error());
    return url->href();
}

}  // namespace corvexa::network
