#pragma once

// A photo's 8-bit RGB rows written in the file kinds that have no encoder of their own here, as
// common tools write them: a 24-bit bottom-up BMP, an uncompressed true-colour TGA, a binary PPM,
// a 16-bit farbfeld, a QOI of every operation, a DDS of 32-bit pixels or of BC1 blocks, a GIF of a
// 252-colour cube (a TIFF in strips is decoder_buffers.h's `striped_tiff`). For the benchmarks of
// what image jobs take.

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace corvexa::test_support {

namespace photo_files_detail {

inline void le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xff);
}
inline void be(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes; i-- > 0;) out += char((value >> (8 * i)) & 0xff);
}

}  // namespace photo_files_detail

// BITMAPINFOHEADER, bottom-up BGR rows, each padded to four bytes.
inline std::string bmp_of(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
    using photo_files_detail::le;
    const std::size_t row = (std::size_t(w) * 3 + 3) / 4 * 4;
    std::string out = "BM";
    le(out, 54 + row * h, 4), le(out, 0, 4), le(out, 54, 4);
    le(out, 40, 4), le(out, w, 4), le(out, h, 4), le(out, 1, 2), le(out, 24, 2);
    le(out, 0, 4), le(out, row * h, 4), le(out, 2835, 4), le(out, 2835, 4), le(out, 0, 4), le(out, 0, 4);
    out.reserve(out.size() + row * h);
    for (std::uint32_t y = h; y-- > 0;) {
        const std::uint8_t* p = &rgb[std::size_t(y) * w * 3];
        for (std::uint32_t x = 0; x < w; ++x, p += 3) out += char(p[2]), out += char(p[1]), out += char(p[0]);
        out.append(row - std::size_t(w) * 3, '\0');
    }
    return out;
}

// Uncompressed true colour, 24 bits, rows top to bottom.
inline std::string tga_of(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
    using photo_files_detail::le;
    std::string out(12, '\0');
    out[2] = 2;
    le(out, w, 2), le(out, h, 2);
    out += char(24), out += char(0x20);
    out.reserve(out.size() + rgb.size());
    for (std::size_t p = 0; p < std::size_t(w) * h; ++p) out += char(rgb[p * 3 + 2]), out += char(rgb[p * 3 + 1]), out += char(rgb[p * 3]);
    return out;
}

inline std::string ppm_of(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
    std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    return out.append(reinterpret_cast<const char*>(rgb.data()), std::size_t(w) * h * 3);
}

// 16-bit RGBA, each 8-bit sample widened by 257, alpha opaque.
inline std::string farbfeld_of(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
    using photo_files_detail::be;
    std::string out = "farbfeld";
    be(out, w, 4), be(out, h, 4);
    out.reserve(out.size() + std::size_t(w) * h * 8);
    for (std::size_t p = 0; p < std::size_t(w) * h; ++p) {
        for (int c = 0; c < 3; ++c) be(out, rgb[p * 3 + std::size_t(c)] * 257u, 2);
        be(out, 0xffff, 2);
    }
    return out;
}

// QOI of three channels, with its runs, index, difference and luma operations.
inline std::string qoi_of(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
    using photo_files_detail::be;
    std::string out = "qoif";
    be(out, w, 4), be(out, h, 4);
    out += char(3), out += '\0';
    std::array<std::array<std::uint8_t, 4>, 64> index{};
    std::array<std::uint8_t, 4> previous{0, 0, 0, 255};
    int run = 0;
    const std::size_t pixels = std::size_t(w) * h;
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::array<std::uint8_t, 4> px{rgb[p * 3], rgb[p * 3 + 1], rgb[p * 3 + 2], 255};
        if (px == previous) {
            if (++run == 62 || p + 1 == pixels) out += char(0xc0 | (run - 1)), run = 0;
            continue;
        }
        if (run > 0) out += char(0xc0 | (run - 1)), run = 0;
        const int slot = (px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64;
        if (index[std::size_t(slot)] == px) {
            out += char(slot);
        } else {
            index[std::size_t(slot)] = px;
            const int dr = std::int8_t(px[0] - previous[0]), dg = std::int8_t(px[1] - previous[1]), db = std::int8_t(px[2] - previous[2]);
            const int dr_dg = dr - dg, db_dg = db - dg;
            if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
                out += char(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2));
            } else if (dg >= -32 && dg <= 31 && dr_dg >= -8 && dr_dg <= 7 && db_dg >= -8 && db_dg <= 7) {
                out += char(0x80 | (dg + 32)), out += char((dr_dg + 8) << 4 | (db_dg + 8));
            } else {
                out += char(0xfe), out += char(px[0]), out += char(px[1]), out += char(px[2]);
            }
        }
        previous = px;
    }
    return out + std::string(7, '\0') + "\x01";
}

// DDS of 32-bit BGRX pixels, or of BC1 blocks (each block's colours between the corners of their
// bounding box, four colours, each pixel its nearest along that line).
inline std::string dds_of(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, bool bc1) {
    using photo_files_detail::le;
    const std::size_t bw = (std::size_t(w) + 3) / 4, bh = (std::size_t(h) + 3) / 4;
    std::string out = "DDS ";
    le(out, 124, 4), le(out, 0x1 | 0x2 | 0x4 | (bc1 ? 0x80000 : 0x8), 4), le(out, h, 4), le(out, w, 4);
    le(out, bc1 ? bw * bh * 8 : std::size_t(w) * 4, 4);
    for (int i = 0; i < 13; ++i) le(out, 0, 4);
    le(out, 32, 4), le(out, bc1 ? 0x4 : 0x40, 4);
    out += bc1 ? std::string("DXT1") : std::string(4, '\0');
    le(out, bc1 ? 0 : 32, 4);
    for (std::uint32_t mask : {0x00ff0000u, 0x0000ff00u, 0x000000ffu, 0u}) le(out, bc1 ? 0 : mask, 4);
    le(out, 0x1000, 4);
    for (int i = 0; i < 4; ++i) le(out, 0, 4);
    if (!bc1) {
        out.reserve(out.size() + std::size_t(w) * h * 4);
        for (std::size_t p = 0; p < std::size_t(w) * h; ++p) {
            out += char(rgb[p * 3 + 2]), out += char(rgb[p * 3 + 1]), out += char(rgb[p * 3]), out += char(0xff);
        }
        return out;
    }
    out.reserve(out.size() + bw * bh * 8);
    const auto pack = [](const int* c) { return std::uint32_t((c[0] >> 3) << 11 | (c[1] >> 2) << 5 | (c[2] >> 3)); };
    for (std::size_t by = 0; by < bh; ++by) {
        for (std::size_t bx = 0; bx < bw; ++bx) {
            int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
            const auto at = [&](int i) {
                const std::size_t x = std::min<std::size_t>(bx * 4 + std::size_t(i % 4), w - 1);
                const std::size_t y = std::min<std::size_t>(by * 4 + std::size_t(i / 4), h - 1);
                return &rgb[(y * w + x) * 3];
            };
            for (int i = 0; i < 16; ++i) {
                for (int c = 0; c < 3; ++c) lo[c] = std::min<int>(lo[c], at(i)[c]), hi[c] = std::max<int>(hi[c], at(i)[c]);
            }
            std::uint32_t c0 = pack(hi), c1 = pack(lo);
            std::uint32_t indices = 0;
            if (c0 > c1) {
                const int axis[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
                const int length = axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2];
                for (int i = 0; i < 16; ++i) {
                    int along = 0;
                    for (int c = 0; c < 3; ++c) along += (at(i)[c] - lo[c]) * axis[c];
                    const int step = std::clamp((3 * along + length / 2) / std::max(length, 1), 0, 3);  // 0 at lo, 3 at hi
                    static constexpr std::uint32_t kCode[4] = {1, 3, 2, 0};  // colour 1 is lo, 3 nearer lo, 2 nearer hi, 0 hi
                    indices |= kCode[step] << (2 * i);
                }
            } else {
                c1 = c0;
            }
            le(out, c0, 2), le(out, c1, 2), le(out, indices, 4);
        }
    }
    return out;
}

// A GIF of one frame: every pixel its nearest colour of a cube of 6 x 7 x 6 levels, no dithering.
inline std::string gif_of(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out,
                                [](GifFileType* g, const GifByteType* data, int n) {
                                    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), std::size_t(n));
                                    return n;
                                },
                                &error);
    if (!gif) return {};
    constexpr int kLevels[3] = {6, 7, 6};
    std::vector<GifColorType> colours(256);
    for (int r = 0; r < 6; ++r) {
        for (int g = 0; g < 7; ++g) {
            for (int b = 0; b < 6; ++b) colours[std::size_t((r * 7 + g) * 6 + b)] = {GifByteType(r * 51), GifByteType(g * 255 / 6), GifByteType(b * 51)};
        }
    }
    ColorMapObject* map = GifMakeMapObject(256, colours.data());
    EGifPutScreenDesc(gif, int(w), int(h), 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, int(w), int(h), false, nullptr);
    std::vector<GifPixelType> line(w);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
            int level[3];
            for (int c = 0; c < 3; ++c) level[c] = (p[c] * (kLevels[c] - 1) + 127) / 255;
            line[x] = GifPixelType((level[0] * 7 + level[1]) * 6 + level[2]);
        }
        EGifPutLine(gif, line.data(), int(w));
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

}  // namespace corvexa::test_support
