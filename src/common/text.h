#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The first byte from `at` on that is not visible ASCII (0x21 to 0x7e), or with `blanks` not
// visible ASCII, a space or a tab; `end` when there is none. Sixteen bytes at a time where they are
// there: header values and request targets are read this way.
inline const char* plain_ascii_end(const char* at, const char* end, bool blanks) {
#if defined(__SSE2__)
    // Bytes of 0x80 and above are negative as signed bytes, so one signed comparison refuses them
    // with the control characters.
    const __m128i floor = _mm_set1_epi8(blanks ? 0x20 : 0x21);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i tab = _mm_set1_epi8(blanks ? '\t' : 0x7f);
    while (end - at >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i below = _mm_andnot_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmplt_epi8(bytes, floor));
        const int refused = _mm_movemask_epi8(_mm_or_si128(below, _mm_cmpeq_epi8(bytes, del)));
        if (refused != 0) return at + __builtin_ctz(static_cast<unsigned>(refused));
        at += 16;
    }
#endif
    for (; at < end; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        if (c >= 0x7f || (c < 0x21 && !(blanks && (c == ' ' || c == '\t')))) break;
    }
    return at;
}

}  // namespace corvexa::common
