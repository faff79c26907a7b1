#include "text/jq_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <stdio_ext.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "text/jq_eval.h"

namespace corvexa::text {

namespace {

// Skips white space and # comments, which may stand before and after the document.
std::size_t skip_document_blank(std::string_view text, std::size_t at) {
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

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// libjq's reasons end in " at line L, column C"; the offset replaces that position.
std::string libjq_reason(std::string_view message) {
    if (auto at = message.rfind(" at line "); at != std::string_view::npos) message = message.substr(0, at);
    return std::string(message);
}

Result<jv> invalid_document(std::size_t offset, std::string_view reason) {
    return fail(fmt::format("Input is not valid JSON: byte offset {}: {}", offset, reason));
}

// Containers deeper than this are left to libjq's parser, whose own depth limit then answers.
constexpr std::size_t kReadDepth = 128;

// Reads plain JSON (RFC 8259) into libjq's values, the way libjq's parser builds them: every number
// a double rounded as its strtod rounds it, a string the bytes its escapes stand for, members set
// one after another (a repeated key keeps its first place and its last value). Gives up on anything
// else (libjq's extensions such as "nan", invalid input, numbers out of range, \u escapes of lone
// surrogates, control characters, text that is not UTF-8), which libjq's parser then reads.
class PlainReader {
public:
    explicit PlainReader(std::string_view text) : m_at(text.data()), m_end(text.data() + text.size()) {}
    PlainReader(const PlainReader&) = delete;
    PlainReader& operator=(const PlainReader&) = delete;
    ~PlainReader() {
        for (const auto& [text, key] : m_keys) jv_free(key);
    }

    // The value at the reading position; none when the reader gives up.
    std::optional<jv> value(std::size_t depth) {
        if (m_at == m_end) return std::nullopt;
        switch (*m_at) {
        case '{': return object(depth);
        case '[': return array(depth);
        case '"': return string();
        case 't': return word("true", jv_true());
        case 'f': return word("false", jv_false());
        case 'n': return word("null", jv_null());
        default: return number();
        }
    }

    [[nodiscard]] const char* position() const { return m_at; }

private:
    void skip_space() {
        while (m_at != m_end && is_json_space(*m_at)) ++m_at;
    }

    std::optional<jv> word(std::string_view text, jv value) {
        if (static_cast<std::size_t>(m_end - m_at) < text.size() || std::string_view(m_at, text.size()) != text)
            return std::nullopt;
        m_at += text.size();
        return value;
    }

    std::optional<jv> number() {
        const char* const first = m_at;
        const char* at = m_at;
        const auto digits = [&] {
            const char* const from = at;
            while (at != m_end && *at >= '0' && *at <= '9') ++at;
            return at - from;
        };
        if (at != m_end && *at == '-') ++at;
        const char* const whole = at;
        const auto integer_digits = digits();
        if (integer_digits == 0 || (integer_digits > 1 && *whole == '0')) return std::nullopt;
        if (at != m_end && *at == '.') {
            ++at;
            if (digits() == 0) return std::nullopt;
        }
        if (at != m_end && (*at == 'e' || *at == 'E')) {
            ++at;
            if (at != m_end && (*at == '+' || *at == '-')) ++at;
            if (digits() == 0) return std::nullopt;
        }
        double value = 0;
        const auto [end, error] = std::from_chars(first, at, value);
        // Out of range (libjq makes an infinity or zero of it) or not all taken: libjq's to read.
        if (error != std::errc() || end != at) return std::nullopt;
        m_at = at;
        return jv_number(value);
    }

    // The bytes of the string at the reading position, its escapes decoded; none when the reader
    // gives up on it.
    std::optional<std::string_view> string_bytes() {
        const char* const start = ++m_at;
        const char* at = start;
        bool high = false;
        while (at != m_end) {
            const unsigned char c = static_cast<unsigned char>(*at);
            if (c == '"') {
                const std::string_view bytes(start, static_cast<std::size_t>(at - start));
                if (high && !common::is_valid_utf8(bytes)) return std::nullopt;
                m_at = at + 1;
                return bytes;
            }
            if (c == '\\') return escaped_string_bytes(start, at, high);
            if (c < 0x20) return std::nullopt;
            high |= c >= 0x80;
            ++at;
        }
        return std::nullopt;
    }

    // A string with escapes: the plain bytes before `at` and the rest decoded into the scratch buffer.
    std::optional<std::string_view> escaped_string_bytes(const char* start, const char* at, bool high) {
        m_scratch.assign(start, at);
        while (at != m_end) {
            const unsigned char c = static_cast<unsigned char>(*at);
            if (c == '"') {
                if (high && !common::is_valid_utf8(m_scratch)) return std::nullopt;
                m_at = at + 1;
                return std::string_view(m_scratch);
            }
            if (c < 0x20) return std::nullopt;
            if (c != '\\') {
                high |= c >= 0x80;
                m_scratch.push_back(static_cast<char>(c));
                ++at;
                continue;
            }
            if (m_end - at < 2) return std::nullopt;
            const char e = at[1];
            at += 2;
            switch (e) {
            case '"': m_scratch.push_back('"'); continue;
            case '\\': m_scratch.push_back('\\'); continue;
            case '/': m_scratch.push_back('/'); continue;
            case 'b': m_scratch.push_back('\b'); continue;
            case 'f': m_scratch.push_back('\f'); continue;
            case 'n': m_scratch.push_back('\n'); continue;
            case 'r': m_scratch.push_back('\r'); continue;
            case 't': m_scratch.push_back('\t'); continue;
            case 'u': break;
            default: return std::nullopt;
            }
            auto code = hex4(at);
            if (!code) return std::nullopt;
            at += 4;
            char32_t point = *code;
            if (point >= 0xdc00 && point <= 0xdfff) return std::nullopt;
            if (point >= 0xd800 && point <= 0xdbff) {
                if (m_end - at < 6 || at[0] != '\\' || at[1] != 'u') return std::nullopt;
                const auto low = hex4(at + 2);
                if (!low || *low < 0xdc00 || *low > 0xdfff) return std::nullopt;
                at += 6;
                point = 0x10000 + ((point - 0xd800) << 10) + (*low - 0xdc00);
            }
            common::append_code_point(m_scratch, point);
        }
        return std::nullopt;
    }

    std::optional<char32_t> hex4(const char* at) const {
        if (m_end - at < 4) return std::nullopt;
        char32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = at[i];
            const int digit = c >= '0' && c <= '9' ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return std::nullopt;
            code = code * 16 + static_cast<char32_t>(digit);
        }
        return code;
    }

    // Keys repeat from one object to the next: each distinct short key is made once and shared (a
    // value like any other), which spares an allocation, a copy and a hash for every member.
    std::optional<jv> key_string() {
        const auto bytes = string_bytes();
        if (!bytes) return std::nullopt;
        if (bytes->size() > kSharedKeyBytes) return jv_string_sized(bytes->data(), static_cast<int>(bytes->size()));
        if (const auto found = m_keys.find(*bytes); found != m_keys.end()) return jv_copy(found->second);
        const jv key = jv_string_sized(bytes->data(), static_cast<int>(bytes->size()));
        if (m_keys.size() >= kSharedKeys) return key;
        m_keys.emplace(std::string_view(jv_string_value(key), bytes->size()), jv_copy(key));
        return key;
    }

    std::optional<jv> string() {
        const auto bytes = string_bytes();
        if (!bytes) return std::nullopt;
        return jv_string_sized(bytes->data(), static_cast<int>(bytes->size()));
    }

    // The items are gathered first and the array made at its size: appended one by one, libjq's
    // array grows by half again each time it is full, copying every item it holds.
    std::optional<jv> array(std::size_t depth) {
        if (depth + 1 >= kReadDepth) return std::nullopt;
        ++m_at;
        skip_space();
        if (m_at != m_end && *m_at == ']') {
            ++m_at;
            return jv_array();
        }
        if (m_items.size() <= depth) m_items.resize(depth + 1);
        // By index, not by reference: reading an item may add levels to the list of lists.
        m_items[depth].clear();
        const auto abandon = [&] {
            for (const jv item : m_items[depth]) jv_free(item);
            m_items[depth].clear();
            return std::nullopt;
        };
        while (true) {
            skip_space();
            auto item = value(depth + 1);
            if (!item) return abandon();
            m_items[depth].push_back(*item);
            skip_space();
            if (m_at == m_end) return abandon();
            if (*m_at == ']') break;
            if (*m_at != ',') return abandon();
            ++m_at;
        }
        ++m_at;
        auto& items = m_items[depth];
        jv list = jv_array_sized(static_cast<int>(items.size()));
        for (const jv item : items) list = jv_array_append(list, item);
        items.clear();
        return list;
    }

    std::optional<jv> object(std::size_t depth) {
        if (depth + 1 >= kReadDepth) return std::nullopt;
        ++m_at;
        jv members = jv_object();
        skip_space();
        if (m_at != m_end && *m_at == '}') {
            ++m_at;
            return members;
        }
        while (true) {
            skip_space();
            if (m_at == m_end || *m_at != '"') break;
            auto key = key_string();
            if (!key) break;
            skip_space();
            if (m_at == m_end || *m_at != ':') {
                jv_free(*key);
                break;
            }
            ++m_at;
            skip_space();
            auto item = value(depth + 1);
            if (!item) {
                jv_free(*key);
                break;
            }
            members = jv_object_set(members, *key, *item);
            skip_space();
            if (m_at == m_end) break;
            if (*m_at == '}') {
                ++m_at;
                return members;
            }
            if (*m_at != ',') break;
            ++m_at;
        }
        jv_free(members);
        return std::nullopt;
    }

    const char* m_at;
    const char* const m_end;
    std::string m_scratch;
    std::vector<std::vector<jv>> m_items;  // the items read so far of the open array at each depth
    static constexpr std::size_t kSharedKeyBytes = 64;
    static constexpr std::size_t kSharedKeys = 4096;
    std::unordered_map<std::string_view, jv> m_keys;  // over each key's own bytes
};

// The value of a document that is plain JSON from `start` to its end (white space and # comments
// after it), read as libjq's parser reads it; none for any other.
std::optional<jv> read_plain_document(std::string_view input, std::size_t start) {
    PlainReader reader(input.substr(start));
    auto value = reader.value(0);
    if (!value) return std::nullopt;
    const auto after = static_cast<std::size_t>(reader.position() - input.data());
    // libjq's parser reads a word or a number up to the next delimiter, so text right after the
    // value is its to judge.
    if ((after == input.size() || is_json_space(input[after])) && skip_document_blank(input, after) == input.size())
        return *value;
    jv_free(*value);
    return std::nullopt;
}

// Everything the pretty writer gives, appended to one buffer.
class PrettyWriter {
public:
    explicit PrettyWriter(std::string& out) : m_out(out) {}

    bool value(jv value, std::size_t depth) {
        switch (jv_get_kind(value)) {
        case JV_KIND_NULL: m_out.append("null"); return true;
        case JV_KIND_TRUE: m_out.append("true"); return true;
        case JV_KIND_FALSE: m_out.append("false"); return true;
        case JV_KIND_NUMBER: number(jv_number_value(value)); return true;
        case JV_KIND_STRING: return string(value);
        case JV_KIND_ARRAY: return array(value, depth);
        case JV_KIND_OBJECT: return object(value, depth);
        default: return false;
        }
    }

private:
    // The same limit as `pretty_json`'s: deeper text keeps its compact form.
    static constexpr std::size_t kPrettyDepth = 128;

    void newline(std::size_t depth) {
        // A line break and the indentation of every depth the writer takes, appended in one step.
        static const std::string lines = '\n' + std::string(kPrettyDepth * 2, ' ');
        m_out.append(lines, 0, depth * 2 + 1);
    }

    bool array(jv list, std::size_t depth) {
        if (depth + 1 >= kPrettyDepth) return false;
        const int length = jv_array_length(jv_copy(list));
        if (length == 0) {
            m_out.append("[]");
            return true;
        }
        m_out.push_back('[');
        for (int i = 0; i < length; ++i) {
            if (i > 0) m_out.push_back(',');
            newline(depth + 1);
            const jv item = jv_array_get(jv_copy(list), i);
            const bool written = value(item, depth + 1);
            jv_free(item);
            if (!written) return false;
        }
        newline(depth);
        m_out.push_back(']');
        return true;
    }

    bool object(jv members, std::size_t depth) {
        if (depth + 1 >= kPrettyDepth) return false;
        int at = jv_object_iter(members);
        if (!jv_object_iter_valid(members, at)) {
            m_out.append("{}");
            return true;
        }
        m_out.push_back('{');
        for (bool first = true; jv_object_iter_valid(members, at); at = jv_object_iter_next(members, at), first = false) {
            if (!first) m_out.push_back(',');
            newline(depth + 1);
            const jv key = jv_object_iter_key(members, at);
            bool written = string(key);
            jv_free(key);
            if (!written) return false;
            m_out.append(": ");
            const jv item = jv_object_iter_value(members, at);
            written = value(item, depth + 1);
            jv_free(item);
            if (!written) return false;
        }
        newline(depth);
        m_out.push_back('}');
        return true;
    }

    // libjq escapes the quotation mark, the backslash and the control characters (\b \f \n \r \t
    // and \u00xx for the others) and writes DEL as \u007f, which the pretty pass writes as it is.
    bool string(jv text) {
        const char* const bytes = jv_string_value(text);
        const auto size = static_cast<std::size_t>(jv_string_length_bytes(jv_copy(text)));
        static constexpr char kHex[] = "0123456789abcdef";
        m_out.push_back('"');
        std::size_t run = 0;
        bool high = false;
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned char c = static_cast<unsigned char>(bytes[i]);
            if (c >= 0x20 && c != '"' && c != '\\') {
                high |= c >= 0x80;
                continue;
            }
            m_out.append(bytes + run, i - run);
            run = i + 1;
            switch (c) {
            case '"': m_out.append("\\\""); break;
            case '\\': m_out.append("\\\\"); break;
            case '\b': m_out.append("\\b"); break;
            case '\f': m_out.append("\\f"); break;
            case '\n': m_out.append("\\n"); break;
            case '\r': m_out.append("\\r"); break;
            case '\t': m_out.append("\\t"); break;
            default:
                m_out.append("\\u00");
                m_out.push_back(kHex[c >> 4]);
                m_out.push_back(kHex[c & 0xf]);
            }
        }
        m_out.append(bytes + run, size - run);
        m_out.push_back('"');
        return !high || common::is_valid_utf8(std::string_view(bytes, size));
    }

    // libjq writes a number in its shortest round-trip digits (at most 17), infinities as the
    // largest double and NaN as null; an integer as its digits padded with zeros unless that takes
    // more than 15 zeros. The pretty pass keeps such an integer text when it fits 64 bits and writes
    // every other number as the JSON library writes the double.
    void number(double value) {
        if (std::isnan(value)) {
            m_out.append("null");
            return;
        }
        value = std::clamp(value, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
        char buffer[64];
        if (value == std::trunc(value)) {
            if (std::fabs(value) < 9007199254740992.0) {
                // Below 2^53 the shortest digits of an integer are the integer itself.
                const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
                m_out.append(buffer, static_cast<std::size_t>(end - buffer));
                return;
            }
            if (integer_text(value)) return;
        }
        const char* const end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
        m_out.append(buffer, static_cast<std::size_t>(end - buffer));
    }

    // The integer text libjq writes for a whole number of 2^53 or more, appended when the pretty
    // pass keeps it; false when libjq writes it with an exponent or it does not fit 64 bits.
    bool integer_text(double value) {
        char shortest[64];
        const auto [end, error] = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
        const std::string_view text(shortest, static_cast<std::size_t>(end - shortest));
        const std::size_t e = text.find('e');
        std::string digits;
        for (const char c : text.substr(0, e))
            if (c >= '0' && c <= '9') digits.push_back(c);
        int exponent = 0;
        const std::string_view power = text.substr(e + 1);
        std::from_chars(power.data() + (power.front() == '+' ? 1 : 0), power.data() + power.size(), exponent);
        const int point = exponent + 1;  // digits before the decimal point
        const auto count = static_cast<int>(digits.size());
        if (point < count || point > count + 15) return false;
        digits.append(static_cast<std::size_t>(point - count), '0');
        const char* const first = digits.data();
        const char* const last = digits.data() + digits.size();
        if (value < 0) {
            std::uint64_t magnitude = 0;
            const auto [ptr, error_code] = std::from_chars(first, last, magnitude);
            if (error_code != std::errc() || ptr != last || magnitude > std::uint64_t{1} << 63) return false;
            m_out.push_back('-');
        } else {
            std::uint64_t whole = 0;
            const auto [ptr, error_code] = std::from_chars(first, last, whole);
            if (error_code != std::errc() || ptr != last) return false;
        }
        m_out.append(digits);
        return true;
    }

    std::string& m_out;
};

}  // namespace

Result<jv> read_jq_document_with_libjq(std::string_view input) {
    const std::size_t start = skip_document_blank(input, 0);
    if (start == input.size()) return invalid_document(start, "unexpected end of input");
    std::unique_ptr<jv_parser, void (*)(jv_parser*)> parser(jv_parser_new(0), jv_parser_free);
    const std::string_view rest = input.substr(start);
    jv_parser_set_buf(parser.get(), rest.data(), static_cast<int>(rest.size()), 0);
    const jv value = jv_parser_next(parser.get());
    const std::size_t consumed = rest.size() - static_cast<std::size_t>(jv_parser_remaining(parser.get()));
    if (jv_get_kind(value) == JV_KIND_INVALID) {
        if (!jv_invalid_has_msg(jv_copy(value))) {
            jv_free(value);
            return invalid_document(input.size(), "unexpected end of input");
        }
        const jv message = jv_invalid_get_msg(value);
        auto failure = invalid_document(start + consumed, libjq_reason(jv_string_value(message)));
        jv_free(message);
        return failure;
    }
    const std::size_t after = skip_document_blank(input, start + consumed);
    if (after != input.size()) {
        jv_free(value);
        return invalid_document(after, "trailing characters after the JSON value");
    }
    return value;
}

Result<jv> read_jq_document(std::string_view input) {
    const std::size_t start = skip_document_blank(input, 0);
    if (start < input.size()) {
        if (auto value = read_plain_document(input, start)) return *value;
    }
    return read_jq_document_with_libjq(input);
}

// Written by libjq's writer into a memory stream: the writer's own string sink doubles a fresh
// string and copies it at every step, while the stream grows its buffer in place.
std::string compact_text(jv value) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&buffer, &size);
    if (stream == nullptr) {
        jv text = jv_dump_string(value, 0);
        std::string out(jv_string_value(text), static_cast<std::size_t>(jv_string_length_bytes(jv_copy(text))));
        jv_free(text);
        return out;
    }
    ::__fsetlocking(stream, FSETLOCKING_BYCALLER);  // this thread's own stream: no lock per token
    jv_dumpf(value, stream, 0);
    std::fclose(stream);
    std::string out(buffer, size);
    std::free(buffer);
    return out;
}

bool append_pretty_value(std::string& out, jv value) {
    const std::size_t before = out.size();
    PrettyWriter writer(out);
    if (writer.value(value, 0)) return true;
    out.resize(before);
    return false;
}

std::string render_jq_output(jv value) {
    // Reserved at the size of this thread's last output, as the playground renders much the same
    // output again and again: a large one then neither grows step by step (copying itself and
    // faulting in fresh pages at each step) nor is copied once more at the end.
    // A little more is reserved for the frame the helper puts before an answer of one output.
    thread_local std::size_t last_size = 0;
    std::string out;
    out.reserve(last_size + 64);
    if (!append_pretty_value(out, value)) out = pretty_json(compact_text(jv_copy(value)));
    last_size = out.size();
    if (out.capacity() / 2 > out.size() + 4096) out.shrink_to_fit();
    return out;
}

}  // namespace corvexa::text
