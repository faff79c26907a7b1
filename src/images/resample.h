#pragma once

// Resampling in the image's own layout: a separable Lanczos3 filter (resizing, icon masters) and the
// fast area-averaging sampler of thumbnails and palettes. Every target size is checked against the
// 512 MiB budget before memory is taken ("Output image too large: {w}x{h}").

#include <cstdint>

#include "common/result.h"
#include "images/image.h"

namespace corvexa::images {

[[nodiscard]] Result<Image> resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height);

[[nodiscard]] Result<Image> resize_area(const Image& image, std::uint32_t width, std::uint32_t height);

// The size that fits inside max_w x max_h keeping the aspect ratio (rounded, at least 1).
struct Size {
    std::uint64_t width;
    std::uint64_t height;
};
[[nodiscard]] Size fit_size(std::uint32_t width, std::uint32_t height, double max_w, double max_h);

}  // namespace corvexa::images
