#pragma once

// Outgoing HTTP requests sent on the user's behalf (libcurl): one request with any method, headers
// and body, answered with the final response after redirects; and a GET that reports only the
// reached URL, the status and the headers.
//
// Every request is bounded: 15 s in all (connection, every redirect and the body), at most 10
// redirects in a row, http and https only, and at most `kMaxBodyRead` bytes of a body read before
// the rest is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "network/peer_exchange.h"

namespace corvexa::network {

using json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxBodyText = 100000;
inline constexpr std::size_t kMaxBodyRead = 16u << 20;
inline constexpr std::string_view kTruncationNote = "\n\xE2\x80\xA6 (response truncated)";

struct WebhookResponse {
    std::uint16_t status = 0;
    std::string status_text;
    std::uint64_t response_time_ms = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

struct HeadersResponse {
    std::string url;
    std::uint16_t status = 0;
    std::map<std::string, std::string> headers;
};

// The standard reason phrase of a status code; empty for a code without one.
[[nodiscard]] std::string_view reason_phrase(unsigned status);

// The method upper-cased when it is an HTTP token.
[[nodiscard]] Result<std::string> parse_method(std::string_view method);
[[nodiscard]] bool is_token(std::string_view text);
// Tab, printable ASCII and every byte of 0x80 and above pass; the other control bytes do not.
[[nodiscard]] bool is_valid_header_value(std::string_view value);

// Adds one received header line to the map: lower-case name, value decoded as UTF-8 with
// replacement, repeated names joined with ", " in arrival order.
void collect_header(std::map<std::string, std::string>& headers, std::string_view name, std::string_view value);

// The body bytes as text in the charset the Content-Type names (UTF-8 when none or unknown),
// malformed sequences replaced by U+FFFD.
[[nodiscard]] std::string decode_body(std::string_view bytes, std::string_view content_type);

// The first 100000 bytes of the text on a character boundary with the truncation note, or the
// text whole when it is not longer.
[[nodiscard]] std::string cut_body(std::string text);

[[nodiscard]] Result<WebhookResponse> send_webhook(const std::string& url, std::string_view method,
                                                   const std::map<std::string, std::string>& headers,
                                                   const std::string& body, const ExchangeDeadlines& deadlines = {});
[[nodiscard]] Result<HeadersResponse> fetch_headers(const std::string& url, const ExchangeDeadlines& deadlines = {});

// A GET whose whole answer the caller reads (page metadata, preview images): the client's user
// agent and overall time limit, extra request headers, and a read bound past which the body is
// cut off (`overflowed`). An announced length above `skip_body_above` leaves the body unread.
struct PageRequest {
    std::string user_agent = "Corvexa/1.0";
    std::chrono::milliseconds timeout{15000};
    std::vector<std::string> headers;  // "Name: value" lines
    std::size_t max_body = kMaxBodyRead;
    std::optional<std::uint64_t> skip_body_above;
    std::shared_ptr<ConnectionShares> shares;  // none: every connection is made
};

struct PageResponse {
    std::string url;  // reached after redirects
    std::uint16_t status = 0;
    std::string content_type;  // "" when missing or not tab and printable ASCII only
    std::string body;          // bytes as received
    bool overflowed = false;
    bool skipped = false;
    std::optional<std::uint64_t> announced_length;
};

// Why a page request failed: before any response (`reading` false) or while its body was read.
struct PageFailure {
    bool reading = false;
    std::string why;
};

[[nodiscard]] std::expected<PageResponse, PageFailure> fetch_page(const std::string& url, const PageRequest& request);

[[nodiscard]] json to_json(const WebhookResponse& response);
[[nodiscard]] json to_json(const HeadersResponse& response);

}  // namespace corvexa::network
