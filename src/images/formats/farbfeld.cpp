// Farbfeld: "farbfeld", two 32-bit big-endian sides, then 16-bit big-endian RGBA pixels.

#include <cstring>

#include <fmt/format.h>

#include "images/byte_order.h"
#include "images/formats/formats.h"

namespace corvexa::images {

namespace {

// Only the eight magic bytes are looked at here, so a file cut right after them still passes and
// fails later, in the size or the decoding.
bool farbfeld_signature(std::string_view head) { return head.starts_with("farbfeld"); }

Result<Dimensions> farbfeld_size(const ByteSource& source, std::size_t) {
    const auto head = read_fixed_header(source, ImageKind::Farbfeld, 16);
    if (!head) return fail(head.error());
    return sized(read_be32(byte_data(*head) + 8), read_be32(byte_data(*head) + 12), 8);
}

Result<Image> decode_farbfeld(std::string_view bytes, const Dimensions&) {
    if (bytes.size() < 16) return fail("Format error decoding Farbfeld: truncated header");
    const std::uint32_t w = read_be32(byte_data(bytes) + 8), h = read_be32(byte_data(bytes) + 12);
    // Checked before the image is made: a cut file takes no memory.
    if (w == 0 || h == 0) return fail(fmt::format("Format error decoding Farbfeld: invalid dimensions {}x{}", w, h));
    // Dividing instead of multiplying keeps the test free of overflow, and w is known not to be 0
    // by now. A 2x3 image needs 48 bytes of pixels: with 47, 47 / 8 / 2 gives 2, which is less
    // than 3, and the file is refused. Bytes past the last pixel are ignored.
    if (!fits_budget(w, h, 8) || (bytes.size() - 16) / 8 / w < h) return fail("Format error decoding Farbfeld: truncated pixel data");
    auto image = make_image(w, h, Layout::Rgba16);
    if (!image) return fail(fmt::format("Format error decoding Farbfeld: {}", image.error()));
    const unsigned char* p = byte_data(bytes) + 16;
    // The samples are kept as bytes, so i steps over two at a time. Each value is put together
    // from big-endian order and copied in the machine's own: 0x12 0x34 becomes 0x1234.
    for (std::size_t i = 0; i < image->samples.size(); i += 2) {
        const std::uint16_t v = std::uint16_t((p[i] << 8) | p[i + 1]);
        std::memcpy(&image->samples[i], &v, 2);
    }
    return std::move(*image);
}

}  // namespace

ImageFormat farbfeld_format() { return {ImageKind::Farbfeld, farbfeld_signature, farbfeld_size, decode_farbfeld}; }

}  // namespace corvexa::images
