/*
 * Decodes DDS textures to 8-bit RGBA and reads their size for admission. The pixel format fields
 * of the header choose between two paths: 4x4 compressed blocks, or plain pixels whose channels
 * are cut out by bit masks. Both paths check that the data is long enough before they allocate the
 * image. Only the surface directly after the header is decoded, and bytes beyond it are ignored.
 */
#include "images/formats/dds.h"

#include <array>
#include <bit>

#include <fmt/format.h>

#include "images/byte_order.h"
#include "images/formats/formats.h"

namespace corvexa::images {

namespace {

constexpr std::string_view kDdsFail = "Format error decoding Dds: ";
constexpr std::size_t kHeader = 128;    // magic and the 124-byte header
constexpr std::size_t kDx10Header = 20;

constexpr std::uint32_t kAlphaPixels = 0x1, kAlphaOnly = 0x2, kFourCc = 0x4, kRgb = 0x40, kLuminance = 0x20000;

// Packs the four characters lowest byte first, as the header field is read, so "DXT1" becomes
// 0x31545844 and the two compare as integers.
std::uint32_t fourcc(const char (&s)[5]) { return read_le32(reinterpret_cast<const unsigned char*>(s)); }

enum class Blocks { None, Bc1, Bc2, Bc3 };

using Rgba = std::array<std::uint8_t, 4>;

Rgba expand565(std::uint16_t c) {
    const unsigned r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    // The top bits are repeated in the freed low bits so that the full range is reached: a
    // five-bit 31 gives 248 | 7 = 255, and 16 gives 128 | 4 = 132.
    return {std::uint8_t((r << 3) | (r >> 2)), std::uint8_t((g << 2) | (g >> 4)), std::uint8_t((b << 3) | (b >> 2)), 255};
}

// The sixteen colours of a colour block; `four` forces the four-colour form (BC2 and BC3).
std::array<Rgba, 16> colour_block(const unsigned char* block, bool four) {
    const std::uint16_t c0 = read_le16(block), c1 = read_le16(block + 2);
    std::array<Rgba, 4> palette{expand565(c0), expand565(c1), {}, {}};
    const auto mix = [&](int w0, int w1, int d) {
        Rgba out{};
        for (int i = 0; i < 3; ++i) out[i] = std::uint8_t((w0 * palette[0][i] + w1 * palette[1][i]) / d);
        out[3] = 255;
        return out;
    };
    // The order of the two stored colours, compared as raw 16-bit words, is itself the mode
    // switch. With reds of 255 and 0 the two mixed entries get 170 and 85.
    if (four || c0 > c1) {
        palette[2] = mix(2, 1, 3);
        palette[3] = mix(1, 2, 3);
    } else {
        // The three-colour form has one midpoint, and index 3 means a fully transparent black
        // pixel.
        palette[2] = mix(1, 1, 2);
        palette[3] = {0, 0, 0, 0};
    }
    const std::uint32_t indices = read_le32(block + 4);
    std::array<Rgba, 16> out{};
    // Two bits per pixel, row by row from the lowest bits: a low byte of 0xE4 gives the first row
    // entries 0, 1, 2, 3.
    for (int i = 0; i < 16; ++i) out[i] = palette[(indices >> (2 * i)) & 3];
    return out;
}

// The sixteen alphas of a BC3 alpha block.
std::array<std::uint8_t, 16> alpha_block(const unsigned char* block) {
    const unsigned a0 = block[0], a1 = block[1];
    std::array<std::uint8_t, 8> values{std::uint8_t(a0), std::uint8_t(a1)};
    // Here too the order of the end values picks the form. Six steps lie between them when the
    // first is larger: 210 and 0 give 180 for index 2 down to 30 for index 7.
    if (a0 > a1) {
        for (unsigned i = 1; i < 7; ++i) values[i + 1] = std::uint8_t(((7 - i) * a0 + i * a1) / 7);
    } else {
        // Equal end values come here as well. Four steps are mixed, 0 and 100 giving 20, 40, 60
        // and 80, and the last two indices are fixed at clear and opaque.
        for (unsigned i = 1; i < 5; ++i) values[i + 1] = std::uint8_t(((5 - i) * a0 + i * a1) / 5);
        values[6] = 0;
        values[7] = 255;
    }
    // Sixteen 3-bit indices fill 48 bits and some straddle a byte, as pixel 2 does with bits 6 to
    // 8, so the six bytes are joined into one word first.
    std::uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) bits |= std::uint64_t(block[2 + i]) << (8 * i);
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 16; ++i) out[i] = values[(bits >> (3 * i)) & 7];
    return out;
}

Result<Image> decode_blocks(std::string_view data, std::uint32_t w, std::uint32_t h, Blocks kind) {
    // Rounded up, since a partly covered block is stored whole: 5x5 pixels take 2x2 blocks.
    const std::size_t bw = (std::size_t(w) + 3) / 4, bh = (std::size_t(h) + 3) / 4;
    const std::size_t block_bytes = kind == Blocks::Bc1 ? 8 : 16;
    // Dividing the data size avoids a product that can wrap: the largest sides give 2^60 blocks,
    // which times 16 bytes no longer fits in 64 bits.
    if (data.size() / block_bytes < bw * bh) return fail(fmt::format("{}truncated pixel data", kDdsFail));
    auto image = make_image(w, h, Layout::Rgba8);
    if (!image) return fail(fmt::format("{}{}", kDdsFail, image.error()));
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    for (std::size_t by = 0; by < bh; ++by) {
        for (std::size_t bx = 0; bx < bw; ++bx, p += block_bytes) {
            std::array<Rgba, 16> pixels{};
            if (kind == Blocks::Bc1) {
                pixels = colour_block(p, false);
            } else {
                // The first eight bytes hold the alphas and the last eight the colours, whose own
                // order must not switch on the transparent form.
                pixels = colour_block(p + 8, true);
                if (kind == Blocks::Bc2) {
                    // Four bits per alpha, low half of each byte first; times 17 maps 15 to 255
                    // and 8 to 136.
                    for (int i = 0; i < 16; ++i) pixels[i][3] = std::uint8_t(((p[i / 2] >> (4 * (i % 2))) & 15) * 17);
                } else {
                    const auto alphas = alpha_block(p);
                    for (int i = 0; i < 16; ++i) pixels[i][3] = alphas[i];
                }
            }
            for (int i = 0; i < 16; ++i) {
                const std::size_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
                // Drops the padding pixels of blocks that reach over the right or bottom edge.
                if (x >= w || y >= h) continue;
                std::uint8_t* out = image->samples.data() + (y * w + x) * 4;
                for (int c = 0; c < 4; ++c) out[c] = pixels[i][c];
            }
        }
    }
    return std::move(*image);
}

// A channel taken out of a pixel word by its mask and scaled to 8 bits; `none` when there is no mask.
std::uint8_t channel(std::uint32_t word, std::uint32_t mask, std::uint8_t none) {
    // Must come before the shift: a zero mask has 32 trailing zeros, and shifting a 32-bit value
    // that far is undefined.
    if (mask == 0) return none;
    const int shift = std::countr_zero(mask);
    const std::uint64_t top = mask >> shift;
    // Rounds to the nearest value, so 16 of 31 gives (4080 + 15) / 31 = 132. The product is 64-bit
    // because a wide mask would overflow 32 bits.
    return std::uint8_t((std::uint64_t((word & mask) >> shift) * 255 + top / 2) / top);
}

// Filled by position, with the bit count before the flags although the header stores the flags
// first.
struct Masks {
    std::uint32_t bits, flags, r, g, b, a;
};

Result<Image> decode_masked(std::string_view data, std::uint32_t w, std::uint32_t h, const Masks& m) {
    if (m.bits == 0 || m.bits % 8 != 0 || m.bits > 32) return fail(fmt::format("{}{} bits per pixel are not supported", kDdsFail, m.bits));
    const std::size_t bytes = m.bits / 8;
    // Needs a nonzero `w`, which `decode_dds` ensures. Rows are taken as unpadded: 4x4 at 24 bits
    // needs 48 bytes, and 47 gives 47 / 3 / 4 = 3 rows and is refused.
    if (data.size() / bytes / w < h) return fail(fmt::format("{}truncated pixel data", kDdsFail));
    auto image = make_image(w, h, Layout::Rgba8);
    if (!image) return fail(fmt::format("{}{}", kDdsFail, image.error()));
    const bool has_alpha = (m.flags & (kAlphaPixels | kAlphaOnly)) != 0;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::uint8_t* out = image->samples.data();
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i, p += bytes, out += 4) {
        std::uint32_t word = 0;
        for (std::size_t k = 0; k < bytes; ++k) word |= std::uint32_t(p[k]) << (8 * k);
        // Opaque both when the flags announce no alpha and when they do but the mask is empty.
        const std::uint8_t alpha = has_alpha ? channel(word, m.a, 255) : 255;
        if (m.flags & kLuminance) {
            // The grey value lies under the red mask.
            const std::uint8_t l = channel(word, m.r, 0);
            out[0] = out[1] = out[2] = l;
        } else if ((m.flags & kAlphaOnly) && !(m.flags & kRgb)) {
            out[0] = out[1] = out[2] = 0;
        } else {
            out[0] = channel(word, m.r, 0);
            out[1] = channel(word, m.g, 0);
            out[2] = channel(word, m.b, 0);
        }
        out[3] = alpha;
    }
    return std::move(*image);
}

}  // namespace

Result<Image> decode_dds(std::string_view bytes) {
    if (bytes.size() < kHeader || bytes.substr(0, 4) != "DDS ") return fail(fmt::format("{}truncated header", kDdsFail));
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint32_t height = read_le32(h + 12), width = read_le32(h + 16);
    if (width == 0 || height == 0) return fail(fmt::format("{}invalid dimensions {}x{}", kDdsFail, width, height));
    const Masks masks{read_le32(h + 88), read_le32(h + 80), read_le32(h + 92), read_le32(h + 96), read_le32(h + 100), read_le32(h + 104)};
    std::size_t offset = kHeader;
    Blocks kind = Blocks::None;
    // A four-character code takes precedence over the masks, which are then not used.
    if (masks.flags & kFourCc) {
        const std::uint32_t code = read_le32(h + 84);
        if (code == fourcc("DXT1")) kind = Blocks::Bc1;
        else if (code == fourcc("DXT2") || code == fourcc("DXT3")) kind = Blocks::Bc2;
        else if (code == fourcc("DXT4") || code == fourcc("DXT5")) kind = Blocks::Bc3;
        else if (code == fourcc("DX10")) {
            if (bytes.size() < kHeader + kDx10Header) return fail(fmt::format("{}truncated header", kDdsFail));
            // The extra header pushes the pixels to byte 148, and its first field names the
            // format.
            offset += kDx10Header;
            const std::uint32_t format = read_le32(h + kHeader);
            if (format == 70 || format == 71 || format == 72) kind = Blocks::Bc1;
            else if (format == 73 || format == 74 || format == 75) kind = Blocks::Bc2;
            else if (format == 76 || format == 77 || format == 78) kind = Blocks::Bc3;
            else if (format == 27 || format == 28 || format == 29) {
                // These layouts bring their own masks, red in the lowest byte here and blue in the
                // lowest byte in the next branch.
                return decode_masked(bytes.substr(offset), width, height, {32, kRgb | kAlphaPixels, 0xff, 0xff00, 0xff0000, 0xff000000});
            } else if (format == 87 || format == 90 || format == 91) {
                return decode_masked(bytes.substr(offset), width, height, {32, kRgb | kAlphaPixels, 0xff0000, 0xff00, 0xff, 0xff000000});
            } else {
                return fail(fmt::format("{}DXGI format {} is not supported", kDdsFail, format));
            }
        } else {
            const char name[5] = {char(code), char(code >> 8), char(code >> 16), char(code >> 24), 0};
            return fail(fmt::format("{}pixel format {} is not supported", kDdsFail, name));
        }
        // `kind` is set by now, because every branch that leaves it at `None` has returned.
        return decode_blocks(bytes.substr(offset), width, height, kind);
    }
    if (!(masks.flags & (kRgb | kLuminance | kAlphaOnly))) return fail(fmt::format("{}unknown pixel format", kDdsFail));
    return decode_masked(bytes.substr(offset), width, height, masks);
}

namespace {

bool dds_signature(std::string_view head) { return head.starts_with("DDS "); }

Result<Dimensions> dds_size(const ByteSource& source, std::size_t) {
    const auto head = read_fixed_header(source, ImageKind::Dds, 20);
    if (!head) return fail(head.error());
    const unsigned char* p = byte_data(*head);
    // Height is stored before width, hence the swapped offsets.
    return sized(read_le32(p + 16), read_le32(p + 12), 4, true);
}

// The size can go unchecked because `decode_dds` reads the same two header fields as `dds_size`.
Result<Image> decode_dds_sized(std::string_view bytes, const Dimensions&) { return decode_dds(bytes); }

}  // namespace

ImageFormat dds_format() { return {ImageKind::Dds, dds_signature, dds_size, decode_dds_sized}; }

}  // namespace corvexa::images
