#pragma once

// A photo's pixels in the file shapes whose header lies far from the file's start, as common tools
// and devices write them: an uncompressed TIFF with its directory after the pixels, a JPEG with
// megabytes of APP segments before its frame header (depth maps, extended XMP), a binary PPM with a
// long comment in its header, the float kinds (a flat Radiance file, an uncompressed half-float
// OpenEXR) with or without a long comment in their headers, and an ICO whose one entry is a large PNG (its directory writing the
// sides as 0, "256 or more"). For the tests and benchmarks of image admission.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace corvexa::test_support {

namespace photo_shapes_detail {

inline void le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xff);
}

}  // namespace photo_shapes_detail

// 8-bit RGB rows (`rgb`, width * 3 bytes each) as a little-endian TIFF of one uncompressed strip,
// its first directory after the pixels: the header's offset is 8 + the pixels' bytes.
inline std::string tiff_directory_after_pixels(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
    using photo_shapes_detail::le;
    const std::uint64_t pixels = std::uint64_t(w) * h * 3;
    std::string out = "II*";
    out += '\0';
    le(out, 8 + pixels, 4);
    out.append(reinterpret_cast<const char*>(rgb.data()), std::size_t(pixels));
    const std::uint64_t directory = out.size();
    constexpr int kEntries = 9;
    const std::uint64_t bits_at = directory + 2 + 12 * kEntries + 4;
    le(out, kEntries, 2);
    const auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint64_t value) {
        le(out, tag, 2), le(out, type, 2), le(out, count, 4), le(out, value, 4);
    };
    constexpr std::uint32_t kShort = 3, kLong = 4;
    entry(256, kLong, 1, w);             // ImageWidth
    entry(257, kLong, 1, h);             // ImageLength
    entry(258, kShort, 3, bits_at);      // BitsPerSample: 8, 8, 8 after the directory
    entry(259, kShort, 1, 1);            // Compression: none
    entry(262, kShort, 1, 2);            // Photometric: RGB
    entry(273, kLong, 1, 8);             // StripOffsets
    entry(277, kShort, 1, 3);            // SamplesPerPixel
    entry(278, kLong, 1, h);             // RowsPerStrip
    entry(279, kLong, 1, pixels);        // StripByteCounts
    le(out, 0, 4);                       // no next directory
    le(out, 8, 2), le(out, 8, 2), le(out, 8, 2);
    return out;
}

// The JPEG with APP15 segments of `bytes` in all (rounded up to whole segments) right after its
// start-of-image marker, before every other segment.
inline std::string jpeg_with_segments_before_frame(std::string_view jpeg, std::size_t bytes) {
    std::string segments;
    while (segments.size() < bytes) {
        segments += "\xff\xef";
        segments += char(0xff), segments += char(0xff);  // the length, its own two bytes included
        segments.append(65533, 'x');
    }
    return std::string(jpeg.substr(0, 2)) + segments + std::string(jpeg.substr(2));
}

// 8-bit RGB rows as a binary PPM whose header holds a comment of `comment` bytes.
inline std::string ppm_with_comment(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
                                    std::size_t comment) {
    std::string out = "P6\n#";
    out.append(comment, 'c');
    out += "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    out.append(reinterpret_cast<const char*>(rgb.data()), std::size_t(w) * h * 3);
    return out;
}

// An ICO of one entry holding `png`, its directory giving both sides as 0 (256 or more).
inline std::string ico_of_png(std::string_view png) {
    using photo_shapes_detail::le;
    std::string out;
    le(out, 0, 2), le(out, 1, 2), le(out, 1, 2);
    out += '\0', out += '\0', out += '\0', out += '\0';
    le(out, 1, 2), le(out, 32, 2), le(out, png.size(), 4), le(out, 22, 4);
    return out + std::string(png);
}

// 8-bit RGB rows as a Radiance file of flat RGBE pixels (exponent 128: each value is its byte / 256),
// its header holding `comment` bytes of comment lines.
inline std::string radiance_of(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
                               std::size_t comment = 0) {
    std::string out = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n";
    for (std::size_t done = 0; done < comment; done += 101) out += "#" + std::string(99, 'c') + "\n";
    out += "\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n";
    out.reserve(out.size() + std::size_t(w) * h * 4);
    for (std::size_t p = 0; p < std::size_t(w) * h; ++p) {
        out += char(rgb[p * 3]), out += char(rgb[p * 3 + 1]), out += char(rgb[p * 3 + 2]), out += char(128);
    }
    return out;
}

// 8-bit RGB rows as an uncompressed OpenEXR of half-float R, G, B and A (opaque) scanlines, as
// photo tools write them, its header holding a "comments" attribute of `comment` bytes.
inline std::string openexr_of(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
                              std::size_t comment = 0) {
    using photo_shapes_detail::le;
    const auto half = [](float f) -> std::uint32_t {
        std::uint32_t x = 0;
        std::memcpy(&x, &f, 4);
        const int exponent = int((x >> 23) & 0xff) - 127 + 15;
        if (exponent <= 0) return 0;
        return std::uint32_t(exponent) << 10 | (x & 0x7fffff) >> 13;
    };
    const auto attribute = [](std::string& out, std::string_view name, std::string_view type, const std::string& value) {
        out += std::string(name) + '\0' + std::string(type) + '\0';
        le(out, value.size(), 4);
        out += value;
    };
    std::string out("\x76\x2f\x31\x01\x02\x00\x00\x00", 8);
    std::string channels;
    for (const char* name : {"A", "B", "G", "R"}) {
        channels += std::string(name) + '\0';
        le(channels, 1, 4), le(channels, 0, 4), le(channels, 1, 4), le(channels, 1, 4);  // half, linear 0, sampling 1, 1
    }
    channels += '\0';
    std::string window;
    le(window, 0, 4), le(window, 0, 4), le(window, w - 1, 4), le(window, h - 1, 4);
    std::string one;
    le(one, 0x3f800000, 4);
    attribute(out, "channels", "chlist", channels);
    if (comment) attribute(out, "comments", "string", std::string(comment, 'c'));
    attribute(out, "compression", "compression", std::string(1, '\0'));
    attribute(out, "dataWindow", "box2i", window);
    attribute(out, "displayWindow", "box2i", window);
    attribute(out, "lineOrder", "lineOrder", std::string(1, '\0'));
    attribute(out, "pixelAspectRatio", "float", one);
    attribute(out, "screenWindowCenter", "v2f", std::string(8, '\0'));
    attribute(out, "screenWindowWidth", "float", one);
    out += '\0';
    const std::uint64_t line_bytes = 8 + std::uint64_t(w) * 4 * 2;
    const std::uint64_t first = out.size() + 8ull * h;
    for (std::uint32_t y = 0; y < h; ++y) le(out, first + y * line_bytes, 8);
    out.reserve(std::size_t(first + line_bytes * h));
    for (std::uint32_t y = 0; y < h; ++y) {
        le(out, y, 4), le(out, std::uint64_t(w) * 8, 4);
        for (int c : {-1, 2, 1, 0}) {  // A, B, G, R
            for (std::uint32_t x = 0; x < w; ++x) {
                le(out, c < 0 ? 0x3c00 : half(float(rgb[(std::size_t(y) * w + x) * 3 + std::size_t(c)]) / 255.0f), 2);
            }
        }
    }
    return out;
}

}  // namespace corvexa::test_support
