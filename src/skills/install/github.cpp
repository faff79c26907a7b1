/*
 * Resolves refs, lists trees and downloads tarballs and single files from GitHub over one libcurl
 * handle. Each operation builds a URL from one of the configured bases and passes it to `get`,
 * directly or through `get_json`. `get` makes one request per hop, follows redirects itself and
 * decides again at each hop whether the token may go along. libcurl hands headers and body to
 * `on_header` and `on_body`, which fill a `Hop` that lives for that hop alone. A final status
 * outside 200-299 goes through `status_error`, while a body cut at its cap comes back as a success
 * that the caller has to check.
 */
#include "skills/install/github.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/utf8.h"
#include "network/peer_exchange.h"
#include "network/webrequest.h"

namespace corvexa::skills::install {

using model::Json;
using enum SkillErrorKind;

namespace {

constexpr const char* kUserAgent = "Corvexa/3.7.0";
// The whole of one request, every redirect included.
constexpr std::chrono::milliseconds kTimeout{120000};
// Counts redirects, not requests: ten redirects mean up to eleven requests in one `get`.
constexpr int kMaxRedirects = 10;
// JSON and text answers are read whole up to this size (a recursive tree of a very large repository
// stays well below it).
constexpr std::size_t kMaxTextBytes = 64u << 20;

// Global libcurl setup may not be safe to run from several threads at once, so clients created in
// parallel go through the once flag. It has to come before the first `curl_easy_init`.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};

// Folds ASCII letters only and ignores the locale, so header names and host names compare the same
// on every machine; other bytes pass through unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Returns a view into the caller's bytes, so the result must be copied if it is to outlive them.
// Line ends are dropped only at the back, where a header line carries them.
std::string_view trim_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// What one hop collects. The headers start over at every status line (1xx answers).
struct Hop {
    std::string ratelimit_remaining;
    // Stays false when the header is absent, so a missing count is never read as an exhausted one.
    bool ratelimit_valid = false;
    std::string content_type;
    std::string location;
    std::string body;
    // The most bytes `body` may hold. It must be set before the transfer: at zero, the first byte
    // to arrive would already count as too much.
    std::size_t max_body = 0;
    bool body_cut = false;
    bool want_body = true;
};

// libcurl calls this once for each header line and aborts the transfer if the return value differs
// from the byte count. Lines of no interest therefore still report their full size.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    // The data is not null-terminated, so the length has to come from `size * count`.
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        hop->ratelimit_remaining.clear();
        hop->ratelimit_valid = false;
        hop->content_type.clear();
        return size * count;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name = lower(trim_space(line.substr(0, colon)));
    std::string_view raw = line.substr(colon + 1);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    if (name == "x-ratelimit-remaining") {
        // Only tabs and printable ASCII count as a valid value. Anything else is still stored, but
        // `status_error` will not take it as a sign of an exhausted limit.
        hop->ratelimit_valid = std::ranges::all_of(raw, [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u == '\t' || (u >= 0x20 && u < 0x7f);
        });
        hop->ratelimit_remaining = std::string(trim_space(raw));
    } else if (name == "content-type") {
        hop->content_type = std::string(trim_space(raw));
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t n = size * count;
    if (!hop->want_body) return n;
    // `body` never exceeds `max_body`, so the subtraction below cannot wrap. With a cap of 10 and
    // 8 bytes held, a chunk of 5 adds 2 bytes and sets `body_cut`; a body of exactly 10 bytes is
    // not cut.
    if (hop->body.size() + n > hop->max_body) {
        hop->body.append(data, hop->max_body - hop->body.size());
        hop->body_cut = true;
        return 0;  // stop reading: the rest is never fetched
    }
    hop->body.append(data, n);
    return n;
}

// scheme://host:port of a URL (port filled in from the scheme), or none.
std::optional<std::string> origin_of(const std::string& url) {
    // The URL is taken apart by libcurl's own parser, the library that also sends the request. A
    // URL it cannot parse has no origin, and so never gets the token.
    std::unique_ptr<CURLU, UrlFree> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string out;
    for (auto [part, flags] : {std::pair{CURLUPART_SCHEME, 0u}, std::pair{CURLUPART_HOST, 0u},
                               std::pair{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
        char* text = nullptr;
        if (curl_url_get(handle.get(), part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
        std::unique_ptr<char, CurlTextFree> owned(text);
        out += lower(text);
        out += '|';
    }
    return out;
}

// Only spaces, "#" and "?" are escaped in a path piece put into a URL.
std::string escape_piece(std::string_view text) {
    // Slashes stay, so a branch or file path keeps its segments: "feature/a #1" becomes
    // "feature/a%20%231". A percent sign stays too, so text that is already escaped is not escaped
    // twice.
    std::string out;
    for (char c : text) {
        if (c == ' ') out += "%20";
        else if (c == '#') out += "%23";
        else if (c == '?') out += "%3F";
        else out += c;
    }
    return out;
}

SkillError status_error(long status, const Hop& hop, const std::string& url) {
    // A 403 alone may simply mean that access is denied. It counts as a rate limit only when the
    // remaining count is exactly "0"; a 429 needs no such proof.
    const bool exhausted = hop.ratelimit_valid && hop.ratelimit_remaining == "0";
    if ((status == 403 && exhausted) || status == 429) {
        return {RateLimited, "GitHub rate limit reached — wait, or set GITHUB_TOKEN to raise it"};
    }
    if (status == 403) return {Network, fmt::format("GitHub refused {} (403)", url)};
    if (status == 404) return {NotFound, fmt::format("{} was not found (private repositories need GITHUB_TOKEN)", url)};
    return {Network, fmt::format("GitHub returned {} for {}", status, url)};
}

}  // namespace

// Defined here so that the header does not need curl's types. The client's destructor is defaulted
// in this file for the same reason: `unique_ptr` needs the complete type to delete it.
struct GitHubClient::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

Json to_json(const ResolvedRef& ref) {
    Json out = Json::object();
    out["sha"] = ref.sha;
    out["refName"] = ref.ref_name;
    return out;
}

SkillError truncated_tree_error(const GitHubTree& tree) {
    return {Network, fmt::format("{} tree listing is truncated", tree.url)};
}

std::optional<std::string> token_from_environment() {
    for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
        const char* value = std::getenv(name);
        if (!value || !common::is_valid_utf8(value)) continue;
        // The trimmed view points into the environment's own storage, so the token is returned as
        // a copy.
        std::string_view trimmed = common::trim_unicode(value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::string escape_ref(std::string_view ref) { return escape_piece(ref); }

SkillResult<std::unique_ptr<GitHubClient>> GitHubClient::create(GitHubEndpoints endpoints) {
    init_curl_once();
    auto handle = std::make_unique<Handle>();
    handle->curl = curl_easy_init();
    if (!handle->curl) return skill_fail(Network, "cannot create an HTTP client: curl_easy_init failed");
    for (std::string* base : {&endpoints.api_base, &endpoints.tarball_base, &endpoints.raw_base}) {
        while (!base->empty() && base->back() == '/') base->pop_back();
    }
    // The constructor is private, which `make_unique` cannot reach, hence the plain `new`. The
    // token is read once here; later changes to the environment do not affect this client.
    return std::unique_ptr<GitHubClient>(
        new GitHubClient(std::move(endpoints), token_from_environment(), std::move(handle)));
}

GitHubClient::GitHubClient(GitHubEndpoints endpoints, std::optional<std::string> token, std::unique_ptr<Handle> handle)
    : m_endpoints(std::move(endpoints)), m_token(std::move(token)), m_handle(std::move(handle)) {}

GitHubClient::~GitHubClient() = default;

bool GitHubClient::is_github_origin(const std::string& url) const {
    auto origin = origin_of(url);
    if (!origin) return false;
    for (const std::string* base : {&m_endpoints.api_base, &m_endpoints.tarball_base, &m_endpoints.raw_base}) {
        // `origin` holds a value at this point, so a base that fails to parse yields nothing and
        // cannot match.
        if (origin_of(*base) == origin) return true;
    }
    return false;
}

SkillResult<GitHubClient::Response> GitHubClient::get(const std::string& first_url, const char* accept,
                                                      std::size_t max_body) {
    CURL* curl = m_handle->curl;
    std::string url = first_url;
    // One deadline covers the whole chain: if the first hop takes 50 of the 120 seconds, the next
    // may use at most 70.
    const auto deadline = network::PeerClock::now() + kTimeout;
    for (int hop_count = 0;; ++hop_count) {
        // Less than a millisecond truncates to zero and counts as expired, so `limit_transfer` is
        // never given a zero or negative time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - network::PeerClock::now());
        if (left.count() <= 0) {
            return skill_fail(Network, fmt::format("GET {} failed: {}", first_url,
                                                   network::deadline_text("GitHub", {kTimeout, max_body})));
        }
        // Drops every option of the previous hop, including pointers to its `Hop`, header list and
        // error buffer, which no longer exist. Open connections survive the reset and can be
        // reused.
        curl_easy_reset(curl);
        Hop hop;
        hop.max_body = max_body;
        std::unique_ptr<curl_slist, SlistFree> headers;
        auto add = [&headers](const std::string& line) {
            // Appending returns the head of the list, so ownership is released for the call and
            // taken back from its result.
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        };
        add(fmt::format("Accept: {}", accept));
        // Tested against the current `url`, not `first_url`: a redirect that leaves the configured
        // origins loses the token, and one that returns to them gets it again.
        if (m_token && is_github_origin(url)) add(fmt::format("Authorization: Bearer {}", *m_token));
        char error_text[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        network::limit_transfer(curl, network::ExchangeLimits{left, max_body});
        // Keeps libcurl from using signals for its timeouts, which matters because clients run on
        // worker threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // If libcurl followed redirects itself, the token check, the hop count and the address
        // check in this loop would be bypassed.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // A write error with `body_cut` set is the stop that `on_body` asked for, so the response
        // goes on with its capped body. Every other failure ends the request.
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && hop.body_cut)) {
            std::string reason = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
            return skill_fail(Network, fmt::format("GET {} failed: {}", url, reason));
        }
        if (status >= 300 && status < 400) {
            char* location = nullptr;
            // With following switched off, libcurl reports here where it would have gone, with a
            // relative Location already resolved to an absolute URL. The string belongs to the
            // handle, so it is copied before the next reset.
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
            if (location && *location) {
                std::string next(location);
                // `hop_count` is 0 for the first request. The tenth redirect gives 9 + 1 = 10 and
                // is followed; the eleventh gives 11 and fails.
                if (hop_count + 1 > kMaxRedirects) {
                    return skill_fail(Network, fmt::format("GET {} failed: more than {} redirects", first_url,
                                                           kMaxRedirects));
                }
                if (!next.starts_with("http://") && !next.starts_with("https://")) {
                    return skill_fail(Network, fmt::format("GET {} failed: redirect to an unsupported address", url));
                }
                url = std::move(next);
                continue;
            }
        }
        // A 3xx without a redirect target, such as 304, also ends up here and becomes a network
        // error.
        if (status < 200 || status > 299) return std::unexpected(status_error(status, hop, url));
        return Response{status, std::move(hop.content_type), std::move(hop.body), hop.body_cut};
    }
}

SkillResult<Json> GitHubClient::get_json(const std::string& url) {
    auto response = get(url, "application/vnd.github+json", kMaxTextBytes);
    if (!response) return std::unexpected(response.error());
    // Checked before parsing, since a cut text would otherwise be reported as malformed instead of
    // too large.
    if (response->body_cut) {
        return skill_fail(Network, fmt::format("{} returned invalid JSON: the answer is larger than {} MiB", url,
                                               kMaxTextBytes >> 20));
    }
    // The `false` turns off exceptions: bad input gives a discarded value, which becomes an
    // ordinary error below.
    Json value = Json::parse(response->body, nullptr, false);
    if (value.is_discarded()) return skill_fail(Network, fmt::format("{} returned invalid JSON: not a JSON text", url));
    return value;
}

SkillResult<ResolvedRef> GitHubClient::resolve_ref(const std::string& owner, const std::string& repo,
                                                   const std::optional<std::string>& ref) {
    std::string name;
    // A missing or blank ref means the default branch, which costs one extra request to look up
    // its name.
    if (ref && !common::trim_unicode(*ref).empty()) {
        name = std::string(common::trim_unicode(*ref));
    } else {
        auto info = get_json(fmt::format("{}/repos/{}/{}", m_endpoints.api_base, owner, repo));
        if (!info) return std::unexpected(info.error());
        if (!info->is_object() || !info->contains("default_branch") || !(*info)["default_branch"].is_string()) {
            return skill_fail(Network, fmt::format("{}/{} has no default branch", owner, repo));
        }
        name = (*info)["default_branch"].get<std::string>();
    }
    // The name is escaped only for the URL; the result carries it trimmed but otherwise as given.
    const std::string url = fmt::format("{}/repos/{}/{}/commits/{}", m_endpoints.api_base, owner, repo, escape_ref(name));
    auto commit = get_json(url);
    if (!commit) return std::unexpected(commit.error());
    if (!commit->is_object() || !commit->contains("sha") || !(*commit)["sha"].is_string()) {
        return skill_fail(Network, fmt::format("{} returned no commit sha", url));
    }
    return ResolvedRef{(*commit)["sha"].get<std::string>(), name};
}

SkillResult<GitHubTree> GitHubClient::tree(const std::string& owner, const std::string& repo, const std::string& sha) {
    const std::string url =
        fmt::format("{}/repos/{}/{}/git/trees/{}?recursive=1", m_endpoints.api_base, owner, repo, escape_piece(sha));
    auto listing = get_json(url);
    if (!listing) return std::unexpected(listing.error());
    if (!listing->is_object() || !listing->contains("tree") || !(*listing)["tree"].is_array()) {
        return skill_fail(Network, fmt::format("{} returned no tree", url));
    }
    GitHubTree out;
    out.url = url;
    if (auto it = listing->find("truncated"); it != listing->end() && it->is_boolean()) out.truncated = it->get<bool>();
    for (const Json& element : (*listing)["tree"]) {
        // Elements that are not objects or have no path are skipped, so one odd entry does not
        // fail the listing. A missing sha stays empty, and an unknown type, such as the "commit"
        // of a submodule, stays `Other`.
        if (!element.is_object()) continue;
        auto path = element.find("path");
        if (path == element.end() || !path->is_string()) continue;
        GitHubTreeEntry entry;
        entry.path = path->get<std::string>();
        if (auto type = element.find("type"); type != element.end() && type->is_string()) {
            if (*type == "blob") entry.kind = TreeEntryKind::Blob;
            else if (*type == "tree") entry.kind = TreeEntryKind::Tree;
        }
        if (auto s = element.find("sha"); s != element.end() && s->is_string()) entry.sha = s->get<std::string>();
        out.entries.push_back(std::move(entry));
    }
    return out;
}

SkillResult<std::string> GitHubClient::download_tarball(const std::string& owner, const std::string& repo,
                                                        const std::string& sha) {
    const std::string url = fmt::format("{}/{}/{}/tar.gz/{}", m_endpoints.tarball_base, owner, repo, escape_piece(sha));
    // The extra byte tells a tarball of exactly 64 MiB, which is accepted, from a larger one,
    // whose body is cut at the limit plus one and fails the size test below.
    auto response = get(url, "application/octet-stream", kMaxTarballBytes + 1);
    if (!response) {
        return std::unexpected(response.error());
    }
    if (response->body.size() > kMaxTarballBytes) {
        return skill_fail(ArchiveRejected, fmt::format("{}/{} is larger than {} MiB", owner, repo, kMaxTarballBytes >> 20));
    }
    // The body is a member of `response`, not a local variable, so without the move up to 64 MiB
    // would be copied.
    return std::move(response->body);
}

SkillResult<std::string> GitHubClient::fetch_raw(const std::string& owner, const std::string& repo,
                                                 const std::string& ref, const std::string& path) {
    const std::string url = fmt::format("{}/{}/{}/{}/{}", m_endpoints.raw_base, owner, repo, escape_piece(ref),
                                        escape_piece(path));
    auto response = get(url, "text/plain", kMaxTextBytes);
    if (!response) return std::unexpected(response.error());
    // A cut file is refused, so callers never mistake the first part of a text for the whole.
    if (response->body_cut) {
        return skill_fail(Network, fmt::format("{} returned invalid text: the answer is larger than {} MiB", url,
                                               kMaxTextBytes >> 20));
    }
    return network::decode_body(response->body, response->content_type);
}

}  // namespace corvexa::skills::install
