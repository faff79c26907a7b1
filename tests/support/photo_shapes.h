#pragma once

// A photo's pixels in the file shapes whose header lies far from the file's start, as common tools
// and devices write them: an uncompressed TIFF with its directory after the pixels, a JPEG with
// megabytes of APP segments before its frame header (depth maps, extended XMP), a binary PPM with a
// long comment in its header, and an ICO whose one entry is a large PNG (its directory writing the
// sides as 0, "256 or more"). For the tests and benchmarks of image admission.

#include <cstdint>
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

}  // namespace corvexa::test_support
