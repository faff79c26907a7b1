/*
 * Turns the page's call text into one JSON call: `parse_call` tells the form from the first bytes,
 * splits the second form at its first line feed and lets `call_with_text` put the raw text back
 * among the arguments.
 */
#include "desktop/call_text.h"

#include "common/utf8.h"

namespace corvexa::desktop {

using app::json;

bool has_text_apart(std::string_view start) {
    constexpr std::string_view opening = R"({"id":)";
    constexpr std::string_view raw = R"(,"raw":)";
    if (!start.starts_with(opening)) return false;
    std::size_t at = opening.size();
    if (at < start.size() && start[at] == '-') ++at;
    const std::size_t digits = at;
    while (at < start.size() && start[at] >= '0' && start[at] <= '9') ++at;
    return at > digits && start.substr(at).starts_with(raw);
}

json call_with_text(std::string_view head, std::string text, app::RepeatedKeys* repeated) {
    json call = parse_call_json(head, repeated);
    if (!call.is_object() || !call.contains("raw") || !call["raw"].is_string() || !call.contains("args") ||
        !call["args"].is_object() || !common::is_valid_utf8(text))
        return nullptr;
    // Copied before the erase, which destroys the member it comes from. An argument already under
    // that name is overwritten.
    const std::string name = call["raw"].get<std::string>();
    call.erase("raw");
    call["args"][name] = std::move(text);
    return call;
}

json parse_call(std::string_view text, app::RepeatedKeys* repeated) {
    // 64 bytes are enough for the test: 6 for the opening, up to 20 for a signed 64-bit number and
    // 7 for the "raw" member.
    if (has_text_apart(text.substr(0, 64))) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return nullptr;
        return call_with_text(text.substr(0, end), std::string(text.substr(end + 1)), repeated);
    }
    json call = parse_call_json(text, repeated);
    return call.is_discarded() ? json(nullptr) : call;
}

}  // namespace corvexa::desktop
