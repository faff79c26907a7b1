#pragma once

// QR codes in an image file: every code grid the detector finds, decoded to its text or to
// "(unreadable code: {reason})".

#include <string>
#include <vector>

#include "common/result.h"
#include "images/image.h"

namespace corvexa::images {

[[nodiscard]] Result<std::vector<std::string>> decode_qr_codes(const std::string& path);

// The detector alone, on an 8-bit grey image.
[[nodiscard]] Result<std::vector<std::string>> decode_qr_grey(const Image& grey);

}  // namespace corvexa::images
