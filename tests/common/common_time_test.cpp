// RFC 3339 times in the stores' form, and version-4 identifiers.

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/time.h"
#include "common/utf8.h"
#include "common/uuid.h"

using namespace corvexa::common;
using namespace std::chrono;

// The fraction is left out when it is zero and otherwise takes three, six or nine digits, the
// fewest that hold the value: 500ms gives .500 and 1ns gives .000000001. The offset is written
// +00:00, not Z.
TEST(CommonTime, WrittenForm) {
    const UtcTime base = sys_days{2026y / March / 4} + 5h + 6min + 7s;
    const std::vector<std::pair<UtcTime, std::string>> rows = {
        {base, "2026-03-04T05:06:07+00:00"},
        {base + 500ms, "2026-03-04T05:06:07.500+00:00"},
        {base + 123456us, "2026-03-04T05:06:07.123456+00:00"},
        {base + 1ns, "2026-03-04T05:06:07.000000001+00:00"},
        {sys_days{1970y / January / 1} + 0s, "1970-01-01T00:00:00+00:00"},
        {sys_days{1700y / January / 1} + 9s + 10ms, "1700-01-01T00:00:09.010+00:00"},
        {sys_days{2199y / December / 31} + 23h + 59min + 59s + 999999999ns, "2199-12-31T23:59:59.999999999+00:00"},
    };
    for (const auto& [time, text] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(format_rfc3339(time), text);
        EXPECT_EQ(parse_rfc3339(text), time);
    }
    // The current time has no fixed text to compare with, so it only has to parse.
    EXPECT_TRUE(parse_rfc3339(now_rfc3339()).has_value());
}

TEST(CommonTime, ParsingComparesAsTimes) {
    // The same instant in three spellings; byte order of the texts would disagree.
    auto z = parse_rfc3339("2026-03-04T05:06:07Z");
    // 07:06:07 at two hours ahead is 05:06:07 in UTC.
    auto offset = parse_rfc3339("2026-03-04T07:06:07+02:00");
    auto fraction = parse_rfc3339("2026-03-04T05:06:07.000+00:00");
    ASSERT_TRUE(z && offset && fraction);
    EXPECT_EQ(*z, *offset);
    EXPECT_EQ(*z, *fraction);
    // As text the order would be reversed, since '.' sorts before 'Z'.
    EXPECT_LT(*parse_rfc3339("2026-03-04T05:06:07Z"), *parse_rfc3339("2026-03-04T05:06:07.5Z"));
    // Covers impossible dates and hours as well as form: a missing offset, a point without digits,
    // an offset without its colon.
    for (const char* bad : {"", "2026-03-04", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-03-04T05:06:07",
                            "2026-03-04T05:06:07.Z", "2026-03-04T05:06:07+0200", "2026-03-04T25:00:00Z", "x026-03-04T05:06:07Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_rfc3339(bad).has_value());
    }
}

TEST(CommonUuid, VersionFourForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t at : {8u, 13u, 18u, 23u})
            ASSERT_EQ(id[at], '-');
        ASSERT_EQ(id[14], '4');
        // The variant bits are binary 10, which leaves 8, 9, a or b for this digit.
        ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
        seen.insert(id);
    }
    // The set drops repeats, so a smaller size means two identifiers were equal.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(CommonUtf8, LossyAndTruncation) {
    // The literal is split because "\xFFb" would be read as a single longer hex escape.
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");          // one replacement for a cut sequence
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates are not UTF-8
    EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
    // C0 80 is an overlong spelling of the zero byte.
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
    // The limit counts code points, so 2 keeps three bytes here.
    EXPECT_EQ(truncate_code_points("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(truncate_code_points("abc", 5), "abc");
    EXPECT_EQ(trim_unicode("\xE3\x80\x80 x \xC2\xA0\n"), "x");
    EXPECT_EQ(trim_unicode(" \t "), "");
}
