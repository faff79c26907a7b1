#include "common/glob.h"

#include <gtest/gtest.h>

namespace corvexa::common {
namespace {

struct MatchCase {
  const char* pattern;
  const char* path;
  bool expected;
};

TEST(Glob, MatchesWholeRelativePaths) {
  const MatchCase cases[] = {
      {"*.ts", "index.ts", true},
      {"*.ts", "src/index.ts", false},  // '*' never crosses a folder
      {"*.TS", "index.ts", false},      // case-sensitive
      {"**/*.ts", "index.ts", true},    // leading **/ includes the top
      {"**/*.ts", "src/a/b/index.ts", true},
      {"src/**", "src/index.ts", true},
      {"src/**", "src/a/b/c", true},
      {"src/**", "src", false},
      {"src/**", "srcx/a", false},
      {"src/**", "lib/src/a", false},
      {"**", "anything/at/all.txt", true},
      {"a/**/b", "a/b", true},  // zero folders between
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a**b", "axxb", true},  // not a whole component: acts as '*'
      {"a**b", "a/b", false},
      {"?.rs", "a.rs", true},
      {"?.rs", "ab.rs", false},
      {"?", "/", false},
      {"?.txt", "\xC3\xA9.txt", true},  // '?' takes one whole UTF-8 character
      {"[abc].c", "b.c", true},
      {"[abc].c", "d.c", false},
      {"[a-z]1", "q1", true},
      {"[!a-z]1", "q1", false},
      {"[!a-z]1", "Q1", true},
      {"[^a]", "b", true},
      {"[]]", "]", true},
      {"a[/]b", "a/b", false},  // a class never matches the separator
      {"{src,lib}/*.js", "lib/x.js", true},
      {"{src,lib}/*.js", "test/x.js", false},
      {"*.{js,{ts,tsx}}", "a.tsx", true},
      {"src\\*.rs", "src/main.rs", true},  // a backslash in the pattern is a separator
      {"src/*.rs", "src\\main.rs", true},  // and so is one in the path
      {"node_modules/**", "node_modules/x/index.js", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.pattern) + " vs " + row.path);
    auto glob = Glob::compile(row.pattern);
    ASSERT_TRUE(glob) << glob.error();
    EXPECT_EQ(glob->matches(row.path), row.expected);
  }
}

TEST(Glob, RefusesInvalidPatterns) {
  for (const char* pattern : {"[abc", "{a,b", "a}", "[z-a]", "{a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}{o,p}{q,r}{s,t}{u,v}"}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(Glob::compile(pattern));
  }
}

TEST(Glob, SkipsFoldersOnlyWhenNothingBelowCanMatch) {
  struct Case {
    const char* pattern;
    const char* folder;
    bool expected;
  };
  const Case cases[] = {
      {"src/**", "src", true},      {"src/**", "src/a/b", true}, {"src/**", "docs", false},
      {"*.ts", "src", false},       {"**/*.ts", "deep/er", true}, {"src/*.ts", "src", true},
      {"src/*.ts", "src/x", false}, {"{a,b}/c/*", "b/c", true},   {"{a,b}/c/*", "b/d", false},
      {"s?c/*", "src", true},       {"a/**/b/*", "a/x/y", true},  {"src", "src", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.pattern) + " below " + row.folder);
    auto glob = Glob::compile(row.pattern);
    ASSERT_TRUE(glob);
    EXPECT_EQ(glob->may_match_below(row.folder), row.expected);
  }
}

TEST(GlobSet, InvalidPatternIsSkippedAndTheOthersStillApply) {
  auto set = GlobSet::compile({"[oops", "src/**"});
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.matches("src/main.rs"));
  EXPECT_FALSE(set.matches("[oops"));
  EXPECT_TRUE(GlobSet::compile({"{x"}).empty());
}

// Patterns from a project file or an agent's call: each hostile shape is refused like any invalid
// pattern, without exhausting the stack or memory, and the set keeps its other patterns.
TEST(GlobSet, HostilePatternsAreSkippedWithoutCrashing) {
  const std::string nested = std::string(30000, '{') + "a" + std::string(30000, '}');
  const std::string long_literal(70000, 'a');
  // 1,024 alternatives (the most allowed) of 110 characters each: 150 bytes that expand a thousandfold
  std::string blowup;
  for (int i = 0; i < 10; ++i) blowup += "{a,b}";
  blowup += std::string(100, 'c');
  for (const auto& pattern : {nested, long_literal, blowup}) {
    SCOPED_TRACE(pattern.substr(0, 16));
    EXPECT_FALSE(Glob::compile(pattern));
    auto set = GlobSet::compile({pattern, "src/**"});
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.matches("src/main.rs"));
  }
  // The depth an ordinary pattern uses still compiles.
  auto shallow = Glob::compile(std::string(8, '{') + "a,b" + std::string(8, '}'));
  ASSERT_TRUE(shallow) << shallow.error();
  EXPECT_TRUE(shallow->matches("b"));
}

// A long pattern within the limits against a deep path: the matcher keeps no call per character.
TEST(Glob, LongPatternAgainstDeepPathMatchesWithoutRecursion) {
  std::string pattern;
  for (int i = 0; i < 1000; ++i) pattern += "*/";
  pattern += "*.rs";
  auto glob = Glob::compile(pattern);
  ASSERT_TRUE(glob) << glob.error();
  std::string path;
  for (int i = 0; i < 1000; ++i) path += "d/";
  EXPECT_TRUE(glob->matches(path + "x.rs"));
  EXPECT_FALSE(glob->matches(path + "x.ts"));
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "d/";
  auto any = Glob::compile("**/*.rs");
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->matches(deep + "x.rs"));
  EXPECT_TRUE(any->may_match_below(deep));
}

}  // namespace
}  // namespace corvexa::common
