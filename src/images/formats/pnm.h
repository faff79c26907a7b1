#pragma once

// Netpbm images: PBM, PGM and PPM in their plain (P1, P2, P3) and raw (P4, P5, P6) forms, and PAM
// (P7) with one to four channels. Bitmaps become 8-bit grey (PBM's 1 is black); samples with a
// maximum above 255 stay 16-bit; other maxima are scaled to the full range of their depth.

#include <string_view>

#include "common/result.h"
#include "images/image.h"

namespace corvexa::images {

struct PnmHeader {
    char form = 0;  // '1' .. '7'
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 0;   // channels
    std::uint32_t maxval = 0;  // 1 for bitmaps
    std::size_t data_offset = 0;

    [[nodiscard]] Layout layout() const;
};

[[nodiscard]] Result<PnmHeader> read_pnm_header(std::string_view bytes);
// Whether `bytes`, the start of a Netpbm file, end before its header does (inside a comment, say):
// more of the file may then complete it.
[[nodiscard]] bool pnm_header_cut(std::string_view bytes);
[[nodiscard]] Result<Image> decode_pnm(std::string_view bytes);

}  // namespace corvexa::images
