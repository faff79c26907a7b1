#pragma once

// The elements of an HTML page that page metadata reads, in document order. One linear pass finds
// every start tag by the HTML tokenizer's rules (comments, raw text, script data, CDATA in SVG and
// MathML); the tags are then parsed by gumbo as a flat run of void elements, so attribute values and
// title text are decoded as the HTML parser decodes them, while no tree is built: a page nested a
// hundred thousand levels deep, or one that makes the tree builder reopen the same formatting
// elements over and over, costs the same as a flat page of its size.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvexa::network {

// A page keeps at most this many meta, link and title elements, and as many of all other kinds.
inline constexpr std::size_t kMaxMetadataElements = 10000;
inline constexpr std::size_t kMaxOtherElements = 10000;

// One element matched by a selector, reduced to what the rules read.
struct Element {
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;  // names lower case, in source order
    std::string text;                                              // a title's text, joined

    [[nodiscard]] const std::string* attribute(std::string_view name) const;
};

class HtmlDocument {
public:
    static HtmlDocument parse(std::string_view html);
    // The elements matching a compound selector of a tag and attribute tests: `[a]`, `[a="v"]`,
    // `[a~="v"]` (one white-space-separated word); values of attributes HTML compares without case
    // (rel among them) match without regard to ASCII case.
    [[nodiscard]] std::vector<const Element*> select(std::string_view selector) const;
    [[nodiscard]] const Element* first(std::string_view selector) const;
    [[nodiscard]] std::size_t size() const { return m_elements.size(); }

private:
    std::vector<Element> m_elements;
};

}  // namespace corvexa::network
