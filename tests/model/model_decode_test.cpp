// Decoding rules, one row per rule: text input (files, with positions) and value input (command arguments).

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/agent_files.h"
#include "model/agent_records.h"
#include "model/catalog_records.h"
#include "model/decode.h"
#include "model/image_records.h"
#include "model/project_records.h"
#include "model/session_records.h"
#include "model/skill_records.h"

using namespace corvexa::model;

namespace {

// Checks the exact outcome of decoding JSON into the model's records, either straight from text or
// from a value parsed beforehand. Small helpers flatten a decode to one string, "ok" or the error
// message, so a table can pair an input with its outcome. Messages from text end in a line and
// column, while those from a value carry no position. A later table sends the same input both
// ways, and a separate test reads named command arguments. Rows share no state, so their order
// does not matter.
template <class T>
std::string text(std::string_view input) {
    auto decoded = decode_text<T>(input);
    // Success is flattened to "ok" and the decoded record is dropped, so an "ok" row proves
    // acceptance and says nothing about the field contents.
    return decoded ? "ok" : decoded.error();
}

// Works in two steps, first to a generic JSON tree and then to T. The tree holds no source
// positions, which is why the expected messages for this path have no line and column.
template <class T>
std::string value(std::string_view input) {
    auto parsed = parse_json(input);
    // The prefix keeps a malformed literal in a table apart from a decoding error, so a typing
    // slip in a row cannot pass as the refusal that the row expects.
    if (!parsed)
        return "bad test input: " + parsed.error();
    // Reads the tree only after the check above, because there is a tree to dereference only when
    // parsing succeeded.
    auto decoded = decode_value<T>(*parsed);
    return decoded ? "ok" : decoded.error();
}

// One table row. The input and the target type live inside the callable, so rows for different
// record types fit in one vector.
struct Case {
    const char* name;
    // Deferred on purpose: the decode runs inside the loop, under the row's trace, and not while
    // the table is being built. Each lambda picks its own record type and whether to go through
    // text or value.
    std::function<std::string()> run;
    // The complete string, compared exactly: "ok" or the full message, including the position when
    // the row uses text.
    std::string expected;
};

// Runs the rows in order and goes on after a mismatch, since EXPECT_EQ does not leave the
// function. One run therefore reports every row that differs.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // All rows share the one EXPECT_EQ line below, so the trace is what tells which row
        // failed. It is scoped to the loop body and ends before the next row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

}  // namespace

// Goes through values only, so no message here has a position. The rows fix how strict numbers are
// and how the array form of a record relates to its object form. A wrong JSON type gives "invalid
// type", while an integer outside the range gives "invalid value": for a u8, "80" and 80.0 are the
// former, 300 and -1 the latter.
TEST(ModelDecode, ImageOptionRecords) {
    // An array may stop early only where the remaining fields have defaults. ConvertOptions has
    // five fields, so ["a",null,"png",80] passes without the last one, but ["a"] is refused with
    // length 1, because the second field may be null yet still needs its place. A float is refused
    // even when it is whole, and the message shows the parsed number, so 1e2 appears as 100.0. An
    // empty crop object is not taken for an absent crop: it is decoded and fails on `x`, whereas
    // null is accepted. With several fields missing, the first in declared order is named.
    run_cases({
        {"unknown key ignored", [] { return value<ConvertOptions>(R"({"input":"a","format":"png","quality":80,"extra":1})"); }, "ok"},
        {"keys are case-sensitive", [] { return value<ConvertOptions>(R"({"Input":"a","format":"png","quality":80})"); }, "missing field `input`"},
        {"array stops at an optional field", [] { return value<ConvertOptions>(R"(["a"])"); }, "invalid length 1, expected struct ConvertOptions with 5 elements"},
        {"array leaves off the defaulted field", [] { return value<ConvertOptions>(R"(["a",null,"png",80])"); }, "ok"},
        {"array too long", [] { return value<ConvertOptions>(R"(["a",null,"png",80,false,1])"); }, "invalid length 6, expected fewer elements in array"},
        {"float for u8", [] { return value<ConvertOptions>(R"({"input":"a","format":"png","quality":80.0})"); }, "invalid type: floating point `80.0`, expected u8"},
        {"u8 out of range", [] { return value<ConvertOptions>(R"({"input":"a","format":"png","quality":300})"); }, "invalid value: integer `300`, expected u8"},
        {"negative u8", [] { return value<ConvertOptions>(R"({"input":"a","format":"png","quality":-1})"); }, "invalid value: integer `-1`, expected u8"},
        {"string for u8", [] { return value<ConvertOptions>(R"({"input":"a","format":"png","quality":"80"})"); }, "invalid type: string \"80\", expected u8"},
        {"null for a defaulted boolean", [] { return value<ConvertOptions>(R"({"input":"a","format":"png","quality":1,"lossless":null})"); }, "invalid type: null, expected a boolean"},
        {"empty crop", [] { return value<CropRect>("{}"); }, "missing field `x`"},
        {"short crop array", [] { return value<CropRect>("[0,0,0]"); }, "invalid length 3, expected struct CropRect with 4 elements"},
        {"long crop array", [] { return value<CropRect>("[0,0,0,0,0]"); }, "invalid length 5, expected fewer elements in array"},
        {"crop float", [] { return value<CropRect>(R"({"x":1.5,"y":0,"width":1,"height":1})"); }, "invalid type: floating point `1.5`, expected u32"},
        {"crop negative", [] { return value<CropRect>(R"({"x":-1,"y":0,"width":1,"height":1})"); }, "invalid value: integer `-1`, expected u32"},
        {"crop exponent", [] { return value<CropRect>(R"({"x":1e2,"y":0,"width":1,"height":1})"); }, "invalid type: floating point `100.0`, expected u32"},
        {"null record", [] { return value<ResizeOptions>("null"); }, "invalid type: null, expected struct ResizeOptions"},
        {"crop empty object inside", [] { return value<ResizeOptions>(R"({"input":"a","mode":"fit","quality":1,"crop":{}})"); }, "missing field `x`"},
        {"crop null", [] { return value<ResizeOptions>(R"({"input":"a","mode":"fit","quality":1,"crop":null})"); }, "ok"},
        {"resize array of eight", [] { return value<ResizeOptions>(R"(["a",null,"fit",null,null,null,null,80])"); }, "invalid length 8, expected struct ResizeOptions with 9 elements"},
        {"resize array of nine", [] { return value<ResizeOptions>(R"(["a",null,"fit",1,2,50.5,"png",80,[0,0,1,1]])"); }, "ok"},
        {"percent as text", [] { return value<ResizeOptions>(R"({"input":"a","mode":"percent","quality":1,"percent":"5"})"); }, "invalid type: string \"5\", expected f32"},
        {"sets not a list", [] { return value<IconGenOptions>(R"({"input":"a","outputDir":"o","sets":"favicon"})"); }, "invalid type: string \"favicon\", expected a sequence"},
        {"set not text", [] { return value<IconGenOptions>(R"({"input":"a","outputDir":"o","sets":[1]})"); }, "invalid type: integer `1`, expected a string"},
        {"sizes out of range", [] { return value<SvgRasterizeOptions>(R"({"content":"","sizes":[4294967296],"outputDir":"o","stem":"s"})"); }, "invalid value: integer `4294967296`, expected u32"},
        {"missing first of compress", [] { return value<CompressOptions>(R"({"quality":1})"); }, "missing field `input`"},
        {"compress missing pngEffort", [] { return value<CompressOptions>(R"({"input":"a","quality":1})"); }, "missing field `pngEffort`"},
    });
}

TEST(ModelDecode, ProjectRecords) {
    // The length in a short-array message is the zero-based place of the first field that cannot
    // be left off, not the array's size: CommandDefinition given three elements reports 8, as the
    // fields between have defaults. Surplus elements are "trailing characters" in text but an
    // invalid length in a value. Errors come in reading order, so a bad version wins over garbage
    // after it, and unknown keys must still hold well-formed JSON. 4294967296 is one above the u32
    // maximum and stays an integer, whereas 18446744073709551616 no longer fits 64 bits and is
    // reported as a float, as is -0.
    run_cases({
        {"minimal project", [] { return text<Project>(R"({"id":"i","path":"p","name":"n","createdAt":"t"})"); }, "ok"},
        {"favorite null", [] { return text<Project>(R"({"id":"i","path":"p","name":"n","createdAt":"t","favorite":null})"); }, "invalid type: null, expected a boolean at line 1 column 63"},
        {"corvexaSync null", [] { return text<Project>(R"({"id":"i","path":"p","name":"n","createdAt":"t","corvexaSync":null})"); }, "ok"},
        {"unknown key holding arrays", [] { return text<Project>(R"({"x":{"a":[1,[2]]},"id":"i","path":"p","name":"n","createdAt":"t"})"); }, "ok"},
        {"id twice", [] { return text<Project>(R"({"id":"i","id":"j"})"); }, "duplicate field `id` at line 1 column 14"},
        {"array of four", [] { return text<Project>(R"(["i","p","n","t"])"); }, "ok"},
        {"array of three", [] { return text<Project>(R"(["i","p","n"])"); }, "invalid length 3, expected struct Project with 7 elements at line 1 column 12"},
        {"array of eight", [] { return text<Project>(R"(["i","p","n","t",false,[],null,1])"); }, "trailing characters at line 1 column 32"},
        {"array with a trailing comma", [] { return text<Project>(R"(["i","p","n","t",false,[],null,])"); }, "trailing comma at line 1 column 32"},
        {"not a record", [] { return text<Project>("5"); }, "invalid type: integer `5`, expected struct Project at line 1 column 1"},
        {"string for a record", [] { return text<Project>(R"("hello")"); }, "invalid type: string \"hello\", expected struct Project at line 1 column 7"},
        {"list for a boolean", [] { return text<Project>(R"({"favorite":[1]})"); }, "invalid type: sequence, expected a boolean at line 1 column 12"},
        {"missing field before the brace", [] { return text<Project>("{\n  \"id\": \"i\"\n}"); }, "missing field `path` at line 3 column 0"},
        {"source Local", [] { return value<CommandDefinition>(R"({"id":"","name":"n","command":"c","source":"Local"})"); }, "unknown variant `Local`, expected one of `local`, `corvexa`, `agent`"},
        {"source Local in a file", [] { return text<CommandDefinition>(R"({"id":"","name":"n","command":"c","source":"Local"})"); }, "unknown variant `Local`, expected one of `local`, `corvexa`, `agent` at line 1 column 50"},
        {"source as one-key object", [] { return text<CommandDefinition>(R"({"id":"","name":"n","command":"c","source":{"corvexa":null}})"); }, "ok"},
        {"source object with a value", [] { return text<CommandDefinition>(R"({"id":"","name":"n","command":"c","source":{"corvexa":1}})"); }, "invalid type: integer `1`, expected unit at line 1 column 55"},
        {"source object with two keys", [] { return text<CommandDefinition>(R"({"id":"","name":"n","command":"c","source":{"corvexa":null,"x":null}})"); }, "expected value at line 1 column 58"},
        {"source as number in a file", [] { return text<CommandDefinition>(R"({"id":"","name":"n","command":"c","source":1})"); }, "expected value at line 1 column 44"},
        {"source as number in an argument", [] { return value<CommandDefinition>(R"({"id":"","name":"n","command":"c","source":1})"); }, "invalid type: integer `1`, expected string or map"},
        {"source as empty map in an argument", [] { return value<CommandDefinition>(R"({"id":"","name":"n","command":"c","source":{}})"); }, "invalid value: map, expected map with a single key"},
        {"missing source", [] { return text<CommandDefinition>(R"({"id":"","name":"n","command":"c"})"); }, "missing field `source` at line 1 column 33"},
        {"env null", [] { return text<CommandDefinition>(R"({"id":"","name":"n","command":"c","env":null,"source":"local"})"); }, "invalid type: null, expected a map at line 1 column 44"},
        {"cwd null", [] { return text<CommandDefinition>(R"({"id":"","name":"n","command":"c","cwd":null,"source":"local"})"); }, "ok"},
        {"def without id", [] { return value<CommandDefinition>(R"({"name":"n","command":"c","source":"local"})"); }, "missing field `id`"},
        {"def with page extras", [] { return value<CommandDefinition>(R"({"id":"","name":"n","command":"c","source":"local","trusted":true,"processId":null})"); }, "ok"},
        {"def as three fields", [] { return value<CommandDefinition>(R"(["i","n","c"])"); }, "invalid length 8, expected struct CommandDefinition with 9 elements"},
        {"def stops after cwd", [] { return value<CommandDefinition>(R"(["i","n","c",null])"); }, "invalid length 8, expected struct CommandDefinition with 9 elements"},
        {"version -1", [] { return text<Registry>(R"({"version":-1,"projects":[]})"); }, "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {"version 1.5", [] { return text<Registry>(R"({"version":1.5,"projects":[]})"); }, "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
        {"version too large", [] { return text<Registry>(R"({"version":4294967296,"projects":[]})"); }, "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {"version beyond 64 bits", [] { return text<Registry>(R"({"version":18446744073709551616,"projects":[]})"); }, "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 31"},
        {"version -0", [] { return text<Registry>(R"({"version":-0,"projects":[]})"); }, "invalid type: floating point `-0.0`, expected u32 at line 1 column 13"},
        {"registry of three elements", [] { return text<Registry>("[0, [], 1]"); }, "trailing characters at line 1 column 9"},
        {"empty trust maps", [] { return text<TrustStore>(R"({"version":0,"entries":{"p":{}}})"); }, "ok"},
        {"stops after a value", [] { return text<Registry>("{\"version\":0"); }, "EOF while parsing an object at line 1 column 12"},
        {"stops after a comma", [] { return text<Registry>("{\"version\":0,"); }, "EOF while parsing a value at line 1 column 13"},
        {"text after the brace", [] { return text<Registry>("{\"version\":0,\"projects\":[]} x"); }, "trailing characters at line 1 column 29"},
        {"earlier type error before later syntax error", [] { return text<Registry>(R"({"version":"x", garbage)"); }, "invalid type: string \"x\", expected u32 at line 1 column 14"},
        {"earlier syntax error before a missing field", [] { return text<Registry>(R"({"projects":[}]})"); }, "expected value at line 1 column 14"},
        {"unknown key must be well-formed", [] { return text<Registry>(R"({"x":[1,],"version":0,"projects":[]})"); }, "trailing comma at line 1 column 9"},
    });
}

// Mixes both inputs, so a row's expected message has a position only when it calls text. Decoding
// checks the type of a version and not its number: 2 is accepted and 1.0 is refused. The wording
// for an unknown variant depends on how many there are, with "one of" for the three kinds and "or"
// for the two statuses. Variant names are matched by exact case, so Done is refused where done is
// expected.
TEST(ModelDecode, SessionAndAgentRecords) {
    // McpSettings takes only the object form. Its list is refused as a whole, at column 0 because
    // nothing has been consumed, and the FileStamp row shows that other records keep their list
    // form. Absent and null are separate questions: {} is accepted as settings, but "enabled":null
    // is not. The length rule shows again in AgentTool: three elements report 4, since the fourth
    // field has a default and the fifth is required, while one element reports 1. A repeated key
    // is reported as soon as it is read, before missing fields are looked for. Whitespace may
    // follow a document, but a second document may not.
    run_cases({
        {"sessions missing", [] { return text<SessionFile>(R"({"version":1})"); }, "missing field `sessions` at line 1 column 12"},
        {"version 2", [] { return text<SessionFile>(R"({"version":2,"sessions":[]})"); }, "ok"},
        {"version 1.0", [] { return text<SessionFile>(R"({"version":1.0,"sessions":[]})"); }, "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
        {"kind shell", [] { return value<SessionRow>(R"({"id":"s","projectId":"p","kind":"shell","name":"n","createdAt":"t"})"); }, "unknown variant `shell`, expected one of `command`, `terminal`, `agent`"},
        {"row array needs agentToolId", [] { return value<SessionRow>(R"(["s","p","terminal","n"])"); }, "invalid length 4, expected struct SessionRow with 7 elements"},
        {"row array of six", [] { return value<SessionRow>(R"(["s","p","terminal","n",null,"t"])"); }, "ok"},
        {"pinned null", [] { return value<SubagentInfo>(R"({"parentSessionId":"p","title":"t","taskFile":"f","pinned":null})"); }, "invalid type: null, expected a boolean"},
        {"result null", [] { return value<SubagentInfo>(R"({"parentSessionId":"p","title":"t","taskFile":"f","result":null})"); }, "ok"},
        {"status Done", [] { return value<SubagentResult>(R"({"status":"Done","summary":"s","reportedAt":"t"})"); }, "unknown variant `Done`, expected `done` or `failed`"},
        {"result without summary", [] { return value<SubagentResult>(R"({"status":"done","reportedAt":"t"})"); }, "missing field `summary`"},
        {"tool array of three", [] { return value<AgentTool>(R"(["i","n","c"])"); }, "invalid length 4, expected struct AgentTool with 10 elements"},
        {"tool array of one", [] { return value<AgentTool>(R"(["i"])"); }, "invalid length 1, expected struct AgentTool with 10 elements"},
        {"tool array complete", [] { return value<AgentTool>(R"(["i","n","c",[],true,false])"); }, "ok"},
        {"tool array too long in a file", [] { return text<AgentTool>(R"(["i","n","c",[],true,false,null,null,null,null,1])"); }, "trailing characters at line 1 column 48"},
        {"tool lacking id and enabled", [] { return value<AgentTool>(R"({"name":"n","command":"c","builtin":false})"); }, "missing field `id`"},
        {"tool args null", [] { return value<AgentTool>(R"({"id":"i","name":"n","command":"c","args":null,"enabled":true,"builtin":false})"); }, "invalid type: null, expected a sequence"},
        {"tool name twice", [] { return text<AgentTool>(R"({"id":"i","name":"n","name":"m"})"); }, "duplicate field `name` at line 1 column 27"},
        {"tool as a string", [] { return value<AgentTool>(R"("claude")"); }, "invalid type: string \"claude\", expected struct AgentTool"},
        {"tool file without enabled", [] { return text<ToolFile>(R"({"version":3,"tools":[{"id":"i","name":"n","command":"c","builtin":true}]})"); }, "missing field `enabled` at line 1 column 71"},
        {"settings empty", [] { return value<McpSettings>("{}"); }, "ok"},
        // The settings are an object: a list of their values in field order is refused, in a file
        // and as an argument.
        {"settings empty array", [] { return value<McpSettings>("[]"); }, "invalid type: sequence, expected struct McpSettings"},
        {"settings enabled null", [] { return text<McpSettings>(R"({"enabled":null})"); }, "invalid type: null, expected a boolean at line 1 column 15"},
        {"settings one element", [] { return value<McpSettings>("[false]"); }, "invalid type: sequence, expected struct McpSettings"},
        {"settings eight elements", [] { return value<McpSettings>("[true,true,true,1,1,1,1,1]"); }, "invalid type: sequence, expected struct McpSettings"},
        {"settings as a list in a file", [] { return text<McpSettings>("[false, false, false, 0]"); },
         "invalid type: sequence, expected struct McpSettings at line 1 column 0"},
        {"a record of another kind still reads its list form", [] { return value<FileStamp>("[1, 2]"); }, "ok"},
        {"spawn minimal", [] { return value<SpawnOptions>(R"({"id":"x","projectId":"p","kind":"terminal","name":"n"})"); }, "ok"},
        {"spawn cols too large", [] { return value<SpawnOptions>(R"({"id":"x","projectId":"p","kind":"terminal","name":"n","cols":65536})"); }, "invalid value: integer `65536`, expected u16"},
        {"spawn array of four", [] { return value<SpawnOptions>(R"(["x","p","terminal","n"])"); }, "invalid length 4, expected struct SpawnOptions with 10 elements"},
        {"storage AppData", [] { return value<AttachmentStorage>(R"("AppData")"); }, "unknown variant `AppData`, expected `appData` or `project`"},
        {"storage object", [] { return value<AttachmentStorage>(R"({"project":null})"); }, "ok"},
        {"storage two keys", [] { return value<AttachmentStorage>(R"({"project":null,"appData":null})"); }, "invalid value: map, expected map with a single key"},
        {"storage number", [] { return value<AttachmentStorage>("1"); }, "invalid type: integer `1`, expected string or map"},
        {"claude pid negative", [] { return text<ClaudeSessionFile>(R"({"pid":-1,"cwd":"c","startedAt":1,"status":"s"})"); }, "invalid value: integer `-1`, expected u32 at line 1 column 9"},
        {"claude startedAt exponent", [] { return text<ClaudeSessionFile>(R"({"pid":1,"cwd":"c","startedAt":1.7e12,"status":"s"})"); }, "invalid type: floating point `1700000000000.0`, expected u64 at line 1 column 37"},
        {"claude array ends before startedAt", [] { return text<ClaudeSessionFile>(R"([1,"c"])"); }, "invalid length 6, expected struct ClaudeSessionFile with 8 elements at line 1 column 6"},
        {"claude array ends before status", [] { return text<ClaudeSessionFile>(R"([1,"c",null,null,null,null,5])"); }, "invalid length 7, expected struct ClaudeSessionFile with 8 elements at line 1 column 28"},
        {"claude array ends before pid", [] { return text<ClaudeSessionFile>("[]"); }, "invalid length 0, expected struct ClaudeSessionFile with 8 elements at line 1 column 1"},
        {"two documents", [] { return text<ClaudeSessionFile>(R"({"pid":1,"cwd":"c","startedAt":1,"status":"s"} {})"); }, "trailing characters at line 1 column 48"},
        {"rollout with only type", [] { return text<RolloutLine>("{\"type\":\"session_meta\"}\n"); }, "ok"},
        {"transcript as array", [] { return text<TranscriptEntry>(R"(["ai-title","Title"])"); }, "ok"},
        {"index without thread_name", [] { return text<SessionIndexEntry>(R"({"id":"a"})"); }, "missing field `thread_name` at line 1 column 9"},
    });
}

// Shows where the two inputs part. A key given twice is an error in text, but the same ExtraRoot
// is accepted as a value. Types with the same keys can also differ in strictness: SkillsSettings
// requires watchEnabled, while SkillsData accepts its absence, though not null. In FileStamp a
// negative mtimeMs passes and a negative len does not. A refused link mode reads "expected value"
// in text when it is null or an empty object.
TEST(ModelDecode, SkillAndCatalogRecords) {
    // InstallSource and FrontmatterChange choose their shape by a tag, which may stand anywhere in
    // an object but comes first in an array. Lengths are counted after the tag, so ["github","o"]
    // reports 1 and the six-element array reports 5. Keys that belong to another shape are
    // ignored. A field missing from a union is reported after the closing brace, at column 29 of a
    // 29-character input, while a plain record stops just before it. A null `value` satisfies
    // "set", but an absent one does not. CuratedCacheFile needs no field at all, so {} and [] both
    // pass.
    run_cases({
        {"extra root path twice in a file", [] { return text<ExtraRoot>(R"({"agentId":"a","path":"x","path":"y"})"); }, "duplicate field `path` at line 1 column 32"},
        {"extra root path twice in an argument", [] { return value<ExtraRoot>(R"({"agentId":"a","path":"x","path":"y"})"); }, "ok"},
        {"extra root short array", [] { return value<ExtraRoot>(R"(["a"])"); }, "invalid length 1, expected struct ExtraRoot with 3 elements"},
        {"extra root null path", [] { return value<ExtraRoot>(R"({"agentId":"a","path":null})"); }, "invalid type: null, expected a string"},
        {"settings without watchEnabled", [] { return value<SkillsSettings>(R"({"extraRoots":[],"linkMode":"copy"})"); }, "missing field `watchEnabled`"},
        {"data without watchEnabled", [] { return text<SkillsData>(R"({"extraRoots":[],"linkMode":"copy"})"); }, "ok"},
        {"link mode Copy", [] { return value<LinkMode>(R"("Copy")"); }, "unknown variant `Copy`, expected `copy`"},
        {"link mode copy2", [] { return text<LinkMode>(R"("copy2")"); }, "unknown variant `copy2`, expected `copy` at line 1 column 7"},
        {"link mode object", [] { return value<LinkMode>(R"({"copy":null})"); }, "ok"},
        {"link mode object with 1", [] { return value<LinkMode>(R"({"copy":1})"); }, "invalid type: integer `1`, expected unit"},
        {"link mode null in the file", [] { return text<SkillsData>(R"({"linkMode":null})"); }, "expected value at line 1 column 13"},
        {"link mode empty object in the file", [] { return text<SkillsData>(R"({"linkMode":{}})"); }, "expected value at line 1 column 14"},
        {"skills file without version", [] { return text<SkillsFile>(R"({"items":{}})"); }, "missing field `version` at line 1 column 11"},
        {"skills file items null", [] { return text<SkillsFile>(R"({"version":1,"items":null})"); }, "invalid type: null, expected struct SkillsData at line 1 column 25"},
        {"skills file empty array", [] { return text<SkillsFile>("[]"); }, "invalid length 0, expected struct SkillsFile with 2 elements at line 1 column 1"},
        {"skills file version only", [] { return text<SkillsFile>("[1]"); }, "ok"},
        {"watchEnabled null", [] { return text<SkillsData>(R"({"watchEnabled":null})"); }, "invalid type: null, expected a boolean at line 1 column 20"},
        {"stamp negative len", [] { return value<FileStamp>(R"({"mtimeMs":-5,"len":-1})"); }, "invalid value: integer `-1`, expected u64"},
        {"github source", [] { return value<InstallSource>(R"({"kind":"github","owner":"o","repo":"r"})"); }, "ok"},
        {"tag last", [] { return value<InstallSource>(R"({"owner":"o","repo":"r","kind":"github"})"); }, "ok"},
        {"tag GitHub", [] { return value<InstallSource>(R"({"kind":"GitHub","owner":"o","repo":"r"})"); }, "unknown variant `GitHub`, expected one of `github`, `localDir`, `archive`"},
        {"localDir without path", [] { return value<InstallSource>(R"({"kind":"localDir"})"); }, "missing field `path`"},
        {"localDir with stray owner", [] { return value<InstallSource>(R"({"kind":"localDir","path":"p","owner":"o"})"); }, "ok"},
        {"github path null", [] { return value<InstallSource>(R"({"kind":"github","owner":"o","repo":"r","path":null,"ref":null})"); }, "ok"},
        {"source as string", [] { return value<InstallSource>(R"("owner/repo")"); }, "invalid type: string \"owner/repo\", expected internally tagged enum InstallSource"},
        {"github array too long", [] { return value<InstallSource>(R"(["github","o","r","p","f","x"])"); }, "invalid length 5, expected 4 elements in sequence"},
        {"archive array too long", [] { return value<InstallSource>(R"(["archive","p","x"])"); }, "invalid length 2, expected 1 element in sequence"},
        {"github array too short", [] { return value<InstallSource>(R"(["github","o"])"); }, "invalid length 1, expected struct variant InstallSource::GitHub with 4 elements"},
        {"localDir array too short", [] { return value<InstallSource>(R"(["localDir"])"); }, "invalid length 0, expected struct variant InstallSource::LocalDir with 1 element"},
        {"empty array", [] { return value<InstallSource>("[]"); }, "missing field `kind`"},
        {"no tag", [] { return value<InstallSource>(R"({"owner":"o"})"); }, "missing field `kind`"},
        {"tag not text", [] { return value<InstallSource>(R"({"kind":1})"); }, "invalid type: integer `1`, expected variant identifier"},
        {"tag twice in a file", [] { return text<InstallSource>(R"({"kind":"github","kind":"archive"})"); }, "duplicate field `kind` at line 1 column 23"},
        {"union in a file", [] { return text<InstallSource>(R"({"kind":"github","owner":"o"})"); }, "missing field `repo` at line 1 column 29"},
        {"set value null", [] { return value<FrontmatterChange>(R"({"op":"set","key":"k","value":null})"); }, "ok"},
        {"set without value", [] { return value<FrontmatterChange>(R"({"op":"set","key":"k"})"); }, "missing field `value`"},
        {"set without key", [] { return value<FrontmatterChange>(R"({"op":"set","value":1})"); }, "missing field `key`"},
        {"rename without to", [] { return value<FrontmatterChange>(R"({"op":"renameKey","from":"a"})"); }, "missing field `to`"},
        {"op rename", [] { return value<FrontmatterChange>(R"({"op":"rename"})"); }, "unknown variant `rename`, expected one of `set`, `remove`, `renameKey`"},
        {"set array short", [] { return value<FrontmatterChange>(R"(["set","k"])"); }, "invalid length 1, expected struct variant FrontmatterChange::Set with 2 elements"},
        {"entry minimal", [] { return text<CatalogEntry>(R"({"id":"i","name":"n","displayName":"d","sourceId":"s","repo":"r","path":"p","ref":"m"})"); }, "ok"},
        {"entry without ref", [] { return value<CatalogEntry>(R"({"id":"i","name":"n","displayName":"d","sourceId":"s","repo":"r","path":"p"})"); }, "missing field `ref`"},
        {"entry tags null", [] { return value<CatalogEntry>(R"({"id":"i","name":"n","displayName":"d","sourceId":"s","repo":"r","path":"p","ref":"m","tags":null})"); }, "invalid type: null, expected a sequence"},
        {"entry description null", [] { return value<CatalogEntry>(R"({"id":"i","name":"n","displayName":"d","description":null})"); }, "invalid type: null, expected a string"},
        {"entry array of three", [] { return value<CatalogEntry>(R"(["i","n","d"])"); }, "invalid length 4, expected struct CatalogEntry with 14 elements"},
        {"catalog array of three", [] { return text<CatalogFile>(R"([1,"t",[]])"); }, "invalid length 3, expected struct CatalogFile with 4 elements at line 1 column 9"},
        {"catalog without generatedAt", [] { return text<CatalogFile>(R"({"version":1,"sources":[],"entries":[]})"); }, "missing field `generatedAt` at line 1 column 38"},
        {"catalog version max", [] { return text<CatalogFile>(R"({"version":4294967295,"generatedAt":"t","sources":[],"entries":[]})"); }, "ok"},
        {"curated empty object", [] { return text<CuratedCacheFile>("{}"); }, "ok"},
        {"curated empty array", [] { return text<CuratedCacheFile>("[]"); }, "ok"},
        {"curated skills twice", [] { return text<CuratedCacheFile>(R"({"skills":[],"skills":[]})"); }, "duplicate field `skills` at line 1 column 21"},
        {"curated empty skill", [] { return text<CuratedCacheFile>(R"({"skills":[{}]})"); }, "ok"},
    });
}

// An optional field (none when absent or null in the object form) still has to stand in the array
// form: an array that ends before it is too short, as for a required field.
TEST(ModelDecode, OptionalFieldsStillStandInTheArrayForm) {
    // Pairs of rows mark the exact boundary. CatalogEntry has 14 fields: eight elements fail, ten
    // fail, and eleven pass, so the last three may be left off, but the nullable ones before them
    // must be written as null. The same holds after a union's tag, where a github source needs its
    // path and ref as explicit nulls in a list, although its object form may omit both. In the
    // nested skills file the column is counted over the whole document, so 44 is the end of "p"
    // inside the inner array.
    run_cases({
        {"extra root of two", [] { return value<ExtraRoot>(R"(["a","p"])"); }, "invalid length 2, expected struct ExtraRoot with 3 elements"},
        {"extra root of two in a file", [] { return text<ExtraRoot>(R"(["a","p"])"); }, "invalid length 2, expected struct ExtraRoot with 3 elements at line 1 column 8"},
        {"extra root with a null label", [] { return value<ExtraRoot>(R"(["a","p",null])"); }, "ok"},
        {"extra root object without label", [] { return value<ExtraRoot>(R"({"agentId":"a","path":"p"})"); }, "ok"},
        {"skills file with a short extra root", [] { return text<SkillsFile>(R"({"version":1,"items":{"extraRoots":[["a","p"]]}})"); }, "invalid length 2, expected struct ExtraRoot with 3 elements at line 1 column 44"},
        {"provenance of one", [] { return value<SkillProvenance>(R"(["github:x"])"); }, "invalid length 1, expected struct SkillProvenance with 5 elements"},
        {"provenance of two", [] { return value<SkillProvenance>(R"(["github:x","main"])"); }, "invalid length 2, expected struct SkillProvenance with 5 elements"},
        {"provenance with null hashes", [] { return value<SkillProvenance>(R"(["local:/p",null,null,"t","u"])"); }, "ok"},
        {"update of three", [] { return value<UpdateInfo>(R"(["i","n","s"])"); }, "invalid length 3, expected struct UpdateInfo with 6 elements"},
        {"update of four", [] { return value<UpdateInfo>(R"(["i","n","s","a"])"); }, "invalid length 4, expected struct UpdateInfo with 6 elements"},
        {"update with null hashes", [] { return value<UpdateInfo>(R"(["i","n","s",null,null,true])"); }, "ok"},
        {"github array of owner and repo", [] { return value<InstallSource>(R"(["github","o","r"])"); }, "invalid length 2, expected struct variant InstallSource::GitHub with 4 elements"},
        {"github array without ref", [] { return value<InstallSource>(R"(["github","o","r","p"])"); }, "invalid length 3, expected struct variant InstallSource::GitHub with 4 elements"},
        {"github array with nulls", [] { return value<InstallSource>(R"(["github","o","r",null,null])"); }, "ok"},
        {"source array of three", [] { return value<CatalogSource>(R"(["i","r","m"])"); }, "invalid length 3, expected struct CatalogSource with 5 elements"},
        {"source array of four in a file", [] { return text<CatalogSource>(R"(["i","r","m",null])"); }, "invalid length 4, expected struct CatalogSource with 5 elements at line 1 column 17"},
        {"source array with nulls", [] { return value<CatalogSource>(R"(["i","r","m",null,null])"); }, "ok"},
        {"entry array of eight", [] { return value<CatalogEntry>(R"(["i","n","d","x","s","r","p","m"])"); }, "invalid length 8, expected struct CatalogEntry with 14 elements"},
        {"entry array of ten", [] { return value<CatalogEntry>(R"(["i","n","d","x","s","r","p","m",null,null])"); }, "invalid length 10, expected struct CatalogEntry with 14 elements"},
        {"entry array of eleven", [] { return value<CatalogEntry>(R"(["i","n","d","x","s","r","p","m",null,null,null])"); }, "ok"},
    });
}

// Covers the layer above plain decoding: picking one named argument out of a command's argument
// object. A failure puts the argument and the command in front of the inner message, so the texts
// seen in the other tests reappear here after a prefix.
TEST(ModelDecode, CommandArguments) {
    // One object serves every call below. Its options lack `quality`, it has no opts and no
    // expectedStamp key, and crop is present but null, which gives a case for each kind of
    // outcome.
    auto args = parse_json(R"({"input":"x","options":{"input":"a","format":"png"},"crop":null})");
    // ASSERT stops the test here if parsing fails, because the calls below dereference args.
    ASSERT_TRUE(args);
    // The key asked for is opts, while the object holds options. The lookup needs the exact name,
    // and for a type that is not optional an absent key is an error.
    auto missing = decode_argument<ConvertOptions>(*args, "opts", "image_convert");
    // The error text exists only on failure, so success has to end the test before error() is
    // read.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "invalid args `opts` for command `image_convert`: command image_convert missing required key opts");
    // This time the key is found and the record itself is incomplete. The inner message is the one
    // decode_value gives, without a position.
    auto bad = decode_argument<ConvertOptions>(*args, "options", "image_convert");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid args `options` for command `image_convert`: missing field `quality`");
    // For an optional type an absent key counts as success with nothing inside. The outer result
    // tells whether decoding worked, and the inner optional whether there was a value, which is
    // why two checks follow.
    auto absent_optional = decode_argument<std::optional<FileStamp>>(*args, "expectedStamp", "skills_write_file");
    ASSERT_TRUE(absent_optional);
    EXPECT_FALSE(absent_optional->has_value());
    // A key that is present but null ends in the same state as an absent one, so callers cannot
    // tell the two apart from the result.
    auto null_optional = decode_argument<std::optional<CropRect>>(*args, "crop", "image_resize");
    ASSERT_TRUE(null_optional);
    EXPECT_FALSE(null_optional->has_value());
    // Arguments need not be records: a bare string is decoded in the same way.
    auto scalar = decode_argument<std::string>(*args, "input", "x");
    ASSERT_TRUE(scalar);
    EXPECT_EQ(*scalar, "x");
    // Reads the same "x" again as a number, which shows that the requested type, not the stored
    // value, decides whether the argument is accepted.
    auto wrong_scalar = decode_argument<std::uint16_t>(*args, "input", "process_resize");
    ASSERT_FALSE(wrong_scalar);
    EXPECT_EQ(wrong_scalar.error(), "invalid args `input` for command `process_resize`: invalid type: string \"x\", expected u16");
}

namespace {

// Binds one input to both ways of decoding and returns a callable for later. Only the view is
// captured, not the characters, so the input must outlive the returned function. The string
// literals in the table do, since they last for the whole program, but a temporary std::string
// would not.
template <class T>
std::function<std::pair<std::string, std::string>()> both(std::string_view input) {
    // The first member comes from text and the second from value, the order in which the loop
    // below unpacks them.
    return [input] { return std::pair{text<T>(input), value<T>(input)}; };
}

}  // namespace

// The same input through both doors: a value gives the bare message, text adds where reading stood.
TEST(ModelDecode, BothInputsGiveTheSameMessage) {
    // Unlike Case, a row here stores the message once without a position, so that both results are
    // checked against the same words.
    struct Row {
        const char* name;
        // Built by both<T>, which fixes the record type, so the element type of the table stays
        // the same for all records.
        std::function<std::pair<std::string, std::string>()> run;
        // The bare message, exactly as the value path gives it. The position must not be written
        // here, as the loop appends it.
        std::string message;
        // Column for the text path only. The line is taken to be 1, so the inputs must stay on a
        // single line.
        int column;
    };
    // Holds only inputs on which the two paths agree. Repeated keys, overlong arrays and a number
    // in place of a variant give different outcomes and belong in the tables above. The columns
    // follow the same rule as there: in the quality rows the value starts at column 39, so 300
    // ends at 41 and "80", with its quotes, at 42.
    const std::vector<Row> rows = {
        {"empty crop", both<CropRect>(R"({})"), "missing field `x`", 1},
        {"crop fraction", both<CropRect>(R"({"x":1.5,"y":0,"width":1,"height":1})"), "invalid type: floating point `1.5`, expected u32", 8},
        {"quality out of range", both<ConvertOptions>(R"({"input":"a","format":"png","quality":300})"), "invalid value: integer `300`, expected u8", 41},
        {"quality as text", both<ConvertOptions>(R"({"input":"a","format":"png","quality":"80"})"), "invalid type: string \"80\", expected u8", 42},
        {"short array", both<ConvertOptions>(R"(["a"])"), "invalid length 1, expected struct ConvertOptions with 5 elements", 4},
        {"unknown variant", both<AttachmentStorage>(R"("AppData")"), "unknown variant `AppData`, expected `appData` or `project`", 9},
        {"unit with a value", both<LinkMode>(R"({"copy":1})"), "invalid type: integer `1`, expected unit", 9},
        {"string for a record", both<AgentTool>(R"("claude")"), "invalid type: string \"claude\", expected struct AgentTool", 8},
        {"null for a defaulted field", both<McpSettings>(R"({"enabled":null})"), "invalid type: null, expected a boolean", 15},
        {"null for a record", both<ResizeOptions>(R"(null)"), "invalid type: null, expected struct ResizeOptions", 4},
        {"required text null", both<ExtraRoot>(R"({"agentId":null})"), "invalid type: null, expected a string", 15},
        {"u16 out of range", both<SpawnOptions>(R"({"id":"x","projectId":"p","kind":"terminal","name":"n","cols":65536})"), "invalid value: integer `65536`, expected u16", 67},
        {"unknown kind", both<SpawnOptions>(R"({"id":"x","projectId":"p","kind":"shell","name":"n"})"), "unknown variant `shell`, expected one of `command`, `terminal`, `agent`", 40},
        {"missing in declared order", both<SubagentResult>(R"({"reportedAt":"t"})"), "missing field `status`", 17},
        {"list of the wrong type", both<AgentTool>(R"({"id":"i","name":"n","command":"c","args":{},"enabled":true,"builtin":true})"), "invalid type: map, expected a sequence", 42},
        {"element of the wrong type", both<SvgRasterizeOptions>(R"({"content":"","sizes":[1,-2]})"), "invalid value: integer `-2`, expected u32", 27},
        {"tagged union as text", both<InstallSource>(R"("x")"), "invalid type: string \"x\", expected internally tagged enum InstallSource", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A single call decodes the input both ways, so the two strings surely stem from the same
        // bytes and the same type.
        auto [from_text, from_value] = row.run();
        EXPECT_EQ(from_value, row.message);
        EXPECT_EQ(from_text, row.message + " at line 1 column " + std::to_string(row.column));
    }
}
