/*
 * Takes the few facts needed out of lines that agent programs write: where and when a rollout
 * session started, a transcript's title, and the names in a session index. rollout_session gets a
 * line that is already decoded, while the two title functions clean a window of text, split it and
 * decode it line by line. Lines that cannot be used are passed over, and the results are copies
 * that do not depend on the input.
 */
#include "model/agent_files.h"

#include <vector>

#include "common/time.h"
#include "common/utf8.h"
#include "model/decode.h"

namespace corvexa::model {

namespace {

constexpr std::size_t kTitleCodePoints = 80;

// Lines split at line feeds, a carriage return at the end removed; an empty piece after a final line
// feed is not a line. The first piece of a window that starts inside a line is kept: it is simply passed
// over when it does not decode.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; a blank
    // line in the middle gives an empty view.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::optional<RolloutSession> rollout_session(const RolloutLine& line) {
    if (line.type != "session_meta" || !line.payload.is_object())
        return std::nullopt;
    const Json& payload = line.payload;
    // Null for a key that is missing or not a string; otherwise a pointer into the payload,
    // without a copy.
    auto text_of = [&](const char* key) -> const std::string* {
        auto found = payload.find(key);
        return found != payload.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    };
    const std::string* timestamp = text_of("timestamp");
    const std::string* id = text_of("id");
    const std::string* cwd = text_of("cwd");
    if (!timestamp || !id || !cwd)
        return std::nullopt;
    // contains must come first: reading a missing key of a const object with [] is not allowed.
    if (payload.contains("source") && !payload["source"].is_string())
        return std::nullopt;
    auto time = common::parse_rfc3339(*timestamp);
    if (!time || time->time_since_epoch().count() < 0)
        return std::nullopt;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
    return RolloutSession{*id, *cwd, ms};
}

std::optional<std::string> transcript_title(std::string_view window) {
    std::string text = common::utf8_lossy(window);
    auto lines = split_lines(text);
    // From the end, so the newest usable title wins.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        // Spares decoding lines that cannot match; the decoded `type` decides.
        if (line->find("ai-title") == std::string_view::npos)
            continue;
        auto entry = decode_text<TranscriptEntry>(*line);
        if (!entry || entry->type != "ai-title" || !entry->ai_title)
            continue;
        std::string_view title = common::trim_unicode(*entry->ai_title);
        // A blank title does not hide an earlier one.
        if (title.empty())
            continue;
        return common::truncate_code_points(title, kTitleCodePoints);
    }
    return std::nullopt;
}

std::map<std::string, std::string> session_index_titles(std::string_view window) {
    std::string text = common::utf8_lossy(window);
    std::map<std::string, std::string> titles;
    for (std::string_view line : split_lines(text)) {
        auto entry = decode_text<SessionIndexEntry>(line);
        if (!entry)
            continue;
        std::string_view name = common::trim_unicode(entry->thread_name);
        if (name.empty())
            continue;
        // Overwrites an earlier name for the id; a blank later name was skipped above and leaves
        // it standing.
        titles[entry->id] = common::truncate_code_points(name, kTitleCodePoints);
    }
    return titles;
}

}  // namespace corvexa::model
