#pragma once

// Unicode case mapping of UTF-8 text, the full mapping (one character may become several: "ß" upper
// is "SS") with the context rules of the Unicode standard (a final sigma). Text that is not valid
// UTF-8 has its ASCII letters mapped and every other byte left as it is.

#include <string>
#include <string_view>

namespace corvexa::common {

[[nodiscard]] std::string unicode_lower(std::string_view text);
[[nodiscard]] std::string unicode_upper(std::string_view text);

}  // namespace corvexa::common
