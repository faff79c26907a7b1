#pragma once

// Image files whose decoders make buffers of their own beside the image, for the tests of what a
// job is admitted for: a tiled TIFF (one tile's samples), a progressive or multi-scan JPEG (every
// coefficient of the image), a lossless WebP (the library's own ARGB image), made in memory; and
// the forms of them a hostile file takes (tiles far larger than the image, a few kilobytes of
// progressive data under a frame header that names a large image).

#include <jpeglib.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/detailed_photo.h"

namespace corvexa::test_support {

namespace decoder_buffers_detail {

inline void le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xff);
}

}  // namespace decoder_buffers_detail

// 8-bit RGB rows (`rgb`, width * 3 bytes each) as a little-endian, uncompressed TIFF in tiles of
// `tw` x `th`, padded at the right and bottom edges. With `rgb` empty, every tile holds 16 bytes
// only (the file stays small however large its tiles say they are; its pixels do not decode).
inline std::string tiled_tiff(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, std::uint32_t tw,
                              std::uint32_t th) {
    using decoder_buffers_detail::le;
    const std::uint64_t across = (w + tw - 1) / tw, down = (h + th - 1) / th, tiles = across * down;
    const std::uint64_t tile_bytes = rgb.empty() ? 16 : std::uint64_t(tw) * th * 3;
    constexpr int kEntries = 11;
    const std::uint64_t directory = 8, bits = directory + 2 + 12 * kEntries + 4, offsets = bits + 6;
    const std::uint64_t counts = offsets + 4 * tiles, data = counts + 4 * tiles;
    std::string out = "II*";
    out += '\0';
    le(out, directory, 4);
    le(out, kEntries, 2);
    const auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint64_t value) {
        le(out, tag, 2), le(out, type, 2), le(out, count, 4), le(out, value, 4);
    };
    // One offset or count is held in the entry itself; more lie after the directory.
    entry(256, 4, 1, w), entry(257, 4, 1, h), entry(258, 3, 3, bits), entry(259, 3, 1, 1), entry(262, 3, 1, 2);
    entry(277, 3, 1, 3), entry(284, 3, 1, 1), entry(322, 4, 1, tw), entry(323, 4, 1, th);
    entry(324, 4, std::uint32_t(tiles), tiles == 1 ? data : offsets);
    entry(325, 4, std::uint32_t(tiles), tiles == 1 ? tile_bytes : counts);
    le(out, 0, 4);
    for (int i = 0; i < 3; ++i) le(out, 8, 2);
    for (std::uint64_t t = 0; t < tiles; ++t) le(out, data + t * tile_bytes, 4);
    for (std::uint64_t t = 0; t < tiles; ++t) le(out, tile_bytes, 4);
    for (std::uint64_t t = 0; t < tiles; ++t) {
        if (rgb.empty()) {
            out.append(16, '\x40');
            continue;
        }
        const std::uint64_t x0 = (t % across) * tw, y0 = (t / across) * th;
        for (std::uint64_t y = y0; y < y0 + th; ++y) {
            for (std::uint64_t x = x0; x < x0 + tw; ++x) {
                if (x < w && y < h) out.append(reinterpret_cast<const char*>(&rgb[(y * w + x) * 3]), 3);
                else out.append(3, '\0');
            }
        }
    }
    return out;
}

// How a JPEG's scans are laid out.
enum class JpegScans {
    Progressive444,  // progressive, no chroma subsampling
    Progressive420,  // progressive, chroma halved both ways (as cameras store it)
    ComponentScans,  // sequential, one scan per component (several scans, none progressive)
};

// 8-bit RGB rows as a JPEG at `quality` in the given scan layout; none when the library fails.
inline std::optional<std::string> jpeg_in_scans(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
                                                JpegScans scans, int quality = 90) {
    jpeg_scan_info by_component[3] = {};
    return rgb_jpeg(rgb, w, h, quality, [&](jpeg_compress_struct& info) {
        if (scans == JpegScans::Progressive444) {
            for (int c = 0; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
        }
        if (scans == JpegScans::ComponentScans) {
            for (int c = 0; c < 3; ++c) by_component[c] = {1, {c, 0, 0, 0}, 0, 63, 0, 0};
            info.scan_info = by_component;
            info.num_scans = 3;
        } else {
            jpeg_simple_progression(&info);
        }
    });
}

// The JPEG with its frame header saying `w` x `h`: its few scans then hold the data of a small
// image under the frame of a large one, whose coefficients the decoder still makes whole.
inline std::string jpeg_frame_saying(std::string jpeg, std::uint32_t w, std::uint32_t h) {
    std::size_t at = 2;
    while (at + 9 < jpeg.size() && !(jpeg[at + 1] >= '\xc0' && jpeg[at + 1] <= '\xc2')) {
        at += 2 + (std::size_t(std::uint8_t(jpeg[at + 2])) << 8 | std::uint8_t(jpeg[at + 3]));
    }
    jpeg[at + 5] = char(h >> 8), jpeg[at + 6] = char(h & 0xff);
    jpeg[at + 7] = char(w >> 8), jpeg[at + 8] = char(w & 0xff);
    return jpeg;
}

// 8-bit RGB rows as a lossless WebP at the encoder's fastest setting; none when the library fails.
inline std::optional<std::string> lossless_webp(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
    WebPConfig config;
    if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, 0)) return std::nullopt;
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return std::nullopt;
    picture.use_argb = 1;
    picture.width = int(w);
    picture.height = int(h);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const bool ok = WebPPictureImportRGB(&picture, rgb.data(), int(w * 3)) && WebPEncode(&config, &picture);
    WebPPictureFree(&picture);
    std::optional<std::string> out;
    if (ok) out = std::string(reinterpret_cast<const char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    return out;
}

// A smooth gradient of `w` x `h` 8-bit RGB pixels (a tiny file for many pixels, losslessly).
inline std::vector<std::uint8_t> gradient_rgb(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* row = &rgb[std::size_t(y) * w * 3];
        for (std::uint32_t x = 0; x < w; ++x) {
            row[3 * x] = std::uint8_t(x * 255 / std::max(1u, w - 1));
            row[3 * x + 1] = std::uint8_t(y * 255 / std::max(1u, h - 1));
            row[3 * x + 2] = std::uint8_t((x + y) / 64);
        }
    }
    return rgb;
}

}  // namespace corvexa::test_support
