#pragma once

// PNG through libpng: what the row decoder (codecs.cpp) and the ICO format share with the PNG
// format's own decoding.

#include <cstddef>
#include <string_view>

#include <png.h>

#include "common/result.h"
#include "images/format.h"

namespace corvexa::images {

// The file's bytes as libpng's input, with the text of the failure that ended a decoding.
struct PngReader {
    std::string_view bytes;
    std::size_t offset = 0;
    char message[200] = {};
};

void png_fail(png_structp png, png_const_charp message);
void png_quiet(png_structp png, png_const_charp message);

// Reads the file's header and sets the transforms of every decoding: palettes, grey below 8 bits and
// transparency expanded, 16-bit samples in the machine's order.
void png_start(png_structp png, png_infop info, PngReader& reader);
// The layout of the rows, once the transforms are set and the information updated.
[[nodiscard]] Layout png_layout(png_structp png, png_infop info);

// The size and layout from the header chunk, and whether a tRNS chunk before the image data adds an
// alpha channel.
[[nodiscard]] Result<Dimensions> png_dimensions(const ByteSource& source, std::size_t bound);

}  // namespace corvexa::images
