/*
 * Recognises run-length encoded BMP files and decodes them to 8-bit RGB. The header reader runs
 * first and checks sizes, palette and pixel offset against the bytes; the decoder then indexes
 * with those values unchecked, so it must get the same bytes the header was read from. Decoding
 * walks a stream of two-byte codes that move a write position over the image and look colours up
 * in the palette.
 */
#include "images/bmp.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "images/byte_order.h"
#include "images/jobs.h"

namespace corvexa::images {

namespace {

constexpr std::string_view kBmpFail = "Format error decoding Bmp: ";
constexpr std::uint32_t kBmpRle8 = 1, kBmpRle4 = 2;

std::string bmp_failure(std::string_view why) { return fmt::format("{}{}", kBmpFail, why); }

}  // namespace

// An empty optional means the bytes are not a run-length encoded BMP; an error means they are one,
// but malformed.
Result<std::optional<BmpRleHeader>> read_bmp_rle_header(std::string_view bytes) {
    // The file header (14 bytes), then an information header of 40 bytes or more (the 12-byte form
    // of the oldest files has no compression field).
    if (bytes.size() < 14 + 4 || !bytes.starts_with("BM")) return std::optional<BmpRleHeader>();
    const unsigned char* p = byte_data(bytes);
    const std::uint32_t info_size = read_le32(p + 14);
    if (info_size < 40 || bytes.size() < 14 + 40) return std::optional<BmpRleHeader>();
    const std::uint32_t compression = read_le32(p + 30);
    if (compression != kBmpRle8 && compression != kBmpRle4) return std::optional<BmpRleHeader>();
    BmpRleHeader header;
    header.bits = read_le16(p + 28);
    // Ties the depth to 8 or 4, which also keeps the palette within the decoder's 256 entries.
    if (header.bits != (compression == kBmpRle8 ? 8 : 4)) return fail(bmp_failure("run-length encoding of a wrong pixel depth"));
    const std::int32_t width = std::int32_t(read_le32(p + 18));
    const std::int32_t height = std::int32_t(read_le32(p + 22));
    // INT32_MIN is refused because negating it below would overflow.
    if (width <= 0 || height == 0 || height == INT32_MIN) return fail(bmp_failure("invalid image dimensions"));
    header.width = std::uint32_t(width);
    header.top_down = height < 0;
    header.height = std::uint32_t(height < 0 ? -height : height);
    const std::uint32_t used = read_le32(p + 46);
    const std::uint32_t most = 1u << header.bits;
    // Zero means a full table, and larger counts are clamped: 300 at four bits becomes 16.
    header.colours = used == 0 ? most : std::min(used, most);
    header.palette_offset = 14 + std::size_t(info_size);
    header.data_offset = read_le32(p + 10);
    // With a 40-byte information header and 256 colours, the palette ends at 54 + 1024 = 1078.
    if (header.palette_offset + std::size_t(header.colours) * 4 > bytes.size()) return fail(bmp_failure("truncated palette"));
    if (header.data_offset > bytes.size()) return fail(bmp_failure("the pixels lie outside the file"));
    return std::optional(header);
}

Result<Image> decode_bmp_rle(std::string_view bytes, const BmpRleHeader& header) {
    std::array<std::array<std::uint8_t, 3>, 256> palette{};
    const unsigned char* p = byte_data(bytes);
    // Entries are stored blue, green, red and a fourth byte, which is skipped. Indices past the
    // stored colours stay black.
    for (std::uint32_t i = 0; i < header.colours; ++i) {
        const unsigned char* e = p + header.palette_offset + std::size_t(i) * 4;
        palette[i] = {e[2], e[1], e[0]};
    }
    auto image = make_image(header.width, header.height, Layout::Rgb8);
    if (!image) return fail(bmp_failure(image.error()));
    const std::uint32_t w = header.width, h = header.height;
    // Every pixel starts as entry 0: what the codes skip keeps it.
    for (std::size_t i = 0; i < image->samples.size(); i += 3) std::copy_n(palette[0].begin(), 3, &image->samples[i]);
    // `x`, `y` count from the first row stored (the bottom one unless top-down).
    std::uint32_t x = 0, y = 0;
    // Pixels outside the image are dropped, but `x` still advances, so an overlong run is clipped
    // rather than wrapped onto the next row.
    const auto put = [&](std::uint8_t index) {
        if (x < w && y < h) {
            const std::uint32_t row = header.top_down ? y : h - 1 - y;
            std::copy_n(palette[index].begin(), 3, &image->samples[(std::size_t(row) * w + x) * 3]);
        }
        ++x;
    };
    const bool four = header.bits == 4;
    std::size_t at = header.data_offset;
    const std::size_t end = bytes.size();
    const auto cut = [] { return fail(bmp_failure("the file ends inside the pixels")); };
    while (y < h) {
        // `at` never passes `end`, so this unsigned subtraction cannot wrap; each advance below is
        // checked first.
        if (end - at < 2) return cut();
        const std::uint32_t count = p[at], value = p[at + 1];
        at += 2;
        if (count > 0) {  // a run: one index, or two alternating ones of four bits
            // At four bits, count 5 with value 0x3A gives 3, 10, 3, 10, 3.
            for (std::uint32_t i = 0; i < count; ++i) put(std::uint8_t(four ? (i % 2 ? value & 15 : value >> 4) : value));
            continue;
        }
        if (value == 0) {  // end of line
            x = 0, ++y;
            if (image_job_stopped()) return fail(bmp_failure("stopped"));
        } else if (value == 1) {  // end of bitmap
            break;
        } else if (value == 2) {  // delta: right and up (down the stored rows)
            if (end - at < 2) return cut();
            // The jump may leave the image: `put` ignores a large `x`, and a large `y` ends the
            // loop.
            x += p[at], y += p[at + 1];
            at += 2;
        } else {  // a literal run of `value` indices, padded to 16 bits
            const std::size_t stored = four ? (value + 1) / 2 : value;
            // Five four-bit indices take 3 bytes, padded to 4.
            const std::size_t padded = stored + (stored % 2);
            if (end - at < padded) return cut();
            for (std::uint32_t i = 0; i < value; ++i) {
                const std::uint8_t byte = p[at + (four ? i / 2 : i)];
                put(std::uint8_t(four ? (i % 2 ? byte & 15 : byte >> 4) : byte));
            }
            at += padded;
        }
    }
    return std::move(*image);
}

}  // namespace corvexa::images
