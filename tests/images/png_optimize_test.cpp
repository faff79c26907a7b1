#include "images/png_optimize.h"

#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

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
