// The session list: sessions.json's exact form, reading old and odd files, unique names, the
// sub-agent fields, saves that fail, and the sub-agent folders' name rule.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/time.h"
#include "sessions/session_store.h"
#include "support/app_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace corvexa;
using sessions::ProcessKind;
using sessions::SessionRow;
using sessions::SessionStore;

// Binary mode turns off newline translation, so the exact-form checks compare the bytes on disk. A
// file that cannot be opened reads as an empty string, not as a failure.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An output stream does not make missing folders, so the parent is made first. The stream is a
// temporary that closes at the end of its statement, so the text is written out before the caller
// opens a store on it. Existing content is replaced.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The rows' order is kept, so comparing two of these lists checks order as well as membership.
std::vector<std::string> ids(const std::vector<SessionRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
}

class SessionStoreTest : public ::testing::Test {
protected:
    // Each call builds another store from what is on disk at that moment. A second call within a
    // test therefore shows what was really saved, apart from what the first store still holds in
    // memory. A failed open is recorded and gives null.
    std::shared_ptr<SessionStore> open() {
        auto store = SessionStore::open(folder());
        EXPECT_TRUE(store) << store.error();
        return store ? *store : nullptr;
    }
    fs::path folder() const { return dir.path() / "workspace"; }
    fs::path file() const { return folder() / "sessions.json"; }

    // The base name is the same on each call, so a second terminal in the same project comes back
    // as "Terminal 2".
    SessionRow terminal(SessionStore& store, const std::string& project = "p1") {
        auto row = store.create(project, ProcessKind::Terminal, "Terminal", std::nullopt);
        EXPECT_TRUE(row) << row.error();
        return *row;
    }
    // The row goes into project p1 whatever the parent's project is, so tests that use it put the
    // parent there too.
    SessionRow subagent(SessionStore& store, const std::string& parent, const std::string& title = "Fix the build") {
        auto row = store.create_subagent("p1", parent, title, "claude");
        EXPECT_TRUE(row) << row.error();
        return *row;
    }

    // GoogleTest builds a new fixture object for each test, so one test's files are not seen by
    // the next.
    corvexa::testing::TempDir dir;
};

TEST_F(SessionStoreTest, OpensEmptyAndWritesTheFileOnTheFirstChange) {
    auto store = open();
    EXPECT_TRUE(store->list().empty());
    // Opening only reads. The folder gets its file with the first change, so a workspace that is
    // merely looked at stays without one.
    EXPECT_FALSE(fs::exists(file()));

    SessionRow row = terminal(*store);
    // This is the text form of a random UUID: groups of 8, 4, 4, 4 and 12 characters with four
    // dashes make 36, and index 14 (8 + 1 + 4 + 1) is the version digit.
    EXPECT_EQ(row.id.size(), 36u);
    EXPECT_EQ(row.id[14], '4');
    EXPECT_EQ(row.name, "Terminal");
    EXPECT_FALSE(row.agent_tool_id);
    EXPECT_FALSE(row.subagent);
    ASSERT_TRUE(row.created_at.ends_with("+00:00")) << row.created_at;
    EXPECT_TRUE(common::parse_rfc3339(row.created_at));

    // Spelled out in full to hold the key order, the two-space indent and the missing newline at
    // the end. A terminal writes agentToolId as null but has no subagent key at all.
    std::string expected = "{\n  \"version\": 1,\n  \"sessions\": [\n    {\n      \"id\": \"" + row.id +
                           "\",\n      \"projectId\": \"p1\",\n      \"kind\": \"terminal\",\n      \"name\": "
                           "\"Terminal\",\n      \"agentToolId\": null,\n      \"createdAt\": \"" +
                           row.created_at + "\"\n    }\n  ]\n}";
    EXPECT_EQ(read_text(file()), expected);

    auto reopened = open();
    // Whole rows are compared, so a field that is lost or altered on the way through the file
    // fails here.
    EXPECT_EQ(reopened->list(), std::vector<SessionRow>{row});
}

TEST_F(SessionStoreTest, AnEmptyListIsWrittenAsBrackets) {
    auto store = open();
    SessionRow row = terminal(*store);
    // A new store has no file yet, so a row is added and taken away again to get an empty list
    // written.
    ASSERT_TRUE(store->remove(row.id));
    EXPECT_EQ(read_text(file()), "{\n  \"version\": 1,\n  \"sessions\": []\n}");
}

// The closing brace is left off on purpose: a case either closes the row at once or first adds one
// more key to it.
const std::string kRow = R"({"id":"s1","projectId":"p1","kind":"agent","name":"Claude Code","agentToolId":"claude",)"
                         R"("createdAt":"2026-01-02T03:04:05+00:00")";

TEST_F(SessionStoreTest, ReadsOddFilesAndRefusesBrokenOnes) {
    struct Case {
        const char* name;
        std::string text;
        bool opens;
        std::string after_save;  // a piece the next save must write (or must not, with a leading '!')
    };
    // A file that is merely odd opens and is put into the current form by the next save. Broken
    // JSON, a wrong type, a doubled key or a misspelt kind refuses the whole file, so that no row
    // is dropped silently.
    const std::vector<Case> cases = {
        {"version 7 is read like 1", R"({"version":7,"sessions":[)" + kRow + "}]}", true, "\"version\": 1"},
        {"an unknown key is dropped", R"({"version":1,"sessions":[)" + kRow + R"(,"color":"red"}]})", true, "!color"},
        {"a stored process is dropped", R"({"version":1,"sessions":[)" + kRow + R"(,"process":{"id":"s1"}}]})", true,
         "!process"},
        {"a status object with null reads as the string",
         R"({"version":1,"sessions":[)" + kRow +
             R"(,"subagent":{"parentSessionId":"s0","title":"t","taskFile":"f","result":{"status":{"done":null},)"
             R"("summary":"ok","reportedAt":"2026-01-02T03:04:05+00:00"}}}]})",
         true, "\"status\": \"done\""},
        {"an empty file", "", false, ""},
        {"a broken file", "{", false, ""},
        {"a kind with a capital letter", R"({"version":1,"sessions":[{"id":"s1","projectId":"p1","kind":"Terminal",)"
                                         R"("name":"n","createdAt":"t"}]})", false, ""},
        {"a status object with true",
         R"({"version":1,"sessions":[)" + kRow +
             R"(,"subagent":{"parentSessionId":"s0","title":"t","taskFile":"f","result":{"status":{"done":true},)"
             R"("summary":"ok","reportedAt":"t"}}}]})",
         false, ""},
        {"a key given twice", R"({"version":1,"version":1,"sessions":[]})", false, ""},
        {"a row that is a string", R"({"version":1,"sessions":["s1"]})", false, ""},
    };
    // Each round overwrites the same sessions.json and opens its own store, so nothing carries
    // over from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(file(), c.text);
        auto store = SessionStore::open(folder());
        // This must be an ASSERT: the lines below use either the error or the store, whichever the
        // case promises.
        ASSERT_EQ(store.has_value(), c.opens) << (store ? "" : store.error());
        if (!store) {
            // Only the prefix with the path is fixed. The detail after it depends on what was
            // wrong with the text.
            EXPECT_TRUE(store.error().starts_with("Corrupt " + file().string() + ": ")) << store.error();
            continue;
        }
        ASSERT_EQ((*store)->list().size(), 1u);
        // Nothing was changed since the open, so the saved text shows purely how the store writes
        // back what it read.
        ASSERT_TRUE((*store)->save());
        std::string saved = read_text(file());
        // The mark is cut off before the search: "!color" means that "color" must appear nowhere
        // in the saved file.
        if (c.after_save.starts_with('!')) {
            EXPECT_EQ(saved.find(c.after_save.substr(1)), std::string::npos) << saved;
        } else {
            EXPECT_NE(saved.find(c.after_save), std::string::npos) << saved;
        }
    }
}

TEST(SessionNames, TheFirstFreeNumberAfterTheBase) {
    struct Case {
        std::vector<std::string> existing;
        std::string base;
        std::string expected;
    };
    // Counting starts at 2 and takes the first gap, so "Terminal" and "Terminal 3" give "Terminal
    // 2". The comparison minds capitals, and the bare base is used again as soon as it is free,
    // even when "Terminal 2" is still there.
    const std::vector<Case> cases = {
        {{}, "Terminal", "Terminal"},
        {{"Terminal"}, "Terminal", "Terminal 2"},
        {{"Terminal", "Terminal 3"}, "Terminal", "Terminal 2"},
        {{"Terminal", "Terminal 2"}, "Terminal", "Terminal 3"},
        {{"terminal"}, "Terminal", "Terminal"},
        {{"Terminal 2"}, "Terminal", "Terminal"},
        {{"Claude Code"}, "Claude Code", "Claude Code 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sessions::unique_session_name(c.existing, c.base), c.expected) << c.base;
    }
}

TEST_F(SessionStoreTest, NamesAreUniqueWithinAProjectOnly) {
    auto store = open();
    EXPECT_EQ(terminal(*store, "p1").name, "Terminal");
    EXPECT_EQ(terminal(*store, "p1").name, "Terminal 2");
    // The same base is free again here because only p2's own rows count.
    EXPECT_EQ(terminal(*store, "p2").name, "Terminal");
    auto agent = store->create("p1", ProcessKind::Agent, "Claude Code", "claude");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->agent_tool_id, "claude");
    // With a project the list is filtered, without one it holds all rows: 3 in p1 and 1 in p2 make
    // 4.
    EXPECT_EQ(store->list("p1").size(), 3u);
    EXPECT_EQ(store->list("p2").size(), 1u);
    EXPECT_EQ(store->list().size(), 4u);
}

TEST_F(SessionStoreTest, CommandsAreNotStored) {
    auto store = open();
    auto made = store->create("p1", ProcessKind::Command, "x", std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "Commands are project definitions, not sessions");
    EXPECT_TRUE(store->list().empty());
    // The refusal comes before any change, so neither the list in memory nor the file is touched.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SessionStoreTest, SubagentNamesComeFromTheirTitles) {
    auto store = open();
    SessionRow parent = terminal(*store);
    std::string long_title(59, 'a');
    long_title += " " + std::string(20, 'b');  // 80 characters; the 60th is the blank
    // The outer blanks go first, then the name is cut at 60 characters, which leaves 59 letters
    // and a blank, and that blank is trimmed too. Cutting before trimming would count the two
    // leading blanks and leave only 58 letters. The title itself keeps all 80 characters.
    SessionRow cut = subagent(*store, parent.id, "  " + long_title + "  ");
    EXPECT_EQ(cut.name, std::string(59, 'a'));
    ASSERT_TRUE(cut.subagent);
    EXPECT_EQ(cut.subagent->title, long_title);
    EXPECT_EQ(cut.kind, ProcessKind::Agent);
    EXPECT_EQ(cut.agent_tool_id, "claude");
    // The path is built from the row's own new id, so it is known before any task has been
    // written.
    EXPECT_EQ(cut.subagent->task_file, (folder() / "subagents" / cut.id / "task.md").string());
    EXPECT_FALSE(cut.subagent->launched);
    EXPECT_FALSE(cut.subagent->result);

    SessionRow blank = subagent(*store, parent.id, "   ");
    EXPECT_EQ(blank.name, "Sub-agent");
    EXPECT_EQ(blank.subagent->title, "");
    // U+3000, the wide ideographic space, counts as a blank as well. The fallback name goes
    // through the same unique naming, and "Sub-agent" is already taken by the row above.
    EXPECT_EQ(subagent(*store, parent.id, "\u3000").name, "Sub-agent 2");

    std::string saved = read_text(file());
    // Unset sub-agent fields are written as null and not left out, unlike the subagent key of a
    // terminal.
    EXPECT_NE(saved.find("\"nativeSessionId\": null"), std::string::npos);
    EXPECT_NE(saved.find("\"finishedAt\": null"), std::string::npos);
    EXPECT_NE(saved.find("\"launched\": false"), std::string::npos);
}

TEST_F(SessionStoreTest, RemovalsKeepTheOrderOfTheRest) {
    auto store = open();
    SessionRow first = terminal(*store);
    SessionRow parent = terminal(*store);
    SessionRow child_a = subagent(*store, parent.id, "a");
    SessionRow last = terminal(*store);
    // The rows are interleaved on purpose: a row that stays sits between the two children, so a
    // removal that disturbs the order would show.
    SessionRow child_b = subagent(*store, parent.id, "b");
    EXPECT_EQ(ids(store->children_of(parent.id)), (std::vector<std::string>{child_a.id, child_b.id}));

    auto lone = store->remove_with_subagents(first.id);
    ASSERT_TRUE(lone);
    EXPECT_EQ(*lone, std::vector<std::string>{first.id});

    auto tree = store->remove_with_subagents(parent.id);
    ASSERT_TRUE(tree);
    // The children come first, in list order, and the parent last, although the parent was created
    // before them.
    EXPECT_EQ(*tree, (std::vector<std::string>{child_a.id, child_b.id, parent.id}));
    EXPECT_EQ(ids(store->list()), std::vector<std::string>{last.id});

    auto missing = store->remove_with_subagents(parent.id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No session '" + parent.id + "'");
    EXPECT_EQ(store->remove("nope").error(), "No session 'nope'");

    // Deleting the file first makes a rewrite visible, since the content would be the same either
    // way.
    fs::remove(file());
    auto none = store->remove_for_project("p9");
    EXPECT_TRUE(none.ids.empty());
    EXPECT_TRUE(none.saved);
    EXPECT_TRUE(fs::exists(file())) << "the file is rewritten even when nothing matched";

    auto project = store->remove_for_project("p1");
    EXPECT_EQ(project.ids, std::vector<std::string>{last.id});
    EXPECT_TRUE(store->list().empty());
}

TEST_F(SessionStoreTest, SubagentFieldsChangeOnlyOnSubagents) {
    auto store = open();
    SessionRow parent = terminal(*store);
    SessionRow child = subagent(*store, parent.id);

    fs::remove(file());
    auto pinned_terminal = store->set_pinned(parent.id, true);
    ASSERT_TRUE(pinned_terminal);
    // Pinning a terminal is no error: the call succeeds and gives the row back unchanged.
    EXPECT_EQ(*pinned_terminal, parent);
    EXPECT_TRUE(fs::exists(file())) << "a change of nothing still rewrites the file";

    auto launched = store->mark_launched(child.id, "native-1", true);
    ASSERT_TRUE(launched);
    EXPECT_TRUE(launched->subagent->launched);
    EXPECT_EQ(launched->subagent->native_session_id, "native-1");

    auto first = store->set_result(child.id, sessions::ResultStatus::Failed, "broke", "2026-01-01T00:00:01+00:00");
    // The later report replaces status and summary, but the finish time stays at second 1, when
    // the first report came in, and does not move to second 2.
    auto second = store->set_result(child.id, sessions::ResultStatus::Done, "fixed", "2026-01-01T00:00:02+00:00");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->subagent->result->summary, "fixed");
    EXPECT_EQ(second->subagent->result->status, sessions::ResultStatus::Done);
    EXPECT_EQ(second->subagent->finished_at, "2026-01-01T00:00:01+00:00");

    // The exit at second 9 adds the saved-output mark but leaves the finish time alone, because
    // one is already set.
    ASSERT_TRUE(store->mark_exited(child.id, "2026-01-01T00:00:09+00:00", true));
    ASSERT_TRUE(store->set_acknowledged_at(child.id, "2026-01-01T00:00:03+00:00"));
    ASSERT_TRUE(store->mark_auto_stopped(child.id));
    auto stopped = store->get(child.id);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->subagent->has_saved_output);
    EXPECT_EQ(stopped->subagent->finished_at, "2026-01-01T00:00:01+00:00");
    EXPECT_TRUE(stopped->subagent->auto_stopped);

    // A new launch clears the finish time, the acknowledgement and the auto-stop mark, so the next
    // end can be recorded afresh. The native id passed here does not replace the stored one.
    auto relaunched = store->mark_launched(child.id, "ignored", false);
    ASSERT_TRUE(relaunched);
    EXPECT_EQ(relaunched->subagent->native_session_id, "native-1");
    EXPECT_FALSE(relaunched->subagent->finished_at);
    EXPECT_FALSE(relaunched->subagent->acknowledged_at);
    EXPECT_FALSE(relaunched->subagent->auto_stopped);
    EXPECT_TRUE(relaunched->subagent->result) << "the result stays";

    // The relaunch emptied the finish time, so second 5 is taken. The call after it finds a value
    // and leaves it.
    ASSERT_TRUE(store->mark_finished(child.id, "2026-01-01T00:00:05+00:00"));
    ASSERT_TRUE(store->mark_finished(child.id, "2026-01-01T00:00:06+00:00"));
    EXPECT_EQ(store->get(child.id)->subagent->finished_at, "2026-01-01T00:00:05+00:00");

    auto reopened = open();
    // By now the child has nearly every sub-agent field set, so this also checks that they survive
    // the file.
    EXPECT_EQ(reopened->list(), store->list());

    // Each of these calls answers an unknown id with the same error and does not create a row for
    // it.
    const std::vector<Result<SessionRow>> unknown = {
        store->mark_launched("x", std::nullopt, true), store->set_result("x", sessions::ResultStatus::Done, "", ""),
        store->mark_exited("x", "", false),           store->mark_finished("x", ""),
        store->mark_auto_stopped("x"),                store->set_pinned("x", true),
        store->set_acknowledged_at("x", ""),          store->get("x"),
    };
    for (const auto& answer : unknown) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "No session 'x'");
    }
}

TEST_F(SessionStoreTest, AFailedSaveKeepsTheChangeForTheNextSave) {
    auto store = open();
    SessionRow kept = terminal(*store);
    std::string before = read_text(file());

    // A folder where the file should be cannot be renamed over, whoever runs the test.
    fs::path file_path = file();
    fs::rename(file_path, folder() / "moved.json");
    fs::create_directories(file_path / "blocker");
    // The save writes sessions.json.tmp first and then renames it. Here the rename is the step
    // that fails, which the words "Cannot save" tell apart from the "Cannot write" further down.
    auto made = store->create("p1", ProcessKind::Terminal, "Terminal", std::nullopt);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("Cannot save " + file_path.string() + ": ")) << made.error();
    // The pin changes nothing on a terminal, yet it reports the failure too, because it saves all
    // the same.
    auto pinned = store->set_pinned(kept.id, true);
    ASSERT_FALSE(pinned);
    EXPECT_TRUE(pinned.error().starts_with("Cannot save ")) << pinned.error();
    EXPECT_EQ(store->list().size(), 2u) << "the change stays in memory";

    fs::remove_all(file_path);
    // Now the target is free and the temporary file's place is taken, so the save fails one step
    // earlier.
    fs::create_directories(folder() / "sessions.json.tmp" / "blocker");
    auto removal = store->remove_for_project("p1");
    // The removed ids are returned even though the save failed, since the rows are gone from
    // memory.
    EXPECT_EQ(removal.ids.size(), 2u);
    ASSERT_FALSE(removal.saved);
    EXPECT_TRUE(removal.saved.error().starts_with("Cannot write " + file_path.string() + ".tmp: "))
        << removal.saved.error();
    EXPECT_TRUE(store->list().empty());

    fs::remove_all(folder() / "sessions.json.tmp");
    // This create also carries the earlier failed removal to disk: the reopened list holds only
    // the new row, not the two from before.
    SessionRow after = terminal(*store);
    auto reopened = open();
    EXPECT_EQ(ids(reopened->list()), std::vector<std::string>{after.id}) << "the first good save writes them all";
    EXPECT_NE(before, read_text(file()));
}

TEST_F(SessionStoreTest, AFailedSubagentSaveKeepsTheRowInMemoryForTheNextSave) {
    auto store = open();
    SessionRow parent = terminal(*store);
    fs::remove(file());
    // The parent is already saved at this point, so only the sub-agent's own save meets the
    // blocked temporary file.
    fs::create_directories(folder() / "sessions.json.tmp" / "blocker");
    auto made = store->create_subagent("p1", parent.id, "task", "claude");
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("Cannot write ")) << made.error();
    auto children = store->children_of(parent.id);
    ASSERT_EQ(children.size(), 1u) << "the change stays in memory";
    EXPECT_EQ(store->list().size(), 2u);

    fs::remove_all(folder() / "sessions.json.tmp");
    SessionRow after = terminal(*store);
    // The child that failed to save sits between the other two, where it was created, and not at
    // the end.
    EXPECT_EQ(ids(open()->list()), (std::vector<std::string>{parent.id, children[0].id, after.id}))
        << "the next good save writes it";
}

TEST_F(SessionStoreTest, SubagentFoldersAcceptOnlyPlainNames) {
    fs::path workspace = folder();
    // The length is given because a plain literal would end at the zero byte: 4 + 1 + 3 = 8.
    // Output must come back whole, zero bytes included.
    write_text(workspace / "subagents" / "s1" / "output.log", std::string("line\0two", 8));
    write_text(workspace / "subagents" / "keep" / "output.log", "kept");
    write_text(workspace / "sessions.json.keep", "x");

    EXPECT_EQ(sessions::output_log_path(workspace, "s1"), workspace / "subagents" / "s1" / "output.log");
    EXPECT_EQ(sessions::task_file_path(workspace, "s1"), workspace / "subagents" / "s1" / "task.md");
    EXPECT_EQ(sessions::read_saved_output(workspace, "s1"), std::string("line\0two", 8));
    // A sub-agent without a log reads as empty output, not as an error.
    EXPECT_EQ(sessions::read_saved_output(workspace, "s2"), "");

    // Joined to the subagents folder, an empty name or "." would mean that folder itself and ".."
    // the whole workspace, so a removal would take the kept files along. Both kinds of slash and a
    // dot inside a name are refused as well.
    for (std::string bad : {"", ".", "..", "a.b", "../keep", "x/../keep", "..\\keep"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(sessions::is_folder_name(bad));
        EXPECT_EQ(sessions::read_saved_output(workspace, bad), "");
        // The removal has no result to check, so the files looked at after the loop are the proof
        // that it did nothing.
        sessions::remove_subagent_dir(workspace, bad);
    }
    EXPECT_TRUE(fs::exists(workspace / "subagents" / "keep" / "output.log"));
    EXPECT_TRUE(fs::exists(workspace / "sessions.json.keep"));

    sessions::remove_subagent_dir(workspace, "s1");
    sessions::remove_subagent_dir(workspace, "s1");  // a missing folder is no failure
    EXPECT_FALSE(fs::exists(workspace / "subagents" / "s1"));
    EXPECT_TRUE(fs::exists(workspace / "subagents" / "keep"));
}

}  // namespace
