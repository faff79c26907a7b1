#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvexa::common {

// Replaces every occurrence of `from` (not empty); text that a replacement put in is not searched
// again for the same pattern.
inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace corvexa::common
