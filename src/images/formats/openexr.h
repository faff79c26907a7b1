#pragma once

// OpenEXR images through the OpenEXR library, read from memory: the data window of the first part
// as 32-bit float RGB, or RGBA when the file has an alpha channel. Colour channels the file lacks
// read as 0; a file with luminance (and perhaps chroma) instead of colour is converted to RGB.

#include <string_view>

#include "common/result.h"
#include "images/format.h"
#include "images/image.h"

namespace corvexa::images {

// Failure: "Format error decoding OpenExr: {text}" with the library's text, or the decoding-limit
// text when the data window would pass the 512 MiB budget (checked before any pixel memory is taken).
[[nodiscard]] Result<Image> decode_openexr(std::string_view bytes);
// The same for a file whose header gave `sized`, refused where the library reads another window.
[[nodiscard]] Result<Image> decode_openexr(std::string_view bytes, const Dimensions& sized);

}  // namespace corvexa::images
