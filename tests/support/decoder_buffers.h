#pragma once

// Image files whose decoders make buffers of their own beside the image, for the tests of what a
// job is admitted for: a tiled TIFF (one tile's samples), a TIFF of one deflate strip (its stored
// bytes, read whole), a progressive or multi-scan JPEG (every coefficient of the image), a lossless
// WebP (the library's own ARGB image), a lossy WebP with alpha (its alpha plane, and the ARGB image
// of an alpha stored losslessly), a CMYK JPEG, made in memory; and the forms of them a hostile file
// takes (tiles far larger than the image, a few kilobytes of progressive data under a frame header
// that names a large image, a scan repeated thousands of times).

#include <jpeglib.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/test_pixels.h"

#include "support/detailed_photo.h"

namespace corvexa::test_support {

namespace decoder_buffers_detail {

inline void le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xff);
}

inline std::uint32_t read_le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | std::uint8_t(b[at + std::size_t(i)]);
    return v;
}

// The data of the first chunk of a simple WebP (RIFF, WEBP, then one chunk of `type`); none when the
// file is not of that form.
inline std::optional<std::string> only_chunk(const std::string& webp, std::string_view type) {
    if (webp.size() < 20 || webp.compare(12, 4, type) != 0) return std::nullopt;
    const std::uint32_t length = read_le32(webp, 16);
    if (20 + std::uint64_t(length) > webp.size()) return std::nullopt;
    return webp.substr(20, length);
}

inline std::string chunk(std::string_view type, const std::string& data) {
    std::string out(type);
    le(out, data.size(), 4);
    return out + data + (data.size() % 2 ? std::string(1, '\0') : std::string());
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

namespace decoder_buffers_detail {

// 8-bit samples, `components` a pixel (3: RGB, 4: RGBA), through the WebP encoder as `config` says;
// none when the library fails.
inline std::optional<std::string> encoded_webp(const WebPConfig& config, const std::vector<std::uint8_t>& samples,
                                               std::uint32_t w, std::uint32_t h, int components) {
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return std::nullopt;
    picture.use_argb = config.lossless;
    picture.width = int(w);
    picture.height = int(h);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const int stride = int(w) * components;
    const bool imported = components == 4 ? WebPPictureImportRGBA(&picture, samples.data(), stride)
                                          : WebPPictureImportRGB(&picture, samples.data(), stride);
    const bool ok = imported && WebPEncode(&config, &picture);
    WebPPictureFree(&picture);
    std::optional<std::string> out;
    if (ok) out = std::string(reinterpret_cast<const char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    return out;
}

}  // namespace decoder_buffers_detail

// 8-bit RGB rows as a lossless WebP at the encoder's fastest setting; none when the library fails.
inline std::optional<std::string> lossless_webp(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
    WebPConfig config;
    if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, 0)) return std::nullopt;
    return decoder_buffers_detail::encoded_webp(config, rgb, w, h, 3);
}

// 8-bit samples, `components` a pixel (3: RGB, 4: RGBA), as a lossy WebP at `quality` by the encoder's
// second fastest method (the fastest stores a smooth alpha at a byte a pixel), an alpha channel
// stored as the encoder stores it by default (losslessly, in an ALPH chunk); none when the library
// fails.
inline std::optional<std::string> lossy_webp(const std::vector<std::uint8_t>& samples, std::uint32_t w, std::uint32_t h,
                                             int components, int quality = 50) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) return std::nullopt;
    config.quality = float(quality);
    config.method = 1;
    config.alpha_compression = 1;
    return decoder_buffers_detail::encoded_webp(config, samples, w, h, components);
}

// The lossy image of `lossy` (a WebP of one VP8 chunk) with the alpha plane that `lossless` (a WebP
// of one VP8L chunk, of the same size) holds in its green channel: its lossless stream as it is, which
// an ALPH chunk may hold (compression 1), whatever its red and blue say; any program can write one.
// None where either file is not of that form.
inline std::optional<std::string> webp_alpha_from_green(const std::string& lossy, const std::string& lossless,
                                                        std::uint32_t w, std::uint32_t h) {
    using decoder_buffers_detail::chunk;
    using decoder_buffers_detail::le;
    const auto vp8 = decoder_buffers_detail::only_chunk(lossy, "VP8 ");
    const auto vp8l = decoder_buffers_detail::only_chunk(lossless, "VP8L");
    if (!vp8 || !vp8l || vp8l->size() < 5) return std::nullopt;
    std::string header;
    header += '\x10';  // alpha
    header.append(3, '\0');
    le(header, w - 1, 3), le(header, h - 1, 3);
    // The stream without its own header (a signature byte, then the size and flags in 4 bytes).
    const std::string body = "WEBP" + chunk("VP8X", header) + chunk("ALPH", "\x01" + vp8l->substr(5)) + chunk("VP8 ", *vp8);
    std::string out = "RIFF";
    le(out, body.size(), 4);
    return out + body;
}

// A TIFF at `path` open for writing 8-bit RGB rows of `w` x `h`, interleaved; null when the library fails.
inline TIFF* rgb_tiff(const std::string& path, std::uint32_t w, std::uint32_t h) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) return nullptr;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    return tiff;
}

// 8-bit RGB rows as a TIFF at `path` of one strip holding every row, deflated at `level` (0, stored
// blocks, which noise takes no less room than, 1, the fastest, to 9); false when the library fails.
inline bool one_deflate_strip_tiff(const std::string& path, const std::vector<std::uint8_t>& rgb, std::uint32_t w,
                                   std::uint32_t h, int level = 1) {
    TIFF* tiff = rgb_tiff(path, w, h);
    if (!tiff) return false;
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, level);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, h);
    const bool written = TIFFWriteEncodedStrip(tiff, 0, const_cast<std::uint8_t*>(rgb.data()), tmsize_t(rgb.size())) >= 0;
    TIFFClose(tiff);
    return written;
}

// 8-bit RGB rows as a TIFF at `path` in strips of the library's default size (about 8 KiB each),
// uncompressed or deflated with the horizontal predictor, as image editors write them; false when
// the library fails.
inline bool striped_tiff(const std::string& path, const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
                         bool deflate) {
    TIFF* tiff = rgb_tiff(path, w, h);
    if (!tiff) return false;
    if (deflate) {
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    std::vector<std::uint8_t> row(std::size_t(w) * 3);
    bool written = true;
    for (std::uint32_t y = 0; y < h && written; ++y) {
        std::copy_n(&rgb[std::size_t(y) * w * 3], row.size(), row.data());
        written = TIFFWriteScanline(tiff, row.data(), y, 0) >= 0;
    }
    TIFFClose(tiff);
    return written;
}

// `w` x `h` pixels of noise, 8-bit RGB (what no compression makes smaller).
CORVEXA_TEST_PIXELS inline std::vector<std::uint8_t> noise_rgb(std::uint32_t w, std::uint32_t h, std::uint64_t seed = 1) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    std::uint8_t* const out = rgb.data();
    const std::size_t size = rgb.size();
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = std::uint8_t(x >> (8 * b));
    }
    return rgb;
}

// 8-bit CMYK rows (`cmyk`, width * 4 bytes each) as a baseline JPEG at quality 90, as Adobe's
// programs write it; none when the library fails.
inline std::optional<std::string> cmyk_jpeg(const std::vector<std::uint8_t>& cmyk, std::uint32_t w, std::uint32_t h) {
    return samples_jpeg(cmyk, w, h, 4, JCS_CMYK, 90, [](jpeg_compress_struct&) {});
}

// 8-bit RGB rows as a progressive JPEG of the scans a refinement of its DC takes (its DC in a first
// scan less its lowest bit, then that bit in a scan of its own), then every AC coefficient of each
// component, the refinement scan repeated `repeats` times in all; none when the library fails. With
// `then_damaged`, the refinement scan once more after them, naming a component the frame does not
// have (the library stops there with its error).
inline std::optional<std::string> jpeg_dc_refined(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
                                                  int repeats, bool then_damaged = false) {
    jpeg_scan_info script[5] = {};
    script[0] = {3, {0, 1, 2, 0}, 0, 0, 0, 1};
    script[1] = {3, {0, 1, 2, 0}, 0, 0, 1, 0};
    for (int c = 0; c < 3; ++c) script[2 + c] = {1, {c, 0, 0, 0}, 1, 63, 0, 0};
    auto jpeg = rgb_jpeg(rgb, w, h, 90, [&](jpeg_compress_struct& info) {
        jpeg_simple_progression(&info);
        info.scan_info = script;
        info.num_scans = 5;
    });
    if (!jpeg) return std::nullopt;
    // The scans by their start: a segment is skipped by its length, a scan's data up to the next marker.
    std::vector<std::size_t> starts;
    std::size_t at = 2;
    while (at + 4 <= jpeg->size() && std::uint8_t((*jpeg)[at + 1]) != 0xd9) {
        const std::size_t length = std::size_t(std::uint8_t((*jpeg)[at + 2])) << 8 | std::uint8_t((*jpeg)[at + 3]);
        const bool scan = std::uint8_t((*jpeg)[at + 1]) == 0xda;
        if (scan) starts.push_back(at);
        at += 2 + length;
        while (scan && at + 1 < jpeg->size()) {
            const auto next = std::uint8_t((*jpeg)[at + 1]);
            if (std::uint8_t((*jpeg)[at]) == 0xff && next != 0 && (next < 0xd0 || next > 0xd7)) break;
            ++at;
        }
    }
    if (starts.size() != 5) return std::nullopt;
    const std::string refinement = jpeg->substr(starts[1], starts[2] - starts[1]);
    std::string out = jpeg->substr(0, starts[2]);
    out.reserve(out.size() + refinement.size() * std::size_t(repeats));
    for (int i = 1; i < repeats; ++i) out += refinement;
    if (then_damaged) {
        std::string damaged = refinement;
        damaged[5] = '\x77';  // the first component's id
        out += damaged;
    }
    return out + jpeg->substr(starts[2]);
}

// A smooth gradient of `w` x `h` 8-bit RGB pixels (a tiny file for many pixels, losslessly).
// RGBA rows of `rgb` (width * 3 bytes each) whose alpha is `alpha`'s every `stride`th byte, a
// pixel's each.
CORVEXA_TEST_PIXELS inline std::vector<std::uint8_t> rgb_with_alpha(const std::vector<std::uint8_t>& rgb,
                                                                    const std::uint8_t* alpha, std::size_t stride) {
    const std::size_t pixels = rgb.size() / 3;
    std::vector<std::uint8_t> rgba(pixels * 4);
    const std::uint8_t* in = rgb.data();
    std::uint8_t* out = rgba.data();
    for (std::size_t p = 0; p < pixels; ++p) {
        out[p * 4] = in[p * 3], out[p * 4 + 1] = in[p * 3 + 1], out[p * 4 + 2] = in[p * 3 + 2];
        out[p * 4 + 3] = alpha[p * stride];
    }
    return rgba;
}

CORVEXA_TEST_PIXELS inline std::vector<std::uint8_t> gradient_rgb(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    const std::uint32_t across = w > 1 ? w - 1 : 1, down = h > 1 ? h - 1 : 1;
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* row = rgb.data() + std::size_t(y) * w * 3;
        for (std::uint32_t x = 0; x < w; ++x) {
            row[3 * x] = std::uint8_t(x * 255 / across);
            row[3 * x + 1] = std::uint8_t(y * 255 / down);
            row[3 * x + 2] = std::uint8_t((x + y) / 64);
        }
    }
    return rgb;
}

}  // namespace corvexa::test_support
