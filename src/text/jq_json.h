#pragma once

// The jq evaluator's document in and outputs out, as libjq's values.
//
// libjq's own parser reads a large document in about the time the rest of an evaluation of "."
// takes, and its printer writes each output compact, which `pretty_json` then indents again. Here a
// reader of plain JSON builds the values through libjq's value calls, and a writer renders a value
// pretty straight from it. Both give exactly what libjq's parser and `pretty_json(compact_text(v))`
// give; whatever they do not take as exactly the same (a document that is not plain JSON, numbers out
// of range, a value nested 128 deep, a string that is not UTF-8) goes the long way instead, so every
// error text and every rendering stays libjq's and the JSON library's.

#include <string>
#include <string_view>

#include "common/result.h"

extern "C" {
#include <jv.h>
}

namespace corvexa::text {

// The one value of a document (white space and # comments may surround it), or the error
// "Input is not valid JSON: byte offset {n}: {reason}". The caller owns the value.
[[nodiscard]] Result<jv> read_jq_document(std::string_view input);

// The same, read by libjq's parser alone.
[[nodiscard]] Result<jv> read_jq_document_with_libjq(std::string_view input);

// A value's compact text as libjq writes it. Takes the value.
[[nodiscard]] std::string compact_text(jv value);

// An output as the playground shows it: `pretty_json(compact_text(value))`. Borrows the value.
[[nodiscard]] std::string render_jq_output(jv value);

// Appends the pretty rendering of `value` (borrowed) to `out`; false, with `out` as it was, when the
// value nests 128 levels deep or holds a string that is not UTF-8, whose rendering differs.
bool append_pretty_value(std::string& out, jv value);

}  // namespace corvexa::text
