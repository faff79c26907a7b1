/*
 * Runs optimize_png on PNG files and checks the result against its source: decoded pixels must
 * match, and depending on the test also size, bit depth, colour type and chunks. Sources are
 * stored fixtures, synthetic images passed through encode_png, or files assembled chunk by chunk
 * where the encoder gives no control over the layout. Pixels are compared by decoding both sides
 * into one 16-bit RGBA form, while headers and chunks are read straight from the bytes, so a
 * change of format shows even when the pixels agree. The tests share helpers but no state. One of
 * them also runs the external programs optipng and pngcheck.
 */
#include "images/png_optimize.h"

#include <array>
#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "image_test_support.h"
#include "images/codecs.h"
#include "images/encode.h"
#include "support/app_fixture.h"

namespace corvexa::images {
namespace {

using namespace test;

// Walks the chunks from byte 8, just past the signature. Each takes 12 bytes (length, type and
// CRC) plus its data, so a chunk with 13 data bytes moves the walk on by 25. The walk ends once
// fewer than 12 bytes remain, and CRCs are not checked.
std::vector<std::string> chunk_types(std::string_view png) {
    std::vector<std::string> types;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        // The length is big-endian. The first byte is widened before its shift because a value of
        // 128 or more moved up 24 bits would not fit a signed int.
        const std::size_t length = (std::size_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        types.emplace_back(png.substr(at + 4, 4));
        at += 12 + length;
    }
    return types;
}

Image as_rgba16(const std::string& bytes) {
    auto image = decode_bytes(bytes, "");
    EXPECT_TRUE(image) << image.error();
    // Compare in one layout so that a lossless reduction of the colour type still counts as equal.
    Image out{image->width, image->height, Layout::Rgba16, {}};
    // 16-bit images keep their samples, since going through 8 bits would hide a loss in the low
    // byte. Everything else becomes 8-bit RGBA first.
    const Image rgba = bytes_per_sample(image->layout) == 2 ? *image : to_rgba8(*image);
    out.samples.resize(std::size_t(out.width) * out.height * 8);
    const int n = channels(rgba.layout);
    for (std::size_t p = 0; p < std::size_t(out.width) * out.height; ++p) {
        for (int c = 0; c < 4; ++c) {
            // Full scale is the default, so an image without an alpha channel compares equal to
            // one whose alpha is opaque throughout.
            std::uint16_t v = 65535;
            if (rgba.layout == Layout::Rgba8) {
                // Multiplying by 257 repeats the byte: 0x40 becomes 0x4040. A 16-bit sample
                // reduced to 8 bits therefore compares equal exactly when its two bytes were the
                // same. Equal bytes also make the result independent of the machine's byte order,
                // while 16-bit samples are copied through as they are.
                v = std::uint16_t(rgba.samples[p * 4 + c] * 257);
            } else {
                // Picks the source channel for output channel c, or -1 to keep the opaque default.
                // With three or four channels it is c itself, if present. Grey feeds its channel 0
                // to red, green and blue, and alpha comes from channel 1 only when there are two
                // channels.
                const int src = n >= 3 ? (c < n ? c : -1) : (c < 3 ? 0 : (n == 2 ? 1 : -1));
                if (src >= 0) std::memcpy(&v, &rgba.samples[(p * n + src) * 2], 2);
            }
            std::memcpy(&out.samples[(p * 4 + c) * 2], &v, 2);
        }
    }
    return out;
}

// Every fixture comes out with the same pixels, every chunk but the image data kept in order, and
// never larger than it went in.
TEST(PngOptimizer, CorpusKeepsPixelsAndChunks) {
    std::vector<std::pair<std::string, std::string>> corpus;
    for (const char* name : {"rgb.png", "interlaced.png", "palette-trns.png", "grey-alpha.png", "rgb16.png", "chunks.png",
                             "qr-text.png"}) {
        corpus.emplace_back(name, read_bytes(fixture(name)));
    }
    // Made here: an opaque RGBA image with few colours, a 16-bit image whose samples fit 8 bits, and
    // an image that is grey in RGB clothing.
    Image few = pattern(64, 64, Layout::Rgba8);
    // p % 5 gives reds of 0, 40, 80, 120 and 160 with fixed green, blue and alpha, so the whole
    // image has five colours.
    for (std::size_t p = 0; p < 64 * 64; ++p) {
        few.samples[p * 4] = std::uint8_t((p % 5) * 40), few.samples[p * 4 + 1] = 7, few.samples[p * 4 + 2] = 9;
        few.samples[p * 4 + 3] = 255;
    }
    // This lands at index 7, after the seven fixtures, and the size check at the end of the test
    // picks it by that index. Adding or removing a fixture above means changing the index there
    // too.
    corpus.emplace_back("few colours", *encode_png(few, 0));
    Image wide = pattern(32, 32, Layout::Rgb16);
    // Copies the first byte of each sample over the second, so each value has the form 0xABAB and
    // can drop to 8 bits without loss.
    for (std::size_t i = 0; i < wide.samples.size(); i += 2) wide.samples[i + 1] = wide.samples[i];
    corpus.emplace_back("16-bit that fits 8", *encode_png(wide, 0));
    Image grey = pattern(40, 40, Layout::Rgb8);
    for (std::size_t p = 0; p < 40 * 40; ++p) grey.samples[p * 3 + 1] = grey.samples[p * 3 + 2] = grey.samples[p * 3];
    corpus.emplace_back("grey in RGB", *encode_png(grey, 1));

    for (const auto& [name, source] : corpus) {
        for (int level : {0, 2, 6}) {
            SCOPED_TRACE(fmt::format("{} at level {}", name, level));
            auto optimised = optimize_png(source, level);
            ASSERT_TRUE(optimised) << optimised.error();
            EXPECT_LE(optimised->size(), source.size());
            EXPECT_EQ(as_rgba16(*optimised).samples, as_rgba16(source).samples);
            // PLTE and tRNS are left out along with IDAT because a change of colour type may add
            // or remove them. What remains is compared by type and order only, not by content.
            auto without_data = [](std::vector<std::string> types) {
                std::erase_if(types, [](const std::string& t) { return t == "IDAT" || t == "PLTE" || t == "tRNS"; });
                return types;
            };
            EXPECT_EQ(without_data(chunk_types(*optimised)), without_data(chunk_types(source)));
        }
    }
    // Real reductions happened where they could.
    EXPECT_LT(optimize_png(corpus[7].second, 2)->size(), corpus[7].second.size() / 2);
}

// The signature takes 8 bytes, the IHDR length and type 8 more, and width and height another 8,
// which puts the bit depth at offset 24 and the colour type at 25.
std::pair<int, int> depth_and_type(std::string_view png) { return {std::uint8_t(png[24]), std::uint8_t(png[25])}; }

// Grey samples that are whole steps of a smaller depth are stored at that depth, pixels unchanged.
TEST(PngOptimizer, GreyTakesTheSmallestDepthItsSamplesAllow) {
    // A depth of d bits can hold multiples of 255 / (2^d - 1): steps of 255 for one bit, 85 for
    // two, 17 for four. So 35 forces 8 bits, being 2 * 17 + 1, while 85 is 5 * 17 and fits four
    // bits next to 17.
    const std::vector<std::tuple<const char*, std::vector<int>, int>> cases = {
        {"black and white", {0, 255}, 1},
        {"four levels", {0, 85, 170, 255}, 2},
        {"sixteen levels", {0, 17, 34, 119, 255}, 4},
        {"one odd sample keeps 8 bits", {0, 17, 34, 35}, 8},
        {"steps of 85 but one of 17", {0, 85, 17}, 4},
    };
    for (const auto& [name, levels, depth] : cases) {
        SCOPED_TRACE(name);
        // 37 wide, so rows end inside a byte at every depth.
        Image grey{37, 23, Layout::Grey8, {}};
        grey.samples.resize(37 * 23);
        // p / 37 is the row number, so the pattern shifts from row to row. The factor 7 shares no
        // divisor with the list sizes used here, so every level does occur in the image.
        for (std::size_t p = 0; p < grey.samples.size(); ++p) grey.samples[p] = std::uint8_t(levels[(p * 7 + p / 37) % levels.size()]);
        const std::string source = *encode_png(grey, 0);
        // The source has to start as 8-bit grey, otherwise the depth found afterwards would say
        // nothing about a reduction.
        ASSERT_EQ(depth_and_type(source), std::make_pair(8, 0));
        auto optimised = optimize_png(source, 2);
        ASSERT_TRUE(optimised) << optimised.error();
        EXPECT_EQ(depth_and_type(*optimised), std::make_pair(depth, 0));
        EXPECT_EQ(as_rgba16(*optimised).samples, as_rgba16(source).samples);
    }
}

// The PNG with `chunk` of `type` placed just before its first IDAT.
std::string with_chunk(const std::string& png, const std::string& type, const std::string& data) {
    std::string body = type + data;
    // A PNG chunk's CRC covers its type and data but not its length field.
    const auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    auto be = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    // Steps back over the 4-byte length to the start of the IDAT chunk. Because insertion is
    // always directly before IDAT, nested calls put the innermost chunk first, and the cases below
    // that depend on chunk order rely on this. The bytes "IDAT" must not occur earlier in the
    // file.
    const std::size_t at = png.find("IDAT") - 4;
    return png.substr(0, at) + be(std::uint32_t(data.size())) + body + be(crc) + png.substr(at);
}

// The data of the first chunk of `type`, or "(none)".
std::string chunk_data(std::string_view png, std::string_view type) {
    // Same walk as in chunk_types. The "(none)" result keeps a missing chunk distinct from one
    // that is present but has no data.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        const std::size_t length = (std::size_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        if (png.substr(at + 4, 4) == type) return std::string(png.substr(at + 8, length));
        at += 12 + length;
    }
    return "(none)";
}

// Transparency, background and significant bits follow a reduction of the pixels, or stop it when
// they cannot be said in the smaller format; either way the pixels stay the same.
TEST(PngOptimizer, DescribingChunksFollowOrStopAReduction) {
    // Fills the first channels_used channels of each pixel with one level and the others with 255,
    // so Rgba8 with 3 gives opaque grey and with 4 makes alpha vary too. In 16-bit layouts both
    // bytes get the level: 0x40 becomes 0x4040, the very value the tRNS of the first case names.
    auto pixels_of = [](Layout layout, int channels_used, std::vector<int> levels) {
        Image image = pattern(33, 17, layout);
        const int n = channels(layout), bps = bytes_per_sample(layout);
        for (std::size_t p = 0; p < std::size_t(33) * 17; ++p) {
            const int v = levels[(p * 5 + p / 33) % levels.size()];
            for (int c = 0; c < n; ++c) {
                const int value = c < channels_used ? v : 255;
                for (int b = 0; b < bps; ++b) image.samples[(p * n + c) * bps + b] = std::uint8_t(value);
            }
        }
        return image;
    };
    const std::string none = "(none)";
    struct Case {
        const char* name;
        std::string source;
        int depth, type;
        std::string trns, bkgd, sbit;
    };
    const std::string grey16 = *encode_png(pixels_of(Layout::Grey16, 1, {0x10, 0x40, 0x77}), 0);
    const std::string rgb = *encode_png(pixels_of(Layout::Rgb8, 3, {0, 85, 170, 255}), 0);
    const std::string rgba = *encode_png(pixels_of(Layout::Rgba8, 3, {3, 9, 27, 81}), 0);
    const std::string grey = *encode_png(pixels_of(Layout::Grey8, 1, {0, 17, 34, 255}), 0);
    // Colour pixels (green one step off the others), and grey pixels with translucent alpha.
    Image tinted_pixels = pixels_of(Layout::Rgb8, 3, {0, 85, 170, 255});
    // Flipping the lowest bit of green turns 170, 170, 170 into 170, 171, 170, or 0xaa, 0xab,
    // 0xaa, the colour that the tinted cases name in tRNS. No pixel is grey any more, so a grey
    // format is ruled out.
    for (std::size_t p = 0; p < tinted_pixels.samples.size(); p += 3) tinted_pixels.samples[p + 1] ^= 1;
    const std::string tinted = *encode_png(tinted_pixels, 0);
    Image translucent_pixels = pixels_of(Layout::Rgba8, 4, {3, 9, 27, 81});
    const std::string translucent = *encode_png(translucent_pixels, 0);
    // Each row holds the source, the expected depth and colour type, then the expected tRNS, bKGD
    // and sBIT data. Strings with zero bytes need an explicit length, or they would end at the
    // first zero. Expected values are rescaled to the new depth: 0x55 is 85 and becomes 1 in 2-bit
    // grey, 0xaa becomes 2, and 0x22 is 34, or 2 * 17, and becomes 2 in 4-bit grey. 0x10 is no
    // multiple of 17, and 0x1234 has two different bytes, so these stop the reduction.
    const std::vector<Case> cases = {
        {"16-bit grey to 8 with its values", with_chunk(with_chunk(with_chunk(grey16, "tRNS", "\x40\x40"), "bKGD", "\x77\x77"), "sBIT", "\x10"),
         8, 0, std::string("\0\x40", 2), std::string("\0\x77", 2), "\x08"},
        {"16-bit grey whose background needs 16 bits stays", with_chunk(grey16, "bKGD", "\x12\x34"), 16, 0, none, "\x12\x34", none},
        {"grey in RGB to 2-bit grey", with_chunk(with_chunk(rgb, "tRNS", std::string("\0\x55\0\x55\0\x55", 6)), "bKGD", std::string("\0\xaa\0\xaa\0\xaa", 6)),
         2, 0, std::string("\0\x01", 2), std::string("\0\x02", 2), none},
        {"a colour transparency no pixel has: a palette without tRNS", with_chunk(rgb, "tRNS", std::string("\0\x0a\0\x14\0\x1e", 6)), 2, 3, none, none, none},
        {"a colour transparency some pixels have: their entry first in tRNS", with_chunk(with_chunk(tinted, "sBIT", "\x07\x07\x07"), "tRNS", std::string("\0\xaa\0\xab\0\xaa", 6)),
         2, 3, std::string("\0", 1), none, "\x07\x07\x07"},
        {"significant bits after tRNS leave no place for a palette", with_chunk(with_chunk(tinted, "tRNS", std::string("\0\xaa\0\xab\0\xaa", 6)), "sBIT", "\x07\x07\x07"),
         8, 2, std::string("\0\xaa\0\xab\0\xaa", 6), none, "\x07\x07\x07"},
        {"a 16-bit colour transparency no 8-bit pixel can have", with_chunk(rgb, "tRNS", std::string("\x12\x34\0\x14\0\x1e", 6)), 2, 3, none, none, none},
        {"significant alpha bits below 8 allow no palette", with_chunk(translucent, "sBIT", "\x08\x08\x08\x04"), 8, 4, none, none, "\x08\x04"},
        {"opaque grey RGBA loses alpha; a colour background keeps RGB", with_chunk(with_chunk(rgba, "sBIT", "\x05\x06\x05\x08"), "bKGD", std::string("\0\x01\0\x02\0\x03", 6)),
         8, 2, none, std::string("\0\x01\0\x02\0\x03", 6), "\x05\x06\x05"},
        {"a background off the 4-bit steps keeps 8 bits", with_chunk(grey, "bKGD", std::string("\0\x10", 2)), 8, 0, none, std::string("\0\x10", 2), none},
        {"a background on the steps follows", with_chunk(grey, "bKGD", std::string("\0\x22", 2)), 4, 0, none, std::string("\0\x02", 2), none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto optimised = optimize_png(c.source, 2);
        ASSERT_TRUE(optimised) << optimised.error();
        EXPECT_EQ(depth_and_type(*optimised), std::make_pair(c.depth, c.type));
        EXPECT_EQ(chunk_data(*optimised, "tRNS"), c.trns);
        EXPECT_EQ(chunk_data(*optimised, "bKGD"), c.bkgd);
        EXPECT_EQ(chunk_data(*optimised, "sBIT"), c.sbit);
        EXPECT_EQ(as_rgba16(*optimised).samples, as_rgba16(c.source).samples);
    }
}

// A palette PNG made by hand: 8-bit indices, adaptive-free (filter 0) rows, one IDAT.
std::string palette_png(std::uint32_t w, std::uint32_t h, const std::string& plte, const std::string& trns,
                        const std::function<int(std::uint32_t, std::uint32_t)>& index) {
    std::string raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        // Every PNG row starts with a filter type byte; 0 means the indices follow unfiltered.
        raw.push_back('\0');
        for (std::uint32_t x = 0; x < w; ++x) raw.push_back(char(index(x, y)));
    }
    // compressBound gives the worst-case size for the buffer. compress2 then overwrites size with
    // the length really used, and the string is cut to that.
    uLongf size = compressBound(uLong(raw.size()));
    std::string idat(size, '\0');
    compress2(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 6);
    idat.resize(size);
    auto be = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        return be(std::uint32_t(data.size())) + body +
               be(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    };
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // The five bytes after width and height are depth 8, colour type 3 (palette), and zero for
    // compression, filter and interlace. PLTE has to precede tRNS, and both must precede IDAT.
    png += chunk("IHDR", be(w) + be(h) + std::string("\x08\x03\0\0\0", 5)) + chunk("PLTE", plte);
    if (!trns.empty()) png += chunk("tRNS", trns);
    return png + chunk("IDAT", idat) + chunk("IEND", "");
}

// Few-colour content of each layout: the pixels fit a small palette, in bands and blocks.
Image few_colours(std::uint32_t w, std::uint32_t h, Layout layout, const std::vector<std::array<int, 4>>& colours) {
    // Allocates one byte per channel, so only 8-bit layouts may be passed.
    Image image{w, h, layout, {}};
    const int n = channels(layout);
    image.samples.resize(std::size_t(w) * h * n);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // Blocks are 9 pixels wide and 7 high, and the x * y term shifts the pattern further
            // from the origin, so rows are repetitive without all being alike.
            const auto& colour = colours[(x / 9 + y / 7 + (x * y) / 97) % colours.size()];
            std::uint8_t* p = &image.samples[(std::size_t(y) * w + x) * n];
            // Grey layouts take their level from the first entry and alpha from the fourth,
            // skipping green and blue. RGB ignores the fourth entry.
            if (n <= 2) {
                p[0] = std::uint8_t(colour[0]);
                if (n == 2) p[1] = std::uint8_t(colour[3]);
            } else {
                for (int c = 0; c < n; ++c) p[c] = std::uint8_t(colour[c]);
            }
        }
    }
    return image;
}

// On each case the result is no larger than what the reference optimiser makes at -o2 of the same
// file, decodes to the same pixels (transparent pixels' colours included) and passes pngcheck.
TEST(PngOptimizer, NoLargerThanTheReferenceOptimiser) {
    corvexa::testing::TempDir dir;
    std::vector<std::pair<std::string, std::string>> cases;
    for (const char* name : {"palette-trns.png", "qr-text.png", "qr-binary.png", "rgb.png", "interlaced.png",
                             "grey-alpha.png", "rgb16.png", "chunks.png"}) {
        cases.emplace_back(name, read_bytes(fixture(name)));
    }
    const std::vector<std::array<int, 4>> flat = {{0, 255, 90, 255}, {40, 225, 90, 255}, {80, 195, 90, 255},
                                                  {120, 165, 90, 255}, {160, 135, 90, 255}, {200, 105, 90, 255}};
    cases.emplace_back("few-colour RGB", *encode_png(few_colours(320, 240, Layout::Rgb8, flat)));
    // Two entries are fully transparent but differ in colour, 0, 0, 0 and 9, 9, 9. The pixel
    // comparison includes hidden colours, so merging them into one would fail the test.
    const std::vector<std::array<int, 4>> translucent = {{10, 20, 30, 255}, {200, 10, 10, 128}, {0, 0, 0, 0},
                                                         {255, 255, 0, 255}, {5, 5, 250, 64}, {9, 9, 9, 0}};
    cases.emplace_back("few-colour RGBA, translucent", *encode_png(few_colours(150, 90, Layout::Rgba8, translucent)));
    cases.emplace_back("grey and alpha, five values",
                       *encode_png(few_colours(120, 80, Layout::GreyA8, {{3, 0, 0, 255}, {77, 0, 0, 10}, {200, 0, 0, 255}, {3, 0, 0, 0}, {131, 0, 0, 255}})));
    std::vector<std::array<int, 4>> greys;
    // None of these is a multiple of 17, so no smaller grey depth can hold them, yet ten values
    // fit a palette with 4-bit indices.
    for (int v : {1, 13, 40, 41, 99, 140, 141, 200, 230, 254}) greys.push_back({v, v, v, 255});
    cases.emplace_back("grey, ten odd levels", *encode_png(few_colours(200, 100, Layout::Grey8, greys)));
    // The tRNS colour 0x28, 0xe1, 0x5a is 40, 225, 90, the second entry of flat, so part of the
    // image is transparent. The background 1, 2, 3 matches no pixel.
    cases.emplace_back("RGB with a transparent colour and a background",
                       with_chunk(with_chunk(*encode_png(few_colours(90, 60, Layout::Rgb8, flat)), "tRNS", std::string("\0\x28\0\xe1\0\x5a", 6)),
                                  "bKGD", std::string("\0\x01\0\x02\0\x03", 6)));
    // 200 entries of which five are used, the transparent ones scattered through the table.
    std::string plte, trns(200, '\xff');
    for (int i = 0; i < 200; ++i) plte += std::string{char(i), char(255 - i), char(i * 7)};
    // Entry 150 becomes fully transparent and 190 partly so. Both are among the used ones, which
    // means their transparency has to survive any renumbering of the palette.
    trns[150] = '\0', trns[190] = '\x80';
    const int used[] = {3, 150, 77, 190, 12};
    cases.emplace_back("palette with unused entries",
                       palette_png(70, 50, plte, trns, [&](std::uint32_t x, std::uint32_t y) { return used[(x / 5 + y / 3) % 5]; }));
    // Large enough to be ranked on a sample of rows (over 256 KiB of them) and, the 16-bit gradient,
    // to get the lazy libdeflate level (over 2 MiB), where zlib's run-length coding wins.
    std::string cube;
    // Counts in base 6 to give every mix of six levels per channel, 51 apart. Entry 43 is 1, 1, 1
    // in base 6 and so 51, 51, 51.
    for (int i = 0; i < 216; ++i) cube += std::string{char(i / 36 * 51), char(i / 6 % 6 * 51), char(i % 6 * 51)};
    cases.emplace_back("palette, 640 by 480", palette_png(640, 480, cube, "", [](std::uint32_t x, std::uint32_t y) {
                           return int((x / 3 + y / 5 + x * y / 131) % 216);
                       }));
    // 640 * 600 pixels of 6 bytes are 2,304,000 bytes, just above the 2,097,152 of 2 MiB; a
    // smaller image would no longer reach that case.
    Image gradient{640, 600, Layout::Rgb16, {}};
    gradient.samples.resize(std::size_t(640) * 600 * 6);
    for (std::uint32_t y = 0; y < 600; ++y) {
        for (std::uint32_t x = 0; x < 640; ++x) {
            // The divisors are the largest x, y and x + y (639 + 599 = 1238), so each ramp runs
            // from 0 to exactly 65535, and the products stay within 32 bits.
            const std::uint16_t v[3] = {std::uint16_t(x * 65535 / 639), std::uint16_t(y * 65535 / 599), std::uint16_t((x + y) * 65535 / 1238)};
            for (int c = 0; c < 3; ++c) {
                // 16-bit samples are stored high byte first.
                gradient.samples[(std::size_t(y) * 640 + x) * 6 + c * 2] = std::uint8_t(v[c] >> 8);
                gradient.samples[(std::size_t(y) * 640 + x) * 6 + c * 2 + 1] = std::uint8_t(v[c]);
            }
        }
    }
    cases.emplace_back("16-bit gradient, 640 by 600", *encode_png(gradient));

    for (const auto& [name, source] : cases) {
        SCOPED_TRACE(name);
        const fs::path in = dir.path() / "in.png", reference = dir.path() / "reference.png", ours = dir.path() / "ours.png";
        write_bytes(in, source);
        // The same file names serve every case, so a leftover reference would let the existence
        // check pass, and the size be compared with the previous image, if optipng wrote nothing.
        fs::remove(reference);
        run_tool({"optipng", "-quiet", "-o2", "-out", reference.string(), in.string()});
        ASSERT_TRUE(fs::exists(reference)) << "optipng wrote nothing";
        auto optimised = optimize_png(source, 2);
        ASSERT_TRUE(optimised) << optimised.error();
        write_bytes(ours, *optimised);
        EXPECT_LE(optimised->size(), fs::file_size(reference)) << "source " << source.size();
        EXPECT_LE(optimised->size(), source.size());
        EXPECT_EQ(as_rgba16(*optimised).samples, as_rgba16(source).samples);
        EXPECT_EQ(run_tool({"pngcheck", ours.string()}).substr(0, 3), "OK:") << run_tool({"pngcheck", "-v", ours.string()});
        // A palette's transparency stops at its last translucent entry: those come first.
        if (depth_and_type(*optimised).second == 3) {
            // An 0xff here would be an opaque entry stored needlessly. A file without tRNS passes
            // as well, since "(none)" contains no such byte.
            EXPECT_EQ(chunk_data(*optimised, "tRNS").find('\xff'), std::string::npos);
        }
    }
}

// An animated PNG keeps its format, its frame chunks and every frame's data; only the first frame's
// image data may be re-deflated.
TEST(PngOptimizer, AnimatedFilesKeepTheirFrames) {
    Image first = few_colours(40, 30, Layout::Rgba8, {{1, 2, 3, 255}, {200, 0, 0, 128}, {0, 0, 0, 0}});
    const std::string still = *encode_png(first, 1);
    auto be = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        return be(std::uint32_t(data.size())) + body +
               be(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    };
    // chunk_data returns only the first IDAT, so the image must be small enough for the encoder to
    // write its data as one chunk.
    const std::string idat = chunk_data(still, "IDAT");
    // An fcTL holds a sequence number, width, height, x and y offset, then a delay of 1/10 second
    // and zero for the dispose and blend modes. fcTL and fdAT share one numbering, hence 0 and 1
    // here and 2 for the fdAT below.
    const std::string frame = be(0) + be(40) + be(30) + be(0) + be(0) + std::string("\0\x01\0\x0a\0\0", 6);
    const std::string second = be(1) + be(40) + be(30) + be(0) + be(0) + std::string("\0\x01\0\x0a\0\0", 6);
    // The first 33 bytes are the signature (8) and the whole IHDR chunk (12 + 13). The second
    // frame reuses the first one's compressed data, with the sequence number in front as fdAT
    // requires.
    const std::string apng = still.substr(0, 33) + chunk("acTL", be(2) + be(0)) + chunk("fcTL", frame) + chunk("IDAT", idat) +
                             chunk("fcTL", second) + chunk("fdAT", be(2) + idat) + chunk("IEND", "");
    auto optimised = optimize_png(apng, 2);
    ASSERT_TRUE(optimised) << optimised.error();
    EXPECT_LE(optimised->size(), apng.size());
    // Equal signature and IHDR mean that size, depth and colour type are untouched; the later
    // frame is stored in that same format and could not be read under another.
    EXPECT_EQ(optimised->substr(0, 33), apng.substr(0, 33));
    EXPECT_EQ(chunk_types(*optimised), chunk_types(apng));
    EXPECT_EQ(chunk_data(*optimised, "acTL"), chunk_data(apng, "acTL"));
    EXPECT_EQ(chunk_data(*optimised, "fdAT"), chunk_data(apng, "fdAT"));
    EXPECT_EQ(as_rgba16(*optimised).samples, as_rgba16(apng).samples);
}

// Feeding a result back in, even at a lower level, must return the same bytes, so repeated runs
// neither grow nor alter a file. Damaged input has to give an error with a fixed message, and
// changing one of those messages breaks this test.
TEST(PngOptimizer, AlreadyOptimalComesBackUnchangedAndDamageIsRefused) {
    const std::string source = read_bytes(fixture("rgb.png"));
    auto once = optimize_png(source, 6);
    ASSERT_TRUE(once);
    auto twice = optimize_png(*once, 0);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *once);

    std::string bad_crc = source;
    // Byte 20 is the first byte of the height in IHDR, so the header no longer matches its stored
    // CRC.
    bad_crc[20] = char(bad_crc[20] ^ 1);
    EXPECT_EQ(optimize_png(bad_crc, 2).error(), "CRC error in PNG chunk");
    // 40 bytes leave the signature and IHDR whole plus 7 bytes of the next chunk, too few even for
    // its length and type.
    EXPECT_EQ(optimize_png(source.substr(0, 40), 2).error(), "Truncated PNG chunk");
    EXPECT_EQ(optimize_png("not a png", 2).error(), "Invalid PNG signature");
}

}  // namespace
}  // namespace corvexa::images
