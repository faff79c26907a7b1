/*
 * Fetches a page or an image, reduces it to what a preview shows and turns that into JSON. The
 * three fetches check the address with parse_url before calling fetch_page, pass on the caller's
 * deadline and shares, and word a failure by whether it came while reading the body. Page bodies
 * go through decode_body and HtmlDocument::parse, after which the title and icon are picked with
 * selectors. No mutable state is shared between the functions.
 */
#include "network/metadata.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "common/utf8.h"
#include "network/url.h"
#include "network/webrequest.h"

namespace corvexa::network {
namespace {

using common::ascii_lower;
// Compares in lower case, so `OG:Title` passes as `og:title`, while the caller stores the key as
// the page wrote it. A prefix admits any ending, a plain name must be the whole key:
// `twitter:card` is kept, `title2` is not.
bool kept_key(const std::string& key) {
    const std::string lowered = ascii_lower(key);
    static constexpr std::array<std::string_view, 6> prefixes = {"og:", "fb:", "al:", "twitter:", "article:", "profile:"};
    static constexpr std::array<std::string_view, 6> names = {"title", "author", "robots", "keywords", "description", "theme-color"};
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return lowered.starts_with(p); }) ||
           std::find(names.begin(), names.end(), lowered) != names.end();
}

// The page address is parsed first, since a relative reference has a meaning only against it.
// Nothing comes back when either of the two fails to parse.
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
    // An empty phrase is replaced below, so that the message does not end in a bare number.
    const std::string_view phrase = reason_phrase(status);
    return fmt::format("HTTP error: {} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// A missing title and a blank one both give an empty string; a caller that must tell them apart
// asks the document for the element, as fetch_url_metadata does.
std::string title_of(const HtmlDocument& document) {
    const Element* title = document.first("title");
    return title ? std::string(common::trim_unicode(title->text)) : std::string();
}

}  // namespace

const std::string& placeholder_icon() {
    // Encoded on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static const std::string icon =
        "data:image/svg+xml;base64," +
        common::base64_encode(
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none">)"
            R"(<path d="M8 0 C6.9 0 6 1 6 2 V4H4V14H12V4H10V2C10 1 9.1 0 8 0Z M8 1H9V2H8Z" fill="#999999"/></svg>)");
    return icon;
}

// An address that parses but whose host is not of the Domain kind gives the same `Unknown` as one
// that does not parse.
std::string host_of(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed || parsed->host_kind != HostKind::Domain) return "Unknown";
    return parsed->host;
}

// Link kinds are tried in order of preference, whatever their order in the page. One match per
// selector is looked at; if its address cannot be resolved, the next selector is tried, then
// `/favicon.ico` on the page's host, then the placeholder. The icon itself is not fetched, so the
// address may lead nowhere.
std::string find_favicon(const HtmlDocument& document, std::string_view page_url) {
    static constexpr std::array<std::string_view, 3> selectors = {
        R"(link[rel~="icon"][href])", R"(link[rel="shortcut icon"][href])", R"(link[rel="apple-touch-icon"][href])"};
    for (auto selector : selectors) {
        const Element* element = document.first(selector);
        if (!element) continue;
        // Each selector above demands `[href]`, which is what makes this dereference valid; a new
        // selector must demand it too.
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
        // `property` wins when an element has both, and presence alone decides: an empty
        // `property` gets the element skipped below even if its `name` holds a key.
        const char* attr = element->attribute("property") ? "property" : element->attribute("name") ? "name" : nullptr;
        if (!attr) continue;
        std::string key(common::trim_unicode(*element->attribute(attr)));
        if (key.empty() || !kept_key(key)) continue;
        meta.tags.push_back({attr, std::move(key), std::string(common::trim_unicode(*element->attribute("content")))});
    }
    meta.title = title_of(document);
    // Stays unset without a canonical link or when its address cannot be resolved; to_json then
    // writes null.
    if (const Element* canonical = document.first(R"(link[rel="canonical"][href])"))
        meta.canonical = resolve_against(*canonical->attribute("href"), page_url);
    meta.favicon = find_favicon(document, page_url);
    return meta;
}

// The page is reported whatever its status: a 404 still yields its tags, with the status beside
// them. The other two fetches fail outside 200 to 299.
Result<SocialMeta> fetch_social_meta(const std::string& given, const ExchangeDeadlines& deadlines) {
    const std::string url = with_scheme(given);
    if (auto parsed = parse_url(url); !parsed) return fail(fmt::format("Invalid URL: {}", parsed.error()));
    PageRequest request;
    request.user_agent = kPreviewUserAgent;
    request.timeout = deadlines.web;
    request.headers = {"Accept: text/html,application/xhtml+xml"};
    request.max_body = kMaxPageBytes;
    request.shares = deadlines.shares;
    auto response = fetch_page(url, request);
    if (!response) {
        if (response.error().reading) return fail(fmt::format("Failed to read response: {}", response.error().why));
        return fail(fmt::format("Failed to fetch URL: {}", response.error().why));
    }
    SocialMeta meta;
    auto reached = parse_url(response->url);
    // This address is also the base for the page's relative links, so they resolve against the
    // place the response came from and not the one asked for.
    meta.final_url = reached ? reached->href() : response->url;
    meta.status = response->status;
    meta.content_type = response->content_type;
    meta.page = extract_page_meta(decode_body(response->body, response->content_type), meta.final_url);
    return meta;
}

// Width and height stay empty when the body was skipped, overflowed or is not understood by
// read_size. The probe still succeeds, and the caller judges by the byte count and type.
Result<SocialImageProbe> probe_social_image(const std::string& url, ImageSizeReader read_size,
                                            const ExchangeDeadlines& deadlines) {
    if (auto parsed = parse_url(url); !parsed) return fail(fmt::format("Invalid image URL: {}", parsed.error()));
    PageRequest request;
    request.user_agent = kPreviewUserAgent;
    request.timeout = deadlines.web;
    // An image without an announced length is read one byte past the limit, so that it shows as too large.
    request.max_body = kMaxImageBytes + 1;
    request.skip_body_above = kMaxImageBytes;
    request.shares = deadlines.shares;
    auto response = fetch_page(url, request);
    if (!response) {
        if (response.error().reading) return fail(fmt::format("Failed to read image: {}", response.error().why));
        return fail(fmt::format("Failed to fetch image: {}", response.error().why));
    }
    if (response->status < 200 || response->status > 299) return fail(http_error(response->status));
    SocialImageProbe probe;
    probe.content_type = response->content_type;
    if (response->skipped) {
        // No body was read, so the announced length stands for the size: 30 MiB announced gives
        // 31457280 bytes and no dimensions.
        probe.bytes = response->announced_length.value_or(0);
        return probe;
    }
    probe.bytes = response->body.size();
    // The body was cut off at the cap, so the count is what was read and not the image's full
    // size.
    if (response->overflowed) return probe;
    if (auto size = read_size(response->body)) {
        probe.width = size->first;
        probe.height = size->second;
    }
    return probe;
}

Result<UrlMetadata> fetch_url_metadata(const std::string& given, const ExchangeDeadlines& deadlines) {
    const std::string url = with_scheme(given);
    if (auto parsed = parse_url(url); !parsed) return fail(fmt::format("Invalid URL: {}", parsed.error()));
    PageRequest request;
    request.timeout = deadlines.page_title;
    request.max_body = kMaxPageBytes;
    request.shares = deadlines.shares;
    auto response = fetch_page(url, request);
    if (!response) {
        if (response.error().reading) return fail(fmt::format("Failed to read response: {}", response.error().why));
        return fail(fmt::format("Failed to fetch URL: {}", response.error().why));
    }
    if (response->status < 200 || response->status > 299) return fail(http_error(response->status));
    const HtmlDocument document = HtmlDocument::parse(decode_body(response->body, response->content_type));
    UrlMetadata metadata;
    // The host stands in only when the page has no title element; a blank title stays blank.
    metadata.title = document.first("title") ? title_of(document) : host_of(url);
    metadata.favicon = find_favicon(document, url);
    metadata.url = url;
    return metadata;
}

json to_json(const MetaTag& tag) { return json{{"attr", tag.attr}, {"key", tag.key}, {"content", tag.content}}; }

json to_json(const SocialMeta& meta) {
    // Starting from an explicit array makes a page without tags give `[]`; a default json value
    // would give null.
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
