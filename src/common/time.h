#pragma once

// RFC 3339 times in UTC, in the form the stores write: "2026-03-04T05:06:07+00:00", with a fraction of
// the second only when it is not zero, in 3, 6 or 9 digits (the fewest that hold it exactly). Times are
// compared as times (parse them), never as text.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvexa::common {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

[[nodiscard]] std::string format_rfc3339(UtcTime time);
[[nodiscard]] std::string now_rfc3339();

// Accepts any RFC 3339 date-time ("Z" or a numeric offset, any fraction); none when the text is not one.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace corvexa::common
