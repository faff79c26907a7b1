#pragma once

// Edits of JSON files that other programs own (the agents' settings), made on the file's own text.
//
// The caller reads the text with `parse_json`, changes the value, and hands both here: the result is
// the original text with only the changed values rewritten. Every value the edit leaves alone keeps
// its bytes exactly (numbers, escapes, white space, member order); an object that gains or loses
// members keeps the layout of its own members, commas included, and new members follow the
// indentation and line ends of their siblings (or of the file where an object was empty).
//
// A value can only be kept by its text when reading it lost nothing, so an object that the edit
// changes and that names a key twice is refused: reading kept only one of the two values.

#include <expected>
#include <string>
#include <string_view>

#include "model/json.h"

namespace corvexa::model {

struct JsonEditRefusal {
    std::string key;      // the key written twice in an object the edit changes
    std::string message;  // otherwise: the reader's message for a text that does not read
};

// `text` is a JSON document and `edited` the value it should hold now.
[[nodiscard]] std::expected<std::string, JsonEditRefusal> edit_json_text(std::string_view text, const Json& edited);

}  // namespace corvexa::model
