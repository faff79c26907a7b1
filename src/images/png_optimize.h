#pragma once

// The lossless PNG optimiser behind compression. It keeps every chunk of the file and the exact
// pixels; it may drop interlacing, reduce the bit depth and colour type (16 to 8 bits, RGBA to RGB,
// colour to grey, grey to fewer bits, colour or grey with at most 256 distinct pixels to a palette,
// a palette to the entries it uses at the fewest bits) where no sample changes, picks row filters,
// and re-deflates the image data. Files it cannot make smaller come back unchanged.
//
// Levels 0..6 trade time for size: 0 and 1 try the adaptive row filters at a fast and a strong
// deflate level; 2 (the page's default) and above rank every filter strategy of each format and
// palette ordering with a quick deflate (images of more than 256 KiB of rows on a sample of them),
// deflate the best of them with libdeflate at its strongest (at level 2, on more than 2 MiB of rows,
// at its lazy level 9) and, on the unfiltered and adaptive rows of the best-ranked format, with
// zlib's four strategies too (each stopped once it can no longer be the smallest); 3 and above also
// keep the unreduced format in the running.

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvexa::images {

[[nodiscard]] Result<std::string> optimize_png(std::string_view png, int level);

}  // namespace corvexa::images
