#pragma once

// Application-icon sets from one raster image: favicons, web-app icons, the macOS and Windows icon
// files, iOS and Android launcher images and the desktop framework's icon folder. Icon files replace
// files of the same name (a set is regenerated in place), each written through a temporary file.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "images/image.h"
#include "model/image_records.h"

namespace corvexa::images {

struct IconGenResult {
    std::vector<std::string> files;
    std::optional<std::string> html_snippet;
    std::optional<std::string> manifest_snippet;
    std::vector<std::string> warnings;
};
void to_json(nlohmann::ordered_json& out, const IconGenResult& result);

[[nodiscard]] Result<IconGenResult> generate_icon_sets(const model::IconGenOptions& options);

// The encoders, exposed for their tests: an ICO file with one entry per size, an ICNS family.
[[nodiscard]] Result<std::string> encode_ico(const Image& master, const std::vector<std::uint32_t>& sizes);
[[nodiscard]] Result<std::string> encode_icns(const Image& master);

// The HTML and manifest snippets of the favicon and web-app sets.
[[nodiscard]] std::string favicon_html_snippet();
[[nodiscard]] std::string manifest_snippet();

}  // namespace corvexa::images
