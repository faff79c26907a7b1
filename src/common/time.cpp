/*
 * Turns nanosecond UTC time points into RFC 3339 text and reads such text back. Formatting splits
 * the time into a calendar day and a time of day, fills a fixed 19-character template, then adds
 * the fraction and a constant zero offset. Parsing reads fixed positions up to the seconds, then
 * moves a cursor over an optional fraction and a mandatory offset, and has to finish exactly at
 * the end of the text.
 */
#include "common/time.h"

#include <cstdint>

namespace corvexa::common {

namespace {

// `value` as exactly `width` decimal digits at `at` (the value fits).
void put_digits(char* at, std::uint64_t value, int width) {
    // Filled from the right, so short values get leading zeros: 7 with width 2 becomes "07".
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

// Written digit by digit: every audit record and log line takes a time stamp.
std::string format_rfc3339(UtcTime time) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one
    // nanosecond before the epoch is 23:59:59.999999999 on 1969-12-31.
    auto day = floor<days>(time);
    year_month_day date{day};
    auto since_midnight = time - day;
    auto seconds_part = floor<seconds>(since_midnight);
    auto nanos = (since_midnight - seconds_part).count();
    hh_mm_ss<seconds> clock{seconds_part};
    // A time point of nanoseconds spans the years 1677 to 2262: always four digits.
    char text[19] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
    put_digits(text, static_cast<std::uint64_t>(static_cast<int>(date.year())), 4);
    put_digits(text + 5, static_cast<unsigned>(date.month()), 2);
    put_digits(text + 8, static_cast<unsigned>(date.day()), 2);
    put_digits(text + 11, static_cast<std::uint64_t>(clock.hours().count()), 2);
    put_digits(text + 14, static_cast<std::uint64_t>(clock.minutes().count()), 2);
    put_digits(text + 17, static_cast<std::uint64_t>(clock.seconds().count()), 2);
    std::string out;
    out.reserve(sizeof text + 16);
    out.append(text, sizeof text);
    if (nanos != 0) {
        char fraction[10] = {'.'};
        int width = 9;
        auto value = static_cast<std::uint64_t>(nanos);
        // Whole milliseconds are tested first, as they are also whole microseconds. 500000000
        // becomes ".500"; 1500000 fails the first test, passes the second and becomes ".001500".
        if (nanos % 1000000 == 0) {
            width = 3;
            value /= 1000000;
        } else if (nanos % 1000 == 0) {
            width = 6;
            value /= 1000;
        }
        put_digits(fraction + 1, value, width);
        out.append(fraction, static_cast<std::size_t>(width) + 1);
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() {
    return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

namespace {

// Checks its own bounds, so callers may pass a position past the end. After a failure `out` may
// hold a partial value.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size())
        return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test has to come before the direct indexing. 20 is the 19 characters of date and
    // time plus at least one for the offset.
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second))
        return std::nullopt;
    year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                        std::chrono::day{static_cast<unsigned>(day)}};
    // A leap second (60) is accepted as the last second of its minute.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t start = at;
        // Weight of the first fraction digit in nanoseconds: ".25" adds 200000000 and 50000000.
        // After nine digits the weight is 0, so further digits are read but cut off, not rounded.
        std::int64_t scale = 100000000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start)
            return std::nullopt;
    }
    int offset_minutes = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int offset_hours = 0, offset_mins = 0;
        if (!digits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, offset_mins) || offset_hours > 23 || offset_mins > 59)
            return std::nullopt;
        // The sign covers hours and minutes together, so "-01:30" is -90.
        offset_minutes = (offset_hours * 60 + offset_mins) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;
    // The offset is subtracted because the text holds local time: 05:30+02:00 is 03:30 UTC.
    UtcTime time = sys_days{date} + hours{hour} + minutes{minute} + seconds{std::min(second, 59)} +
                   nanoseconds{nanos} - minutes{offset_minutes};
    return time;
}

}  // namespace corvexa::common
