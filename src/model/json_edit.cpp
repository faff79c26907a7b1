#include "model/json_edit.h"

#include <memory>
#include <unordered_map>
#include <vector>

#include "model/text_form.h"

namespace corvexa::model {

namespace {

// Where each value stands in the text; members only for objects (arrays are kept or rewritten whole).
struct Node;
struct Member {
    std::string key;
    std::size_t lead_begin = 0;  // after the "{" or "," before the member
    std::size_t key_begin = 0;
    std::size_t key_end = 0;  // after its closing quote
    std::size_t value_begin = 0;
    std::unique_ptr<Node> value;
    std::size_t trail_end = 0;  // the "," or "}" after the member
};
struct Node {
    bool object = false;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<Member> members;
};

bool is_blank_byte(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// A line ends at a line feed, or at a carriage return by itself (the file's text form tells which
// one its own lines use).
constexpr std::string_view kLineBreaks = "\r\n";

// Reads the places of a text that `parse_json` has already accepted: well-formed, nested at most
// 127 deep, so the scan needs no checks of its own beyond staying inside the text.
class SpanReader {
public:
    explicit SpanReader(std::string_view text) : m_text(text) {}

    Node document() {
        Node root;
        value(root);
        return root;
    }

private:
    [[nodiscard]] char at() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }

    void skip_blanks() {
        while (m_pos < m_text.size() && is_blank_byte(m_text[m_pos])) ++m_pos;
    }

    void skip_string() {
        ++m_pos;
        while (m_pos < m_text.size() && m_text[m_pos] != '"') m_pos += m_text[m_pos] == '\\' ? 2 : 1;
        ++m_pos;
    }

    void skip_array() {
        int depth = 0;
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c == '"') {
                skip_string();
                continue;
            }
            ++m_pos;
            if (c == '[' || c == '{') ++depth;
            if ((c == ']' || c == '}') && --depth == 0) return;
        }
    }

    void value(Node& node) {
        skip_blanks();
        node.begin = m_pos;
        switch (at()) {
            case '"': skip_string(); break;
            case '[': skip_array(); break;
            case '{': object(node); break;
            default:
                while (m_pos < m_text.size() && !is_blank_byte(m_text[m_pos]) && m_text[m_pos] != ',' && m_text[m_pos] != ']' &&
                       m_text[m_pos] != '}') {
                    ++m_pos;
                }
        }
        node.end = m_pos;
    }

    void object(Node& node) {
        node.object = true;
        ++m_pos;
        skip_blanks();
        if (at() == '}') {
            ++m_pos;
            return;
        }
        while (m_pos < m_text.size()) {
            skip_blanks();
            Member member;
            member.key_begin = m_pos;
            member.lead_begin = m_pos;
            while (member.lead_begin > 0 && is_blank_byte(m_text[member.lead_begin - 1])) --member.lead_begin;
            skip_string();
            member.key_end = m_pos;
            // A key is a JSON string of its own: read with its escapes.
            auto key = parse_json(m_text.substr(member.key_begin, member.key_end - member.key_begin));
            if (key && key->is_string()) member.key = key->get<std::string>();
            skip_blanks();
            ++m_pos;  // the colon
            skip_blanks();
            member.value_begin = m_pos;
            member.value = std::make_unique<Node>();
            value(*member.value);
            skip_blanks();
            member.trail_end = m_pos;
            node.members.push_back(std::move(member));
            const char separator = at();
            ++m_pos;
            if (separator != ',') break;
        }
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// How new text is laid out: the file's line end and indentation step, and on one line whether a
// blank follows each colon and comma.
struct Layout {
    std::string newline = "\n";
    std::string step = "  ";
    bool spaced = true;
};

class Splicer {
public:
    Splicer(std::string_view text, Layout layout) : m_text(text), m_layout(std::move(layout)) {}

    // `multiline`: the value stands among members laid out one per line (the whole file counts as such).
    std::expected<std::string, JsonEditRefusal> value(const Node& node, const Json& before, const Json& after,
                                                      bool multiline) const {
        if (before == after) return std::string(bytes(node.begin, node.end));
        if (node.object && after.is_object()) return object(node, before, after, multiline);
        return fresh(after, line_indent(node.begin), multiline);
    }

private:
    std::string_view bytes(std::size_t begin, std::size_t end) const { return m_text.substr(begin, end - begin); }

    // The blanks that open the line holding `at`.
    std::string line_indent(std::size_t at) const {
        std::size_t start = m_text.find_last_of(kLineBreaks, at == 0 ? 0 : at - 1);
        start = (start == std::string_view::npos || at == 0) ? 0 : start + 1;
        std::size_t end = start;
        while (end < at && (m_text[end] == ' ' || m_text[end] == '\t')) ++end;
        return std::string(m_text.substr(start, end - start));
    }

    // A value the file did not have, in the file's layout.
    std::string fresh(const Json& value, const std::string& indent, bool multiline) const {
        if (!value.is_structured() || value.empty() || (!multiline && !m_layout.spaced)) return write_compact(value);
        const std::string inner = indent + m_layout.step;
        std::string out(1, value.is_object() ? '{' : '[');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += multiline ? "," : ", ";
            first = false;
            if (multiline) out += m_layout.newline + inner;
            if (value.is_object()) out += write_compact(Json(it.key())) + ": ";
            out += fresh(it.value(), inner, multiline);
        }
        if (multiline) out += m_layout.newline + indent;
        out += value.is_object() ? '}' : ']';
        return out;
    }

    std::expected<std::string, JsonEditRefusal> object(const Node& node, const Json& before, const Json& after,
                                                       bool context_multiline) const {
        std::unordered_map<std::string_view, std::size_t> place;
        for (std::size_t i = 0; i < node.members.size(); ++i) {
            if (!place.emplace(node.members[i].key, i).second) return std::unexpected(JsonEditRefusal{node.members[i].key, {}});
        }
        if (after.empty()) return std::string("{}");
        const auto& own = node.members;
        const std::size_t count = own.size();
        // The blanks of each slot come from the member that stood there; added members take the last one's.
        std::string lead_of_new;
        std::string separator = ": ";
        bool multiline = false;
        std::string indent;
        if (count > 0) {
            const auto& last = own.back();
            lead_of_new = std::string(bytes(last.lead_begin, last.key_begin));
            separator = std::string(bytes(last.key_end, last.value_begin));
            multiline = lead_of_new.find_first_of(kLineBreaks) != std::string::npos;
            // On one line, the first member's lead is what follows the "{": a member after it takes
            // the blank its colon has.
            if (!multiline && count == 1) lead_of_new = separator.ends_with(' ') ? " " : "";
            indent = line_indent(last.key_begin);
        } else {
            multiline = context_multiline;
            indent = line_indent(node.begin) + m_layout.step;
            lead_of_new = multiline ? m_layout.newline + indent : "";
        }
        std::string out = "{";
        std::size_t slot = 0;
        for (auto it = after.begin(); it != after.end(); ++it, ++slot) {
            const bool last_out = slot + 1 == after.size();
            auto found = place.find(it.key());
            std::string member;
            if (found != place.end()) {
                const Member& kept = own[found->second];
                auto text = value(*kept.value, before.at(it.key()), it.value(), multiline);
                if (!text) return text;
                member = std::string(bytes(kept.key_begin, kept.value_begin)) + *text;
            } else {
                member = write_compact(Json(it.key())) + separator + fresh(it.value(), indent, multiline);
            }
            out += slot < count ? std::string(bytes(own[slot].lead_begin, own[slot].key_begin)) : lead_of_new;
            out += member;
            if (last_out) {
                if (count > 0) out += bytes(own.back().value->end, own.back().trail_end);
                else if (multiline) out += m_layout.newline + line_indent(node.begin);
                out += '}';
            } else {
                if (slot + 1 < count) out += bytes(own[slot].value->end, own[slot].trail_end);
                out += ',';
            }
        }
        return out;
    }

    std::string_view m_text;
    Layout m_layout;
};

// The file's own line end, and the indentation step of the first member that starts a line.
Layout layout_of(std::string_view text, const Node& root) {
    Layout layout;
    layout.newline = std::string(TextForm::of(text).newline);
    if (root.object && !root.members.empty()) {
        const Member& first = root.members.front();
        layout.spaced = first.value_begin > first.key_end && is_blank_byte(text[first.value_begin - 1]);
    }
    const Node* node = &root;
    while (node->object && !node->members.empty()) {
        const Member& first = node->members.front();
        std::string_view lead = text.substr(first.lead_begin, first.key_begin - first.lead_begin);
        auto line_break = lead.find_last_of(kLineBreaks);
        if (line_break != std::string_view::npos) {
            std::string_view member_indent = lead.substr(line_break + 1);
            std::size_t open_line = text.find_last_of(kLineBreaks, node->begin == 0 ? 0 : node->begin - 1);
            open_line = (open_line == std::string_view::npos || node->begin == 0) ? 0 : open_line + 1;
            std::size_t open_indent = 0;
            while (open_line + open_indent < node->begin && (text[open_line + open_indent] == ' ' || text[open_line + open_indent] == '\t')) {
                ++open_indent;
            }
            if (member_indent.size() > open_indent) layout.step = std::string(member_indent.substr(open_indent));
            return layout;
        }
        node = first.value.get();
    }
    return layout;
}

}  // namespace

std::expected<std::string, JsonEditRefusal> edit_json_text(std::string_view text, const Json& edited) {
    auto before = parse_json(text);
    if (!before) return std::unexpected(JsonEditRefusal{{}, before.error()});
    if (*before == edited) return std::string(text);
    const Node root = SpanReader(text).document();
    Splicer splicer(text, layout_of(text, root));
    auto spliced = splicer.value(root, *before, edited, true);
    if (!spliced) return spliced;
    return std::string(text.substr(0, root.begin)) + *spliced + std::string(text.substr(root.end));
}

}  // namespace corvexa::model
