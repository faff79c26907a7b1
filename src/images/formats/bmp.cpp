#include "images/formats/bmp.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "images/byte_order.h"
#include "images/formats/formats.h"
#include "images/formats/stb_reader.h"
#include "images/jobs.h"

namespace corvexa::images {

namespace {

constexpr std::string_view kBmpFail = "Format error decoding Bmp: ";
constexpr std::uint32_t kBmpRle8 = 1, kBmpRle4 = 2;

std::string bmp_failure(std::string_view why) { return fmt::format("{}{}", kBmpFail, why); }

}  // namespace

Result<std::optional<BmpRleHeader>> read_bmp_rle_header(std::string_view bytes, std::uint64_t file_size) {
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
    if (header.bits != (compression == kBmpRle8 ? 8 : 4)) return fail(bmp_failure("run-length encoding of a wrong pixel depth"));
    const std::int32_t width = std::int32_t(read_le32(p + 18));
    const std::int32_t height = std::int32_t(read_le32(p + 22));
    if (width <= 0 || height == 0 || height == INT32_MIN) return fail(bmp_failure("invalid image dimensions"));
    header.width = std::uint32_t(width);
    header.top_down = height < 0;
    header.height = std::uint32_t(height < 0 ? -height : height);
    const std::uint32_t used = read_le32(p + 46);
    const std::uint32_t most = 1u << header.bits;
    header.colours = used == 0 ? most : std::min(used, most);
    header.palette_offset = 14 + std::size_t(info_size);
    header.data_offset = read_le32(p + 10);
    if (header.palette_offset + std::size_t(header.colours) * 4 > bytes.size()) return fail(bmp_failure("truncated palette"));
    if (header.data_offset > file_size) return fail(bmp_failure("the pixels lie outside the file"));
    return std::optional(header);
}

Result<Image> decode_bmp_rle(std::string_view bytes, const BmpRleHeader& header) {
    std::array<std::array<std::uint8_t, 3>, 256> palette{};
    const unsigned char* p = byte_data(bytes);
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
        if (end - at < 2) return cut();
        const std::uint32_t count = p[at], value = p[at + 1];
        at += 2;
        if (count > 0) {  // a run: one index, or two alternating ones of four bits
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
            x += p[at], y += p[at + 1];
            at += 2;
        } else {  // a literal run of `value` indices, padded to 16 bits
            const std::size_t stored = four ? (value + 1) / 2 : value;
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

namespace {

bool bmp_signature(std::string_view head) { return head.starts_with("BM"); }

// What the general decoder reads of a BMP that is not run-length encoded: its size, and where and
// how long its rows are.
struct BmpLayout {
    std::uint32_t width = 0, height = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t data_bytes = 0;  // the rows, each padded to 32 bits
};

// The file header (14 bytes) and the information header: the oldest form's 12 bytes (16-bit sides,
// no compression), or 40 and more.
Result<BmpLayout> read_bmp_layout(std::string_view head) {
    if (head.size() < 14 + 12 || !head.starts_with("BM")) return fail(bmp_failure("truncated header"));
    const unsigned char* p = byte_data(head);
    const std::uint32_t info_size = read_le32(p + 14);
    std::int64_t width = 0, height = 0;
    std::uint32_t bits = 0, compression = 0;
    if (info_size == 12) {
        width = read_le16(p + 18), height = read_le16(p + 20), bits = read_le16(p + 24);
    } else {
        if (info_size < 40 || head.size() < 14 + 40) return fail(bmp_failure("truncated header"));
        width = std::int32_t(read_le32(p + 18)), height = std::int32_t(read_le32(p + 22));
        bits = read_le16(p + 28), compression = read_le32(p + 30);
    }
    if (width <= 0 || height == 0 || height == INT32_MIN) return fail(bmp_failure("invalid image dimensions"));
    if (compression != 0 && compression != 3 && compression != 6) return fail(bmp_failure("unsupported compression"));
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        return fail(bmp_failure(fmt::format("{} bits per pixel are not supported", bits)));
    }
    BmpLayout layout;
    layout.width = std::uint32_t(width);
    layout.height = std::uint32_t(height < 0 ? -height : height);
    layout.data_offset = read_le32(p + 10);
    layout.data_bytes = (std::uint64_t(layout.width) * bits + 31) / 32 * 4 * layout.height;
    return layout;
}

constexpr std::size_t kBmpHeaderRead = 14 + 124 + 256 * 4;  // the largest information header and palette

Result<Dimensions> bmp_size(const ByteSource& source, std::size_t) {
    const auto head = source.read(0, kBmpHeaderRead);
    if (!head) return fail(bmp_failure(head.error()));
    auto rle = read_bmp_rle_header(*head, source.size());
    if (!rle) return fail(std::move(rle.error()));
    if (*rle) return sized((*rle)->width, (*rle)->height, 3);
    auto layout = read_bmp_layout(*head);
    if (!layout) return fail(std::move(layout.error()));
    // The general decoder keeps the channels the file holds: three or four.
    return sized(layout->width, layout->height, 4);
}

Result<Image> decode_bmp(std::string_view bytes, const Dimensions& dims) {
    auto rle = read_bmp_rle_header(bytes, bytes.size());
    if (!rle) return fail(std::move(rle.error()));
    if (*rle) return decode_bmp_rle(bytes, **rle);
    auto layout = read_bmp_layout(bytes);
    if (!layout) return fail(std::move(layout.error()));
    // The general decoder reads a missing row as black: a file cut inside its rows is refused here.
    if (layout->data_offset > bytes.size() || bytes.size() - layout->data_offset < layout->data_bytes) {
        return fail(ends_inside_the_pixels(ImageKind::Bmp));
    }
    return decode_with_stb(bytes, ImageKind::Bmp, dims);
}

}  // namespace

Result<Image> decode_bmp_file(std::string_view bytes) {
    const MemoryBytes source(bytes);
    auto dims = bmp_size(source, kHeaderReadBound);
    if (!dims) return fail(std::move(dims.error()));
    return decode_bmp(bytes, *dims);
}

ImageFormat bmp_format() { return {ImageKind::Bmp, bmp_signature, bmp_size, decode_bmp}; }

}  // namespace corvexa::images
