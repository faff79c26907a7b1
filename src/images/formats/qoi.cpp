// QOI: "qoif", two 32-bit big-endian sides, channels and colour space, then the operations up to an
// end marker of seven zeros and a one.

#include <cstring>

#include <fmt/format.h>

#include "images/byte_order.h"
#include "images/formats/formats.h"

namespace corvexa::images {

namespace {

bool qoi_signature(std::string_view head) { return head.starts_with("qoif"); }

// Needs only the 14 header bytes; the pixel operations are left to decode_qoi, which reads the
// sides and channel count again from its own bytes.
Result<Dimensions> qoi_size(const ByteSource& source, std::size_t) {
    const auto head = read_fixed_header(source, ImageKind::Qoi, 14);
    if (!head) return fail(head.error());
    // The decoder keeps the channels the header names: RGBA for four, RGB for any other count.
    const int channels = byte_data(*head)[12] == 4 ? 4 : 3;
    return sized(read_be32(byte_data(*head) + 4), read_be32(byte_data(*head) + 8), channels, true);
}

Result<Image> decode_qoi(std::string_view bytes, const Dimensions&) {
    // 22 is the 14-byte header plus the 8-byte end marker, so `end` below can't wrap and is at
    // least 14.
    if (bytes.size() < 22) return fail("Format error decoding Qoi: truncated header");
    const unsigned char* p = byte_data(bytes);
    const std::uint32_t w = read_be32(p + 4), h = read_be32(p + 8);
    const int n = p[12] == 4 ? 4 : 3;
    auto image = make_image(w, h, n == 4 ? Layout::Rgba8 : Layout::Rgb8);
    if (!image) return fail(fmt::format("Format error decoding Qoi: {}", image.error()));
    std::uint8_t index[64][4] = {};
    std::uint8_t px[4] = {0, 0, 0, 255};
    std::size_t i = 14;
    const std::size_t end = bytes.size() - 8;
    int run = 0;
    const std::size_t pixels = std::size_t(w) * h;
    for (std::size_t k = 0; k < pixels; ++k) {
        if (run > 0) {
            --run;
        } else if (i < end) {
            const std::uint8_t b = p[i++];
            // The 0xfe and 0xff tags also have both top bits set, so they must be tested before
            // the run case.
            if (b == 0xfe && i + 3 <= end) {
                px[0] = p[i], px[1] = p[i + 1], px[2] = p[i + 2];
                i += 3;
            } else if (b == 0xff && i + 4 <= end) {
                px[0] = p[i], px[1] = p[i + 1], px[2] = p[i + 2], px[3] = p[i + 3];
                i += 4;
            } else if ((b & 0xc0) == 0x00) {
                std::memcpy(px, index[b], 4);
            } else if ((b & 0xc0) == 0x40) {
                // Each two-bit field holds a difference of -2 to 1, and the bytes wrap: 0 with -2
                // gives 254.
                px[0] += ((b >> 4) & 3) - 2, px[1] += ((b >> 2) & 3) - 2, px[2] += (b & 3) - 2;
            } else if ((b & 0xc0) == 0x80 && i < end) {
                // Red and blue move relative to green: 0xa1 then 0x9a gives dg = 1, so green +1,
                // red 1 - 8 + 9 = +2 and blue 1 - 8 + 10 = +3.
                const int dg = (b & 0x3f) - 32;
                const std::uint8_t b2 = p[i++];
                px[0] += dg - 8 + ((b2 >> 4) & 0x0f), px[1] += dg, px[2] += dg - 8 + (b2 & 0x0f);
            } else if ((b & 0xc0) == 0xc0) {
                // Counts the pixels after this one: 0xc5 sets 5, so six pixels in all repeat `px`.
                run = b & 0x3f;
            } else {
                return fail("Format error decoding Qoi: truncated pixel data");
            }
            // The slot comes from the colour itself, alpha included even for RGB output: opaque
            // black goes to 2805 % 64 = 53.
            std::memcpy(index[(px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64], px, 4);
        } else {
            return fail("Format error decoding Qoi: truncated pixel data");
        }
        std::memcpy(&image->samples[k * n], px, std::size_t(n));
    }
    return std::move(*image);
}

}  // namespace

ImageFormat qoi_format() { return {ImageKind::Qoi, qoi_signature, qoi_size, decode_qoi}; }

}  // namespace corvexa::images
