#pragma once

// The streaming JSON text reader beneath `parse_json` and the text decoders of every record.
//
// It reads straight into records, without building a value first, so that the first problem in reading
// order is the one reported, with the position where reading stood: just past the offending byte for a
// syntax error; just past a value of the wrong type or out of range (just before the bracket of an array
// or object of the wrong type); just past the closing quote of a repeated key; just before the closing
// brace or bracket when a field is missing. Lines count from 1, columns count the bytes of the line up to
// that point.
//
// Not thread-safe; one reader per document.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/json.h"

namespace corvexa::model {

struct JsonNumber {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
};

[[nodiscard]] std::string describe_number(const JsonNumber& number);

class JsonTextReader {
public:
    explicit JsonTextReader(std::string_view text)
        : m_begin(text.data()), m_pos(text.data()), m_end(text.data() + text.size()) {}

    // Skips white space and answers the next byte, or -1 at the end of the text.
    [[nodiscard]] int peek_token() {
        while (m_pos < m_end) {
            char c = *m_pos;
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
                return static_cast<unsigned char>(c);
            ++m_pos;
        }
        return -1;
    }
    [[nodiscard]] int peek() const { return m_pos < m_end ? static_cast<unsigned char>(*m_pos) : -1; }
    void eat() { ++m_pos; }
    // Where reading stands, in bytes from the start of the text: taken before a value (after
    // peek_token) and after it, the value's own text.
    [[nodiscard]] std::size_t offset() const { return static_cast<std::size_t>(m_pos - m_begin); }

    // Failures. Each returns false so that callers can `return reader.fail_...(...)`.
    bool fail_at_peek(std::string_view message);  // position just past the next byte
    bool fail_here(std::string_view message);     // position at the reading point
    bool fail(std::string message);               // position given later by fix_position()
    bool fix_position();                          // a pending failure takes the reading point
    [[nodiscard]] bool failed() const { return m_failed; }
    // The message with " at line L column C".
    [[nodiscard]] std::string error_text() const;

    // Nesting: call at an unread '[' or '{'.
    [[nodiscard]] bool enter();
    void leave() { ++m_depth_left; }

    [[nodiscard]] bool parse_ident(std::string_view rest);
    // The opening quote has been eaten. The text is decoded and checked for UTF-8.
    [[nodiscard]] bool parse_string(std::string& out);
    // At an unread '-' or digit. A number beyond a double's range fails, unless `beyond_range` lets
    // it be read as an infinity of its sign (for a caller that keeps the number's text, not its value).
    enum class Range : std::uint8_t { Double, Unbounded };
    [[nodiscard]] bool parse_number(JsonNumber& out, Range range = Range::Double);
    // Any value; `out` may be null to skip it (a skipped value must still be well-formed).
    [[nodiscard]] bool parse_value(Json* out);
    // The value at the reading point is of the wrong type: fails with "invalid type: {found}, expected
    // {expected}" after reading the value (arrays and objects are not read).
    bool fail_invalid_type(std::string_view expected);
    // Nothing but white space may follow the document's value.
    [[nodiscard]] bool end_document();

    // Arrays, after the '[' was eaten: `has` tells whether another element follows.
    [[nodiscard]] bool next_element(bool& first, bool& has);
    [[nodiscard]] bool end_array();
    // Objects, after the '{' was eaten: reads the next key into `key` when `has`.
    [[nodiscard]] bool next_key(bool& first, bool& has, std::string& key);
    [[nodiscard]] bool object_colon();
    [[nodiscard]] bool end_object();

private:
    bool set_error(std::string message, const char* at);

    const char* m_begin;
    const char* m_pos;
    const char* m_end;
    int m_depth_left = 128;
    bool m_failed = false;
    bool m_positioned = false;
    std::string m_message;
    const char* m_error_at = nullptr;
};

}  // namespace corvexa::model
