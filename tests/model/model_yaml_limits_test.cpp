// The YAML reader against documents built to cost far more than their size: keys nested in keys and
// anchors that copy large values. Each is refused by its bound as soon as it is met.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/corvexa_file.h"
#include "model/yaml.h"

using namespace corvexa::model;

namespace {

std::string repeat(std::string_view text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

std::string corpus_file(const std::string& name) {
    std::ifstream in(std::string(CORVEXA_SOURCE_DIR) + "/fuzz/corpus/yaml/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(ModelYamlLimits, NestedComplexKeysAreRefused) {
    struct Row {
        const char* name;
        std::string text;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"mappings", "{? {? {? a : 1} : 1} : 1}", "nested complex keys are not supported at line 1 column 7"},
        {"sequences", "[? [? [? x : 1] : 1] : 1]", "nested complex keys are not supported at line 1 column 7"},
        {"block keys", "? ? [a]\n  : 1\n: 1\n", "nested complex keys are not supported at line 1 column 5"},
        {"alias as the inner key", "a: &k [x]\nb: {? {? *k : 1} : 1}\n",
         "nested complex keys are not supported at line 2 column 10"},
        {"alias holding a complex key", "a: &k {? [x] : 1}\n? [*k]\n: 1\n",
         "nested complex keys are not supported at line 2 column 4"},
        {"fuzzer input", corpus_file("nested-complex-keys-in-sequences.yml"),
         "nested complex keys are not supported at line 1 column 7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.text.empty());
        auto value = parse_yaml(row.text);
        EXPECT_EQ(value ? std::string("read") : value.error(), row.message);
    }

    // The corvexa.yml of 29 levels: one short message.
    const std::string file = corpus_file("nested-complex-keys.yml");
    ASSERT_EQ(file.size(), 247u);
    auto read = read_corvexa_file(file);
    EXPECT_EQ(read ? std::string("read") : read.error(),
              "Invalid corvexa.yml: nested complex keys are not supported at line 1 column 19");
}

// One level of structure as a key stays what it was: a key whose JSON form is its compact text.
TEST(ModelYamlLimits, SingleComplexKeysStillRead) {
    struct Row {
        const char* text;
        const char* json;
    };
    const Row rows[] = {
        {"? [1, {a: 2}]\n: x\n", R"({"[1,{\"a\":2}]":"x"})"},
        {"{? {a: [1, 2]} : y}", R"({"{\"a\":[1,2]}":"y"})"},
        {"k: &k [1]\n? *k\n: z\n", R"({"k":[1],"[1]":"z"})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto value = parse_yaml(row.text);
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(write_compact(yaml_to_json(*value)), row.json);
    }
}

// Each anchor keeps a copy of its value: anchors nested around a large sequence copy it once per level,
// and those copies count against the same bound as the copies that aliases make.
TEST(ModelYamlLimits, AnchorCopiesCountAgainstTheBound) {
    const int depth = 60;
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "&a" + std::to_string(i) + " [";
    text += repeat("x, ", 20000) + "x" + std::string(depth, ']') + "\n";
    auto value = parse_yaml(text);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), "repetition limit exceeded");

    // The same sequence under a single anchor is well within it.
    auto single = parse_yaml("&a [" + repeat("x, ", 20000) + "x]\n");
    ASSERT_TRUE(single) << single.error();
    EXPECT_EQ(single->items.size(), 20001u);
}

// An alias of one scalar is one node however long its text: the copies are bounded by the bytes they
// hold as well, and the document is refused before the copy that passes the bound is made.
TEST(ModelYamlLimits, AliasesOfLongStringsAreBoundedByBytes) {
    const std::string text(64 << 10, 'x');
    auto aliased = [&](int count) {
        std::string list;
        for (int i = 0; i < count; ++i)
            list += i == 0 ? "*a" : ", *a";
        return "big: &a \"" + text + "\"\nlist: [" + list + "]\n";
    };
    const std::string bomb = aliased(200);
    ASSERT_LT(bomb.size(), std::size_t{70} << 10);

    auto value = parse_yaml(bomb);
    EXPECT_EQ(value ? std::string("read") : value.error(), "repetition limit exceeded");
    auto file = read_corvexa_file("processes:\n  web: echo\n" + bomb);
    EXPECT_EQ(file ? std::string("read") : file.error(), "Invalid corvexa.yml: repetition limit exceeded");

    // Fewer copies of the same text, and many copies of a short one, are read in full.
    auto fewer = parse_yaml(aliased(60));
    ASSERT_TRUE(fewer) << fewer.error();
    ASSERT_EQ(fewer->find("list")->items.size(), 60u);
    EXPECT_EQ(fewer->find("list")->items.back().text, text);
    std::string shorts = "name: &n web\nlist: [";
    for (int i = 0; i < 20000; ++i)
        shorts += i == 0 ? "*n" : ", *n";
    auto many = parse_yaml(shorts + "]\n");
    ASSERT_TRUE(many) << many.error();
    EXPECT_EQ(many->find("list")->items.size(), 20000u);
    EXPECT_EQ(many->find("list")->items[19999].text, "web");
}
