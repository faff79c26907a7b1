/*
 * Builds small DDS files in memory and checks what decode_bytes makes of them. dds() puts a
 * 128-byte header in front of pixel data written by hand, and pixels_of() packs the decoded RGBA
 * samples into one number per pixel, so that expected colours can be read off as 0xRRGGBBAA. The
 * tests cover the block-compressed and masked forms, sizes that cut through blocks, and files that
 * must be refused with a given reason.
 */
#include "images/formats/dds.h"

#include <gtest/gtest.h>

#include "images/codecs.h"

namespace corvexa::images {
namespace {

std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(std::uint16_t v) { return {char(v), char(v >> 8)}; }

// The tests fill this by position, so the order of the fields matters: flags, four-character code,
// bits per pixel, then the masks of red, green, blue and alpha.
struct PixelFormat {
    std::uint32_t flags = 0;
    std::string fourcc = std::string(4, '\0');
    std::uint32_t bits = 0, r = 0, g = 0, b = 0, a = 0;
};

// A DDS file: magic, the 124-byte header with the pixel format at its place, then `data`.
std::string dds(std::uint32_t w, std::uint32_t h, const PixelFormat& pf, const std::string& data) {
    // The height comes before the width. These fields take 32 bytes and the 44 zeros after them
    // reach byte 76, where the 32-byte pixel format begins; the last 20 bytes bring the header to
    // 128.
    std::string out = "DDS " + le32(124) + le32(0x1007) + le32(h) + le32(w) + le32(0) + le32(0) + le32(1);
    out += std::string(44, '\0');
    out += le32(32) + le32(pf.flags) + pf.fourcc + std::string(4 - pf.fourcc.size(), '\0') + le32(pf.bits) + le32(pf.r) + le32(pf.g) + le32(pf.b) + le32(pf.a);
    out += le32(0x1000) + std::string(16, '\0');
    EXPECT_EQ(out.size(), 128u);
    return out + data;
}

using Pixels = std::vector<std::uint32_t>;  // 0xRRGGBBAA per pixel

Pixels pixels_of(const Image& image) {
    Pixels out;
    for (std::size_t i = 0; i + 3 < image.samples.size(); i += 4) {
        // The first sample is widened before its shift, because a value of 128 or more shifted by
        // 24 does not fit a signed int.
        out.push_back(std::uint32_t(image.samples[i]) << 24 | image.samples[i + 1] << 16 | image.samples[i + 2] << 8 |
                      image.samples[i + 3]);
    }
    return out;
}

// Colours of 5, 6 and 5 bits, red in the highest. Red is the larger number, and BC1 picks its mode
// by comparing a block's two colours, so their order decides how the block is read.
constexpr std::uint16_t kRed = 0xf800, kBlue = 0x001f;
const PixelFormat kDxt1{0x4, "DXT1"}, kDxt3{0x4, "DXT3"}, kDxt5{0x4, "DXT5"};

// Colour indices of a 4x4 block: row-major, two bits each, the first pixel in the lowest bits.
std::string indices(std::initializer_list<int> sixteen) {
    std::uint32_t bits = 0;
    int i = 0;
    // The indices 0, 1, 2, 3 followed by zeros give 0 + 4 + 32 + 192 = 0xe4.
    for (int v : sixteen) bits |= std::uint32_t(v) << (2 * i++);
    return le32(bits);
}

struct Case {
    const char* name;
    std::uint32_t w, h;
    std::string file;
    Pixels pixels;
};

TEST(Dds, BlockAndMaskedFormsDecode) {
    // With the larger colour first, indices 2 and 3 are mixes by thirds: 255 * 2 / 3 = 0xaa and
    // 255 / 3 = 0x55. With the smaller first, as in the next line, index 2 is the halfway colour
    // (0x7f) and index 3 is transparent black.
    const std::string four = le16(kRed) + le16(kBlue) + indices({0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const std::string three = le16(kBlue) + le16(kRed) + indices({0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const Pixels four_colours = {0xff0000ff, 0x0000ffff, 0xaa0055ff, 0x5500aaff};
    // BC3 alpha: 255 and 0 with six steps between; indices 0, 1, 2 and 7 for the first four pixels.
    const std::string alpha5 = std::string("\xff\x00", 2) + std::string{char(0x88), char(0x0e), 0, 0, 0, 0};
    // BC2 alpha: four bits a pixel, 0x0, 0xf, 0x8, 0x1 for the first four.
    const std::string alpha3 = std::string{char(0xf0), char(0x18), 0, 0, 0, 0, 0, 0};
    // Expected alphas are rounded down: in the BC3 row index 2 gives 255 * 6 / 7 = 218 (0xda) and
    // index 7 gives 255 / 7 = 36 (0x24). BC2 repeats its four bits, so 0x8 becomes 0x88. Masked
    // forms without an alpha mask come out opaque.
    const std::vector<Case> cases = {
        {"BC1 four colours", 4, 4, dds(4, 4, kDxt1, four), four_colours},
        {"BC1 three colours and transparent", 4, 4, dds(4, 4, kDxt1, three), {0x0000ffff, 0xff0000ff, 0x7f007fff, 0x00000000}},
        {"BC3 interpolated alpha", 4, 4, dds(4, 4, kDxt5, alpha5 + four), {0xff0000ff, 0x0000ff00, 0xaa0055da, 0x5500aa24}},
        {"BC2 explicit alpha", 4, 4, dds(4, 4, kDxt3, alpha3 + four), {0xff000000, 0x0000ffff, 0xaa005588, 0x5500aa11}},
        {"BC1 through a DX10 header", 4, 4, dds(4, 4, {0x4, "DX10"}, le32(71) + le32(3) + le32(0) + le32(1) + le32(0) + four), four_colours},
        {"32-bit BGRA masks", 2, 1, dds(2, 1, {0x41, "", 32, 0xff0000, 0xff00, 0xff, 0xff000000}, "\x03\x02\x01\x80\x30\x20\x10\xff"),
         {0x010203'80, 0x102030ff}},
        {"24-bit RGB masks", 1, 1, dds(1, 1, {0x40, "", 24, 0xff, 0xff00, 0xff0000, 0}, "\x0a\x0b\x0c"), {0x0a0b0cff}},
        {"16-bit 565", 2, 1, dds(2, 1, {0x40, "", 16, 0xf800, 0x07e0, 0x1f, 0}, le16(kRed) + le16(0x07e0)), {0xff0000ff, 0x00ff00ff}},
        {"8-bit luminance", 2, 1, dds(2, 1, {0x20000, "", 8, 0xff, 0, 0, 0}, std::string("\x00\x7f", 2)), {0x000000ff, 0x7f7f7fff}},
        {"alpha only", 1, 1, dds(1, 1, {0x2, "", 8, 0, 0, 0, 0xff}, "\x40"), {0x00000040}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = decode_bytes(c.file, "");
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->layout, Layout::Rgba8);
        EXPECT_EQ(image->width, c.w);
        EXPECT_EQ(image->height, c.h);
        const Pixels got = pixels_of(*image);
        ASSERT_GE(got.size(), c.pixels.size());
        // A case lists only the leading pixels it cares about, so a 4x4 block is checked on its
        // first row.
        EXPECT_EQ(Pixels(got.begin(), got.begin() + std::ptrdiff_t(c.pixels.size())), c.pixels);
    }
}

// Sizes that are not multiples of four take whole blocks and keep the pixels that fall inside.
TEST(Dds, PartialBlocksAtTheEdges) {
    std::string blocks;
    // A 5x6 image needs 2x2 blocks, stored left to right and then down: red, blue, green, white.
    // Pixel 29, the last of the 30, therefore comes from the white block.
    for (std::uint16_t colour : {kRed, kBlue, std::uint16_t(0x07e0), std::uint16_t(0xffff)})
        blocks += le16(colour) + le16(0) + le32(0);  // every pixel takes the block's first colour
    auto image = decode_bytes(dds(5, 6, kDxt1, blocks), "");
    ASSERT_TRUE(image) << image.error();
    const Pixels got = pixels_of(*image);
    ASSERT_EQ(got.size(), 30u);
    EXPECT_EQ(got[0], 0xff0000ffu);
    EXPECT_EQ(got[4], 0x0000ffffu);        // x 4, first row: the second block
    EXPECT_EQ(got[4 * 5], 0x00ff00ffu);    // y 4: the lower row of blocks
    EXPECT_EQ(got[5 * 5 + 4], 0xffffffffu);
}

TEST(Dds, DamagedOrUnknownFilesFailWithTheirReason) {
    // An 8x8 BC1 image needs four blocks of 8 bytes, and the first case has three. The
    // 100000x100000 case has no data at all yet must report the memory limit, so the size is
    // judged before the data is measured. "0x4" is a width of 0 by a height of 4.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dds(8, 8, kDxt1, std::string(8 * 3, '\0')), "truncated pixel data"},
        {dds(4, 4, {0x4, "ATI2"}, std::string(16, '\0')), "pixel format ATI2 is not supported"},
        {dds(4, 4, {0x4, "DX10"}, le32(98) + std::string(16, '\0')), "DXGI format 98 is not supported"},
        {dds(4, 4, {0x4, "DX10"}, ""), "truncated header"},
        {dds(1, 1, {0x40, "", 12, 0xf, 0xf0, 0xf00, 0}, "\0\0"), "12 bits per pixel are not supported"},
        {dds(1, 1, {0x0, "", 32, 0, 0, 0, 0}, "\0\0\0\0"), "unknown pixel format"},
        {dds(0, 4, kDxt1, ""), "dimensions 0x4"},
        {dds(100000, 100000, kDxt1, ""), "512 MiB"},
        {"DDS " + le32(124) + le32(0) + le32(4) + le32(4) + std::string(24, '\0'), "truncated header"},
    };
    for (const auto& [file, reason] : cases) {
        SCOPED_TRACE(reason);
        auto image = decode_bytes(file, "dds");
        ASSERT_FALSE(image);
        EXPECT_NE(image.error().find(reason), std::string::npos) << image.error();
    }
}

}  // namespace
}  // namespace corvexa::images
