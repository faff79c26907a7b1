#pragma once

// Page metadata for link previews: an HTML page read (html_document.h), the meta tags that social
// previews read, the title, the canonical address and the favicon; the host that stands in for a
// missing title; and the fetches behind the preview commands (a page, a preview image, a page's
// title and icon), each bounded in time and size.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "network/html_document.h"
#include "network/peer_exchange.h"

namespace corvexa::network {

using json = nlohmann::ordered_json;

inline constexpr std::string_view kPreviewUserAgent = "Mozilla/5.0 (compatible; Corvexa-SocialPreview/1.0)";
// A page is read up to this many bytes; the rest is dropped (a page's metadata sits in its head).
inline constexpr std::size_t kMaxPageBytes = 8u << 20;
// A preview image is downloaded only up to this size.
inline constexpr std::uint64_t kMaxImageBytes = 20u << 20;

struct MetaTag {
    std::string attr;
    std::string key;
    std::string content;
};

struct PageMeta {
    std::string title;
    std::string favicon;
    std::vector<MetaTag> tags;
    std::optional<std::string> canonical;
};

// The placeholder icon used when no favicon address can be formed: a grey 16x16 SVG data URI.
[[nodiscard]] const std::string& placeholder_icon();

[[nodiscard]] std::string host_of(std::string_view url);
[[nodiscard]] std::string find_favicon(const HtmlDocument& document, std::string_view page_url);
[[nodiscard]] PageMeta extract_page_meta(std::string_view html, std::string_view page_url);

struct SocialMeta {
    std::string final_url;
    std::uint16_t status = 0;
    std::string content_type;
    PageMeta page;
};

struct SocialImageProbe {
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::string content_type;
    std::uint64_t bytes = 0;
};

struct UrlMetadata {
    std::string title;
    std::string favicon;
    std::string url;
};

// The size an image's first bytes declare, when they are of a kind whose header can be read.
using ImageSizeReader = std::optional<std::pair<std::uint32_t, std::uint32_t>> (*)(std::string_view bytes);

[[nodiscard]] Result<SocialMeta> fetch_social_meta(const std::string& url, const ExchangeDeadlines& deadlines = {});
[[nodiscard]] Result<SocialImageProbe> probe_social_image(const std::string& url, ImageSizeReader read_size,
                                                          const ExchangeDeadlines& deadlines = {});
[[nodiscard]] Result<UrlMetadata> fetch_url_metadata(const std::string& url, const ExchangeDeadlines& deadlines = {});

[[nodiscard]] json to_json(const MetaTag& tag);
[[nodiscard]] json to_json(const SocialMeta& meta);
[[nodiscard]] json to_json(const SocialImageProbe& probe);
[[nodiscard]] json to_json(const UrlMetadata& metadata);

}  // namespace corvexa::network
