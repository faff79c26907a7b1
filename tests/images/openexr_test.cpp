#include "images/formats/openexr.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>
#include <ImfRgbaFile.h>
#include <ImfTiledOutputFile.h>

#include "image_test_support.h"
#include "images/codecs.h"
#include "images/operations.h"
#include "support/app_fixture.h"

namespace corvexa::images {
namespace {

using corvexa::testing::TempDir;
using namespace test;

// An in-memory output stream, so the fixtures are written by the library itself.
class MemoryOut final : public Imf::OStream {
public:
    MemoryOut() : Imf::OStream("memory") {}
    void write(const char c[], int n) override {
        if (position_ + std::size_t(n) > bytes.size()) bytes.resize(position_ + std::size_t(n));
        std::memcpy(bytes.data() + position_, c, std::size_t(n));
        position_ += std::size_t(n);
    }
    std::uint64_t tellp() override { return position_; }
    void seekp(std::uint64_t position) override { position_ = position; }
    std::string bytes;

private:
    std::size_t position_ = 0;
};

// The value every sample of the test images holds: channel c of pixel (x, y). Halves of these values
// are exact (multiples of 1/16 below 64), so half and float files decode to the same numbers.
float sample(int x, int y, int c) { return float((x * 3 + y * 5 + c * 7) % 64) / 16.0f - 1.0f; }

struct Written {
    const char* name;
    int width, height;
    int x0, y0;  // the data window's origin
    const char* channels;  // each letter one channel
    Imf::PixelType type;
    Imf::Compression compression;
    bool tiled;
};

std::string write_exr(const Written& w) {
    Imf::Header header(w.width, w.height);
    header.dataWindow() = Imath::Box2i({w.x0, w.y0}, {w.x0 + w.width - 1, w.y0 + w.height - 1});
    header.displayWindow() = header.dataWindow();
    header.compression() = w.compression;
    const std::string names = w.channels;
    for (char c : names) header.channels().insert(std::string(1, c), Imf::Channel(w.type));
    const std::size_t n = names.size();
    std::vector<float> floats(std::size_t(w.width) * w.height * n);
    std::vector<std::uint16_t> halves(floats.size());
    for (int y = 0; y < w.height; ++y) {
        for (int x = 0; x < w.width; ++x) {
            for (std::size_t c = 0; c < n; ++c) {
                const std::size_t i = (std::size_t(y) * w.width + x) * n + c;
                floats[i] = sample(x, y, int(c));
                halves[i] = half(floats[i]).bits();
            }
        }
    }
    Imf::FrameBuffer frame;
    const std::size_t size = w.type == Imf::FLOAT ? 4 : 2;
    for (std::size_t c = 0; c < n; ++c) {
        char* base = w.type == Imf::FLOAT ? reinterpret_cast<char*>(floats.data() + c) : reinterpret_cast<char*>(halves.data() + c);
        frame.insert(std::string(1, names[c]), Imf::Slice::Make(w.type, base, header.dataWindow(), size * n, size * n * w.width));
    }
    MemoryOut out;
    if (w.tiled) {
        header.setTileDescription(Imf::TileDescription(8, 8, Imf::ONE_LEVEL));
        Imf::TiledOutputFile file(out, header, 0);
        file.setFrameBuffer(frame);
        file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    } else {
        Imf::OutputFile file(out, header, 0);
        file.setFrameBuffer(frame);
        file.writePixels(w.height);
    }
    return out.bytes;
}

float at(const Image& image, std::size_t x, std::size_t y, int c) {
    float v;
    std::memcpy(&v, &image.samples[((y * image.width + x) * channels(image.layout) + c) * 4], 4);
    return v;
}

TEST(OpenExr, DecodesEveryLayoutToFloatSamples) {
    const std::vector<Written> cases = {
        {"float RGB, zip", 13, 7, 0, 0, "BGR", Imf::FLOAT, Imf::ZIP_COMPRESSION, false},
        {"half RGBA, piz, window off the origin", 9, 11, -4, 20, "ABGR", Imf::HALF, Imf::PIZ_COMPRESSION, false},
        {"half RGB, uncompressed, tiled", 19, 10, 3, -2, "BGR", Imf::HALF, Imf::NO_COMPRESSION, true},
        {"float RGBA, rle", 5, 3, 0, 0, "ABGR", Imf::FLOAT, Imf::RLE_COMPRESSION, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = write_exr(c);
        auto image = decode_bytes(bytes, "");
        ASSERT_TRUE(image) << image.error();
        const bool alpha = std::string_view(c.channels).find('A') != std::string_view::npos;
        EXPECT_EQ(image->layout, alpha ? Layout::Rgba32F : Layout::Rgb32F);
        ASSERT_EQ(image->width, std::uint32_t(c.width));
        ASSERT_EQ(image->height, std::uint32_t(c.height));
        ASSERT_EQ(image->samples.size(), std::size_t(c.width) * c.height * (alpha ? 16 : 12));
        // The file lists its channels alphabetically (A, B, G, R): channel k of the written order.
        const std::string order = c.channels;
        int mismatches = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                for (int ch = 0; ch < (alpha ? 4 : 3); ++ch) {
                    const char name = "RGBA"[ch];
                    const int written = int(order.find(name));
                    if (at(*image, std::size_t(x), std::size_t(y), ch) != sample(x, y, written)) ++mismatches;
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
        auto dims = read_dimensions(bytes, ImageKind::OpenExr);
        ASSERT_TRUE(dims) << dims.error();
        EXPECT_EQ(dims->width, std::uint32_t(c.width));
        EXPECT_EQ(dims->height, std::uint32_t(c.height));
    }
}

TEST(OpenExr, LuminanceAndMissingChannels) {
    // Luminance alone becomes grey RGB; a file with only red reads green and blue as 0.
    const std::string grey = write_exr({"Y", 6, 4, 0, 0, "Y", Imf::HALF, Imf::ZIP_COMPRESSION, false});
    auto image = decode_bytes(grey, "");
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->layout, Layout::Rgb32F);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(at(*image, 5, 3, c), sample(5, 3, 0), 1e-3) << c;
    const std::string red = write_exr({"R", 4, 4, 0, 0, "R", Imf::FLOAT, Imf::ZIP_COMPRESSION, false});
    image = decode_bytes(red, "");
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(at(*image, 2, 1, 0), sample(2, 1, 0));
    EXPECT_EQ(at(*image, 2, 1, 1), 0.0f);
    EXPECT_EQ(at(*image, 2, 1, 2), 0.0f);
    // Luminance with subsampled chroma, as the library writes RGBA pixels it is told to store that way.
    {
        std::vector<Imf::Rgba> pixels(8 * 6, Imf::Rgba(0.5f, 0.25f, 0.125f, 0.75f));
        MemoryOut out;
        {
            Imf::RgbaOutputFile file(out, Imf::Header(8, 6), Imf::WRITE_YCA, 0);
            file.setFrameBuffer(pixels.data(), 1, 8);
            file.writePixels(6);
        }
        auto chroma = decode_bytes(out.bytes, "");
        ASSERT_TRUE(chroma) << chroma.error();
        ASSERT_EQ(chroma->layout, Layout::Rgba32F);
        const float expected[4] = {0.5f, 0.25f, 0.125f, 0.75f};
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(at(*chroma, 3, 2, c), expected[c], 0.01) << c;
    }
    const std::string depth = write_exr({"Z", 4, 4, 0, 0, "Z", Imf::FLOAT, Imf::ZIP_COMPRESSION, false});
    EXPECT_EQ(decode_bytes(depth, "").error(), "Format error decoding OpenExr: the file has no colour or luminance channels");
}

// The byte offset of the data window's value in a file the library wrote.
std::size_t data_window_at(const std::string& bytes) {
    const std::string key("dataWindow\0box2i\0\x10\0\0\0", 21);
    const std::size_t at = bytes.find(key);
    return at == std::string::npos ? at : at + key.size();
}

TEST(OpenExr, DamagedAndHugeFilesFailBeforeTakingMemory) {
    TempDir dir;
    const std::string good = write_exr({"rgb", 16, 16, 0, 0, "BGR", Imf::HALF, Imf::ZIP_COMPRESSION, false});
    const auto path = dir.path() / "a.exr";
    const std::string prefix = "Cannot decode " + path.string() + ": Format error decoding OpenExr";
    for (std::size_t cut : {good.size() - 10, good.size() / 2, std::size_t(40), std::size_t(6)}) {
        SCOPED_TRACE(cut);
        write_bytes(path, good.substr(0, cut));
        auto image = open_image(path.string());
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().substr(0, prefix.size()), prefix) << image.error();
    }
    std::string garbled = good;
    for (std::size_t i = garbled.size() - 60; i < garbled.size(); ++i) garbled[i] = char(i * 31);
    write_bytes(path, garbled);
    EXPECT_EQ(open_image(path.string()).error().substr(0, prefix.size()), prefix);

    // A window of 100000 x 100000 pixels is refused from the header, however little data follows.
    std::string huge = good;
    const std::size_t window = data_window_at(huge);
    ASSERT_NE(window, std::string::npos);
    const std::int32_t corners[4] = {0, 0, 99999, 99999};
    std::memcpy(&huge[window], corners, 16);
    auto image = decode_bytes(huge, "");
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().find("512 MiB"), std::string::npos) << image.error();
    // The decoder's own check, for a header the size reader is not shown: room for the library's
    // table of 6,250 chunk offsets (16 lines each) so that it gets as far as the pixels.
    image = decode_openexr(huge + std::string(6250 * 8, '\0'));
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().find("512 MiB"), std::string::npos) << image.error();

    // A header that gives its window twice could be read one way here and another by the library.
    std::string twice = good;
    const std::size_t first = data_window_at(twice) - 21;
    twice.insert(first, twice.substr(first, 21 + 16));
    EXPECT_EQ(decode_bytes(twice, "").error(), "Format error decoding OpenExr: the data window is given twice");
    // Tiles whose buffer alone would pass the budget.
    std::string tiled = write_exr({"tiled", 16, 16, 0, 0, "BGR", Imf::HALF, Imf::ZIP_COMPRESSION, true});
    const std::string tiles_key("tiles\0tiledesc\0\x09\0\0\0", 19);
    const std::size_t tiles = tiled.find(tiles_key);
    ASSERT_NE(tiles, std::string::npos);
    const std::uint32_t tile_size[2] = {100000, 100000};
    std::memcpy(&tiled[tiles + tiles_key.size()], tile_size, 8);
    EXPECT_EQ(decode_bytes(tiled, "").error(), "Format error decoding OpenExr: tiles exceed the decoding limit of 512 MiB");
}

// Float images probe fine; what cannot hold float samples fails with its encoder's text, the rest
// is converted down to 8 bits.
TEST(OpenExr, ProbeThumbnailAndConversion) {
    TempDir dir;
    const auto path = dir.path() / "scene.exr";
    write_bytes(path, write_exr({"rgba", 24, 12, 0, 0, "ABGR", Imf::HALF, Imf::ZIP_COMPRESSION, false}));
    auto info = probe_image(path.string());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->format, "openexr");
    EXPECT_EQ(info->width, 24u);
    EXPECT_EQ(info->height, 12u);
    EXPECT_EQ(make_thumbnail(path.string(), 8).error(),
              "The encoder or decoder for Png does not support the color type `Rgba32F`");
    EXPECT_EQ(convert_image({path.string(), std::nullopt, "png", 80, false}).error(),
              "The encoder or decoder for Png does not support the color type `Rgba32F`");
    auto webp = convert_image({path.string(), std::nullopt, "webp", 80, true});
    ASSERT_TRUE(webp) << webp.error();
    auto webp_back = open_image(webp->output_path);
    ASSERT_TRUE(webp_back) << webp_back.error();
    // Lossless, but for the colour of fully transparent pixels, which the encoder may change.
    const Image rgba = to_rgba8(*open_image(path.string()));
    ASSERT_EQ(webp_back->samples.size(), rgba.samples.size());
    for (std::size_t p = 0; p < rgba.samples.size(); p += 4) {
        const std::size_t compared = rgba.samples[p + 3] == 0 ? 3 : 0;
        EXPECT_TRUE(std::equal(rgba.samples.begin() + p + compared, rgba.samples.begin() + p + 4,
                               webp_back->samples.begin() + p + compared)) << "pixel " << p / 4;
    }
    auto jpeg = convert_image({path.string(), std::nullopt, "jpg", 90, false});
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(jpeg->width, 24u);
    auto back = open_image(jpeg->output_path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->layout, Layout::Rgb8);
    EXPECT_EQ(back->height, 12u);
}

}  // namespace
}  // namespace corvexa::images
