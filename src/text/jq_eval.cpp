#include "text/jq_eval.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "model/json.h"
#include "text/jq_json.h"

extern "C" {
#include <jq.h>
#include <jv.h>
}

namespace corvexa::text {

namespace {

constexpr std::size_t kMaxDepth = 128;

// Owns one jv; libjq's values are reference counted and every call consumes its arguments.
class Value {
public:
    explicit Value(jv value) : m_value(value) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() { jv_free(m_value); }
    [[nodiscard]] jv copy() const { return jv_copy(m_value); }
    // For libjq's reading calls, which borrow their argument (jv_get_kind, jv_string_value).
    [[nodiscard]] jv borrow() const { return m_value; }
    [[nodiscard]] jv_kind kind() const { return jv_get_kind(m_value); }
    [[nodiscard]] bool has_message() const { return kind() == JV_KIND_INVALID && jv_invalid_has_msg(copy()); }
    [[nodiscard]] jv message() const { return jv_invalid_get_msg(copy()); }
    jv release() { return std::exchange(m_value, jv_invalid()); }

private:
    jv m_value;
};

struct CompileMessages {
    bool only_undefined = true;
    std::size_t count = 0;
};

void collect_message(void* data, jv message) {
    auto* messages = static_cast<CompileMessages*>(data);
    Value owned(message);
    if (owned.kind() != JV_KIND_STRING) return;
    const std::string_view text = jv_string_value(owned.borrow());
    // The closing summary ("jq: 1 compile error") is not an error of its own.
    if (text.find("compile error") != std::string_view::npos && text.find("error:") == std::string_view::npos) return;
    ++messages->count;
    if (text.find(" is not defined") == std::string_view::npos) messages->only_undefined = false;
}

std::size_t nesting_depth(std::string_view compact) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none.
std::size_t utf8_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(0);
    const auto in = [&](std::size_t i, unsigned low, unsigned high) { return byte(i) >= low && byte(i) <= high; };
    if (lead >= 0xc2 && lead <= 0xdf) return in(1, 0x80, 0xbf) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        const unsigned low = lead == 0xe0 ? 0xa0 : 0x80, high = lead == 0xed ? 0x9f : 0xbf;
        return in(1, low, high) && in(2, 0x80, 0xbf) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const unsigned low = lead == 0xf0 ? 0x90 : 0x80, high = lead == 0xf4 ? 0x8f : 0xbf;
        return in(1, low, high) && in(2, 0x80, 0xbf) && in(3, 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
}

// Copies the string token at the start of `text` as the JSON library renders it; its length, or 0
// when the token is one this pass does not render exactly as the library does.
std::size_t append_string(std::string& out, std::string_view text) {
    std::size_t i = 1;
    std::size_t run = 0;  // start of the bytes not yet copied
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            out.append(text.substr(run, i + 1 - run));
            return i + 1;
        }
        if (c < 0x20) return 0;
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence(text.substr(i));
            if (length == 0) return 0;
            i += length;
            continue;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return 0;
        const char e = text[i + 1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
            i += 2;
            continue;
        }
        // jq writes the other control characters as \u00xx, as the library does, and DEL as \u007f,
        // which the library writes as it is.
        if (e != 'u' || i + 6 > text.size()) return 0;
        const std::string_view code = text.substr(i + 2, 4);
        if (code == "007f") {
            out.append(text.substr(run, i - run));
            out.push_back('\x7f');
            i += 6;
            run = i;
            continue;
        }
        const bool control = code.starts_with("000") || code.starts_with("001");
        const char last = code[3];
        const bool lower_hex = (last >= '0' && last <= '9') || (last >= 'a' && last <= 'f');
        if (!control || !lower_hex || code == "0008" || code == "0009" || code == "000a" || code == "000c" ||
            code == "000d")
            return 0;
        i += 6;
    }
    return 0;
}

// Appends the number token at the start of `text` as the JSON library renders the value it reads
// from it (integers that fit 64 bits as they are, every other number as a double); its length, or
// 0 when it is not a JSON number or not one this pass renders.
std::size_t append_number(std::string& out, std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - from;
    };
    if (i < text.size() && text[i] == '-') ++i;
    const std::size_t whole = i;
    const std::size_t integer_digits = digits();
    if (integer_digits == 0 || (integer_digits > 1 && text[whole] == '0')) return 0;
    bool integer = true;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) return 0;
        integer = false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return 0;
        integer = false;
    }
    const char* const first = text.data();
    const char* const last = text.data() + i;
    if (integer) {
        if (text[0] == '-') {
            std::int64_t value = 0;
            if (const auto [ptr, error] = std::from_chars(first, last, value); error == std::errc() && ptr == last) {
                fmt::format_to(std::back_inserter(out), "{}", value);
                return i;
            }
        } else {
            std::uint64_t value = 0;
            if (const auto [ptr, error] = std::from_chars(first, last, value); error == std::errc() && ptr == last) {
                out.append(first, last);
                return i;
            }
        }
    }
    double value = 0;
    const auto [ptr, error] = std::from_chars(first, last, value);
    if (error != std::errc() || ptr != last) return 0;
    out += model::Json(value).dump();
    return i;
}

// The pretty rendering of compact JSON text (no white space between tokens), exactly as parsing it
// with the JSON library and dumping it with two spaces would give, in one pass; none for any text
// this pass does not take (white space, 128 levels of nesting, text that is not JSON), which the
// library then renders. jq's compact output is always taken; the round trip through the library's
// values costs more than jq's own reading and printing of a large document.
std::optional<std::string> pretty_compact(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    // What each open container is, and whether a member's key is expected next.
    std::string open;
    bool expect_value = true;  // otherwise a separator or a closing bracket
    bool expect_key = false;
    const auto newline = [&](std::size_t depth) {
        out.push_back('\n');
        out.append(depth * 2, ' ');
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (expect_value) {
            if (c == '{' || c == '[') {
                const char close = c == '{' ? '}' : ']';
                if (open.size() + 1 >= kMaxDepth) return std::nullopt;
                if (i + 1 < text.size() && text[i + 1] == close) {
                    out.push_back(c), out.push_back(close);
                    i += 2;
                    expect_value = false;
                } else {
                    open.push_back(c);
                    out.push_back(c);
                    newline(open.size());
                    ++i;
                    expect_key = c == '{';
                }
            } else if (c == '"') {
                const std::size_t length = append_string(out, text.substr(i));
                if (length == 0) return std::nullopt;
                i += length;
                if (expect_key) {
                    if (i >= text.size() || text[i] != ':') return std::nullopt;
                    out += ": ";
                    ++i;
                    expect_key = false;
                } else {
                    expect_value = false;
                }
            } else if (expect_key) {
                return std::nullopt;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                const std::size_t length = append_number(out, text.substr(i));
                if (length == 0) return std::nullopt;
                i += length;
                expect_value = false;
            } else {
                const std::string_view rest = text.substr(i);
                const std::size_t length = rest.starts_with("true") || rest.starts_with("null") ? 4
                                           : rest.starts_with("false")                         ? 5
                                                                                               : 0;
                if (length == 0) return std::nullopt;
                out.append(rest.substr(0, length));
                i += length;
                expect_value = false;
            }
            continue;
        }
        if (open.empty()) return std::nullopt;  // something after the top-level value
        if (c == ',') {
            out.push_back(',');
            newline(open.size());
            expect_value = true;
            expect_key = open.back() == '{';
        } else if (c == (open.back() == '{' ? '}' : ']')) {
            open.pop_back();
            newline(open.size());
            out.push_back(c);
        } else {
            return std::nullopt;
        }
        ++i;
    }
    if (expect_value || !open.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::string pretty_json(std::string_view compact) {
    if (auto rendered = pretty_compact(compact)) return std::move(*rendered);
    if (nesting_depth(compact) >= kMaxDepth) return std::string(compact);
    auto parsed = model::Json::parse(compact, nullptr, false);
    if (parsed.is_discarded()) return std::string(compact);
    return parsed.dump(2, ' ', false, model::Json::error_handler_t::replace);
}

namespace {

using JqState = std::unique_ptr<jq_state, void (*)(jq_state*)>;

void discard_message(void*, jv message) { jv_free(message); }

// libjq hands over its own runtime errors and a value raised by `error` alike, as the error's value.
// The program is compiled under definitions of `error` that first pass the raised value to the debug
// callback with a mark, then raise it unchanged (so `try … catch` still sees the value itself); an
// error whose value is the last one so marked is the program's own. One line, so `$__loc__` keeps
// the program's line numbers.
constexpr std::string_view kMarkingPrelude =
    R"(def _raise_marked(v): error(v); )"
    R"(def error(f): f as $v | ["\u0000raised", $v] | debug | _raise_marked($v); )"
    R"(def error: error(.); )";

// A `label` of the program catches every error on its way out and raises it again with the
// program's `error` once it has compared it with its own break value (an object holding only
// "__jq", which no program can name); that comparison is marked too, so that the raise after it
// passes the error on as it was, the interpreter's or the program's. It makes every `==` of the
// program a little slower, so it is compiled in only where the program's text names a label (the
// labels of the built-in definitions use the built-in `error`, which marks nothing).
constexpr std::string_view kLabelPrelude =
    R"(def _unmarked_equal(a; b): _equal(a; b); )"
    R"(def _equal(a; b): b as $b | _unmarked_equal(a; $b) | if . then . elif ($b | type) != "object" then . )"
    R"(elif ($b | keys_unsorted) != ["__jq"] then . else ["\u0000label"] | debug | false end; )";

// What the debug callback has seen of the current run's raises.
struct Raised {
    std::optional<Value> value;    // the value last raised by `error`
    bool passing = false;          // a `label` is about to raise the error it caught again
};

void note_raised(void* data, jv message) {
    Value owned(message);
    if (owned.kind() != JV_KIND_ARRAY) return;
    const int length = jv_array_length(owned.copy());
    Value mark(jv_array_get(owned.copy(), 0));
    if (mark.kind() != JV_KIND_STRING) return;
    const std::string_view text(jv_string_value(mark.borrow()), static_cast<std::size_t>(jv_string_length_bytes(mark.copy())));
    auto& raised = *static_cast<Raised*>(data);
    if (length == 1 && text == std::string_view("\0label", 6)) {
        raised.passing = true;
        return;
    }
    if (length != 2 || text != std::string_view("\0raised", 7)) return;
    if (!std::exchange(raised.passing, false)) raised.value.emplace(jv_array_get(owned.copy(), 1));
}

// A program compiled once: libjq binds its whole library of definitions on every compile, which
// takes tens of milliseconds even for ".", while running a small program takes microseconds.
struct Compiled {
    std::string program;
    Result<JqState> state = fail("");
    Raised raised;
};

Result<JqState> compile_text(const std::string& text) {
    JqState jq(jq_init(), [](jq_state* state) { jq_teardown(&state); });
    if (!jq) return fail("jq error: cannot start the interpreter");
    CompileMessages messages;
    jq_set_error_cb(jq.get(), collect_message, &messages);
    // No library folders: every import and include fails to load, and nothing of the user's home is read.
    jq_set_attr(jq.get(), jv_string("JQ_LIBRARY_PATH"), jv_array());
    const bool compiled = jq_compile(jq.get(), text.c_str());
    jq_set_error_cb(jq.get(), discard_message, nullptr);
    if (compiled) return jq;
    if (messages.count > 0 && messages.only_undefined) return fail("jq compile error: 1 error(s) in the program");
    return fail("jq syntax error: 1 error(s) in the program");
}

std::size_t skip_group(std::string_view text, std::size_t at, char close);

// From just after a string's opening quotation mark to just after its closing one (npos when it does
// not close); an interpolation `\(…)` inside it is an expression of its own.
std::size_t skip_string(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') return at + 1;
        if (c == '\\' && at + 1 < text.size() && text[at + 1] == '(') {
            at = skip_group(text, at + 2, ')');
            if (at == std::string_view::npos) return at;
            continue;
        }
        at += c == '\\' ? 2 : 1;
    }
    return std::string_view::npos;
}

// From `at` to just after the first `close` outside strings, comments and brackets (npos when a
// bracket closes that was not opened there, or the text ends first).
std::size_t skip_group(std::string_view text, std::size_t at, char close) {
    int depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            at = skip_string(text, at + 1);
            if (at == std::string_view::npos) return at;
            continue;
        }
        if (c == '#') {
            at = text.find('\n', at);
            if (at == std::string_view::npos) return at;
            continue;
        }
        if (depth == 0 && c == close) return at + 1;
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
            if (depth == 0) return std::string_view::npos;
            --depth;
        }
        ++at;
    }
    return std::string_view::npos;
}

// Where definitions may start in a program: after its module directive, which must come first.
std::size_t definitions_start(std::string_view program) {
    std::size_t at = 0;
    while (at < program.size()) {
        const char c = program[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++at;
        } else if (c == '#') {
            at = program.find('\n', at);
            if (at == std::string_view::npos) return 0;
        } else {
            break;
        }
    }
    static constexpr std::string_view kModule = "module";
    if (program.substr(at, kModule.size()) != kModule) return 0;
    at += kModule.size();
    if (at < program.size()) {
        const char next = program[at];
        if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') || next == '_' || next == ':')
            return 0;
    }
    const std::size_t end = skip_group(program, at, ';');
    return end == std::string_view::npos ? 0 : end;
}

// A program that cannot stand after definitions (an empty one) is compiled as it is; its errors are
// then all the interpreter's texts.
Result<JqState> compile(const std::string& program) {
    const std::size_t start = definitions_start(program);
    std::string prelude(kMarkingPrelude);
    if (program.find("label") != std::string::npos) prelude += kLabelPrelude;
    auto marked = compile_text(program.substr(0, start) + prelude + program.substr(start));
    if (marked) return marked;
    auto plain = compile_text(program);
    return plain ? std::move(plain) : std::move(marked);
}

// The interpreter's text for an error: a value raised by `error` as its compact JSON text (a string
// with its quotation marks), the interpreter's own errors as the text they carry.
std::string error_text(Value message, const Raised& raised) {
    if (message.kind() == JV_KIND_STRING &&
        !(raised.value && jv_equal(raised.value->copy(), message.copy()))) {
        return std::string(jv_string_value(message.borrow()),
                           static_cast<std::size_t>(jv_string_length_bytes(message.copy())));
    }
    return compact_text(message.release());
}

// The document of this thread's last evaluation, while `jq_eval_keeping_document` keeps it.
thread_local std::optional<Value> t_kept_document;
thread_local JqCodec t_codec = JqCodec::Own;

}  // namespace

void set_jq_codec(JqCodec codec) { t_codec = codec; }

void release_jq_document() { t_kept_document.reset(); }

Result<std::vector<std::string>> jq_eval_unbounded(std::string_view program, std::string_view input) {
    auto result = jq_eval_keeping_document(program, input);
    release_jq_document();
    return result;
}

Result<std::vector<std::string>> jq_eval_keeping_document(std::string_view program, std::string_view input) {
    release_jq_document();
    auto document = t_codec == JqCodec::Own ? read_jq_document(input) : read_jq_document_with_libjq(input);
    if (!document) return fail(document.error());
    Value input_value(*document);
    t_kept_document.emplace(input_value.copy());

    // The last program of this thread is kept, so evaluating it again over another document (the
    // playground's input edited) starts at once; libjq resets a state for each start.
    thread_local Compiled last;
    if (last.program != program || (!last.state && last.state.error().empty())) {
        last.state = compile(std::string(program));
        last.program = program;
    }
    if (!last.state) return fail(last.state.error());
    jq_state* const jq = last.state->get();
    last.raised.value.reset();
    last.raised.passing = false;
    jq_set_debug_cb(jq, note_raised, &last.raised);
    jq_start(jq, input_value.release(), 0);
    // Whatever the run still holds is let go when it ends, not at the next start.
    const std::unique_ptr<jq_state, void (*)(jq_state*)> finish(jq, [](jq_state* state) { jq_start(state, jv_null(), 0); });
    std::vector<std::string> outputs;
    while (outputs.size() < kJqMaxOutputs) {
        Value next(jq_next(jq));
        if (next.kind() != JV_KIND_INVALID) {
            outputs.push_back(t_codec == JqCodec::Own ? render_jq_output(next.borrow())
                                                      : pretty_json(compact_text(next.release())));
            continue;
        }
        if (!next.has_message()) break;  // the end of the outputs, or a halt
        return fail(fmt::format("jq error: {}", error_text(Value(next.message()), last.raised)));
    }
    return outputs;
}

}  // namespace corvexa::text
