#include "text/jq_eval.h"

#include <memory>

#include <fmt/format.h>

#include "model/json.h"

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

std::string dump(jv value) {
    jv text = jv_dump_string(value, 0);
    std::string out(jv_string_value(text), static_cast<std::size_t>(jv_string_length_bytes(jv_copy(text))));
    jv_free(text);
    return out;
}

// Skips white space and # comments, which may stand before and after the document.
std::size_t skip_blank(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++at;
        } else if (c == '#') {
            while (at < text.size() && text[at] != '\n') ++at;
        } else {
            break;
        }
    }
    return at;
}

// libjq's reasons end in " at line L, column C"; the offset replaces that position.
std::string reason_of(std::string_view message) {
    if (auto at = message.rfind(" at line "); at != std::string_view::npos) message = message.substr(0, at);
    return std::string(message);
}

Result<jv> read_document(std::string_view input) {
    auto invalid = [](std::size_t offset, std::string_view reason) {
        return fail(fmt::format("Input is not valid JSON: byte offset {}: {}", offset, reason));
    };
    const std::size_t start = skip_blank(input, 0);
    if (start == input.size()) return invalid(start, "unexpected end of input");
    std::unique_ptr<jv_parser, void (*)(jv_parser*)> parser(jv_parser_new(0), jv_parser_free);
    const std::string_view rest = input.substr(start);
    jv_parser_set_buf(parser.get(), rest.data(), static_cast<int>(rest.size()), 0);
    Value value(jv_parser_next(parser.get()));
    const std::size_t consumed = rest.size() - static_cast<std::size_t>(jv_parser_remaining(parser.get()));
    if (value.kind() == JV_KIND_INVALID) {
        if (!value.has_message()) return invalid(input.size(), "unexpected end of input");
        Value message(value.message());
        return invalid(start + consumed, reason_of(jv_string_value(message.borrow())));
    }
    const std::size_t after = skip_blank(input, start + consumed);
    if (after != input.size()) return invalid(after, "trailing characters after the JSON value");
    return value.release();
}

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

}  // namespace

std::string pretty_json(std::string_view compact) {
    if (nesting_depth(compact) >= kMaxDepth) return std::string(compact);
    auto parsed = model::Json::parse(compact, nullptr, false);
    if (parsed.is_discarded()) return std::string(compact);
    return parsed.dump(2, ' ', false, model::Json::error_handler_t::replace);
}

Result<std::vector<std::string>> jq_eval_unbounded(std::string_view program, std::string_view input) {
    auto document = read_document(input);
    if (!document) return fail(document.error());
    Value input_value(*document);

    std::unique_ptr<jq_state, void (*)(jq_state*)> jq(jq_init(), [](jq_state* state) { jq_teardown(&state); });
    if (!jq) {
        return fail("jq error: cannot start the interpreter");
    }
    CompileMessages messages;
    jq_set_error_cb(jq.get(), collect_message, &messages);
    // No library folders: every import and include fails to load, and nothing of the user's home is read.
    jq_set_attr(jq.get(), jv_string("JQ_LIBRARY_PATH"), jv_array());
    const std::string source(program);
    if (!jq_compile(jq.get(), source.c_str())) {
        if (messages.count > 0 && messages.only_undefined)
            return fail("jq compile error: 1 error(s) in the program");
        return fail("jq syntax error: 1 error(s) in the program");
    }
    jq_start(jq.get(), input_value.release(), 0);
    std::vector<std::string> outputs;
    while (outputs.size() < kJqMaxOutputs) {
        Value next(jq_next(jq.get()));
        if (next.kind() != JV_KIND_INVALID) {
            outputs.push_back(pretty_json(dump(next.release())));
            continue;
        }
        if (!next.has_message()) break;  // the end of the outputs, or a halt
        // An error's value is shown as its compact JSON text, a string with its quotation marks.
        // libjq gives its own runtime errors as string values too, indistinguishable from
        // error("…"), so they are quoted the same way.
        Value message(next.message());
        return fail(fmt::format("jq error: {}", dump(message.release())));
    }
    return outputs;
}

}  // namespace corvexa::text
