// The evaluator's own reader and writer against libjq's parser and printer (with the pretty pass
// over the printer's compact text): every document and every output must come out byte for byte the
// same, and every invalid document with the same error text.

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "text/jq_eval.h"

namespace corvexa::text {
namespace {

// Both ways of one evaluation in this thread, the own codec left in place afterwards.
struct BothWays {
    Result<std::vector<std::string>> own = fail("");
    Result<std::vector<std::string>> libjq = fail("");
};

BothWays evaluate_both(std::string_view program, std::string_view input) {
    BothWays both;
    set_jq_codec(JqCodec::Libjq);
    both.libjq = jq_eval_unbounded(program, input);
    set_jq_codec(JqCodec::Own);
    both.own = jq_eval_unbounded(program, input);
    return both;
}

// An evaluation's outputs, each on lines of its own, or its error.
std::string described(const Result<std::vector<std::string>>& result) {
    if (!result) return "error: " + result.error();
    std::string text = fmt::format("{} output(s)", result->size());
    for (const auto& output : *result) text += "\n" + output;
    return text;
}

void expect_same(std::string_view program, std::string_view input) {
    const BothWays both = evaluate_both(program, input);
    EXPECT_EQ(described(both.own), described(both.libjq))
        << "program " << program << " over " << ::testing::PrintToString(std::string(input));
}

std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(JqCodec, TrickyDocumentsReadAndRenderAsLibjqDoes) {
    std::vector<std::string> documents{
        // Numbers: integers around 2^53 and 2^64, exponents, the ends of the double range, and
        // what is not a JSON number (which libjq's parser still reads in part).
        "0", "-0", "1", "-1", "1.5", "-2.25", "0.1", "1e5", "1E5", "1e+5", "1E-5", "1e-7", "1.0e-10", "1e15", "1e16",
        "1e17", "123456789012345678", "9007199254740992", "9007199254740993", "-9007199254740993",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "12345678901234567890123", "100000000000000000000000000000", "12345678901234567e15", "1.7976931348623157e308",
        "1e308", "-1e308", "2.2250738585072014e-308", "4.9e-324", "5e-324", "1e400", "-1e400", "1e-400", "-0.0",
        "0.000001", "0.0001", "123.456e-2", "01", "-01", "00", "1.", "-", ".5", "+1", "1e", "1e+", "0x10", "1_0",
        "nan", "NaN", "-nan", "infinity", "-Infinity", "[nan]", "[1,nan]", "{\"a\":nan}",
        // Strings: escapes, \u escapes (pairs, lone halves, bad digits), raw control characters,
        // DEL, UTF-8 valid and not.
        R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u0000")", R"("a\u0000b")", R"("\u001f\u007f\u0080\u00e9")",
        R"("\u00E9\u20AC")", R"("\ud83d\ude00")", R"("\uD83D\uDE00")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")",
        R"("\ud83d\u0041")", R"("\u12")", R"("\u12g4")", R"("\x")", R"("\a")", R"("\)", R"("abc)", "\"\x01\"", "\"\t\"",
        "\"\n\"", "\"\x7f\"", "\"\xc3\"", "\"\xc3\xa9\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xff\"",
        "\"\xc0\xaf\"", "\"\xe2\x82\"", "\"Zo\xc3\xab \xe2\x9c\x93 \xf0\x9f\x98\x80\"", "\"\\\\u0041\"",
        // Containers, members repeated, separators out of place.
        "{}", "[]", "[ ]", "{ }", "[[]]", "[{}]", "{\"a\":[]}", R"({"b":1,"a":2})", R"({"a":1,"a":2})",
        R"({"b":1,"a":2,"b":3})", R"({"":0})", R"({"a" : 1 , "b" : [ 1 , 2 ] })", "[1,]", "[,1]", "[1 2]", "[1]]", "[[1]",
        "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{1:2}", "{\"a\":1,}", "{,}", "{\"a\":1 \"b\":2}", "[true,false,null]",
        "[True]", "[tru]", "[nul]", "[nulll]", "[truefalse]", "[1true]", "[1.5.3]", "[-]", "[\"a\"\"b\"]",
        R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k1":0})",
        // White space, comments and text around the value.
        " 1 ", "\t\n\r1\r\n", "# c\n1", "1 # c", "1 #", "1#c", "[1]#c", "\"a\"#c", "true#c", "{}# c\n", "truex",
        "true false", "1 2", "[] []", "", " ", "# only", "#\n", "\xef\xbb\xbf" "1", "\f1", "\v1", "1\f", "nul", "tru",
        "\x00", "[\x00]", "1\x00",
    };
    // Nesting around the depth where the pretty form stops (128) and deeper than the reader goes.
    for (const std::size_t depth : {1, 2, 126, 127, 128, 129, 130, 200, 300}) {
        documents.push_back(nested(depth, "[", "", "]"));
        documents.push_back(nested(depth, "[", "1", "]"));
        documents.push_back(nested(depth, "{\"a\":", "{}", "}"));
        documents.push_back(nested(depth, "[{\"k\":", "\"v\"", "}]"));
    }
    for (const auto& document : documents) expect_same(".", document);
}

TEST(JqCodec, OutputsRenderAsLibjqAndThePrettyPassDo) {
    const std::vector<std::string> programs{
        "nan", "[nan, infinite, -infinite]", "-0", "0 * -1", "[1e300 * 1e10, -1e300 * 1e10]",
        "[range(0; 70)] | map(pow(2; .), -pow(2; .), pow(2; .) + 1, pow(2; .) - 1)",
        "[range(-330; 330; 7)] | map(pow(10; .), 1.5 * pow(10; .), -pow(10; .) / 3)",
        "[range(0; 40)] | map(1 / (. + 3))", "[range(0; 128)] | implode", "[55296, 65, 57343, 56320] | implode",
        "[1114111, 127, 128, 2047, 2048, 65535, 65536] | implode", "\"\\u0000\\u001f\\u007f\" + \"\\u00e9\"",
        "reduce range(126) as $i (0; [.])", "reduce range(127) as $i (0; [.])", "reduce range(130) as $i (0; [.])",
        "reduce range(127) as $i ({}; {a: .})", "reduce range(128) as $i ([]; {a: .})", "[.[] | tostring]",
        "{(.[0] | tostring): 1, \"\\n\": 2, \"\\u007f\": [], \"\": {}}", ".[]", "to_entries", "[paths]", "tojson",
        "error(\"x\")", "error({a: nan})", ".a", "[limit(3; repeat(1.25))]",
    };
    for (const auto& program : programs) expect_same(program, "[1, -0, 1.5, 1e17, \"s\", null, true, {\"a\": [2]}]");
}

// A seeded generator of documents: valid JSON of every kind written in several ways, and the same
// documents with a byte changed, dropped or added, for the errors.
class Documents {
public:
    explicit Documents(std::uint64_t seed) : m_random(seed) {}

    std::string value(int depth) {
        switch (below(depth > 4 ? 5 : 7)) {
        case 0: return number();
        case 1: return string();
        case 2: return std::vector<std::string>{"true", "false", "null"}[below(3)];
        case 3: return number();
        case 4: return string();
        case 5: {
            std::string text = "[" + blank();
            const std::size_t count = below(6);
            for (std::size_t i = 0; i < count; ++i) text += (i ? "," + blank() : "") + value(depth + 1) + blank();
            return text + "]";
        }
        default: {
            std::string text = "{" + blank();
            const std::size_t count = below(6);
            for (std::size_t i = 0; i < count; ++i)
                text += (i ? "," + blank() : "") + key() + blank() + ":" + blank() + value(depth + 1) + blank();
            return text + "}";
        }
        }
    }

    // A byte of the text changed, dropped or added.
    std::string damaged(std::string text) {
        static constexpr std::string_view kBytes = "[]{}:,\"\\0123456789.eE+-aflnrstu# \t\n\x01\x7f\xc3\xa9\xff";
        const std::size_t at = text.empty() ? 0 : below(text.size());
        switch (below(3)) {
        case 0:
            if (!text.empty()) text[at] = kBytes[below(kBytes.size())];
            break;
        case 1:
            if (!text.empty()) text.erase(at, 1);
            break;
        default: text.insert(at, 1, kBytes[below(kBytes.size())]);
        }
        return text;
    }

private:
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_random); }

    std::string blank() {
        static const std::vector<std::string> kBlanks{"", "", "", " ", "\n  ", "\t", "\r\n"};
        return kBlanks[below(kBlanks.size())];
    }

    std::string number() {
        const std::int64_t integer = static_cast<std::int64_t>(m_random());
        const double magnitude = std::ldexp(static_cast<double>(m_random() >> 11), static_cast<int>(below(2100)) - 1075);
        const double value = below(2) ? magnitude : -magnitude;
        switch (below(8)) {
        case 0: return std::to_string(integer >> below(64));
        case 1: return std::to_string(static_cast<std::uint64_t>(m_random()));
        case 2: return fmt::format("{:.17g}", value);
        case 3: return fmt::format("{}", value);
        case 4: return fmt::format("{:e}", value);
        case 5: return fmt::format("{}.{}", integer % 100000, below(1000));
        case 6: return fmt::format("{}E{}{}", below(1000), below(2) ? "+" : "-", below(400));
        default: return fmt::format("{}", std::ldexp(static_cast<double>(below(1u << 20)), static_cast<int>(below(80))));
        }
    }

    std::string string() {
        static const std::vector<std::string> kPieces{
            "a", "b", "Z", " ", "0", "~", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0000", "\\u001F",
            "\\u007f", "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\xc3\xa9", "\xe2\x9c\x93", "\xf0\x9f\x98\x80", "\x7f", "#",
        };
        std::string text = "\"";
        const std::size_t count = below(8);
        for (std::size_t i = 0; i < count; ++i) text += kPieces[below(kPieces.size())];
        return text + "\"";
    }

    // Keys repeat now and then, so that members are replaced in place.
    std::string key() { return below(3) ? fmt::format("\"k{}\"", below(6)) : string(); }

    std::mt19937_64 m_random;
};

TEST(JqCodec, GeneratedDocumentsReadAndRenderAsLibjqDoes) {
    Documents documents(20240611);
    std::vector<std::string> texts;
    for (int i = 0; i < 1500; ++i) {
        texts.push_back(documents.value(0));
        texts.push_back(documents.damaged(texts.back()));
    }
    // One program after the other: an evaluation compiles its program again when it changed.
    for (const std::string_view program : {".", ".[]?"})
        for (const auto& text : texts) expect_same(program, text);
}

}  // namespace
}  // namespace corvexa::text
