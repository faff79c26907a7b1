/*
 * Fetches an address over HTTPS with libcurl, in one blocking call, under limits on size and time.
 * The address is checked first, and plain HTTP passes only for a loopback host when the caller
 * allows it. During the transfer libcurl hands each chunk to a write callback, which counts it
 * against the size cap and then either passes it to the caller's sink or collects it in the
 * response body. A Transfer on the caller's stack links the two sides, and carries back why the
 * callback stopped a download.
 */
#include "updater/http.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "network/peer_exchange.h"

namespace corvexa::updater {
namespace {

struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringFree {
    void operator()(char* text) const { curl_free(text); }
};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the write callback needs, reached through its user pointer. The pointers are borrowed, so
// what they point to must outlive the transfer.
struct Transfer {
    CURL* curl = nullptr;
    const HttpOptions* options = nullptr;
    const ChunkSink* sink = nullptr;
    HttpResponse response;
    network::TransferCap cap;
    // Set just before the callback refuses a chunk, and empty otherwise, so it tells our own stop
    // from a network failure.
    std::string abort_reason;
};

// The whole transfer may take as long as its cap needs on a slow line of 1 Mbit/s (an update of
// 512 MiB: 72 minutes); a transfer slower than that is given up.
std::chrono::milliseconds whole_deadline(std::uint64_t max_bytes) {
    // 125000 bytes a second is 1 Mbit/s. A cap of 10,000,000 bytes gives 80 s, and one below
    // 7,500,000 gets the minimum of 60 s.
    return std::chrono::seconds(std::max<std::uint64_t>(60, max_bytes / 125000));
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    // Counted before anything is stored or passed on, so error pages fall under the cap too.
    // Returning fewer bytes than were offered makes libcurl end the transfer with an error.
    if (!transfer.cap.take(length)) {
        transfer.abort_reason = fmt::format("the download is larger than {} bytes", transfer.options->max_bytes);
        return 0;
    }
    std::string_view chunk(data, length);
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    // An error page is kept for the message and never reaches the sink as update bytes.
    if (!*transfer.sink || status < 200 || status >= 300) {
        transfer.response.body.append(chunk);
        return length;
    }
    // libcurl reports -1 when the server announced no length, and the sink then gets an empty
    // optional.
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::optional<std::uint64_t> content_length;
    if (announced >= 0) content_length = static_cast<std::uint64_t>(announced);
    if (!(*transfer.sink)(chunk, content_length)) {
        transfer.abort_reason = "the download was stopped";
        return 0;
    }
    return length;
}

bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

}  // namespace

Result<void> check_update_url(const std::string& url, LoopbackHttp loopback_http) {
    std::unique_ptr<CURLU, CurlUrlFree> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return fail(fmt::format("invalid update address {}", url));
    char* scheme_raw = nullptr;
    char* host_raw = nullptr;
    curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme_raw, 0);
    curl_url_get(handle.get(), CURLUPART_HOST, &host_raw, 0);
    // libcurl allocated both strings, so they go back through curl_free. A part that could not be
    // read stays null, hence the checks below.
    std::unique_ptr<char, CurlStringFree> scheme(scheme_raw), host(host_raw);
    std::string_view scheme_text = scheme ? scheme.get() : "";
    if (scheme_text == "https") return {};
    if (scheme_text == "http" && loopback_http == LoopbackHttp::Allow && host && is_loopback_host(host.get()))
        return {};
    return fail(fmt::format("update address {} is not an HTTPS address", url));
}

Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options, const ChunkSink& sink) {
    if (auto allowed = check_update_url(url, options.loopback_http); !allowed) return fail(allowed.error());
    init_curl_once();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return fail("cannot start an HTTP transfer");

    Transfer transfer;
    transfer.curl = curl.get();
    transfer.options = &options;
    transfer.sink = &sink;
    transfer.cap.limit = static_cast<std::size_t>(options.max_bytes);
    char error_buffer[CURL_ERROR_SIZE] = {};
    const char* protocols = options.loopback_http == LoopbackHttp::Allow ? "http,https" : "https";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects may only lead to HTTPS (a loopback test server may redirect to itself).
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Uses the cap set above, so the limit given here and the one the callback counts against are
    // the same.
    network::limit_transfer(c, network::ExchangeLimits{whole_deadline(options.max_bytes), transfer.cap.limit});
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        // libcurl would report a refused chunk only as a write error, so the callback's own reason
        // comes first.
        if (!transfer.abort_reason.empty()) return fail(transfer.abort_reason);
        return fail(error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code)));
    }
    // A finished transfer is a success here whatever its HTTP status, so the caller has to look at
    // the status.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

}  // namespace corvexa::updater
