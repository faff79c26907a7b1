/*
 * Checks the asset table behind the web pages: exact lookup, resolving requests with fallbacks,
 * content types, percent decoding and script hashes. Expected bodies and hashes are computed at
 * run time from the dist fixture folder, so that folder and the table from fixture_assets() have
 * to hold the same files. The table from scale_assets() tries the index at size, and
 * embedded_assets() is checked only for agreement with itself.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "config/assets.h"

namespace corvexa::testing {
const corvexa::config::AssetTable& fixture_assets();
const corvexa::config::AssetTable& scale_assets();
}

namespace {

using corvexa::config::AssetTable;
namespace fs = std::filesystem;

const fs::path kDist = fs::path(CORVEXA_SOURCE_DIR) / "tests/fixtures/dist";

// Binary mode keeps line endings untouched, since the result is compared and hashed byte for byte.
// A file that cannot be opened gives an empty string, not an error.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a hash source in the form a Content-Security-Policy uses, single quotes included. The 32
// digest bytes become 44 base64 characters plus the terminating zero EVP_EncodeBlock writes, which
// fits the 64-byte buffer.
std::string sha256_source(const std::string& data) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

const AssetTable& table() { return corvexa::testing::fixture_assets(); }

// Works in both directions: the walk shows that each file is in the table, and the comparison of
// key lists shows that the table holds nothing else.
TEST(AssetTable, HoldsEveryFileOfTheFolderByteForByte) {
    std::vector<std::string> expected;
    for (const auto& e : fs::recursive_directory_iterator(kDist)) {
        if (!e.is_regular_file()) continue;
        // Keys use forward slashes and start with one, so favicon.svg in the folder becomes
        // /favicon.svg.
        const std::string key = "/" + fs::relative(e.path(), kDist).generic_string();
        expected.push_back(key);
        auto body = table().get(key);
        ASSERT_TRUE(body.has_value()) << key;
        EXPECT_EQ(*body, read(e.path())) << key;
    }
    auto keys = table().keys();
    std::vector<std::string> actual(keys.begin(), keys.end());
    // Directory iteration has no specified order, so both lists are sorted before they are
    // compared.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);
}

// get() takes the key as it stands: it adds no leading slash, and it does not fall back to the
// index page as resolve() does.
TEST(AssetTable, ExactLookupIsCaseSensitiveAndMissesAnswerNothing) {
    EXPECT_TRUE(table().get("/index.html").has_value());
    EXPECT_FALSE(table().get("/INDEX.HTML").has_value());
    EXPECT_FALSE(table().get("index.html").has_value());
    EXPECT_FALSE(table().get("/assets/INDEX-D17QPRFZ.JS").has_value());
    EXPECT_FALSE(table().get("").has_value());
    EXPECT_FALSE(table().get("/nope").has_value());
}

// The query is dropped and percent escapes are decoded before the lookup. A path can also be
// answered by its .html file or its folder's index, as /about and /docs show. What matches nothing
// gets /index.html with success, so a script name in the wrong case returns the page and not an
// error.
TEST(AssetTable, ResolvesRequestsLikeTheAssetService) {
    struct Case {
        const char* request;
        const char* key;
        const char* type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/settings/general", "/index.html", "text/html"},
        {"/settings/general/", "/index.html", "text/html"},
        {"/?window=update&version=3.8.0", "/index.html", "text/html"},
        {"/assets/index-D17QPrFz.js", "/assets/index-D17QPrFz.js", "text/javascript"},
        {"/assets/INDEX-D17QPRFZ.JS", "/index.html", "text/html"},
        {"/assets/index-BN680t1b.css", "/assets/index-BN680t1b.css", "text/css"},
        {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
        {"/assets/inter-latin-400-normal-Q1w2E3r4.woff2", "/assets/inter-latin-400-normal-Q1w2E3r4.woff2", "font/woff2"},
        {"/assets/inter-latin-400-normal-T5y6U7i8.woff", "/assets/inter-latin-400-normal-T5y6U7i8.woff", "font/woff"},
        {"/fonts/Geist-Regular.woff2", "/fonts/Geist-Regular.woff2", "font/woff2"},
        // Content wins over a misleading suffix unless it is plain text.
        {"/assets/logo-AAAAAAAA.txt", "/assets/logo-AAAAAAAA.txt", "image/png"},
        {"/robots.txt", "/robots.txt", "text/plain"},
        {"/manifest.json", "/manifest.json", "application/json"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/%61bout.html", "/about.html", "text/html"},
        {"/fav%69con.svg", "/favicon.svg", "image/svg+xml"},
        {"/%ff%fe", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto r = table().resolve(c.request);
        ASSERT_TRUE(r.has_value()) << c.request << ": " << r.error();
        EXPECT_EQ(r->key, c.key) << c.request;
        EXPECT_EQ(r->content_type, c.type) << c.request;
    }
    auto page = table().resolve("/settings/general");
    EXPECT_EQ(page->body, read(kDist / "index.html"));
}

// Rebuilds the expected list from the folder and compares it position by position, so the order of
// the hashes is checked along with their values.
TEST(AssetTable, ScriptHashListHoldsExactlyEveryScriptSortedWithoutCase) {
    std::vector<std::pair<std::string, std::string>> scripts;
    for (const auto& e : fs::recursive_directory_iterator(kDist)) {
        if (e.is_regular_file() && e.path().extension() == ".js") {
            scripts.emplace_back(fs::relative(e.path(), kDist).generic_string(), sha256_source(read(e.path())));
        }
    }
    auto lower = [](std::string s) {
        // The cast matters because tolower is undefined for negative char values.
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::sort(scripts.begin(), scripts.end(), [&](auto& a, auto& b) { return lower(a.first) < lower(b.first); });
    // Guards the access to scripts[1] below; adding a script to the fixture means changing this
    // number.
    ASSERT_EQ(scripts.size(), 3u);
    // "abap" sorts before "index" and "JsonFormatter" between them only when case is ignored.
    EXPECT_EQ(scripts[1].first, "assets/index-D17QPrFz.js");

    auto list = table().script_hashes();
    ASSERT_EQ(list.size(), scripts.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i], scripts[i].second) << i;
        // Eight characters for the opening quote and "sha256-", 44 of base64 and the closing quote
        // make 53.
        EXPECT_EQ(list[i].size(), 53u);
    }
    // The index page is given the whole list, in the same order.
    auto for_key = table().hashes_for("/index.html");
    EXPECT_TRUE(std::equal(for_key.begin(), for_key.end(), list.begin(), list.end()));
}

// content_type_by_suffix sees only the name, while content_type_for also looks at the bytes.
// Suffixes are case-sensitive, and an unknown or absent one gives text/html, which is why a.JS and
// a.wasm do.
TEST(ContentType, SuffixTableAndSniffing) {
    using corvexa::config::content_type_by_suffix;
    using corvexa::config::content_type_for;
    const std::pair<const char*, const char*> suffixes[] = {
        {"a.css", "text/css"}, {"a.less", "text/css"}, {"a.sass", "text/css"}, {"a.styl", "text/css"},
        {"a.csv", "text/csv"}, {"a.html", "text/html"}, {"a.ico", "image/vnd.microsoft.icon"},
        {"a.js", "text/javascript"}, {"a.mjs", "text/javascript"}, {"a.json", "application/json"},
        {"a.jsonld", "application/ld+json"}, {"a.mp4", "video/mp4"}, {"a.bin", "application/octet-stream"},
        {"a.rtf", "application/rtf"}, {"a.svg", "image/svg+xml"}, {"a.txt", "text/plain"},
        {"a.wasm", "text/html"}, {"noext", "text/html"}, {"a.JS", "text/html"},
    };
    for (auto [path, type] : suffixes) EXPECT_EQ(content_type_by_suffix(path), type) << path;
    // An .svg is decided by its suffix alone, whatever its bytes look like.
    EXPECT_EQ(content_type_for("/x.svg", "\x89PNG\r\n\x1a\n"), "image/svg+xml");
    // The literal begins with a zero byte, so its length has to be given. The WebAssembly
    // signature then wins over the .js suffix.
    EXPECT_EQ(content_type_for("/x.js", std::string("\0asm\1\0\0\0", 8)), "application/wasm");
    EXPECT_EQ(content_type_for("/x.js", "export {}"), "text/javascript");
    // A plain literal ends at its first zero byte, so only RIFF arrives and the suffix decides.
    EXPECT_EQ(content_type_for("/x.bin", "RIFF\0\0\0\0WEBPVP8 "), "application/octet-stream");
    // With the length given, all 16 bytes arrive: RIFF, four size bytes and "WEBPVP8 ".
    EXPECT_EQ(content_type_for("/x.bin", std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "image/webp");
}

// Escapes are turned into bytes before UTF-8 is checked, so %C3%A9 joins into one character while
// a lone %ff becomes U+FFFD. A percent sign without two hex digits after it stays as written.
TEST(PercentDecoding, ReplacesInvalidUtf8) {
    using corvexa::config::percent_decode_lossy;
    EXPECT_EQ(percent_decode_lossy("/a%20b"), "/a b");
    EXPECT_EQ(percent_decode_lossy("/%C3%A9"), "/\xc3\xa9");
    EXPECT_EQ(percent_decode_lossy("/%ff"), "/\xef\xbf\xbd");
    EXPECT_EQ(percent_decode_lossy("/%E2%82"), "/\xef\xbf\xbd");  // truncated sequence: one replacement
    EXPECT_EQ(percent_decode_lossy("/%zz%4"), "/%zz%4");
}

// Compares the table's counts with each other and not with fixed numbers, so it holds whichever
// files are built in.
TEST(EmbeddedAssets, RealTableIsConsistent) {
    const auto& real = corvexa::config::embedded_assets();
    // Every key is found through the index, and every script of it is hashed.
    std::size_t scripts = 0;
    for (auto key : real.keys()) {
        EXPECT_EQ(real.find(key)->key, key);
        scripts += key.ends_with(".js");
    }
    EXPECT_EQ(real.script_hashes().size(), scripts);
}

}  // namespace

namespace {

TEST(AssetTable, IndexFindsEveryKeyOfALargeTableAndNothingElse) {
    const auto& big = corvexa::testing::scale_assets();
    // 1,800 scripts plus the marker file.
    ASSERT_EQ(big.size(), 1801u);
    for (int i = 0; i < 1800; ++i) {
        // Spreads the files over seven folders: number 9 is /assets/chunk2/file-9.js.
        const std::string key = "/assets/chunk" + std::to_string(i % 7) + "/file-" + std::to_string(i) + ".js";
        auto body = big.get(key);
        ASSERT_TRUE(body.has_value()) << key;
        EXPECT_EQ(*body, "export const v = " + std::to_string(i) + ";\n");
        // Near misses land on some slot; the key comparison must still refuse them.
        EXPECT_FALSE(big.contains("/assets/chunk" + std::to_string((i + 1) % 7) + "/file-" + std::to_string(i) + ".js"));
        EXPECT_FALSE(big.contains(key + "x"));
    }
    // The marker file is no script, so 1,801 entries give 1,800 hashes.
    EXPECT_EQ(big.script_hashes().size(), 1800u);
}

}  // namespace
