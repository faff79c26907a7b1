#pragma once
// The text of one call from the page, in one of two forms:
//
//   {"id":N,"cmd":NAME,"args":{...}}            JSON, as JSON.stringify writes it (or "bytes" in place of "args")
//   {"id":N,"raw":ARG,"cmd":NAME,"args":{...}}  then a line feed, then the text of argument ARG as it stands
//
// The second form carries a long text argument without JSON escapes, so neither end writes or reads
// a string of many megabytes character by character. JSON.stringify never writes a raw line feed,
// so the first one ends the head; "raw" comes right after the call's number, where the core looks
// before it reads further.

#include <string>
#include <string_view>
#include <utility>

#include "app/host.h"

namespace corvexa::desktop {

// Whether a call's text that begins with `start` is of the second form. `start` may be cut anywhere
// after the head's first member and "raw".
[[nodiscard]] bool has_text_apart(std::string_view start);

// The call of the second form, from its head (the JSON before the line feed) and the argument's
// text; null when the head is no such call's or the text is not UTF-8. `repeated`, when given, gets
// the arguments whose object named a key twice.
[[nodiscard]] app::json call_with_text(std::string_view head, std::string text, app::RepeatedKeys* repeated = nullptr);

// The call of a whole text of either form; null when it is not one.
[[nodiscard]] app::json parse_call(std::string_view text, app::RepeatedKeys* repeated = nullptr);

// The parse of a call's JSON (text or stream) that notes those arguments in `repeated`.
template <class Input>
[[nodiscard]] app::json parse_call_json(Input&& input, app::RepeatedKeys* repeated) {
    if (!repeated) return app::json::parse(std::forward<Input>(input), nullptr, false);
    app::RepeatedKeyWatch watch;
    app::json call = app::json::parse(
        std::forward<Input>(input),
        [&watch](int depth, app::json::parse_event_t event, app::json& parsed) {
            watch.observe(depth, event, parsed);
            return true;
        },
        false);
    *repeated = watch.take();
    return call;
}

}  // namespace corvexa::desktop
