#include "images/codecs.h"

#include <cstring>

#include <gtest/gtest.h>

#include "image_test_support.h"
#include "images/encode.h"
#include "images/files.h"
#include "support/app_fixture.h"

namespace corvexa::images {
namespace {

using corvexa::testing::TempDir;
using namespace test;

TEST(ImageKinds, SignatureFirstThenExtension) {
    struct Case {
        std::string head;
        std::string ext;
        std::optional<ImageKind> kind;
    };
    const std::vector<Case> cases = {
        {"\x89PNG\r\n\x1a\nrest", "jpg", ImageKind::Png},
        {"\xff\xd8\xff\xe0", "png", ImageKind::Jpeg},
        {"GIF89a", "", ImageKind::Gif},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "", ImageKind::WebP},
        {std::string("II\x2a\0", 4), "", ImageKind::Tiff},
        {"P6\n", "", ImageKind::Pnm},
        {"farbfeld", "", ImageKind::Farbfeld},
        {"qoif", "", ImageKind::Qoi},
        {std::string("\0\0\0\x1c" "ftypavif", 12), "", ImageKind::Avif},
        {std::string("\x0a\x05\x01\x08\0\0\0\0\x03\0\x02\0\0\0\0\0", 16), "", ImageKind::Pcx},
        {std::string("\x0a\x00\x01\x01\x02\0\x02\0\x02\0\x02\0", 12), "tga", ImageKind::Pcx},
        // A window that ends before it starts is no PCX header: such bytes open a TGA file as well.
        {std::string("\x0a\x00\x01\x01\x03\0\0\0\x02\0\x02\0", 12), "tga", ImageKind::Tga},
        {std::string("\x0a\x01\x01\x08\0\0\0\0\x03\0\x02\0", 12), "", std::nullopt},
        {"plain text", "TGA", ImageKind::Tga},
        {"plain text", "tga", ImageKind::Tga},
        {"plain text", "JFIF", ImageKind::Jpeg},
        {"plain text", "", std::nullopt},
        {"plain text", "txt", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(detect_kind(c.head, c.ext), c.kind);
    }
    EXPECT_EQ(kind_option_text(ImageKind::Gif), "Some(Gif)");
    EXPECT_EQ(kind_option_text(ImageKind::Pcx), "Some(Pcx)");
    EXPECT_EQ(kind_option_text(std::nullopt), "None");
    EXPECT_EQ(lower_name(ImageKind::OpenExr), "openexr");
}

TEST(OpenImage, FixturesDecodeInTheirOwnLayout) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        Layout layout;
    };
    const std::vector<Case> cases = {
        {"grey.jpg", 24, 16, Layout::Grey8},        {"rgb.png", 32, 24, Layout::Rgb16},
        {"interlaced.png", 40, 30, Layout::Rgb16},   {"palette-trns.png", 20, 20, Layout::Rgba8},
        {"grey-alpha.png", 20, 20, Layout::GreyA8}, {"rgb16.png", 16, 16, Layout::Rgb16},
        {"tiny.gif", 12, 10, Layout::Rgba8},        {"tiny.bmp", 12, 10, Layout::Rgb8},
        {"tiny.tga", 12, 10, Layout::Rgb8},         {"tiny.tiff", 12, 10, Layout::Rgb16},
        {"camera.webp", 16, 12, Layout::Rgb8},      {"exif-gps.jpg", 16, 12, Layout::Rgb8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = open_image(fixture(c.name).string());
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        EXPECT_EQ(image->layout, c.layout);
        EXPECT_EQ(image->samples.size(), std::size_t(c.width) * c.height * bytes_per_pixel(c.layout));
    }
}

TEST(OpenImage, InterlacedAndPlainPngGiveTheSamePixels) {
    TempDir dir;
    const Image source = pattern(13, 9, Layout::Rgba8);
    auto plain = encode_png(source);
    ASSERT_TRUE(plain);
    auto decoded = decode_bytes(*plain, "");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->samples, source.samples);
    for (Layout layout : {Layout::Grey8, Layout::GreyA16, Layout::Rgb16, Layout::Rgba16}) {
        const Image image = pattern(7, 5, layout);
        auto png = encode_png(image);
        ASSERT_TRUE(png);
        auto back = decode_bytes(*png, "");
        ASSERT_TRUE(back);
        EXPECT_EQ(back->layout, layout);
        EXPECT_EQ(back->samples, image.samples);
    }
}

TEST(OpenImage, FailureTexts) {
    TempDir dir;
    const auto text_png = dir.path() / "a.png";
    write_bytes(text_png, "this is not an image");
    const auto no_ext = dir.path() / "blob";
    write_bytes(no_ext, "this is not an image");
    const auto odd_ext = dir.path() / "notes.xyz";
    write_bytes(odd_ext, "this is not an image");
    const auto avif = dir.path() / "a.avif";
    write_bytes(avif, std::string("\0\0\0\x1c" "ftypavif\0\0\0\0", 16));
    const auto missing = dir.path() / "missing.png";
    const auto tga_named_png = dir.path() / "t.png";
    fs::copy_file(fixture("tiny.tga"), tga_named_png);

    auto expect_prefix = [](const Result<Image>& result, const std::string& prefix) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().substr(0, prefix.size()), prefix) << result.error();
    };
    expect_prefix(open_image(text_png.string()), "Cannot decode " + text_png.string() + ": Format error decoding Png");
    EXPECT_EQ(open_image(no_ext.string()).error(),
              "Cannot decode " + no_ext.string() + ": The image format could not be determined");
    EXPECT_EQ(open_image(odd_ext.string()).error(),
              "Cannot decode " + odd_ext.string() + ": The file extension `.xyz` was not recognized as an image format");
    EXPECT_EQ(open_image(avif.string()).error(), "Cannot decode " + avif.string() + ": The image format Avif is not supported");
    EXPECT_EQ(open_image(missing.string()).error(),
              "Cannot open " + missing.string() + ": No such file or directory (os error 2)");
    expect_prefix(open_image(tga_named_png.string()), "Cannot decode " + tga_named_png.string());
    EXPECT_TRUE(open_image(fixture("tiny.tga").string()));
    expect_prefix(open_image(dir.path().string()), "Cannot open " + dir.path().string() + ": Is a directory");
}

// Headers that announce more pixels than the decoding budget are refused before any pixel memory is
// taken, whatever the kind.
TEST(OpenImage, HugeHeadersAreRefusedBeforeDecoding) {
    auto be = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    png += be(100000) + be(100000) + std::string("\x08\x06\0\0\0", 5) + be(0);
    std::string farbfeld = "farbfeld" + be(70000) + be(70000);
    std::string qoi = "qoif" + be(60000) + be(60000) + std::string("\x04\0", 2) + std::string(16, '\0');
    std::string gif("GIF89a\xff\xff\xff\xff\0\0\0", 13);
    for (const auto& [name, bytes] : std::vector<std::pair<const char*, std::string>>{
             {"png", png}, {"farbfeld", farbfeld}, {"qoi", qoi}, {"gif", gif}}) {
        SCOPED_TRACE(name);
        auto image = decode_bytes(bytes, "");
        ASSERT_FALSE(image);
        EXPECT_NE(image.error().find("512 MiB"), std::string::npos) << image.error();
    }
}

TEST(OpenImage, DamagedDataFailsCleanly) {
    const std::string good = read_bytes(fixture("rgb.png"));
    const std::string jpeg = read_bytes(fixture("grey.jpg"));
    const std::string webp = read_bytes(fixture("camera.webp"));
    const std::string gif = read_bytes(fixture("tiny.gif"));
    const std::string tiff = read_bytes(fixture("tiny.tiff"));
    for (const auto& [name, bytes] : std::vector<std::pair<const char*, std::string>>{
             {"png", good}, {"jpeg", jpeg}, {"webp", webp}, {"gif", gif}, {"tiff", tiff}}) {
        SCOPED_TRACE(name);
        for (std::size_t cut : {bytes.size() / 2, std::size_t(20), std::size_t(12)}) {
            auto image = decode_bytes(bytes.substr(0, cut), "");
            if (image) {
                EXPECT_GT(image->width, 0u);  // a decoder may fill a cut-off image
            }
        }
        std::string flipped = bytes;
        for (std::size_t i = 30; i < flipped.size(); i += 7) flipped[i] = char(~flipped[i]);
        auto image = decode_bytes(flipped, "");
        if (image) {
            EXPECT_GT(image->width, 0u);
        }
    }
}

TEST(Dimensions, HeaderOnlyForEveryKind) {
    for (const auto& [name, w, h] : std::vector<std::tuple<const char*, std::uint32_t, std::uint32_t>>{
             {"grey.jpg", 24, 16}, {"rgb16.png", 16, 16}, {"tiny.gif", 12, 10}, {"tiny.bmp", 12, 10},
             {"tiny.tga", 12, 10}, {"tiny.tiff", 12, 10}, {"camera.webp", 16, 12}, {"exif-gps.jpg", 16, 12}}) {
        SCOPED_TRACE(name);
        const std::string bytes = read_bytes(fixture(name));
        const std::string ext = fs::path(name).extension().string().substr(1);
        auto dims = read_dimensions(bytes, *detect_kind(bytes.substr(0, 16), ext));
        ASSERT_TRUE(dims) << dims.error();
        EXPECT_EQ(dims->width, w);
        EXPECT_EQ(dims->height, h);
    }
}

}  // namespace
}  // namespace corvexa::images
