#include "network/html_document.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <optional>

#include "common/text.h"
#include "common/utf8.h"

namespace corvexa::network {
namespace {

using common::ascii_lower;
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Start tags that end SVG or MathML content and are HTML elements again.
constexpr std::array<std::string_view, 45> kBreakout = {
    "b",    "big",   "blockquote", "body", "br",     "center", "code",   "dd",  "div", "dl",  "dt", "em",
    "embed", "h1",   "h2",         "h3",   "h4",     "h5",     "h6",     "head", "hr", "i",   "img", "li",
    "listing", "menu", "meta",     "nobr", "ol",     "p",      "pre",    "ruby", "s",  "small", "span",
    "strong", "strike", "sub",     "sup",  "table",  "tt",     "u",      "ul",  "var", "font"};
constexpr std::array<std::string_view, 5> kRawText = {"style", "xmp", "iframe", "noembed", "noframes"};
constexpr std::array<std::string_view, 3> kSvgHtmlPoints = {"foreignobject", "desc", "title"};
constexpr std::array<std::string_view, 6> kMathHtmlPoints = {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"};
constexpr std::array<std::string_view, 3> kMetadataTags = {"meta", "link", "title"};

struct Tag {
    std::string name;
    std::size_t rest = 0;  // just after the name: the attributes and the closing '>'
    std::size_t end = 0;   // just after the '>'
    bool self_closing = false;
};

// One element found by the scan: its name, its attributes' source (from the end of the name to the
// closing '>'), and for a title, its text as RCDATA source (character references still encoded).
struct Piece {
    std::string name;
    std::string_view rest;
    std::string text;
};

// The HTML tokenizer, reduced to finding where tags begin and end and which of them are elements.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_s(text) {}

    std::vector<Piece> run() {
        const std::size_t n = m_s.size();
        while (m_p < n) {
            const std::size_t lt = m_s.find('<', m_p);
            capture_text(m_s.substr(m_p, lt == std::string_view::npos ? n - m_p : lt - m_p), false);
            if (lt == std::string_view::npos || lt + 1 >= n) break;
            m_p = lt + 1;
            const char c = m_s[m_p];
            if (ascii_alpha(c)) {
                auto tag = read_tag(m_p);
                if (!tag) break;
                m_p = tag->end;
                if (!start_tag(*tag)) break;
            } else if (c == '/') {
                if (m_p + 1 >= n) break;
                if (ascii_alpha(m_s[m_p + 1])) {
                    auto tag = read_tag(m_p + 1);
                    if (!tag) break;
                    m_p = tag->end;
                    end_tag(tag->name);
                } else if (m_s[m_p + 1] == '>') {
                    m_p += 2;
                } else {
                    skip_past('>');
                }
            } else if (c == '!') {
                markup_declaration();
            } else if (c == '?') {
                skip_past('>');
            } else {
                capture_text("<", false);
            }
        }
        return std::move(m_pieces);
    }

private:
    struct Context {
        std::string name;
        bool foreign;  // SVG or MathML content, where no element switches the tokenizer to raw text
    };

    bool foreign() const { return !m_context.empty() && m_context.back().foreign; }

    void skip_past(char c) {
        const std::size_t at = m_s.find(c, m_p);
        m_p = at == std::string_view::npos ? m_s.size() : at + 1;
    }

    // From the first letter of a tag's name to its closing '>', by the tokenizer's attribute states;
    // none when the input ends inside the tag (the tokenizer then drops it).
    std::optional<Tag> read_tag(std::size_t i) const {
        enum State { BeforeName, Name, AfterName, BeforeValue, Quoted, Unquoted, AfterQuoted, SelfClosing };
        const std::size_t n = m_s.size();
        Tag tag;
        while (i < n && !ascii_space(m_s[i]) && m_s[i] != '/' && m_s[i] != '>') {
            if (m_s[i] == '\0') {
                tag.name += "\xEF\xBF\xBD";
            } else {
                tag.name += ascii_lower(m_s[i]);
            }
            ++i;
        }
        tag.rest = i;
        State state = BeforeName;
        char quote = 0;
        while (i < n) {
            const char c = m_s[i];
            switch (state) {
                case BeforeName:
                case AfterName:
                    if (ascii_space(c)) break;
                    if (c == '/') { state = SelfClosing; break; }
                    if (c == '>') { tag.end = i + 1; return tag; }
                    if (c == '=' && state == AfterName) { state = BeforeValue; break; }
                    state = Name;
                    break;
                case Name:
                    if (ascii_space(c)) { state = AfterName; break; }
                    if (c == '/') { state = SelfClosing; break; }
                    if (c == '>') { tag.end = i + 1; return tag; }
                    if (c == '=') state = BeforeValue;
                    break;
                case BeforeValue:
                    if (ascii_space(c)) break;
                    if (c == '"' || c == '\'') { quote = c; state = Quoted; break; }
                    if (c == '>') { tag.end = i + 1; return tag; }
                    state = Unquoted;
                    break;
                case Quoted: {
                    const std::size_t close = m_s.find(quote, i);
                    if (close == std::string_view::npos) return std::nullopt;
                    i = close;
                    state = AfterQuoted;
                    break;
                }
                case Unquoted:
                    if (ascii_space(c)) { state = BeforeName; break; }
                    if (c == '>') { tag.end = i + 1; return tag; }
                    break;
                case AfterQuoted:
                    if (ascii_space(c)) { state = BeforeName; break; }
                    if (c == '/') { state = SelfClosing; break; }
                    if (c == '>') { tag.end = i + 1; return tag; }
                    state = BeforeName;
                    continue;  // reconsumed
                case SelfClosing:
                    if (c == '>') {
                        tag.self_closing = true;
                        tag.end = i + 1;
                        return tag;
                    }
                    state = BeforeName;
                    continue;  // reconsumed
            }
            ++i;
        }
        return std::nullopt;
    }

    // Whether `name` (lower case) follows at `at`, in any case, and then white space, '/' or '>'.
    bool name_at(std::size_t at, std::string_view name) const {
        if (at + name.size() >= m_s.size()) return false;
        for (std::size_t k = 0; k < name.size(); ++k)
            if (ascii_lower(m_s[at + k]) != name[k]) return false;
        const char after = m_s[at + name.size()];
        return ascii_space(after) || after == '/' || after == '>';
    }

    void markup_declaration() {
        const std::size_t n = m_s.size();
        const std::string_view after = m_s.substr(m_p + 1);
        if (after.starts_with("--")) {
            std::size_t k = m_p + 3;
            if (k < n && m_s[k] == '>') { m_p = k + 1; return; }
            if (k + 1 < n && m_s[k] == '-' && m_s[k + 1] == '>') { m_p = k + 2; return; }
            // The comment ends at the first "-->" or "--!>"; further dashes before the '>' belong to it.
            while (true) {
                k = m_s.find("--", k);
                if (k == std::string_view::npos) { m_p = n; return; }
                std::size_t j = k + 2;
                while (j < n && m_s[j] == '-') ++j;
                if (j < n && m_s[j] == '>') { m_p = j + 1; return; }
                if (j + 1 < n && m_s[j] == '!' && m_s[j + 1] == '>') { m_p = j + 2; return; }
                k = j;
            }
        }
        // CDATA sections are read inside SVG and MathML elements (their HTML integration points too).
        if (!m_context.empty() && after.starts_with("[CDATA[")) {
            const std::size_t begin = m_p + 8;
            const std::size_t close = m_s.find("]]>", begin);
            const std::size_t stop = close == std::string_view::npos ? n : close;
            capture_text(m_s.substr(begin, stop - begin), true);
            m_p = close == std::string_view::npos ? n : close + 3;
            return;
        }
        skip_past('>');  // a doctype or a bogus comment
    }

    // The end of raw text, RCDATA or script data that began at m_p: the position of its end tag,
    // whose end is stored in `after`; the end of input when it has none.
    std::size_t raw_end(std::string_view name, bool script, std::size_t& after) const {
        const std::size_t n = m_s.size();
        enum { Data, Escaped, DoubleEscaped } state = Data;
        std::size_t i = m_p;
        while (i < n) {
            const std::size_t next = script ? m_s.find_first_of("<-", i) : m_s.find('<', i);
            if (next == std::string_view::npos) break;
            i = next;
            if (m_s[i] == '-') {
                if (state != Data && m_s.compare(i, 3, "-->") == 0) {
                    state = Data;
                    i += 3;
                } else {
                    ++i;
                }
                continue;
            }
            if (i + 1 < n && m_s[i + 1] == '/' && name_at(i + 2, name)) {
                if (state == DoubleEscaped) {
                    state = Escaped;
                    i += 2 + name.size();
                    continue;
                }
                if (auto tag = read_tag(i + 2)) {
                    after = tag->end;
                } else {
                    after = n;
                }
                return i;
            }
            if (script && state == Data && m_s.compare(i, 4, "<!--") == 0) {
                state = Escaped;
                i += 2;  // the dashes may close it at once ("<!-->")
                continue;
            }
            if (script && state == Escaped && name_at(i + 1, "script")) {
                state = DoubleEscaped;
                i += 7;
                continue;
            }
            ++i;
        }
        after = n;
        return n;
    }

    bool start_tag(const Tag& tag) {
        const std::string& name = tag.name;
        if (foreign() && one_of(name, kBreakout)) {
            while (foreign()) pop();
        }
        const bool in_foreign = foreign();
        if (m_in_select && !in_foreign) {
            // Inside a select list the tree builder drops every other element; a new list, an input
            // or a text area ends the list.
            if (name == "select" || name == "input" || name == "keygen" || name == "textarea") {
                m_in_select = false;
                if (name == "select") return true;
            } else if (name != "option" && name != "optgroup" && name != "script" && name != "template") {
                return true;
            }
        }
        const std::size_t index = keep(tag);
        if (in_foreign) {
            if (tag.self_closing) return true;
            const bool svg = m_context.back().name == "svg";
            if (name == "svg" || name == "math") {
                push(name, true);
            } else if (name == "title") {
                // A title in SVG or MathML is no RCDATA: its text is the text of everything inside it
                // (HTML in SVG, more MathML in MathML).
                push(name, !svg);
                if (index != kNone && !m_capture) m_capture = Capture{index, m_context.size()};
            } else if (svg ? one_of(name, kSvgHtmlPoints) : one_of(name, kMathHtmlPoints)) {
                push(name, false);
            }
            return true;
        }
        if (name == "select") m_in_select = true;
        if (name == "svg" || name == "math") {
            if (!tag.self_closing) push(name, true);
            return true;
        }
        const bool script = name == "script";
        const bool rcdata = name == "title" || name == "textarea";
        if (!script && !rcdata && !one_of(name, kRawText) && name != "plaintext") return true;
        std::size_t after = m_s.size();
        const std::size_t stop = name == "plaintext" ? m_s.size() : raw_end(name, script, after);
        const std::string_view content = m_s.substr(m_p, stop - m_p);
        if (name == "title" && index != kNone) m_pieces[index].text = content;
        capture_text(content, !rcdata);
        m_p = after;
        return name != "plaintext";
    }

    void end_tag(const std::string& name) {
        if (name == "select" && !foreign()) m_in_select = false;
        if (!m_context.empty() && m_context.back().name == name) pop();
    }

    void pop() {
        if (m_capture && m_capture->depth == m_context.size()) m_capture.reset();
        m_context.pop_back();
    }

    void push(const std::string& name, bool is_foreign) {
        if (m_context.size() < kMaxContext) m_context.push_back({name, is_foreign});
    }

    // Keeps the element, unless its kind has reached its limit; its index among the pieces, or kNone.
    std::size_t keep(const Tag& tag) {
        const bool metadata = one_of(tag.name, kMetadataTags);
        std::size_t& count = metadata ? m_metadata_count : m_other_count;
        if (count >= (metadata ? kMaxMetadataElements : kMaxOtherElements)) return kNone;
        ++count;
        m_pieces.push_back({tag.name, m_s.substr(tag.rest, tag.end - tag.rest), {}});
        return m_pieces.size() - 1;
    }

    // Text inside an SVG title being read, as RCDATA source: raw text and CDATA have their '&' and
    // '<' escaped, since they hold no character references.
    void capture_text(std::string_view text, bool literal) {
        if (!m_capture || text.empty()) return;
        std::string& out = m_pieces[m_capture->index].text;
        if (!literal) {
            out += text;
            return;
        }
        for (char c : text) {
            if (c == '&') {
                out += "&amp;";
            } else if (c == '<') {
                out += "&lt;";
            } else {
                out += c;
            }
        }
    }

    static constexpr std::size_t kNone = std::size_t(-1);
    static constexpr std::size_t kMaxContext = 1024;

    struct Capture {
        std::size_t index;
        std::size_t depth;
    };

    std::string_view m_s;
    std::size_t m_p = 0;
    std::vector<Piece> m_pieces;
    std::vector<Context> m_context;
    std::optional<Capture> m_capture;
    bool m_in_select = false;
    std::size_t m_metadata_count = 0;
    std::size_t m_other_count = 0;
};

void append_text(const GumboNode* node, std::string& out) {
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_CDATA || child->type == GUMBO_NODE_WHITESPACE)
            out += child->v.text.text;
    }
}

// HTML attributes whose values selectors compare without regard to ASCII case (the ones the rules
// here use among them).
bool case_insensitive_attribute(std::string_view name) {
    static constexpr std::array<std::string_view, 12> names = {"rel", "rev", "type", "charset", "http-equiv", "lang",
                                                               "media", "method", "scope", "shape", "target", "dir"};
    return one_of(name, names);
}

struct AttributeTest {
    std::string name;
    char op = 0;  // 0: present, '=': equals, '~': contains the word
    std::string value;
};

struct Compound {
    std::string tag;
    std::vector<AttributeTest> tests;
};

// Parses `tag[a]`, `tag[a="v"]` and `tag[a~="v"]` (quotes optional); what the rules here need.
Compound parse_selector(std::string_view text) {
    Compound out;
    std::size_t p = 0;
    while (p < text.size() && text[p] != '[') out.tag += ascii_lower(text[p++]);
    while (p < text.size() && text[p] == '[') {
        const std::size_t close = text.find(']', p);
        std::string_view inner = text.substr(p + 1, close - p - 1);
        p = close == std::string_view::npos ? text.size() : close + 1;
        AttributeTest test;
        std::size_t eq = inner.find('=');
        if (eq == std::string_view::npos) {
            test.name = ascii_lower(inner);
        } else {
            std::size_t name_end = eq;
            if (eq > 0 && inner[eq - 1] == '~') {
                test.op = '~';
                name_end = eq - 1;
            } else {
                test.op = '=';
            }
            test.name = ascii_lower(inner.substr(0, name_end));
            std::string_view value = inner.substr(eq + 1);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            test.value = value;
        }
        out.tests.push_back(std::move(test));
    }
    return out;
}

bool value_equals(std::string_view a, std::string_view b, bool fold) {
    if (!fold) return a == b;
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool matches(const Element& element, const Compound& selector) {
    if (!selector.tag.empty() && element.tag != selector.tag) return false;
    for (const auto& test : selector.tests) {
        const std::string* value = element.attribute(test.name);
        if (!value) return false;
        const bool fold = case_insensitive_attribute(test.name);
        if (test.op == '=' && !value_equals(*value, test.value, fold)) return false;
        if (test.op == '~') {
            if (test.value.empty() || std::any_of(test.value.begin(), test.value.end(), ascii_space)) return false;
            bool found = false;
            std::size_t i = 0;
            while (i < value->size() && !found) {
                while (i < value->size() && ascii_space((*value)[i])) ++i;
                std::size_t j = i;
                while (j < value->size() && !ascii_space((*value)[j])) ++j;
                if (j > i) found = value_equals(std::string_view(*value).substr(i, j - i), test.value, fold);
                i = j;
            }
            if (!found) return false;
        }
    }
    return true;
}

}  // namespace

const std::string* Element::attribute(std::string_view name) const {
    for (const auto& [key, value] : attributes)
        if (key == name) return &value;
    return nullptr;
}

HtmlDocument HtmlDocument::parse(std::string_view html) {
    const std::string text = common::utf8_lossy(html);
    const std::vector<Piece> pieces = Scanner(text).run();
    // Every element becomes a void element in the head (a title keeps its text), so gumbo decodes the
    // attributes and the title text without building any depth.
    std::string flat;
    for (const Piece& piece : pieces) {
        if (piece.name == "title") {
            // The text may hold what reads as an end tag (a textarea's content inside an SVG title, say):
            // each '<' goes in as its reference, which decodes to the same text and can end nothing.
            flat.append("<title").append(piece.rest);
            for (const char c : piece.text) {
                if (c == '<') {
                    flat.append("&lt;");
                } else {
                    flat.push_back(c);
                }
            }
            flat.append("</title>");
        } else {
            flat.append("<meta").append(piece.rest);
        }
    }
    HtmlDocument document;
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, flat.data(), flat.size());
    if (!output) return document;
    const GumboNode* head = nullptr;
    const GumboVector& top = output->root->v.element.children;
    for (unsigned i = 0; i < top.length && !head; ++i) {
        const auto* node = static_cast<const GumboNode*>(top.data[i]);
        if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_HEAD) head = node;
    }
    if (head) {
        document.m_elements.reserve(pieces.size());
        const GumboVector& children = head->v.element.children;
        std::size_t next = 0;
        for (unsigned i = 0; i < children.length && next < pieces.size(); ++i) {
            const auto* node = static_cast<const GumboNode*>(children.data[i]);
            if (node->type != GUMBO_NODE_ELEMENT) continue;
            const GumboElement& element = node->v.element;
            Element item;
            item.tag = pieces[next++].name;
            for (unsigned a = 0; a < element.attributes.length; ++a) {
                const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[a]);
                item.attributes.emplace_back(ascii_lower(attribute->name), attribute->value);
            }
            if (element.tag == GUMBO_TAG_TITLE) append_text(node, item.text);
            document.m_elements.push_back(std::move(item));
        }
        assert(next == pieces.size());
    }
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return document;
}

std::vector<const Element*> HtmlDocument::select(std::string_view selector) const {
    const Compound compound = parse_selector(selector);
    std::vector<const Element*> out;
    for (const auto& element : m_elements)
        if (matches(element, compound)) out.push_back(&element);
    return out;
}

const Element* HtmlDocument::first(std::string_view selector) const {
    const Compound compound = parse_selector(selector);
    for (const auto& element : m_elements)
        if (matches(element, compound)) return &element;
    return nullptr;
}

}  // namespace corvexa::network
