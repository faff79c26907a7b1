/*
 * Checks the decoding of PNM images, from plain and raw bitmaps to PAM files, using small files
 * written out as strings. Tables pair such bytes with the layout, size and samples they must give,
 * or with the reason they must be refused. Good files go through both the full decode and the
 * dimensions reader, which have to agree, and one test compares the plain and raw encodings of the
 * same picture.
 */
#include "images/formats/pnm.h"

#include <cstring>

#include <gtest/gtest.h>

#include "images/codecs.h"

namespace corvexa::images {
namespace {

// Widens samples to 32 bits so that one expected list type serves 8-bit and 16-bit layouts. A
// 16-bit sample takes two bytes of image.samples in the machine's own byte order.
std::vector<std::uint32_t> samples_of(const Image& image) {
    std::vector<std::uint32_t> out;
    if (bytes_per_sample(image.layout) == 2) {
        for (std::size_t i = 0; i < image.samples.size(); i += 2) {
            std::uint16_t s;
            // Copying the two bytes avoids reading a 16-bit value through a byte pointer, which
            // could break alignment and aliasing rules.
            std::memcpy(&s, &image.samples[i], 2);
            out.push_back(s);
        }
    } else {
        out.assign(image.samples.begin(), image.samples.end());
    }
    return out;
}

struct PnmCase {
    const char* name;
    std::string bytes;
    Layout layout;
    std::uint32_t width, height;
    std::vector<std::uint32_t> samples;
};

TEST(Pnm, EveryFormDecodes) {
    // Bitmap samples are inverted: 0x40 starts with bits 0 1 0, giving 255, 0, 255. Grey values
    // are scaled with rounding: 7 of 15 becomes 7 * 255 / 15 = 119, and 500 of 1000 becomes
    // 32767.5, rounded up to 32768. Raw data with a zero byte needs an explicit string length, or
    // the literal would end there.
    const std::vector<PnmCase> cases = {
        {"plain bitmap, 1 is black", "P1\n# a comment\n3 2\n0 1 0\n1 0 1\n", Layout::Grey8, 3, 2, {255, 0, 255, 0, 255, 0}},
        {"plain bitmap without separators", "P1 3 2 010101", Layout::Grey8, 3, 2, {255, 0, 255, 0, 255, 0}},
        {"raw bitmap, rows padded to bytes", std::string("P4\n3 2\n\x40\xa0", 9), Layout::Grey8, 3, 2, {255, 0, 255, 0, 255, 0}},
        {"raw bitmap wider than a byte", std::string("P4 10 1\n\x80\x40", 10), Layout::Grey8, 10, 1, {0, 255, 255, 255, 255, 255, 255, 255, 255, 0}},
        {"plain grey scaled to 8 bits", "P2 2 2 15\n0 15\n7 8\n", Layout::Grey8, 2, 2, {0, 255, 119, 136}},
        {"plain grey above 255 stays 16-bit", "P2 2 1 1000\n500 1000", Layout::Grey16, 2, 1, {32768, 65535}},
        {"plain colour", "P3 1 2 255\n1 2 3\n4 5 6\n", Layout::Rgb8, 1, 2, {1, 2, 3, 4, 5, 6}},
        {"raw grey", std::string("P5\n2 1\n255\n\x00\xff", 13), Layout::Grey8, 2, 1, {0, 255}},
        {"raw colour, 16-bit big-endian", std::string("P6 1 1 65535\n\x01\x02\x03\x04\x05\x06", 19), Layout::Rgb16, 1, 1, {0x0102, 0x0304, 0x0506}},
        {"PAM colour with alpha",
         "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + std::string("\x0a\x14\x1e\x80", 4), Layout::Rgba8, 1, 1, {10, 20, 30, 128}},
        {"PAM grey with alpha, comments",
         "P7\n# made by hand\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nENDHDR\n" + std::string("\x01\x02\x03\x04", 4), Layout::GreyA8, 2, 1, {1, 2, 3, 4}},
        {"PAM black and white, 1 is white", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n" + std::string("\x00\x01", 2),
         Layout::Grey8, 2, 1, {0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = decode_bytes(c.bytes, "pnm");
        // A failure here ends the whole test, so later cases do not run; the image must exist
        // before it is dereferenced below.
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->layout, c.layout);
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        EXPECT_EQ(samples_of(*image), c.samples);
        auto dims = read_dimensions(c.bytes, ImageKind::Pnm);
        ASSERT_TRUE(dims) << dims.error();
        EXPECT_EQ(dims->width, c.width);
        EXPECT_EQ(dims->height, c.height);
        // The expected size follows the decoded layout, so grey with a maximum of 1000 must report
        // two bytes per pixel.
        EXPECT_EQ(dims->bytes_per_pixel, bytes_per_pixel(c.layout));
    }
}

TEST(Pnm, PlainAndRawFormsAgree) {
    std::string plain = "P3 3 2 255\n";
    std::string raw = "P6 3 2 255\n";
    // 3 x 2 pixels of three channels make 18 samples; the largest, 17 * 14 = 238, still fits a
    // byte and the maximum of 255.
    for (int i = 0; i < 18; ++i) {
        plain += std::to_string(i * 14) + " ";
        raw += char(i * 14);
    }
    auto a = decode_bytes(plain, "ppm");
    auto b = decode_bytes(raw, "ppm");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->samples, b->samples);
}

TEST(Pnm, DamagedFilesFailWithTheirReason) {
    // Several cases sit just past a limit: a 9-pixel bitmap row takes two bytes, so two rows need
    // four and three are too few. The 100000 x 100000 case has no pixels at all, yet must fail for
    // its size and not as truncated.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", "missing ENDHDR"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345", "PAM depth 5 is not supported"},
        {"P7\nWIDTH 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n1", "incomplete PAM header"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nCOLOURS 3\nENDHDR\n1", "unknown header field COLOURS"},
        {"P2 2 1 15\n3 16", "sample 16 above the maximum 15"},
        {"P2 2 1 15\n3", "truncated pixel data"},
        {"P5 4 4 255\nabc", "truncated pixel data"},
        {std::string("P4 9 2\n\x00\x00\x00", 10), "truncated pixel data"},
        {"P1 2 1 02", "invalid bitmap digit"},
        {"P2 0 3 255\n", "invalid dimensions 0x3"},
        {"P2 1 1 0\n0", "maximum value 0 out of range"},
        {"P6 1 1 70000\n", "maximum value 70000 out of range"},
        {"P3 x", "missing width"},
        {"P5 3 99999999999 255\n", "height out of range"},
        {"P5 100000 100000 255\n", "512 MiB"},
    };
    for (const auto& [bytes, reason] : cases) {
        SCOPED_TRACE(reason);
        auto image = decode_bytes(bytes, "pnm");
        ASSERT_FALSE(image);
        // The reason only has to occur somewhere in the error, so the message may carry other text
        // around it.
        EXPECT_NE(image.error().find(reason), std::string::npos) << image.error();
    }
}

}  // namespace
}  // namespace corvexa::images
