#pragma once

// `write_pretty` and `write_compact` appending to a text the caller holds, for an answer assembled
// around values written once (no value built around them, no text copied into a second one).

#include <string>
#include <string_view>

#include "model/json.h"

namespace corvexa::model {

void append_pretty(std::string& out, const Json& value);
void append_compact(std::string& out, const Json& value);
// `text` as a JSON string, quotes included, its bytes that are not UTF-8 repaired as every text is.
void append_string(std::string& out, std::string_view text);
// The value's pretty text as a JSON string: what append_string makes of write_pretty's text, in one
// pass and without the text of its own.
void append_pretty_string(std::string& out, const Json& value);
// append_pretty_string into `out` and append_compact into `compact`, the same bytes, in one walk
// of the value that looks at each of its texts once.
void append_pretty_string_and_compact(std::string& out, std::string& compact, const Json& value);

}  // namespace corvexa::model
