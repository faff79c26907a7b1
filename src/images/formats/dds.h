#pragma once

// DirectDraw Surface images: the first surface of the largest mip level, either block-compressed
// (BC1/DXT1, BC2/DXT2-3, BC3/DXT4-5, also named by a DX10 header) or uncompressed with bit masks
// (RGB, RGBA, luminance, luminance with alpha, alpha only). The result is 8-bit RGBA.

#include <string_view>

#include "common/result.h"
#include "images/image.h"

namespace corvexa::images {

[[nodiscard]] Result<Image> decode_dds(std::string_view bytes);

}  // namespace corvexa::images
