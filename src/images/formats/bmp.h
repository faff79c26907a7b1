#pragma once

// Run-length encoded BMPs (BI_RLE8 with 8 bits per pixel, BI_RLE4 with 4), which the general BMP
// decoder does not take: runs and literal runs of palette indices (a literal run padded to a 16-bit
// boundary), with the end-of-line, end-of-bitmap and delta codes, rows bottom-up (a positive height)
// or top-down (a negative one). Pixels the codes skip keep palette entry 0, as other decoders give
// them. Decoded to 8-bit RGB, as the general decoder gives a paletted BMP.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "images/format.h"
#include "images/image.h"

namespace corvexa::images {

struct BmpRleHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;
    int bits = 8;  // 8 for RLE8, 4 for RLE4
    std::size_t palette_offset = 0;
    std::uint32_t colours = 0;  // palette entries in the file (at most 1 << bits)
    std::size_t data_offset = 0;
};

// The header of a run-length encoded BMP from the file's first bytes (`head`, of a file of
// `file_size` bytes); nullopt for any other BMP (the general decoder's), the codec text when it is
// run-length encoded but its header cannot be read.
[[nodiscard]] Result<std::optional<BmpRleHeader>> read_bmp_rle_header(std::string_view head, std::uint64_t file_size);
[[nodiscard]] Result<Image> decode_bmp_rle(std::string_view bytes, const BmpRleHeader& header);

// A whole BMP file sized and decoded (a run-length encoded one by the reader above, any other by the
// general decoder once its rows are found to be all there). Failure: the codec text.
[[nodiscard]] Result<Image> decode_bmp_file(std::string_view bytes);

}  // namespace corvexa::images
