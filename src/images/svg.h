#pragma once

// SVG markup to PNG files at chosen widths (librsvg + cairo). The markup is parsed once without a
// base location, so it can reach no outside file; text elements are removed first, since no fonts
// are part of the rendering. Each PNG keeps the document's aspect ratio and transparent background.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/image_records.h"

namespace corvexa::images {

struct RasterizedImage {
    std::string path;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t bytes = 0;
};
void to_json(nlohmann::ordered_json& out, const RasterizedImage& image);

[[nodiscard]] Result<std::vector<RasterizedImage>> rasterize_svg(const model::SvgRasterizeOptions& options);

// The document's size in pixels (96 dpi; a 100 x 100 viewport for percentages without a viewBox).
struct SvgSize {
    float width;
    float height;
};
[[nodiscard]] Result<SvgSize> svg_document_size(const std::string& markup);

}  // namespace corvexa::images
