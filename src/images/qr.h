#pragma once

// QR codes in an image file: every code grid the detector finds, decoded to its text or to
// "(unreadable code: {reason})".

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "images/image.h"

namespace corvexa::images {

[[nodiscard]] Result<std::vector<std::string>> decode_qr_codes(const std::string& path);

// The detector alone, on an 8-bit grey image.
[[nodiscard]] Result<std::vector<std::string>> decode_qr_grey(const Image& grey);

// The reason given for a grid that was found but not decoded, from the decoder's kind of failure
// and its message.
enum class QrFault { Format, Checksum, Unsupported };
[[nodiscard]] std::string_view unreadable_reason(QrFault fault, std::string_view message);

}  // namespace corvexa::images
