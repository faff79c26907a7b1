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
    bool crlf = false;
    bool final_newline = true;
    bool byte_order_mark = false;
};

const Form kForms[] = {
    {"LF", false, true, false},
    {"CRLF", true, true, false},
    {"no final line break", false, false, false},
    {"byte-order mark", false, true, true},
    {"byte-order mark, CRLF, no final line break", true, false, true},
};

// A text written with line feeds and a final line break, carried into `form`.
std::string in_form(std::string_view plain, const Form& form) {
    std::string out = form.byte_order_mark ? std::string(model::kByteOrderMark) : std::string();
    for (char c : plain) {
        if (c == '\n' && form.crlf) out += '\r';
        out += c;
    }
    if (!form.final_newline && out.ends_with('\n')) {
        out.pop_back();
        if (out.ends_with('\r')) out.pop_back();
    }
    return out;
}

// One editor: the file it edits with content of the user's, and the edit; `run` answers the text
// the file holds afterwards.
struct Row {
    std::string original;
    std::function<std::string(const fs::path& folder, const std::string& text)> run;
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
            EXPECT_TRUE(codex_config::set_enabled(homes, config, folder / "skills" / "a", false));
            EXPECT_TRUE(codex_config::set_enabled(homes, config, "/opt/skills/b", false));
            return read_file(config);
        }};
    out[FileEditor::CodexMcpEntry] = {
        "[mcp_servers.other]\ncommand = \"x\"\n\n[mcp_servers.corvexa]\ncommand = \"old\" # mine\n",
        [](const fs::path& folder, const std::string& text) {
            const fs::path config = folder / ".codex" / "config.toml";
            write_file(config, text);
            EXPECT_TRUE(mcp::integrations::write_codex_entry(
                config, mcp::integrations::relay_entry("/usr/bin/corvexa", folder / "data")));
            return read_file(config);
        }};
    out[FileEditor::ClaudeSkillOverrides] = {
        "{\n  \"model\": \"x\",\n  \"skillOverrides\": {\n    \"a\": \"on\"\n  }\n}\n",
        [](const fs::path& folder, const std::string& text) {
            const fs::path settings = folder / ".claude" / "settings.json";
            write_file(settings, text);
            EXPECT_TRUE(claude_settings::set_skill_override(settings, "pdf", ClaudeMode::Off));
            EXPECT_TRUE(claude_settings::set_skill_override(settings, "a", std::nullopt));
            return read_file(settings);
        }};
    out[FileEditor::AgentMcpJson] = {
        "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"}\n  }\n}\n",
        [](const fs::path& folder, const std::string& text) {
            const fs::path settings = folder / ".gemini" / "settings.json";
            write_file(settings, text);
            auto relay = mcp::integrations::relay_entry("/usr/bin/corvexa", folder / "data");
            EXPECT_TRUE(mcp::integrations::write_json_entry(settings, "mcpServers", mcp::integrations::gemini_entry(relay)));
            return read_file(settings);
        }};
    out[FileEditor::SkillFrontmatter] = {
        "---\nname: pdf\ndescription: old\n---\n# PDF\n\nBody.\n",
        [](const fs::path&, const std::string& text) {
            auto edited = frontmatter::apply_changes(
                text, {frontmatter::SetChange{"description", "Reads PDF files"},
                       frontmatter::SetChange{"allowed-tools", model::Json::array({"Read", "Bash"})}});
            EXPECT_TRUE(edited) << edited.error().message;
            return edited ? *edited : std::string();
        }};
    return out;
}

TEST(TextFormEditors, EveryEditorKeepsLineEndsFinalLineBreakAndByteOrderMark) {
    const auto table = rows();
    for (FileEditor editor : model::kFileEditors) {
        SCOPED_TRACE(static_cast<int>(editor));
        auto row = table.find(editor);
        ASSERT_NE(row, table.end()) << "an editor of an outside file without a row here";
        std::string plain;
        TempDir dir;  // one folder for every form: the paths an edit writes are the same
        for (const Form& form : kForms) {
            SCOPED_TRACE(form.name);
            for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
            std::string written = row->second.run(dir.path(), in_form(row->second.original, form));
            if (&form == &kForms[0]) {
                ASSERT_NE(written, row->second.original) << "the edit changed nothing";
                ASSERT_EQ(written.find('\r'), std::string::npos) << written;
                plain = written;
                continue;
            }
            EXPECT_EQ(written, in_form(plain, form));
        }
    }
}

}  // namespace
}  // namespace corvexa::skills
