// TGA: colour-mapped, true-colour and grey images, stored or run-length encoded, decoded by the stb
// reader once the header has been read here and the pixels found to be all there. TGA has no
// signature: a file is taken as one by its extension.

#include <fmt/format.h>

#include "images/byte_order.h"
#include "images/formats/formats.h"
#include "images/formats/stb_reader.h"

namespace corvexa::images {

namespace {

constexpr std::size_t kTgaHeader = 18;

struct TgaHeader {
    std::uint32_t width = 0, height = 0;
    int type = 0;                  // 1-3 stored, 9-11 run-length encoded
    std::size_t pixel_bytes = 0;   // per stored pixel (or palette index)
    std::uint64_t data_offset = 0;  // after the header, the image id and the colour map
};

Result<TgaHeader> read_tga_header(std::string_view head) {
    if (head.size() < kTgaHeader) return fail("Format error decoding Tga: truncated header");
    const unsigned char* p = byte_data(head);
    TgaHeader header;
    header.type = p[2];
    const int base = header.type & ~8;
    if (p[1] > 1 || base < 1 || base > 3 || (header.type & ~11) != 0) return fail("Format error decoding Tga: unsupported image type");
    header.width = read_le16(p + 12);
    header.height = read_le16(p + 14);
    const int bits = p[16];
    if (bits != 8 && bits != 15 && bits != 16 && bits != 24 && bits != 32) {
        return fail(fmt::format("Format error decoding Tga: {} bits per pixel are not supported", bits));
    }
    header.pixel_bytes = std::size_t(bits + 7) / 8;
    const std::uint64_t map_bytes = p[1] ? std::uint64_t(read_le16(p + 5)) * ((p[7] + 7u) / 8u) : 0;
    header.data_offset = kTgaHeader + p[0] + map_bytes;
    return header;
}

Result<Dimensions> tga_size(const ByteSource& source, std::size_t) {
    const auto head = read_fixed_header(source, ImageKind::Tga, kTgaHeader);
    if (!head) return fail(head.error());
    auto header = read_tga_header(*head);
    if (!header) return fail(std::move(header.error()));
    return sized(header->width, header->height, 4);
}

// Whether the stored pixels, or the packets of a run-length encoded image, are all in `bytes`:
// each packet is a count byte and one pixel (a run) or the count of pixels (a literal).
bool tga_pixels_present(std::string_view bytes, const TgaHeader& header) {
    const std::uint64_t pixels = std::uint64_t(header.width) * header.height;
    if (header.data_offset > bytes.size()) return false;
    const std::uint64_t available = bytes.size() - header.data_offset;
    if (header.type < 9) return available / header.pixel_bytes >= pixels;
    const unsigned char* p = byte_data(bytes);
    std::uint64_t at = header.data_offset, done = 0;
    while (done < pixels) {
        if (at >= bytes.size()) return false;
        const unsigned count = (p[at] & 0x7f) + 1u;
        at += 1 + (p[at] & 0x80 ? 1 : count) * header.pixel_bytes;
        done += count;
    }
    return at <= bytes.size();
}

Result<Image> decode_tga(std::string_view bytes, const Dimensions& dims) {
    auto header = read_tga_header(bytes);
    if (!header) return fail(std::move(header.error()));
    // The library reads a pixel past the end as black: a file cut inside its pixels is refused here.
    if (!tga_pixels_present(bytes, *header)) return fail(ends_inside_the_pixels(ImageKind::Tga));
    return decode_with_stb(bytes, ImageKind::Tga, dims);
}

}  // namespace

ImageFormat tga_format() { return {ImageKind::Tga, nullptr, tga_size, decode_tga}; }

}  // namespace corvexa::images
