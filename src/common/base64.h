#pragma once

// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding): one encoder and one strict
// decoder for every module that carries bytes as text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvexa::common {

// Padded, no line breaks.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

// Accepts exactly the texts `base64_encode` produces; everything else fails with one reason, looked
// for in this order:
//   "Invalid symbol {byte}, offset {index}."  a byte outside the alphabet, or a "=" before the end
//   "Invalid input length: {symbols}"          the symbols (padding not counted) leave a lone one
//   "Invalid padding"                          missing, short or surplus "=" at the end
//   "Invalid last symbol {byte}, offset {i}."  the last symbol carries bits no byte uses
// White space is not skipped.
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

}  // namespace corvexa::common
