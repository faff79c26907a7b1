/*
 * Performs single HTTP exchanges with libcurl: a webhook call with its own verb and body, a look
 * at the headers alone, and a bounded page read. Each builds its own client, attaches a Transfer
 * and an error buffer to it, hands it the parsed URL and runs it to the end. While it runs, the
 * header and body callbacks fill the Transfer and may refuse data to end the exchange early. The
 * client reports such a refusal as CURLE_WRITE_ERROR, so callers consult the Transfer's flags to
 * tell an intended stop from a failure. Failures are returned as values carrying a text.
 */
#include "network/webrequest.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "network/peer_exchange.h"
#include "common/text.h"
#include "common/utf8.h"

namespace corvexa::network {
namespace {

// A long because curl_easy_setopt is variadic and reads a long for this option; a plain int would
// be read wrongly where the sizes differ. An eleventh redirect fails the transfer.
constexpr long kMaxRedirects = 10;
constexpr std::string_view kUserAgent = "Corvexa/1.0";

// The deleters below let unique_ptr own libcurl's C objects, so every early return releases them
// with the function that matches their kind.
struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlStringFree {
    void operator()(char* text) const { curl_free(text); }
};

// curl_global_init has to run before the first handle is made; the once-flag lets several threads
// ask for a client at the same time.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Changes only a to z, independent of the locale, which toupper would not be.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Returns a view into the same bytes. Line ends are cut only at the back, since a header line
// arrives from the client with its "\r\n" still on.
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// What one transfer collects; the headers start over with every status line (redirects, 1xx).
struct Transfer {
    // Keyed by lower-cased name, with repeated headers joined by collect_header.
    std::map<std::string, std::string> headers;
    std::string body;
    // The first non-empty Content-Type, kept apart because the map would join repeated ones into
    // one value.
    std::string content_type;
    // Set at the first body chunk even when that chunk is refused; callers use it to tell a failed
    // request from a failed body read.
    bool body_started = false;
    bool stop_at_body = false;
    // Set when the body was cut at max_body, which turns the resulting write error into an
    // accepted result.
    bool overflowed = false;
    std::size_t max_body = kMaxBodyRead;
    // Unset means that no body is skipped for its length.
    std::optional<std::uint64_t> skip_above;
    // Content-Length of the current response; stays unset when the header is missing or is not a
    // plain number.
    std::optional<std::uint64_t> announced;
    bool skipped = false;
    unsigned status = 0;  // of the response whose headers are being read
    bool location = false;
};

// Whether the response that just announced its length leaves its body unread: decided at the end of
// its headers, so that a server announcing a large body and then sending nothing is not waited on.
// An interim answer (1xx) and a redirect the client follows have no body of their own.
bool skip_announced_body(const Transfer& transfer) {
    // The limit itself is still read: with skip_above at 1000, an announced 1000 is fetched and
    // 1001 is skipped.
    if (!transfer.skip_above || !transfer.announced || *transfer.announced <= *transfer.skip_above) return false;
    if (transfer.status < 200) return false;
    // Stopping at a 302 with a Location would end the transfer before its target is requested. A
    // 3xx without one is the final answer, so its length counts.
    return !(transfer.status >= 300 && transfer.status < 400 && transfer.location);
}

// Called by libcurl with one header line at a time, the status line and the closing blank line
// included. The data is not null-terminated, hence the view with a length. Returning any count
// other than the one received ends the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        transfer.headers.clear();
        transfer.content_type.clear();
        transfer.announced.reset();
        transfer.location = false;
        transfer.status = 0;
        // Reads the number after the first space: "HTTP/1.1 301 Moved" gives 301. Without a space
        // the loop starts at the end of the line and the status stays 0.
        const std::size_t space = line.find(' ');
        // The bound of 1000 stops the loop after a fourth significant digit, so a long run of
        // digits cannot overflow the status.
        for (std::size_t at = space == std::string_view::npos ? line.size() : space + 1;
             at < line.size() && line[at] >= '0' && line[at] <= '9' && transfer.status < 1000; ++at)
            transfer.status = transfer.status * 10 + static_cast<unsigned>(line[at] - '0');
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        if (!skip_announced_body(transfer)) return length;
        transfer.skipped = true;
        // The blank line is at least one byte long, so 0 is a mismatch and aborts the transfer.
        return 0;
    }
    const auto colon = line.find(':');
    // A line without a name is passed over; returning its length keeps the transfer going.
    if (colon == std::string_view::npos || colon == 0) return length;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    const std::string lowered = common::ascii_lower(name);
    if (transfer.content_type.empty() && lowered == "content-type") transfer.content_type = value;
    if (lowered == "location") transfer.location = true;
    if (lowered == "content-length") {
        const std::string digits(value);
        // At most 19 digits: 9999999999999999999 still fits in 64 bits, so stoull cannot throw out
        // of a callback that C code is calling.
        if (!digits.empty() && digits.size() < 20 && digits.find_first_not_of("0123456789") == std::string::npos)
            transfer.announced = std::stoull(digits);
    }
    collect_header(transfer.headers, name, value);
    return length;
}

// Receives the body in chunks of the client's choosing. As with the headers, a short return ends
// the transfer, and the flag set beforehand tells the caller why.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer.body_started = true;
    if (transfer.stop_at_body) return 0;
    if (skip_announced_body(transfer)) {
        transfer.skipped = true;
        return 0;
    }
    // Cannot wrap around, because the body never grows past max_body. With a bound of 10 and 8
    // bytes held, a chunk of 5 adds 2 and marks the overflow; a chunk of 2 fits exactly and does
    // not.
    const std::size_t room = transfer.max_body - transfer.body.size();
    if (length > room) {
        transfer.body.append(data, room);
        transfer.overflowed = true;
        return 0;
    }
    transfer.body.append(data, length);
    return length;
}

using ErrorText = std::array<char, CURL_ERROR_SIZE>;

// Points the client's callbacks at `transfer` and its error text at `error`.
void attach(CURL* c, Transfer& transfer, ErrorText& error) {
    // The client keeps these addresses and copies nothing, so both objects must stay in place
    // while the transfer runs.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
}

// The URL as the client is given it; a text without a scheme is refused rather than guessed.
Result<std::unique_ptr<CURLU, CurlUrlFree>> parse_url(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlFree> handle(curl_url());
    if (!handle) return fail("out of memory");
    // The flag lets the parser accept schemes libcurl does not support; the protocol list set in
    // build_client is what then refuses anything but http and https.
    const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) return fail(fmt::format("invalid URL {}: {}", url, curl_url_strerror(code)));
    return handle;
}

// Each connection of a transfer (every address tried, every redirect) asks the job's server shares
// first; one it refuses is not opened.
curl_socket_t open_shared_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* shares = static_cast<ConnectionShares*>(user);
    // A null `shares` means no limit. CURL_SOCKET_BAD makes the client treat this connection
    // attempt as failed.
    if (purpose == CURLSOCKTYPE_IPCXN && shares && !shares->claim(&address->addr)) return CURL_SOCKET_BAD;
    // SOCK_CLOEXEC keeps the socket from being inherited by programs this process executes.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Sets what the three kinds of request have in common; the caller adds headers, callbacks and the
// URL. The client receives only a raw pointer to `shares`, so the caller's shared_ptr must live
// until the transfer is over.
Result<std::unique_ptr<CURL, CurlFree>> build_client(std::chrono::milliseconds deadline,
                                                     const std::shared_ptr<ConnectionShares>& shares) {
    init_curl_once();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return fail("Failed to create HTTP client: the HTTP library could not be initialised");
    CURL* c = curl.get();
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    limit_transfer(c, ExchangeLimits{deadline, kMaxBodyRead});
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Holds redirects to the same two schemes, so a Location naming file: or ftp: fails instead of
    // being followed.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Closes the connection after the transfer instead of keeping it for another.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    if (shares) {
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_shared_socket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, shares.get());
    }
    return curl;
}

// Prefers the detailed text libcurl wrote for this transfer. The buffer must start zeroed, as an
// empty one is how a missing detail is recognised.
std::string client_error(CURLcode code, const char* buffer) {
    if (buffer[0] != '\0') return buffer;
    return curl_easy_strerror(code);
}

// One header line for the client; an empty value needs the "name;" form.
std::string header_line(std::string_view name, std::string_view value) {
    // libcurl takes "name:" with nothing after it as an order to leave the header out; "x-test;"
    // sends "x-test:" with an empty value.
    if (value.empty()) return fmt::format("{};", name);
    return fmt::format("{}: {}", name, value);
}

std::string effective_url(CURL* curl) {
    char* raw = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &raw);
    std::string url = raw ? raw : "";
    std::unique_ptr<CURLU, CurlUrlFree> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        std::unique_ptr<char, CurlStringFree> owned(host);
        curl_url_set(handle.get(), CURLUPART_HOST, common::ascii_lower(host).c_str(), 0);
    }
    char* normal = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &normal, CURLU_NO_DEFAULT_PORT) != CURLUE_OK) return url;
    std::unique_ptr<char, CurlStringFree> owned(normal);
    // The string is built from `normal` before `owned` frees it.
    return normal;
}

// Finds the charset parameter, lower-cased and unquoted: `text/html; charset="ISO-8859-1"; x=1`
// gives iso-8859-1. Empty when there is none.
std::string charset_of(std::string_view content_type) {
    const std::string lowered = common::ascii_lower(content_type);
    std::size_t at = 0;
    while ((at = lowered.find("charset", at)) != std::string::npos) {
        std::size_t p = at + 7;
        while (p < lowered.size() && (lowered[p] == ' ' || lowered[p] == '\t')) ++p;
        if (p < lowered.size() && lowered[p] == '=') {
            std::string_view value = std::string_view(lowered).substr(p + 1);
            // Cut at the semicolon first, then trimmed, then unquoted; a space left at the end
            // would hide the closing quote.
            value = value.substr(0, value.find(';'));
            value = trim_ows(value);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        // This "charset" had no equals sign, as in "text/x-charset; charset=utf-8"; the search
        // goes on behind it, so each round moves forward.
        at = p;
    }
    return {};
}

}  // namespace

// Looks the phrase up instead of using the server's, as HTTP/2 sends none. An unlisted status such
// as 299 gives an empty view; the others point at literals and stay valid.
std::string_view reason_phrase(unsigned status) {
    static const std::map<unsigned, std::string_view> phrases = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
        {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    auto found = phrases.find(status);
    return found == phrases.end() ? std::string_view{} : found->second;
}

// Accepts a non-empty run of the characters HTTP allows in methods and header names. Spaces,
// colons and line breaks are not among them, so a name cannot spill into the rest of its line.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    static constexpr std::string_view extra = "!#$%&'*+-.^_|~`";
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

// Checks before upper-casing, so "patch" becomes "PATCH" while "GET /x" is refused for its space
// and slash.
Result<std::string> parse_method(std::string_view method) {
    if (!is_token(method)) return fail(fmt::format("Invalid HTTP method: {}", method));
    std::string out(method);
    std::transform(out.begin(), out.end(), out.begin(), ascii_upper);
    return out;
}

bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and so be
        // refused as control characters. They pass, as does a tab; CR, LF and NUL do not.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

void collect_header(std::map<std::string, std::string>& headers, std::string_view name, std::string_view value) {
    const std::string text = common::utf8_lossy(value);
    // try_emplace leaves an existing entry alone, so a second value is appended: "Vary: a" and
    // "vary: b" end up as "a, b" under "vary".
    auto [it, inserted] = headers.try_emplace(common::ascii_lower(name), text);
    if (!inserted) it->second += ", " + text;
}

// Turns the body into UTF-8 by the charset its Content-Type names. With no charset, or one iconv
// does not know, the bytes are taken as UTF-8 with the invalid parts replaced.
std::string decode_body(std::string_view bytes, std::string_view content_type) {
    const std::string charset = charset_of(content_type);
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return common::utf8_lossy(bytes);
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return common::utf8_lossy(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::array<char, 4096> buffer{};
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer.data();
        std::size_t dst_left = buffer.size();
        const std::size_t done = iconv(cd, &in, &in_left, &dst, &dst_left);
        // Appended before the result is looked at, because iconv may have converted part of the
        // input before it stopped.
        out.append(buffer.data(), buffer.size() - dst_left);
        if (done != static_cast<std::size_t>(-1)) continue;
        // Only the output buffer was full; it has been emptied, and `in` already points at the
        // rest.
        if (errno == E2BIG) continue;
        // An invalid or cut-short sequence: one replacement, and decoding goes on after its first byte.
        out += "\xEF\xBF\xBD";
        ++in;
        --in_left;
        // Puts the converter back into its initial state, so a broken sequence does not affect
        // what follows.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

std::string cut_body(std::string text) {
    if (text.size() <= kMaxBodyText) return text;
    // `end` is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut would
    // split a character, so it moves back to the lead byte: an "é" lying across the limit is
    // dropped whole. The note comes on top of the limit.
    std::size_t end = kMaxBodyText;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    text += kTruncationNote;
    return text;
}

// Checks the method and headers before a client is made, so bad input opens no connection. Any
// HTTP status, 404 and 500 included, is a result; only a transfer that did not complete is a
// failure.
Result<WebhookResponse> send_webhook(const std::string& url, std::string_view method,
                                     const std::map<std::string, std::string>& headers, const std::string& body,
                                     const ExchangeDeadlines& deadlines) {
    auto verb = parse_method(method);
    if (!verb) return fail(verb.error());
    std::map<std::string, std::string> header_set;
    for (const auto& [name, value] : headers) {
        if (!is_token(name)) return fail(fmt::format("Invalid header name: {}", name));
        if (!is_valid_header_value(value)) return fail(fmt::format("Invalid value for header {}", name));
        // Names differing only in case collapse into one header. The caller's map puts capitals
        // first, so of "X-Id" and "x-id" the value of the latter stays.
        header_set[common::ascii_lower(name)] = value;
    }
    auto client = build_client(deadlines.web, deadlines.shares);
    if (!client) return fail(client.error());
    CURL* c = client->get();

    std::unique_ptr<curl_slist, SlistFree> list;
    // curl_slist_append takes the old head and returns the list's head, so ownership is released
    // to it and taken back.
    auto add = [&list](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
    if (!header_set.contains("user-agent")) add(header_line("user-agent", kUserAgent));
    if (!header_set.contains("accept")) add(header_line("accept", "*/*"));
    // The client adds neither a form content type for a body nor an expectation of 100-continue.
    if (!header_set.contains("content-type")) add("Content-Type:");
    // A name with nothing after the colon removes the header libcurl would otherwise add by
    // itself.
    if (!header_set.contains("expect")) add("Expect:");
    for (const auto& [name, value] : header_set) add(header_line(name, value));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    if (*verb == "HEAD") {
        // NOBODY rather than a custom verb: the client would otherwise wait for the body that a
        // HEAD answer announces but does not carry.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (*verb != "GET" || !body.empty()) {
        // Setting a body turns the request into a POST, so even a GET needs its verb named when it
        // has one.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb->c_str());
    }
    if (!body.empty()) {
        // The explicit size lets the body contain zero bytes. The client does not copy the data;
        // the caller's string outlives the transfer.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    }

    Transfer transfer;
    ErrorText error{};
    attach(c, transfer, error);

    auto parsed = parse_url(url);
    if (!parsed) return fail(fmt::format("Request failed: {}", parsed.error()));
    // The client refers to this handle without copying it, so `parsed` has to stay alive through
    // the transfer.
    curl_easy_setopt(c, CURLOPT_CURLU, parsed->get());

    // The reported time covers redirects, reading the body and decoding it.
    const auto start = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(c);
    // A body cut at the bound is still a response; any other write error is a failure.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.overflowed)) {
        const std::string why = client_error(code, error.data());
        if (transfer.body_started) return fail(fmt::format("Failed to read response body: {}", why));
        return fail(fmt::format("Request failed: {}", why));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    std::string text = decode_body(transfer.body, transfer.content_type);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    WebhookResponse response;
    response.status = static_cast<std::uint16_t>(status);
    response.status_text = reason_phrase(static_cast<unsigned>(status));
    response.response_time_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    response.headers = std::move(transfer.headers);
    // A body cut off at the read bound always carries the note, even when its text is short.
    if (transfer.overflowed && text.size() <= kMaxBodyText) text += kTruncationNote;
    response.body = cut_body(std::move(text));
    return response;
}

// Sends an ordinary GET and refuses the body's first chunk, so the headers are those of a GET. An
// answer without a body simply ends with CURLE_OK.
Result<HeadersResponse> fetch_headers(const std::string& url, const ExchangeDeadlines& deadlines) {
    auto client = build_client(deadlines.web, deadlines.shares);
    if (!client) return fail(client.error());
    CURL* c = client->get();
    std::unique_ptr<curl_slist, SlistFree> list;
    list.reset(curl_slist_append(list.release(), header_line("user-agent", kUserAgent).c_str()));
    list.reset(curl_slist_append(list.release(), header_line("accept", "*/*").c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    Transfer transfer;
    transfer.stop_at_body = true;
    ErrorText error{};
    attach(c, transfer, error);

    auto parsed = parse_url(url);
    if (!parsed) return fail(fmt::format("Request failed: {}", parsed.error()));
    curl_easy_setopt(c, CURLOPT_CURLU, parsed->get());

    const CURLcode code = curl_easy_perform(c);
    // The body is not read: the transfer stops at its first byte.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.body_started))
        return fail(fmt::format("Request failed: {}", client_error(code, error.data())));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    HeadersResponse response;
    response.url = effective_url(c);
    response.status = static_cast<std::uint16_t>(status);
    response.headers = std::move(transfer.headers);
    return response;
}

// Returns the body as raw bytes, leaving the charset to the caller. The flag in a failure says
// whether the body had begun to arrive.
std::expected<PageResponse, PageFailure> fetch_page(const std::string& url, const PageRequest& request) {
    auto client = build_client(request.timeout, request.shares);
    if (!client) return std::unexpected(PageFailure{false, client.error()});
    CURL* c = client->get();
    std::unique_ptr<curl_slist, SlistFree> list;
    auto add = [&list](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
    add(header_line("User-Agent", request.user_agent));
    bool own_accept = false;
    for (const auto& line : request.headers) {
        // The colon is part of the test, so "Accept-Language: en" does not stand in for an Accept
        // header.
        own_accept = own_accept || common::ascii_lower(line).starts_with("accept:");
        add(line);
    }
    if (!own_accept) add(header_line("Accept", "*/*"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    Transfer transfer;
    transfer.max_body = request.max_body;
    transfer.skip_above = request.skip_body_above;
    ErrorText error{};
    attach(c, transfer, error);

    auto parsed = parse_url(url);
    if (!parsed) return std::unexpected(PageFailure{false, parsed.error()});
    curl_easy_setopt(c, CURLOPT_CURLU, parsed->get());

    const CURLcode code = curl_easy_perform(c);
    // Too long and skipped both count as success: the first returns the bytes up to the bound, the
    // second an empty body.
    const bool cut_on_purpose = code == CURLE_WRITE_ERROR && (transfer.overflowed || transfer.skipped);
    if (code != CURLE_OK && !cut_on_purpose) {
        return std::unexpected(PageFailure{transfer.body_started, client_error(code, error.data())});
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    PageResponse response;
    response.url = effective_url(c);
    response.status = static_cast<std::uint16_t>(status);
    // Passed on only when it is ASCII without control characters other than a tab; otherwise it is
    // left empty and the page is still returned.
    response.content_type = is_valid_header_value(transfer.content_type) &&
                                    std::none_of(transfer.content_type.begin(), transfer.content_type.end(),
                                                 [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })
                                ? transfer.content_type
                                : "";
    response.body = std::move(transfer.body);
    response.overflowed = transfer.overflowed;
    response.skipped = transfer.skipped;
    // Filled in for a skipped body too, so the caller can see the length that caused the skip.
    response.announced_length = transfer.announced;
    return response;
}

json to_json(const WebhookResponse& response) {
    // Starts as an object so that a response without headers gives {} and not null.
    json headers = json::object();
    for (const auto& [name, value] : response.headers) headers[name] = value;
    return json{{"status", response.status},
                {"statusText", response.status_text},
                {"responseTime", response.response_time_ms},
                {"headers", std::move(headers)},
                {"body", response.body}};
}

json to_json(const HeadersResponse& response) {
    json headers = json::object();
    for (const auto& [name, value] : response.headers) headers[name] = value;
    // The address is the one reached after redirects, which may differ from the one requested.
    return json{{"url", response.url}, {"status", response.status}, {"headers", std::move(headers)}};
}

}  // namespace corvexa::network
