#include "common/glob.h"

#include <fmt/format.h>

#include <memory>

namespace corvexa::common {

using detail::Token;

namespace {

// Brace expansion can multiply; past this many alternatives a pattern is refused rather than
// letting one line of a config file cost unbounded memory.
constexpr std::size_t max_alternatives = 1024;
// A pattern names files of one project: a few hundred bytes at most in practice. Past these a
// pattern is refused like any other invalid one, so that a hostile corvexa.yml or agent can make
// neither the parser's recursion nor the compiled form nor the matcher's table grow with it.
constexpr std::size_t max_pattern_bytes = 4096;
constexpr int max_group_depth = 32;
constexpr std::size_t max_expanded_tokens = 64 * 1024;

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    char32_t cp = length == 1 ? byte : length == 2 ? (byte & 0x1F) : length == 3 ? (byte & 0x0F) : (byte & 0x07);
    bool valid = length > 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (!valid) {
      // A stray byte stays distinct from every real character and from every other byte, so
      // it only matches itself, `?` or `*`.
      out.push_back(0x110000 + byte);
      ++i;
      continue;
    }
    out.push_back(cp == '\\' ? U'/' : cp);
    i += length;
  }
  return out;
}

// Parsed form before brace expansion.
struct Node;
using Sequence = std::vector<Node>;
struct Node {
  enum class Kind { Literal, AnyChar, Stars, Class, Alternation } kind = Kind::Literal;
  char32_t code_point = 0;
  std::size_t stars = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::vector<Sequence> alternatives;
};

Node make_node(Node::Kind kind, char32_t code_point = 0, std::size_t stars = 0) {
  Node node;
  node.kind = kind;
  node.code_point = code_point;
  node.stars = stars;
  return node;
}

Token make_token(Token::Kind kind, char32_t code_point = 0) {
  Token token;
  token.kind = kind;
  token.code_point = code_point;
  return token;
}

class Parser {
 public:
  explicit Parser(std::u32string text) : m_text(std::move(text)) {}

  Result<Sequence> parse() {
    auto sequence = parse_sequence(0);
    if (!sequence) return sequence;
    if (m_pos != m_text.size()) return fail("unopened alternate group");
    return sequence;
  }

 private:
  Result<Sequence> parse_sequence(int depth) {
    Sequence out;
    while (m_pos < m_text.size()) {
      char32_t c = m_text[m_pos];
      if (depth > 0 && (c == U',' || c == U'}')) return out;
      if (c == U'{' && depth >= max_group_depth) return fail("alternate groups nested too deeply");
      if (c == U'}') return fail("unopened alternate group");
      if (c == U'?') {
        out.push_back(make_node(Node::Kind::AnyChar));
        ++m_pos;
      } else if (c == U'*') {
        std::size_t count = 0;
        while (m_pos < m_text.size() && m_text[m_pos] == U'*') ++count, ++m_pos;
        out.push_back(make_node(Node::Kind::Stars, 0, count));
      } else if (c == U'[') {
        auto node = parse_class();
        if (!node) return fail(node.error());
        out.push_back(std::move(*node));
      } else if (c == U'{') {
        ++m_pos;
        Node node = make_node(Node::Kind::Alternation);
        while (true) {
          auto alternative = parse_sequence(depth + 1);
          if (!alternative) return alternative;
          node.alternatives.push_back(std::move(*alternative));
          if (m_pos >= m_text.size()) return fail("unclosed alternate group");
          if (m_text[m_pos++] == U'}') break;
        }
        out.push_back(std::move(node));
      } else {
        out.push_back(make_node(Node::Kind::Literal, c));
        ++m_pos;
      }
    }
    return out;
  }

  Result<Node> parse_class() {
    ++m_pos;  // '['
    Node node = make_node(Node::Kind::Class);
    if (m_pos < m_text.size() && (m_text[m_pos] == U'!' || m_text[m_pos] == U'^')) {
      node.negated = true;
      ++m_pos;
    }
    bool first = true;
    while (true) {
      if (m_pos >= m_text.size()) return fail("unclosed character class");
      char32_t c = m_text[m_pos];
      // A ']' right after the opening is a member, so "[]]" and "[!]]" can name it.
      if (c == U']' && !first) {
        ++m_pos;
        return node;
      }
      first = false;
      ++m_pos;
      if (m_pos + 1 < m_text.size() && m_text[m_pos] == U'-' && m_text[m_pos + 1] != U']') {
        char32_t last = m_text[m_pos + 1];
        if (last < c) return fail("invalid range");
        node.ranges.emplace_back(c, last);
        m_pos += 2;
      } else {
        node.ranges.emplace_back(c, c);
      }
    }
  }

  std::u32string m_text;
  std::size_t m_pos = 0;
};

// Expands the alternations into flat sequences of literal/class/star nodes. The node count of the
// result is checked before each step grows it, so a refused pattern never costs its expansion.
Result<std::vector<Sequence>> expand(const Sequence& sequence) {
  std::vector<Sequence> results(1);
  std::size_t total_nodes = 0;
  for (const auto& node : sequence) {
    if (node.kind != Node::Kind::Alternation) {
      total_nodes += results.size();
      if (total_nodes > max_expanded_tokens) return fail("pattern expands too far");
      for (auto& result : results) result.push_back(node);
      continue;
    }
    std::vector<Sequence> options;
    std::size_t option_nodes = 0;
    for (const auto& alternative : node.alternatives) {
      auto expanded = expand(alternative);
      if (!expanded) return expanded;
      for (auto& option : *expanded) {
        option_nodes += option.size();
        options.push_back(std::move(option));
      }
      if (option_nodes > max_expanded_tokens) return fail("pattern expands too far");
    }
    if (results.size() * options.size() > max_alternatives) return fail("too many alternatives");
    // Each prefix is copied once per option and each option once per prefix.
    total_nodes = total_nodes * options.size() + option_nodes * results.size();
    if (total_nodes > max_expanded_tokens) return fail("pattern expands too far");
    std::vector<Sequence> next;
    next.reserve(results.size() * options.size());
    for (const auto& prefix : results) {
      for (const auto& option : options) {
        Sequence combined = prefix;
        combined.insert(combined.end(), option.begin(), option.end());
        next.push_back(std::move(combined));
      }
    }
    results = std::move(next);
  }
  return results;
}

bool is_separator(const Node& node) { return node.kind == Node::Kind::Literal && node.code_point == U'/'; }

std::vector<Token> to_tokens(const Sequence& sequence) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    const Node& node = sequence[i];
    switch (node.kind) {
      case Node::Kind::Literal: tokens.push_back(make_token(Token::Kind::Literal, node.code_point)); break;
      case Node::Kind::AnyChar: tokens.push_back(make_token(Token::Kind::AnyChar)); break;
      case Node::Kind::Class:
      {
        Token token = make_token(Token::Kind::Class);
        token.negated = node.negated;
        token.ranges = node.ranges;
        tokens.push_back(std::move(token));
        break;
      }
      case Node::Kind::Stars: {
        bool starts_component = i == 0 || is_separator(sequence[i - 1]);
        bool at_end = i + 1 == sequence.size();
        bool before_separator = !at_end && is_separator(sequence[i + 1]);
        if (node.stars < 2 || !starts_component || !(at_end || before_separator)) {
          tokens.push_back(make_token(Token::Kind::Star));
        } else if (at_end) {
          tokens.push_back(make_token(Token::Kind::Everything));
        } else {
          // "**/" : zero or more whole folders; the separator is part of the token.
          tokens.push_back(make_token(Token::Kind::Dirs));
          ++i;
        }
        break;
      }
      case Node::Kind::Alternation: break;  // expanded away before this point
    }
  }
  return tokens;
}

enum class Mode { Whole, Below };

// Whether the tokens match the text, computed from the last token back to the first, one row of
// text positions per token: no recursion, so neither a long pattern nor a deep path can exhaust
// the stack, and memory stays two rows of the text's length.
bool run_matcher(const std::vector<Token>& tokens, const std::u32string& text, Mode mode) {
  const std::size_t nt = tokens.size();
  const std::size_t np = text.size();
  // next[pi]: whether tokens[ti + 1 ..] match text[pi ..]; row[pi] the same for tokens[ti ..].
  std::vector<char> next(np + 1, 0), row(np + 1, 0);
  // The row past the last token: only the end of the text is left to match, and in Below mode
  // not even that (a folder with tokens left over may still hold a match).
  next[np] = mode == Mode::Whole ? 1 : 0;
  // Whether every token from ti on can match nothing (Whole mode, at the end of the text).
  bool rest_empty = true;
  for (std::size_t ti = nt; ti-- > 0;) {
    const Token& token = tokens[ti];
    bool can_be_empty = token.kind == Token::Kind::Star || token.kind == Token::Kind::Dirs ||
                        token.kind == Token::Kind::Everything;
    rest_empty = rest_empty && can_be_empty;
    row[np] = mode == Mode::Below ? 1 : (rest_empty ? 1 : 0);
    // For Dirs and Everything: whether some later position (from pi on) lets the rest match.
    bool later = token.kind == Token::Kind::Everything && next[np];
    for (std::size_t pi = np; pi-- > 0;) {
      char32_t c = text[pi];
      bool result = false;
      switch (token.kind) {
        case Token::Kind::Literal: result = c == token.code_point && next[pi + 1]; break;
        case Token::Kind::AnyChar: result = c != U'/' && next[pi + 1]; break;
        case Token::Kind::Class: {
          if (c == U'/') break;
          bool inside = false;
          for (auto [low, high] : token.ranges) inside = inside || (c >= low && c <= high);
          result = inside != token.negated && next[pi + 1];
          break;
        }
        case Token::Kind::Star: result = next[pi] || (c != U'/' && row[pi + 1]); break;
        case Token::Kind::Dirs:
          // Zero folders, or the rest after some later separator. In Below mode a folder path
          // ends with '/', so the separators cover it.
          later = later || (c == U'/' && next[pi + 1]);
          result = next[pi] || later;
          break;
        case Token::Kind::Everything:
          // It can swallow the rest of the folder path and whatever lies below it.
          later = later || next[pi];
          result = mode == Mode::Below || later;
          break;
      }
      row[pi] = result ? 1 : 0;
    }
    std::swap(row, next);
  }
  return next[0] != 0;
}

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern) {
  if (pattern.size() > max_pattern_bytes) {
    return fail(fmt::format("invalid glob of {} bytes: a pattern may hold at most {}", pattern.size(), max_pattern_bytes));
  }
  Parser parser(decode_utf8(pattern));
  auto parsed = parser.parse();
  if (!parsed) return fail(fmt::format("invalid glob '{}': {}", pattern, parsed.error()));
  auto expanded = expand(*parsed);
  if (!expanded) return fail(fmt::format("invalid glob '{}': {}", pattern, expanded.error()));
  Glob glob;
  glob.m_pattern = std::string(pattern);
  for (const auto& sequence : *expanded) glob.m_alternatives.push_back(to_tokens(sequence));
  return glob;
}

bool Glob::matches(std::string_view path) const {
  std::u32string text = decode_utf8(path);
  for (const auto& tokens : m_alternatives) {
    if (run_matcher(tokens, text, Mode::Whole)) return true;
  }
  return false;
}

bool Glob::may_match_below(std::string_view relative_dir) const {
  std::u32string text = decode_utf8(relative_dir);
  if (!text.empty() && text.back() != U'/') text.push_back(U'/');
  for (const auto& tokens : m_alternatives) {
    if (run_matcher(tokens, text, Mode::Below)) return true;
  }
  return false;
}

GlobSet GlobSet::compile(const std::vector<std::string>& patterns) {
  GlobSet set;
  for (const auto& pattern : patterns) {
    auto glob = Glob::compile(pattern);
    if (glob) set.m_globs.push_back(std::move(*glob));
  }
  return set;
}

bool GlobSet::matches(std::string_view path) const {
  for (const auto& glob : m_globs) {
    if (glob.matches(path)) return true;
  }
  return false;
}

bool GlobSet::may_match_below(std::string_view relative_dir) const {
  for (const auto& glob : m_globs) {
    if (glob.may_match_below(relative_dir)) return true;
  }
  return false;
}

}  // namespace corvexa::common
