#pragma once

// The lossless PNG optimiser behind compression. It keeps every chunk of the file and the exact
// pixels; it may drop interlacing, reduce the bit depth and colour type (16 to 8 bits, RGBA to RGB,
// colour to grey, colour to a palette) where no sample changes, picks row filters, and re-deflates
// the image data with libdeflate. Files it cannot make smaller come back unchanged.
//
// Levels 0..6 trade time for size: 0 tries one filter strategy at a fast deflate level, 2 (the
// page's default) two strategies at the strongest level, 3 and above every strategy.

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvexa::images {

[[nodiscard]] Result<std::string> optimize_png(std::string_view png, int level);

}  // namespace corvexa::images
