/*
 * Checks the JSON reader and writers against exact results: the message and position of syntax
 * errors, how numbers and repeated keys are taken in, the written form of floats and strings, and
 * the words used for an unexpected value. Reader, float and wording tests compare with fixed
 * texts. The string tests compare with a second way to the same bytes instead, either the
 * library's own dump or the separate writers called one after the other. The tests share no state,
 * so their order does not matter.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/json.h"
#include "model/json_append.h"

using namespace corvexa::model;

namespace {

// The message is the complete error text, position included, because the test compares it as a
// whole.
struct SyntaxCase {
    const char* name;
    std::string text;
    std::string message;
};

}  // namespace

TEST(ModelJson, SyntaxMessagesAndPositions) {
    const std::vector<SyntaxCase> cases = {
        {"empty document", "", "EOF while parsing a value at line 1 column 0"},
        {"only white space", " \t\r\n ", "EOF while parsing a value at line 2 column 1"},
        {"open object", "{", "EOF while parsing an object at line 1 column 1"},
        {"object stops after a value", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {"object stops after a comma", R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {"object stops after a key", R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {"open list", "[", "EOF while parsing a list at line 1 column 1"},
        {"list stops after a value", "[1", "EOF while parsing a list at line 1 column 2"},
        {"list stops after a comma", "[1,", "EOF while parsing a value at line 1 column 3"},
        {"open string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"missing list comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"missing object comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"misspelt true at the end", "tru", "EOF while parsing a value at line 1 column 3"},
        {"misspelt true", "trux", "expected ident at line 1 column 4"},
        {"misspelt null in a list", "[\n  nul]", "expected ident at line 2 column 6"},
        {"not a value", "x", "expected value at line 1 column 1"},
        {"byte order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"bad escape", R"("\x")", "invalid escape at line 1 column 3"},
        {"bad hex digit", R"("\u12x4")", "invalid escape at line 1 column 7"},
        {"short hex escape", R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {"leading zero", "01", "invalid number at line 1 column 2"},
        {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
        {"minus then letter", "-a", "invalid number at line 1 column 2"},
        {"point then end", "1.", "EOF while parsing a value at line 1 column 2"},
        {"point then letter", "1.x", "invalid number at line 1 column 3"},
        {"exponent then end", "1e", "EOF while parsing a value at line 1 column 2"},
        {"exponent then letter", "1ex", "invalid number at line 1 column 3"},
        {"number too large", "1e400", "number out of range at line 1 column 5"},
        {"invalid UTF-8 in a string", "[\"a\xFF\"]", "invalid unicode code point at line 1 column 5"},
        {"control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"number as key", "{1:2}", "key must be a string at line 1 column 2"},
        {"trailing surrogate first", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {"leading surrogate alone", R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
        {"leading surrogate then other escape", R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
        {"two leading surrogates", R"("\ud800\ud800")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"trailing comma in a list", "[1,]", "trailing comma at line 1 column 4"},
        {"trailing comma in an object", R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"second value", "1 2", "trailing characters at line 1 column 3"},
        {"text after the object", "{}\n}", "trailing characters at line 2 column 1"},
        {"128 levels", std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
        {"128 levels of objects", [] {
             // Each of the 127 outer levels adds the five bytes {"a": and so they take 635
             // columns; the brace of level 128 is then at column 636.
             std::string text;
             for (int i = 0; i < 127; ++i)
                 text += "{\"a\":";
             return text + "{";
         }(),
         "recursion limit exceeded at line 1 column 636"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_json(c.text);
        // Stops here if the text was accepted, since there would be no error to read on the next
        // line.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.message);
    }
}

// The first check is the other side of the recursion limit: 127 nested lists are read, while the
// table above has the 128th refused.
TEST(ModelJson, AcceptedValues) {
    EXPECT_TRUE(parse_json(std::string(127, '[') + std::string(127, ']')));
    // The two escapes form one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is the
    // four bytes F0 9F 98 80 in UTF-8. The plain escape 00e9 becomes the two bytes C3 A9.
    auto surrogate_pair = parse_json(R"("\ud83d\ude00 \u00e9")");
    ASSERT_TRUE(surrogate_pair);
    EXPECT_EQ(surrogate_pair->get<std::string>(), "\xF0\x9F\x98\x80 \xC3\xA9");

    // A repeated key keeps its last value at the place of the first.
    auto repeated = parse_json(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(repeated);
    // The output shows both halves of the rule: "a" has the later value 3 but is still written
    // ahead of "b".
    EXPECT_EQ(write_compact(*repeated), R"({"a":3,"b":2})");

    // Numbers are classified as the record decoders expect them.
    auto numbers = parse_json("[-0, 18446744073709551615, 18446744073709551616, -9223372036854775808, 1.0, 1e-400]");
    ASSERT_TRUE(numbers);
    // Minus zero is a float because an integer could not keep its sign. 18446744073709551615 is
    // the largest unsigned 64-bit value, so the next number up falls back to a float. 1.0 stays a
    // float although it is whole, and 1e-400 is too small for a double and reads as zero, whereas
    // 1e400 is an error.
    EXPECT_TRUE((*numbers)[0].is_number_float());
    EXPECT_TRUE((*numbers)[1].is_number_unsigned());
    EXPECT_TRUE((*numbers)[2].is_number_float());
    EXPECT_TRUE((*numbers)[3].is_number_integer());
    EXPECT_TRUE((*numbers)[4].is_number_float());
    EXPECT_EQ((*numbers)[5].get<double>(), 0.0);
}

// A whole value keeps ".0", so it reads back as a float and not as an integer. Plain digits are
// used up to 1e15 and down to 0.0001 in these rows, while 1e16 and 1.5e-7 take an exponent,
// written without a plus sign.
TEST(ModelJson, FloatForms) {
    const std::vector<std::pair<double, const char*>> cases = {
        {80.0, "80.0"},        {0.1, "0.1"},     {-0.0, "-0.0"},   {1e21, "1e21"},
        {1.5e-7, "1.5e-7"},    {123.456, "123.456"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"},    {1.8446744073709552e19, "1.8446744073709552e19"}, {0.5, "0.5"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(format_float(value), text);
    }
}

TEST(ModelJson, WriterLayoutAndEscapes) {
    // The members are written in the order they are added here, which is why both expected texts
    // begin with "text".
    Json value = Json::object();
    value["text"] = "quote \" backslash \\ tab \t nl \n cr \r bs \b ff \f unit \x1f é";
    value["empty list"] = Json::array();
    value["empty map"] = Json::object();
    value["list"] = Json::array({1, -2, 2.5, true, nullptr});
    EXPECT_EQ(write_compact(value),
              "{\"text\":\"quote \\\" backslash \\\\ tab \\t nl \\n cr \\r bs \\b ff \\f unit \\u001f é\","
              "\"empty list\":[],\"empty map\":{},\"list\":[1,-2,2.5,true,null]}");
    // Empty lists and maps stay on one line even in the pretty form, and no line end follows the
    // closing brace.
    EXPECT_EQ(write_pretty(value),
              "{\n  \"text\": \"quote \\\" backslash \\\\ tab \\t nl \\n cr \\r bs \\b ff \\f unit \\u001f é\",\n"
              "  \"empty list\": [],\n  \"empty map\": {},\n  \"list\": [\n    1,\n    -2,\n    2.5,\n    true,\n"
              "    null\n  ]\n}");
    // Bytes that are not UTF-8 are replaced, so that the file written reads back.
    EXPECT_EQ(write_compact(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

// Strings are scanned eight bytes at a time past what needs no escape: every byte that needs one
// (each control character, the quote, the backslash), and a non-ASCII sequence, at every place of
// the first and second word and across their boundary, in long and short texts, is written as the
// JSON library writes it (valid UTF-8, non-ASCII bytes as they are).
TEST(ModelJson, StringEscapesAtEveryPlaceOfAWord) {
    // Not all of these need an escape. 0x7f, the blank and the tilde must pass unchanged; the
    // blank, 0x20, is the first value above the control characters, where a wrong comparison would
    // show.
    std::vector<std::string> specials = {"\"", "\\", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ", "~"};
    // The count-and-character constructor also makes a one-byte string for zero, which a C string
    // could not carry.
    for (int c = 0; c < 0x20; ++c) specials.emplace_back(1, static_cast<char>(c));
    for (const auto& special : specials) {
        // The lengths lie around the eight-byte step: less than a word, exactly one, one byte
        // over, two words and a byte, and a longer run.
        for (std::size_t length : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{17},
                                   std::size_t{40}}) {
            // The upper bound is inclusive so that the special text is also tried after the last
            // letter.
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text(length, 'a');
                text.insert(at, special);
                const Json value(text);
                ASSERT_EQ(write_compact(value), value.dump()) << "byte " << static_cast<int>(special[0]) << " at " << at
                                                              << " of " << length;
            }
        }
    }
    // Several in one word, and one right after another word with none.
    const Json crowded(std::string("abcdefgh\"\\\n\t\x01\x1f\x20zzzzzzzz\x7f\"") + std::string(64, 'q') + "\n");
    // Counting from the start, the first eight letters fill a word that needs no escape; the next
    // eight bytes hold six that do, then a blank and a z.
    EXPECT_EQ(write_compact(crowded), crowded.dump());
}

// A value's pretty text written as a string in one pass reads as the pretty text written as a
// string: quotes, backslashes and every control character in keys and values, at every depth, text
// that is not UTF-8, and the escapes at every place of a word.
TEST(ModelJson, PrettyTextAsAStringIsThePrettyTextWrittenAsAString) {
    // Holds all 32 control characters, the zero byte included, so it has to be built with
    // push_back and not from a literal.
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    Json deep = Json::object();
    // Escaping happens twice here. The line feed in the key "a\nb" is written as \n in the pretty
    // text, and its backslash is then doubled when that text becomes a string. The layout's own
    // line feeds are escaped only once.
    deep["say \"hi\"\\"] = Json::array({Json::object({{"a\nb", controls}, {"empty", Json::object()}}), Json::array(),
                                           1, -2, 2.5, 1e21, true, false, nullptr, "\xc3\xa9\xe2\x82\xac"});
    deep["bad"] = "a\xFF\"b";
    std::vector<Json> values = {Json(), Json(true), Json(7), Json(""), Json("\\\""), Json(controls), Json::array(),
                                Json::object(), deep};
    for (const char* special : {"\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9"}) {
        for (std::size_t at = 0; at <= 17; ++at) {
            std::string text(17, 'a');
            text.insert(at, special);
            // The same text serves as key and as value, so both ways of writing a string meet the
            // special character at each of the 18 places.
            values.push_back(Json::object({{text, text}}));
        }
    }
    for (const auto& value : values) {
        // The prefix shows that the functions append to what the string already holds and do not
        // replace it.
        std::string expected = "head:";
        // The slow way is the reference: the pretty text is built in full first and then appended
        // as a quoted string.
        append_string(expected, write_pretty(value));
        std::string written = "head:";
        append_pretty_string(written, value);
        ASSERT_EQ(written, expected) << value.dump();
        // And it reads back as the pretty text.
        EXPECT_EQ(Json::parse(written.substr(5)).get<std::string>(), write_pretty(value));
        // Written together with the compact text in one walk, both are the bytes written apart.
        std::string together = "head:";
        std::string compact = "before:";
        // Here the two outputs start with prefixes of different lengths, so the text going to one
        // must not depend on the position in the other.
        append_pretty_string_and_compact(together, compact, value);
        EXPECT_EQ(together, expected) << value.dump();
        EXPECT_EQ(compact, "before:" + write_compact(value)) << value.dump();
    }
}

TEST(ModelJson, FoundValueWording) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {Json(std::uint64_t{300}), "integer `300`"},
        {Json(std::int64_t{-1}), "integer `-1`"},
        {80.0, "floating point `80.0`"},
        {"80", "string \"80\""},
        {"a\"b\\c\td\re\nf\x01g", "string \"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\""},
        {Json::array(), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(describe_found(value), text);
    }
}
