#include "network/metadata.h"

#include <gumbo.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/utf8.h"
#include "network/url.h"
#include "network/webrequest.h"

namespace corvexa::network {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string to_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void collect_text(const GumboNode* node, std::string& out) {
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE) {
        out += node->v.text.text;
        return;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) collect_text(static_cast<const GumboNode*>(children.data[i]), out);
}

void collect_elements(const GumboNode* node, std::vector<Element>& out) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
    const GumboElement& element = node->v.element;
    Element item;
    if (element.tag == GUMBO_TAG_UNKNOWN) {
        GumboStringPiece name = element.original_tag;
        gumbo_tag_from_original_text(&name);
        item.tag = to_lower(std::string_view(name.data, name.length));
    } else {
        item.tag = gumbo_normalized_tagname(element.tag);
    }
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        item.attributes.emplace_back(to_lower(attribute->name), attribute->value);
    }
    if (element.tag == GUMBO_TAG_TITLE) collect_text(node, item.text);
    out.push_back(std::move(item));
    for (unsigned i = 0; i < element.children.length; ++i)
        collect_elements(static_cast<const GumboNode*>(element.children.data[i]), out);
}

// HTML attributes whose values selectors compare without regard to ASCII case (the ones the rules
// here use among them).
bool case_insensitive_attribute(std::string_view name) {
    static constexpr std::array<std::string_view, 12> names = {"rel", "rev", "type", "charset", "http-equiv", "lang",
                                                               "media", "method", "scope", "shape", "target", "dir"};
    return std::find(names.begin(), names.end(), name) != names.end();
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
    while (p < text.size() && text[p] != '[') out.tag += lower(text[p++]);
    while (p < text.size() && text[p] == '[') {
        const std::size_t close = text.find(']', p);
        std::string_view inner = text.substr(p + 1, close - p - 1);
        p = close == std::string_view::npos ? text.size() : close + 1;
        AttributeTest test;
        std::size_t eq = inner.find('=');
        if (eq == std::string_view::npos) {
            test.name = to_lower(inner);
        } else {
            std::size_t name_end = eq;
            if (eq > 0 && inner[eq - 1] == '~') {
                test.op = '~';
                name_end = eq - 1;
            } else {
                test.op = '=';
            }
            test.name = to_lower(inner.substr(0, name_end));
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
    return a.size() == b.size() && to_lower(a) == to_lower(b);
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

bool kept_key(const std::string& key) {
    const std::string lowered = to_lower(key);
    static constexpr std::array<std::string_view, 6> prefixes = {"og:", "fb:", "al:", "twitter:", "article:", "profile:"};
    static constexpr std::array<std::string_view, 6> names = {"title", "author", "robots", "keywords", "description", "theme-color"};
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return lowered.starts_with(p); }) ||
           std::find(names.begin(), names.end(), lowered) != names.end();
}

std::optional<std::string> resolve_against(std::string_view href, std::string_view page_url) {
    auto base = parse_url(page_url);
    if (!base) return std::nullopt;
    auto resolved = parse_url(href, &*base);
    if (!resolved) return std::nullopt;
    return resolved->href();
}

// A text beginning with "http://" or "https://" is kept; anything else is taken as an https address.
std::string with_scheme(const std::string& url) {
    if (url.starts_with("http://") || url.starts_with("https://")) return url;
    return "https://" + url;
}

std::string http_error(unsigned status) {
    const std::string_view phrase = reason_phrase(status);
    return fmt::format("HTTP error: {} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

std::string title_of(const HtmlDocument& document) {
    const Element* title = document.first("title");
    return title ? std::string(common::trim_unicode(title->text)) : std::string();
}

}  // namespace

const std::string* Element::attribute(std::string_view name) const {
    for (const auto& [key, value] : attributes)
        if (key == name) return &value;
    return nullptr;
}

HtmlDocument HtmlDocument::parse(std::string_view html) {
    const std::string text = common::utf8_lossy(html);
    HtmlDocument document;
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size());
    if (output) {
        collect_elements(output->root, document.m_elements);
        gumbo_destroy_output(&kGumboDefaultOptions, output);
    }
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

const std::string& placeholder_icon() {
    static const std::string icon =
        "data:image/svg+xml;base64," +
        common::base64_encode(
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none">)"
            R"(<path d="M8 0 C6.9 0 6 1 6 2 V4H4V14H12V4H10V2C10 1 9.1 0 8 0Z M8 1H9V2H8Z" fill="#999999"/></svg>)");
    return icon;
}

std::string host_of(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed || parsed->host_kind != HostKind::Domain) return "Unknown";
    return parsed->host;
}

std::string find_favicon(const HtmlDocument& document, std::string_view page_url) {
    static constexpr std::array<std::string_view, 3> selectors = {
        R"(link[rel~="icon"][href])", R"(link[rel="shortcut icon"][href])", R"(link[rel="apple-touch-icon"][href])"};
    for (auto selector : selectors) {
        const Element* element = document.first(selector);
        if (!element) continue;
        const std::string& href = *element->attribute("href");
        if (href.starts_with("http://") || href.starts_with("https://")) return href;
        if (auto resolved = resolve_against(href, page_url)) return *resolved;
    }
    if (auto fallback = resolve_against("/favicon.ico", page_url)) return *fallback;
    return placeholder_icon();
}

PageMeta extract_page_meta(std::string_view html, std::string_view page_url) {
    const HtmlDocument document = HtmlDocument::parse(html);
    PageMeta meta;
    for (const Element* element : document.select("meta[content]")) {
        const char* attr = element->attribute("property") ? "property" : element->attribute("name") ? "name" : nullptr;
        if (!attr) continue;
        std::string key(common::trim_unicode(*element->attribute(attr)));
        if (key.empty() || !kept_key(key)) continue;
        meta.tags.push_back({attr, std::move(key), std::string(common::trim_unicode(*element->attribute("content")))});
    }
    meta.title = title_of(document);
    if (const Element* canonical = document.first(R"(link[rel="canonical"][href])"))
        meta.canonical = resolve_against(*canonical->attribute("href"), page_url);
    meta.favicon = find_favicon(document, page_url);
    return meta;
}

Result<SocialMeta> fetch_social_meta(const std::string& given) {
    const std::string url = with_scheme(given);
    if (auto parsed = parse_url(url); !parsed) return fail(fmt::format("Invalid URL: {}", parsed.error()));
    PageRequest request;
    request.user_agent = kPreviewUserAgent;
    request.headers = {"Accept: text/html,application/xhtml+xml"};
    request.max_body = kMaxPageBytes;
    auto response = fetch_page(url, request);
    if (!response) {
        if (response.error().reading) return fail(fmt::format("Failed to read response: {}", response.error().why));
        return fail(fmt::format("Failed to fetch URL: {}", response.error().why));
    }
    SocialMeta meta;
    auto reached = parse_url(response->url);
    meta.final_url = reached ? reached->href() : response->url;
    meta.status = response->status;
    meta.content_type = response->content_type;
    meta.page = extract_page_meta(decode_body(response->body, response->content_type), meta.final_url);
    return meta;
}

Result<SocialImageProbe> probe_social_image(const std::string& url, ImageSizeReader read_size) {
    if (auto parsed = parse_url(url); !parsed) return fail(fmt::format("Invalid image URL: {}", parsed.error()));
    PageRequest request;
    request.user_agent = kPreviewUserAgent;
    // An image without an announced length is read one byte past the limit, so that it shows as too large.
    request.max_body = kMaxImageBytes + 1;
    request.skip_body_above = kMaxImageBytes;
    auto response = fetch_page(url, request);
    if (!response) {
        if (response.error().reading) return fail(fmt::format("Failed to read image: {}", response.error().why));
        return fail(fmt::format("Failed to fetch image: {}", response.error().why));
    }
    if (response->status < 200 || response->status > 299) return fail(http_error(response->status));
    SocialImageProbe probe;
    probe.content_type = response->content_type;
    if (response->skipped) {
        probe.bytes = response->announced_length.value_or(0);
        return probe;
    }
    probe.bytes = response->body.size();
    if (response->overflowed) return probe;
    if (auto size = read_size(response->body)) {
        probe.width = size->first;
        probe.height = size->second;
    }
    return probe;
}

Result<UrlMetadata> fetch_url_metadata(const std::string& given) {
    const std::string url = with_scheme(given);
    if (auto parsed = parse_url(url); !parsed) return fail(fmt::format("Invalid URL: {}", parsed.error()));
    PageRequest request;
    request.timeout_ms = 10000;
    request.max_body = kMaxPageBytes;
    auto response = fetch_page(url, request);
    if (!response) {
        if (response.error().reading) return fail(fmt::format("Failed to read response: {}", response.error().why));
        return fail(fmt::format("Failed to fetch URL: {}", response.error().why));
    }
    if (response->status < 200 || response->status > 299) return fail(http_error(response->status));
    const HtmlDocument document = HtmlDocument::parse(decode_body(response->body, response->content_type));
    UrlMetadata metadata;
    metadata.title = document.first("title") ? title_of(document) : host_of(url);
    metadata.favicon = find_favicon(document, url);
    metadata.url = url;
    return metadata;
}

json to_json(const MetaTag& tag) { return json{{"attr", tag.attr}, {"key", tag.key}, {"content", tag.content}}; }

json to_json(const SocialMeta& meta) {
    json tags = json::array();
    for (const auto& tag : meta.page.tags) tags.push_back(to_json(tag));
    return json{{"finalUrl", meta.final_url},
                {"status", meta.status},
                {"contentType", meta.content_type},
                {"htmlTitle", meta.page.title},
                {"favicon", meta.page.favicon},
                {"canonical", meta.page.canonical ? json(*meta.page.canonical) : json(nullptr)},
                {"tags", std::move(tags)}};
}

json to_json(const SocialImageProbe& probe) {
    return json{{"width", probe.width ? json(*probe.width) : json(nullptr)},
                {"height", probe.height ? json(*probe.height) : json(nullptr)},
                {"contentType", probe.content_type},
                {"bytes", probe.bytes}};
}

json to_json(const UrlMetadata& metadata) {
    return json{{"title", metadata.title}, {"favicon", metadata.favicon}, {"url", metadata.url}};
}

}  // namespace corvexa::network
