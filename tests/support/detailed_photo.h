#pragma once

// A photo with a real photo's detail, made in memory, for the tests and benchmarks that measure what
// image work takes: the encoders' memory grows with what they have to code (a lossy WebP encoder
// keeps every token of the image, AVIF and lossless WebP their search state), so a smooth gradient
// or faint noise needs a fraction of what a camera's photo does. The pixels are deterministic for
// a seed: soft light over the frame, shapes with hard edges (leaves against sky), textures at two
// scales inside them, and sensor grain in every channel. Written as a camera writes it: a baseline
// JPEG at quality 92 with 4:2:0 chroma.

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_pixels.h"

namespace corvexa::test_support {

namespace detailed_photo_detail {

CORVEXA_TEST_PIXELS inline std::uint32_t mix(std::uint32_t h) {
    h ^= h >> 16, h *= 0x7feb352dU, h ^= h >> 15, h *= 0x846ca68bU, h ^= h >> 16;
    return h;
}

// Value noise: a lattice of random values every `cell` pixels, interpolated between them.
class Lattice {
public:
    CORVEXA_TEST_PIXELS Lattice(std::uint32_t w, std::uint32_t h, std::uint32_t cell, std::uint32_t seed)
        : m_cell(cell), m_columns(w / cell + 2), m_values(std::size_t(m_columns) * (h / cell + 2)) {
        for (std::size_t i = 0; i < m_values.size(); ++i) m_values[i] = std::uint8_t(mix(std::uint32_t(i) * 2654435761U + seed) >> 24);
    }
    // 0..255 at pixel (x, y).
    [[nodiscard]] CORVEXA_TEST_PIXELS int at(std::uint32_t x, std::uint32_t y) const {
        const std::uint32_t cx = x / m_cell, cy = y / m_cell, fx = x % m_cell, fy = y % m_cell;
        const std::uint8_t* row = &m_values[std::size_t(cy) * m_columns + cx];
        const int top = row[0] * int(m_cell - fx) + row[1] * int(fx);
        const int bottom = row[m_columns] * int(m_cell - fx) + row[m_columns + 1] * int(fx);
        return (top * int(m_cell - fy) + bottom * int(fy)) / int(m_cell * m_cell);
    }

private:
    std::uint32_t m_cell;
    std::uint32_t m_columns;
    std::vector<std::uint8_t> m_values;
};

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

}  // namespace detailed_photo_detail

// 8-bit RGB rows, width * 3 bytes each.
// `grain` is the sensor grain's spread in luma, the chroma grain's half as wide: 255, the default, is
// a photo at a high sensitivity, the most detail a camera gives the encoders (7.5 bits a pixel as
// that JPEG, 45 MB at 48 MP); 32 is one at base sensitivity (4 bits a pixel), which takes a lossy
// WebP encoder half the memory.
CORVEXA_TEST_PIXELS inline std::vector<std::uint8_t> detailed_photo_rgb(std::uint32_t w, std::uint32_t h,
                                                                        std::uint32_t seed = 1, int grain = 255) {
    using detailed_photo_detail::Lattice;
    using detailed_photo_detail::mix;
    const std::uint32_t scale = std::max<std::uint32_t>(1, std::min(w, h) / 600);  // shapes keep their share of the frame
    const Lattice shapes(w, h, 48 * scale, seed), coarse(w, h, 24, seed + 1), fine(w, h, 5, seed + 2);
    static constexpr int kPalette[4][3] = {{58, 92, 40}, {150, 175, 205}, {120, 84, 60}, {200, 190, 150}};
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* out = &rgb[std::size_t(y) * w * 3];
        const int light_y = int(y) * 60 / int(h);
        for (std::uint32_t x = 0; x < w; ++x) {
            const int shape = shapes.at(x, y);
            // Hard edges where the shape field crosses its thresholds.
            const int* base = kPalette[shape < 90 ? 0 : shape < 130 ? 1 : shape < 170 ? 2 : 3];
            const int texture = (coarse.at(x, y) - 128) / 2 + (fine.at(x, y) - 128) * 3 / 4;
            const int light = 30 - light_y + int(x) * 30 / int(w);
            const std::uint32_t noise = mix(y * 0x9E3779B1U ^ x * 0x85EBCA77U ^ seed);
            const int luma_grain = int(noise & 255) * grain / 256 - grain / 2;
            for (int c = 0; c < 3; ++c) {
                const int chroma_grain = int((noise >> (8 + 8 * c)) & 255) * grain / 512 - grain / 4;
                const int v = base[c] + texture + light + luma_grain + chroma_grain;
                out[std::size_t(x) * 3 + c] = std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
    return rgb;
}

// 8-bit rows of `components` samples in `space` (`samples`, width * components bytes each) as a
// JPEG at `quality`, the library's defaults (baseline, 4:2:0 chroma for colour) changed by
// `setup(info)` before the compression starts; none when the library fails.
template <typename Setup>
std::optional<std::string> samples_jpeg(const std::vector<std::uint8_t>& samples, std::uint32_t w, std::uint32_t h,
                                        int components, J_COLOR_SPACE space, int quality, Setup&& setup) {
    jpeg_compress_struct info{};
    detailed_photo_detail::JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = [](j_common_ptr common) {
        std::longjmp(reinterpret_cast<detailed_photo_detail::JpegError*>(common->err)->jump, 1);
    };
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return std::nullopt;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = w;
    info.image_height = h;
    info.input_components = components;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    setup(info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < h) {
        JSAMPROW row = const_cast<JSAMPROW>(&samples[std::size_t(info.next_scanline) * w * std::size_t(components)]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

// 8-bit RGB rows (`rgb`, width * 3 bytes each) as a JPEG at `quality`, as `samples_jpeg` makes it.
template <typename Setup>
std::optional<std::string> rgb_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, int quality,
                                    Setup&& setup) {
    return samples_jpeg(rgb, w, h, 3, JCS_RGB, quality, std::forward<Setup>(setup));
}

// The photo as a baseline JPEG at `quality` with 4:2:0 chroma; none when the library fails.
inline std::optional<std::string> detailed_photo_jpeg(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1,
                                                      int grain = 255, int quality = 92) {
    return rgb_jpeg(detailed_photo_rgb(w, h, seed, grain), w, h, quality, [](jpeg_compress_struct&) {});
}

}  // namespace corvexa::test_support
