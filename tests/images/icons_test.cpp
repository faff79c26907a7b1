/*
 * Checks the icon-set generator and the ICO and ICNS encoders against files made from a synthetic
 * picture. Each test writes that picture to a temporary directory as a PNG, runs the code on it
 * and inspects the resulting bytes at fixed offsets with small little-endian and big-endian
 * readers. The container formats are also checked from outside: icotool and icns2png must list the
 * same entries that the bytes show, so both tools have to be runnable where the tests run. Whether
 * the source is opaque or partly transparent decides which kind of ICO entry is expected.
 */
#include "images/icons.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "image_test_support.h"
#include "images/codecs.h"
#include "images/encode.h"
#include "support/app_fixture.h"

namespace corvexa::images {
namespace {

using corvexa::testing::TempDir;
using namespace test;

// Reads n bytes, at most 4, from the highest address down, so the last byte ends up most
// significant: bytes 2C 01 give 0x01, then 0x012C = 300. The cast to uint8_t keeps a byte of 0x80
// or more from being sign-extended where char is signed.
std::uint32_t le(const std::string& s, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(s[at + i]);
    return v;
}
// The ICNS counterpart, most significant byte first. The top byte is widened to 32 unsigned bits
// before its shift, because 0x80 or more moved up by 24 does not fit a signed int.
std::uint32_t be(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint8_t(s[at + 1]) << 16) | (std::uint8_t(s[at + 2]) << 8) |
           std::uint8_t(s[at + 3]);
}

// Entry kinds of an ICO file: "png", or "bmp" with the bitmap's bit count checked against its colours.
std::vector<std::string> ico_entries(const std::string& ico) {
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < le(ico, 4, 2); ++i) {
        // The header takes 6 bytes and each directory entry 16, with the data offset in an entry's
        // last four: entry 1 has it at 6 + 16 + 12 = 34.
        const std::uint32_t offset = le(ico, 6 + i * 16 + 12, 4);
        if (ico.compare(offset, 4, "\x89PNG") == 0) {
            out.push_back("png");
        } else {
            // A BMP entry starts with its bitmap header, no file header before it, and the bit
            // count is at byte 14 of that.
            const std::uint32_t bits = le(ico, offset + 14, 2);
            EXPECT_TRUE(bits == 1 || bits == 4 || bits == 8 || bits == 24) << bits;
            out.push_back("bmp");
        }
    }
    return out;
}

// Every channel is overwritten, so the pattern supplies only size and layout. The left half gets
// red 200 and the right half 20. With soft edges, alpha runs from 128 to 227, so no pixel is fully
// opaque or fully clear.
fs::path source_image(const fs::path& dir, std::uint32_t w, std::uint32_t h, bool soft_edges) {
    Image image = pattern(w, h, Layout::Rgba8);
    for (std::size_t p = 0; p < std::size_t(w) * h; ++p) {
        image.samples[p * 4] = std::uint8_t(p % w < w / 2 ? 200 : 20);
        image.samples[p * 4 + 1] = 40, image.samples[p * 4 + 2] = 90;
        image.samples[p * 4 + 3] = soft_edges ? std::uint8_t(128 + (p % 100)) : 255;
    }
    const auto path = dir / fmt::format("src-{}x{}.png", w, h);
    write_bytes(path, *encode_png(image));
    return path;
}

TEST(Icons, SetsFilesWarningsAndSnippets) {
    TempDir dir;
    // Neither square nor 1024 pixels wide, so one source triggers both size warnings.
    const auto src = source_image(dir.path(), 300, 200, false);
    const std::string out = (dir.path() / "out").string();
    auto result = generate_icon_sets({src.string(), out, {"favicon", "pwa", "Favicon", "android"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->warnings, (std::vector<std::string>{"Source is 300\u00d7200 \u2014 center-cropped to square.",
                                                          "Source is smaller than 1024px \u2014 large icons will be upscaled.",
                                                          "Unknown icon set 'Favicon' skipped"}));
    std::vector<std::string> names;
    for (const auto& f : result->files) names.push_back(fs::relative(f, out).string());
    // Files are reported in the order the sets were asked for, with the unknown set leaving no
    // gap.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "favicon/favicon.ico", "favicon/favicon-16x16.png", "favicon/favicon-32x32.png",
                         "favicon/apple-touch-icon.png", "pwa/icon-192.png", "pwa/icon-512.png",
                         "android/mipmap-mdpi/ic_launcher.png", "android/mipmap-hdpi/ic_launcher.png",
                         "android/mipmap-xhdpi/ic_launcher.png", "android/mipmap-xxhdpi/ic_launcher.png",
                         "android/mipmap-xxxhdpi/ic_launcher.png", "android/playstore-512.png"}));
    // Needs case-sensitive file names, since the favicon directory exists beside it.
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "Favicon"));
    auto icon = open_image((dir.path() / "out" / "pwa" / "icon-192.png").string());
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 192u);
    EXPECT_EQ(icon->layout, Layout::Rgba8);
    ASSERT_TRUE(result->html_snippet);
    // Pins the snippet's exact byte count, so any edit that changes its length must update this
    // number.
    EXPECT_EQ(result->html_snippet->size(), 260u);
    ASSERT_TRUE(result->manifest_snippet);
    EXPECT_EQ(result->manifest_snippet->size(), 180u);
    EXPECT_EQ(ico_entries(read_bytes(dir.path() / "out" / "favicon" / "favicon.ico")),
              (std::vector<std::string>{"bmp", "bmp", "bmp"}));

    // A second run replaces the files in place.
    auto again = generate_icon_sets({src.string(), out, {"pwa"}});
    ASSERT_TRUE(again);
    // Still two entries: the rerun leaves no temporary or renamed copies behind.
    EXPECT_EQ(entries_in(dir.path() / "out" / "pwa"), 2u);
    EXPECT_FALSE(again->html_snippet);

    // Asking for no sets succeeds, and does not even create the output directory.
    auto none = generate_icon_sets({src.string(), (dir.path() / "empty").string(), {}});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->files.empty());
    EXPECT_FALSE(fs::exists(dir.path() / "empty"));
    EXPECT_EQ(generate_icon_sets({(dir.path() / "missing.png").string(), out, {"pwa"}}).error(),
              "Cannot open " + (dir.path() / "missing.png").string() + ": No such file or directory (os error 2)");
}

TEST(Icons, IcoEntriesFollowTheAlphaAndSize) {
    TempDir dir;
    for (bool soft : {false, true}) {
        SCOPED_TRACE(soft ? "soft alpha" : "opaque");
        auto master = open_image(source_image(dir.path(), 64, 64, soft).string());
        ASSERT_TRUE(master);
        auto ico = encode_ico(*master, {16, 24, 32, 48, 64, 128, 256});
        ASSERT_TRUE(ico);
        // Any transparency turns all seven entries into PNG; an opaque master keeps BMP up to 64
        // pixels and uses PNG from 128.
        const std::vector<std::string> expected =
            soft ? std::vector<std::string>(7, "png")
                 : std::vector<std::string>{"bmp", "bmp", "bmp", "bmp", "bmp", "png", "png"};
        EXPECT_EQ(ico_entries(*ico), expected);
        // icotool lists every entry at its size and depth (BMP entries at their bit count, PNG
        // entries as 32-bit) and extracts each one to an image of that size.
        const auto file = dir.path() / (soft ? "soft.ico" : "opaque.ico");
        write_bytes(file, *ico);
        std::istringstream listing(run_tool({"icotool", "-l", file.string()}));
        std::vector<std::string> listed;
        for (std::string line; std::getline(listing, line);) {
            unsigned index = 0, w = 0, h = 0, depth = 0;
            // Only lines that yield all four numbers count; the index is parsed to get past it and
            // is not compared.
            if (std::sscanf(line.c_str(), "--icon --index=%u --width=%u --height=%u --bit-depth=%u", &index, &w, &h, &depth) == 4) {
                listed.push_back(fmt::format("{}x{}x{}", w, h, depth));
            }
        }
        std::vector<std::string> wanted;
        const std::vector<std::uint32_t> sizes{16, 24, 32, 48, 64, 128, 256};
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::uint32_t offset = le(*ico, 6 + i * 16 + 12, 4);
            // A BMP entry's depth depends on its colours, so it is read from the file instead of
            // being fixed here.
            const std::uint32_t depth = expected[i] == "png" ? 32 : le(*ico, offset + 14, 2);
            wanted.push_back(fmt::format("{}x{}x{}", sizes[i], sizes[i], depth));
        }
        EXPECT_EQ(listed, wanted);
        const auto extracted = dir.path() / (soft ? "soft" : "opaque");
        fs::create_directory(extracted);
        run_tool({"icotool", "-x", "-o", extracted.string(), file.string()});
        std::vector<std::string> decoded;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            // icotool numbers entries from 1 and ends the name with the depth, as in
            // soft_1_16x16x32.png; the text after the last x of "16x16x32" supplies the 32.
            const auto name = extracted / fmt::format("{}_{}_{}x{}x{}.png", file.stem().string(), i + 1, sizes[i], sizes[i],
                                                      wanted[i].substr(wanted[i].rfind('x') + 1));
            auto entry = open_image(name.string());
            // The depth is copied from the wanted text, so this compares only width and height. A
            // failed open puts its error text in the list, where the mismatch shows it.
            decoded.push_back(entry ? fmt::format("{}x{}x{}", entry->width, entry->height, wanted[i].substr(wanted[i].rfind('x') + 1))
                                    : entry.error());
        }
        EXPECT_EQ(decoded, wanted);
        // The file decodes back (the largest entry) at its size.
        auto back = decode_bytes(*ico, "");
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->width, 256u);
    }
}

TEST(Icons, IcnsHoldsTenElementsInOrder) {
    TempDir dir;
    auto master = open_image(source_image(dir.path(), 64, 64, true).string());
    ASSERT_TRUE(master);
    auto icns = encode_icns(*master);
    ASSERT_TRUE(icns);
    EXPECT_EQ(icns->substr(0, 4), "icns");
    // The length in the file header covers the whole file, header included.
    EXPECT_EQ(be(*icns, 4), icns->size());
    std::vector<std::string> types;
    // Elements begin after the 8-byte file header. Each one's length includes its own 8-byte
    // header, so adding it lands on the next type: an element of 100 bytes at 8 is followed by one
    // at 108. The bound keeps the header read inside the data.
    for (std::size_t at = 8; at + 8 <= icns->size(); at += be(*icns, at + 4)) types.push_back(icns->substr(at, 4));
    const std::vector<std::string> elements{"is32", "s8mk", "il32", "l8mk", "icp6", "it32", "t8mk", "ic08", "ic09", "ic10"};
    EXPECT_EQ(types, elements);
    // icns2png reads the same elements.
    const auto file = dir.path() / "icon.icns";
    write_bytes(file, *icns);
    std::istringstream listing(run_tool({"icns2png", "-l", file.string()}));
    std::vector<std::string> listed;
    for (std::string line; std::getline(listing, line);) {
        // Four characters and the terminator; the %4 width keeps sscanf within that.
        char type[5] = {};
        if (std::sscanf(line.c_str(), " '%4[^']'", type) == 1) listed.emplace_back(type);
    }
    EXPECT_EQ(listed, elements);
}

}  // namespace
}  // namespace corvexa::images
