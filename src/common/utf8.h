#pragma once

// UTF-8 helpers shared by every module that handles outside text.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvexa::common {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF; a surrogate as its three bytes).
void append_code_point(std::string& out, char32_t cp);

// Every invalid sequence becomes U+FFFD, one replacement per maximal invalid subpart (the usual
// "lossy" rule), so valid text passes unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The first `max_code_points` code points of valid UTF-8 text; no marker is added.
[[nodiscard]] std::string truncate_code_points(std::string_view text, std::size_t max_code_points);

// `text` when it has at most `max_code_points` code points, else its first `max_code_points - 1` and
// "…": what a message quotes of outside text.
[[nodiscard]] std::string excerpt(std::string_view text, std::size_t max_code_points);

// The code point that starts at byte `at` of valid UTF-8 text (U+FFFD for a sequence cut short).
[[nodiscard]] char32_t code_point_at(std::string_view text, std::size_t at);

[[nodiscard]] std::size_t count_code_points(std::string_view text);

// Whether `cp` has the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t cp);

// Trims Unicode white space (White_Space property) at both ends of valid UTF-8 text.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

// Whether the text holds a C0 control character, DEL, or a C1 control character (U+0080 to U+009F,
// two bytes in UTF-8): what a name that reaches a terminal, a file name or a message must not hold.
[[nodiscard]] bool has_control_character(std::string_view text);

// The text with each such control character written as an escape ("\x1b", "\u0085"), so that a
// message quoting it cannot drive a terminal or break a line.
[[nodiscard]] std::string escaped_controls(std::string_view text);

}  // namespace corvexa::common
