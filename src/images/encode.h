#pragma once

// The encoders behind conversion, resizing and compression: PNG (libpng, the image's own layout),
// JPEG (libjpeg-turbo: progressive, optimised Huffman tables), WebP (libwebp) and AVIF (libavif).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "images/image.h"

namespace corvexa::images {

struct Encoded {
    std::string bytes;
    std::string extension;
};

// PNG in the image's own layout with libpng's default settings. Float samples fail with the text
// that the PNG encoder does not support that colour type.
[[nodiscard]] Result<std::string> encode_png(const Image& image, int compression_level = -1);

// JPEG at quality 1..100 from 8-bit RGB (alpha dropped). A library abort gives "JPEG encoder failed",
// too little image memory for the encoder's working memory "JPEG encoder failed: out of memory".
[[nodiscard]] Result<std::string> encode_jpeg(const Image& image, int quality);

// WebP from 8-bit RGB or RGBA only ("WebP encode: Unimplemented" otherwise); images over 16383 pixels
// on a side are refused before encoding.
[[nodiscard]] Result<std::string> encode_webp(const Image& image, int quality, bool lossless);

// AVIF from 8-bit RGBA at quality q for colour and alpha, speed 6.
[[nodiscard]] Result<std::string> encode_avif(const Image& image, int quality);

// The format text ("png", "jpg", "jpeg", "webp", "avif", exactly) picks the encoder; any other text
// fails with "Unsupported output format: {text}". `quality` is already clamped to 1..100.
[[nodiscard]] Result<Encoded> encode_image(const Image& image, std::string_view format, int quality, bool lossless);

}  // namespace corvexa::images
