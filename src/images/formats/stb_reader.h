#pragma once

// The bitmap reader of the stb library, which BMP and TGA files are decoded by once their own
// headers have been read and their pixels found to be all there (the library fills what a cut file
// lacks with zeros).

#include <string_view>

#include "common/result.h"
#include "images/format.h"

namespace corvexa::images {

// Decodes `bytes` of `kind` to the channels they store; refused where the library reads another
// size than `sized`.
[[nodiscard]] Result<Image> decode_with_stb(std::string_view bytes, ImageKind kind, const Dimensions& sized);

// "Format error decoding {Kind}: the file ends inside the pixels".
[[nodiscard]] std::string ends_inside_the_pixels(ImageKind kind);

}  // namespace corvexa::images
