#pragma once

// Radiance RGBE images ("#?RADIANCE" or "#?RGBE", FORMAT=32-bit_rle_rgbe, rows from the top as
// "-Y h +X w" gives them): scanlines stored flat or run-length encoded per component, decoded to
// 32-bit float RGB (each mantissa times 2^(exponent - 136), 0 for exponent 0).
//
// Every byte is read through a reader that knows where the file ends: a file cut short, a run that
// goes past its scanline or a count that takes nothing fails, so the decoding always ends.

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "images/image.h"

namespace corvexa::images {

struct RadianceHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t data_offset = 0;  // where the first scanline starts
};

[[nodiscard]] Result<RadianceHeader> read_radiance_header(std::string_view bytes);
[[nodiscard]] Result<Image> decode_radiance(std::string_view bytes);

}  // namespace corvexa::images
