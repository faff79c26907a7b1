#pragma once

// Dominant colours of an image by modified median cut quantisation (MMCQ): the image is scaled to
// fit 400 x 400, every 40th pixel is sampled (translucent and near-white ones ignored), counted in
// a 5-bit-per-channel histogram and split into at most 2..16 boxes, whose averages come back as
// "#rrggbb", most significant first.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "images/image.h"

namespace corvexa::images {

[[nodiscard]] Result<std::vector<std::string>> extract_palette_colors(const std::string& path, std::uint8_t count);

// The quantiser alone, on 8-bit RGBA pixels.
[[nodiscard]] Result<std::vector<std::string>> quantize_palette(const Image& rgba, int colours);

}  // namespace corvexa::images
