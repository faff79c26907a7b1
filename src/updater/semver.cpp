/*
 * Parses, orders and prints semantic versions. parse_version cuts the text from the right, first
 * the build part, then the pre-release, and leaves three numbers. compare relies on the
 * identifiers having passed those checks. to_string joins the parts again, without the leading "v"
 * that parsing drops.
 */
#include "updater/semver.h"

#include <charconv>

#include <fmt/format.h>

namespace corvexa::updater {
namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A numeric identifier has no leading zero ("0" itself is fine).
bool parse_number(std::string_view s, std::uint64_t& out) {
    // The digit test comes first so that signs and empty text are refused. A value above 64 bits,
    // such as 18446744073709551616, makes from_chars report an error and is refused too.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Gives at least one part and keeps empty ones: "1..2" becomes "1", "" and "2". The callers'
// checks then refuse the empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    auto invalid = [&] { return fail(fmt::format("invalid version \"{}\"", text)); };
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);

    Version version;
    // Has to come before the dash search, because build metadata may contain dashes: "1.2.3+a-b"
    // has no pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto part : split_dots(build))
            if (!is_identifier(part)) return invalid();
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // The first dash ends the core, and later ones belong to the identifiers, so "1.0.0-x-y" has
    // the single identifier "x-y".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto part : split_dots(rest.substr(dash + 1))) {
            std::uint64_t ignored = 0;
            // "01" is refused for its leading zero, but "0a" passes because it is not purely
            // digits. Build parts such as "001" are not held to this rule.
            if (!is_identifier(part) || (is_digits(part) && !parse_number(part, ignored))) return invalid();
            version.prerelease.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split_dots(rest);
    if (core.size() != 3 || !parse_number(core[0], version.major) || !parse_number(core[1], version.minor) ||
        !parse_number(core[2], version.patch))
        return invalid();
    return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release outranks any of its pre-releases.
    if (a.prerelease.empty() != b.prerelease.empty())
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
        const auto& x = a.prerelease[i];
        const auto& y = b.prerelease[i];
        bool x_num = is_digits(x), y_num = is_digits(y);
        // Compared as numbers, so rc.2 sorts before rc.10, which text order would reverse.
        if (x_num && y_num) {
            std::uint64_t xn = 0, yn = 0;
            parse_number(x, xn);
            parse_number(y, yn);
            if (auto c = xn <=> yn; c != 0) return c;
        } else if (x_num != y_num) {
            // Numeric identifiers always have lower precedence than alphanumeric ones.
            return x_num ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y); c != 0) {
            // Plain byte order, in which upper-case letters sort before lower-case ones.
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
    }
    // All shared identifiers are equal, so the longer list wins: 1.0.0-alpha sorts before
    // 1.0.0-alpha.1.
    return a.prerelease.size() <=> b.prerelease.size();
}

std::string Version::to_string() const {
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    for (std::size_t i = 0; i < prerelease.size(); ++i) text += (i == 0 ? "-" : ".") + prerelease[i];
    if (!build.empty()) text += "+" + build;
    return text;
}

}  // namespace corvexa::updater
