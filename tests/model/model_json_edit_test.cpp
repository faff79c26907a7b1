// Edits made on a JSON file's own text: what the edit changes is rewritten, every other byte stays,
// and an object that the edit changes and that repeats a key is refused.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/json.h"
#include "model/json_edit.h"

using namespace corvexa::model;

namespace {

// Values that reading and writing again would change: beyond 64 bits, beyond a double's digits, an
// exponent, an escape that the writer would not use.
const std::string kKeptValues =
    "  \"big\": 123456789012345678901234567890,\n"
    "  \"long\": 0.1000000000000000055511151231257827,\n"
    "  \"exp\": 1E+2,\n"
    "  \"sep\": \"\\u2028\",\n";

// One row of the table below: the file's text, a change made on the parsed tree, and the whole
// text expected afterwards.
struct EditCase {
    const char* name;
    std::string text;
    std::function<void(Json&)> edit;
    std::string expected;
};

// The edit is never described to edit_json_text. It gets the original text and the changed tree
// and has to work out from those two which members differ.
TEST(ModelJsonEdit, OnlyTheChangedBytesAreRewritten) {
    // The numbers are spelled so that a rewrite would show. With "b": 2.50 kept while "a" is
    // removed, a writer working from the parsed double would give 2.5 and fail the row. New
    // members take their layout from the text around them: four-space or tab indentation, CRLF
    // line ends, one line, no blanks, or the " :  " between key and value in the last row.
    const std::vector<EditCase> cases = {
        {"a member added after the others",
         "{\n" + kKeptValues + "  \"last\": [1, 2]\n}\n",
         [](Json& d) { d["skillOverrides"] = Json{{"pdf", "off"}}; },
         "{\n" + kKeptValues + "  \"last\": [1, 2],\n  \"skillOverrides\": {\n    \"pdf\": \"off\"\n  }\n}\n"},
        {"a value set in place",
         "{\n" + kKeptValues + "  \"timeout\": 30000,\n  \"tail\": 1.50\n}",
         [](Json& d) { d["timeout"] = 600000; },
         "{\n" + kKeptValues + "  \"timeout\": 600000,\n  \"tail\": 1.50\n}"},
        {"the first member removed",
         "{\n  \"a\": 1E+2,\n  \"b\": 2.50\n}\n",
         [](Json& d) { d.erase("a"); },
         "{\n  \"b\": 2.50\n}\n"},
        {"the last member removed",
         "{\n  \"a\": 1E+2,\n  \"b\": 2.50\n}\n",
         [](Json& d) { d.erase("b"); },
         "{\n  \"a\": 1E+2\n}\n"},
        {"the only member removed",
         "{\"o\": {\n    \"a\": 1\n  }, \"k\": 1E+2}",
         [](Json& d) { d["o"].erase("a"); },
         "{\"o\": {}, \"k\": 1E+2}"},
        {"the last member moved into the place of a removed one",
         "{\"o\": {\"a\": 1, \"b\": 2.0, \"c\": 3E0}}",
         [](Json& d) { d["o"] = Json{{"c", 3.0}, {"b", 2.0}}; },
         "{\"o\": {\"c\": 3E0, \"b\": 2.0}}"},
        {"members added to an empty object",
         "{\n  \"skillOverrides\": {},\n  \"n\": 1E+2\n}\n",
         [](Json& d) { d["skillOverrides"]["pdf"] = "off"; },
         "{\n  \"skillOverrides\": {\n    \"pdf\": \"off\"\n  },\n  \"n\": 1E+2\n}\n"},
        {"objects created on the way",
         "{\n    \"n\": 1E+2\n}\n",
         [](Json& d) { d["mcpServers"]["corvexa"] = Json{{"command", "x"}, {"args", Json::array({"a"})}}; },
         "{\n    \"n\": 1E+2,\n    \"mcpServers\": {\n        \"corvexa\": {\n            \"command\": \"x\",\n"
         "            \"args\": [\n                \"a\"\n            ]\n        }\n    }\n}\n"},
        {"line ends and indentation of the file",
         "{\r\n\t\"n\": 1E+2\r\n}\r\n",
         [](Json& d) { d["o"] = Json{{"a", 1}}; },
         "{\r\n\t\"n\": 1E+2,\r\n\t\"o\": {\r\n\t\t\"a\": 1\r\n\t}\r\n}\r\n"},
        {"a one-line object stays on one line",
         "{\"n\": 1E+2}",
         [](Json& d) { d["o"] = Json{{"a", 1}}; },
         "{\"n\": 1E+2, \"o\": {\"a\": 1}}"},
        {"a repeated key outside the changed objects",
         "{\"keep\": {\"d\": 1, \"d\": 2}, \"o\": {}}",
         [](Json& d) { d["o"]["a"] = true; },
         "{\"keep\": {\"d\": 1, \"d\": 2}, \"o\": {\"a\": true}}"},
        {"a one-line file without blanks",
         "{\"n\":1E+2}",
         [](Json& d) { d["o"] = Json{{"a", Json::array({1, 2})}}; },
         "{\"n\":1E+2,\"o\":{\"a\":[1,2]}}"},
        {"a key holding a colon and braces",
         "{\"a:{b}\" :  \"x\\/y\"}",
         [](Json& d) { d["c"] = 1; },
         "{\"a:{b}\" :  \"x\\/y\", \"c\" :  1}"},
    };
    // A failed ASSERT leaves the whole test, so rows after it do not run. A failed EXPECT lets the
    // loop go on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = parse_json(c.text);
        ASSERT_TRUE(document) << document.error();
        // The edit changes the tree only; c.text stays as it was and is passed on below as the
        // original.
        c.edit(*document);
        auto edited = edit_json_text(c.text, *document);
        ASSERT_TRUE(edited) << edited.error().key << edited.error().message;
        EXPECT_EQ(*edited, c.expected);
        // Reading the result back checks the expected text itself: it must hold the same values as
        // the edited tree, not just match what the row spells out.
        auto reread = parse_json(*edited);
        ASSERT_TRUE(reread) << reread.error();
        EXPECT_EQ(*reread, *document);
    }
}

// The parsed tree holds a repeated key once, with its last value, so rewriting such an object from
// the tree could drop a member unnoticed. The refusal names the repeated key.
TEST(ModelJsonEdit, RepeatedKeysInAChangedObjectAreRefused) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(Json&)> edit;
        std::string key;  // empty: nothing changes and the text comes back as it is
    };
    // In the second row only "in" gains a member, but "o" encloses it and so counts as changed,
    // which makes its repeated "dup" a refusal. The third row has the same repetition at the top
    // and succeeds, because the tree still equals the text.
    const std::vector<Case> cases = {
        {"at the top", "{\"dup\": 1, \"dup\": 2}", [](Json& d) { d["x"] = 1; }, "dup"},
        {"on the way down", "{\"o\": {\"dup\": 1, \"dup\": 2, \"in\": {}}}", [](Json& d) { d["o"]["in"]["x"] = 1; }, "dup"},
        {"no change at all", "{\"dup\": 1, \"dup\": 2}", [](Json&) {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = parse_json(c.text);
        ASSERT_TRUE(document);
        c.edit(*document);
        auto edited = edit_json_text(c.text, *document);
        // An empty key marks the row that must succeed, and there the result has to equal the
        // input byte for byte, with both "dup" members still in it.
        if (c.key.empty()) {
            ASSERT_TRUE(edited);
            EXPECT_EQ(*edited, c.text);
        } else {
            ASSERT_FALSE(edited);
            EXPECT_EQ(edited.error().key, c.key);
        }
    }
}

}  // namespace
