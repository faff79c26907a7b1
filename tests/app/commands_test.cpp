// Every registered command, answered through the host the way the page calls it. The index below
// lists all application commands with the way each is answered; a module that registers commands
// adds rows for them to `kAnswers`, and the tests fail for a registered command without a row or
// with the wrong way of answering.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "agents/agent_tools.h"
#include "app/dispatcher.h"
#include "app/early_state.h"
#include "app/setup.h"
#include "images/svg.h"
#include "model/decode.h"
#include "processes/pty.h"
#include "processes/quit_guard.h"
#include "skills/install/github.h"
#include "support/app_fixture.h"
#include "support/process_test_support.h"

namespace corvexa::app {
namespace {

using testing::TestApp;

// Drawings are read only by the SVG helper: the application's executable serves its mode, as the
// window's and the test host's name it.
class SvgWorkerEnvironment : public ::testing::Environment {
public:
    // Runs once, before the first test of the program. The path is fixed at build time and the
    // setting is made for the whole process, not for one TestApp. The svg_rasterize row needs it:
    // there the helper has to find that hello is no drawing.
    void SetUp() override { images::set_svg_worker_program(std::string(CORVEXA_BINARY_DIR) + "/corvexa"); }
};
// The initializer does the work: it registers the environment during static initialization, before
// main runs the tests. GoogleTest takes ownership of the object and deletes it, so nothing here
// may.
const auto* const svg_worker_environment = ::testing::AddGlobalTestEnvironment(new SvgWorkerEnvironment);

// One command and the way it is answered. The names are views of string literals, which live as
// long as the program, so no copy is needed.
struct IndexEntry {
    std::string_view name;
    Answered answered;
};

// kIndex is written by hand and repeats what the registering modules tell the dispatcher. A
// command that moves from Sync to Async therefore fails the second test below until its row is
// changed too, and so does one that is registered under a new name.
constexpr Answered Sync = Answered::Sync;
constexpr Answered Async = Answered::Async;

// clang-format off
const std::vector<IndexEntry> kIndex = {
    {"app_confirm_quit", Sync},
    {"app_set_quit_guard", Sync},
    {"show_notification", Sync},
    {"open_update_window", Sync},
    {"command_add", Sync},
    {"command_delete", Sync},
    {"command_restart", Async},
    {"command_start", Sync},
    {"command_stop", Sync},
    {"command_trust", Sync},
    {"command_update", Sync},
    {"process_ack_output", Sync},
    {"process_get", Sync},
    {"process_list", Sync},
    {"process_read_buffer", Sync},
    {"process_remove", Sync},
    {"process_resize", Sync},
    {"process_set_output_buffer_cap", Sync},
    {"process_spawn", Sync},
    {"process_stop", Sync},
    {"process_write", Sync},
    {"project_add", Sync},
    {"project_list", Sync},
    {"project_open_in_editor", Async},
    {"project_remove", Sync},
    {"project_rename", Sync},
    {"project_restart", Async},
    {"project_set_favorite", Sync},
    {"project_start", Sync},
    {"project_stop", Sync},
    {"project_sync_corvexa", Sync},
    {"terminal_list_shells", Sync},
    {"terminal_set_shell", Sync},
    {"agent_activities", Sync},
    {"agent_activity_ack", Sync},
    {"agent_tool_add", Sync},
    {"agent_tool_delete", Sync},
    {"agent_tool_probe", Async},
    {"agent_tool_update", Sync},
    {"agent_tools_list", Sync},
    {"agent_tools_recheck", Async},
    {"attachment_clipboard_files", Sync},
    {"attachment_clipboard_image", Async},
    {"attachment_purge", Sync},
    {"attachment_save", Sync},
    {"session_acknowledge", Sync},
    {"session_clear_finished", Sync},
    {"session_create", Sync},
    {"session_list", Sync},
    {"session_remove", Sync},
    {"session_restart", Async},
    {"session_saved_output", Sync},
    {"session_set_pinned", Sync},
    {"session_start", Sync},
    {"session_stop", Sync},
    {"session_task", Sync},
    {"skills_apply_fix", Sync},
    {"skills_catalog", Async},
    {"skills_catalog_refresh", Async},
    {"skills_check_updates", Async},
    {"skills_copy_to_root", Sync},
    {"skills_copy_to_root_bulk", Sync},
    {"skills_create", Sync},
    {"skills_create_file", Sync},
    {"skills_default_root_for", Sync},
    {"skills_delete", Sync},
    {"skills_delete_bulk", Sync},
    {"skills_delete_file", Sync},
    {"skills_diff_installs", Sync},
    {"skills_duplicate", Sync},
    {"skills_get_settings", Sync},
    {"skills_install", Async},
    {"skills_list", Async},
    {"skills_list_files", Sync},
    {"skills_list_roots", Sync},
    {"skills_parse_install_source", Async},
    {"skills_preview_install", Async},
    {"skills_read_file", Sync},
    {"skills_rename_file", Sync},
    {"skills_reveal", Sync},
    {"skills_set_enabled", Sync},
    {"skills_set_enabled_bulk", Sync},
    {"skills_set_settings", Sync},
    {"skills_update", Async},
    {"skills_update_all", Async},
    {"skills_write_file", Sync},
    {"skills_write_skill_md", Sync},
    {"clear_webhook_requests", Async},
    {"dns_lookup", Async},
    {"extract_palette", Async},
    {"fetch_headers", Async},
    {"fetch_social_meta", Async},
    {"fetch_url_metadata", Async},
    {"file_hashes", Async},
    {"file_to_data_uri", Sync},
    {"generate_icons", Async},
    {"get_server_status", Async},
    {"get_webhook_requests", Async},
    {"get_webhook_request_body", Async},
    {"image_compress", Async},
    {"image_convert", Async},
    {"image_exif", Async},
    {"image_probe", Async},
    {"image_resize", Async},
    {"image_strip_metadata", Async},
    {"image_thumbnail", Async},
    {"inspect_domain", Async},
    {"jq_eval", Async},
    {"mcp_approval_pending", Sync},
    {"mcp_approval_respond", Sync},
    {"mcp_audit_log", Sync},
    {"mcp_get_settings", Sync},
    {"mcp_integration_install", Async},
    {"mcp_integration_remove", Async},
    {"mcp_integrations_status", Async},
    {"mcp_set_settings", Sync},
    {"mcp_status", Sync},
    {"parse_certificate", Sync},
    {"probe_social_image", Async},
    {"qr_decode", Async},
    {"read_text_file", Sync},
    {"reveal_in_dir", Sync},
    {"send_webhook", Async},
    {"start_http_server", Async},
    {"stop_http_server", Async},
    {"svg_rasterize", Async},
    {"text_hashes", Sync},
    {"text_hmac", Sync},
    {"whois_lookup", Async},
    {"write_base64_file", Sync},
    {"write_text_file", Sync},
};
// clang-format on

// One call and what it must answer. `check` sees the whole app after the answer, for effects.
struct AnswerRow {
    // Several rows may name the same command, one for each answer worth fixing; a registered
    // command needs at least one. Rows are filled by position, so the order of these members is
    // part of the table.
    std::string_view command;
    // Appears beside the command in the trace of a failure, which is what tells two rows of one
    // command apart.
    const char* name;
    // The arguments as the page would send them. For an optional argument a missing key and a null
    // are the same: process_stop gives No process 'x' for both. For a required one a missing key
    // is an error, and so is an empty array in place of the object, as it has no keys:
    // open_update_window then reports that version is missing.
    json args;
    // A plain json value means success and fail(...) means an error, and both are compared as a
    // whole, message included. A message for a bad argument names the argument, the command and
    // the reason: cols 65536 is one more than a u16 can hold, quality 256 one more than a u8. Rows
    // that have a check_answer put null here, and that null is not compared.
    Result<json> expected;
    // Looks for what the call left behind, such as a window, a record or a flag, and runs in
    // addition to the comparison of the answer. An empty function is false in a condition, so a
    // row without one passes over this step. A row that needs only check_answer must write nullptr
    // in this place first.
    std::function<void(TestApp&)> check = nullptr;
    // For answers that name the test's own folders: checked here instead of against `expected`.
    std::function<void(const Result<json>&, TestApp&)> check_answer = nullptr;
    // Runs after setup, before the call.
    std::function<void(TestApp&)> prepare = nullptr;
};

// Gives the host an empty request log and an empty server slot, the two objects the capture
// commands share. Each row has its own app, and so its own log and slot: no row sees a server or a
// request of another.
void manage_capture_state(TestApp& app) {
    app.handle.manage(std::make_shared<WebhookRequestLog>());
    app.handle.manage(std::make_shared<WebhookServerSlot>());
}

// Builds the table on the first call and keeps it for later ones. That moment matters, because
// some expected values are worked out on this machine: the recheck row probes the built-in agent
// tools and the shell row lists the installed shells. Tests make the first call, so the private
// home of the Commands suite is already in place. As a table at namespace level it would be built
// before main, with the user's own home.
const std::vector<AnswerRow>& answer_rows() {
    // Many inputs are chosen so that the command is refused early: an unknown id, a missing key, a
    // path under /nonexistent. Where two things are wrong, the row fixes which is reported first.
    // process_resize with no id and a cols that is too large complains about the id,
    // attachment_save with the id .. and broken data complains about the data, and
    // project_open_in_editor with an unknown project and an unknown editor complains about the
    // editor.
    static const std::vector<AnswerRow> rows = {
        // notifications
        {"show_notification", "answers at once", {{"title", "t"}, {"body", "b"}, {"target", nullptr}},
         json{{"clickEvents", true}}},
        {"show_notification", "title is required", {{"body", "b"}},
         fail("invalid args `title` for command `show_notification`: command show_notification missing required "
              "key title")},
        {"show_notification", "body must be text", {{"title", "t"}, {"body", false}},
         fail("invalid args `body` for command `show_notification`: invalid type: boolean `false`, expected a "
              "string")},
        // update window
        {"open_update_window", "opens the window", {{"version", "1.2.3-beta+build.7"}}, json(nullptr),
         [](TestApp& app) {
             // ASSERT and not EXPECT follows here, because created[0] is read next and an empty
             // list would make that undefined. The size also proves that one call opens one
             // window.
             auto created = app.backend.created();
             ASSERT_EQ(created.size(), 1u);
             // A plus in a query string may be read as a space, so the one in 1.2.3-beta+build.7
             // has to travel as %2B; the dots and the hyphen stay as they are.
             EXPECT_EQ(created[0].page, "/index.html?window=update&version=1.2.3-beta%2Bbuild.7");
         }},
        {"open_update_window", "refuses a bad version", {{"version", "1.2.3 beta"}},
         fail("invalid version: \"1.2.3 beta\"")},
        {"open_update_window", "version is required", json::array(),
         fail("invalid args `version` for command `open_update_window`: command open_update_window missing "
              "required key version")},
        // projects and their commands
        {"project_list", "nothing registered", json::object(), json::array()},
        {"project_add", "a missing folder", {{"path", "/nonexistent/corvexa-project"}},
         fail("Cannot open project directory '/nonexistent/corvexa-project': No such file or directory")},
        {"project_rename", "unknown project", {{"projectId", "x"}, {"name", "n"}}, fail("No project 'x'")},
        {"project_set_favorite", "favorite is required", {{"projectId", "x"}},
         fail("invalid args `favorite` for command `project_set_favorite`: command project_set_favorite missing "
              "required key favorite")},
        {"project_sync_corvexa", "unknown project", {{"projectId", "x"}}, fail("No project 'x'")},
        {"project_open_in_editor", "the editor is checked first", {{"projectId", "x"}, {"editorId", "notepad"}},
         fail("Unknown editor: notepad")},
        {"project_start", "unknown project", {{"projectId", "x"}}, fail("No project 'x'")},
        {"project_stop", "an unknown project stops nothing", {{"projectId", "x"}}, json(nullptr)},
        {"project_restart", "unknown project", {{"projectId", "x"}}, fail("No project 'x'")},
        {"command_add", "unknown project", {{"projectId", "x"}, {"def", {{"id", ""}, {"name", "n"}, {"command", "c"},
          {"source", "local"}}}}, fail("No project 'x'")},
        {"command_add", "def is a command definition", {{"projectId", "x"}, {"def", {{"name", "n"}}}},
         fail("invalid args `def` for command `command_add`: missing field `id`")},
        {"command_update", "unknown project", {{"projectId", "x"}, {"def", {{"id", "c"}, {"name", "n"},
          {"command", "c"}, {"source", "agent"}}}}, fail("No project 'x'")},
        {"command_delete", "unknown project", {{"projectId", "x"}, {"commandId", "c"}}, fail("No project 'x'")},
        {"command_trust", "unknown project", {{"projectId", "x"}, {"commandId", "c"}}, fail("No project 'x'")},
        {"command_start", "unknown project", {{"projectId", "x"}, {"commandId", "c"}}, fail("No project 'x'")},
        {"command_stop", "a command that never ran", {{"commandId", "c"}}, fail("No process 'cmd:c'")},
        {"command_stop", "force null is a graceful stop", {{"commandId", "c"}, {"force", nullptr}},
         fail("No process 'cmd:c'")},
        {"command_stop", "force given", {{"commandId", "c"}, {"force", false}}, fail("No process 'cmd:c'")},
        {"command_restart", "a command that never ran goes straight to the start", {{"projectId", "x"},
          {"commandId", "c"}}, fail("No project 'x'")},
        // agent tools
        {"agent_tools_list", "the four built-ins", json::object(), model::encode(agents::builtin_tools())},
        {"agent_tool_add", "a blank name is refused", {{"name", " "}, {"command", "x"}, {"args", json::array()}},
         fail("Agent name and command are required")},
        {"agent_tool_add", "args are required", {{"name", "n"}, {"command", "x"}},
         fail("invalid args `args` for command `agent_tool_add`: command agent_tool_add missing required key args")},
        {"agent_tool_update", "the array form is read", {{"tool", {"x", "n", "c", json::array(), true, false}}},
         fail("No agent tool 'x'")},
        {"agent_tool_update", "builtin is required", {{"tool", {"x", "n", "c", json::array(), true}}},
         fail("invalid args `tool` for command `agent_tool_update`: invalid length 5, expected struct AgentTool with "
              "10 elements")},
        {"agent_tool_delete", "built-ins stay", {{"toolId", "claude"}},
         fail("Built-in agent tools cannot be deleted; disable them instead")},
        {"agent_tool_probe", "unknown id", {{"toolId", "x"}}, fail("No agent tool 'x'")},
        {"agent_tools_recheck", "every tool is probed", json::object(),
         model::encode(*agents::probe_all(agents::builtin_tools(), agents::default_probe_settings()))},
        {"project_remove", "an unknown project after clearing its (no) sessions", {{"projectId", "x"}},
         fail("No project 'x'")},
        // sessions
        {"session_list", "nothing stored", {{"projectId", nullptr}}, json::array()},
        {"session_create", "commands are not sessions", {{"projectId", "p"}, {"kind", "command"},
          {"agentToolId", nullptr}}, fail("Commands are not sessions")},
        {"session_create", "kind is a process kind", {{"projectId", "p"}, {"kind", "Terminal"}},
         fail("invalid args `kind` for command `session_create`: unknown variant `Terminal`, expected one of "
              "`command`, `terminal`, `agent`")},
        {"session_create", "an agent needs a tool", {{"projectId", "p"}, {"kind", "agent"}},
         fail("Choose an agent tool")},
        {"session_create", "a terminal of an unknown project stays, stopped", {{"projectId", "p"},
          {"kind", "terminal"}, {"agentToolId", nullptr}}, fail("No project 'p'"),
         [](TestApp& app) {
             // The call fails because project p is unknown, but the session was stored before the
             // failure and stays. The list is asked without a projectId, so it is not narrowed to
             // one project.
             auto listed = app.call("session_list", json::object());
             ASSERT_TRUE(listed);
             ASSERT_EQ(listed->size(), 1u);
             EXPECT_EQ((*listed)[0]["name"], "Terminal");
             // A session that never started has no process key at all, which is not the same as a
             // null one.
             EXPECT_FALSE((*listed)[0].contains("process"));
         }},
        {"session_start", "unknown session", {{"sessionId", "s"}}, fail("No session 's'")},
        {"session_stop", "a session that never ran", {{"sessionId", "s"}, {"force", true}}, fail("No process 's'")},
        {"session_restart", "unknown session after the stop and the wait", {{"sessionId", "s"}},
         fail("No session 's'")},
        {"session_remove", "unknown session", {{"sessionId", "s"}}, fail("No session 's'")},
        {"session_set_pinned", "unknown session", {{"sessionId", "s"}, {"pinned", true}}, fail("No session 's'")},
        {"session_acknowledge", "unknown session", {{"sessionId", "s"}}, fail("No session 's'")},
        {"session_clear_finished", "a parent nobody has", {{"parentSessionId", "s"}}, json(0)},
        {"session_saved_output", "an id with a dot has none", {{"sessionId", "../s"}}, json("")},
        {"session_task", "unknown session", {{"sessionId", "s"}}, fail("No session 's'")},
        // attachments
        {"attachment_save", "the payload is decoded first", {{"processId", ".."}, {"storage", "appData"},
          {"projectPath", nullptr}, {"data", "aGk"}, {"ext", "txt"}, {"nameHint", "n"}},
         fail("Invalid attachment payload: Invalid padding")},
        {"attachment_save", "storage is appData or project", {{"processId", "p"}, {"storage", "AppData"},
          {"data", "aGk="}, {"ext", "txt"}, {"nameHint", "n"}},
         fail("invalid args `storage` for command `attachment_save`: unknown variant `AppData`, expected "
              "`appData` or `project`")},
        {"attachment_purge", "zero days keeps everything", {{"maxAgeDays", 0}}, json(0)},
        {"attachment_clipboard_files", "a window system without a clipboard has no files", json::object(),
         json::array()},
        {"attachment_clipboard_image", "a window system without a clipboard has no image",
         {{"processId", "p"}, {"storage", "appData"}}, json(nullptr)},
        // skills
        {"skills_get_settings", "the defaults", json::object(),
         json{{"extraRoots", json::array()}, {"linkMode", "copy"}, {"watchEnabled", true}}},
        {"skills_set_settings", "settings are required", json::object(),
         fail("invalid args `settings` for command `skills_set_settings`: command skills_set_settings missing "
              "required key settings")},
        {"skills_default_root_for", "claude has a root of its own", {{"agentId", "claude"}}, json(nullptr)},
        {"skills_list", "forceReload is required", json::object(),
         fail("invalid args `forceReload` for command `skills_list`: command skills_list missing required key "
              "forceReload")},
        {"skills_list_roots", "the built-in roots of the four tools", json::object(), json(nullptr), nullptr,
         [](const Result<json>& answer, TestApp&) {
             // Only the ids are compared, as the answer also names the test's own folders. ASSERT
             // stops here on an error, which has no value to walk through.
             ASSERT_TRUE(answer);
             std::vector<std::string> ids;
             for (const auto& root : *answer) ids.push_back(root["id"].get<std::string>());
             // The order counts too. Each id is the tool and its scope joined by a colon, the form
             // that rootId takes in other rows and that an installId such as claude:user/x begins
             // with.
             EXPECT_EQ(ids, (std::vector<std::string>{"claude:user", "codex:user", "gemini:user", "opencode:user"}));
         }},
        {"skills_set_enabled", "unknown install", {{"installId", "claude:user/x"}, {"enabled", false}},
         fail("not-found: unknown install claude:user/x")},
        {"skills_set_enabled_bulk", "an empty request", {{"installIds", json::array()}, {"enabled", true}},
         json::array()},
        {"skills_list_files", "unknown install", {{"installId", "claude:user/x"}}, fail("not-found: unknown install claude:user/x")},
        {"skills_read_file", "unknown install", {{"installId", "claude:user/x"}, {"relPath", "SKILL.md"}},
         fail("not-found: unknown install claude:user/x")},
        {"skills_write_file", "a stamp is two integers", {{"installId", "claude:user/x"}, {"relPath", "a"}, {"content", ""},
          {"expectedStamp", json::array({1})}},
         fail("invalid args `expectedStamp` for command `skills_write_file`: invalid length 1, expected struct FileStamp with 2 elements")},
        {"skills_create_file", "isDir is required", {{"installId", "claude:user/x"}, {"relPath", "a"}},
         fail("invalid args `isDir` for command `skills_create_file`: command skills_create_file missing required key isDir")},
        {"skills_delete_file", "unknown install", {{"installId", "claude:user/x"}, {"relPath", "a"}},
         fail("not-found: unknown install claude:user/x")},
        {"skills_rename_file", "unknown install", {{"installId", "claude:user/x"}, {"from", "a"}, {"to", "b"}},
         fail("not-found: unknown install claude:user/x")},
        {"skills_reveal", "unknown install", {{"installId", "claude:user/x"}}, fail("not-found: unknown install claude:user/x")},
        {"skills_write_skill_md", "changes are required", {{"installId", "claude:user/x"}, {"body", nullptr}},
         fail("invalid args `changes` for command `skills_write_skill_md`: command skills_write_skill_md missing required key changes")},
        {"skills_diff_installs", "the first id is looked up first", {{"aId", "a/x"}, {"bId", "b/x"}},
         fail("not-found: unknown install a/x")},
        {"skills_apply_fix", "nothing to prune", {{"installId", "root:codex:user"}, {"fixId", "prune-codex-config"}, {"payload", nullptr}},
         json("No orphaned Codex entries to remove.")},
        {"skills_create", "the root must be listed", {{"rootId", "nope"}, {"name", "x"}, {"template", "portable"}, {"description", ""}},
         fail("not-found: unknown root nope")},
        {"skills_copy_to_root", "the policy is one of three", {{"installId", "a/x"}, {"rootId", "codex:user"}, {"conflict", "merge"}},
         fail("invalid args `conflict` for command `skills_copy_to_root`: unknown variant `merge`, expected one of `skip`, "
              "`overwrite`, `rename`")},
        {"skills_copy_to_root_bulk", "an empty request", {{"installIds", json::array()}, {"rootId", "codex:user"}, {"conflict", "skip"}},
         json::array()},
        {"skills_duplicate", "the new name is checked first", {{"installId", "a/x"}, {"newName", "Bad"}},
         fail("invalid: name must match [a-z0-9-]; found 'B'")},
        {"skills_delete", "unknown install", {{"installId", "claude:user/x"}}, fail("not-found: unknown install claude:user/x")},
        {"skills_delete_bulk", "an empty request", {{"installIds", json::array()}}, json::array()},
        {"skills_parse_install_source", "a repository folder at a branch", {{"input", "acme/kit/skills/pdf@main"}},
         json{{"kind", "github"}, {"owner", "acme"}, {"repo", "kit"}, {"path", "skills/pdf"}, {"ref", "main"}}},
        {"skills_preview_install", "a folder without skills", {{"source", {{"kind", "localDir"}, {"path", "/nonexistent"}}}},
         json{{"source", {{"kind", "localDir"}, {"path", "/nonexistent"}}}, {"candidates", json::array()},
              {"warnings", json::array({"no SKILL.md found in this source"})}}},
        {"skills_install", "something must be selected", {{"source", {{"kind", "localDir"}, {"path", "/x"}}},
          {"selectedPaths", json::array()}, {"rootIds", json::array()}, {"conflict", "skip"}},
         fail("invalid: select at least one skill to install")},
        {"skills_install", "the policy is one of three", {{"source", {{"kind", "localDir"}, {"path", "/x"}}},
          {"selectedPaths", json::array()}, {"rootIds", json::array()}, {"conflict", "keep"}},
         fail("invalid args `conflict` for command `skills_install`: unknown variant `keep`, expected one of `skip`, "
              "`overwrite`, `rename`")},
        {"skills_catalog", "the built-in sources", {{"refresh", false}}, json(nullptr), nullptr,
         [](const Result<json>& answer, TestApp&) {
             // With refresh false the answer is the list of built-in sources: null in refreshedAt
             // says that it was not fetched, and false in fromCache that it was not read from an
             // earlier fetch either. The number has to change when a built-in source is added or
             // removed.
             ASSERT_TRUE(answer) << answer.error();
             EXPECT_EQ((*answer)["sources"].size(), 3u);
             EXPECT_EQ((*answer)["refreshedAt"], json(nullptr));
             EXPECT_EQ((*answer)["fromCache"], false);
         }},
        {"skills_catalog_refresh", "asks the GitHub it was given", json::object(), json(nullptr), nullptr,
         [](const Result<json>& answer, TestApp&) {
             // The text after "failed: " comes from the network layer and can differ between
             // systems, so only the part before it is compared. That part holds the request's
             // address, which proves that the command used the endpoints managed by this row and
             // not the public ones.
             ASSERT_FALSE(answer);
             EXPECT_TRUE(answer.error().starts_with("network: GET http://127.0.0.1:9/api/repos/anthropics/skills failed: "))
                 << answer.error();
         },
         [](TestApp& app) {
             // All three addresses lead to a loopback port where a test machine normally has no
             // server, so the connection fails and nothing leaves the machine. This runs after
             // setup and before the call, in time for the command to find the endpoints.
             app.handle.manage(std::make_shared<skills::install::GitHubEndpoints>(skills::install::GitHubEndpoints{
                 "http://127.0.0.1:9/api", "http://127.0.0.1:9/codeload", "http://127.0.0.1:9/raw"}));
         }},
        {"skills_check_updates", "nothing installed from GitHub", json::object(), json::array()},
        {"skills_update", "unknown install", {{"installId", "claude:user/x"}}, fail("not-found: unknown install claude:user/x")},
        {"skills_update_all", "no update recorded", json::object(), json::array()},
        // processes, shells, activity, quit guard
        {"process_spawn", "a missing program leaves an error record", {{"options", {{"id", "x"}, {"projectId", "p"},
          {"kind", "command"}, {"name", "n"}, {"command", "corvexa-no-such-program"}}}},
         fail("Failed to spawn 'corvexa-no-such-program': No such file or directory"),
         [](TestApp& app) {
             // The spawn answers with an error, yet a record under id x remains, so the page can
             // still ask about the failed process. process_get must succeed here, where it answers
             // No process 'x' for an id that was never spawned.
             auto record = app.call("process_get", {{"id", "x"}});
             ASSERT_TRUE(record);
             EXPECT_EQ((*record)["lifecycleState"], "error");
         }},
        {"process_spawn", "options are required", json::object(),
         fail("invalid args `options` for command `process_spawn`: command process_spawn missing required key options")},
        {"process_get", "unknown id", {{"id", "x"}}, fail("No process 'x'")},
        {"process_list", "nothing runs", json::object(), json::array()},
        {"process_write", "unknown id", {{"id", "x"}, {"data", "ls\r"}}, fail("No process 'x'")},
        {"process_resize", "columns are 16-bit", {{"id", "x"}, {"cols", 65536}, {"rows", 1}},
         fail("invalid args `cols` for command `process_resize`: invalid value: integer `65536`, expected u16")},
        {"process_resize", "the id is read first", {{"cols", 65536}},
         fail("invalid args `id` for command `process_resize`: command process_resize missing required key id")},
        {"process_stop", "unknown id", {{"id", "x"}, {"force", nullptr}}, fail("No process 'x'")},
        {"process_stop", "without force", {{"id", "x"}}, fail("No process 'x'")},
        {"process_stop", "force given", {{"id", "x"}, {"force", true}}, fail("No process 'x'")},
        {"process_stop", "force is a boolean", {{"id", "x"}, {"force", "yes"}},
         fail("invalid args `force` for command `process_stop`: invalid type: string \"yes\", expected a boolean")},
        {"process_remove", "unknown id", {{"id", "x"}}, fail("No process 'x'")},
        {"process_read_buffer", "unknown id", {{"id", "x"}}, fail("No process 'x'")},
        {"process_ack_output", "unknown id", {{"id", "x"}, {"offset", 0}}, fail("No process 'x'")},
        {"process_set_output_buffer_cap", "zero is refused", {{"bytes", 0}}, fail("Output buffer cap must be positive")},
        {"process_set_output_buffer_cap", "negative is not a u64", {{"bytes", -1}},
         fail("invalid args `bytes` for command `process_set_output_buffer_cap`: invalid value: integer `-1`, "
              "expected u64")},
        {"process_set_output_buffer_cap", "null means unlimited", {{"bytes", nullptr}}, json(nullptr)},
        {"terminal_list_shells", "the login shell first", json::object(),
         [] {
             // The shells differ from machine to machine, so the expected list comes from the
             // system probe at the time the table is built. The lambda is called on the spot, and
             // its result becomes the row's expected value.
             json shells = json::array();
             for (const auto& shell : processes::list_shells(processes::system_shell_probe())) {
                 // The four keys are spelled out and not produced by the model's encoder, so a
                 // renamed field in the answer makes the row fail.
                 shells.push_back({{"id", shell.id}, {"label", shell.label}, {"path", shell.path}, {"args", shell.args}});
             }
             return Result<json>(shells);
         }()},
        {"terminal_set_shell", "empty clears the choice", {{"id", ""}}, json(nullptr)},
        {"agent_activities", "nothing tracked", json::object(), json::object()},
        {"agent_activity_ack", "unknown id changes nothing", {{"id", "x"}}, json(nullptr)},
        {"app_set_quit_guard", "switches the guard off", {{"enabled", false}}, json(nullptr),
         [](TestApp& app) { EXPECT_FALSE(app.handle.state<processes::QuitGuard>()->enabled.load()); }},
        {"app_set_quit_guard", "enabled must be a boolean", {{"enabled", 1}},
         fail("invalid args `enabled` for command `app_set_quit_guard`: invalid type: integer `1`, expected a boolean")},
        {"app_confirm_quit", "confirms and asks to exit", json::object(), json(nullptr),
         [](TestApp& app) { EXPECT_TRUE(app.handle.state<processes::QuitGuard>()->confirmed.load()); }},
        // text
        {"text_hashes", "SHA-256 of abc", {{"text", "abc"}, {"algorithms", {"sha256"}}},
         json{{"hashes", {{"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}}, {"bytes", 3}}},
        {"text_hashes", "an unknown algorithm", {{"text", "abc"}, {"algorithms", {"sha3"}}}, fail("Unknown algorithm: sha3")},
        {"text_hmac", "the key is required", {{"text", "t"}, {"algorithm", "sha256"}}, fail("invalid args `key` for command `text_hmac`: command text_hmac missing required key key")},
        {"file_hashes", "the path is required", {{"algorithms", {"md5"}}}, fail("invalid args `path` for command `file_hashes`: command file_hashes missing required key path")},
        {"jq_eval", "the program is required", {{"input", "{}"}}, fail("invalid args `program` for command `jq_eval`: command jq_eval missing required key program")},
        {"read_text_file", "the path is required", json::object(), fail("invalid args `path` for command `read_text_file`: command read_text_file missing required key path")},
        {"write_text_file", "the content is required", {{"path", "/nonexistent/x"}}, fail("invalid args `content` for command `write_text_file`: command write_text_file missing required key content")},
        {"file_to_data_uri", "the path is required", json::object(), fail("invalid args `path` for command `file_to_data_uri`: command file_to_data_uri missing required key path")},
        {"write_base64_file", "the data is required", {{"path", "/nonexistent/x"}}, fail("invalid args `data` for command `write_base64_file`: command write_base64_file missing required key data")},
        // network
        {"parse_certificate", "the PEM text is required", json::object(), fail("invalid args `pem` for command `parse_certificate`: command parse_certificate missing required key pem")},
        {"send_webhook", "the address is required", {{"method", "GET"}, {"headers", json::object()}, {"body", ""}},
         fail("invalid args `url` for command `send_webhook`: command send_webhook missing required key url")},
        {"fetch_headers", "the address is required", json::object(), fail("invalid args `url` for command `fetch_headers`: command fetch_headers missing required key url")},
        {"fetch_social_meta", "the address is required", json::object(), fail("invalid args `url` for command `fetch_social_meta`: command fetch_social_meta missing required key url")},
        {"fetch_social_meta", "an address without a host", {{"url", "https://"}}, fail("Invalid URL: empty host")},
        {"probe_social_image", "a relative image address", {{"url", "/a.png"}}, fail("Invalid image URL: relative URL without a base")},
        {"fetch_url_metadata", "the address is required", json::object(), fail("invalid args `url` for command `fetch_url_metadata`: command fetch_url_metadata missing required key url")},
        {"fetch_url_metadata", "a bad port", {{"url", "http://h:70000/"}}, fail("Invalid URL: invalid port number")},
        {"inspect_domain", "the domain is required", {{"port", 443}}, fail("invalid args `domain` for command `inspect_domain`: command inspect_domain missing required key domain")},
        {"dns_lookup", "the domain is required", {{"recordType", "A"}}, fail("invalid args `domain` for command `dns_lookup`: command dns_lookup missing required key domain")},
        {"whois_lookup", "a blank domain", {{"domain", "  "}}, fail("Please enter a domain name")},
        // images
        {"image_probe", "the path is required", json::object(), fail("invalid args `path` for command `image_probe`: command image_probe missing required key path")},
        {"image_probe", "a missing file", {{"path", "/nonexistent/a.png"}}, fail("No such file or directory (os error 2)")},
        {"image_thumbnail", "maxDim is a u32", {{"path", "/nonexistent/a.png"}, {"maxDim", -1}}, fail("invalid args `maxDim` for command `image_thumbnail`: invalid value: integer `-1`, expected u32")},
        {"image_thumbnail", "a missing file", {{"path", "/nonexistent/a.png"}, {"maxDim", 96}}, fail("Cannot open /nonexistent/a.png: No such file or directory (os error 2)")},
        {"image_convert", "quality is a u8", {{"options", {{"input", "a.png"}, {"format", "png"}, {"quality", 256}}}}, fail("invalid args `options` for command `image_convert`: invalid value: integer `256`, expected u8")},
        {"image_convert", "format is required", {{"options", {{"input", "a.png"}, {"quality", 80}}}}, fail("invalid args `options` for command `image_convert`: missing field `format`")},
        {"image_resize", "a missing source", {{"options", {{"input", "/nonexistent/a.png"}, {"mode", "fit"}, {"quality", 80}}}}, fail("No such file or directory (os error 2)")},
        {"image_compress", "pngEffort is required", {{"options", {{"input", "a.png"}, {"quality", 80}}}}, fail("invalid args `options` for command `image_compress`: missing field `pngEffort`")},
        {"image_exif", "a missing file", {{"path", "/nonexistent/a.jpg"}}, fail("No such file or directory (os error 2)")},
        {"image_strip_metadata", "outputDir is text", {{"input", "a.jpg"}, {"outputDir", 3}}, fail("invalid args `outputDir` for command `image_strip_metadata`: invalid type: integer `3`, expected a string")},
        {"svg_rasterize", "markup that is not SVG", {{"options", {{"content", "hello"}, {"sizes", {16}}, {"outputDir", "/nonexistent/svg"}, {"stem", "s"}}}}, json(nullptr), nullptr,
         [](const Result<json>& answer, TestApp&) {
             // The prefix "Invalid SVG: " with its last space is 13 characters long; the reason
             // after it is left out of the comparison. The output folder does not exist either, so
             // the row also shows that the markup is judged first.
             ASSERT_FALSE(answer);
             EXPECT_EQ(answer.error().substr(0, 13), "Invalid SVG: ");
         }},
        {"generate_icons", "sets are required", {{"options", {{"input", "a.png"}, {"outputDir", "/tmp"}}}}, fail("invalid args `options` for command `generate_icons`: missing field `sets`")},
        {"extract_palette", "count is a u8", {{"path", "a.png"}, {"count", 256}}, fail("invalid args `count` for command `extract_palette`: invalid value: integer `256`, expected u8")},
        {"qr_decode", "a file that is not an image", {{"path", CORVEXA_SOURCE_DIR "/CMakeLists.txt"}}, fail("Cannot decode " CORVEXA_SOURCE_DIR "/CMakeLists.txt: The file extension `.txt` was not recognized as an image format")},
        {"reveal_in_dir", "the path is required", json::object(), fail("invalid args `path` for command `reveal_in_dir`: command reveal_in_dir missing required key path")},
        // capture server: its shared objects are made before setup by the entry points
        {"start_http_server", "the port must fit 16 bits", json::object(), json(nullptr), nullptr,
         [](const Result<json>&, TestApp& app) {
             // The loop has already called the command once, before the shared objects were
             // managed here, and that answer is ignored. The objects are then managed and the call
             // is repeated; the second answer is the one that counts. The other capture rows work
             // the same way.
             manage_capture_state(app);
             // 70000 is over 65535, the largest u16, so the call fails on its arguments and no
             // server starts.
             EXPECT_EQ(app.call("start_http_server", {{"port", 70000}, {"bindAllInterfaces", false}}),
                       Result<json>(fail("invalid args `port` for command `start_http_server`: invalid value: integer "
                                         "`70000`, expected u16")));
         }},
        {"stop_http_server", "nothing running", json::object(), json(nullptr), nullptr,
         [](const Result<json>&, TestApp& app) {
             manage_capture_state(app);
             // Stopping when nothing runs is a success, so a caller may ask for it without knowing
             // the state.
             EXPECT_EQ(app.call("stop_http_server", json::object()), Result<json>(json(nullptr)));
         }},
        {"get_server_status", "null before a start", json::object(), json(nullptr), nullptr,
         [](const Result<json>&, TestApp& app) {
             manage_capture_state(app);
             EXPECT_EQ(app.call("get_server_status", json::object()), Result<json>(json(nullptr)));
         }},
        {"get_webhook_requests", "an empty log", json::object(), json(nullptr), nullptr,
         [](const Result<json>&, TestApp& app) {
             manage_capture_state(app);
             // An empty log is an empty array and not null, so a caller can loop over it directly.
             EXPECT_EQ(app.call("get_webhook_requests", json::object()), Result<json>(json::array()));
         }},
        {"get_webhook_request_body", "a request that is not kept", json{{"id", "no-such-request"}}, json(nullptr), nullptr,
         [](const Result<json>&, TestApp& app) {
             manage_capture_state(app);
             // An id the log does not hold gives null, not an error as an unknown process or
             // session does.
             EXPECT_EQ(app.call("get_webhook_request_body", json{{"id", "no-such-request"}}), Result<json>(json(nullptr)));
         }},
        {"clear_webhook_requests", "an empty log stays empty", json::object(), json(nullptr), nullptr,
         [](const Result<json>&, TestApp& app) {
             manage_capture_state(app);
             EXPECT_EQ(app.call("clear_webhook_requests", json::object()), Result<json>(json(nullptr)));
         }},
        // mcp
        {"mcp_status", "the running endpoint, without its secret", json::object(), json(nullptr), nullptr,
         [](const Result<json>& answer, TestApp&) {
             // The values depend on the run, so only the keys are looked at.
             ASSERT_TRUE(answer.has_value()) << answer.error();
             EXPECT_TRUE(answer->contains("running"));
             // This key must stay out of the answer, because the answer goes to the page.
             EXPECT_FALSE(answer->contains("secret"));
         }},
        {"mcp_get_settings", "the stored settings", json::object(), json(nullptr), nullptr,
         [](const Result<json>& answer, TestApp&) {
             ASSERT_TRUE(answer.has_value()) << answer.error();
             EXPECT_TRUE(answer->contains("enabled"));
         }},
        {"mcp_set_settings", "the settings are required", json::object(), fail("invalid args `settings` for command `mcp_set_settings`: command mcp_set_settings missing required key settings")},
        {"mcp_set_settings", "a list of values is no settings, and changes none", {{"settings", json::parse("[false, false, false, 0]")}},
         json(nullptr), nullptr,
         [](const Result<json>& answer, TestApp& app) {
             // Another command does read a list by position, as the agent_tool_update row shows
             // with its six values. Here [false, false, false, 0], read that way, would turn every
             // switch off, the approval included, so a list is refused as a whole. On an
             // unexpected success the answer itself is printed.
             ASSERT_FALSE(answer.has_value()) << answer->dump();
             EXPECT_EQ(answer.error(), "invalid args `settings` for command `mcp_set_settings`: invalid type: sequence, "
                                       "expected struct McpSettings");
             // The settings are read again because a refusal must leave nothing half written. Each
             // expected value differs from the one sent, true against false and 4 against 0, so a
             // field that slipped through would show.
             auto now = app.call("mcp_get_settings", json::object());
             ASSERT_TRUE(now.has_value()) << now.error();
             EXPECT_EQ((*now)["enabled"], true);
             EXPECT_EQ((*now)["injectIntoSessions"], true);
             EXPECT_EQ((*now)["requireApproval"], true);
             EXPECT_EQ((*now)["maxConcurrentPerParent"], 4);
         }},
        {"mcp_audit_log", "nothing called yet", json::object(), json::array()},
        {"mcp_approval_pending", "nothing waiting", json::object(), json::array()},
        {"mcp_approval_respond", "an unknown request changes nothing", {{"id", "x"}, {"allow", false}}, json(nullptr)},
        // agent integrations
        {"mcp_integrations_status", "four rows in a fixed order", json::object(), json(nullptr), nullptr,
         [](const Result<json>& answer, TestApp&) {
             ASSERT_TRUE(answer.has_value()) << answer.error();
             std::vector<std::string> ids;
             for (const auto& row : *answer) ids.push_back(row["agentId"].get<std::string>());
             // The comparison depends on the order as well as on the ids. They are lower case, and
             // the install row below, with Claude, shows that case counts.
             EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "opencode"}));
         }},
        {"mcp_integration_install", "ids are exact", {{"agentId", "Claude"}}, fail("Unknown agent 'Claude'")},
        {"mcp_integration_install", "the id is required", json::object(),
         fail("invalid args `agentId` for command `mcp_integration_install`: command mcp_integration_install missing required key agentId")},
        {"mcp_integration_remove", "an empty id", {{"agentId", ""}}, fail("Unknown agent ''")},
    };
    return rows;
}

// The suite shares one private home, while each row of the last test gets an app of its own. The
// table of answers is built once for all tests, and its probes already depend on that home.
class Commands : public ::testing::Test {
protected:
    // Runs before the first test of the suite and thus before these tests first call
    // answer_rows(), so its probes see the private home. The bus address is an environment
    // variable of the whole process and stays set when the suite ends.
    static void SetUpTestSuite() {
        // Toasts of this test must never reach a desktop's notification service.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvexa-test-bus", 1);
        // Probes and terminals start the login shell, which must not read the user's own files.
        s_home = std::make_unique<test_support::ScopedHome>();
    }
    // Ends the private home while the program is still in order; left to static destruction it
    // would go only after main, among other global objects.
    static void TearDownTestSuite() { s_home.reset(); }

    // A pointer, so that the home begins in SetUpTestSuite and not during static initialization;
    // inline lets the member be defined inside the class.
    static inline std::unique_ptr<test_support::ScopedHome> s_home;
};

TEST_F(Commands, TheIndexHasEveryCommandOnce) {
    // The two numbers are kept by hand: of the 131 commands 85 are Sync, which leaves 46 Async.
    // They catch what the next test cannot: a command that vanished from the index and from the
    // application at once. A new command raises the first number, and the second as well if it is
    // Sync.
    EXPECT_EQ(kIndex.size(), 131u);
    EXPECT_EQ(std::count_if(kIndex.begin(), kIndex.end(), [](const auto& e) { return e.answered == Sync; }), 85);
    std::vector<std::string_view> names;
    for (const auto& entry : kIndex) names.push_back(entry.name);
    // Sorting puts equal names side by side, so adjacent_find meets a repeated one and otherwise
    // returns the end. The copy of the names is sorted; the index keeps its order by module.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// Compares the two lists in both directions, as a one-way check would miss either a command
// without a row or a row without a command. No command is called: registering needs only a
// dispatcher, without an app or a setup.
TEST_F(Commands, EveryRegisteredCommandIsInTheIndexAnsweredTheWayItSays) {
    Dispatcher dispatcher;
    register_all_commands(dispatcher);
    for (const auto& name : dispatcher.names()) {
        SCOPED_TRACE(name);
        // A linear search, because the index is grouped by module and not sorted by name.
        auto entry = std::find_if(kIndex.begin(), kIndex.end(), [&](const auto& e) { return e.name == name; });
        // ASSERT, because entry is dereferenced on the next line. It ends the whole test, so of
        // several unknown commands only the first is reported, and the names after it are not
        // checked.
        ASSERT_NE(entry, kIndex.end()) << "not an application command";
        EXPECT_EQ(dispatcher.answered(name), entry->answered);
        // This may be the first use of the table, and then the probes and the shell list run here.
        // One row is enough to pass; how many of a command's cases are covered is not measured.
        EXPECT_TRUE(std::any_of(answer_rows().begin(), answer_rows().end(),
                                [&](const auto& row) { return row.command == name; }))
            << "add its answers to this test's table";
    }
    // And the other way: a command the index lists is one the application registers.
    const auto registered = dispatcher.names();
    // EXPECT lets the loop go on, so each name without a registration is reported in a single run.
    for (const auto& entry : kIndex) {
        EXPECT_NE(std::find(registered.begin(), registered.end(), entry.name), registered.end())
            << entry.name << " is listed but not registered";
    }
}

// Sends each row through a host of its own: setup, then prepare, the call, the check of the answer
// and last the check of effects. The order matters: prepare needs a host that is set up, and check
// looks at what the call changed.
TEST_F(Commands, EveryRegisteredCommandAnswersThroughTheHost) {
    for (const auto& row : answer_rows()) {
        SCOPED_TRACE(fmt::format("{}: {}", row.command, row.name));
        // A new app for each row keeps effects apart. The session that one session_create row
        // leaves behind would otherwise be there for the rows after it, and so would the quit
        // guard that another row switches off.
        TestApp app;
        ::testing::internal::CaptureStderr();
        // What setup writes to stderr is caught and dropped. The capture is ended before the
        // result is checked, since GoogleTest allows one at a time and a failing ASSERT would
        // leave it open for whatever runs next.
        auto started = setup(app.handle);
        ::testing::internal::GetCapturedStderr();
        // Leaves the whole test, not just this row: without a host that has started, the remaining
        // rows would tell nothing.
        ASSERT_TRUE(started) << started.error();
        if (row.prepare) row.prepare(app);
        // Sync and Async commands look alike here, as call returns the finished answer for both.
        auto answer = app.call(std::string(row.command), row.args);
        // check_answer takes the place of the comparison, while check below comes on top of it. An
        // ASSERT inside one of these functions returns from that function only, so the loop goes
        // on with check and with the next row.
        if (row.check_answer) row.check_answer(answer, app);
        else EXPECT_EQ(answer, row.expected);
        if (row.check) row.check(app);
    }
}

}  // namespace
}  // namespace corvexa::app
