// The two forms of a call's text from the page: plain JSON, and a long text argument carried apart
// after the head.

#include <gtest/gtest.h>

#include <string>

#include "desktop/call_text.h"

namespace corvexa::desktop {
namespace {

using app::json;

TEST(CallText, RecognisesTheHeadOfACallWithATextApart) {
    struct Case {
        std::string_view start;
        bool apart;
    };
    const Case cases[] = {
        {R"({"id":7,"raw":"input","cmd":"jq_eval")", true},
        {R"({"id":-3,"raw":"x")", true},
        {R"({"id":7,"raw":)", true},
        {R"({"id":7,"cmd":"jq_eval","args":{"raw":"x"}})", false},  // "raw" elsewhere is an argument
        {R"({"id":,"raw":"x")", false},
        {R"({"raw":"x","id":7)", false},
        {R"( {"id":7,"raw":"x")", false},
        {R"({"id":7)", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_text_apart(c.start), c.apart) << c.start;
}

TEST(CallText, ReadsTheTextApartAsItStandsAndTheRestAsJson) {
    // Quotes, backslashes, line feeds and escapes in the text stay what they are: it is not JSON.
    const std::string text = "[\"a\\\"b\"\n, \"\\u00e9\", \"\xc3\xa9\xf0\x9f\x98\x80\"]\n";
    const json call = parse_call(R"({"id":9,"raw":"input","cmd":"jq_eval","args":{"program":"."}})" "\n" + text);
    const json expected = {{"id", 9}, {"cmd", "jq_eval"}, {"args", {{"program", "."}, {"input", text}}}};
    EXPECT_EQ(call, expected);
    // An empty text apart is still a text.
    EXPECT_EQ(parse_call(R"({"id":1,"raw":"input","cmd":"c","args":{}})" "\n")["args"], json({{"input", ""}}));
}

TEST(CallText, PlainJsonIsReadAsBefore) {
    const json call = parse_call(R"({"id":2,"cmd":"jq_eval","args":{"program":".","input":"line\nfeed"}})");
    EXPECT_EQ(call["args"]["input"], "line\nfeed");
    EXPECT_EQ(call["id"], 2);
}

// Both forms note the arguments whose object names a key twice, for the records that refuse that.
TEST(CallText, NotesTheArgumentsWhoseObjectRepeatsAKey) {
    const std::string args = R"({"expectedStamp":{"mtimeMs":1,"len":1,"len":2},"other":{"a":1}})";
    app::RepeatedKeys plain;
    const json call = parse_call(R"({"id":2,"cmd":"skills_write_file","args":)" + args + "}", &plain);
    EXPECT_EQ(call["args"]["expectedStamp"]["len"], 2);
    EXPECT_EQ(plain, (app::RepeatedKeys{{"expectedStamp", "len"}}));
    app::RepeatedKeys apart;
    const json with_text =
        parse_call(R"({"id":3,"raw":"content","cmd":"skills_write_file","args":)" + args + "}\n" + R"({"len":1,"len":2})", &apart);
    EXPECT_EQ(with_text["args"]["content"], R"({"len":1,"len":2})");
    EXPECT_EQ(apart, (app::RepeatedKeys{{"expectedStamp", "len"}}));
    app::RepeatedKeys none;
    (void)parse_call(R"({"id":4,"cmd":"c","args":{"expectedStamp":{"mtimeMs":1,"len":2}}})", &none);
    EXPECT_TRUE(none.empty());
}

TEST(CallText, RefusesABrokenCall) {
    const std::string_view broken[] = {
        R"({"id":1,"raw":"input","cmd":"c","args":{}})",        // no line feed, so no text
        R"({"id":1,"raw":"input","cmd":"c"})" "\n" "text",     // no arguments to put it in
        R"({"id":1,"raw":2,"cmd":"c","args":{}})" "\n" "text",  // the argument's name is not a text
        R"({"id":1,"raw":"input","cmd":"c","args":{})" "\n" "text",  // a head that is not JSON
        "{\"id\":1,\"raw\":\"input\",\"cmd\":\"c\",\"args\":{}}\n\xff\xfe",  // a text that is not UTF-8
        R"({"id":1,"cmd":)",
        "",
    };
    for (const auto text : broken) EXPECT_TRUE(parse_call(text).is_null()) << text;
}

}  // namespace
}  // namespace corvexa::desktop
