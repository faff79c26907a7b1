// Every form of file the decoders take, through every command that writes an image: each output,
// read back, holds the source's pixels as the reference decoding gives them, within what its
// encoder may lose.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <variant>

#include <avif/avif.h>
#include <fmt/format.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <ImfRgbaFile.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include "common/base64.h"
#include "image_test_support.h"
#include "rle_files.h"
#include "os/allocator.h"
#include "images/codecs.h"
#include "images/budget.h"
#include "images/format.h"
#include "images/icons.h"
#include "images/job_memory.h"
#include "images/operations.h"
#include "images/resample.h"
#include "support/app_fixture.h"
#include "support/peak_memory.h"
#include "support/decoder_buffers.h"
#include "support/photo_shapes.h"
#include "support/tiled_openexr.h"

namespace corvexa::images {
namespace {

using corvexa::testing::TempDir;
using namespace test;

constexpr std::uint32_t kW = 24, kH = 17;

// ---- the pixels every fixture is made from -----------------------------------------------------

// Smooth ramps in different directions per channel (so that a swapped or lost channel shows), alpha
// never fully transparent, grey its own ramp.
int ramp(std::uint32_t x, std::uint32_t y, int c) {
    switch (c) {
        case 0: return 20 + 9 * int(x);
        case 1: return 30 + 12 * int(y);
        case 2: return 220 - 4 * int(x) - 5 * int(y);
        default: return 96 + 3 * int(x) + 4 * int(y);
    }
}
int grey_ramp(std::uint32_t x, std::uint32_t y) { return 16 + 5 * int(x) + 7 * int(y); }
// The low byte of a 16-bit sample: not a copy of the high one, so that a byte-order slip shows.
int low_byte(std::uint32_t x, std::uint32_t y, int c) { return int((x * 97 + y * 31 + unsigned(c) * 59) & 0xff); }

// The ramps in `layout` (16-bit samples with a low byte of their own, floats the 8-bit values / 255).
Image made(Layout layout) {
    Image image{kW, kH, layout, {}};
    const int n = channels(layout), bps = bytes_per_sample(layout);
    image.samples.resize(std::size_t(kW) * kH * n * bps);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            for (int c = 0; c < n; ++c) {
                const int channel = n <= 2 ? (c == 0 ? -1 : 3) : c;
                const int v = channel < 0 ? grey_ramp(x, y) : ramp(x, y, channel);
                const std::size_t i = (std::size_t(y) * kW + x) * n + c;
                if (bps == 1) {
                    image.samples[i] = std::uint8_t(v);
                } else if (bps == 2) {
                    const std::uint16_t s = std::uint16_t(v * 256 + low_byte(x, y, c));
                    std::memcpy(&image.samples[i * 2], &s, 2);
                } else {
                    const float f = float(v) / 255.0f;
                    std::memcpy(&image.samples[i * 4], &f, 4);
                }
            }
        }
    }
    return image;
}

std::uint8_t* px(Image& image, std::uint32_t x, std::uint32_t y) {
    return &image.samples[(std::size_t(y) * image.width + x) * bytes_per_pixel(image.layout)];
}

// A palette of the ramps' colours sampled every other pixel: index (x / 2) + 12 (y / 2).
std::uint32_t palette_index(std::uint32_t x, std::uint32_t y) { return x / 2 + 12 * (y / 2); }
constexpr std::uint32_t kPaletteSize = 12 * 9;
std::array<std::uint8_t, 4> palette_colour(std::uint32_t i) {
    const std::uint32_t x = i % 12 * 2, y = i / 12 * 2;
    return {std::uint8_t(ramp(x, y, 0)), std::uint8_t(ramp(x, y, 1)), std::uint8_t(ramp(x, y, 2)),
            std::uint8_t(i == 0 ? 0 : 96 + i)};
}
// The palette image as RGB(A): alpha from the palette's transparency when it has one.
Image from_palette(bool alpha) {
    Image image{kW, kH, alpha ? Layout::Rgba8 : Layout::Rgb8, {}};
    image.samples.resize(std::size_t(kW) * kH * (alpha ? 4 : 3));
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            const auto colour = palette_colour(palette_index(x, y));
            std::memcpy(px(image, x, y), colour.data(), alpha ? 4 : 3);
        }
    }
    return image;
}

void put_le16(std::string& out, std::uint32_t v) { out += char(v & 0xff), out += char(v >> 8 & 0xff); }
void put_le32(std::string& out, std::uint32_t v) { put_le16(out, v & 0xffff), put_le16(out, v >> 16); }
void put_be16(std::string& out, std::uint32_t v) { out += char(v >> 8 & 0xff), out += char(v & 0xff); }
void put_be32(std::string& out, std::uint32_t v) { put_be16(out, v >> 16), put_be16(out, v & 0xffff); }

std::uint16_t sample16(const Image& image, std::size_t i) {
    std::uint16_t v;
    std::memcpy(&v, &image.samples[i * 2], 2);
    return v;
}

// ---- writers of each form, through the formats' own libraries or by hand ------------------------

// A PNG through libpng: rows as the file stores them (16-bit samples big-endian).
std::string png_of(int colour_type, int bits, const std::string& rows, bool interlaced = false,
                   const std::vector<png_color>& palette = {}, const std::vector<png_byte>& transparency = {}) {
    std::string out;
    png_structp png = png_writer_into(out);
    png_infop info = png_create_info_struct(png);
    png_set_IHDR(png, info, kW, kH, bits, colour_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
    if (!transparency.empty()) png_set_tRNS(png, info, transparency.data(), int(transparency.size()), nullptr);
    std::vector<png_bytep> pointers(kH);
    const std::size_t stride = rows.size() / kH;
    for (std::uint32_t y = 0; y < kH; ++y) pointers[y] = reinterpret_cast<png_bytep>(const_cast<char*>(rows.data() + y * stride));
    png_set_rows(png, info, pointers.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The samples of an 8- or 16-bit image as a PNG stores them.
std::string stored_rows(const Image& image) {
    if (bytes_per_sample(image.layout) == 1) return {image.samples.begin(), image.samples.end()};
    std::string rows;
    for (std::size_t i = 0; i < image.samples.size() / 2; ++i) put_be16(rows, sample16(image, i));
    return rows;
}

int png_type(Layout layout) {
    switch (channels(layout)) {
        case 1: return PNG_COLOR_TYPE_GRAY;
        case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
        case 3: return PNG_COLOR_TYPE_RGB;
        default: return PNG_COLOR_TYPE_RGBA;
    }
}

std::string png_from(const Image& image, bool interlaced = false) {
    return png_of(png_type(image.layout), bytes_per_sample(image.layout) * 8, stored_rows(image), interlaced);
}

std::string palette_png(bool transparency) {
    std::vector<png_color> palette;
    std::vector<png_byte> alpha;
    for (std::uint32_t i = 0; i < kPaletteSize; ++i) {
        const auto c = palette_colour(i);
        palette.push_back({c[0], c[1], c[2]});
        alpha.push_back(c[3]);
    }
    std::string rows;
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) rows += char(palette_index(x, y));
    }
    return png_of(PNG_COLOR_TYPE_PALETTE, 8, rows, false, palette, transparency ? alpha : std::vector<png_byte>{});
}

// Grey of two bits a sample: levels 0..3, which the decoder widens to 0, 85, 170, 255.
int level2(std::uint32_t x, std::uint32_t y) { return int((x / 6 + y / 4) % 4); }
std::string grey2_png() {
    std::string rows;
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; x += 4) {
            int byte = 0;
            for (std::uint32_t i = 0; i < 4; ++i) byte = byte << 2 | level2(x + i, y);
            rows += char(byte);
        }
    }
    return png_of(PNG_COLOR_TYPE_GRAY, 2, rows);
}
Image grey2_image() {
    Image image = made(Layout::Grey8);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) *px(image, x, y) = std::uint8_t(level2(x, y) * 85);
    }
    return image;
}

struct JpegDestination {
    unsigned char* data = nullptr;
    unsigned long size = 0;
};

// A JPEG through libjpeg at quality 95 from 1, 3 (RGB) or 4 (CMYK) component rows.
std::string jpeg_of(const std::vector<std::uint8_t>& samples, int components, bool progressive) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    JpegDestination dest;
    jpeg_mem_dest(&info, &dest.data, &dest.size);
    info.image_width = kW;
    info.image_height = kH;
    info.input_components = components;
    info.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < kH) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + std::size_t(info.next_scanline) * kW * components);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(dest.data), dest.size);
    std::free(dest.data);
    return out;
}

// CMYK as an Adobe file stores it (255 is no ink): C, M, Y the ramps and K a ramp of its own; the
// decoder gives R = C K / 255 and so on.
int cmyk_k(std::uint32_t x, std::uint32_t y) { return 255 - 2 * int(x) - 3 * int(y); }
std::string cmyk_jpeg() {
    std::vector<std::uint8_t> samples;
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            for (int c = 0; c < 3; ++c) samples.push_back(std::uint8_t(ramp(x, y, c)));
            samples.push_back(std::uint8_t(cmyk_k(x, y)));
        }
    }
    return jpeg_of(samples, 4, false);
}
Image cmyk_image() {
    Image image = made(Layout::Rgb8);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            for (int c = 0; c < 3; ++c) px(image, x, y)[c] = std::uint8_t(ramp(x, y, c) * cmyk_k(x, y) / 255);
        }
    }
    return image;
}

std::string gif_with_transparent_index() {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out,
                                [](GifFileType* g, const GifByteType* data, int n) {
                                    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), std::size_t(n));
                                    return n;
                                },
                                &error);
    EGifSetGifVersion(gif, true);
    std::vector<GifColorType> colours(128);
    for (std::uint32_t i = 0; i < kPaletteSize; ++i) {
        const auto c = palette_colour(i);
        colours[i] = {c[0], c[1], c[2]};
    }
    ColorMapObject* map = GifMakeMapObject(128, colours.data());
    EGifPutScreenDesc(gif, kW, kH, 7, 0, map);
    const GifByteType control[4] = {1, 0, 0, 0};  // index 0 is transparent
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    EGifPutImageDesc(gif, 0, 0, kW, kH, false, nullptr);
    std::vector<GifPixelType> line(kW);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) line[x] = GifPixelType(palette_index(x, y));
        EGifPutLine(gif, line.data(), kW);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}
// The palette image with index 0 transparent (black, as the decoder leaves it) and the rest opaque.
Image gif_image() {
    Image image = from_palette(true);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            std::uint8_t* p = px(image, x, y);
            if (palette_index(x, y) == 0) std::fill(p, p + 4, 0);
            else p[3] = 255;
        }
    }
    return image;
}

std::string webp_of(const Image& image, bool lossless) {
    std::uint8_t* out = nullptr;
    const int stride = int(image.row_bytes());
    const std::size_t size = lossless ? WebPEncodeLosslessRGBA(image.samples.data(), kW, kH, stride, &out)
                                      : WebPEncodeRGB(image.samples.data(), kW, kH, stride, 95, &out);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return bytes;
}

std::string pnm_of(const std::string& header, const Image& image) {
    std::string out = header;
    if (bytes_per_sample(image.layout) == 1) return out.append(image.samples.begin(), image.samples.end());
    for (std::size_t i = 0; i < image.samples.size() / 2; ++i) put_be16(out, sample16(image, i));
    return out;
}
// A bitmap of stripes; PBM's 1 is black.
bool pbm_black(std::uint32_t x, std::uint32_t y) { return (x / 3 + y / 2) % 2 == 1; }
std::string pbm() {
    std::string out = fmt::format("P4\n{} {}\n", kW, kH);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; x += 8) {
            int byte = 0;
            for (std::uint32_t i = 0; i < 8; ++i) byte = byte << 1 | (pbm_black(x + i, y) ? 1 : 0);
            out += char(byte);
        }
    }
    return out;
}
Image pbm_image() {
    Image image = made(Layout::Grey8);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) *px(image, x, y) = pbm_black(x, y) ? 0 : 255;
    }
    return image;
}

// A TIFF through libtiff, in strips of two rows, interleaved or one plane per sample.
std::string tiff_of(const fs::path& path, const Image& image, bool planar) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    const int n = channels(image.layout);
    const std::size_t sample = std::size_t(bytes_per_sample(image.layout));
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, n);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, int(sample * 8));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, n <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2);
    if (has_alpha(image.layout)) {
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::vector<std::uint8_t> row(kW * sample * n);
    for (int s = 0; s < (planar ? n : 1); ++s) {
        for (std::uint32_t y = 0; y < kH; ++y) {
            const std::uint8_t* from = image.samples.data() + y * image.row_bytes();
            if (!planar) {
                std::memcpy(row.data(), from, image.row_bytes());
            } else {
                for (std::uint32_t x = 0; x < kW; ++x) std::memcpy(&row[x * sample], from + (x * n + s) * sample, sample);
            }
            TIFFWriteScanline(tiff, row.data(), y, std::uint16_t(s));
        }
    }
    TIFFClose(tiff);
    return read_bytes(path);
}

std::string palette_tiff(const fs::path& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kH);
    std::vector<std::uint16_t> maps[3] = {std::vector<std::uint16_t>(256), std::vector<std::uint16_t>(256),
                                          std::vector<std::uint16_t>(256)};
    for (std::uint32_t i = 0; i < kPaletteSize; ++i) {
        for (int c = 0; c < 3; ++c) maps[c][i] = std::uint16_t(palette_colour(i)[std::size_t(c)] * 257);
    }
    TIFFSetField(tiff, TIFFTAG_COLORMAP, maps[0].data(), maps[1].data(), maps[2].data());
    std::vector<std::uint8_t> row(kW);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) row[x] = std::uint8_t(palette_index(x, y));
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
    return read_bytes(path);
}
Image opaque(Image image) {
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) px(image, x, y)[3] = 255;
    }
    return image;
}

std::string tga_of(const Image& rgb) {
    std::string out(18, '\0');
    out[2] = 2;  // uncompressed true colour
    out[12] = char(kW), out[14] = char(kH), out[16] = 24, out[17] = 0x20;  // rows top to bottom
    for (std::size_t p = 0; p < std::size_t(kW) * kH; ++p) {
        for (int c : {2, 1, 0}) out += char(rgb.samples[p * 3 + std::size_t(c)]);
    }
    return out;
}

// BITMAPINFOHEADER and bottom-up BGR rows (24 pixels: no padding), `height` as the header says it.
std::string bmp_info_and_rows(const Image& rgb, std::int32_t height) {
    std::string out;
    put_le32(out, 40), put_le32(out, kW), put_le32(out, std::uint32_t(height)), put_le16(out, 1), put_le16(out, 24);
    put_le32(out, 0), put_le32(out, kW * kH * 3), put_le32(out, 2835), put_le32(out, 2835), put_le32(out, 0), put_le32(out, 0);
    for (std::uint32_t y = kH; y-- > 0;) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            for (int c : {2, 1, 0}) out += char(rgb.samples[(std::size_t(y) * kW + x) * 3 + std::size_t(c)]);
        }
    }
    return out;
}
std::string bmp_of(const Image& rgb) {
    const std::string body = bmp_info_and_rows(rgb, kH);
    std::string out = "BM";
    put_le32(out, std::uint32_t(14 + body.size())), put_le32(out, 0), put_le32(out, 54);
    return out + body;
}

// Run-length encoded BMPs of palette indices, bottom-up, each row a literal run of five (an odd
// count, padded) and then runs: RLE8 of the palette image, RLE4 of a diagonal ramp in sixteen steps.
std::uint8_t rle4_index(std::uint32_t x, std::uint32_t y) { return std::uint8_t((x + y) * 15 / (kW - 1 + kH - 1)); }
std::array<std::uint8_t, 3> rle4_colour(std::uint32_t k) {
    return {std::uint8_t(20 + 12 * k), std::uint8_t(30 + 10 * k), std::uint8_t(220 - 12 * k)};
}
std::string bmp_rle(int bits) {
    std::vector<Rgb> palette;
    for (std::uint32_t i = 0; i < (bits == 8 ? kPaletteSize : 16); ++i) {
        const auto c = palette_colour(i);
        palette.push_back(bits == 8 ? Rgb{c[0], c[1], c[2]} : rle4_colour(i));
    }
    std::vector<std::uint8_t> indices;
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) indices.push_back(std::uint8_t(bits == 8 ? palette_index(x, y) : rle4_index(x, y)));
    }
    return bmp_file(kW, kH, bits, bits == 8 ? 1 : 2, palette, rle_codes(kW, kH, bits, indices, false, 5));
}
Image rle4_image() {
    Image image{kW, kH, Layout::Rgb8, {}};
    image.samples.resize(std::size_t(kW) * kH * 3);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) std::memcpy(px(image, x, y), rle4_colour(rle4_index(x, y)).data(), 3);
    }
    return image;
}

// Rows stored top first (a negative height), as screen-capture programs write them: 24-bit and 8-bit
// with its colour table under the 40-byte header, 32-bit with BITMAPV5's colour masks and alpha.
std::string top_down_bmp(int bits) {
    const Image rgba = made(Layout::Rgba8);
    std::string rows;  // 24 pixels a row: no padding at any of the depths
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            const std::uint8_t* p = &rgba.samples[(std::size_t(y) * kW + x) * 4];
            if (bits == 8) {
                rows += char(palette_index(x, y));
                continue;
            }
            rows += char(p[2]), rows += char(p[1]), rows += char(p[0]);
            if (bits == 32) rows += char(p[3]);
        }
    }
    std::vector<Rgb> palette;
    for (std::uint32_t i = 0; bits == 8 && i < kPaletteSize; ++i) {
        const auto c = palette_colour(i);
        palette.push_back({c[0], c[1], c[2]});
    }
    if (bits != 32) return bmp_file(kW, -std::int32_t(kH), bits, 0, palette, rows);
    constexpr std::uint32_t kV5 = 124, kBitfields = 3;
    std::string out = "BM";
    put_le32(out, 14 + kV5 + std::uint32_t(rows.size())), put_le32(out, 0), put_le32(out, 14 + kV5);
    put_le32(out, kV5), put_le32(out, kW), put_le32(out, std::uint32_t(-std::int32_t(kH))), put_le16(out, 1), put_le16(out, 32);
    put_le32(out, kBitfields), put_le32(out, std::uint32_t(rows.size())), put_le32(out, 2835), put_le32(out, 2835);
    put_le32(out, 0), put_le32(out, 0);
    for (std::uint32_t mask : {0x00ff0000u, 0x0000ff00u, 0x000000ffu, 0xff000000u}) put_le32(out, mask);
    put_le32(out, 0x73524742);                         // 'sRGB'
    for (int i = 0; i < 9 + 3; ++i) put_le32(out, 0);  // endpoints and gamma, unused for sRGB
    put_le32(out, 4), put_le32(out, 0), put_le32(out, 0), put_le32(out, 0);  // intent: pictures; no profile
    return out + rows;
}

// An RGBA image with every colour inverted and its alpha kept.
Image inverted(Image image) {
    for (std::size_t i = 0; i < image.samples.size(); ++i) {
        if (i % 4 != 3) image.samples[i] = std::uint8_t(255 - image.samples[i]);
    }
    return image;
}

// `frames` (all of one size) as an animation through libwebp's animation encoder, lossless or lossy
// at quality 95.
std::string animated_webp(const std::vector<Image>& frames, bool lossless) {
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(int(frames[0].width), int(frames[0].height), &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = lossless;
    config.quality = 95;
    int timestamp = 0;
    for (const Image& frame : frames) {
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.use_argb = 1;
        picture.width = int(frame.width), picture.height = int(frame.height);
        WebPPictureImportRGBA(&picture, frame.samples.data(), int(frame.row_bytes()));
        EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, timestamp, &config)) << WebPAnimEncoderGetError(encoder);
        WebPPictureFree(&picture);
        timestamp += 100;
    }
    WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr);
    WebPData data;
    WebPDataInit(&data);
    EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data)) << WebPAnimEncoderGetError(encoder);
    std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return out;
}
// The ramps with alpha, then the same inverted: a decoder that gave the last frame, or blended the
// two, lies far off the first.
std::string two_frame_webp(bool lossless) {
    return animated_webp({made(Layout::Rgba8), inverted(made(Layout::Rgba8))}, lossless);
}

std::string ico_of(const std::string& entry, int bits) {
    std::string out;
    put_le16(out, 0), put_le16(out, 1), put_le16(out, 1);
    out += char(kW), out += char(kH), out += '\0', out += '\0';
    put_le16(out, 1), put_le16(out, std::uint32_t(bits)), put_le32(out, std::uint32_t(entry.size())), put_le32(out, 22);
    return out + entry;
}
bool masked(std::uint32_t x, std::uint32_t y) { return (x + y) % 7 == 0; }
// A 24-bit bitmap entry with its AND mask (a set bit is transparent), rows bottom up.
std::string ico_bmp() {
    std::string entry = bmp_info_and_rows(made(Layout::Rgb8), 2 * kH);
    for (std::uint32_t y = kH; y-- > 0;) {
        std::uint32_t bits = 0;
        for (std::uint32_t x = 0; x < kW; ++x) bits |= masked(x, y) ? 0x80000000u >> x : 0;
        put_be32(entry, bits);
    }
    return ico_of(entry, 24);
}
Image ico_bmp_image() {
    Image image = to_rgba8(made(Layout::Rgb8));
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) px(image, x, y)[3] = masked(x, y) ? 0 : 255;
    }
    return image;
}

std::string dds_header(std::uint32_t pixel_flags, const char* four_cc, std::uint32_t bits, std::uint32_t pitch) {
    std::string out = "DDS ";
    put_le32(out, 124), put_le32(out, 0x1 | 0x2 | 0x4 | 0x1000), put_le32(out, kH), put_le32(out, kW), put_le32(out, pitch);
    for (int i = 0; i < 13; ++i) put_le32(out, 0);  // depth, mip count, reserved
    put_le32(out, 32), put_le32(out, pixel_flags);
    out += four_cc ? std::string(four_cc, 4) : std::string(4, '\0');
    put_le32(out, bits);
    for (std::uint32_t mask : {0x00ff0000u, 0x0000ff00u, 0x000000ffu, 0xff000000u}) put_le32(out, four_cc ? 0 : mask);
    put_le32(out, 0x1000);
    for (int i = 0; i < 4; ++i) put_le32(out, 0);
    return out;
}
std::string dds_uncompressed() {
    const Image rgba = made(Layout::Rgba8);
    std::string out = dds_header(0x40 | 0x1, nullptr, 32, kW * 4);
    for (std::size_t p = 0; p < std::size_t(kW) * kH; ++p) {
        for (int c : {2, 1, 0, 3}) out += char(rgba.samples[p * 4 + std::size_t(c)]);
    }
    return out;
}
// BC1 blocks of one colour each (every index 0), the ramps at the block's corner in RGB 5:6:5.
std::uint16_t block_colour(std::uint32_t bx, std::uint32_t by) {
    const std::uint32_t x = bx * 4, y = by * 4;
    return std::uint16_t((ramp(x, y, 0) >> 3) << 11 | (ramp(x, y, 1) >> 2) << 5 | (ramp(x, y, 2) >> 3));
}
std::string dds_bc1() {
    std::string out = dds_header(0x4, "DXT1", 0, 6 * 5 * 8);
    for (std::uint32_t by = 0; by < 5; ++by) {
        for (std::uint32_t bx = 0; bx < 6; ++bx) put_le16(out, block_colour(bx, by)), put_le16(out, 0), put_le32(out, 0);
    }
    return out;
}
Image bc1_image() {
    Image image = made(Layout::Rgba8);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            const std::uint16_t c = block_colour(x / 4, y / 4);
            const int r = c >> 11, g = c >> 5 & 63, b = c & 31;
            std::uint8_t* p = px(image, x, y);
            p[0] = std::uint8_t(r << 3 | r >> 2), p[1] = std::uint8_t(g << 2 | g >> 4), p[2] = std::uint8_t(b << 3 | b >> 2);
            p[3] = 255;
        }
    }
    return image;
}

// Radiance RGBE, flat (not run-length) pixels with exponent 128: each value is its mantissa / 256.
std::string hdr() {
    const Image rgb = made(Layout::Rgb8);
    std::string out = fmt::format("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y {} +X {}\n", kH, kW);
    for (std::size_t p = 0; p < std::size_t(kW) * kH; ++p) {
        for (int c = 0; c < 3; ++c) out += char(rgb.samples[p * 3 + std::size_t(c)]);
        out += char(128);
    }
    return out;
}
// The same pixels with every scanline run-length encoded.
std::string hdr_rle() {
    const Image rgb = made(Layout::Rgb8);
    std::vector<std::array<std::uint8_t, 4>> rgbe;
    for (std::size_t p = 0; p < std::size_t(kW) * kH; ++p) {
        rgbe.push_back({rgb.samples[p * 3], rgb.samples[p * 3 + 1], rgb.samples[p * 3 + 2], 128});
    }
    return radiance_rle(kW, kH, rgbe);
}
Image hdr_image() {
    const Image rgb = made(Layout::Rgb8);
    Image image{kW, kH, Layout::Rgb32F, {}};
    image.samples.resize(std::size_t(kW) * kH * 12);
    for (std::size_t i = 0; i < rgb.samples.size(); ++i) {
        const float f = float(rgb.samples[i]) / 256.0f;
        std::memcpy(&image.samples[i * 4], &f, 4);
    }
    return image;
}

// OpenEXR through the library: half samples of the float ramps (what the image then holds).
std::string exr_of(const fs::path& path, Image& floats) {
    const bool alpha = has_alpha(floats.layout);
    std::vector<Imf::Rgba> pixels(std::size_t(kW) * kH);
    for (std::size_t p = 0; p < pixels.size(); ++p) {
        float* f = reinterpret_cast<float*>(&floats.samples[p * (alpha ? 16 : 12)]);
        for (int c = 0; c < (alpha ? 4 : 3); ++c) f[c] = float(half(f[c]));
        pixels[p] = Imf::Rgba(f[0], f[1], f[2], alpha ? f[3] : 1.0f);
    }
    {
        Imf::RgbaOutputFile file(path.c_str(), int(kW), int(kH), alpha ? Imf::WRITE_RGBA : Imf::WRITE_RGB);
        file.setFrameBuffer(pixels.data(), 1, kW);
        file.writePixels(int(kH));
    }
    return read_bytes(path);
}

// The same, tiled through the library: one tile the whole image, or tiles of 8 x 8.
std::string tiled_exr_of(const fs::path& path, Image& floats, std::uint32_t tile, Imf::Compression compression) {
    const bool alpha = has_alpha(floats.layout);
    const std::size_t n = alpha ? 4 : 3;
    const bool written = test_support::tiled_openexr(
        path.string(), kW, kH, tile ? tile : kW, tile ? tile : kH, compression, alpha, [&](std::uint32_t x, std::uint32_t y) {
            float* f = reinterpret_cast<float*>(&floats.samples[(std::size_t(y) * kW + x) * n * 4]);
            for (std::size_t c = 0; c < n; ++c) f[c] = float(half(f[c]));
            return Imf::Rgba(f[0], f[1], f[2], alpha ? f[3] : 1.0f);
        });
    EXPECT_TRUE(written);
    return read_bytes(path);
}

// A lossy image whose alpha is the green of a lossless stream with red and blue of their own.
std::string webp_alpha_in_colour_stream(const Image& rgba) {
    std::vector<std::uint8_t> rgb, stream;
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            const std::uint8_t* p = &rgba.samples[(std::size_t(y) * kW + x) * 4];
            rgb.insert(rgb.end(), p, p + 3);
            stream.insert(stream.end(), {std::uint8_t(10 * x), p[3], std::uint8_t(13 * y)});
        }
    }
    const auto lossy = test_support::lossy_webp(rgb, kW, kH, 3, 95);
    const auto lossless = test_support::lossless_webp(stream, kW, kH);
    EXPECT_TRUE(lossy && lossless);
    const auto webp = test_support::webp_alpha_from_green(lossy.value_or(""), lossless.value_or(""), kW, kH);
    EXPECT_TRUE(webp);
    return webp.value_or("");
}

std::string farbfeld(const Image& rgba16) {
    std::string out = "farbfeld";
    put_be32(out, kW), put_be32(out, kH);
    for (std::size_t i = 0; i < rgba16.samples.size() / 2; ++i) put_be16(out, sample16(rgba16, i));
    return out;
}

// QOI of whole-pixel operations only.
std::string qoi(const Image& image) {
    const int n = channels(image.layout);
    std::string out = "qoif";
    put_be32(out, kW), put_be32(out, kH);
    out += char(n), out += '\0';
    for (std::size_t p = 0; p < std::size_t(kW) * kH; ++p) {
        out += char(n == 4 ? 0xff : 0xfe);
        for (int c = 0; c < n; ++c) out += char(image.samples[p * n + std::size_t(c)]);
    }
    return out + std::string(7, '\0') + "\x01";
}

// ---- the table of forms -------------------------------------------------------------------------

struct Fixture {
    std::string bytes;
    std::string extension;
    Image pixels;          // what the file was made from, as its decoding should give it
    double tolerance = 0;  // how far the decoding may lie from them (8-bit steps): a lossy file's loss
};

using MakeFixture = std::function<Fixture(const fs::path& dir)>;

std::map<std::pair<ImageKind, std::string>, MakeFixture> fixture_table() {
    using enum ImageKind;
    const auto exact = [](std::string bytes, std::string extension, Image pixels) {
        return Fixture{std::move(bytes), std::move(extension), std::move(pixels), 0};
    };
    const auto own = [&](Layout layout, bool interlaced = false) {
        return [=](const fs::path&) { return exact(png_from(made(layout), interlaced), "png", made(layout)); };
    };
    const auto jpeg_rows = [](Layout layout, bool progressive) {
        return [=](const fs::path&) {
            const Image image = made(layout);
            return Fixture{jpeg_of({image.samples.begin(), image.samples.end()}, channels(layout), progressive), "jpg",
                           image, 10};
        };
    };
    return {
        {{Png, "grey"}, own(Layout::Grey8)},
        {{Png, "grey 2-bit"}, [&](const fs::path&) { return exact(grey2_png(), "png", grey2_image()); }},
        {{Png, "grey+alpha"}, own(Layout::GreyA8)},
        {{Png, "palette"}, [&](const fs::path&) { return exact(palette_png(false), "png", from_palette(false)); }},
        {{Png, "palette+tRNS"}, [&](const fs::path&) { return exact(palette_png(true), "png", from_palette(true)); }},
        {{Png, "rgb"}, own(Layout::Rgb8)},
        {{Png, "rgba"}, own(Layout::Rgba8)},
        {{Png, "grey 16-bit"}, own(Layout::Grey16)},
        {{Png, "grey+alpha 16-bit"}, own(Layout::GreyA16)},
        {{Png, "rgb 16-bit"}, own(Layout::Rgb16)},
        {{Png, "rgba 16-bit"}, own(Layout::Rgba16)},
        {{Png, "interlaced"}, own(Layout::Rgba8, true)},
        {{Jpeg, "baseline"}, jpeg_rows(Layout::Rgb8, false)},
        {{Jpeg, "progressive"}, jpeg_rows(Layout::Rgb8, true)},
        {{Jpeg, "grey"}, jpeg_rows(Layout::Grey8, false)},
        {{Jpeg, "cmyk"}, [](const fs::path&) { return Fixture{cmyk_jpeg(), "jpg", cmyk_image(), 10}; }},
        {{Gif, "transparent index"}, [&](const fs::path&) { return exact(gif_with_transparent_index(), "gif", gif_image()); }},
        {{WebP, "lossy"}, [](const fs::path&) { return Fixture{webp_of(made(Layout::Rgb8), false), "webp", made(Layout::Rgb8), 16}; }},
        {{WebP, "lossless alpha"}, [&](const fs::path&) { return exact(webp_of(made(Layout::Rgba8), true), "webp", made(Layout::Rgba8)); }},
        {{WebP, "lossy with alpha"},
         [](const fs::path&) {
             const Image image = made(Layout::Rgba8);
             const auto webp = test_support::lossy_webp({image.samples.begin(), image.samples.end()}, kW, kH, 4, 95);
             EXPECT_TRUE(webp);
             return Fixture{webp.value_or(""), "webp", image, 16};
         }},
        {{WebP, "lossy, alpha in a colour stream"},
         [](const fs::path&) { return Fixture{webp_alpha_in_colour_stream(made(Layout::Rgba8)), "webp", made(Layout::Rgba8), 16}; }},
        {{WebP, "animated, first frame"}, [&](const fs::path&) { return exact(two_frame_webp(true), "webp", made(Layout::Rgba8)); }},
        {{WebP, "animated lossy, first frame"},
         [](const fs::path&) { return Fixture{two_frame_webp(false), "webp", made(Layout::Rgba8), 16}; }},
        {{Pnm, "pbm"}, [&](const fs::path&) { return exact(pbm(), "pbm", pbm_image()); }},
        {{Pnm, "pgm"}, [&](const fs::path&) { return exact(pnm_of(fmt::format("P5\n{} {}\n255\n", kW, kH), made(Layout::Grey8)), "pgm", made(Layout::Grey8)); }},
        {{Pnm, "ppm"}, [&](const fs::path&) { return exact(pnm_of(fmt::format("P6\n{} {}\n255\n", kW, kH), made(Layout::Rgb8)), "ppm", made(Layout::Rgb8)); }},
        {{Pnm, "ppm 16-bit"}, [&](const fs::path&) { return exact(pnm_of(fmt::format("P6\n{} {}\n65535\n", kW, kH), made(Layout::Rgb16)), "ppm", made(Layout::Rgb16)); }},
        {{Pnm, "pam grey+alpha"},
         [&](const fs::path&) {
             const std::string header = fmt::format("P7\nWIDTH {}\nHEIGHT {}\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", kW, kH);
             return exact(pnm_of(header, made(Layout::GreyA8)), "pam", made(Layout::GreyA8));
         }},
        {{Tiff, "grey"}, [&](const fs::path& dir) { return exact(tiff_of(dir / "f.tiff", made(Layout::Grey8), false), "tiff", made(Layout::Grey8)); }},
        {{Tiff, "rgba 16-bit planar"}, [&](const fs::path& dir) { return exact(tiff_of(dir / "f.tiff", made(Layout::Rgba16), true), "tiff", made(Layout::Rgba16)); }},
        {{Tiff, "palette (RGBA reader)"}, [&](const fs::path& dir) { return exact(palette_tiff(dir / "f.tiff"), "tiff", opaque(from_palette(true))); }},
        {{Tiff, "rgb tiled"},
         [&](const fs::path&) {
             const Image image = made(Layout::Rgb8);
             return exact(test_support::tiled_tiff({image.samples.begin(), image.samples.end()}, kW, kH, 16, 16), "tiff", image);
         }},
        {{Tiff, "rgb in one deflate strip"},
         [&](const fs::path& dir) {
             const Image image = made(Layout::Rgb8);
             EXPECT_TRUE(test_support::one_deflate_strip_tiff((dir / "f.tiff").string(), {image.samples.begin(), image.samples.end()}, kW, kH, 6));
             return exact(read_bytes(dir / "f.tiff"), "tiff", image);
         }},
        {{Tga, "rgb"}, [&](const fs::path&) { return exact(tga_of(made(Layout::Rgb8)), "tga", made(Layout::Rgb8)); }},
        {{Dds, "uncompressed"}, [&](const fs::path&) { return exact(dds_uncompressed(), "dds", made(Layout::Rgba8)); }},
        {{Dds, "bc1"}, [&](const fs::path&) { return exact(dds_bc1(), "dds", bc1_image()); }},
        {{Bmp, "rgb"}, [&](const fs::path&) { return exact(bmp_of(made(Layout::Rgb8)), "bmp", made(Layout::Rgb8)); }},
        {{Bmp, "rle8"}, [&](const fs::path&) { return exact(bmp_rle(8), "bmp", from_palette(false)); }},
        {{Bmp, "rle4"}, [&](const fs::path&) { return exact(bmp_rle(4), "bmp", rle4_image()); }},
        {{Bmp, "rgb top-down"}, [&](const fs::path&) { return exact(top_down_bmp(24), "bmp", made(Layout::Rgb8)); }},
        {{Bmp, "palette top-down"}, [&](const fs::path&) { return exact(top_down_bmp(8), "bmp", from_palette(false)); }},
        {{Bmp, "rgba v5 top-down"}, [&](const fs::path&) { return exact(top_down_bmp(32), "bmp", made(Layout::Rgba8)); }},
        {{Ico, "png entry"}, [&](const fs::path&) { return exact(ico_of(png_from(made(Layout::Rgba8)), 32), "ico", made(Layout::Rgba8)); }},
        {{Ico, "bmp entry with mask"}, [&](const fs::path&) { return exact(ico_bmp(), "ico", ico_bmp_image()); }},
        {{Hdr, "rgbe"}, [&](const fs::path&) { return exact(hdr(), "hdr", hdr_image()); }},
        {{Hdr, "rgbe run-length"}, [&](const fs::path&) { return exact(hdr_rle(), "hdr", hdr_image()); }},
        {{OpenExr, "rgb"},
         [&](const fs::path& dir) {
             Image floats = made(Layout::Rgb32F);
             std::string bytes = exr_of(dir / "f.exr", floats);
             return exact(std::move(bytes), "exr", std::move(floats));
         }},
        {{OpenExr, "rgba"},
         [&](const fs::path& dir) {
             Image floats = made(Layout::Rgba32F);
             std::string bytes = exr_of(dir / "f.exr", floats);
             return exact(std::move(bytes), "exr", std::move(floats));
         }},
        {{OpenExr, "rgb in one tile"},
         [&](const fs::path& dir) {
             Image floats = made(Layout::Rgb32F);
             std::string bytes = tiled_exr_of(dir / "f.exr", floats, 0, Imf::ZIP_COMPRESSION);
             return exact(std::move(bytes), "exr", std::move(floats));
         }},
        {{OpenExr, "rgba tiled"},
         [&](const fs::path& dir) {
             Image floats = made(Layout::Rgba32F);
             std::string bytes = tiled_exr_of(dir / "f.exr", floats, 8, Imf::NO_COMPRESSION);
             return exact(std::move(bytes), "exr", std::move(floats));
         }},
        {{Farbfeld, "rgba 16-bit"}, [&](const fs::path&) { return exact(farbfeld(made(Layout::Rgba16)), "ff", made(Layout::Rgba16)); }},
        {{Qoi, "rgb"}, [&](const fs::path&) { return exact(qoi(made(Layout::Rgb8)), "qoi", made(Layout::Rgb8)); }},
        {{Qoi, "rgba"}, [&](const fs::path&) { return exact(qoi(made(Layout::Rgba8)), "qoi", made(Layout::Rgba8)); }},
    };
}

// ---- reading outputs and comparing pixels -------------------------------------------------------

// Pixel p of any layout as R, G, B, A in 8-bit steps (not rounded; floats clamped to 0..1).
std::array<double, 4> rgba_at(const Image& image, std::size_t p) {
    const int n = channels(image.layout), bps = bytes_per_sample(image.layout);
    double v[4] = {0, 0, 0, 255};
    for (int c = 0; c < n; ++c) {
        const std::size_t i = p * n + std::size_t(c);
        double s;
        if (bps == 1) {
            s = image.samples[i];
        } else if (bps == 2) {
            s = sample16(image, i) / 257.0;
        } else {
            float f;
            std::memcpy(&f, &image.samples[i * 4], 4);
            s = std::clamp(double(f), 0.0, 1.0) * 255.0;
        }
        v[n <= 2 && c == 0 ? 0 : n <= 2 ? 3 : c] = s;
    }
    if (n <= 2) v[1] = v[2] = v[0];
    return {v[0], v[1], v[2], v[3]};
}

struct Difference {
    double largest = 0;
    double mean = 0;
};

// How far `got` lies from `want`: colour weighted by how much of it shows (`want`'s alpha: what a
// fully transparent pixel stores is its encoder's business), alpha when `alpha`.
Difference difference(const Image& got, const Image& want, bool alpha) {
    Difference d;
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t p = 0; p < std::size_t(want.width) * want.height; ++p) {
        const auto g = rgba_at(got, p), w = rgba_at(want, p);
        for (int c = 0; c < 4; ++c) {
            if (c == 3 ? !alpha : w[3] == 0) continue;
            const double e = std::abs(g[std::size_t(c)] - w[std::size_t(c)]) * (c == 3 ? 1.0 : w[3] / 255.0);
            d.largest = std::max(d.largest, e);
            sum += e, ++count;
        }
    }
    d.mean = count ? sum / double(count) : 0;
    return d;
}

Result<Image> read_avif(const std::string& bytes) {
    avifDecoder* decoder = avifDecoderCreate();
    avifImage* image = avifImageCreateEmpty();
    const avifResult read = avifDecoderReadMemory(decoder, image, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    Result<Image> out = fail(fmt::format("AVIF decode: {}", avifResultToString(read)));
    if (read == AVIF_RESULT_OK) {
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image);
        rgb.format = AVIF_RGB_FORMAT_RGBA;
        rgb.depth = 8;
        Image decoded{image->width, image->height, Layout::Rgba8, {}};
        decoded.samples.resize(std::size_t(image->width) * image->height * 4);
        rgb.pixels = decoded.samples.data();
        rgb.rowBytes = image->width * 4;
        const avifResult converted = avifImageYUVToRGB(image, &rgb);
        out = converted == AVIF_RESULT_OK ? Result<Image>(std::move(decoded)) : fail(avifResultToString(converted));
    }
    avifImageDestroy(image);
    avifDecoderDestroy(decoder);
    return out;
}

Result<Image> read_output(const std::string& path) {
    if (path.ends_with(".avif")) return read_avif(read_bytes(path));
    return open_image(path);
}

std::string layout_text(Layout layout) {
    return layout == Layout::Rgb32F ? "Rgb32F" : layout == Layout::Rgba32F ? "Rgba32F" : fmt::format("{}", int(layout));
}
bool is_float(Layout layout) { return bytes_per_sample(layout) == 4; }
std::string png_refusal(Layout layout) {
    return fmt::format("The encoder or decoder for Png does not support the color type `{}`", layout_text(layout));
}

// What a command's output must look like: how close to the reference, and in what layout.
enum class Keeps { Layout, Rgb8, Alpha, Rgba8, Any };
struct Target {
    double largest;  // 8-bit steps, beyond the source file's own loss
    double mean;
    bool alpha;  // whether the output keeps alpha (compared where the source has it)
    Keeps keeps;
};
// Lossless targets may round 16-bit and float samples to 8 bits. The lossy ones lose most at hard
// edges (palette cells, BC1 blocks, a transparent GIF's black) under subsampled chroma; a lost or
// swapped channel, a slipped byte order or a dropped alpha lies off by far more, over most pixels.
constexpr Target kLossless{0.51, 0.51, true, Keeps::Layout};
constexpr Target kJpeg{64, 6, false, Keeps::Rgb8};
constexpr Target kWebp{64, 6, true, Keeps::Alpha};
constexpr Target kWebpLossless{0.51, 0.51, true, Keeps::Alpha};
constexpr Target kAvif{64, 4, true, Keeps::Rgba8};

struct Command {
    std::string name;
    // Runs the command on `source` into `out`; the file it wrote.
    std::function<Result<std::string>(const std::string& source, const std::string& out)> run;
    // The target by the source's form (a resize keeps the source's format), or the command's refusal.
    std::function<std::variant<Target, std::string>(const DecoderForm& form)> expect;
    // The reference pixels after the command's own geometry.
    std::function<Image(const Image& reference)> shape = [](const Image& reference) { return reference; };
    // Run for the first form of each sample depth with and without alpha only: the command sees
    // nothing of the file but the decoded image, the resize rows take the resampler through every
    // layout, and each run scales to a master of 1024 x 1024, which takes a while under the sanitizers.
    bool once_per_depth = false;
};

Result<std::string> path_of(Result<ImageOpResult> result) {
    if (!result) return fail(std::move(result.error()));
    return result->output_path;
}

std::vector<Command> commands() {
    const auto convert = [](std::string format, int quality, bool lossless) {
        return [=](const std::string& source, const std::string& out) {
            return path_of(convert_image({source, out, format, std::uint8_t(quality), lossless}));
        };
    };
    const auto always = [](Target target) {
        return [=](const DecoderForm&) -> std::variant<Target, std::string> { return target; };
    };
    const auto png_unless_float = [](Target target) {
        return [=](const DecoderForm& form) -> std::variant<Target, std::string> {
            if (is_float(form.layout)) return png_refusal(form.layout);
            return target;
        };
    };
    const auto resize = [](std::optional<std::string> format) {
        return [=](const std::string& source, const std::string& out) {
            model::ResizeOptions options;
            options.input = source;
            options.output_dir = out;
            options.mode = "fit";
            options.width = 12, options.height = 12;
            options.format = format;
            options.quality = 90;
            return path_of(resize_image(options));
        };
    };
    const auto resized = [](const Image& reference) { return *resize_lanczos3(reference, 12, 9); };
    return {
        {"convert to png", convert("png", 90, false), png_unless_float(kLossless)},
        {"convert to jpg", convert("jpg", 90, false), always(kJpeg)},
        {"convert to webp", convert("webp", 90, false), always(kWebp)},
        {"convert to lossless webp", convert("webp", 90, true), always(kWebpLossless)},
        {"convert to avif", convert("avif", 90, false), always(kAvif)},
        {"resize in its own format", resize(std::nullopt),
         [](const DecoderForm& form) -> std::variant<Target, std::string> {
             if (form.kind == ImageKind::Jpeg) return kJpeg;
             if (form.kind == ImageKind::WebP) return kWebp;
             if (is_float(form.layout)) return png_refusal(form.layout);
             return kLossless;
         },
         resized},
        {"resize to webp", resize("webp"), always(kWebp), resized},
        {"resize to avif", resize("avif"), always(kAvif), resized},
        {"compress",
         [](const std::string& source, const std::string& out) { return path_of(compress_image({source, out, 90, 2})); },
         [](const DecoderForm& form) -> std::variant<Target, std::string> {
             if (form.kind == ImageKind::Jpeg) return kJpeg;
             if (form.kind == ImageKind::WebP) return kWebp;
             if (form.kind == ImageKind::Png) return Target{0.51, 0.51, true, Keeps::Any};
             // Compression knows a file by its signature alone, which TGA lacks.
             const auto kind = form.kind == ImageKind::Tga ? std::nullopt : std::optional(form.kind);
             return fmt::format("Compression supports PNG, JPEG and WebP (got {}). Use the converter for other formats.",
                                kind_option_text(kind));
         }},
        {"thumbnail",
         [](const std::string& source, const std::string& out) -> Result<std::string> {
             auto uri = make_thumbnail(source, kW);  // the source's own size
             if (!uri) return fail(std::move(uri.error()));
             const std::string prefix = "data:image/png;base64,";
             if (!uri->starts_with(prefix)) return fail("not a PNG data URI: " + uri->substr(0, 40));
             auto png = common::base64_decode(uri->substr(prefix.size()));
             if (!png) return fail("the data URI does not decode");
             const std::string path = out + "/thumbnail.png";
             fs::create_directories(out);
             write_bytes(path, *png);
             return path;
         },
         png_unless_float(kLossless)},
        {"icons",
         [](const std::string& source, const std::string& out) -> Result<std::string> {
             auto icons = generate_icon_sets({source, out, {"favicon"}});
             if (!icons) return fail(std::move(icons.error()));
             return out + "/favicon/favicon-32x32.png";
         },
         // Scaled by way of a 1024-pixel master: close to the centred square scaled at once.
         always({8, 2, true, Keeps::Rgba8}),
         [](const Image& reference) { return *resize_lanczos3(crop(reference, (kW - kH) / 2, 0, kH, kH), 32, 32); },
         true},
    };
}

// `translucent`: whether the source has a pixel that is not opaque (an opaque image's alpha is not
// written).
Layout expected_layout(Keeps keeps, Layout source, bool translucent) {
    switch (keeps) {
        case Keeps::Layout: return source;
        case Keeps::Rgb8: return Layout::Rgb8;
        case Keeps::Alpha: return translucent ? Layout::Rgba8 : Layout::Rgb8;
        default: return Layout::Rgba8;
    }
}

// Every kind the codec layer decodes has forms, and the forms cover every layout a decoder gives.
TEST(DecoderForms, EveryDecodedKindAndLayoutHasAForm) {
    std::set<ImageKind> kinds;
    std::set<Layout> layouts;
    for (const auto& form : decoder_forms()) kinds.insert(form.kind), layouts.insert(form.layout);
    for (const ImageKind kind : all_kinds()) {
        const auto refused = decode_image("", kind);
        const bool decoded = refused || refused.error() != fmt::format("The image format {} is not supported", display_name(kind));
        EXPECT_EQ(kinds.contains(kind), decoded) << display_name(kind);
    }
    EXPECT_EQ(layouts.size(), 10u);
}

// One command on one source: its output, read back, against the reference after the command's
// geometry, or its refusal.
void check_command(const Command& command, const DecoderForm& form, const fs::path& source, const Image& reference,
                   const fs::path& folder) {
    const auto written = command.run(source.string(), (folder / command.name).string());
    const auto expected = command.expect(form);
    if (const auto* refusal = std::get_if<std::string>(&expected)) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), *refusal);
        return;
    }
    ASSERT_TRUE(written) << written.error();
    const Target& target = std::get<Target>(expected);
    auto output = read_output(*written);
    ASSERT_TRUE(output) << output.error();
    const Image want = command.shape(reference);
    ASSERT_EQ(output->width, want.width);
    ASSERT_EQ(output->height, want.height);
    if (target.keeps != Keeps::Any) {
        bool translucent = false;
        for (std::size_t p = 0; p < std::size_t(kW) * kH; ++p) translucent = translucent || rgba_at(reference, p)[3] < 255;
        EXPECT_EQ(output->layout, expected_layout(target.keeps, form.layout, translucent));
    }
    const Difference d = difference(*output, want, target.alpha);
    EXPECT_LE(d.largest, target.largest);
    EXPECT_LE(d.mean, target.mean);
}

// One form: its fixture, decoded as the reference (in the form's layout and within the file's own
// loss of the pixels it was made from), through each command.
void check_form(const DecoderForm& form, const Fixture& fixture, const fs::path& folder, const std::vector<Command>& commands,
                std::map<std::string, std::set<std::pair<int, bool>>>& depths_done) {
    const fs::path source = folder / ("source." + fixture.extension);
    write_bytes(source, fixture.bytes);
    ASSERT_EQ(detect_kind(std::string_view(fixture.bytes).substr(0, 16), fixture.extension), form.kind);
    auto reference = open_image(source.string());
    ASSERT_TRUE(reference) << reference.error();
    ASSERT_EQ(reference->layout, form.layout);
    ASSERT_EQ(reference->width, kW);
    ASSERT_EQ(reference->height, kH);
    EXPECT_LE(difference(*reference, fixture.pixels, true).largest, fixture.tolerance) << "the reference decoding";
    for (const Command& command : commands) {
        SCOPED_TRACE(command.name);
        const auto depth = std::pair(bytes_per_sample(form.layout), has_alpha(form.layout));
        if (command.once_per_depth && !depths_done[command.name].insert(depth).second) continue;
        check_command(command, form, source, *reference, folder);
    }
}

// The table: each decoder form (a form without a fixture fails) through each command.
TEST(DecoderForms, EveryFormThroughEveryCommandThatWritesAnImage) {
    TempDir dir;
    auto fixtures = fixture_table();
    const auto writers = commands();
    std::size_t checked = 0;
    std::map<std::string, std::set<std::pair<int, bool>>> depths_done;
    for (const DecoderForm& form : decoder_forms()) {
        const std::string label = fmt::format("{} {}", display_name(form.kind), form.name);
        SCOPED_TRACE(label);
        const auto found = fixtures.find({form.kind, std::string(form.name)});
        if (found == fixtures.end()) {
            ADD_FAILURE() << "no fixture for the decoder form " << label;
            continue;
        }
        const fs::path folder = dir.path() / fmt::format("form{}", checked++);
        fs::create_directories(folder);
        check_form(form, found->second(folder), folder, writers, depths_done);
        fixtures.erase(found);
    }
    for (const auto& [key, make] : fixtures) ADD_FAILURE() << "a fixture for no decoder form: " << key.second;
}

// ---- admission for what each decoder makes ------------------------------------------------------

// Past the first MiB of a file: what a reading of the file's start alone cannot see.
const std::string kFarPadding(1'100'000, '\x55');

std::string chunk_of(std::string_view type, std::string_view data) {
    std::string body = std::string(type) + std::string(data), out;
    put_be32(out, std::uint32_t(data.size()));
    put_be32(body, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    return out + body;
}

// A TIFF's first directory moved behind the pixels and more than a MiB of other bytes, as tools that
// write the pixels first leave it: the header's offset names the copy.
std::string tiff_directory_far(const std::string& tiff) {
    const auto* p = reinterpret_cast<const unsigned char*>(tiff.data());
    const bool little = tiff[0] == 'I';
    const auto u16 = [&](std::size_t at) { return little ? std::uint32_t(p[at] | p[at + 1] << 8) : std::uint32_t(p[at] << 8 | p[at + 1]); };
    const auto u32 = [&](std::size_t at) {
        return little ? (u16(at) | u16(at + 2) << 16) : (u16(at) << 16 | u16(at + 2));
    };
    const std::uint32_t directory = u32(4);
    const std::size_t length = 2 + 12 * std::size_t(u16(directory)) + 4;
    std::string out = tiff + kFarPadding;
    const std::uint32_t moved = std::uint32_t(out.size());
    out += tiff.substr(directory, length);
    for (int i = 0; i < 4; ++i) out[4 + std::size_t(i)] = char(little ? moved >> (8 * i) : moved >> (24 - 8 * i));
    return out;
}

// How each kind's header is put past what a reading of the file's start sees, or made to say less
// than the decoder makes; none where the format keeps the size at a fixed place in its first bytes.
struct Hidden {
    std::string bytes;
    std::optional<std::string> refusal = std::nullopt;  // the decoder's text, where the file is refused
};
using Hide = std::function<std::optional<Hidden>(const std::string&)>;

std::map<ImageKind, Hide> hiding_table() {
    using enum ImageKind;
    const Hide fixed = [](const std::string&) { return std::nullopt; };
    return {
        // A large private chunk after the header: a palette's transparency comes after it.
        {Png, [](const std::string& png) { return Hidden{png.substr(0, 33) + chunk_of("prIv", kFarPadding) + png.substr(33)}; }},
        // More than a MiB of APP15 segments before the frame header, as phones store depth maps.
        {Jpeg, [](const std::string& jpeg) { return Hidden{test_support::jpeg_with_segments_before_frame(jpeg, kFarPadding.size())}; }},
        {Tiff, [](const std::string& tiff) { return Hidden{tiff_directory_far(tiff)}; }},
        // A comment of more than a MiB in the header.
        {Pnm, [](const std::string& pnm) { return Hidden{pnm.substr(0, 3) + "#" + kFarPadding + "\n" + pnm.substr(3)}; }},
        // The entry past a MiB of padding, its directory saying 8x8.
        {Ico,
         [](const std::string& ico) {
             std::string out = ico.substr(0, 22) + kFarPadding + ico.substr(22);
             out[6] = out[7] = 8;
             const std::uint32_t offset = 22 + std::uint32_t(kFarPadding.size());
             for (int i = 0; i < 4; ++i) out[18 + std::size_t(i)] = char(offset >> (8 * i));
             return Hidden{out, fmt::format("the entry holds an image of {}x{} pixels where the directory says 8x8", kW, kH)};
         }},
        {Gif, fixed}, {WebP, fixed}, {Tga, fixed}, {Dds, fixed}, {Bmp, fixed}, {Hdr, fixed}, {OpenExr, fixed},
        {Farbfeld, fixed}, {Qoi, fixed},
    };
}

// One file through its admission and its decoding: a job is sized for exactly what the decoder
// makes, and its decoding takes no room beyond what the job was admitted for. A file its size reader
// refuses is refused at its admission, with the text its decoding would give.
void check_admission(const fs::path& source, const std::optional<std::string>& refusal) {
    ScopedImageBudget budget(256ull << 20);
    ImageAccountScope account;
    (void)restart_image_budget_peak();
    const auto admitted_job = admit_image_file(ImageWork::Convert, source.string(), ImageCodec::Png);
    if (refusal && !admitted_job) {
        EXPECT_NE(admitted_job.error().find(*refusal), std::string::npos) << admitted_job.error();
        EXPECT_EQ(admitted_job.error(), open_image(source.string()).error());
        return;
    }
    ASSERT_TRUE(admitted_job) << admitted_job.error();
    const std::uint64_t admitted = image_budget_use().committed;
    EXPECT_GT(admitted, 0u) << "the job was not admitted for any memory";
    auto decoded = open_image(source.string());
    if (refusal) {
        ASSERT_FALSE(decoded);
        EXPECT_NE(decoded.error().find(*refusal), std::string::npos) << decoded.error();
        return;
    }
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_LE(restart_image_budget_peak(), admitted) << "decoded past its admission";
    const auto job = image_job_for(ImageWork::Convert, source.string(), ImageCodec::Png);
    ASSERT_TRUE(job) << "no size from the header";
    EXPECT_EQ(job->width, decoded->width);
    EXPECT_EQ(job->height, decoded->height);
    EXPECT_GE(job->bytes_per_pixel, bytes_per_pixel(decoded->layout));
}

// The fixture of `form`, made in `folder`; none (and a failure) where the table has none.
std::optional<Fixture> fixture_in(const std::map<std::pair<ImageKind, std::string>, MakeFixture>& fixtures,
                                  const DecoderForm& form, const fs::path& folder) {
    const auto found = fixtures.find({form.kind, std::string(form.name)});
    if (found == fixtures.end()) {
        ADD_FAILURE() << "no fixture for the decoder form";
        return std::nullopt;
    }
    fs::create_directories(folder);
    return found->second(folder);
}

// The table: each decoder form as written and with its header hidden (a kind without a row fails).
TEST(DecoderForms, EveryFormIsAdmittedForWhatItDecodesEvenWithItsHeaderFarIn) {
    TempDir dir;
    const auto fixtures = fixture_table();
    const auto hiding = hiding_table();
    std::set<ImageKind> hidden_kinds;
    std::size_t n = 0;
    for (const DecoderForm& form : decoder_forms()) {
        SCOPED_TRACE(fmt::format("{} {}", display_name(form.kind), form.name));
        const fs::path folder = dir.path() / fmt::format("admitted{}", n++);
        const auto made = fixture_in(fixtures, form, folder);
        if (!made) continue;
        const Fixture& fixture = *made;
        const fs::path plain = folder / ("plain." + fixture.extension);
        write_bytes(plain, fixture.bytes);
        check_admission(plain, std::nullopt);
        const auto hide = hiding.find(form.kind);
        if (hide == hiding.end()) {
            ADD_FAILURE() << "no way to hide the header of " << display_name(form.kind);
            continue;
        }
        const auto hidden = hide->second(fixture.bytes);
        if (!hidden) continue;
        hidden_kinds.insert(form.kind);
        const fs::path far = folder / ("far." + fixture.extension);
        write_bytes(far, hidden->bytes);
        SCOPED_TRACE("header far in");
        check_admission(far, hidden->refusal);
    }
    EXPECT_EQ(hidden_kinds, (std::set<ImageKind>{ImageKind::Png, ImageKind::Jpeg, ImageKind::Tiff, ImageKind::Pnm, ImageKind::Ico}));
}

// The bytes libtiff finds stored for the first strip of a TIFF.
std::uint64_t first_strip_stored(const fs::path& dir, const std::string& tiff) {
    write_bytes(dir / "stored.tiff", tiff);
    TIFF* file = TIFFOpen((dir / "stored.tiff").c_str(), "r");
    if (!file) return 0;
    const std::uint64_t stored = TIFFGetStrileByteCount(file, 0);
    TIFFClose(file);
    return stored;
}

// What each form's decoder makes beside the image, as its size reader answers it: libjpeg keeps
// every coefficient of a progressive file (2 bytes a sample, each component's blocks padded to its
// sampling factors: 4:2:0 here), libwebp decodes a lossless file into ARGB words of its own with 17
// rows of output beside them, and a lossy file's alpha into a plane of a byte a pixel, through ARGB
// words of the plane where the alpha is stored losslessly (its colours too many to pack), libtiff
// reads the largest strip or tile's stored bytes whole (strips of two rows here, one strip of every
// row deflated) beside a tile's buffer of its own or the RGBA reader's whole strip, OpenEXR's tiled
// reader holds a tile's stored bytes, its decompressor's two buffers of the tile (ZIP; none for a file
// stored as it is) and each tile's offset, and an animation is composed on two canvases of its
// decoder's beside a third for its frame's own decoding, after its demuxer's record of every frame (at
// most 3 bytes a file byte). Any other form decodes into the image a few rows at a time.
TEST(DecoderForms, EachSizeReaderAnswersWhatItsDecoderMakesBesideTheImage) {
    TempDir dir;
    const auto fixtures = fixture_table();
    const auto blocks = [](std::uint64_t n, std::uint64_t per) { return (n + per - 1) / per; };
    const std::uint64_t luma = blocks(kW, 16) * 2 * blocks(kH, 16) * 2, chroma = blocks(kW, 16) * blocks(kH, 16);
    const std::uint64_t pixels = std::uint64_t(kW) * kH;
    const std::uint64_t lossy_alpha = pixels + 4 * (pixels + 17 * kW);
    const std::uint64_t exr_tile = pixels * 3 * 2;  // R, G and B as halves
    std::map<std::string, std::uint64_t> working = {
        {"Jpeg progressive", (luma + 2 * chroma) * 128},
        {"WebP lossless alpha", 4 * (pixels + 17 * kW)},
        {"WebP lossy, alpha in a colour stream", lossy_alpha},
        {"Tiff grey", 2 * kW},
        {"Tiff rgba 16-bit planar", 2 * kW * 2},
        {"Tiff rgb tiled", 2 * 16 * 16 * 3},
        {"Tiff palette (RGBA reader)", 2 * pixels},
        {"OpenExr rgb in one tile", 0},  // its stored bytes no more than its file, as read below
        {"OpenExr rgba tiled", 8 * 8 * 4 * 2 + 8 * blocks(kW, 8) * blocks(kH, 8)},
    };
    std::size_t n = 0, counted = 0, animations = 0;
    for (const DecoderForm& form : decoder_forms()) {
        const std::string label = fmt::format("{} {}", display_name(form.kind), form.name);
        SCOPED_TRACE(label);
        const auto made = fixture_in(fixtures, form, dir.path() / fmt::format("working{}", n++));
        if (!made) continue;
        const auto dims = read_dimensions(made->bytes, form.kind);
        ASSERT_TRUE(dims) << dims.error();
        if (label == "WebP lossy with alpha") {
            // The encoder filters the alpha before it stores it, and packs it as few colours as the
            // filtered plane holds: counted between the tightest packing and none.
            EXPECT_GE(dims->working_bytes, pixels + 4 * (blocks(kW, 8) * kH + 17 * kW));
            EXPECT_LE(dims->working_bytes, lossy_alpha);
            continue;
        }
        if (label.starts_with("WebP animated")) {
            EXPECT_EQ(dims->working_bytes, 3 * std::uint64_t(kW) * kH * 4 + 3 * made->bytes.size());
            ++animations;
            continue;
        }
        if (label == "Tiff rgb in one deflate strip") working[label] = first_strip_stored(dir.path(), made->bytes);
        if (label == "OpenExr rgb in one tile") working[label] = std::min<std::uint64_t>(exr_tile, made->bytes.size()) + 2 * exr_tile + 8;
        const auto expected = working.find(label);
        EXPECT_EQ(dims->working_bytes, expected == working.end() ? 0 : expected->second);
        counted += expected != working.end();
    }
    EXPECT_EQ(counted, working.size());
    EXPECT_EQ(animations, 2u);
}

// Large forms whose decoders make as much as their image again beside it, or more: a lossy WebP
// whose alpha is a lossless stream with colours of its own (the alpha plane, and the stream's ARGB
// image), a TIFF of noise in one deflate strip (its stored bytes, read whole before its first row), an
// OpenEXR whose one tile is the whole image (the tile's stored bytes and its decompressor's buffers;
// read through the scanline interface, a row of tiles as floats besides) and the same in tiles of 64 x
// 64, and a CMYK JPEG (made RGB row by row). The process's peak over each decoding, from the file in
// memory, lies within the image and what the reader counts beside it, and above the image and half of
// that (the count is what the decoder makes, not a bound far above it).
TEST(DecoderForms, ALargeImageDecodesWithinWhatItsSizeReaderCounts) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        ImageKind kind;
    };
    std::vector<Case> cases;
    {
        constexpr std::uint32_t kSide = 2000;
        const auto rgb = test_support::gradient_rgb(kSide, kSide);
        const auto lossy = test_support::lossy_webp(rgb, kSide, kSide, 3, 50);
        const auto stream = test_support::lossless_webp(rgb, kSide, kSide);
        ASSERT_TRUE(lossy && stream);
        const auto webp = test_support::webp_alpha_from_green(*lossy, *stream, kSide, kSide);
        ASSERT_TRUE(webp);
        cases.push_back({"webp, alpha in a colour stream", *webp, ImageKind::WebP});
        const fs::path tiff = dir.path() / "strip.tiff";
        ASSERT_TRUE(test_support::one_deflate_strip_tiff(tiff.string(), test_support::noise_rgb(kSide, kSide), kSide, kSide));
        cases.push_back({"tiff of one deflate strip", read_bytes(tiff), ImageKind::Tiff});
        std::vector<std::uint8_t> cmyk(std::size_t(kSide) * kSide * 4);
        for (std::size_t i = 0; i < cmyk.size(); ++i) cmyk[i] = std::uint8_t(i % 4 == 3 ? 200 : (i / 4) % 251);
        const auto jpeg = test_support::cmyk_jpeg(cmyk, kSide, kSide);
        ASSERT_TRUE(jpeg);
        cases.push_back({"cmyk jpeg", *jpeg, ImageKind::Jpeg});
    }
    for (const std::uint32_t tile : {1500u, 64u}) {
        const fs::path exr = dir.path() / fmt::format("tiles-{}.exr", tile);
        ASSERT_TRUE(test_support::tiled_openexr(exr.string(), 1500, 1500, tile, tile, Imf::ZIP_COMPRESSION, false,
                                                [](std::uint32_t x, std::uint32_t y) {
                                                    return Imf::Rgba(float(x % 256) / 255, float(y % 256) / 255, 0.5f);
                                                }));
        cases.push_back({fmt::format("openexr in tiles of {}", tile), read_bytes(exr), ImageKind::OpenExr});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dims = read_dimensions(c.bytes, c.kind);
        ASSERT_TRUE(dims) << dims.error();
        // What the earlier cases freed goes back first, so that the decoding's buffers are new pages
        // the peak counts, not freed ones still resident.
        corvexa::os::give_back_free_heap();
        ASSERT_TRUE(test_support::reset_peak_memory());
        const std::uint64_t before = test_support::resident_memory_bytes();
        const auto decoded = decode_image(c.bytes, c.kind);
        const std::uint64_t peak = test_support::peak_memory_bytes() - before;
        ASSERT_TRUE(decoded) << decoded.error();
        const std::uint64_t image = decoded->samples.size();
        std::cout << fmt::format("{}: image {} MiB, counted beside it {} MiB, decoding's peak {} MiB\n", c.name, image >> 20,
                                 dims->working_bytes >> 20, peak >> 20);
        EXPECT_LE(peak, image + dims->working_bytes + image / 10 + (8u << 20));
        // Less a page range the sanitizer's allocator may hand back to the system meanwhile.
        EXPECT_GE(peak + (1u << 20), image + dims->working_bytes / 2);
    }
}

// ---- every format of the table, with a header that lies and cut in half ------------------------

// Every kind has its row in the table of formats, and a kind that decodes has its size reader too.
TEST(FormatTable, EveryKindHasItsRowAndEveryDecodedKindItsSizeReader) {
    std::set<ImageKind> rows;
    for (const ImageFormat& format : image_formats()) {
        EXPECT_TRUE(rows.insert(format.kind).second) << "two rows for " << display_name(format.kind);
        EXPECT_EQ(bool(format.decode), bool(format.size)) << display_name(format.kind);
    }
    std::set<ImageKind> forms;
    for (const DecoderForm& form : decoder_forms()) forms.insert(form.kind);
    for (const ImageKind kind : all_kinds()) {
        EXPECT_TRUE(rows.contains(kind)) << "no row for " << display_name(kind);
        EXPECT_EQ(bool(image_format(kind).decode), forms.contains(kind)) << display_name(kind);
    }
}

std::uint32_t get_le32(const std::string& b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
void set_le(std::string& b, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + std::size_t(i)] = char(v >> (8 * i));
}
void set_be32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = char(v >> (24 - 8 * i));
}
// A PNG's header chunk (at `at`) saying `width`, its CRC made again so that only the size lies.
void lie_png_width(std::string& b, std::size_t at, std::uint32_t width) {
    set_be32(b, at + 8, width);
    set_be32(b, at + 17, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(b.data() + at + 4), 17)));
}
void replace_first(std::string& b, std::string_view what, std::string_view with) {
    const std::size_t at = b.find(what);
    ASSERT_NE(at, std::string::npos) << what;
    b.replace(at, what.size(), with);
}

constexpr std::uint32_t kLieW = kW * 100;

// How each kind's header is made to say a size of 2400 pixels wide that its data does not hold.
using Lie = std::function<void(std::string& bytes)>;
std::map<ImageKind, Lie> lying_table() {
    using enum ImageKind;
    return {
        {Png, [](std::string& b) { lie_png_width(b, 8, kLieW); }},
        {Jpeg,
         [](std::string& b) {
             std::size_t at = 2;
             while (!(b[at + 1] >= '\xc0' && b[at + 1] <= '\xc2')) at += 2 + (std::uint8_t(b[at + 2]) << 8 | std::uint8_t(b[at + 3]));
             b[at + 7] = char(kLieW >> 8), b[at + 8] = char(kLieW & 0xff);
         }},
        {Gif, [](std::string& b) { set_le(b, 6, kLieW, 2); }},
        {WebP,
         [](std::string& b) {
             if (b.substr(12, 4) == "VP8X") set_le(b, 24, kLieW - 1, 3);  // the canvas: 24 bits of width - 1
             else if (b.substr(12, 4) == "VP8 ") set_le(b, 26, kLieW, 2);
             else b[21] = char(0xff), b[22] = char(b[22] | 0x3f);  // VP8L: 14 bits of width - 1
         }},
        {Pnm,
         [](std::string& b) {
             if (b[1] == '7') replace_first(b, "WIDTH 24", "WIDTH 2400");
             else replace_first(b, "24 17", "2400 17");
         }},
        {Tiff,
         [](std::string& b) {
             ASSERT_EQ(b[0], 'I');
             const std::size_t directory = get_le32(b, 4);
             const std::size_t entries = std::uint8_t(b[directory]) | std::uint8_t(b[directory + 1]) << 8;
             for (std::size_t e = 0; e < entries; ++e) {
                 const std::size_t at = directory + 2 + 12 * e;
                 if (get_le32(b, at) % 65536 == 256) set_le(b, at + 8, kLieW, 4);
             }
         }},
        {Tga, [](std::string& b) { set_le(b, 12, kLieW, 2); }},
        {Dds, [](std::string& b) { set_le(b, 16, kLieW, 4); }},
        {Bmp, [](std::string& b) { set_le(b, 18, kLieW, 4); }},
        // The entry's own header: a PNG's or a bitmap's.
        {Ico,
         [](std::string& b) {
             if (b.substr(23, 3) == "PNG") lie_png_width(b, 22 + 8, kLieW);
             else set_le(b, 22 + 4, kLieW, 4);
         }},
        {Hdr, [](std::string& b) { replace_first(b, "+X 24", "+X 2400"); }},
        {OpenExr,
         [](std::string& b) {
             const std::size_t at = b.find(std::string("dataWindow\0box2i\0", 17));
             ASSERT_NE(at, std::string::npos);
             set_le(b, at + 17 + 4 + 8, kLieW - 1, 4);
         }},
        {Farbfeld, [](std::string& b) { set_be32(b, 8, kLieW); }},
        {Qoi, [](std::string& b) { set_be32(b, 4, kLieW); }},
    };
}

// A file through its admission and its decoding: refused with a text by either, or decoded as it
// was admitted (the size its reader gave, no room beyond its admission).
void check_refused_or_within(const fs::path& source, bool must_refuse) {
    ScopedImageBudget budget(256ull << 20);
    ImageAccountScope account;
    (void)restart_image_budget_peak();
    const auto admitted = admit_image_file(ImageWork::Convert, source.string(), ImageCodec::Png);
    if (!admitted) {
        EXPECT_TRUE(admitted.error().starts_with("Cannot ")) << admitted.error();
        return;
    }
    const std::uint64_t room = image_budget_use().committed;
    auto decoded = open_image(source.string());
    if (!decoded) {
        EXPECT_TRUE(decoded.error().starts_with(fmt::format("Cannot decode {}: ", source.string()))) << decoded.error();
        EXPECT_GT(decoded.error().size(), source.string().size() + 16) << "a refusal without a text";
        return;
    }
    EXPECT_FALSE(must_refuse) << "decoded " << decoded->width << "x" << decoded->height;
    EXPECT_LE(restart_image_budget_peak(), room) << "decoded past its admission";
    const auto job = image_job_for(ImageWork::Convert, source.string(), ImageCodec::Png);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->width, decoded->width);
    EXPECT_EQ(job->height, decoded->height);
}

// The table: each decoder form with its header lying about its size (refused, or decoded within what
// it was admitted for) and cut in half (refused with a text). A kind without a lie fails.
TEST(FormatTable, EveryFormWithAHeaderThatLiesOrCutInHalfIsRefusedOrKeptToItsAdmission) {
    TempDir dir;
    const auto fixtures = fixture_table();
    const auto lies = lying_table();
    std::size_t n = 0;
    for (const DecoderForm& form : decoder_forms()) {
        SCOPED_TRACE(fmt::format("{} {}", display_name(form.kind), form.name));
        const fs::path folder = dir.path() / fmt::format("lies{}", n++);
        const auto made = fixture_in(fixtures, form, folder);
        if (!made) continue;
        const Fixture& fixture = *made;
        const auto lie = lies.find(form.kind);
        if (lie == lies.end()) {
            ADD_FAILURE() << "no lying header for " << display_name(form.kind);
            continue;
        }
        std::string lying = fixture.bytes;
        lie->second(lying);
        const fs::path lied = folder / ("lying." + fixture.extension);
        write_bytes(lied, lying);
        {
            SCOPED_TRACE("a header that lies");
            check_refused_or_within(lied, false);
        }
        const fs::path cut = folder / ("cut." + fixture.extension);
        write_bytes(cut, fixture.bytes.substr(0, fixture.bytes.size() / 2));
        SCOPED_TRACE("cut in half");
        check_refused_or_within(cut, true);
    }
}

// ---- animations: the first frame on its canvas ------------------------------------------------

// An animation on a canvas of `canvas` x `canvas` pixels, `frame` (lossless) at its top left corner
// and again, inverted, at its bottom right.
std::string corner_frames_webp(std::uint32_t canvas, const Image& frame) {
    const auto still = [&](const Image& image) {
        std::uint8_t* out = nullptr;
        const std::size_t size = WebPEncodeLosslessRGBA(image.samples.data(), int(image.width), int(image.height),
                                                        int(image.row_bytes()), &out);
        std::string bytes(reinterpret_cast<const char*>(out), size);
        WebPFree(out);
        return bytes;
    };
    const std::string first = still(frame), second = still(inverted(frame));
    WebPMux* mux = WebPMuxNew();
    EXPECT_EQ(WebPMuxSetCanvasSize(mux, int(canvas), int(canvas)), WEBP_MUX_OK);
    const WebPMuxAnimParams params{0, 0};
    EXPECT_EQ(WebPMuxSetAnimationParams(mux, &params), WEBP_MUX_OK);
    // Offsets are stored halved: the second frame's corner is the even one nearest the canvas's.
    const int far_x = int(canvas - frame.width) & ~1, far_y = int(canvas - frame.height) & ~1;
    for (const auto& [bytes, x, y] : {std::tuple{&first, 0, 0}, std::tuple{&second, far_x, far_y}}) {
        WebPMuxFrameInfo info{};
        info.bitstream = {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()};
        info.x_offset = x, info.y_offset = y, info.duration = 100;
        info.id = WEBP_CHUNK_ANMF;
        info.dispose_method = WEBP_MUX_DISPOSE_NONE;
        info.blend_method = WEBP_MUX_BLEND;
        EXPECT_EQ(WebPMuxPushFrame(mux, &info, 1), WEBP_MUX_OK);
    }
    WebPData data;
    WebPDataInit(&data);
    EXPECT_EQ(WebPMuxAssemble(mux, &data), WEBP_MUX_OK);
    std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
    WebPDataClear(&data);
    WebPMuxDelete(mux);
    return out;
}

// An animation of `count` frames of one pixel on a canvas of one pixel, as a file holds them at the
// least: each frame's chunk holds the smallest image libwebp writes.
std::string one_pixel_frames_webp(std::size_t count) {
    const std::uint8_t pixel[4] = {200, 30, 60, 255};
    std::uint8_t* still = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(pixel, 1, 1, 4, &still);
    const std::string image(reinterpret_cast<const char*>(still) + 12, size - 12);  // its VP8L chunk
    WebPFree(still);
    const auto chunk = [](std::string_view type, const std::string& data) {
        std::string out(type);
        put_le32(out, std::uint32_t(data.size()));
        return out + data + (data.size() % 2 ? std::string(1, '\0') : std::string());
    };
    std::string frame(16, '\0');  // at 0,0, 1 x 1, no duration, blended
    frame += image;
    const std::string anmf = chunk("ANMF", frame);
    std::string body = "WEBP" + chunk("VP8X", std::string("\x02\0\0\0\0\0\0\0\0\0", 10)) + chunk("ANIM", std::string(6, '\0'));
    body.reserve(body.size() + anmf.size() * count);
    for (std::size_t i = 0; i < count; ++i) body += anmf;
    std::string out = "RIFF";
    put_le32(out, std::uint32_t(body.size()));
    return out + body;
}

// The decoder of an animation makes more than the image it gives: two canvases of its own, and a
// record of every frame of the file before it decodes the first. The job is admitted for them, and
// the process's own peak over the decoding stays within what it was admitted for, on a large canvas
// (the first frame at its corner, the rest transparent: the second frame is not composed on it) and
// with 400,000 frames of one pixel.
TEST(Animations, AnAnimationIsAdmittedForWhatItsDecoderMakes) {
    TempDir dir;
    constexpr std::uint32_t kCanvas = 3000;
    const Image frame = made(Layout::Rgba8);
    const auto decode_within_admission = [&](const std::string& bytes) -> Result<Image> {
        const fs::path path = dir.path() / "animation.webp";
        write_bytes(path, bytes);
        ScopedImageBudget budget(1ull << 30);
        ImageAccountScope account;
        (void)restart_image_budget_peak();
        const auto admitted_job = admit_image_file(ImageWork::Convert, path.string(), ImageCodec::Png);
        if (!admitted_job) return fail(admitted_job.error());
        const std::uint64_t admitted = image_budget_use().committed;
        if (!test_support::reset_peak_memory()) return fail("no peak memory");
        const std::uint64_t before = test_support::resident_memory_bytes();
        auto decoded = open_image(path.string());
        const std::uint64_t peak = test_support::peak_memory_bytes() - before;
        EXPECT_LE(peak, admitted) << "peak " << (peak >> 20) << " MiB, admitted for " << (admitted >> 20) << " MiB";
        EXPECT_LE(restart_image_budget_peak(), admitted);
        return decoded;
    };
    {
        SCOPED_TRACE("a large canvas");
        const auto decoded = decode_within_admission(corner_frames_webp(kCanvas, frame));
        ASSERT_TRUE(decoded) << decoded.error();
        ASSERT_EQ(decoded->width, kCanvas);
        ASSERT_EQ(decoded->height, kCanvas);
        ASSERT_EQ(decoded->layout, Layout::Rgba8);
        Image corner{frame.width, frame.height, Layout::Rgba8, {}};
        for (std::uint32_t y = 0; y < frame.height; ++y) {
            const auto* row = &decoded->samples[std::size_t(y) * kCanvas * 4];
            corner.samples.insert(corner.samples.end(), row, row + frame.row_bytes());
        }
        EXPECT_EQ(difference(corner, frame, true).largest, 0);
        const bool rest_clear = std::all_of(decoded->samples.begin() + std::ptrdiff_t(frame.height) * kCanvas * 4,
                                            decoded->samples.end(), [](std::uint8_t v) { return v == 0; });
        EXPECT_TRUE(rest_clear) << "the canvas outside the first frame is not transparent";
    }
    {
        SCOPED_TRACE("many frames");
        const auto decoded = decode_within_admission(one_pixel_frames_webp(400'000));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(std::vector<int>(decoded->samples.begin(), decoded->samples.end()), (std::vector<int>{200, 30, 60, 255}));
    }
}

// The frame headers (ANMF chunks) of an animation, by their offsets in the file.
std::vector<std::size_t> frame_chunks(const std::string& webp) {
    std::vector<std::size_t> frames;
    for (std::size_t at = 12; at + 8 <= webp.size();) {
        const std::uint32_t length = get_le32(webp, at + 4);
        if (webp.substr(at, 4) == "ANMF") frames.push_back(at);
        at += 8 + length + (length & 1);
    }
    return frames;
}
std::uint32_t get_le24(const std::string& b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16;
}

// A frame that lies outside its canvas, whether the canvas is smaller than the first frame or a later
// frame is moved past the canvas's edge, is refused by every command that decodes, with a text that
// names the frame and the canvas; the probe still reads the canvas from the header.
TEST(Animations, AFrameOutsideItsCanvasIsRefusedWithATextThatSaysSo) {
    TempDir dir;
    const std::string good = two_frame_webp(true);
    const auto frames = frame_chunks(good);
    ASSERT_EQ(frames.size(), 2u);
    const auto frame_text = [&](const std::string& b, int n, std::uint32_t canvas_w) {
        const std::size_t at = frames[std::size_t(n - 1)] + 8;
        return fmt::format("Format error decoding WebP: frame {} of the animation ({}x{} at {},{}) lies outside its canvas "
                           "of {}x{}",
                           n, get_le24(b, at + 6) + 1, get_le24(b, at + 9) + 1, 2 * get_le24(b, at), 2 * get_le24(b, at + 3),
                           canvas_w, kH);
    };
    struct Case {
        std::string name;
        std::function<void(std::string&)> change;
        int frame;
        std::uint32_t canvas_w;
    };
    const std::vector<Case> cases = {
        {"a canvas narrower than the first frame", [](std::string& b) { set_le(b, 24, kW - 4 - 1, 3); }, 1, kW - 4},
        {"the second frame moved right by four", [&](std::string& b) { set_le(b, frames[1] + 8, 2, 3); }, 2, kW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        c.change(bytes);
        const fs::path path = dir.path() / (c.name + ".webp");
        write_bytes(path, bytes);
        const std::string refusal = fmt::format("Cannot decode {}: {}", path.string(), frame_text(bytes, c.frame, c.canvas_w));
        const auto probed = probe_image(path.string());
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_EQ(probed->width, c.canvas_w);
        EXPECT_EQ(open_image(path.string()).error(), refusal);
        EXPECT_EQ(make_thumbnail(path.string(), 96).error(), refusal);
        EXPECT_EQ(convert_image({path.string(), (dir.path() / "out").string(), "png", 90, false}).error(), refusal);
    }
}

}  // namespace
}  // namespace corvexa::images
