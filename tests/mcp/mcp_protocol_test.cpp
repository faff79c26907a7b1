// JSON-RPC handling, the tool catalogue, the argument readers and call summaries.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mcp/protocol.h"
#include "mcp/tools/catalogue.h"
#include "mcp/tools/dispatch.h"

namespace {

using corvexa::mcp::Caller;
using corvexa::mcp::Json;
using corvexa::mcp::McpToolHandler;
using corvexa::Result;
namespace protocol = corvexa::mcp::protocol;
namespace tools = corvexa::mcp::tools;

// Feeds JSON texts to handle_message and checks the exact replies, then uses that function as the
// yardstick for the paths that produce reply text directly: reply_without_tools and reply_text are
// compared with it, and read_quick_call with quick_call_text is compared with reply_text. Two stub
// handlers take the place of the real tools, one recording the calls it gets and one returning a
// preset result. The later tests call the tool catalogue, the argument readers, the call summaries
// and whoami without a message around them. Tests share no state; each builds the handlers and
// callers it needs.
Json parse(const std::string& text) { return Json::parse(text); }

// Records the calls that reach it and answers by the tool's name.
class RecordingHandler : public McpToolHandler {
public:
    // The first argument is ignored, so a caller made here is external and carries just the pid
    // and key passed in.
    Caller resolve_caller(const std::optional<std::string>&, std::optional<std::uint32_t> pid,
                          const std::optional<std::string>& key) override {
        return Caller::external(pid, key);
    }
    // Gives the three kinds of outcome a reply has to carry: an array, a failure and an object.
    // Which one comes back depends on the name alone, so a case picks its outcome by the tool it
    // calls.
    Result<Json> call_tool(const std::string& name, const Json& arguments, const Caller&) override {
        // Noted before the outcome is chosen, so a call that fails is recorded too. An entry is
        // the name, a space and the compact arguments, such as "whoami {}".
        calls.push_back(name + " " + arguments.dump());
        // A bare array makes the reply wrap it: the last case below expects structuredContent to
        // be {"result":[1,2]}, with the same wrapped value, indented, as the text.
        if (name == "list_subagents") return Json::array({1, 2});
        // A tool's failure is expected back as an ordinary result with isError true and this text,
        // not as a JSON-RPC error.
        if (name == "stop_subagent") return corvexa::fail(std::string("That sub-agent is not running, so it cannot receive input."));
        return Json{{"ok", true}};
    }
    std::vector<std::string> calls;
};

struct MessageCase {
    // Has to be valid JSON, since it goes through parse before handle_message sees it; text that
    // does not parse is outside this table.
    const char* message;
    const char* reply;  // compact JSON, or "" for no reply
};

// Pins who gets an answer. Without an id there is none, while a null id still counts as an id and
// is answered. A message with no method gets an error, unless it holds result or error: then it is
// itself a response and gets silence. Method names are matched by case, so PING is not found.
TEST(McpProtocol, AnswersMessagesByTheirShape) {
    // The codes are JSON-RPC's own: -32600 for something that is no request, -32601 for an unknown
    // method, -32602 for bad parameters. The order of checks shows too: the tool "nope" with
    // arguments 5 is refused for its arguments, so the name is looked up only after their type is
    // checked.
    const std::vector<MessageCase> cases = {
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"whoami"}})", ""},
        {R"({"id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {R"({"id":"a","method":"PING"})", R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: PING"}})"},
        {R"({"id":7})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Missing method"}})"},
        {R"({"id":7,"method":5})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Missing method"}})"},
        {R"({"id":7,"result":{}})", ""},
        {R"({"id":7,"error":{"code":1}})", ""},
        {R"({})", ""},
        {R"(42)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Expected a single JSON-RPC message object"}})"},
        {R"(null)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Expected a single JSON-RPC message object"}})"},
        {R"({"id":2,"method":"initialize","params":[]})", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"params must be an object"}})"},
        {R"({"id":3,"method":"tools/call","params":[]})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"tools/call needs a string `name`"}})"},
        {R"({"id":3,"method":"tools/call","params":{"name":3}})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"tools/call needs a string `name`"}})"},
        {R"({"id":4,"method":"tools/call","params":{"name":"nope","arguments":5}})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"`arguments` must be an object"}})"},
        {R"({"id":4,"method":"tools/call","params":{"name":"nope"}})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Unknown tool 'nope'"}})"},
        {R"({"id":5,"method":"tools/call","params":{"name":"stop_subagent","arguments":null}})",
         R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"That sub-agent is not running, so it cannot receive input."}],"isError":true}})"},
        {R"({"id":6,"method":"tools/call","params":{"name":"list_subagents"}})",
         R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{\n  \"result\": [\n    1,\n    2\n  ]\n}"}],"structuredContent":{"result":[1,2]}}})"},
    };
    for (const auto& c : cases) {
        RecordingHandler handler;
        auto reply = protocol::handle_message(parse(c.message), handler, Caller::external(std::nullopt, std::nullopt));
        if (std::string(c.reply).empty()) {
            EXPECT_FALSE(reply.has_value()) << c.message;
        } else {
            // Stops the test here when there is no reply, since the next line dereferences it.
            ASSERT_TRUE(reply.has_value()) << c.message;
            // Compared as text rather than as values, so the order of members counts: jsonrpc, id,
            // then result or error.
            EXPECT_EQ(reply->dump(), c.reply) << c.message;
        }
    }
}

// Sends the same call twice, first without an id and then with one, to one handler, so its record
// tells which of the two ran.
TEST(McpProtocol, NotificationsRunNoTool) {
    RecordingHandler handler;
    (void)protocol::handle_message(parse(R"({"method":"tools/call","params":{"name":"whoami"}})"), handler,
                                   Caller::external(std::nullopt, std::nullopt));
    (void)protocol::handle_message(parse(R"({"id":1,"method":"tools/call","params":{"name":"whoami","arguments":null}})"),
                                   handler, Caller::external(std::nullopt, std::nullopt));
    // The single entry comes from the second message. It also shows that null arguments reach the
    // tool as an empty object.
    EXPECT_EQ(handler.calls, std::vector<std::string>{"whoami {}"});
}

// Every message that reaches no tool is answered without the handler, with the very bytes of the
// handler's path; a tools/call with an id, and only that, is left to the handler.
TEST(McpProtocol, RepliesWithoutToolsAreTheSameBytes) {
    // The flag says whether reply_without_tools must decline the message. The choice rests on
    // method and id, not on whether the call is well formed: a tools/call with id 3 and params []
    // is declined although it would end in an error. The ids cover escapes, a negative, a
    // fraction, the largest unsigned 64-bit number and an object, because an id has to come back
    // unchanged.
    const std::vector<std::pair<const char*, bool>> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", false},
        {R"({"id":"a\"b\u00e9","method":"tools/list","params":{"cursor":"x"}})", false},
        {R"({"id":null,"method":"tools/list"})", false},
        {R"({"id":-5,"method":"tools/list"})", false},
        {R"({"id":1.5,"method":"tools/list","params":null})", false},
        {R"({"id":18446744073709551615,"method":"tools/list"})", false},
        {R"({"id":{"k":[1,"x",true]},"method":"tools/list"})", false},
        {R"({"method":"tools/list"})", false},
        {R"({"id":1,"method":"Tools/list"})", false},
        {R"({"id":1,"method":"ping"})", false},
        {R"({"id":2,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", false},
        {R"({"id":2,"method":"initialize","params":[]})", false},
        {R"({"id":7,"method":5})", false},
        {R"({"id":7,"result":{}})", false},
        {R"([1])", false},
        {R"("text")", false},
        {R"({"method":"tools/call","params":{"name":"whoami"}})", false},
        {R"({"id":3,"method":"tools/call","params":{"name":"whoami"}})", true},
        {R"({"id":3,"method":"tools/call","params":[]})", true},
    };
    for (const auto& [text, deferred] : cases) {
        RecordingHandler handler;
        auto expected = protocol::handle_message(parse(text), handler, Caller::external(std::nullopt, std::nullopt));
        auto written = protocol::reply_without_tools(parse(text));
        // An empty optional means the message needs the handler. That differs from an empty
        // string, which means the message was dealt with and no reply is due.
        if (deferred) {
            EXPECT_FALSE(written.has_value()) << text;
            continue;
        }
        // Confirms that the reference path ran no tool either, so leaving the handler out loses
        // nothing for these messages.
        EXPECT_TRUE(handler.calls.empty()) << text;
        ASSERT_TRUE(written.has_value()) << text;
        // A missing reply on one side has to match an empty string on the other, as for tools/list
        // without an id.
        EXPECT_EQ(*written, expected ? corvexa::model::write_compact(*expected) : std::string()) << text;
    }
    // The catalogue's text is written once and serves every id.
    EXPECT_EQ(*protocol::reply_without_tools(parse(R"({"id":1,"method":"tools/list"})")),
              *protocol::reply_without_tools(parse(R"({"id":1,"method":"tools/list"})")));
}

// Answers every call with the value it is given.
class ValueHandler : public McpToolHandler {
public:
    explicit ValueHandler(Result<Json> value) : m_value(std::move(value)) {}
    Caller resolve_caller(const std::optional<std::string>&, std::optional<std::uint32_t> pid,
                          const std::optional<std::string>& key) override {
        return Caller::external(pid, key);
    }
    // Returns a copy and leaves the member as it was, so one handler can answer the same call
    // through both paths being compared.
    Result<Json> call_tool(const std::string&, const Json&, const Caller&) override { return m_value; }

private:
    Result<Json> m_value;
};

// A tool call's reply written around the result's text has the bytes of the reply value written
// whole, whatever the result holds; every other message is answered as handle_message answers it.
TEST(McpProtocol, ReplyTextIsTheWrittenReply) {
    // Mixes the shapes a result can take: objects, an array, a plain string, null and a failure.
    // The strings hold quotes, backslashes, control characters and bytes that are not UTF-8, where
    // two ways of writing the same text would most easily part.
    const std::vector<Result<Json>> results = {
        Json::object(),
        parse(R"({"caller":"external","clientPid":null,"n":-3,"f":1.5,"big":18446744073709551615})"),
        parse(R"({"text":"quote \" back \\ tab \t line \n bell \u0007 caf\u00e9 \u2603","list":[],"o":{}})"),
        Json{{"bytes", std::string("ab\xff\xfe")}},
        Json::array({1, "x", nullptr}),
        Json("plain"),
        Json(nullptr),
        corvexa::fail(std::string("That did not work: \"x\"")),
    };
    // Calls that reach the tool stand beside ones refused earlier, one without an id, a ping and
    // an array. Paired with the eight results, these ten messages make 80 comparisons.
    const std::vector<const char*> messages = {
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami","arguments":{}}})",
        R"({"id":"a\"b","method":"tools/call","params":{"name":"whoami"}})",
        R"({"id":{"k":[1]},"method":"tools/call","params":{"name":"whoami","arguments":null}})",
        R"({"id":2,"method":"tools/call","params":null})",
        R"({"id":2,"method":"tools/call"})",
        R"({"id":3,"method":"tools/call","params":{"name":"whoami","arguments":[]}})",
        R"({"id":4,"method":"tools/call","params":{"name":"nope"}})",
        R"({"method":"tools/call","params":{"name":"whoami"}})",
        R"({"id":5,"method":"ping"})",
        R"([1])",
    };
    for (const auto& result : results) {
        for (const char* text : messages) {
            ValueHandler handler(result);
            const auto caller = Caller::external(std::nullopt, std::nullopt);
            auto expected = protocol::handle_message(parse(text), handler, caller);
            auto written = protocol::reply_text(parse(text), handler, caller);
            // Both paths must agree on whether there is a reply at all. This has to hold before
            // the next lines, which dereference the two together.
            ASSERT_EQ(written.has_value(), expected.has_value()) << text;
            if (expected) {
                EXPECT_EQ(*written, corvexa::model::write_compact(*expected)) << text;
            }
        }
    }
}

// A quick call read from its text is answered with the bytes and the call the parsed message gets;
// every text it does not take whole is left to the parsed message.
TEST(McpProtocol, QuickCallsReadFromTheirTextAnswerAsTheParsedMessage) {
    const std::vector<std::string> taken = {
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"whoami","arguments":{}}})",
        " { \"params\" :\t{ \"arguments\" : null , \"name\" : \"whoami\" } ,\r\n \"method\" : \"tools/call\" , \"id\" : \"a\\\"b\" } \n",
        R"({"id":{"k":[1]},"method":"tools/call","params":{"name":"whoami","_meta":{"progressToken":3}},"extra":[true]})",
        R"({"id":-7,"method":"tools/c\u0061ll","params":{"name":"who\u0061mi","arguments":{"x":[1,2.5,"\u00e9"],"y":{}}}})",
        R"({"id":null,"method":"tools/call","params":{"name":"whoami"}})",
        R"({"id":18446744073709551615,"method":"tools/call","params":{"name":"whoami","arguments":{}},"id2":1})",
        "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"arguments\": {\r\n\t } ,\"name\":\"whoami\"}}",
        R"({"id":4,"method":"tools/call","params":{"name":"whoami","arguments":{ "z" : { } }}})",
    };
    // Being left does not mean the message is malformed. Some are complete requests that need
    // another path: spawn_subagent is a known tool but not a quick one, and the unknown "nope"
    // gets its error from the parsed message. A repeated id, method, params, name or arguments is
    // left as well, so the quick reader need not decide which of the two counts.
    const std::vector<std::string> left = {
        R"({"id":1,"method":"tools/call"})",
        R"({"id":1,"method":"tools/call","params":null})",
        R"({"id":1,"method":"tools/call","params":[]})",
        R"({"id":1,"method":"tools/call","params":{"name":"whoami","arguments":[]}})",
        R"({"id":1,"method":"tools/call","params":{"name":"whoami","arguments":"x"}})",
        R"({"id":1,"method":"tools/call","params":{"name":"whoami","arguments":3}})",
        R"({"id":1,"method":"tools/call","params":{"name":7}})",
        R"({"id":1,"method":"tools/call","params":{"arguments":{}}})",
        R"({"id":1,"method":"tools/call","params":{"name":"nope"}})",
        R"({"id":1,"method":"tools/call","params":{"name":"spawn_subagent","arguments":{}}})",
        R"({"id":1,"method":"tools/list","params":{"name":"whoami"}})",
        R"({"id":1,"method":3,"params":{"name":"whoami"}})",
        R"({"method":"tools/call","params":{"name":"whoami"}})",
        R"({"id":1,"id":2,"method":"tools/call","params":{"name":"whoami"}})",
        R"({"id":1,"method":"tools/call","method":"tools/call","params":{"name":"whoami"}})",
        R"({"id":1,"method":"tools/call","params":{"name":"whoami"},"params":{"name":"nope"}})",
        R"({"id":1,"method":"tools/call","params":{"name":"whoami","name":"nope"}})",
        R"({"id":1,"method":"tools/call","params":{"name":"whoami","arguments":{},"arguments":[]}})",
        R"({"id":1,"method":"tools/call","params":{"name":"whoami"},})",
        R"({"id":1,"method":"tools/call","params":{"name":"whoami"}} x)",
        R"({"id":1,"method":"tools/call","params":{"name":"whoami"})",
        R"([{"id":1,"method":"tools/call","params":{"name":"whoami"}}])",
        "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"whoami\"},\"x\":\"\xff\"}",
        "",
    };
    const std::vector<Result<Json>> results = {
        parse(R"({"caller":"external","clientPid":null,"text":"tab \t quote \" caf\u00e9"})"),
        Json::array({1, "x"}),
        corvexa::fail(std::string("That did not work")),
    };
    const auto caller = Caller::external(std::nullopt, std::nullopt);
    for (const auto& text : taken) {
        auto call = protocol::read_quick_call(text);
        ASSERT_TRUE(call.has_value()) << text;
        for (const auto& result : results) {
            ValueHandler handler(result);
            // quick_call_text gives back plain text, not an optional, because a quick call has an
            // id and so is owed a reply. For the same reason the reply_text result can be
            // dereferenced without a check.
            EXPECT_EQ(protocol::quick_call_text(*call, handler, caller), *protocol::reply_text(parse(text), handler, caller))
                << text;
        }
        // ValueHandler ignores the name and arguments, so the comparisons above would pass even if
        // the quick reader passed on wrong ones. Two recorders, one per path, compare what the
        // tool was really given.
        RecordingHandler direct, parsed;
        (void)protocol::quick_call_text(*call, direct, caller);
        (void)protocol::reply_text(parse(text), parsed, caller);
        EXPECT_EQ(direct.calls, parsed.calls) << text;
        // Equal records alone would also hold if neither path had called the tool.
        EXPECT_EQ(direct.calls.size(), 1u) << text;
    }
    for (const auto& text : left) EXPECT_FALSE(protocol::read_quick_call(text).has_value()) << text;
}

TEST(McpProtocol, InitializeNegotiatesTheVersion) {
    // A supported version the client names is returned as it is. A missing, unknown or non-string
    // one gets 2025-06-18: "2030-01-01" and the number 20250326 both end there.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({})", "2025-06-18"},
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2030-01-01"})", "2025-06-18"},
        {R"({"protocolVersion":20250326})", "2025-06-18"},
    };
    for (const auto& [params, version] : cases) {
        Json result = protocol::initialize_result(parse(params));
        EXPECT_EQ(result["protocolVersion"], version) << params;
        EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{"listChanged":false}})");
        EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"corvexa","version":"3.7.0"})");
        EXPECT_TRUE(result["instructions"].get<std::string>().starts_with("Corvexa manages projects"));
    }
}

// Checks the members of every entry first, then the list of names, then single schemas by
// position. Those positions depend on the order: 3 is command_add, 4 command_update, 6
// command_start, 11 wait_for_subagents and 16 report_result, so a tool inserted in the middle
// shifts the later checks.
TEST(McpCatalogue, SeventeenToolsInOrderWithTheirSchemas) {
    auto list = tools::tool_list();
    std::vector<std::string> names;
    for (const auto& entry : list) {
        names.push_back(entry["name"]);
        std::vector<std::string> keys;
        // Keys are gathered in the order they are iterated and compared as a vector, so a changed
        // member order fails as well as a missing member.
        for (const auto& [key, value] : entry.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
        std::vector<std::string> schema_keys;
        for (const auto& [key, value] : entry["inputSchema"].items()) schema_keys.push_back(key);
        EXPECT_EQ(schema_keys, (std::vector<std::string>{"type", "properties", "required", "additionalProperties"}));
        EXPECT_EQ(entry["inputSchema"]["additionalProperties"], false);
        const auto& properties = entry["inputSchema"]["properties"];
        bool has_project = properties.contains("projectId");
        // Where a tool takes projectId it comes first and is not required, which fits
        // project_id_arg falling back to the session's own project.
        if (has_project) {
            EXPECT_EQ(properties.begin().key(), "projectId") << names.back();
            for (const auto& required : entry["inputSchema"]["required"]) EXPECT_NE(required, "projectId");
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"whoami", "project_list", "project_register", "command_add",
                                                "command_update", "command_remove", "command_start", "command_stop",
                                                "session_list", "spawn_subagent", "list_subagents",
                                                "wait_for_subagents", "subagent_status", "read_subagent_output",
                                                "send_to_subagent", "stop_subagent", "report_result"}));
    std::set<std::string> with_project;
    for (const auto& entry : list) {
        if (entry["inputSchema"]["properties"].contains("projectId")) with_project.insert(entry["name"]);
    }
    // Sets, unlike the vector of names above, so only membership matters here, not order.
    EXPECT_EQ(with_project, (std::set<std::string>{"command_add", "command_update", "command_remove", "command_start",
                                                    "command_stop", "session_list"}));
    // A tool without arguments still writes its empty properties and required members instead of
    // leaving them out.
    EXPECT_EQ(list[0]["inputSchema"].dump(),
              R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
    EXPECT_EQ(list[4]["inputSchema"]["properties"]["cwd"].dump(),
              R"({"type":["string","null"],"description":"null clears the working directory override."})");
    EXPECT_EQ(list[4]["inputSchema"]["properties"]["autoStart"].dump(), R"({"type":"boolean"})");
    EXPECT_EQ(list[11]["inputSchema"]["properties"]["timeoutSeconds"].dump(),
              R"({"type":"integer","minimum":1,"maximum":50,"description":"Max seconds to block (default 45)."})");
    EXPECT_EQ(list[3]["inputSchema"]["properties"]["env"].dump(),
              R"({"type":"object","additionalProperties":{"type":"string"},"description":"Extra environment variables."})");
    EXPECT_EQ(list[16]["inputSchema"]["properties"]["status"].dump(),
              R"({"type":"string","enum":["done","failed"],"description":"done (default) or failed."})");
    EXPECT_NE(list[6]["description"].get<std::string>().find("\u2014"), std::string::npos);
    EXPECT_NE(list[3]["description"].get<std::string>().find("\u2026"), std::string::npos);
    // Names are matched exactly: neither another case nor a trailing space is forgiven.
    EXPECT_TRUE(tools::is_known_tool("whoami"));
    EXPECT_FALSE(tools::is_known_tool("Whoami"));
    EXPECT_FALSE(tools::is_known_tool("whoami "));
}

// A reader has three outcomes: a value, an error naming the argument or, for the optional kinds,
// success holding nothing. Strings are not converted, so "8000" is no number and "true" no
// boolean.
TEST(McpArguments, ReadersWordTheirErrorsAlike) {
    Json args = parse(R"({"name":"  Web  ","blank":"   ","num":5,"maxBytes":8000,"frac":2.9,"neg":-1,
                          "str":"8000","flag":"true","on":true,"nil":null})");
    // The spaces around the name survive. Blankness is only a test for a missing value, as the
    // next line shows, and does not trim what is returned.
    EXPECT_EQ(*tools::string_arg(args, "name"), "  Web  ");
    EXPECT_EQ(tools::string_arg(args, "blank").error(), "Missing required argument 'blank'");
    EXPECT_EQ(tools::string_arg(args, "absent").error(), "Missing required argument 'absent'");
    EXPECT_EQ(tools::string_arg(args, "num").error(), "Argument 'num' must be a string");
    // The outer result is a success and the optional inside it is empty: absence is no error for
    // this reader, unlike string_arg.
    EXPECT_EQ(*tools::u64_arg(args, "absent"), std::nullopt);
    EXPECT_EQ(*tools::u64_arg(args, "maxBytes"), 8000u);
    // A fraction is cut, not rounded or refused: 2.9 gives 2.
    EXPECT_EQ(*tools::u64_arg(args, "frac"), 2u);
    EXPECT_EQ(tools::u64_arg(args, "neg").error(), "Argument 'neg' must be a non-negative integer");
    EXPECT_EQ(tools::u64_arg(args, "str").error(), "Argument 'str' must be a non-negative integer");
    EXPECT_EQ(*tools::bool_arg(args, "nil"), std::nullopt);
    EXPECT_EQ(*tools::bool_arg(args, "on"), true);
    EXPECT_EQ(tools::bool_arg(args, "flag").error(), "Argument 'flag' must be a boolean");

    Caller session{Caller::Session{.session_id = "s1", .project_id = "p1", .is_subagent = false}};
    Caller outside = Caller::external(std::nullopt, std::nullopt);
    // An empty projectId counts as not given, so the session's p1 is used.
    EXPECT_EQ(*tools::project_id_arg(parse(R"({"projectId":""})"), session), "p1");
    EXPECT_EQ(*tools::project_id_arg(parse(R"({"projectId":" p2 "})"), session), " p2 ");
    // A value of the wrong type is an error even though the session could supply a project; the
    // fallback covers only a missing or empty value.
    EXPECT_EQ(tools::project_id_arg(parse(R"({"projectId":12})"), session).error(),
              "Argument 'projectId' must be a string");
    EXPECT_EQ(tools::project_id_arg(Json::object(), outside).error(),
              "projectId is required when calling from outside a Corvexa session. Use project_list to find it.");
}

// A summary has no error outcome: a missing or mistyped argument leaves its place empty, so
// {"path":5} gives "Register project " with the space kept. Tools without a wording of their own
// show their name, followed by the id for stop_subagent.
TEST(McpArguments, SummariesNameTheCall) {
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {"command_add", R"({})", "Add command '': "},
        {"command_add", R"({"name":"Web","command":"npm run dev"})", "Add command 'Web': npm run dev"},
        {"command_start", R"({"commandId":"c1"})", "Start command c1"},
        {"project_register", R"({"path":5})", "Register project "},
        {"stop_subagent", R"({"id":"abc"})", "stop_subagent abc"},
        {"stop_subagent", R"({})", "stop_subagent "},
        {"report_result", R"({"status":"done"})", "Report result (done)"},
        {"whoami", R"({"x":"y"})", "whoami"},
        {"wait_for_subagents", R"({"ids":["a"]})", "wait_for_subagents"},
    };
    for (const auto& [tool, args, summary] : cases) EXPECT_EQ(tools::call_summary(tool, parse(args)), summary) << tool;
}

TEST(McpWhoami, OutsideCallerGetsItsPidAndTheNote) {
    // Left as constructed, with nothing filled in, which is enough for describing an external
    // caller.
    tools::ToolServices services;
    auto answer = tools::whoami(services, Caller::external(1234, std::string("0123456789abcdef")));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["caller"], "external");
    EXPECT_EQ((*answer)["clientPid"], 1234);
    // Searches the whole written answer, so the caller's key may not appear under any member.
    EXPECT_EQ(answer->dump().find("0123456789abcdef"), std::string::npos);
    auto anonymous = tools::whoami(services, Caller::external(std::nullopt, std::nullopt));
    EXPECT_TRUE((*anonymous)["clientPid"].is_null());
    // An external caller has no session, and the member is left out rather than written as null.
    EXPECT_FALSE(anonymous->contains("sessionId"));
}

}  // namespace
