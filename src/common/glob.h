#pragma once

// Glob patterns matched against '/'-separated relative paths, as the command supervisor's
// `restartWhenChanged` lists use them and as the skills watcher may reuse them.
//
// Rules: `?` is one character other than '/', `*` any run without '/', `**` as a whole path
// component crosses folders (`**/x` at any depth including the top, `a/**` everything below a,
// `a/**/b` zero or more folders between, `**` alone everything), `[abc]`, `[a-z]`, `[!abc]` (also
// `[^abc]`) one character other than '/', `{a,b}` either alternative (nesting allowed). A backslash
// is a path separator, never an escape. Matching is case-sensitive and works on code points, so
// `?` takes one whole UTF-8 character. A `**` that is not a whole component acts as `*`.
//
// Thread safety: a compiled Glob or GlobSet is immutable and may be shared between threads.

#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvexa::common {

namespace detail {
// One step of a compiled pattern. `ranges` holds inclusive code-point ranges of a class.
struct Token {
  enum class Kind { Literal, AnyChar, Star, Class, Dirs, Everything } kind = Kind::Literal;
  char32_t code_point = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};
}  // namespace detail

class Glob {
 public:
  // Fails on an unclosed `[` or `{`, a stray `}`, a reversed range, too many alternatives, a
  // pattern over 4096 bytes, groups nested deeper than 32 or an expansion past 65,536 steps.
  // Matching keeps no call per character, so neither a long pattern nor a deep path can exhaust
  // the stack.
  [[nodiscard]] static Result<Glob> compile(std::string_view pattern);

  // True when the whole path matches. Backslashes in the path count as '/'.
  [[nodiscard]] bool matches(std::string_view path) const;

  // True when some path below the folder `relative_dir` ("" for the top) could match. It may
  // answer true where nothing matches (it is used to skip folders, never to accept paths), but
  // never false where something below matches.
  [[nodiscard]] bool may_match_below(std::string_view relative_dir) const;

  [[nodiscard]] const std::string& pattern() const { return m_pattern; }

 private:
  Glob() = default;
  std::string m_pattern;
  // One token sequence per brace alternative.
  std::vector<std::vector<detail::Token>> m_alternatives;
};

// A set of patterns: a path matches when any pattern does. Patterns that do not compile are
// skipped, so one bad pattern never disables the others.
class GlobSet {
 public:
  [[nodiscard]] static GlobSet compile(const std::vector<std::string>& patterns);

  [[nodiscard]] bool empty() const { return m_globs.empty(); }
  [[nodiscard]] std::size_t size() const { return m_globs.size(); }
  [[nodiscard]] bool matches(std::string_view path) const;
  [[nodiscard]] bool may_match_below(std::string_view relative_dir) const;

 private:
  std::vector<Glob> m_globs;
};

}  // namespace corvexa::common
