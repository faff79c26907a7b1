#pragma once
// Run-length encoded image files made in the tests: BMPs (RLE8, RLE4) around the codes a case
// gives, the codes of an index map, the same indices as an uncompressed 8-bit BMP, and Radiance
// files with run-length encoded scanlines.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace corvexa::images::test {

using Rgb = std::array<std::uint8_t, 3>;

inline void le16(std::string& out, std::uint32_t v) { out += char(v & 0xff), out += char(v >> 8 & 0xff); }
inline void le32(std::string& out, std::uint32_t v) { le16(out, v & 0xffff), le16(out, v >> 16); }

// A BMP with a 40-byte information header, its palette, and `pixels` as stored: `height` negative
// for rows top-down; `compression` 0 (none), 1 (RLE8) or 2 (RLE4).
inline std::string bmp_file(std::uint32_t width, std::int32_t height, int bits, std::uint32_t compression,
                            const std::vector<Rgb>& palette, const std::string& pixels) {
    const std::uint32_t offset = 14 + 40 + std::uint32_t(palette.size()) * 4;
    std::string out = "BM";
    le32(out, offset + std::uint32_t(pixels.size())), le32(out, 0), le32(out, offset);
    le32(out, 40), le32(out, width), le32(out, std::uint32_t(height)), le16(out, 1), le16(out, std::uint32_t(bits));
    le32(out, compression), le32(out, std::uint32_t(pixels.size())), le32(out, 2835), le32(out, 2835);
    le32(out, std::uint32_t(palette.size())), le32(out, 0);
    for (const Rgb& c : palette) out += char(c[2]), out += char(c[1]), out += char(c[0]), out += '\0';
    return out + pixels;
}

// `indices` (rows top first) as an uncompressed 8-bit BMP, bottom-up, rows padded to 32 bits.
inline std::string bmp_indexed(std::uint32_t w, std::uint32_t h, const std::vector<Rgb>& palette,
                               const std::vector<std::uint8_t>& indices) {
    std::string rows;
    for (std::uint32_t y = h; y-- > 0;) {
        for (std::uint32_t x = 0; x < w; ++x) rows += char(indices[std::size_t(y) * w + x]);
        rows.append((4 - w % 4) % 4, '\0');
    }
    return bmp_file(w, std::int32_t(h), 8, 0, palette, rows);
}

// The run-length codes of `indices` (rows top first), stored rows in the order `top_down` says: each
// row a literal run of its first `literal` pixels (when 3 or more), then runs of equal indices
// (of up to `longest` pixels), each row closed by end of line and the last by end of bitmap.
// `bits` 4 packs two indices into a run's byte and a literal's, high nibble first; a run of 4-bit
// indices alternates them, so a run here only repeats one index.
inline std::string rle_codes(std::uint32_t w, std::uint32_t h, int bits, const std::vector<std::uint8_t>& indices,
                             bool top_down, std::uint32_t literal, std::uint32_t longest = 255) {
    std::string out;
    for (std::uint32_t r = 0; r < h; ++r) {
        const std::uint32_t y = top_down ? r : h - 1 - r;
        const std::uint8_t* row = &indices[std::size_t(y) * w];
        std::uint32_t x = 0;
        if (literal >= 3 && literal <= w) {
            out += '\0', out += char(literal);
            std::string stored;
            for (std::uint32_t i = 0; i < literal; ++i) {
                if (bits == 8) stored += char(row[i]);
                else if (i % 2 == 0) stored += char(row[i] << 4);
                else stored.back() = char(stored.back() | row[i]);
            }
            if (stored.size() % 2) stored += '\0';
            out += stored;
            x = literal;
        }
        while (x < w) {
            std::uint32_t n = 1;
            while (x + n < w && n < longest && row[x + n] == row[x]) ++n;
            out += char(n), out += char(bits == 8 ? row[x] : (row[x] << 4 | row[x]));
            x += n;
        }
        out += '\0', out += '\0';
    }
    out.back() = '\1';  // the last end of line becomes the end of the bitmap
    return out;
}

// A Radiance file of `rgbe` pixels (rows top first), every scanline run-length encoded: each
// component as literal runs, except where a value repeats (then a run).
inline std::string radiance_rle(std::uint32_t w, std::uint32_t h, const std::vector<std::array<std::uint8_t, 4>>& rgbe) {
    std::string out = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n";
    for (std::uint32_t y = 0; y < h; ++y) {
        out += char(2), out += char(2), out += char(w >> 8), out += char(w & 0xff);
        for (int c = 0; c < 4; ++c) {
            std::uint32_t x = 0;
            while (x < w) {
                const auto at = [&](std::uint32_t i) { return rgbe[std::size_t(y) * w + i][std::size_t(c)]; };
                std::uint32_t same = 1;
                while (x + same < w && same < 127 && at(x + same) == at(x)) ++same;
                if (same >= 3) {
                    out += char(128 + same), out += char(at(x));
                    x += same;
                    continue;
                }
                std::uint32_t n = 0;
                std::string values;
                while (x + n < w && n < 128 && !(x + n + 2 < w && at(x + n) == at(x + n + 1) && at(x + n) == at(x + n + 2))) {
                    values += char(at(x + n));
                    ++n;
                }
                out += char(n), out += values;
                x += n;
            }
        }
    }
    return out;
}

}  // namespace corvexa::images::test
