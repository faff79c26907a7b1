// Every editor of a file another program owns keeps that file's text form: each one runs over the
// same content in every form, and what it writes must be what it writes for the plain form (line
// feeds, a final line break, no byte-order mark) carried into that form, byte for byte.

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "mcp/agent_config.h"
#include "mcp/integrations.h"
#include "model/text_form.h"
#include "skills/claude_settings.h"
#include "skills/codex_config.h"
#include "skills/frontmatter.h"
#include "skills/roots.h"
#include "support/app_fixture.h"
#include "support/test_files.h"

namespace corvexa::skills {
namespace {

namespace fs = std::filesystem;
using model::FileEditor;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Form {
    const char* name;
    std::string_view newline = "\n";
    bool final_newline = true;
    bool byte_order_mark = false;
};

const Form kForms[] = {
    {"LF", "\n", true, false},
    {"CRLF", "\r\n", true, false},
    {"no final line break", "\n", false, false},
    {"byte-order mark", "\n", true, true},
    {"byte-order mark, CRLF, no final line break", "\r\n", false, true},
    {"CR", "\r", true, false},
    {"byte-order mark, CR, no final line break", "\r", false, true},
};

// A text written with line feeds and a final line break, carried into `form`.
std::string in_form(std::string_view plain, const Form& form) {
    std::string out = form.byte_order_mark ? std::string(model::kByteOrderMark) : std::string();
    for (char c : plain) {
        if (c == '\n') out += form.newline;
        else out += c;
    }
    if (!form.final_newline) {
        if (out.ends_with('\n')) out.pop_back();
        if (out.ends_with('\r')) out.pop_back();
    }
    return out;
}

// The same text as UTF-16 (little-endian, no byte-order mark): what a program that writes UTF-16
// leaves, which holds a NUL byte after every ASCII character.
std::string utf16(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// One editor: the file it edits with content of the user's, and the edit; `run` answers whether
// every step of the edit was accepted, and the text the file holds afterwards.
struct Row {
    std::string original;
    std::function<std::pair<bool, std::string>(const fs::path& folder, const std::string& text)> run;
    // TOML ends lines with a line feed only: a file whose lines end with lone carriage returns is
    // not TOML, and its editor refuses it. YAML and JSON read such a carriage return as a line end.
    bool lone_cr_ends_lines = true;
};

std::map<FileEditor, Row> rows() {
    std::map<FileEditor, Row> out;
    out[FileEditor::CodexSkillSwitches] = {
        "model = \"o3\" # mine\n\n[tools]\nweb_search = true\n\n[[skills.config]]\npath = \"/opt/skills/b/SKILL.md\"\n",
        [](const fs::path& folder, const std::string& text) {
            const fs::path config = folder / ".codex" / "config.toml";
            write_file(config, text);
            auto homes = AgentHomes::make(folder, {}, folder / ".codex");
            // A new entry at the end of the file, and "enabled" added to an entry without it.
            bool accepted = codex_config::set_enabled(homes, config, folder / "skills" / "a", false).has_value();
            accepted = codex_config::set_enabled(homes, config, "/opt/skills/b", false).has_value() && accepted;
            return std::pair{accepted, read_file(config)};
        },
        false};
    out[FileEditor::CodexMcpEntry] = {
        "[mcp_servers.other]\ncommand = \"x\"\n\n[mcp_servers.corvexa]\ncommand = \"old\" # mine\n",
        [](const fs::path& folder, const std::string& text) {
            const fs::path config = folder / ".codex" / "config.toml";
            write_file(config, text);
            bool accepted = mcp::integrations::write_codex_entry(
                                config, mcp::integrations::relay_entry("/usr/bin/corvexa", folder / "data"))
                                .has_value();
            return std::pair{accepted, read_file(config)};
        },
        false};
    out[FileEditor::ClaudeSkillOverrides] = {
        "{\n  \"model\": \"x\",\n  \"skillOverrides\": {\n    \"a\": \"on\"\n  }\n}\n",
        [](const fs::path& folder, const std::string& text) {
            const fs::path settings = folder / ".claude" / "settings.json";
            write_file(settings, text);
            bool accepted = claude_settings::set_skill_override(settings, "pdf", ClaudeMode::Off).has_value();
            accepted = claude_settings::set_skill_override(settings, "a", std::nullopt).has_value() && accepted;
            return std::pair{accepted, read_file(settings)};
        }};
    out[FileEditor::AgentMcpJson] = {
        "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"}\n  }\n}\n",
        [](const fs::path& folder, const std::string& text) {
            const fs::path settings = folder / ".gemini" / "settings.json";
            write_file(settings, text);
            auto relay = mcp::integrations::relay_entry("/usr/bin/corvexa", folder / "data");
            bool accepted =
                mcp::integrations::write_json_entry(settings, "mcpServers", mcp::integrations::gemini_entry(relay)).has_value();
            return std::pair{accepted, read_file(settings)};
        }};
    out[FileEditor::SkillFrontmatter] = {
        "---\nname: pdf\ndescription: old\n---\n# PDF\n\nBody.\n",
        [](const fs::path&, const std::string& text) {
            auto edited = frontmatter::apply_changes(
                text, {frontmatter::SetChange{"description", "Reads PDF files"},
                       frontmatter::SetChange{"allowed-tools", model::Json::array({"Read", "Bash"})}});
            if (!edited) return std::pair{false, text};
            return std::pair{true, *edited};
        }};
    return out;
}

// Every editor of `kFileEditors` with its row; one without a row fails the test.
std::vector<std::pair<FileEditor, Row>> editor_rows() {
    const auto table = rows();
    std::vector<std::pair<FileEditor, Row>> out;
    for (FileEditor editor : model::kFileEditors) {
        auto row = table.find(editor);
        EXPECT_NE(row, table.end()) << "an editor of an outside file without a row here: " << static_cast<int>(editor);
        if (row != table.end()) out.emplace_back(editor, row->second);
    }
    return out;
}

void clear(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

TEST(TextFormEditors, EveryEditorKeepsLineEndsFinalLineBreakAndByteOrderMark) {
    for (const auto& [editor, row] : editor_rows()) {
        SCOPED_TRACE(static_cast<int>(editor));
        std::string plain;
        TempDir dir;  // one folder for every form: the paths an edit writes are the same
        for (const Form& form : kForms) {
            SCOPED_TRACE(form.name);
            clear(dir.path());
            const std::string given = in_form(row.original, form);
            auto [accepted, written] = row.run(dir.path(), given);
            if (form.newline == "\r" && !row.lone_cr_ends_lines) {
                EXPECT_FALSE(accepted) << written;
                EXPECT_EQ(written, given);
                continue;
            }
            ASSERT_TRUE(accepted) << written;
            if (&form == &kForms[0]) {
                ASSERT_NE(written, row.original) << "the edit changed nothing";
                ASSERT_EQ(written.find('\r'), std::string::npos) << written;
                plain = written;
                continue;
            }
            EXPECT_EQ(written, in_form(plain, form));
        }
    }
}

// A file holding NUL bytes is not text: every editor refuses it, and the file keeps every byte.
TEST(TextFormEditors, EveryEditorRefusesTextWithNulBytes) {
    for (const auto& [editor, row] : editor_rows()) {
        SCOPED_TRACE(static_cast<int>(editor));
        TempDir dir;
        for (const auto& text : {utf16(row.original), row.original + std::string("\0x\n", 3)}) {
            clear(dir.path());
            auto [accepted, written] = row.run(dir.path(), text);
            EXPECT_FALSE(accepted) << written;
            EXPECT_EQ(written, text);
        }
    }
}

}  // namespace
}  // namespace corvexa::skills
