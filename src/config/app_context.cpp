/*
 * Assembles the application's built-in settings from constants, and parses and orders semantic
 * versions. generate_context fills one AppContext: identity and window first, then the update feed
 * and its JSON copy, the package details with the parsed version, and last the links to the
 * permission table, the assets and the icon. Those links are borrowed, so what they point to must
 * outlive the context. SemanticVersion::parse peels the text from the right (build, pre-release,
 * then the three numbers), and compare turns to the pre-release text only when the numbers tie.
 * The update host and key are macros that the build may define, with fallbacks here.
 */
#include "config/app_context.h"

#include <charconv>

#include <fmt/format.h>

#include "config/assets.h"
#include "config/permissions.h"

#ifndef CORVEXA_UPDATE_HOST
#define CORVEXA_UPDATE_HOST "releases.corvexa.app"
#endif
#ifndef CORVEXA_UPDATE_PUBKEY
#define CORVEXA_UPDATE_PUBKEY ""
#endif

namespace corvexa::config {

namespace {

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool valid_identifiers(std::string_view text, bool numeric_no_leading_zero) {
    if (text.empty()) return false;
    std::size_t start = 0;
    // `<=` lets an empty last part be seen: for "a." the second round starts at the end of the
    // text, finds an empty part and refuses it. After a normal last part, `start` is one past the
    // size and the loop ends.
    while (start <= text.size()) {
        auto end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        auto part = text.substr(start, end - start);
        if (part.empty()) return false;
        bool numeric = true;
        for (char c : part) {
            if (!is_ident_char(c)) return false;
            numeric = numeric && c >= '0' && c <= '9';
        }
        // With the flag set, "01" is refused while "0" and "01a" pass. Build metadata is checked
        // without it, so "001" is allowed there.
        if (numeric_no_leading_zero && numeric && part.size() > 1 && part[0] == '0') return false;
        start = end + 1;
    }
    return true;
}

// `whole` serves only the error message, so that it quotes the full version and not the failing
// piece.
Result<std::uint64_t> number_part(std::string_view text, std::string_view whole) {
    std::uint64_t value = 0;
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return fail(fmt::format("invalid version: {}", whole));
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports overflow through `ec` and stops at the first non-digit, so the pointer
    // check is what refuses "3x".
    if (ec != std::errc{} || ptr != text.data() + text.size()) return fail(fmt::format("invalid version: {}", whole));
    return value;
}

// Walks both texts one dotted identifier at a time, and the first difference decides. "alpha.2"
// ranks below "alpha.10": the first parts tie, then 2 and 10 are compared as numbers.
int compare_pre(std::string_view a, std::string_view b) {
    // A version without a pre-release part ranks above one with it.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    std::size_t ia = 0, ib = 0;
    while (ia <= a.size() && ib <= b.size()) {
        auto ea = a.find('.', ia);
        auto eb = b.find('.', ib);
        if (ea == std::string_view::npos) ea = a.size();
        if (eb == std::string_view::npos) eb = b.size();
        auto pa = a.substr(ia, ea - ia);
        auto pb = b.substr(ib, eb - ib);
        const bool na = pa.find_first_not_of("0123456789") == std::string_view::npos;
        const bool nb = pb.find_first_not_of("0123456789") == std::string_view::npos;
        int c = 0;
        if (na && nb) {
            // Without leading zeros the longer number is the larger, and equal lengths compare as
            // text, so no conversion can overflow. This relies on parse having refused leading
            // zeros.
            c = pa.size() != pb.size() ? (pa.size() < pb.size() ? -1 : 1) : pa.compare(pb);
        } else if (na != nb) {
            // A numeric identifier ranks below one with letters or hyphens: "1" comes before
            // "alpha".
            c = na ? -1 : 1;
        } else {
            c = pa.compare(pb);
        }
        if (c != 0) return c < 0 ? -1 : 1;
        const bool da = ea == a.size();
        const bool db = eb == b.size();
        // All shared parts are equal, so the text that ends first ranks lower: "alpha" comes
        // before "alpha.1".
        if (da || db) return da == db ? 0 : (da ? -1 : 1);
        ia = ea + 1;
        ib = eb + 1;
    }
    return 0;
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    SemanticVersion v;
    std::string_view core = text;
    // The build part must come off first because it may hold hyphens: in "1.0.0+a-b" the hyphen
    // does not start a pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return fail(fmt::format("invalid version: {}", text));
        core = core.substr(0, plus);
    }
    // Splits at the first hyphen only, so "1.0.0-rc-1" has the pre-release "rc-1".
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return fail(fmt::format("invalid version: {}", text));
        core = core.substr(0, dash);
    }
    auto d1 = core.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d1 == std::string_view::npos || d2 == std::string_view::npos) return fail(fmt::format("invalid version: {}", text));
    auto major = number_part(core.substr(0, d1), text);
    auto minor = number_part(core.substr(d1 + 1, d2 - d1 - 1), text);
    auto patch = number_part(core.substr(d2 + 1), text);
    if (!major) return std::unexpected(major.error());
    if (!minor) return std::unexpected(minor.error());
    if (!patch) return std::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string SemanticVersion::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

int SemanticVersion::compare(const SemanticVersion& other) const {
    if (major != other.major) return major < other.major ? -1 : 1;
    if (minor != other.minor) return minor < other.minor ? -1 : 1;
    if (patch != other.patch) return patch < other.patch ? -1 : 1;
    return compare_pre(pre, other.pre);
}

nlohmann::ordered_json UpdateFeedSettings::to_json() const {
    // Each inner pair begins with a string, so the JSON library builds an object, and the ordered
    // type keeps the keys in this order.
    return {{"endpoints", endpoints}, {"pubkey", pubkey}};
}

std::string_view update_host() { return CORVEXA_UPDATE_HOST; }
std::string_view update_pubkey() { return CORVEXA_UPDATE_PUBKEY; }

const IconPixels& default_icon_pixels() {
    // Drawn, not decoded, so the pixels sit in read-only data: an amber square with a dark prompt
    // chevron and underscore, like the favicon.
    static constexpr IconPixels pixels = [] {
        // Starts as all zeros, which is fully transparent. The square covers 1 to 14 in both
        // directions, so a clear border one pixel wide remains.
        IconPixels p{};
        constexpr std::uint8_t amber[4] = {0xff, 0xb2, 0x24, 0xff};
        constexpr std::uint8_t ink[4] = {0x14, 0x12, 0x10, 0xff};
        auto put = [&p](int x, int y, const std::uint8_t* c) {
            // Four bytes per pixel, row by row: (4,4) starts at (4 * 16 + 4) * 4 = 272. The
            // drawing runs at compile time, so an index outside the array would not compile.
            for (int i = 0; i < 4; ++i) p[(y * kDefaultIconSize + x) * 4 + i] = c[i];
        };
        for (int y = 1; y < 15; ++y)
            for (int x = 1; x < 15; ++x) put(x, y, amber);
        // Chevron ">" from (4,4) to (7,7) and back to (4,10), two pixels thick.
        for (int i = 0; i < 4; ++i) {
            // The two strokes start in rows 4 and 10 and meet in row 7 at i = 3.
            put(4 + i, 4 + i, ink);
            put(5 + i, 4 + i, ink);
            put(4 + i, 10 - i, ink);
            put(5 + i, 10 - i, ink);
        }
        for (int x = 8; x < 12; ++x) {
            put(x, 11, ink);
            put(x, 12, ink);
        }
        return p;
    }();
    return pixels;
}

AppContext generate_context(const AssetTable& assets) {
    AppContext ctx;
    BuiltInConfig& c = ctx.config;
    c.product_name = "Corvexa";
    c.version = "3.7.0";
    c.identifier = "com.corvexa.app";

    WindowSettings main;
    main.label = "main";
    main.title = "Corvexa";
    main.width = 1200;
    main.height = 800;
    main.min_width = 800;
    main.min_height = 600;
    // main_window() returns the first element without a check, so the list must not be empty and
    // this window must stay first.
    c.windows.push_back(std::move(main));

    c.csp = std::nullopt;
    c.dev_csp = std::nullopt;
    c.build = BuildSettings{"http://localhost:1420/", "../dist"};
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.updater.endpoints = {fmt::format("https://{}/updates/latest.json", update_host())};
    c.updater.pubkey = std::string(update_pubkey());
    c.plugins = nlohmann::ordered_json::object();
    // to_json copies the values, so the endpoints and key must be set before this line. Later
    // changes to `c.updater` would not show up here.
    c.plugins["updater"] = c.updater.to_json();

    ctx.package.name = "Corvexa";
    // A version that does not parse is a fault of the build; the test suite pins it.
    ctx.package.version = SemanticVersion::parse(c.version).value_or(SemanticVersion{});
    ctx.package.authors = "The Corvexa team";
    ctx.package.description = "A collection of developer tools, with a workspace for AI coding agents.";
    ctx.package.package_name = "corvexa";

    ctx.permissions = &PermissionTable::builtin();
    ctx.assets = &assets;
    const auto& icon = default_icon_pixels();
    // The pixels have static storage, so the span stays valid when the context is returned or
    // moved.
    ctx.default_icon = std::span<const std::uint8_t>(icon.data(), icon.size());
    return ctx;
}

}  // namespace corvexa::config
