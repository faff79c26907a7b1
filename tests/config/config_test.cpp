/*
 * Pins the built-in configuration and the permission rules: what generate_context() produces, how
 * versions are ordered, which window may call which command, and how star patterns match. Each
 * AppContext test generates its own context, while PermissionTable::builtin() is one shared table
 * that the context also points to. Versions, sizes and counts are written out as literals, so a
 * deliberate change to the configuration has to be repeated here.
 */
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "config/app_context.h"
#include "config/assets.h"
#include "config/permissions.h"

namespace {

using namespace corvexa::config;
using json = nlohmann::ordered_json;

TEST(AppContext, IdentityWindowAndSecurity) {
    const AppContext ctx = generate_context(embedded_assets());
    EXPECT_EQ(ctx.config.product_name, "Corvexa");
    EXPECT_EQ(ctx.config.version, "3.7.0");
    EXPECT_EQ(ctx.config.identifier, "com.corvexa.app");
    // Both policies have to be absent, which is different from being present but empty.
    EXPECT_FALSE(ctx.config.csp.has_value());
    EXPECT_FALSE(ctx.config.dev_csp.has_value());
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto& w = ctx.main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Corvexa");
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 800);
    EXPECT_EQ(w.min_height, 600);
    // No upper limit is set for either dimension, while the minimum sizes above are.
    EXPECT_FALSE(w.max_width.has_value());
    EXPECT_FALSE(w.max_height.has_value());
    EXPECT_FALSE(w.centered);
    EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.drag_drop_enabled);
    EXPECT_FALSE(w.zoom_hotkeys_enabled);
    EXPECT_FALSE(w.use_https_scheme);
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(ctx.config.build.dev_url, "http://localhost:1420/");
    EXPECT_EQ(ctx.config.build.frontend_dist, "../dist");
    // Compares addresses: the context refers to the table it was given and does not copy it. The
    // same goes for the permissions.
    EXPECT_EQ(ctx.assets, &embedded_assets());
    EXPECT_EQ(ctx.permissions, &PermissionTable::builtin());
}

TEST(AppContext, PackageDetails) {
    const AppContext ctx = generate_context(embedded_assets());
    EXPECT_EQ(ctx.package.name, "Corvexa");
    EXPECT_EQ(ctx.package.package_name, "corvexa");
    // This version is a parsed value, unlike the text in config.version, and both have to read
    // 3.7.0.
    EXPECT_EQ(ctx.package.version.to_string(), "3.7.0");
    EXPECT_EQ(ctx.package.version.major, 3u);
    EXPECT_EQ(ctx.package.version.minor, 7u);
    EXPECT_FALSE(ctx.package.authors.empty());
    EXPECT_NE(ctx.package.description.find("developer tools"), std::string::npos);
}

TEST(AppContext, UpdateFeedSectionHasOneEndpointAndAMinisignKey) {
    const AppContext ctx = generate_context(embedded_assets());
    const json& section = ctx.config.plugins.at("updater");
    ASSERT_EQ(section.size(), 2u);
    // ordered_json keeps keys in insertion order, so begin() is the first key written.
    EXPECT_EQ(section.begin().key(), "endpoints");
    ASSERT_EQ(section["endpoints"].size(), 1u);
    const std::string url = section["endpoints"][0];
    EXPECT_TRUE(url.starts_with("https://"));
    EXPECT_TRUE(url.ends_with("/updates/latest.json"));
    const std::string key = section["pubkey"];
    // 152 base64 characters decode to 114 bytes, which fits the buffer of 160.
    ASSERT_EQ(key.size(), 152u);
    unsigned char decoded[160];
    const int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), 152);
    ASSERT_GT(n, 0);
    // EVP_DecodeBlock counts padding as zero bytes, so its result does not give the true length.
    // The text is cut at 113 bytes, leaving out the last of the 114.
    const std::string text(reinterpret_cast<char*>(decoded), 113);
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(ctx.config.plugins.size(), 1u);
}

TEST(AppContext, DefaultIconIsSixteenSquareRgba) {
    const AppContext ctx = generate_context(embedded_assets());
    // 16 by 16 pixels of four bytes each make 1,024.
    ASSERT_EQ(ctx.default_icon.size(), 1024u);
    // The centre is amber, the corner is transparent.
    const auto px = [&](int x, int y) { return ctx.default_icon.subspan((y * 16 + x) * 4, 4); };
    EXPECT_EQ(px(2, 2)[0], 0xff);
    EXPECT_EQ(px(2, 2)[1], 0xb2);
    EXPECT_EQ(px(0, 0)[3], 0);
    EXPECT_EQ(px(5, 5)[0], 0x14);
}

TEST(SemanticVersion, ParsesAndOrders) {
    // Refused in turn for a missing third number, a leading zero, an empty pre-release part and a
    // leading letter.
    EXPECT_FALSE(SemanticVersion::parse("3.7").has_value());
    EXPECT_FALSE(SemanticVersion::parse("03.7.0").has_value());
    EXPECT_FALSE(SemanticVersion::parse("3.7.0-").has_value());
    EXPECT_FALSE(SemanticVersion::parse("v3.7.0").has_value());
    EXPECT_EQ(SemanticVersion::parse("1.2.3-rc.1+b5")->to_string(), "1.2.3-rc.1+b5");
    // Numeric pre-release parts compare as numbers, so beta.2 comes before beta.11. A number sorts
    // before a word, a shorter list before a longer one with the same start, and a pre-release
    // before its release.
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "2.0.0", "2.1.0", "2.1.1", "10.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = SemanticVersion::parse(ordered[i]);
        auto b = SemanticVersion::parse(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i];
        // Only neighbours are compared, but in both directions, so a compare() that gives the same
        // sign either way fails.
        EXPECT_LT(a->compare(*b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(b->compare(*a), 0);
    }
    // Build metadata survives in to_string() but has no part in the order.
    EXPECT_EQ(SemanticVersion::parse("1.0.0+x")->compare(*SemanticVersion::parse("1.0.0+y")), 0);
}

TEST(PermissionTable, CountsPerWindow) {
    const auto& t = PermissionTable::builtin();
    // If main and update are the only windows granted anything, 126 + 99 - 127 = 98 commands
    // belong to both, 28 to main alone and one to update alone.
    EXPECT_EQ(t.commands().size(), 127u);
    EXPECT_EQ(t.count_for("main"), 126u);
    EXPECT_EQ(t.count_for("update"), 99u);
    EXPECT_EQ(t.count_for("other"), 0u);
    std::set<std::string_view> keys;
    for (const auto& c : t.commands()) {
        // insert() reports false in second when the key was already there.
        EXPECT_TRUE(keys.insert(c.key).second) << "duplicate " << c.key;
        ASSERT_FALSE(c.grants.empty());
        // A command for both windows lists "main" first.
        if (c.grants.size() == 2) {
            EXPECT_EQ(c.grants[0].window, "main");
            EXPECT_EQ(c.grants[1].window, "update");
        }
    }
}

// Plugin commands are keyed as plugin|command. Closing through window|close belongs to the update
// window alone, while process|exit is granted to neither. A window the table does not know gets
// nothing, which the "settings" line checks for each key.
TEST(PermissionTable, GrantsByWindow) {
    const auto& t = PermissionTable::builtin();
    struct Case {
        const char* key;
        bool main;
        bool update;
    };
    const Case cases[] = {
        {"clipboard|read_text", true, false},    {"clipboard|write_text", true, false},
        {"dialog|open", true, false},            {"dialog|save", true, false},
        {"dialog|message", true, false},         {"notification|notify", true, false},
        {"notification|request_permission", true, false},
        {"opener|open_url", true, false},        {"opener|open_path", true, false},
        {"opener|reveal_item_in_dir", true, false},
        {"window|start_dragging", true, false},  {"window|set_badge_count", true, false},
        {"window|set_overlay_icon", true, false}, {"window|close", false, true},
        {"window|leave_confirmed", true, false},
        {"window|theme", true, true},            {"window|inner_size", true, true},
        {"process|restart", true, true},         {"process|exit", false, false},
        {"updater|check", true, true},           {"updater|download_and_install", true, true},
        {"app|set_app_theme", true, true},       {"app|version", true, true},
        {"event|listen", true, true},            {"image|new", true, true},
        {"resources|close", true, true},         {"menu|popup", true, true},
        {"tray|new", true, true},                {"path|join", true, true},
        {"webview|webview_size", true, true},    {"shell|execute", false, false},
        {"project_list", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.allows(c.key, "main"), c.main) << c.key;
        EXPECT_EQ(t.allows(c.key, "update"), c.update) << c.key;
        EXPECT_FALSE(t.allows(c.key, "settings")) << c.key;
    }
}

// check() goes further than allows(): it also weighs the flag in its third argument and, for
// opener|open_url, the address in the call's arguments.
TEST(PermissionTable, CheckRefusesOutsidePagesAndUrlsOutsideTheScope) {
    const auto& t = PermissionTable::builtin();
    const json empty = json::object();
    EXPECT_TRUE(t.check("app|name", "main", true, empty).has_value());
    EXPECT_EQ(t.check("window|close", "main", true, empty).error(), "window|close not allowed on window \"main\"");
    // The same call passed above with true, so the flag alone causes this refusal.
    EXPECT_FALSE(t.check("app|name", "main", false, empty).has_value());
    EXPECT_FALSE(t.check("nope|nope", "main", true, empty).has_value());

    // Comparing the dumped text fixes the order of the patterns as well as their content.
    ASSERT_EQ(t.opener_scope().dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    const std::pair<const char*, bool> urls[] = {
        {"mailto:someone@example.com", true}, {"tel:+123", true},  {"http://example.com", true},
        {"https://example.com/a?b", true},    {"https://", true},  {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},       {"ftp://x", false},  {"HTTPS://example.com", false},
        {" https://x", false},                {"", false},
    };
    for (auto [url, ok] : urls) {
        EXPECT_EQ(t.check("opener|open_url", "main", true, json{{"url", url}}).has_value(), ok) << url;
    }
    // Without a url there is nothing to hold against the scope, so the call is refused although
    // main has the grant.
    EXPECT_FALSE(t.check("opener|open_url", "main", true, empty).has_value());
    // An address inside the scope does not make up for the missing grant.
    EXPECT_FALSE(t.check("opener|open_url", "update", true, json{{"url", "https://x"}}).has_value());
}

// The pattern has to cover the whole text: abc fails on abcd, and a*b*c fails on axxbyy because no
// c is left for the end.
TEST(GlobMatch, Stars) {
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("a*c", "abbbc"));
    EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
    EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
    EXPECT_FALSE(glob_match("abc", "abcd"));
    EXPECT_TRUE(glob_match("**", "x"));
}

}  // namespace
