// The text form of a file another program owns: read from its text, and carried onto what an edit
// of it made.

#include <gtest/gtest.h>

#include "model/text_form.h"

namespace corvexa::model {
namespace {

TEST(TextForm, IsReadFromTheText) {
    struct Case {
        const char* text;
        std::string_view newline;
        bool byte_order_mark;
        bool final_newline;
    };
    const Case cases[] = {
        {"", "\n", false, true},
        {"a = 1", "\n", false, false},
        {"  \t", "\n", false, true},                // blank: nothing of its own to keep
        {"a = 1\n", "\n", false, true},
        {"a = 1\r\nb = 2\r\n", "\r\n", false, true},
        {"a = 1\r\nb = 2", "\r\n", false, false},
        {"a\r\nb\nc\n", "\n", false, true},          // most lines end with a line feed
        {"a\r\nb\r\nc\n", "\r\n", false, true},      // most with CRLF
        {"a\r\nb\n", "\r\n", false, true},           // a tie: the first line's
        {"a\nb\r\n", "\n", false, true},
        {"a\rb\r", "\r", false, true},               // a lone carriage return ends a line, as YAML reads it
        {"a\rb", "\r", false, false},
        {"a\rb\nc\n", "\n", false, true},            // most lines end with a line feed
        {"a\rb\r\nc\r", "\r", false, true},          // most with a lone carriage return
        {"a\r\nb\r", "\r\n", false, true},           // a tie: the first line's
        {"\xEF\xBB\xBF---\r", "\r", true, true},
        {"\xEF\xBB\xBF", "\n", true, true},
        {"\xEF\xBB\xBF{}\r\n", "\r\n", true, true},
        {"\xEF\xBB\xBF{}", "\n", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto form = TextForm::of(c.text);
        EXPECT_EQ(form.newline, c.newline);
        EXPECT_EQ(form.byte_order_mark, c.byte_order_mark);
        EXPECT_EQ(form.final_newline, c.final_newline);
    }
    EXPECT_EQ(without_byte_order_mark("\xEF\xBB\xBFx"), "x");
    EXPECT_EQ(without_byte_order_mark("x\xEF\xBB\xBF"), "x\xEF\xBB\xBF");
}

TEST(TextForm, AnEditGetsTheFormAndKeepsWhatItDidNotChange) {
    struct Case {
        const char* name;
        const char* file;      // the file's whole text
        const char* original;  // what the editor worked on (after the byte-order mark)
        const char* edited;    // what it made, new lines ending with a line feed
        const char* written;
    };
    const Case cases[] = {
        {"lines added to a CRLF file", "a = 1\r\n", "a = 1\r\n", "a = 1\r\n\n[t]\nk = 2\n", "a = 1\r\n\r\n[t]\r\nk = 2\r\n"},
        {"a line inserted between kept ones", "[t]\r\nk = 1\r\n[u]\r\n", "[t]\r\nk = 1\r\n[u]\r\n",
         "[t]\r\nk = 1\r\nm = 2\n[u]\r\n", "[t]\r\nk = 1\r\nm = 2\r\n[u]\r\n"},
        {"a line whose carriage return the edit cut off", "a = 1\r\n", "a = 1\r\n", "a = 2\n", "a = 2\r\n"},
        {"a kept bare line feed of a mixed file outside the change", "x\ny\r\nz\r\n", "x\ny\r\nz\r\n",
         "x\ny\r\nz = 1\r\n", "x\ny\r\nz = 1\r\n"},
        {"no final line break stays so", "a = 1", "a = 1", "a = 1\n\n[t]\nk = 2\n", "a = 1\n\n[t]\nk = 2"},
        {"no final line break in a CRLF file", "a = 1\r\nb = 2", "a = 1\r\nb = 2", "a = 1\r\nb = 2\n\n[t]\n",
         "a = 1\r\nb = 2\r\n\r\n[t]"},
        {"an emptied file stays empty", "a = 1", "a = 1", "", ""},
        {"a new file", "", "", "{\n  \"a\": 1\n}\n", "{\n  \"a\": 1\n}\n"},
        {"the byte-order mark goes back in front", "\xEF\xBB\xBF{}\n", "{}\n", "{\"a\": 1}\n",
         "\xEF\xBB\xBF{\"a\": 1}\n"},
        {"an LF file is left as the edit made it", "a\n", "a\n", "a\nb\n", "a\nb\n"},
        {"lines added to a CR file", "a = 1\r", "a = 1\r", "a = 1\r\n\n[t]\nk = 2\n", "a = 1\r\r[t]\rk = 2\r"},
        {"a line inserted between kept ones of a CR file", "[t]\rk = 1\r[u]\r", "[t]\rk = 1\r[u]\r",
         "[t]\rk = 1\rm = 2\n[u]\r", "[t]\rk = 1\rm = 2\r[u]\r"},
        {"no final line break in a CR file", "a = 1\rb = 2", "a = 1\rb = 2", "a = 1\rb = 2\n\n[t]\n", "a = 1\rb = 2\r\r[t]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(in_form(FileEditor::CodexMcpEntry, TextForm::of(c.file), c.original, c.edited), c.written);
    }
}

}  // namespace
}  // namespace corvexa::model
