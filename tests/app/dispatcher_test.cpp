/*
 * Checks a command table from registration to answer: lambdas are registered under names,
 * invocations are sent to them, and the JSON value or the exact error text is compared. Most tests
 * use the fixture's call(), which dispatches directly and blocks on an Answer. The not-found and
 * closed-table tests install a separate Dispatcher into the host, since the host's routing is part
 * of what they check. Commands are registered before they are called, and many bodies capture test
 * locals by reference, so a test has to collect its answers before it returns. The end of the file
 * covers blocking jobs, the loop over ids and a name registered twice, without the fixture.
 */
#include "app/dispatcher.h"
#include "app/bulk.h"
#include "app/repeated_keys.h"
#include "model/agent_records.h"
#include "model/image_records.h"
#include "model/skill_records.h"

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace corvexa::app {
namespace {

using testing::Answer;
using testing::TestApp;

// Shared object found by its type. Its default of 7 comes back in the answer "7:x", which shows
// that the body received the managed instance.
struct Store {
    int value = 7;
};

// One table row. An empty `bytes` sends `args` as a JSON payload, and `expected` holds either a
// value or an error, so one comparison covers both outcomes.
struct Case {
    const char* name;
    json args;
    std::optional<std::string> bytes;
    Result<json> expected;
};

// The `dispatcher` member is never installed into the app's host, so call() sees only what the
// running test registered on it.
class DispatcherTest : public ::testing::Test {
protected:
    // Dispatches one call directly (no host routing) and waits for its answer.
    Result<json> call(const std::string& command, json args, std::optional<std::string> bytes = std::nullopt) {
        // Local to this call, so the function must not return before get() has the answer.
        Answer answer;
        Invocation inv = testing::invocation(command, std::move(args), answer.reply(), std::move(bytes));
        // True means that the name was found, not that the command succeeded: argument errors also
        // return true and arrive through the answer. EXPECT is used because the ASSERT macros need
        // a function that returns void.
        EXPECT_TRUE(dispatcher.dispatch(app.handle, inv));
        return answer.get();
    }

    TestApp app;
    Dispatcher dispatcher;
};

// Arguments are checked in the order of registration and the first bad one decides the error: with
// nothing given, the text is about `text`, although `key` and `algorithm` are absent too.
TEST_F(DispatcherTest, RequiredArgumentsAreTakenInOrderWithExactTexts) {
    // The body returns its parameters as an array, so a value bound to the wrong parameter would
    // show up at the wrong position.
    dispatcher.sync(
        "text_hmac",
        [](std::string text, std::string key, std::string algorithm) { return json::array({text, key, algorithm}); },
        arg<std::string>("text"), arg<std::string>("key"), arg<std::string>("algorithm"));

    const std::string missing_key =
        "invalid args `key` for command `text_hmac`: command text_hmac missing required key key";
    const std::string missing_text =
        "invalid args `text` for command `text_hmac`: command text_hmac missing required key text";
    // A payload that is not an object counts as having no keys, while a bytes payload has its own
    // message. A key that is present with null is not missing: for a required text it is a type
    // error. Keys the command does not know are ignored, and "Text" is such a key, so `text` is
    // then reported as missing.
    const std::vector<Case> cases = {
        {"all present", {{"text", "a"}, {"key", "k"}, {"algorithm", "sha256"}}, {}, json::array({"a", "k", "sha256"})},
        {"extra keys ignored", {{"text", "a"}, {"key", "k"}, {"algorithm", "x"}, {"other", 1}}, {},
         json::array({"a", "k", "x"})},
        {"key missing", {{"text", "a"}, {"algorithm", "sha256"}}, {}, fail(missing_key)},
        {"no arguments", json::object(), {}, fail(missing_text)},
        {"array payload counts as absent", json::array({"a", "k", "sha256"}), {}, fail(missing_text)},
        {"single value payload", json("a"), {}, fail(missing_text)},
        {"null payload", json(nullptr), {}, fail(missing_text)},
        {"bytes payload", json::object(), std::string("\x01\x02"),
         fail("invalid args `text` for command `text_hmac`: command text_hmac expected a value for key text but "
              "the IPC call used a bytes payload")},
        {"wrong type", {{"text", 1}, {"key", "k"}, {"algorithm", "a"}}, {},
         fail("invalid args `text` for command `text_hmac`: invalid type: integer `1`, expected a string")},
        {"null for a required text", {{"text", "a"}, {"key", nullptr}, {"algorithm", "a"}}, {},
         fail("invalid args `key` for command `text_hmac`: invalid type: null, expected a string")},
        {"wrong key case is absent", {{"Text", "a"}, {"key", "k"}, {"algorithm", "a"}}, {}, fail(missing_text)},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure, as the same expectation line serves all rows.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("text_hmac", c.args, c.bytes), c.expected);
    }
}

// A missing key and an explicit null both reach the body as an empty optional. A value of the
// wrong type is still refused and not treated as absent.
TEST_F(DispatcherTest, NullAndAbsentOptionalArgumentsAreTheSame) {
    // The answer is only the name, so what arrived as `nameserver` has to be recorded here.
    std::vector<std::optional<std::string>> seen;
    dispatcher.sync(
        "dns_lookup",
        [&](std::string name, std::optional<std::string> nameserver) {
            seen.push_back(nameserver);
            return name;
        },
        arg<std::string>("name"), opt<std::string>("nameserver"));

    EXPECT_EQ(call("dns_lookup", {{"name", "a.example"}}), json("a.example"));
    EXPECT_EQ(call("dns_lookup", {{"name", "a.example"}, {"nameserver", nullptr}}), json("a.example"));
    EXPECT_EQ(call("dns_lookup", {{"name", "a.example"}, {"nameserver", "192.0.2.1"}}), json("a.example"));
    EXPECT_EQ(call("dns_lookup", {{"name", "a.example"}, {"nameserver", 5}}),
              Result<json>(fail("invalid args `nameserver` for command `dns_lookup`: invalid type: integer `5`, "
                                "expected a string")));
    // Four calls but three entries: the one with 5 failed while its arguments were read, so the
    // body did not run. This is an ASSERT because the lines below index into the vector.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::nullopt);
    EXPECT_EQ(seen[1], std::nullopt);
    EXPECT_EQ(seen[2], std::optional<std::string>("192.0.2.1"));
}

// Two kinds of refusal are told apart: an integer outside the range is an "invalid value", and
// anything that is not an integer is an "invalid type".
TEST_F(DispatcherTest, UnsignedArgumentsAreCheckedByWidth) {
    dispatcher.sync("take_u8", [](std::uint8_t v) { return v; }, arg<std::uint8_t>("count"));
    dispatcher.sync("take_u16", [](std::uint16_t v) { return v; }, arg<std::uint16_t>("port"));
    dispatcher.sync("take_u32", [](std::uint32_t v) { return v; }, arg<std::uint32_t>("maxDim"));
    dispatcher.sync("take_u64", [](std::uint64_t v) { return v; }, arg<std::uint64_t>("bytes"));

    // Unlike Case, the command and the key change from row to row, because each width has its own
    // command.
    struct Row {
        const char* command;
        const char* key;
        json value;
        Result<json> expected;
    };
    // Takes the key before the command, the reverse of the first two columns of a row. All three
    // are plain strings, so swapping them would compile.
    auto bad = [](const char* key, const char* command, const char* reason) {
        return Result<json>(fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)));
    };
    // Each limit is tried from both sides: 255 fits u8 and 256 does not, 65535 fits u16 and 65536
    // does not. 80.0 is refused although it is a whole number, since its JSON type is floating
    // point, and the string "5" is not converted. -1 is an integer, so for u64 it fails by value
    // and not by type.
    const std::vector<Row> rows = {
        {"take_u8", "count", 255, json(255)},
        {"take_u8", "count", 256, bad("count", "take_u8", "invalid value: integer `256`, expected u8")},
        {"take_u16", "port", 65535, json(65535)},
        {"take_u16", "port", 65536, bad("port", "take_u16", "invalid value: integer `65536`, expected u16")},
        {"take_u16", "port", 80.5, bad("port", "take_u16", "invalid type: floating point `80.5`, expected u16")},
        {"take_u16", "port", 80.0, bad("port", "take_u16", "invalid type: floating point `80.0`, expected u16")},
        {"take_u32", "maxDim", 4294967295u, json(4294967295u)},
        {"take_u32", "maxDim", 4294967296u,
         bad("maxDim", "take_u32", "invalid value: integer `4294967296`, expected u32")},
        {"take_u32", "maxDim", "5", bad("maxDim", "take_u32", "invalid type: string \"5\", expected u32")},
        {"take_u64", "bytes", -1, bad("bytes", "take_u64", "invalid value: integer `-1`, expected u64")},
        {"take_u64", "bytes", 1.5, bad("bytes", "take_u64", "invalid type: floating point `1.5`, expected u64")},
        {"take_u64", "bytes", 0, json(0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}", row.command, row.value.dump()));
        // The JSON library reads a list of pairs that start with a string as an object, so
        // {{"count", 255}} is sent as {"count": 255}.
        EXPECT_EQ(call(row.command, {{row.key, row.value}}), row.expected);
    }
}

// Faults inside a record or enum are reported under the name of the argument that holds them, so a
// missing `height` is an error of `crop`.
TEST_F(DispatcherTest, RecordAndEnumArgumentsFollowTheRecordRulesAndRecordsAreAnsweredByTheirMapping) {
    dispatcher.sync(
        "attachment_save",
        [](model::AttachmentStorage storage, std::optional<model::CropRect> crop) {
            // Puts both arguments into one answer: the first element is true for `project` and
            // false for `appData`, the second is the encoded crop or null when none was given.
            return json::array({storage == model::AttachmentStorage::Project, crop ? model::encode(*crop) : json()});
        },
        arg<model::AttachmentStorage>("storage"), opt<model::CropRect>("crop"));
    // The body returns the record itself and not JSON, so the dispatcher has to apply the record's
    // mapping to the result.
    dispatcher.sync("crop_echo", [](model::CropRect crop) { return crop; }, arg<model::CropRect>("crop"));

    auto bad = [](const char* key, const char* reason) {
        return Result<json>(fail(fmt::format("invalid args `{}` for command `attachment_save`: {}", key, reason)));
    };
    // An enum may be written as its name or as a map with that name as the only key: {"appData":
    // null} selects the same variant as "appData". Names are matched by case, and a map with two
    // keys is refused even though both are valid names.
    const std::vector<Case> cases = {
        {"enum as string", {{"storage", "project"}}, {}, json::array({true, nullptr})},
        {"enum as one-key map", {{"storage", {{"appData", nullptr}}}}, {}, json::array({false, nullptr})},
        {"enum wrong case", {{"storage", "AppData"}}, {},
         bad("storage", "unknown variant `AppData`, expected `appData` or `project`")},
        {"enum map with two keys", {{"storage", {{"appData", nullptr}, {"project", nullptr}}}}, {},
         bad("storage", "invalid value: map, expected map with a single key")},
        {"enum of another type", {{"storage", 1}}, {}, bad("storage", "invalid type: integer `1`, expected string or map")},
        {"record missing a field", {{"storage", "project"}, {"crop", {{"x", 0}, {"y", 0}, {"width", 1}}}}, {},
         bad("crop", "missing field `height`")},
        {"record field out of range", {{"storage", "project"}, {"crop", {{"x", -1}, {"y", 0}, {"width", 1}, {"height", 1}}}},
         {}, bad("crop", "invalid value: integer `-1`, expected u32")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("attachment_save", c.args, c.bytes), c.expected);
    }
    // A record can also be given as an array in field order: [1, 2, 3, 4] is read as x 1, y 2,
    // width 3, height 4. The answer always has the object form.
    EXPECT_EQ(call("crop_echo", {{"crop", json::array({1, 2, 3, 4})}}),
              json({{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}));
}

// A call's text parsed as the hosts parse it: the arguments whose object names a key twice are
// noted, and an argument whose record names each key once is refused for it; every other record
// keeps the last value of a repeated key.
TEST_F(DispatcherTest, ARecordThatNamesEachKeyOnceRefusesARepeatedKey) {
    // FileStamp is the record that refuses repeats and CropRect the one that accepts them. The
    // crop in every row names x twice, so the rows that succeed also show that a repeat there does
    // no harm.
    dispatcher.sync(
        "stamps",
        [](model::FileStamp given, std::optional<model::FileStamp> expected, model::CropRect crop) {
            return json::array({model::encode(given), expected ? model::encode(*expected) : json(), model::encode(crop)});
        },
        arg<model::FileStamp>("given"), opt<model::FileStamp>("expectedStamp"), arg<model::CropRect>("crop"));
    // The call starts from text because a parsed JSON object holds one value per key, so a repeat
    // can be noticed only while parsing.
    auto text_call = [&](std::string_view text) {
        RepeatedKeyWatch watch;
        json parsed = json::parse(text, [&watch](int depth, json::parse_event_t event, json& value) {
            watch.observe(depth, event, value);
            // Returning true keeps the value. The callback only watches and must not change what
            // is parsed.
            return true;
        });
        Answer answer;
        Invocation inv = testing::invocation(parsed["cmd"].get<std::string>(), parsed["args"], answer.reply());
        // Has to be set before dispatch, as the parsed arguments no longer show that a key was
        // repeated.
        inv.repeated_keys = watch.take();
        EXPECT_TRUE(dispatcher.dispatch(app.handle, inv));
        return answer.get();
    };
    // x is first 1 and then 5. The last value counts, hence the 5 in the answer below.
    const std::string crop = R"("crop": {"x": 1, "y": 2, "width": 3, "height": 4, "x": 5})";
    const json crop_answer = {{"x", 5}, {"y", 2}, {"width", 3}, {"height", 4}};
    const json stamp = {{"mtimeMs", 1}, {"len", 2}};
    auto refused = [](const char* key, const char* field) {
        return Result<json>(fail(fmt::format("invalid args `{}` for command `stamps`: duplicate field `{}`", key, field)));
    };
    // `args` is text and not JSON, since building a JSON value would already drop the repeats.
    struct TextCase {
        const char* name;
        std::string args;
        Result<json> expected;
    };
    // The key named is the one whose second appearance comes first: in len, mtimeMs, mtimeMs, len
    // that is mtimeMs, although len was seen earlier. A repeat inside the nested "x" object does
    // not count against the stamp. When `given` itself appears twice, the later object is used, so
    // the answer has 1 and 2 and not 9 and 9.
    const std::vector<TextCase> cases = {
        {"each key once", R"("given": {"mtimeMs": 1, "len": 2}, "expectedStamp": {"mtimeMs": 1, "len": 2}, )" + crop,
         json::array({stamp, stamp, crop_answer})},
        {"an optional stamp naming len twice", R"("given": {"mtimeMs": 1, "len": 2}, "expectedStamp": {"mtimeMs": 1, "len": 1, "len": 2}, )" + crop,
         refused("expectedStamp", "len")},
        {"a required stamp naming mtimeMs twice", R"("given": {"mtimeMs": 1, "mtimeMs": 1, "len": 2}, )" + crop,
         refused("given", "mtimeMs")},
        {"the first key repeated is named", R"("given": {"len": 1, "mtimeMs": 1, "mtimeMs": 2, "len": 2}, )" + crop,
         refused("given", "mtimeMs")},
        {"a repeated key inside a value of the object is not the object's",
         R"("given": {"mtimeMs": 1, "len": 2, "x": {"a": 1, "a": 2}}, )" + crop, json::array({stamp, nullptr, crop_answer})},
        {"an argument given twice is the call's, not the stamp's",
         R"("given": {"mtimeMs": 9, "len": 9}, "given": {"mtimeMs": 1, "len": 2}, )" + crop,
         json::array({stamp, nullptr, crop_answer})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_call(R"({"id": 1, "cmd": "stamps", "args": {)" + c.args + "}}"), c.expected);
    }
    // A call that is not {"cmd", "args"} notes nothing.
    RepeatedKeyWatch watch;
    (void)json::parse(R"({"args": [{"given": {"len": 1, "len": 2}}], "x": {"args": {"given": {"len": 1, "len": 2}}}})",
                      [&watch](int depth, json::parse_event_t event, json& value) {
                          watch.observe(depth, event, value);
                          return true;
                      });
    // Neither stamp sits where an argument would: the first "args" is an array, and the second
    // lies one level too deep, under "x". Only the values of a top-level "args" object are
    // arguments.
    EXPECT_TRUE(watch.take().empty());
}

// Shared objects are resolved before the JSON arguments. The first call lacks both the store and
// `settings`, yet its error is about the store.
TEST_F(DispatcherTest, SharedObjectsComeFirstAndAMissingOneStopsTheCall) {
    // Shows whether the body was entered, which the error text alone would not prove.
    bool ran = false;
    dispatcher.sync(
        "mcp_set_settings",
        [&](std::shared_ptr<Store> store, std::string settings) {
            ran = true;
            return fmt::format("{}:{}", store->value, settings);
        },
        shared<Store>("store"), arg<std::string>("settings"));

    auto unregistered = call("mcp_set_settings", json::object());
    ASSERT_FALSE(unregistered);
    EXPECT_NE(unregistered.error().find("`store`"), std::string::npos) << unregistered.error();
    EXPECT_NE(unregistered.error().find("`mcp_set_settings`"), std::string::npos) << unregistered.error();
    EXPECT_NE(unregistered.error().find("never registered"), std::string::npos) << unregistered.error();
    EXPECT_FALSE(ran);

    // With the store managed, the same empty call gets one step further and now fails on
    // `settings`. Objects are looked up per call, so managing one after the command was registered
    // is enough.
    app.handle.manage(std::make_shared<Store>());
    EXPECT_EQ(call("mcp_set_settings", json::object()),
              Result<json>(fail("invalid args `settings` for command `mcp_set_settings`: command mcp_set_settings "
                                "missing required key settings")));
    EXPECT_EQ(call("mcp_set_settings", {{"settings", "x"}}), json("7:x"));
}

// A body without a value and a successful Result<void> both answer null. A failed Result passes
// its text on unchanged, and an exception is turned into an error that contains its message.
TEST_F(DispatcherTest, BodiesAnswerValuesNullErrorsAndUnsendableText) {
    dispatcher.sync("nothing", [] {});
    dispatcher.sync("ok_void", []() -> Result<void> { return {}; });
    dispatcher.sync("err_void", []() -> Result<void> { return fail("No process 'x'"); });
    dispatcher.sync("err_value", []() -> Result<std::vector<std::string>> { return fail("Unknown editor: vi"); });
    dispatcher.sync("value", [] { return std::vector<std::string>{"a", "b"}; });
    // The byte 0xff never occurs in UTF-8, so this value can be built but not written out as JSON.
    // The caller must get an error for it instead of a broken answer.
    dispatcher.sync("bad_text", [] { return json{{"name", std::string("\xff")}}; });
    dispatcher.sync("throws", []() -> json { throw std::runtime_error("boom"); });

    // The braces give a null payload here, which is fine for commands that declare no arguments.
    EXPECT_EQ(call("nothing", {}), json(nullptr));
    EXPECT_EQ(call("ok_void", {}), json(nullptr));
    EXPECT_EQ(call("err_void", {}), Result<json>(fail("No process 'x'")));
    EXPECT_EQ(call("err_value", {}), Result<json>(fail("Unknown editor: vi")));
    EXPECT_EQ(call("value", {}), json::array({"a", "b"}));
    auto bad = call("bad_text", {});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("JSON error: ")) << bad.error();
    auto thrown = call("throws", {});
    ASSERT_FALSE(thrown);
    EXPECT_NE(thrown.error().find("boom"), std::string::npos);
}

// Texts are moved from the call into the body and from the body into the answer; a text the body
// answers by reference is its own and stays whole.
TEST_F(DispatcherTest, TextsPassWholeAndATextAnsweredByReferenceIsLeftAsItWas) {
    dispatcher.sync(
        "echo", [](std::string text, std::optional<std::string> more) { return std::vector<std::string>{text, more.value_or("-")}; },
        arg<std::string>("text"), opt<std::string>("more"));
    dispatcher.sync("one", [](std::string text) -> Result<std::string> { return text; }, arg<std::string>("text"));
    std::string kept = "kept";
    // The return type is spelled out because a lambda without it would return a copy, and the case
    // of an answer by reference would not be tested.
    dispatcher.sync("kept", [&kept]() -> const std::string& { return kept; });

    // 3 << 20 is 3,145,728 characters, so a text cut short or emptied on the way would be noticed.
    const std::string large(3 << 20, 'x');
    EXPECT_EQ(call("echo", {{"text", large}, {"more", "é"}}), json::array({large, "é"}));
    // An empty text is a value and stays "". Only the absent `more` falls back to "-".
    EXPECT_EQ(call("echo", {{"text", ""}}), json::array({"", "-"}));
    EXPECT_EQ(call("one", {{"text", large}}), json(large));
    auto wrong = call("one", {{"text", 5}});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with("invalid args `text` for command `one`: ")) << wrong.error();
    EXPECT_EQ(call("kept", {}), json("kept"));
    // The second call is the real check: had the first answer moved the text out of `kept`, this
    // one would be empty.
    EXPECT_EQ(call("kept", {}), json("kept"));
    EXPECT_EQ(kept, "kept");
}

// For an async command the dispatch itself succeeds even when an argument is missing. The error
// follows through the reply, from another thread.
TEST_F(DispatcherTest, AsyncCommandRejectsAMissingArgumentFromItsTask) {
    dispatcher.async("qr_decode", [](std::string path) { return path; }, arg<std::string>("path"));
    Answer answer;
    Invocation inv = testing::invocation("qr_decode", json::object(), answer.reply());
    EXPECT_TRUE(dispatcher.dispatch(app.handle, inv));
    EXPECT_EQ(answer.get(), Result<json>(fail("invalid args `path` for command `qr_decode`: command qr_decode "
                                              "missing required key path")));
    // thread() gives the thread that answered, so this shows that the refusal was not sent from
    // inside dispatch().
    EXPECT_NE(answer.thread(), std::this_thread::get_id());
    EXPECT_EQ(dispatcher.answered("qr_decode"), Answered::Async);
}

// The slow call is dispatched first but cannot end until the second has been answered. If async
// bodies ran inside dispatch() or one after another, this test would hang.
TEST_F(DispatcherTest, TwoAsyncCallsCanBeAnsweredInReverseOrder) {
    std::latch second_done(1);
    dispatcher.async(
        "slow",
        [&](std::string name) {
            second_done.wait();
            return name;
        },
        arg<std::string>("name"));
    dispatcher.async(
        "fast",
        [&](std::string name) {
            return name;
        },
        arg<std::string>("name"));

    std::vector<std::string> order;
    std::mutex order_mutex;
    // Wraps an Answer's reply so that the text is recorded before the answer is passed on. Once
    // both get() calls have returned, `order` is complete and can be read without the lock.
    auto recording = [&](Answer& answer) {
        return Reply([&, inner = answer.reply()](Result<json> result) {
            {
                std::lock_guard lock(order_mutex);
                order.push_back(result ? result->get<std::string>() : result.error());
            }
            // The latch is released here and not in the body of "fast", because a finished body is
            // not yet an answer. As "second" is already recorded at this point, "first" can only
            // come after it.
            if (result && *result == "second") second_done.count_down();
            inner.answer(std::move(result));
        });
    };
    Answer first, second;
    Invocation slow = testing::invocation("slow", {{"name", "first"}}, recording(first));
    Invocation fast = testing::invocation("fast", {{"name", "second"}}, recording(second));
    ASSERT_TRUE(dispatcher.dispatch(app.handle, slow));
    ASSERT_TRUE(dispatcher.dispatch(app.handle, fast));
    EXPECT_EQ(first.get(), json("first"));
    EXPECT_EQ(second.get(), json("second"));
    EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

TEST_F(DispatcherTest, NamesMatchExactlyAndUnknownOnesReachTheHostsNotFound) {
    dispatcher.sync("jq_eval", [] { return 1; });
    // The host takes a shared pointer, which the fixture's plain member cannot provide, so a
    // second table with the same command is used for calls through the host.
    auto shared_dispatcher = std::make_shared<Dispatcher>();
    shared_dispatcher->sync("jq_eval", [] { return 1; });
    install_dispatcher(*app.host, shared_dispatcher);

    Invocation unknown = testing::invocation("JQ_EVAL", json::object(), Reply());
    // False leaves the call to whoever dispatched it; the not-found text below comes from the
    // host. No answer is expected here, so an empty Reply is enough.
    EXPECT_FALSE(dispatcher.dispatch(app.handle, unknown));
    EXPECT_EQ(app.call("jq_eval"), json(1));
    EXPECT_EQ(app.call("JQ_EVAL"), Result<json>(fail("Command JQ_EVAL not found")));
    // Names are not trimmed: the space at the end of the name is kept, which gives two spaces
    // before "not found".
    EXPECT_EQ(app.call("jq_eval "), Result<json>(fail("Command jq_eval  not found")));
    EXPECT_EQ(app.call("never_registered"), Result<json>(fail("Command never_registered not found")));
}

TEST_F(DispatcherTest, CallsWaitWhileTheTableIsClosed) {
    auto shared_dispatcher = std::make_shared<Dispatcher>();
    shared_dispatcher->sync("ping", [] { return "pong"; });
    // Closed before it is installed, so the call cannot get through in between.
    shared_dispatcher->close();
    install_dispatcher(*app.host, shared_dispatcher);

    Answer answer;
    app.host->submit(testing::invocation("ping", json::object(), answer.reply()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a bound for "not yet", not a synchronisation
    // A slow machine cannot make this fail wrongly, since a call that has not been handled yet is
    // also unanswered. The pause only gives a wrong early answer time to appear.
    EXPECT_FALSE(answer.answered());
    // Opening the table must release the call that is already waiting; it is not submitted again.
    shared_dispatcher->open();
    EXPECT_EQ(answer.get(), json("pong"));
}

// The job's own result is passed through. An exception becomes an error that starts with the given
// operation name and contains the exception's text.
TEST(BlockingWork, AFailedJobNamesTheOperation) {
    auto ok = run_blocking_io("install", []() -> Result<int> { return 3; });
    EXPECT_EQ(ok, Result<int>(3));
    auto failed = run_blocking_io("install preview", []() -> Result<int> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("io: install preview did not finish: ")) << failed.error();
    EXPECT_NE(failed.error().find("boom"), std::string::npos);
}

}  // namespace
}  // namespace corvexa::app

namespace corvexa::app {
namespace {

// Every id gets its own outcome, at the same position as in the input. A failure is stored in its
// slot and the loop goes on.
TEST(BulkRule, EveryIdInOrderDuplicatesTwiceFailuresDoNotStop) {
    std::vector<std::string> seen;
    auto outcomes = for_each_id({"a", "missing", "b", "a"}, [&](const std::string& id) -> Result<int> {
        seen.push_back(id);
        if (id == "missing") return fail("not-found: unknown install missing");
        // Answers the running count of visits, so the two "a" entries give 1 and 4. Equal numbers
        // would mean that the second visit reused the first result.
        return static_cast<int>(seen.size());
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "missing", "b", "a"}));
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].id, "a");
    EXPECT_EQ(outcomes[0].outcome, Result<int>(1));
    EXPECT_EQ(outcomes[1].outcome, Result<int>(fail("not-found: unknown install missing")));
    EXPECT_EQ(outcomes[2].outcome, Result<int>(3));
    EXPECT_EQ(outcomes[3].id, "a");
    EXPECT_EQ(outcomes[3].outcome, Result<int>(4));
    EXPECT_TRUE(for_each_id({}, [](const std::string&) -> Result<int> { return 0; }).empty());
}

}  // namespace
}  // namespace corvexa::app

namespace corvexa::app {
namespace {

TEST(DispatcherDeathTest, ANameRegisteredTwiceEndsTheProgram) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which matters when earlier tests may have left threads behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so the exit does not end the test run. The pattern is
    // matched against what the child writes to stderr.
    EXPECT_DEATH(
        {
            Dispatcher dispatcher;
            dispatcher.sync("ping", [] { return 1; });
            dispatcher.sync("ping", [] { return 2; });
        },
        "command ping registered twice");
}

}  // namespace
}  // namespace corvexa::app
