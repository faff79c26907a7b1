/*
 * Checks how image bytes are recognised, measured and decoded: detect_kind names the format from
 * the first bytes or the extension, read_dimensions gives the size and the decoded bytes per
 * pixel, and decode_bytes or open_image produces the samples. Part of the input is built here,
 * byte by byte or with libpng and libjpeg, and the rest comes from fixture files. Several tests
 * hold one stage against another, so that the size foretold from a header is the size the decode
 * really has. Failures are compared by their message, in full or by a part of it. The tests share
 * helper functions but no state, and those that write files do so in a temporary directory of
 * their own.
 */
#include "images/codecs.h"

#include <cstring>

#include <png.h>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "image_test_support.h"
#include "images/encode.h"
#include "images/files.h"
#include "images/operations.h"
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
    // Heads with zero bytes are given with their length, because a std::string made from a plain
    // literal would stop at the first zero. The AVIF head is split into two literals so that the f
    // of ftyp is not read as one more digit of the hex escape before it.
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
        // The extension is passed without its dot and matched in any case: "TGA" and "tga" both
        // give Tga. A signature that is found wins over it, so PNG bytes named jpg are still a
        // PNG, and no value comes back when neither is known.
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
    // The layout follows what the file stores, not one common form: a grey JPEG stays at one
    // channel, a palette with transparency becomes RGBA, and 16-bit samples are kept at 16 bits.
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
        // Samples are counted in bytes and rows have no padding between them. For rgb16.png that
        // is 16 * 16 * 6 = 1536 bytes, three channels of two bytes each.
        EXPECT_EQ(image->samples.size(), std::size_t(c.width) * c.height * bytes_per_pixel(c.layout));
    }
}

// Sends patterns through encode_png and back through decode_bytes. PNG is lossless, so the samples
// must return byte for byte, and with the 16-bit layouts a byte swap done on one side only would
// show.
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
    // A TGA file has no signature at its start, so under the name .png the extension decides and
    // the PNG decoder refuses the bytes. The same file under its own name opens, as checked
    // further down.
    fs::copy_file(fixture("tiny.tga"), tga_named_png);

    // Compares only the start of the message, since what follows may be a decoder library's own
    // wording. The ASSERT inside leaves just this lambda, so the checks after a failed call still
    // run.
    auto expect_prefix = [](const Result<Image>& result, const std::string& prefix) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().substr(0, prefix.size()), prefix) << result.error();
    };
    // The text has no known signature, so the .png extension picks the decoder and the failure is
    // a format error. Without an extension, or with an unknown one, no decoder is picked and the
    // message says which of the two it was.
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
    // Most significant byte first, as PNG, farbfeld and QOI store their sizes. The braces build
    // the string from four chars, so zero bytes are kept.
    auto be = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    // Sixteen bytes: the 8-byte signature, the chunk length 13 and the type IHDR. The next line
    // adds the 13 bytes of the chunk (100000 x 100000, 8 bits, RGBA) and a zero in place of the
    // CRC. At 4 bytes a pixel that is 40 GB.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    png += be(100000) + be(100000) + std::string("\x08\x06\0\0\0", 5) + be(0);
    std::string farbfeld = "farbfeld" + be(70000) + be(70000);
    std::string qoi = "qoif" + be(60000) + be(60000) + std::string("\x04\0", 2) + std::string(16, '\0');
    // The signature's 6 bytes, the screen's width and height as two little-endian 0xffff, and 3
    // more header bytes make 13. 65535 x 65535 is about 4.29 billion pixels, past 512 MiB even at
    // one byte each.
    std::string gif("GIF89a\xff\xff\xff\xff\0\0\0", 13);
    for (const auto& [name, bytes] : std::vector<std::pair<const char*, std::string>>{
             {"png", png}, {"farbfeld", farbfeld}, {"qoi", qoi}, {"gif", gif}}) {
        SCOPED_TRACE(name);
        auto image = decode_bytes(bytes, "");
        ASSERT_FALSE(image);
        EXPECT_NE(image.error().find("512 MiB"), std::string::npos) << image.error();
    }
}

// Either outcome passes, an error or an image with a width; what is asked is that the decoders
// come back from damaged input at all. How much of a damaged file can be decoded differs from one
// format to the next.
TEST(OpenImage, DamagedDataFailsCleanly) {
    const std::string good = read_bytes(fixture("rgb.png"));
    const std::string jpeg = read_bytes(fixture("grey.jpg"));
    const std::string webp = read_bytes(fixture("camera.webp"));
    const std::string gif = read_bytes(fixture("tiny.gif"));
    const std::string tiff = read_bytes(fixture("tiny.tiff"));
    for (const auto& [name, bytes] : std::vector<std::pair<const char*, std::string>>{
             {"png", good}, {"jpeg", jpeg}, {"webp", webp}, {"gif", gif}, {"tiff", tiff}}) {
        SCOPED_TRACE(name);
        // Half a file usually keeps its header and loses image data, while the short cuts end
        // inside the header. In a PNG, 20 bytes stop between the width and the height, and 12
        // bytes hold the signature and the length of the first chunk.
        for (std::size_t cut : {bytes.size() / 2, std::size_t(20), std::size_t(12)}) {
            auto image = decode_bytes(bytes.substr(0, cut), "");
            if (image) {
                EXPECT_GT(image->width, 0u);  // a decoder may fill a cut-off image
            }
        }
        std::string flipped = bytes;
        // Inverts every seventh byte from offset 30 on. The bytes before that stay as they are, so
        // the signature still matches and the damage reaches the decoder of that format.
        for (std::size_t i = 30; i < flipped.size(); i += 7) flipped[i] = char(~flipped[i]);
        auto image = decode_bytes(flipped, "");
        if (image) {
            EXPECT_GT(image->width, 0u);
        }
    }
}

// A PNG of the given colour type and depth, with or without a tRNS chunk (after a text chunk, so
// that the size check has to walk past chunks it does not read).
std::string png_of(int type, int depth, bool transparency, std::uint32_t w = 5, std::uint32_t h = 3) {
    // The writer appends to this string, so the string has to outlive it; it is returned only
    // after the writer is destroyed.
    std::string out;
    png_structp png = png_writer_into(out);
    png_infop info = png_create_info_struct(png);
    png_set_IHDR(png, info, w, h, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    // A palette image must have its PLTE before png_write_info. Four entries are enough even at 4
    // bits, since the rows written below are all zeros and use only entry 0.
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 4);
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>("channels");
    png_set_text(png, info, &text, 1);
    png_byte alphas[4] = {0, 128, 255, 255};
    png_color_16 key{};
    // tRNS has two forms: a palette takes a list of alphas, one per entry, while grey and RGB take
    // a single key colour. That is why the count is 4 or 0, with both pointers passed each time.
    if (transparency) png_set_tRNS(png, info, alphas, type == PNG_COLOR_TYPE_PALETTE ? 4 : 0, &key);
    png_write_info(png, info);
    // libpng works out the packed row size: five pixels take 1 byte at 1-bit grey, 3 bytes at a
    // 4-bit palette and 30 bytes at 16-bit RGB.
    std::vector<png_byte> row(png_get_rowbytes(png, info), 0);
    for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The decoding limit counts the bytes per pixel the PNG decoder produces: grey and RGB get an alpha
// channel only from a tRNS chunk, palettes expand to RGB or, with tRNS, to RGBA, and samples below
// 8 bits become 8. So a 17000x17000 grey image (289 MB) and a 12000x12000 RGB one (432 MB) are
// inside the 512 MiB limit, and the same sizes with a tRNS chunk are past it.
TEST(Dimensions, PngCountsTheChannelsItsDecodeProduces) {
    struct Row {
        const char* what;
        int type;
        int depth;
        bool transparency;
        int bytes_per_pixel;
    };
    const std::vector<Row> rows = {
        {"grey 1-bit", PNG_COLOR_TYPE_GRAY, 1, false, 1},
        {"grey 1-bit, tRNS", PNG_COLOR_TYPE_GRAY, 1, true, 2},
        {"grey 8-bit", PNG_COLOR_TYPE_GRAY, 8, false, 1},
        {"grey 8-bit, tRNS", PNG_COLOR_TYPE_GRAY, 8, true, 2},
        {"grey 16-bit", PNG_COLOR_TYPE_GRAY, 16, false, 2},
        {"grey 16-bit, tRNS", PNG_COLOR_TYPE_GRAY, 16, true, 4},
        {"grey+alpha 8-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 2},
        {"grey+alpha 16-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, 4},
        {"RGB 8-bit", PNG_COLOR_TYPE_RGB, 8, false, 3},
        {"RGB 8-bit, tRNS", PNG_COLOR_TYPE_RGB, 8, true, 4},
        {"RGB 16-bit", PNG_COLOR_TYPE_RGB, 16, false, 6},
        {"RGB 16-bit, tRNS", PNG_COLOR_TYPE_RGB, 16, true, 8},
        {"palette 4-bit", PNG_COLOR_TYPE_PALETTE, 4, false, 3},
        {"palette 8-bit", PNG_COLOR_TYPE_PALETTE, 8, false, 3},
        {"palette 8-bit, tRNS", PNG_COLOR_TYPE_PALETTE, 8, true, 4},
        {"RGBA 8-bit", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, 4},
        {"RGBA 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, 8},
    };
    // Each row is checked against both the count foretold by read_dimensions and the layout the
    // decode gives. The two have to agree, because a limit reckoned from the first would otherwise
    // not hold for the memory the second takes.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string bytes = png_of(row.type, row.depth, row.transparency);
        auto dims = read_dimensions(bytes, ImageKind::Png);
        ASSERT_TRUE(dims) << dims.error();
        EXPECT_EQ(dims->bytes_per_pixel, row.bytes_per_pixel);
        auto image = decode_bytes(bytes, "png");
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(bytes_per_pixel(image->layout), row.bytes_per_pixel);
        // Only the header and the chunks before the image data are looked at: the start of the
        // file up to its first IDAT gives the same count, and a start that ends before the first
        // IDAT counts the alpha channel a tRNS chunk could still add.
        const std::size_t idat = bytes.find("IDAT") - 4;
        EXPECT_EQ(read_dimensions(bytes.substr(0, idat + 8), ImageKind::Png)->bytes_per_pixel, row.bytes_per_pixel);
        // The first 33 bytes are the signature (8) and the whole IHDR chunk (4 + 4 + 13 + 4), so
        // nothing yet rules out a tRNS chunk. The higher count is then expected: 2 for 1-bit grey,
        // 4 for a palette, 8 for 16-bit RGB. Types with an alpha channel of their own may not have
        // a tRNS chunk and are left out.
        if (row.type == PNG_COLOR_TYPE_GRAY || row.type == PNG_COLOR_TYPE_RGB || row.type == PNG_COLOR_TYPE_PALETTE) {
            const int sample = row.depth == 16 ? 2 : 1;
            const int with_alpha = (row.type == PNG_COLOR_TYPE_GRAY ? 2 : 4) * sample;
            EXPECT_EQ(read_dimensions(bytes.substr(0, 33), ImageKind::Png)->bytes_per_pixel, with_alpha);
        }
    }
    // Sizes at the limit, from the header and the chunks before the image data alone.
    for (const auto& [what, type, side, transparency, inside] : std::vector<std::tuple<const char*, int, std::uint32_t, bool, bool>>{
             {"grey 17000x17000", PNG_COLOR_TYPE_GRAY, 17000, false, true},
             {"grey 17000x17000, tRNS", PNG_COLOR_TYPE_GRAY, 17000, true, false},
             {"RGB 12000x12000", PNG_COLOR_TYPE_RGB, 12000, false, true},
             {"RGB 12000x12000, tRNS", PNG_COLOR_TYPE_RGB, 12000, true, false}}) {
        SCOPED_TRACE(what);
        // A 1x1 file is written and its size overwritten afterwards, which gives a header for a
        // huge image without producing its rows. The width stands at byte 16, after signature,
        // chunk length and chunk type, and the height at byte 20.
        std::string bytes = png_of(type, 8, transparency, 1, 1);
        std::string header = bytes.substr(0, bytes.find("IDAT") + 4);
        for (int i = 0; i < 2; ++i) {  // width and height, then the IHDR's CRC (not checked here)
            const std::uint32_t v = side;
            const char be[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
            header.replace(16 + 4 * i, 4, be, 4);
        }
        auto dims = read_dimensions(header, ImageKind::Png);
        ASSERT_TRUE(dims) << dims.error();
        // 512 MiB is 536,870,912 bytes. With the added alpha channel the grey image needs 17000 *
        // 17000 * 2 = 578,000,000 bytes and the RGB one 12000 * 12000 * 4 = 576,000,000, so both
        // fall outside.
        EXPECT_EQ(fits_budget(dims->width, dims->height, dims->bytes_per_pixel), inside);
    }
}

// A QOI is decoded to the channels its header names, and sized for them.
TEST(Dimensions, QoiCountsTheChannelsItsHeaderNames) {
    for (const int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        std::string bytes = "qoif";
        // Width 2, then height 1, each as four bytes with the highest first. The channel count and
        // the colour space byte that follow complete the 14-byte header.
        for (const std::uint32_t side : {2u, 1u}) {
            for (int shift = 24; shift >= 0; shift -= 8) bytes += char((side >> shift) & 0xff);
        }
        bytes += char(channels), bytes += '\0';
        bytes += "\xfe\x10\x20\x30";  // one pixel, and a run of the one after it
        // The top two bits mark a run and the low six hold its length less one, so 0xc0 repeats
        // the previous pixel once and fills the second of the two pixels. Seven zeros and a 1 then
        // close the stream, as QOI requires.
        bytes += char(0xc0);
        bytes += std::string(7, '\0') + "\x01";
        auto dims = read_dimensions(bytes, ImageKind::Qoi);
        ASSERT_TRUE(dims) << dims.error();
        EXPECT_EQ(dims->bytes_per_pixel, channels);
        auto image = decode_bytes(bytes, "qoi");
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(bytes_per_pixel(image->layout), channels);
    }
}

TEST(Dimensions, HeaderOnlyForEveryKind) {
    for (const auto& [name, w, h] : std::vector<std::tuple<const char*, std::uint32_t, std::uint32_t>>{
             {"grey.jpg", 24, 16}, {"rgb16.png", 16, 16}, {"tiny.gif", 12, 10}, {"tiny.bmp", 12, 10},
             {"tiny.tga", 12, 10}, {"tiny.tiff", 12, 10}, {"camera.webp", 16, 12}, {"exif-gps.jpg", 16, 12}}) {
        SCOPED_TRACE(name);
        const std::string bytes = read_bytes(fixture(name));
        const std::string ext = fs::path(name).extension().string().substr(1);
        // The first 16 bytes are enough to recognise the kind. The extension matters for tiny.tga,
        // which has no signature to go by; substr(1) above drops its dot.
        auto dims = read_dimensions(bytes, *detect_kind(bytes.substr(0, 16), ext));
        ASSERT_TRUE(dims) << dims.error();
        EXPECT_EQ(dims->width, w);
        EXPECT_EQ(dims->height, h);
    }
}

// An ICO entry whose own header disagrees with its directory entry is refused, whichever of the
// two it is (a PNG or a bitmap), except where the format writes a side of 256 or more as 0.
std::string ico_with_entry(std::uint8_t listed_w, std::uint8_t listed_h, const std::string& entry) {
    // The 6-byte directory header in little-endian order: a reserved 0, type 1 for icons, and one
    // entry.
    std::string out("\0\0\1\0\1\0", 6);
    const auto le = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += char(v >> (8 * i));
    };
    out += char(listed_w), out += char(listed_h), out += '\0', out += '\0';
    // Planes, bits per pixel, the entry's size in bytes and its offset. The offset is 22 because
    // the image follows directly after the 6-byte header and this one 16-byte directory entry.
    le(1, 2), le(32, 2), le(std::uint32_t(entry.size()), 4), le(22, 4);
    return out + entry;
}

std::string bitmap_entry(std::uint32_t w, std::uint32_t h) {
    std::string out;
    const auto le = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += char(v >> (8 * i));
    };
    // A bitmap inside an ICO starts at its 40-byte info header, with no file header before it. Its
    // height field is doubled because it counts the colour rows and the mask rows together.
    le(40, 4), le(w, 4), le(2 * h, 4), le(1, 2), le(32, 2), le(0, 4), le(0, 4), le(0, 4), le(0, 4), le(0, 4), le(0, 4);
    // Colour takes 4 bytes a pixel; the mask takes one bit a pixel, with each row padded to 4
    // bytes. For 12x10 that is 480 bytes of colour, then (12 + 31) / 32 * 4 = 4 bytes a row, 40 in
    // all.
    return out + std::string(std::size_t(w) * h * 4 + std::size_t((w + 31) / 32 * 4) * h, '\x7f');
}

TEST(OpenImage, AnIcoEntryMustAgreeWithItsDirectory) {
    struct Row {
        std::uint8_t listed_w, listed_h;
        std::uint32_t w, h;
        bool png;
        bool agrees;
    };
    // A listed 0 agrees with 300x260 but not with 48x48, as it stands only for sides of 256 or
    // more. One matching side is not enough either: 16x300 listed as 16x16 is refused.
    for (const Row& row : std::vector<Row>{{16, 16, 16, 16, true, true},
                                           {0, 0, 300, 260, true, true},
                                           {12, 10, 12, 10, false, true},
                                           {8, 8, 24, 17, true, false},
                                           {0, 0, 48, 48, true, false},
                                           {16, 16, 16, 300, true, false},
                                           {8, 8, 12, 10, false, false}}) {
        SCOPED_TRACE(fmt::format("{}x{} listed as {}x{}", row.w, row.h, row.listed_w, row.listed_h));
        std::string entry;
        if (row.png) {
            auto png = encode_png(pattern(row.w, row.h, Layout::Rgba8));
            ASSERT_TRUE(png);
            entry = *png;
        } else {
            entry = bitmap_entry(row.w, row.h);
        }
        const std::string ico = ico_with_entry(row.listed_w, row.listed_h, entry);
        const auto dims = read_dimensions(ico, ImageKind::Ico);
        const auto decoded = decode_bytes(ico, "ico");
        if (row.agrees) {
            ASSERT_TRUE(dims) << dims.error();
            EXPECT_EQ(dims->width, row.w);
            EXPECT_EQ(dims->height, row.h);
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(decoded->width, row.w);
            EXPECT_EQ(decoded->height, row.h);
            continue;
        }
        // read_dimensions and decode_bytes must give this same text, so the mismatch is found from
        // the headers alone. A listed 0 is reported as 256.
        const std::string refusal = fmt::format(
            "Format error decoding Ico: the entry holds an image of {}x{} pixels where the directory says {}x{}", row.w,
            row.h, row.listed_w ? row.listed_w : 256, row.listed_h ? row.listed_h : 256);
        ASSERT_FALSE(dims);
        EXPECT_EQ(dims.error(), refusal);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), refusal);
    }
}

// A sequential (baseline) JPEG of the image, as cameras and most programs write them; the
// application's own encoder writes progressive files.
std::string baseline_jpeg(const Image& rgb) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    // Starting from a null pointer and size 0, libjpeg allocates the buffer and grows it as
    // needed. It belongs to the caller, and jpeg_destroy_compress does not release it, hence the
    // copy and the free at the end.
    jpeg_mem_dest(&info, &data, &size);
    info.image_width = rgb.width;
    info.image_height = rgb.height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Must follow the input colour space, from which the defaults are derived, and come before the
    // quality, which it would otherwise reset. The defaults give a sequential file.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // libjpeg's row type is not const, though compression only reads the row.
        // jpeg_write_scanlines moves next_scanline on, which ends the loop.
        JSAMPROW row = const_cast<std::uint8_t*>(&rgb.samples[std::size_t(info.next_scanline) * rgb.row_bytes()]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(data), size);
    std::free(data);
    return out;
}

// A JPEG that ends inside its image data says so, whichever way it is read (whole, or row by row
// beside an encoder), instead of making up grey rows for the rest; one that lacks only its end
// marker, as some writers leave it, still decodes whole.
TEST(OpenImage, AJpegThatEndsEarlySaysSo) {
    TempDir dir;
    const Image photo = pattern(640, 480);
    const std::string baseline = baseline_jpeg(photo);
    const auto progressive = encode_jpeg(photo, 90);
    ASSERT_TRUE(progressive) << progressive.error();
    const std::string cut_text = "Format error decoding Jpeg: Premature end of JPEG file";
    struct Case {
        const char* what;
        std::string bytes;
        bool whole;  // decodes to the whole image
    };
    // Makes sure that the 2 KB cuts really end early: both files are over 16 KB, so such a cut
    // keeps less than an eighth.
    for (const auto* file : {&baseline, &*progressive}) ASSERT_GT(file->size(), 8u * 2048);
    // The end marker is two bytes, so taking 2 off the size removes it and nothing else.
    const std::vector<Case> cases = {
        {"baseline cut to 2 KB", baseline.substr(0, 2048), false},
        {"baseline cut in half", baseline.substr(0, baseline.size() / 2), false},
        {"baseline without its end marker", baseline.substr(0, baseline.size() - 2), true},
        {"progressive cut to 2 KB", progressive->substr(0, 2048), false},
        {"progressive cut short of its last scan", progressive->substr(0, progressive->size() - 600), false},
        {"progressive without its end marker", progressive->substr(0, progressive->size() - 2), true},
    };
    const auto reference = decode_bytes(baseline, "jpg");
    ASSERT_TRUE(reference) << reference.error();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const auto path = dir.path() / fmt::format("photo-{}.jpg", i);
        write_bytes(path, c.bytes);
        const auto decoded = decode_bytes(c.bytes, "jpg");
        const auto opened = open_image(path.string());
        // Row by row into the JPEG and WebP encoders; the whole image into the others.
        std::vector<Result<ImageOpResult>> converted;
        for (const char* format : {"jpg", "webp", "png"}) {
            converted.push_back(convert_image({path.string(), (dir.path() / "out").string(), format, 80, false}));
        }
        if (c.whole) {
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(decoded->width, 640u);
            EXPECT_EQ(decoded->height, 480u);
            ASSERT_TRUE(opened) << opened.error();
            // Only the baseline file is compared sample by sample. The reference was decoded from
            // that same file, while the progressive one is a separate encoding whose samples may
            // differ slightly. The std::string makes this a comparison of text rather than of
            // pointers.
            if (c.what == std::string("baseline without its end marker")) {
                EXPECT_EQ(decoded->samples, reference->samples);
            }
            for (const auto& result : converted) EXPECT_TRUE(result) << result.error();
            continue;
        }
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), cut_text);
        ASSERT_FALSE(opened);
        // decode_bytes knows no path and returns the bare reason; open_image and convert_image put
        // the path in front of it.
        EXPECT_EQ(opened.error(), fmt::format("Cannot decode {}: {}", path.string(), cut_text));
        for (const auto& result : converted) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), fmt::format("Cannot decode {}: {}", path.string(), cut_text));
        }
    }
    // A failed conversion leaves no output file behind, even where rows go to the encoder as they
    // are decoded and the cut is met only partway through.
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "photo-0.jpg"));
}

}  // namespace
}  // namespace corvexa::images
