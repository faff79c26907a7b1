#include "images/png_optimize.h"

#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "image_test_support.h"
#include "images/codecs.h"
#include "images/encode.h"

namespace corvexa::images {
namespace {

using namespace test;

std::vector<std::string> chunk_types(std::string_view png) {
    std::vector<std::string> types;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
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
    const Image rgba = bytes_per_sample(image->layout) == 2 ? *image : to_rgba8(*image);
    out.samples.resize(std::size_t(out.width) * out.height * 8);
    const int n = channels(rgba.layout);
    for (std::size_t p = 0; p < std::size_t(out.width) * out.height; ++p) {
        for (int c = 0; c < 4; ++c) {
            std::uint16_t v = 65535;
            if (rgba.layout == Layout::Rgba8) {
                v = std::uint16_t(rgba.samples[p * 4 + c] * 257);
            } else {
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
    for (std::size_t p = 0; p < 64 * 64; ++p) {
        few.samples[p * 4] = std::uint8_t((p % 5) * 40), few.samples[p * 4 + 1] = 7, few.samples[p * 4 + 2] = 9;
        few.samples[p * 4 + 3] = 255;
    }
    corpus.emplace_back("few colours", *encode_png(few, 0));
    Image wide = pattern(32, 32, Layout::Rgb16);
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

std::pair<int, int> depth_and_type(std::string_view png) { return {std::uint8_t(png[24]), std::uint8_t(png[25])}; }

// Grey samples that are whole steps of a smaller depth are stored at that depth, pixels unchanged.
TEST(PngOptimizer, GreyTakesTheSmallestDepthItsSamplesAllow) {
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
        for (std::size_t p = 0; p < grey.samples.size(); ++p) grey.samples[p] = std::uint8_t(levels[(p * 7 + p / 37) % levels.size()]);
        const std::string source = *encode_png(grey, 0);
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
    const auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    auto be = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    const std::size_t at = png.find("IDAT") - 4;
    return png.substr(0, at) + be(std::uint32_t(data.size())) + body + be(crc) + png.substr(at);
}

// The data of the first chunk of `type`, or "(none)".
std::string chunk_data(std::string_view png, std::string_view type) {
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
    const std::vector<Case> cases = {
        {"16-bit grey to 8 with its values", with_chunk(with_chunk(with_chunk(grey16, "tRNS", "\x40\x40"), "bKGD", "\x77\x77"), "sBIT", "\x10"),
         8, 0, std::string("\0\x40", 2), std::string("\0\x77", 2), "\x08"},
        {"16-bit grey whose background needs 16 bits stays", with_chunk(grey16, "bKGD", "\x12\x34"), 16, 0, none, "\x12\x34", none},
        {"grey in RGB to 2-bit grey", with_chunk(with_chunk(rgb, "tRNS", std::string("\0\x55\0\x55\0\x55", 6)), "bKGD", std::string("\0\xaa\0\xaa\0\xaa", 6)),
         2, 0, std::string("\0\x01", 2), std::string("\0\x02", 2), none},
        {"a colour transparency keeps RGB", with_chunk(rgb, "tRNS", std::string("\0\x0a\0\x14\0\x1e", 6)), 8, 2, std::string("\0\x0a\0\x14\0\x1e", 6), none, none},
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

TEST(PngOptimizer, AlreadyOptimalComesBackUnchangedAndDamageIsRefused) {
    const std::string source = read_bytes(fixture("rgb.png"));
    auto once = optimize_png(source, 6);
    ASSERT_TRUE(once);
    auto twice = optimize_png(*once, 0);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *once);

    std::string bad_crc = source;
    bad_crc[20] = char(bad_crc[20] ^ 1);
    EXPECT_EQ(optimize_png(bad_crc, 2).error(), "CRC error in PNG chunk");
    EXPECT_EQ(optimize_png(source.substr(0, 40), 2).error(), "Truncated PNG chunk");
    EXPECT_EQ(optimize_png("not a png", 2).error(), "Invalid PNG signature");
}

}  // namespace
}  // namespace corvexa::images
