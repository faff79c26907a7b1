#pragma once

// The text conventions of a file another program owns, kept through our edits of it: its line end,
// a UTF-8 byte-order mark in front, and whether its last line ends with a line break.
//
// An editor reads the file, works on the text without its byte-order mark (the TOML, JSON and YAML
// readers take none), writes new lines with a bare line feed, and hands the result to `in_form`,
// which writes every line break it added with the file's own line end, gives the last line the final
// line break the file had (or had not), and puts the byte-order mark back. The bytes the edit kept
// stay as they were.
//
// Every editor of such a file names itself by a `FileEditor` of `kFileEditors`; a test runs each of
// them over every form, so an editor added here without a row there fails it.

#include <array>
#include <string>
#include <string_view>

namespace corvexa::model {

enum class FileEditor {
    CodexSkillSwitches,    // [[skills.config]] entries of Codex's config.toml
    CodexMcpEntry,         // [mcp_servers.corvexa] of Codex's config.toml
    ClaudeSkillOverrides,  // "skillOverrides" of Claude's settings.json
    AgentMcpJson,          // the "corvexa" entry of Claude's, Gemini's and OpenCode's JSON files
    SkillFrontmatter,      // the frontmatter block of a SKILL.md
};

inline constexpr std::array kFileEditors = {
    FileEditor::CodexSkillSwitches, FileEditor::CodexMcpEntry, FileEditor::ClaudeSkillOverrides,
    FileEditor::AgentMcpJson,       FileEditor::SkillFrontmatter,
};

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct TextForm {
    std::string_view newline = "\n";  // "\n", "\r\n" or "\r" (a lone carriage return, as old Mac files end lines)
    bool byte_order_mark = false;
    bool final_newline = true;  // an empty or blank text counts as ending with one

    // The form of a file's whole text: the line end most of its lines use (the first one's on a
    // tie), none of them counting as a line feed. A carriage return ends a line by itself where no
    // line feed follows it, as YAML and JSON read it.
    [[nodiscard]] static TextForm of(std::string_view text);
};

// The text after a UTF-8 byte-order mark, the whole text without one.
[[nodiscard]] std::string_view without_byte_order_mark(std::string_view text);

// `edited`, made by `editor` from `original` (both without their byte-order mark), in `form`: each
// bare line feed the edit added becomes the form's line end; the last line break goes when the form
// has none (only where the text had lines); the byte-order mark goes in front when the form has one.
[[nodiscard]] std::string in_form(FileEditor editor, const TextForm& form, std::string_view original,
                                  std::string_view edited);

}  // namespace corvexa::model
