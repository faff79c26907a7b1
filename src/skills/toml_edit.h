#pragma once

// Format-keeping edits of TOML files (the agents' config.toml): the text is split into logical
// lines (a value spread over several lines is one), an edit replaces byte ranges of the file's own
// text, and everything the edit does not name stays byte for byte, comments and blank lines
// included. toml++ reads the document (what it means) and checks every result before it is
// written.
//
// The edit cycle: stamp, read, parse, change (on the text without a byte-order mark, new lines ending
// with a bare line feed), render with a final line feed, bring it into the file's own text form (line
// end, byte-order mark, final line break: model/text_form.h), write only when the text changed, through the guarded layer (backup once per run, atomic replace against the stamp;
// a file that was absent is never replaced by one created meanwhile), and the whole cycle once
// more when another program changed the file between the read and the replace.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "model/text_form.h"
#include "skills/error.h"
#include "skills/safe_io.h"

namespace corvexa::skills::toml_edit {

// Why a file holding NUL bytes is not read: no text holds one (a UTF-16 file read as bytes holds
// one in every other byte), and the TOML reader must never be handed one.
inline constexpr std::string_view kNulText = "the file holds NUL bytes: it is not a text file";

struct Line {
    enum class Kind { Blank, Comment, Header, KeyValue } kind = Kind::Blank;
    std::size_t start = 0;
    std::size_t end = 0;  // after the line feed
    std::vector<std::string> keys;  // header path or key path
    bool array_header = false;
    std::size_t value_start = 0;
    std::size_t value_end = 0;  // where the value ends, before blanks and a comment
    std::size_t value_line_end = 0;
};

[[nodiscard]] std::vector<Line> scan_lines(std::string_view text);

// An inline table of the text: where its braces stand and, for each member, its key path and the
// bytes from its first key to the end of its value (blanks and the "," between members excluded).
struct InlineMember {
    std::vector<std::string> keys;
    std::size_t start = 0;
    std::size_t end = 0;
};
struct InlineTable {
    std::size_t open = 0;   // the "{"
    std::size_t close = 0;  // the "}"
    std::vector<InlineMember> members;
};

// The inline table whose "{" stands at `open`; none when the text there does not read as one.
[[nodiscard]] std::optional<InlineTable> inline_table_at(std::string_view text, std::size_t open);

struct Edit {
    std::size_t at;
    std::size_t erase;
    std::string insert;
};

// Applies edits given against the original text; neighbouring removals that overlap become one.
[[nodiscard]] std::string apply_edits(std::string text, std::vector<Edit> edits);

// Removal of the block [start, end); a block that reaches the end of the file also takes the blank
// lines before it, so that a block appended and removed again leaves the file as it was.
[[nodiscard]] Edit block_removal(const std::string& text, std::size_t start, std::size_t end);

// A basic string on one line.
[[nodiscard]] std::string toml_string(std::string_view text);

struct EditCycle {
    // Who edits: the file's text form is kept for each of them (model/text_form.h).
    model::FileEditor editor;
    // The next text from the current one (empty for a missing file) and its document.
    std::function<SkillResult<std::string>(const std::string& text, const toml::table& document)> change;
    // The error for a text that is not TOML (the read one or an edited one), given the parser's text.
    std::function<SkillError(std::string_view description)> unparseable;
    // A last touch to the changed text before it is checked and written; none: kept as it is.
    std::function<std::string(std::string)> tidy;
    // Runs between the read and the replace of every attempt (tests put another program's write there).
    safe_io::BeforeReplace before_replace;
};

// Runs the cycle on `path`; answers whether the file was written.
[[nodiscard]] SkillResult<bool> edit_file(const std::filesystem::path& path, const EditCycle& cycle);

}  // namespace corvexa::skills::toml_edit
