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

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A copy with the ASCII capitals in lower case; every other byte unchanged.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace corvexa::common
