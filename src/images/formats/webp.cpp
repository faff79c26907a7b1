// WebP through libwebp: still images, lossy or lossless, with or without alpha, and animations as
// their first frame.

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "images/byte_order.h"
#include "images/formats/formats.h"

namespace corvexa::images {

namespace {

bool webp_signature(std::string_view head) {
    return head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP";
}

std::uint32_t read_le24(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
}

struct Canvas {
    std::uint32_t width, height;
};
// The canvas of an animation, from the extended header that opens it (VP8X: its flags, then the
// canvas's width and height less one, 24 bits each); none for a still image.
std::optional<Canvas> animation_canvas(std::string_view head) {
    constexpr std::size_t kVp8x = 12, kAnimationFlag = 0x02;
    if (head.size() < kVp8x + 8 + 10 || head.substr(kVp8x, 4) != "VP8X") return std::nullopt;
    const unsigned char* p = byte_data(head) + kVp8x + 8;
    if (!(p[0] & kAnimationFlag)) return std::nullopt;
    return Canvas{1 + read_le24(p + 4), 1 + read_le24(p + 7)};
}

// An animation decodes to its first frame composed on its canvas (the size its VP8X header gives),
// as libwebp's animation decoder composes it, in RGBA: what no frame covers is transparent. That
// decoder keeps two canvases of its own (the frame being composed and the previous one, disposed),
// and the frame's own decoding takes at most a canvas more (a lossless frame's ARGB plane, for a
// frame within its canvas): all three are made beside the image while it decodes. Its demuxer
// first keeps a record of every frame of the file: 2 bytes per byte of a file of 48-byte frames
// (measured), at most 3 for the smallest frames a file can hold.
constexpr std::uint64_t kDemuxPerFileByte = 3;

Result<Dimensions> animation_size(std::uint32_t width, std::uint32_t height, std::uint64_t file_bytes) {
    auto dims = sized(width, height, 4, true);
    if (dims) dims->working_bytes = 3 * std::uint64_t(width) * height * 4 + kDemuxPerFileByte * file_bytes;
    return dims;
}

// The library reads the size from the first chunk's header (VP8X, VP8L or VP8), within the file's
// first few dozen bytes.
constexpr std::size_t kWebpHeader = 4096;

// A lossless image is decoded whole into the library's own ARGB words, with the rows it turns into
// output beside them (16 rows and one more), before the pixels reach the image it fills.
constexpr int kWebpLossless = 2;  // WebPBitstreamFeatures::format
std::uint64_t webp_lossless_working_bytes(std::uint32_t w, std::uint32_t h) {
    return 4 * (std::uint64_t(w) * h + std::uint64_t(w) * 17);
}

// What libwebp makes beside a lossy image for its alpha plane, from the ALPH chunk's first bytes
// (`data`, at least one): the plane itself, a byte a pixel, whatever the chunk holds; and for a plane
// stored losslessly (compression 1), what its lossless decoder makes of the stream, as for a lossless
// image: ARGB words of the whole plane with 17 rows beside them. Only where the stream's first
// transform is a colour index (its count of colours in the bits right after) are the plane's pixels
// packed first, 2, 4 or 8 to a word for 16, 4 or 2 colours. (A stream whose one transform is that
// index, with constant red, blue and alpha, is decoded a byte a pixel instead, less than counted:
// that lies in its Huffman codes, which only decoding reads.)
std::uint64_t webp_alpha_working_bytes(std::string_view data, std::uint32_t w, std::uint32_t h) {
    const std::uint64_t plane = std::uint64_t(w) * h;
    const auto lossless = [&](std::uint64_t packed_width) { return 4 * (packed_width * h + 17 * std::uint64_t(w)); };
    const unsigned char* p = byte_data(data);
    if ((p[0] & 3) != 1) return plane;  // stored as it is (any other method is refused)
    if (data.size() < 3) return plane + lossless(w);
    // The stream's bits, lowest first: a transform follows (1 bit), its kind (2 bits), and for a
    // colour index (kind 3) its count of colours less one (8 bits).
    const std::uint32_t bits = std::uint32_t(p[1]) | std::uint32_t(p[2]) << 8;
    if (!(bits & 1) || ((bits >> 1) & 3) != 3) return plane + lossless(w);
    const std::uint32_t colours = ((bits >> 3) & 0xff) + 1;
    const int packing = colours > 16 ? 0 : colours > 4 ? 1 : colours > 2 ? 2 : 3;
    return plane + lossless((std::uint64_t(w) + (1u << packing) - 1) >> packing);
}

// What the decoder makes beside a still image, by the chunk that holds it: a lossless image's ARGB
// words; a lossy one's alpha plane, where an ALPH chunk comes before it. The library's first look
// tells the chunk only where it lies within the few bytes it was given: an extended file (VP8X) may
// hold a colour profile or an alpha plane of any length before it, so its chunks are walked, within
// the bound. Where the image's chunk is not found there, the most either could take.
constexpr int kWebpLossy = 1;  // WebPBitstreamFeatures::format
std::uint64_t webp_still_working_bytes(const ByteSource& source, std::size_t bound, const WebPBitstreamFeatures& features,
                                       std::uint32_t w, std::uint32_t h) {
    if (features.format == kWebpLossless) return webp_lossless_working_bytes(w, h);
    if (features.format == kWebpLossy && !features.has_alpha) return 0;
    std::uint64_t alpha = 0;
    std::string buffer;
    for (std::uint64_t at = 12; at + 8 <= std::min<std::uint64_t>(source.size(), bound);) {
        // A chunk's type and length, and the first three bytes of its data.
        const auto head = source.view(at, 11, buffer);
        if (!head || head->size() < 8) break;
        const std::string_view type = head->substr(0, 4);
        const std::uint64_t length = read_le32(byte_data(*head) + 4);
        if (type == "VP8L") return webp_lossless_working_bytes(w, h);
        if (type == "VP8 ") return alpha;
        if (type == "ALPH" && length > 0 && head->size() > 8) {
            alpha = webp_alpha_working_bytes(head->substr(8, std::min<std::uint64_t>(length, 3)), w, h);
        }
        at += 8 + length + (length & 1);
    }
    return std::uint64_t(w) * h + webp_lossless_working_bytes(w, h);  // a plane, and a lossless stream's words
}

Result<Dimensions> webp_size(const ByteSource& source, std::size_t bound) {
    std::string buffer;
    const auto head = source.view(0, std::min(kWebpHeader, bound), buffer);
    if (!head) return fail(header_read_failure(ImageKind::WebP, head.error()));
    if (const auto canvas = animation_canvas(*head)) {
        return animation_size(canvas->width, canvas->height, source.size());
    }
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(byte_data(*head), head->size(), &features) != VP8_STATUS_OK) {
        return fail("Format error decoding WebP: invalid header");
    }
    auto dims = sized(std::uint32_t(features.width), std::uint32_t(features.height), features.has_alpha ? 4 : 3, true);
    if (dims) dims->working_bytes = webp_still_working_bytes(source, bound, features, dims->width, dims->height);
    return dims;
}

// Why the demuxer refused an animation, where it is a frame that lies outside its canvas: by the
// frame's own header, or by the size of the image it holds.
std::optional<std::string> frame_outside_canvas(std::string_view bytes) {
    const auto canvas = animation_canvas(bytes);
    if (!canvas) return std::nullopt;
    const std::uint64_t canvas_w = canvas->width, canvas_h = canvas->height;
    const unsigned char* p = byte_data(bytes);
    int frame = 0;
    for (std::uint64_t at = 12; at + 8 <= bytes.size();) {
        const std::uint64_t length = read_le32(p + at + 4), data = at + 8;
        if (bytes.substr(at, 4) == "ANMF" && length >= 16 && data + 16 <= bytes.size()) {
            ++frame;
            const std::uint64_t x = 2 * std::uint64_t(read_le24(p + data)), y = 2 * std::uint64_t(read_le24(p + data + 3));
            std::uint64_t w = 1 + std::uint64_t(read_le24(p + data + 6)), h = 1 + std::uint64_t(read_le24(p + data + 9));
            WebPBitstreamFeatures image;
            const std::uint64_t held = std::min<std::uint64_t>(length, bytes.size() - data) - 16;
            if (WebPGetFeatures(p + data + 16, held, &image) == VP8_STATUS_OK) {
                w = std::max<std::uint64_t>(w, std::uint64_t(image.width));
                h = std::max<std::uint64_t>(h, std::uint64_t(image.height));
            }
            if (x + w > canvas_w || y + h > canvas_h) {
                return fmt::format("Format error decoding WebP: frame {} of the animation ({}x{} at {},{}) lies outside "
                                   "its canvas of {}x{}",
                                   frame, w, h, x, y, canvas_w, canvas_h);
            }
        }
        at = data + length + (length & 1);
    }
    return std::nullopt;
}

Result<Image> decode_webp_animation(std::string_view bytes, const Dimensions& dims) {
    auto image = make_image(dims.width, dims.height, Layout::Rgba8);
    if (!image) return fail(fmt::format("Format error decoding WebP: {}", image.error()));
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return fail("Format error decoding WebP: version mismatch");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{byte_data(bytes), bytes.size()};
    const std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                                     &WebPAnimDecoderDelete);
    if (!decoder) return fail(frame_outside_canvas(bytes).value_or("Format error decoding WebP: the animation is damaged"));
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return fail("Format error decoding WebP: the animation is damaged");
    if (info.canvas_width != dims.width || info.canvas_height != dims.height) {
        return fail(not_the_sized_image_text(ImageKind::WebP, info.canvas_width, info.canvas_height, dims));
    }
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (info.frame_count == 0 || !WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) {
        return fail("Format error decoding WebP: the first frame of the animation is damaged");
    }
    std::copy_n(canvas, image->samples.size(), image->samples.begin());
    return std::move(*image);
}

Result<Image> decode_webp(std::string_view bytes, const Dimensions& dims) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(byte_data(bytes), bytes.size(), &features) != VP8_STATUS_OK) {
        return fail("Format error decoding WebP: invalid header");
    }
    if (features.has_animation) return decode_webp_animation(bytes, dims);
    if (std::uint32_t(features.width) != dims.width || std::uint32_t(features.height) != dims.height) {
        return fail(not_the_sized_image_text(ImageKind::WebP, std::uint32_t(features.width),
                                             std::uint32_t(features.height), dims));
    }
    auto image = make_image(std::uint32_t(features.width), std::uint32_t(features.height),
                            features.has_alpha ? Layout::Rgba8 : Layout::Rgb8);
    if (!image) return fail(fmt::format("Format error decoding WebP: {}", image.error()));
    const int stride = int(image->row_bytes());
    const bool ok = features.has_alpha
                        ? WebPDecodeRGBAInto(byte_data(bytes), bytes.size(), image->samples.data(), image->samples.size(),
                                             stride) != nullptr
                        : WebPDecodeRGBInto(byte_data(bytes), bytes.size(), image->samples.data(), image->samples.size(),
                                            stride) != nullptr;
    if (!ok) return fail("Format error decoding WebP: the image data is damaged");
    return std::move(*image);
}

}  // namespace

ImageFormat webp_format() { return {ImageKind::WebP, webp_signature, webp_size, decode_webp}; }

}  // namespace corvexa::images
