// The YAML reader (core schema, refusals) and corvexa.yml processes.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/corvexa_file.h"
#include "model/yaml.h"

using namespace corvexa::model;

// Feeds short YAML texts to the reader and checks the kind, the value or the exact error that
// comes back. Text goes through parse_yaml into a YamlValue tree, which yaml_to_json turns into
// JSON for comparison, while read_corvexa_file goes on to a list of named processes and puts its
// own prefix before the reader's errors. Most tests are tables of rows run in one loop, with
// SCOPED_TRACE naming the row that failed. The tests share no state, and a new case is usually
// just a new row.
TEST(ModelYaml, CoreSchemaScalars) {
    struct Row {
        const char* text;
        YamlValue::Kind kind;
    };
    // Plain yes and on stay strings, and quotes, a !!str tag or a block scalar make a string of
    // text that might otherwise read as something else. Empty text counts as null.
    const std::vector<Row> rows = {
        {"~", YamlValue::Kind::Null},          {"null", YamlValue::Kind::Null},       {"", YamlValue::Kind::Null},
        {"true", YamlValue::Kind::Bool},       {"False", YamlValue::Kind::Bool},      {"yes", YamlValue::Kind::String},
        {"3000", YamlValue::Kind::Int},        {"-12", YamlValue::Kind::Int},         {"0x1F", YamlValue::Kind::Int},
        {"0o17", YamlValue::Kind::Int},        {"1.5", YamlValue::Kind::Float},       {".inf", YamlValue::Kind::Float},
        {".nan", YamlValue::Kind::Float},      {"1e3", YamlValue::Kind::Float},       {"'3000'", YamlValue::Kind::String},
        {"\"true\"", YamlValue::Kind::String}, {"!!str 3000", YamlValue::Kind::String}, {"012abc", YamlValue::Kind::String},
        {"on", YamlValue::Kind::String},       {"npm run dev", YamlValue::Kind::String}, {"|\n  text\n", YamlValue::Kind::String},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto value = parse_yaml(row.text);
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(value->kind, row.kind);
    }
    auto hex = parse_yaml("0x1F");
    // The hexadecimal digits are converted, not just recognised: 1 * 16 + 15 = 31.
    EXPECT_EQ(hex->integer, 31);
}

// Every integer from -2^63 to 2^64 - 1 is read exactly, in one form; beyond that range it is a float.
TEST(ModelYaml, IntegersOverTheWholeUnsignedRange) {
    struct Row {
        const char* text;
        YamlValue::Kind kind;
        Json json;
    };
    // The rows sit on both sides of each limit. 9223372036854775807 is the last Int and one more
    // is Unsigned; 18446744073709551615 is the last Unsigned and one more is Float. Below
    // -9223372036854775808 there is no wider integer kind, so the next value down is a Float at
    // once.
    const std::vector<Row> rows = {
        {"9223372036854775807", YamlValue::Kind::Int, Json(INT64_MAX)},
        {"-9223372036854775808", YamlValue::Kind::Int, Json(INT64_MIN)},
        {"+42", YamlValue::Kind::Int, Json(42)},
        {"9223372036854775808", YamlValue::Kind::Unsigned, Json(std::uint64_t{9223372036854775808ULL})},
        {"18446744073709551615", YamlValue::Kind::Unsigned, Json(UINT64_MAX)},
        {"+18446744073709551615", YamlValue::Kind::Unsigned, Json(UINT64_MAX)},
        {"0xFFFFFFFFFFFFFFFF", YamlValue::Kind::Unsigned, Json(UINT64_MAX)},
        {"0o1777777777777777777777", YamlValue::Kind::Unsigned, Json(UINT64_MAX)},
        {"!!int 18446744073709551615", YamlValue::Kind::Unsigned, Json(UINT64_MAX)},
        {"!!float 18446744073709551615", YamlValue::Kind::Float, Json(18446744073709551615.0)},
        {"18446744073709551616", YamlValue::Kind::Float, Json(18446744073709551616.0)},
        {"-9223372036854775809", YamlValue::Kind::Float, Json(-9223372036854775809.0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto value = parse_yaml(row.text);
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(value->kind, row.kind);
        EXPECT_EQ(yaml_to_json(*value).dump(), row.json.dump());
        // Signed and unsigned numbers can print the same digits, so equal text does not prove that
        // the right JSON type was chosen.
        EXPECT_EQ(yaml_to_json(*value).type(), row.json.type());
    }
    // The same integer written two ways is one key.
    auto repeated = parse_yaml("18446744073709551615: a\n0xFFFFFFFFFFFFFFFF: b\n");
    // Sixteen F digits are 2^64 - 1, the same number as the decimal key, so keys are compared by
    // value and not by spelling.
    ASSERT_FALSE(repeated);
    EXPECT_TRUE(repeated.error().starts_with("duplicate entry with key ")) << repeated.error();
}

TEST(ModelYaml, PlainScalarsThatReadAsStrings) {
    // These come close to another kind but miss it: a prefix without digits (0x), a digit outside
    // the base (0o8), an infinity without its dot (inf), an exponent without digits (1e) or two
    // signs (+-1).
    for (const char* text : {"pdf", "yes", "on", "0x", "0xG", "0o8", "inf", "nan", "1.2.3", "1e", "+-1", "0b101", "12abc", ". inf"}) {
        EXPECT_TRUE(plain_scalar_reads_as_string(text)) << text;
    }
    // Text that reads as null, a boolean or a number would change its kind if written without
    // quotes. That includes 18446744073709551616, which is too large for an integer but still
    // reads as a float.
    for (const char* text : {"", "~", "Null", "NULL", "True", "FALSE", "0x1F", "0o17", ".inf", "-.Inf", "+.INF", ".nan", ".NaN",
                             ".NAN", "1.", ".5", "1e3", "-0", "18446744073709551615", "18446744073709551616"}) {
        EXPECT_FALSE(plain_scalar_reads_as_string(text)) << text;
    }
}

// parse_yaml_document answers on two levels: the outer result says whether the text could be read,
// the inner one whether it held a document at all. Blank or comment-only text holds none, while a
// bare --- holds one whose value is null. parse_yaml gives a null value for the texts without a
// document, so a caller that must tell the two apart needs the other function.
TEST(ModelYaml, NoDocumentIsToldFromANullOne) {
    struct Row {
        const char* text;
        bool document;
    };
    const std::vector<Row> rows = {
        {"", false},   {"\n\n", false},     {"# only\n  # comments\n", false}, {"~", true},
        {"---\n", true}, {"null # c\n", true}, {"--- # c\n...\n", true},         {"a: 1\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto document = parse_yaml_document(row.text);
        ASSERT_TRUE(document) << document.error();
        EXPECT_EQ(document->has_value(), row.document);
        auto value = parse_yaml(row.text);
        ASSERT_TRUE(value);
        // Rows with a document are left out here because their value need not be null: "a: 1" is a
        // mapping.
        if (!row.document) {
            EXPECT_EQ(value->kind, YamlValue::Kind::Null);
        }
    }
}

TEST(ModelYaml, Refusals) {
    struct Row {
        const char* name;
        // Null stands for a text built in the loop, 200 opening brackets.
        const char* text;
        std::string message;
    };
    // A duplicate is reported where the second key stands, hence column 3 under a two-space
    // indent. The syntax error gives two places: where the missing token was noticed and where the
    // open sequence began. In the alias bomb each line holds ten times the line before, from 10
    // scalars in a to 1,000,000 in f. In the deep nesting each bracket takes one column, so column
    // 129 means that 128 levels were accepted and the 129th refused.
    const std::vector<Row> rows = {
        {"duplicate key", "a: 1\nb: 2\na: 3\n", "duplicate entry with key \"a\" at line 3 column 1"},
        {"duplicate nested key", "processes:\n  web: x\n  web: y\n", "duplicate entry with key \"web\" at line 3 column 3"},
        {"second document", "a: 1\n---\nb: 2\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"syntax error", "a: [1, 2\n", "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 4"},
        {"tab indentation", "a:\n\tb: 1\n", "found character that cannot start any token at line 2 column 1, while scanning for the next token"},
        {"alias bomb", "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n",
         "repetition limit exceeded"},
        {"deep nesting", nullptr, "recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text = row.text ? row.text : std::string(200, '[');
        auto value = parse_yaml(text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error(), row.message);
    }
    auto aliases = parse_yaml("a: &x [1, 2]\nb: *x\n");
    ASSERT_TRUE(aliases) << aliases.error();
    // A modest alias is expanded: the JSON holds the sequence twice and no trace of the anchor.
    EXPECT_EQ(write_compact(yaml_to_json(*aliases)), R"({"a":[1,2],"b":[1,2]})");
}

TEST(ModelYaml, CorvexaProcesses) {
    // The three entries cover the short form (a bare string), the mapping with just a command, and
    // the mapping with its options set. The unknown key in worker and the extra top-level key must
    // not cause an error.
    auto file = read_corvexa_file(
        "processes:\n"
        "  web: npm run dev\n"
        "  api:\n"
        "    command: npm run dev\n"
        "  worker:\n"
        "    command: ./work\n"
        "    cwd: ~\n"
        "    env:\n"
        "      PORT: \"3000\"\n"
        "    auto_start: false\n"
        "    auto_restart: true\n"
        "    restart_when_changed: [src/**, '*.toml']\n"
        "    unknown: {x: [1]}\n"
        "other: ignored\n");
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(file->processes.size(), 3u);
    EXPECT_EQ(file->processes[0].name, "web");
    // A bare string is shorthand for a mapping that has just a command, so both must give equal
    // records, with the same defaults.
    EXPECT_EQ(file->processes[0].process, file->processes[1].process);
    const CorvexaProcess& worker = file->processes[2].process;
    EXPECT_EQ(worker.command, "./work");
    // A null cwd counts as not given, not as a path.
    EXPECT_FALSE(worker.cwd.has_value());
    EXPECT_EQ(worker.env.at("PORT"), "3000");
    // The field is optional, and an unset one does not equal false, so this also proves that the
    // value was taken from the file.
    EXPECT_EQ(worker.auto_start, false);
    EXPECT_EQ(worker.auto_restart, true);
    EXPECT_EQ(worker.restart_when_changed, (std::vector<std::string>{"src/**", "*.toml"}));

    struct Row {
        const char* name;
        const char* text;
        std::string message;
    };
    // A process of the wrong shape gives this one text whatever the mistake was; the process name
    // before it is what leads the user to the entry.
    const std::string untagged = "data did not match any variant of untagged enum CorvexaProcess";
    const std::vector<Row> rows = {
        {"cmd instead of command", "processes:\n  web:\n    cmd: x\n", "Invalid corvexa.yml process 'web': " + untagged},
        {"unquoted number in env", "processes:\n  web:\n    command: x\n    env: {PORT: 3000}\n", "Invalid corvexa.yml process 'web': " + untagged},
        {"number as command", "processes:\n  web: 3000\n", "Invalid corvexa.yml process 'web': " + untagged},
        {"null process", "processes:\n  web: ~\n", "Invalid corvexa.yml process 'web': " + untagged},
        {"list process", "processes:\n  web: [a]\n", "Invalid corvexa.yml process 'web': " + untagged},
        {"null env", "processes:\n  web:\n    command: x\n    env: ~\n", "Invalid corvexa.yml process 'web': " + untagged},
        {"null patterns", "processes:\n  web:\n    command: x\n    restart_when_changed: ~\n", "Invalid corvexa.yml process 'web': " + untagged},
        {"number name", "processes:\n  80: x\n", "Invalid corvexa.yml: process names must be strings"},
        {"first bad entry stops", "processes:\n  a: x\n  b: 1\n  c: 2\n", "Invalid corvexa.yml process 'b': " + untagged},
        {"same name twice", "processes:\n  a: x\n  a: y\n", "Invalid corvexa.yml: duplicate entry with key \"a\" at line 3 column 3"},
        // Control characters in a name, written as YAML escapes; the message shows them escaped.
        {"escape and bell in a name", "processes:\n  \"ev\\e]0;pwn\\ail\": x\n",
         "Invalid corvexa.yml: process name 'ev\\x1b]0;pwn\\x07il' contains a control character"},
        {"line feed in a name", "processes:\n  \"a\\nb\": x\n", "Invalid corvexa.yml: process name 'a\\x0ab' contains a control character"},
        {"tab in a name", "processes:\n  \"a\\tb\": x\n", "Invalid corvexa.yml: process name 'a\\x09b' contains a control character"},
        {"delete in a name", "processes:\n  \"a\\x7Fb\": x\n", "Invalid corvexa.yml: process name 'a\\x7fb' contains a control character"},
        {"C1 control in a name", "processes:\n  \"a\\x85b\": x\n", "Invalid corvexa.yml: process name 'a\\u0085b' contains a control character"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = read_corvexa_file(row.text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), row.message);
    }
    // No document, a null list of processes and a file without that key all mean that there are no
    // processes, which is not an error.
    for (const char* empty : {"", "# only a comment\n", "processes:\n", "processes: ~\n", "other: 1\n"}) {
        auto read = read_corvexa_file(empty);
        ASSERT_TRUE(read) << empty << ": " << read.error();
        EXPECT_TRUE(read->processes.empty());
    }
    // The tag and the quotes turn numbers into strings, so 80 is accepted as a name and 3000 as a
    // command, where the plain numbers in the rows above are refused.
    auto tagged_name = read_corvexa_file("processes:\n  !!str 80: x\n  'quoted': \"3000\"\n  nulls:\n    command: y\n    cwd: null\n    auto_start: ~\n");
    ASSERT_TRUE(tagged_name) << tagged_name.error();
    EXPECT_EQ(tagged_name->processes[0].name, "80");
    EXPECT_EQ(tagged_name->processes[1].process.command, "3000");
    EXPECT_FALSE(tagged_name->processes[2].process.auto_start.has_value());
    // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, whose encoding is EF BF BD, and
    // the file is still read.
    auto lossy = read_corvexa_file("processes:\n  web: echo \xFF\n");
    ASSERT_TRUE(lossy) << lossy.error();
    EXPECT_EQ(lossy->processes[0].process.command, "echo \xEF\xBF\xBD");
}

// Large mappings: duplicates are still found among thousands of keys (including keys that are whole
// structures, compared by value), and a non-string key whose text meets a string key takes its place.
TEST(ModelYaml, LargeMappingsAndKeyCollisions) {
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    auto many = parse_yaml(text);
    ASSERT_TRUE(many) << many.error();
    EXPECT_EQ(yaml_to_json(*many).size(), 20000u);
    EXPECT_EQ(yaml_to_json(*many)["k19999"], 19999);

    auto duplicate = parse_yaml(text + "k123: again\n");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "duplicate entry with key \"k123\" at line 20001 column 1");

    // The second key differs from the first in one nested number and is accepted as new. The third
    // equals the first in its whole structure, and that makes the document fail.
    auto structured = parse_yaml("? [1, {a: 2}]\n: x\n? [1, {a: 3}]\n: y\n? [1, {a: 2}]\n: z\n");
    ASSERT_FALSE(structured);
    EXPECT_NE(structured.error().find("duplicate entry"), std::string::npos) << structured.error();

    // The two keys differ in their text but are equal as numbers.
    auto zeros = parse_yaml("0.0: a\n-0.0: b\n");
    ASSERT_FALSE(zeros) << "0.0 and -0.0 are the same key";

    // The integer 1 and the string "1" are different keys in YAML, so parsing succeeds. JSON keys
    // are strings, so both become "1" on conversion, and the later value, last, is the one that
    // remains.
    auto collision = parse_yaml("1: first\nx: middle\n\"1\": last\n");
    ASSERT_TRUE(collision) << collision.error();
    EXPECT_EQ(write_compact(yaml_to_json(*collision)), R"({"1":"last","x":"middle"})");
}
