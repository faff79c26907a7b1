// WebP through libwebp: still images, lossy or lossless, with or without alpha.

#include <fmt/format.h>
#include <webp/decode.h>

#include "images/byte_order.h"
#include "images/formats/formats.h"

namespace corvexa::images {

namespace {

bool webp_signature(std::string_view head) {
    return head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP";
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

Result<Dimensions> webp_size(const ByteSource& source, std::size_t bound) {
    std::string buffer;
    const auto head = source.view(0, std::min(kWebpHeader, bound), buffer);
    if (!head) return fail(header_read_failure(ImageKind::WebP, head.error()));
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(byte_data(*head), head->size(), &features) != VP8_STATUS_OK) {
        return fail("Format error decoding WebP: invalid header");
    }
    auto dims = sized(std::uint32_t(features.width), std::uint32_t(features.height), features.has_alpha ? 4 : 3, true);
    if (dims && features.format == kWebpLossless) dims->working_bytes = webp_lossless_working_bytes(dims->width, dims->height);
    return dims;
}

Result<Image> decode_webp(std::string_view bytes, const Dimensions& dims) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(byte_data(bytes), bytes.size(), &features) != VP8_STATUS_OK) {
        return fail("Format error decoding WebP: invalid header");
    }
    if (features.has_animation) return fail("Format error decoding WebP: animated WebP files are not supported");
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
