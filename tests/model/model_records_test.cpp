// Written forms of the records, byte for byte, and reading then writing again changing nothing.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/agent_records.h"
#include "model/catalog_records.h"
#include "model/decode.h"
#include "model/image_records.h"
#include "model/project_records.h"
#include "model/session_records.h"
#include "model/skill_records.h"

using namespace corvexa::model;

namespace {

// Decodes straight from text and writes the record back. A failure comes back as a string starting
// with "error: ", so a table row can compare it like any other result and nothing is dereferenced
// without a value.
template <class T>
std::string rewrite_pretty(std::string_view input) {
    auto decoded = decode_text<T>(input);
    return decoded ? to_pretty_text(*decoded) : "error: " + decoded.error();
}

// Takes the longer way, parsing to a tree and then decoding the tree, so decode_value is exercised
// as well. A syntax error gives the fixed "bad input", which keeps a mistyped row apart from a
// record that was refused.
template <class T>
std::string rewrite_compact(std::string_view input) {
    auto parsed = parse_json(input);
    if (!parsed)
        return "bad input";
    auto decoded = decode_value<T>(*parsed);
    return decoded ? to_compact_text(*decoded) : "error: " + decoded.error();
}

}  // namespace

// Most rows read a short input and write it back, which shows the defaults filled in, the key
// order and the treatment of absent values. The probe and catalog response rows start from records
// built in code and show the writer alone.
TEST(ModelRecords, StoreLayouts) {
    // Both strings are ready before the loop starts: the initializers of the table do the decoding
    // and writing, and the loop only compares.
    struct Row {
        const char* name;
        std::string written;
        std::string expected;
    };
    // A list may stand for a record, its elements taken in field order: [-5, 10] becomes mtimeMs
    // -5 and len 10, and the project's seventh element ["h","s"] its sync info. Absent values
    // differ by record: a session writes agentToolId as null, while a tool drops a null
    // attachmentTemplate but keeps an empty one. Map keys come out sorted, so env B, A is written
    // A, B. An unknown key is skipped, and linkMode reads {"copy":null} like "copy".
    const std::vector<Row> rows = {
        {"minimal project gets every key",
         rewrite_pretty<Registry>(R"({"version":7,"projects":[{"id":"a","path":"/p","name":"p","createdAt":"t"}]})"),
         "{\n  \"version\": 7,\n  \"projects\": [\n    {\n      \"id\": \"a\",\n      \"path\": \"/p\",\n"
         "      \"name\": \"p\",\n      \"createdAt\": \"t\",\n      \"favorite\": false,\n      \"commands\": [],\n"
         "      \"corvexaSync\": null\n    }\n  ]\n}"},
        {"command with cwd none and sync info",
         rewrite_pretty<Project>(R"(["a","/p","p","t",true,[{"id":"c","name":"n","command":"x","source":"agent","env":{"B":"2","A":"1"}}],["h","s"]])"),
         "{\n  \"id\": \"a\",\n  \"path\": \"/p\",\n  \"name\": \"p\",\n  \"createdAt\": \"t\",\n  \"favorite\": true,\n"
         "  \"commands\": [\n    {\n      \"id\": \"c\",\n      \"name\": \"n\",\n      \"command\": \"x\",\n"
         "      \"cwd\": null,\n      \"env\": {\n        \"A\": \"1\",\n        \"B\": \"2\"\n      },\n"
         "      \"autoStart\": false,\n      \"autoRestart\": false,\n      \"restartWhenChanged\": [],\n"
         "      \"source\": \"agent\"\n    }\n  ],\n  \"corvexaSync\": {\n    \"lastImportedHash\": \"h\",\n"
         "    \"lastSyncedAt\": \"s\"\n  }\n}"},
        {"empty trust store", rewrite_pretty<TrustStore>(R"({"version":0,"entries":{}})"),
         "{\n  \"version\": 0,\n  \"entries\": {}\n}"},
        {"session without sub-agent",
         rewrite_compact<SessionRow>(R"({"id":"s","projectId":"p","kind":"terminal","name":"n","createdAt":"t"})"),
         R"({"id":"s","projectId":"p","kind":"terminal","name":"n","agentToolId":null,"createdAt":"t"})"},
        {"sub-agent with only its required keys",
         rewrite_compact<SubagentInfo>(R"({"parentSessionId":"p","title":"t","taskFile":"f"})"),
         R"({"parentSessionId":"p","title":"t","taskFile":"f","nativeSessionId":null,"launched":false,"result":null,)"
         R"("finishedAt":null,"acknowledgedAt":null,"pinned":false,"hasSavedOutput":false,"autoStopped":false})"},
        {"result", rewrite_compact<SubagentResult>(R"(["failed","s","t"])"),
         R"({"status":"failed","summary":"s","reportedAt":"t"})"},
        {"minimal tool has six keys",
         rewrite_compact<AgentTool>(R"({"id":"i","name":"n","command":"c","enabled":true,"builtin":false,"attachmentTemplate":null})"),
         R"({"id":"i","name":"n","command":"c","args":[],"enabled":true,"builtin":false})"},
        {"empty template and list stay",
         rewrite_compact<AgentTool>(R"({"id":"i","name":"n","command":"c","enabled":true,"builtin":false,"attachmentTemplate":"","initialPromptArgs":[],"resumeArgs":null})"),
         R"({"id":"i","name":"n","command":"c","args":[],"enabled":true,"builtin":false,"attachmentTemplate":"","initialPromptArgs":[]})"},
        {"settings defaults", rewrite_pretty<McpSettings>("{}"),
         "{\n  \"enabled\": true,\n  \"injectIntoSessions\": true,\n  \"requireApproval\": true,\n"
         "  \"maxConcurrentPerParent\": 4,\n  \"maxConcurrentTotal\": 12,\n  \"autoStopMinutes\": 5,\n"
         "  \"retentionHours\": 24\n}"},
        {"settings from one key", rewrite_compact<McpSettings>(R"({"enabled":false})"),
         R"({"enabled":false,"injectIntoSessions":true,"requireApproval":true,"maxConcurrentPerParent":4,"maxConcurrentTotal":12,"autoStopMinutes":5,"retentionHours":24})"},
        // The settings are an object: a list of their values is none.
        {"settings from one element", rewrite_compact<McpSettings>("[false]"),
         "error: invalid type: sequence, expected struct McpSettings"},
        {"skills file with only a version", rewrite_pretty<SkillsFile>(R"({"version":1,"unknown":[1]})"),
         "{\n  \"version\": 1,\n  \"items\": {\n    \"provenance\": {},\n    \"extraRoots\": [],\n"
         "    \"linkMode\": \"copy\",\n    \"watchEnabled\": true,\n    \"updates\": []\n  }\n}"},
        {"provenance sorted, optional keys left out, timestamps null dropped",
         rewrite_compact<SkillsData>(R"({"provenance":{"b":{"source":"local:/x","installedAt":"1","updatedAt":"2"},"a":{"source":"github:o/r","ref":"main","treeSha":"t","installedAt":"1","updatedAt":"2"}},"catalogRefreshedAt":null,"linkMode":{"copy":null},"extraRoots":[{"agentId":"claude","path":"~/x","label":null}],"updates":[{"installId":"a","name":"n","source":"s","changed":false}],"lastUpdateCheck":"t"})"),
         R"({"provenance":{"a":{"source":"github:o/r","ref":"main","treeSha":"t","installedAt":"1","updatedAt":"2"},)"
         R"("b":{"source":"local:/x","installedAt":"1","updatedAt":"2"}},"extraRoots":[{"agentId":"claude","path":"~/x"}],)"
         R"("linkMode":"copy","watchEnabled":true,"updates":[{"installId":"a","name":"n","source":"s","changed":false}],)"
         R"("lastUpdateCheck":"t"})"},
        {"update with hashes", rewrite_compact<UpdateInfo>(R"(["a","n","s","x",null,true])"),
         R"({"installId":"a","name":"n","source":"s","currentSha":"x","changed":true})"},
        {"settings", rewrite_compact<SkillsSettings>(R"([[{"agentId":"a","path":"p","label":"L"}],"copy",false])"),
         R"({"extraRoots":[{"agentId":"a","path":"p","label":"L"}],"linkMode":"copy","watchEnabled":false})"},
        {"stamp", rewrite_compact<FileStamp>("[-5, 10]"), R"({"mtimeMs":-5,"len":10})"},
        {"github source, tag first, none left out",
         rewrite_compact<InstallSource>(R"({"owner":"o","repo":"r","kind":"github","path":null})"),
         R"({"kind":"github","owner":"o","repo":"r"})"},
        {"archive source", rewrite_compact<InstallSource>(R"(["archive","/a.zip"])"), R"({"kind":"archive","path":"/a.zip"})"},
        {"catalog entry gets all fourteen keys",
         rewrite_compact<CatalogEntry>(R"({"id":"i","name":"n","displayName":"d","sourceId":"s","repo":"r","path":"p","ref":"m"})"),
         R"({"id":"i","name":"n","displayName":"d","description":"","sourceId":"s","repo":"r","path":"p","ref":"m",)"
         R"("treeSha":null,"license":null,"compatibility":null,"tags":[],"installed":[],"installedByName":false})"},
        {"catalog source without sha", rewrite_compact<CatalogSource>(R"({"id":"i","repo":"r","ref":"m"})"),
         R"({"id":"i","repo":"r","ref":"m","sha":null,"license":null})"},
        {"probe without version", to_compact_text(AgentProbe{AgentToolStatus::Missing, std::nullopt}), R"({"status":"missing"})"},
        {"probe with version", to_compact_text(AgentProbe{AgentToolStatus::Ready, "1.2"}), R"({"status":"ready","version":"1.2"})"},
        {"catalog response before a refresh", to_compact_text(CatalogResponse{{}, {}, "g", std::nullopt, false}),
         R"({"entries":[],"sources":[],"generatedAt":"g","refreshedAt":null,"fromCache":false})"},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message, since the table compares only strings.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.written, row.expected);
    }
}

// Two things must hold. The record read back equals the one written, so no field is lost, and
// writing it again gives the same bytes, so a store that is loaded and saved unchanged keeps its
// contents.
TEST(ModelRecords, ReadingWhatWasWrittenChangesNothing) {
    Registry registry;
    registry.version = 3;
    // The path contains quotes so that escaping and unescaping are part of the round trip.
    Project project{"id-1", "/home/u/p \"q\"", "p", "2026-01-01T00:00:00+00:00", true, {}, CorvexaSyncInfo{"h", "s"}};
    // The command has a value in its optional and list fields, and its two flags differ, so mixing
    // them up would break the equality below.
    project.commands.push_back({"c1", "dev", "npm run dev", "sub", {{"PORT", "3000"}}, true, false, {"src/**"},
                                CommandSource::Corvexa});
    registry.projects.push_back(project);
    std::string first = to_pretty_text(registry);
    auto read = decode_text<Registry>(first);
    // A failed read ends the test with the decoder's message, before the result is dereferenced.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, registry);
    EXPECT_EQ(to_pretty_text(*read), first);

    // Covers the optional records nested in a session: a sub-agent, and a result inside it. One
    // optional is left empty and must come back empty, and the three last flags go true, false,
    // true, so that swapping neighbours would be noticed.
    SessionFile sessions{1, {{"s", "p", ProcessKind::Agent, "n", "claude", "t",
                              SubagentInfo{"parent", "title", "task.md", "native", true,
                                           SubagentResult{ResultStatus::Done, "ok", "t2"}, "f", std::nullopt, true,
                                           false, true}}}};
    std::string sessions_text = to_pretty_text(sessions);
    auto sessions_read = decode_text<SessionFile>(sessions_text);
    ASSERT_TRUE(sessions_read) << sessions_read.error();
    EXPECT_EQ(*sessions_read, sessions);
    // Equality of the records alone would not show a change of layout or key order; this does.
    EXPECT_EQ(to_pretty_text(*sessions_read), sessions_text);
}

// The catalog text is available from the program itself, with no file opened here. It has to
// decode like any other catalog, and its sources must be the expected ones in the expected order.
TEST(ModelRecords, BuiltinCatalog) {
    std::string_view text = builtin_catalog_text();
    auto catalog = decode_text<CatalogFile>(text);
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->version, 1u);
    // Must be an ASSERT: the loop and the checks after it index the first three sources.
    ASSERT_EQ(catalog->sources.size(), 3u);
    const char* ids[] = {"anthropics/skills", "openai/plugins", "openai/curated-cache"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(catalog->sources[i].id, ids[i]);
        EXPECT_EQ(catalog->sources[i].ref, "main");
        // No source has a sha in this text, so has_value must be false for each of the three.
        EXPECT_FALSE(catalog->sources[i].sha.has_value());
    }
    // The third source has an id of its own but shares its repository with the second, so the id
    // and not the repo tells the two apart.
    EXPECT_EQ(catalog->sources[2].repo, "openai/plugins");
    EXPECT_EQ(catalog->sources[2].license,
              "Varies (per-skill; see repo) \xE2\x80\x94 from local curated-skills cache, no tree SHA available");
    // The document keeps the builders' line ends.
    EXPECT_NE(text.find("{\r\n  \"version\": 1,\r\n"), std::string_view::npos);
    // Two line feeds in a row would be an empty line ended without a carriage return.
    EXPECT_EQ(text.find("\n\n"), std::string_view::npos);
    // Walks from one line feed to the next and looks at the byte before it. A single bare line
    // feed ends the test at once.
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        ASSERT_EQ(text[at - 1], '\r');
}

#include "model/agent_files.h"

// Covers the tags taken from a path first, then the entry built from a curated skill, where absent
// fields fall back to others and some inputs give no entry.
TEST(ModelRecords, CuratedSkillsBecomeEntries) {
    // Tags are the plugin's directory and, if there is one, the group between "skills" and the
    // last part: plugins/P/skills/G/leaf gives P and G. The last part is never a tag, and a path
    // outside this shape gives an empty list.
    EXPECT_EQ(catalog_tags("skills/.curated/foo"), std::vector<std::string>{});
    EXPECT_EQ(catalog_tags("plugins/x/skills/foo"), std::vector<std::string>{"x"});
    EXPECT_EQ(catalog_tags("plugins/P/skills/G/leaf"), (std::vector<std::string>{"P", "G"}));
    EXPECT_EQ(catalog_tags("single"), std::vector<std::string>{});

    // With neither an id nor a name there is nothing to call the entry, so none is made.
    EXPECT_FALSE(curated_entry(CuratedSkill{}));
    // A name that is present but blank also gives no entry, although an id is there. Only an
    // absent name falls back to the id, as the next case shows.
    EXPECT_FALSE(curated_entry(CuratedSkill{"some-id", " \t", std::nullopt, std::nullopt, std::nullopt}));
    // Name and long description are both absent: the id serves as the name and the short text as
    // the description.
    auto from_id = curated_entry(CuratedSkill{"only-id", std::nullopt, std::nullopt, "short", std::nullopt});
    ASSERT_TRUE(from_id);
    EXPECT_EQ(from_id->id, "openai/curated-cache:only-id");
    EXPECT_EQ(from_id->name, "only-id");
    EXPECT_EQ(from_id->description, "short");
    // The opposite case, without an id: the name takes its place after the "openai/curated-cache:"
    // prefix. It is used as it stands, with its blanks, in the id and in the display name.
    auto long_text = curated_entry(CuratedSkill{std::nullopt, " Name ", std::string(600, 'd'), "short",
                                                "plugins/x/skills/name"});
    ASSERT_TRUE(long_text);
    EXPECT_EQ(long_text->id, "openai/curated-cache: Name ");
    EXPECT_EQ(long_text->display_name, " Name ");
    // The long description wins over "short" and is cut from 600 letters to 500.
    EXPECT_EQ(long_text->description, std::string(500, 'd'));
    EXPECT_EQ(long_text->tags, std::vector<std::string>{"x"});
    EXPECT_EQ(long_text->repo, "openai/plugins");
    // A curated skill leads to an entry without a tree sha, in line with the licence text of its
    // source in the built-in catalog.
    EXPECT_FALSE(long_text->tree_sha);
}

// One line of a rollout gives a session only if it is a session_meta line whose payload has a
// usable time, id and cwd.
TEST(ModelRecords, RolloutSessionMeta) {
    // Joins both steps and drops the reason: a line that does not decode and a decoded line that
    // holds no session both give nullopt. The refusals below therefore do not say which step
    // turned the line down.
    auto session = [](std::string_view line) {
        auto decoded = decode_text<RolloutLine>(line);
        return decoded ? rollout_session(*decoded) : std::nullopt;
    };
    auto good = session(R"({"type":"session_meta","payload":{"timestamp":"1970-01-01T00:00:01.5Z","id":"i","cwd":"/w"}})");
    ASSERT_TRUE(good);
    // The time becomes milliseconds since 1970, fraction included: 1.5 seconds after the epoch is
    // 1500.
    EXPECT_EQ(*good, (RolloutSession{"i", "/w", 1500}));
    // The source key may be absent, as above, or "cli". Null and an empty object are refused
    // below, so a null here does not count as absent.
    EXPECT_TRUE(session(R"({"type":"session_meta","payload":{"timestamp":"2026-01-01T00:00:00Z","id":"i","cwd":"/w","source":"cli"}})"));
    // Each line departs from a good one in a single respect: no payload, a payload of the wrong
    // shape, another type, a time that cannot be read, a time before 1970, a source that is not
    // accepted, a missing id. The empty text at the end is not JSON at all and must give no
    // session either.
    for (const char* line : {
             R"({"type":"session_meta"})",
             R"({"type":"session_meta","payload":["x"]})",
             R"({"type":"other","payload":{"timestamp":"2026-01-01T00:00:00Z","id":"i","cwd":"/w"}})",
             R"({"type":"session_meta","payload":{"timestamp":"yesterday","id":"i","cwd":"/w"}})",
             R"({"type":"session_meta","payload":{"timestamp":"1969-12-31T23:59:59Z","id":"i","cwd":"/w"}})",
             R"({"type":"session_meta","payload":{"timestamp":"2026-01-01T00:00:00Z","id":"i","cwd":"/w","source":null}})",
             R"({"type":"session_meta","payload":{"timestamp":"2026-01-01T00:00:00Z","id":"i","cwd":"/w","source":{}}})",
             R"({"type":"session_meta","payload":{"timestamp":"2026-01-01T00:00:00Z","cwd":"/w"}})",
             "",
         }) {
        // The line itself serves as the name of the case, since the list holds nothing else.
        SCOPED_TRACE(line);
        EXPECT_FALSE(session(line));
    }
}
