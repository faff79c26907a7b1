#pragma once

// The EXIF reader behind image_exif: finds the EXIF block of a TIFF, JPEG, PNG or WebP file, walks
// its image directories (at most 8, sub-directories inlined where their pointers stand), names
// every field as Exif 2.32 does and shows its value with its unit, and works out the GPS position.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvexa::images {

struct ExifEntry {
    std::string tag;
    std::string value;
    std::string group;  // "primary", "thumbnail", "IFD{n}"
};

struct ExifData {
    std::vector<ExifEntry> entries;
    std::optional<std::string> gps;  // "lat,lon" with six decimals, south and west negative
};

void to_json(nlohmann::ordered_json& out, const ExifData& data);

// Failure: the I/O text when the file cannot be opened, else "No EXIF data: {reason}".
[[nodiscard]] Result<ExifData> read_exif(const std::string& path);

// The EXIF block (a TIFF structure) of a container, or the reason there is none.
[[nodiscard]] Result<std::string> find_exif_block(std::string_view file);

// An ISO base media file of the HEIF family (HEIF, HEIC, AVIF): "ftyp" with one of its brands.
[[nodiscard]] bool is_heif_family(std::string_view file);
// The TIFF block of such a file's Exif item ("meta" → "iinf" and "iloc"), past its header offset.
[[nodiscard]] Result<std::string> heif_exif_item(std::string_view file);

// Parses a TIFF-structured EXIF block.
[[nodiscard]] Result<ExifData> parse_exif(std::string_view tiff);

}  // namespace corvexa::images
