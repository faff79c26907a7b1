/*
 * Edits TOML as raw text, by byte offset. Scanner walks the text with a single cursor and notes
 * where lines, keys, values and inline-table members begin and end; Edit records built from those
 * offsets are spliced in by apply_edits. Scanner checks no grammar, so edit_file parses the text
 * with toml++ before the caller's change and again after it, and nothing reaches the disk until
 * the second parse succeeds. Offsets hold only for the exact text that was scanned.
 */
#include "skills/toml_edit.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/utf8.h"
#include "skills/safe_io.h"

namespace corvexa::skills::toml_edit {

namespace fs = std::filesystem;
using enum SkillErrorKind;

namespace {

// Splits the text into logical lines; a value over several lines stays one.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_text(text) {}

    // Each pass ends behind a line feed or at the end of the text, so the lines cover the text
    // without gaps. For `a = [1, 2] # x` the value runs from 4 to 10, which leaves the blank and
    // the comment outside.
    std::vector<Line> lines() {
        std::vector<Line> out;
        while (m_at < m_text.size()) {
            Line line;
            line.start = m_at;
            skip_blanks();
            char c = peek();
            if (c == '\n' || c == '\r' || at_end()) {
                line.kind = Line::Kind::Blank;
            } else if (c == '#') {
                line.kind = Line::Kind::Comment;
            } else if (c == '[') {
                line.kind = Line::Kind::Header;
                ++m_at;
                if (peek() == '[') {
                    line.array_header = true;
                    ++m_at;
                }
                line.keys = key_path(']');
            } else {
                line.kind = Line::Kind::KeyValue;
                line.keys = key_path('=');
                if (peek() == '=') ++m_at;
                skip_blanks();
                line.value_start = m_at;
                line.value_end = scan_value();
            }
            // A value spread over several lines (an array, a multi-line string) makes one logical
            // line of all of them.
            to_line_end();
            line.end = m_at;
            line.value_line_end = m_at;
            out.push_back(line);
        }
        return out;
    }

    // The inline table whose "{" stands at `open`; none when it does not read as one.
    std::optional<InlineTable> inline_table(std::size_t open) {
        // In `{ a = 1, b = 2 }` opened at 0 the members span 2 to 7 and 9 to 14, and close is 15.
        // A line break between members gives none, because skip_blanks does not cross it.
        m_at = open;
        if (peek() != '{') return std::nullopt;
        InlineTable table;
        table.open = m_at++;
        for (;;) {
            skip_blanks();
            // Only a table without members may close here: after a comma another member has to
            // follow.
            if (peek() == '}' && table.members.empty()) break;
            InlineMember member;
            member.start = m_at;
            member.keys = key_path('=');
            if (peek() != '=') return std::nullopt;
            ++m_at;
            skip_blanks();
            member.end = scan_value(true);
            table.members.push_back(std::move(member));
            skip_blanks();
            if (peek() == ',') {
                ++m_at;
                continue;
            }
            if (peek() != '}') return std::nullopt;
            break;
        }
        table.close = m_at;
        return table;
    }

private:
    bool at_end() const { return m_at >= m_text.size(); }
    // The NUL at the end equals no delimiter, so equality tests need no bounds check; loops that
    // wait for a character must also ask at_end.
    char peek() const { return at_end() ? '\0' : m_text[m_at]; }
    void skip_blanks() {
        while (!at_end() && (peek() == ' ' || peek() == '\t')) ++m_at;
    }
    void to_line_end() {
        while (!at_end() && peek() != '\n') ++m_at;
        if (!at_end()) ++m_at;
    }

    // Leaves the cursor on whatever follows the last key, and the caller checks whether that is
    // `stop`. Quoted parts lose their quotes but keep their dots: `"a.b".c` gives a.b and c.
    std::vector<std::string> key_path(char stop) {
        std::vector<std::string> keys;
        for (;;) {
            skip_blanks();
            std::string key;
            char c = peek();
            if (c == '"' || c == '\'') {
                ++m_at;
                while (!at_end() && peek() != c && peek() != '\n') {
                    // The backslash is dropped and the next character kept, so an escaped quote
                    // does not close the key. Single-quoted keys have no escapes.
                    if (c == '"' && peek() == '\\' && m_at + 1 < m_text.size()) ++m_at;
                    key += m_text[m_at++];
                }
                if (peek() == c) ++m_at;
            } else {
                while (!at_end() && peek() != '.' && peek() != stop && peek() != ' ' && peek() != '\t' && peek() != '\n') {
                    key += m_text[m_at++];
                }
            }
            keys.push_back(std::move(key));
            skip_blanks();
            if (peek() == '.') {
                ++m_at;
                continue;
            }
            return keys;
        }
    }

    // Scans one value from m_at; returns where it ends (trailing blanks and a comment excluded).
    // A value may run over several lines (arrays, multi-line strings). A member's value inside an
    // inline table also ends before the "," or "}" that follows it.
    std::size_t scan_value(bool in_inline_table = false) {
        // `last` marks the end of the value while m_at runs on to the stopping character, which
        // the caller then looks at. Separators end a value only at depth 0: in `{x = [1, 2], y =
        // 3}` the comma after 1 is passed over and the one after the bracket ends x.
        int depth = 0;
        std::size_t last = m_at;
        while (!at_end()) {
            char c = peek();
            if (in_inline_table && depth == 0 && (c == ',' || c == '}')) break;
            if (c == '\n') {
                if (depth == 0) break;
                ++m_at;
                continue;
            }
            if (c == '#') {
                while (!at_end() && peek() != '\n') ++m_at;
                continue;
            }
            if (c == '"' || c == '\'') {
                bool multi = m_text.substr(m_at, 3) == std::string(3, c);
                m_at += multi ? 3 : 1;
                while (!at_end()) {
                    if (multi && m_text.substr(m_at, 3) == std::string(3, c)) {
                        // TOML lets a multi-line string hold up to two quotes right before its
                        // delimiter, so quotes that still follow belong to this string.
                        m_at += 3;
                        while (peek() == c) ++m_at;
                        break;
                    }
                    char s = peek();
                    if (!multi && (s == c || s == '\n')) {
                        if (s == c) ++m_at;
                        break;
                    }
                    if (c == '"' && s == '\\') ++m_at;
                    ++m_at;
                }
                last = m_at;
                continue;
            }
            if (c == '[' || c == '{') ++depth;
            if (c == ']' || c == '}') --depth;
            ++m_at;
            if (c != ' ' && c != '\t' && c != '\r') last = m_at;
        }
        return last;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

}  // namespace

std::vector<Line> scan_lines(std::string_view text) { return Scanner(text).lines(); }

std::optional<InlineTable> inline_table_at(std::string_view text, std::size_t open) {
    return Scanner(text).inline_table(open);
}

// With `a = 1`, an empty line and `[b]`, each ended by LF, removing 7 to 11 moves start back to 6:
// the empty line goes too.
Edit block_removal(const std::string& text, std::size_t start, std::size_t end) {
    // The length of the line break (LF or CRLF) that ends just before `at`, 0 for none.
    auto break_before = [&](std::size_t at) -> std::size_t {
        if (at >= 2 && text[at - 1] == '\n' && text[at - 2] == '\r') return 2;
        return at >= 1 && text[at - 1] == '\n' ? 1 : 0;
    };
    if (end >= text.size()) {
        while (const std::size_t last = break_before(start)) {
            // A break with no other break before it ends a line with content or opens the file, so
            // it is kept.
            if (break_before(start - last) == 0) break;
            start -= last;
        }
    }
    return {start, end - start, ""};
}

std::string apply_edits(std::string text, std::vector<Edit> edits) {
    std::ranges::sort(edits, {}, &Edit::at);
    // Removals of neighbouring entries may overlap (blank lines taken by both); they become one.
    std::vector<Edit> merged;
    for (auto& edit : edits) {
        // Erasing 6 bytes at 4 and 7 bytes at 8 becomes 11 bytes at 4. The maximum also covers a
        // removal that lies wholly inside the other.
        if (!merged.empty() && edit.at < merged.back().at + merged.back().erase && edit.insert.empty() &&
            merged.back().insert.empty()) {
            auto end = std::max(merged.back().at + merged.back().erase, edit.at + edit.erase);
            merged.back().erase = end - merged.back().at;
            continue;
        }
        merged.push_back(std::move(edit));
    }
    // Applied from the back: a replacement shifts only what stands behind it, so the offsets still
    // to come stay valid.
    for (auto it = merged.rbegin(); it != merged.rend(); ++it) text.replace(it->at, it->erase, it->insert);
    return text;
}

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
    return out + "\"";
}

// `change` and `unparseable` are called untested and must be set; `tidy` may be empty. `change`
// can run twice, each time on freshly read text, so it must not build on its earlier run.
SkillResult<bool> edit_file(const fs::path& path, const EditCycle& cycle) {
    for (int attempt = 1;; ++attempt) {
        // Stamped before the read, so that a write landing between the two makes the stamp
        // outdated and the replace can notice it.
        auto stamp = safe_io::stat_stamp(path);
        std::optional<model::FileStamp> expected;
        if (stamp) expected = *stamp;
        auto content = safe_io::read_if_exists(path);
        if (!content) return std::unexpected(content.error());
        bool had_file = content->has_value();
        const std::string file_text = had_file ? **content : std::string();
        if (!common::is_valid_utf8(file_text)) {
            return std::unexpected(
                SkillError::io(fmt::format("cannot read {}", path.string()), "stream did not contain valid UTF-8"));
        }
        // TOML holds no NUL byte, and the reader must never be handed one (it stops on an assertion).
        if (file_text.find('\0') != std::string::npos) {
            return std::unexpected(SkillError::io(fmt::format("cannot read {}", path.string()), kNulText));
        }
        // Taken from the bytes as read, before the next line drops the byte-order mark.
        const auto form = model::TextForm::of(file_text);
        const std::string text(model::without_byte_order_mark(file_text));
        auto parsed = toml::parse(text);
        if (!parsed) return std::unexpected(cycle.unparseable(parsed.error().description()));
        auto changed = cycle.change(text, parsed.table());
        if (!changed) return std::unexpected(changed.error());
        std::string next = cycle.tidy ? cycle.tidy(std::move(*changed)) : std::move(*changed);
        if (!next.empty() && next.back() != '\n') next += '\n';
        if (auto again = toml::parse(next); !again) return std::unexpected(cycle.unparseable(again.error().description()));
        next = model::in_form(cycle.editor, form, text, next);
        // Compared in the file's own form, so an edit without effect neither rewrites the file nor
        // makes a backup.
        if (had_file && next == file_text) return false;
        if (!had_file && next.find_first_not_of(" \t\r\n") == std::string::npos) return false;
        if (path.has_parent_path()) {
            std::error_code error;
            fs::create_directories(path.parent_path(), error);
            if (error) {
                return std::unexpected(
                    SkillError::io(fmt::format("cannot create {}", path.parent_path().string()), error.value()));
            }
        }
        if (auto backed = safe_io::backup_once(path); !backed) return std::unexpected(backed.error());
        // A file present at the stamp but gone at the read still takes the guarded replace,
        // because `expected` is set.
        auto wrote = (had_file || expected) ? safe_io::write_atomic(path, next, expected, cycle.before_replace)
                                            : safe_io::write_atomic_absent(path, next);
        if (wrote) return true;
        // Only ChangedOnDisk earns another round, and only once.
        if (wrote.error().kind != ChangedOnDisk || attempt == 2) return std::unexpected(wrote.error());
    }
}

}  // namespace corvexa::skills::toml_edit
