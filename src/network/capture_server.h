#pragma once

// The capture server: an HTTP/1.1 listener that accepts every method and path, turns each request
// into an `HttpRequest` record, hands it to its sink and answers with a small JSON receipt.
//
// Bounds: those of http/server.h with the figures of `kCaptureLimits`. A request is judged on its
// headers before its body is read: a Content-Length above `kCaptureBodyLimit` is answered 413 at
// once, and a chunked body that grows past it is cut off with 413; neither is recorded, nor is a
// body that never arrives whole, or that falls below the server's minimum body rate. At the
// connection cap the peer address over its share makes room (its connection slowest to send its
// head, else its slowest body), so a flood of slow clients cannot keep an ordinary request out, and
// one address cannot push out another's slow upload.
//
// One I/O thread per running server, owned by it: the sink runs there. `stop` closes the listener
// and every connection, lets the thread finish what it was doing and joins it, so once `stop` (or
// the destructor) returns no code of the server runs any more and the sink is never called again.
// `stop` must not be called from the sink.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/time.h"
#include "http/server.h"

namespace corvexa::network {

using json = nlohmann::ordered_json;

struct HttpRequest {
    std::string id;
    std::string timestamp;
    std::string method;
    std::string path;
    std::optional<std::string> query;
    // Lower-case names in first-arrival order, each with the last value received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> remote_addr;
};

inline constexpr std::size_t kCaptureBodyLimit = 10u << 20;
// After a refusal, what the peer still sends is dropped for the head time-out, up to 1 MiB.
inline constexpr http::Limits kCaptureLimits{
    .idle_timeout = std::chrono::seconds(30),
    .head_timeout = std::chrono::seconds(10),
    .body_timeout = std::chrono::seconds(60),
    .write_timeout = std::chrono::seconds(30),
    .linger = std::chrono::seconds(10),
    .linger_bytes = 1u << 20,
    .accept_backoff = std::chrono::milliseconds(100),
    .max_connections = 64,
    .head_limit = 64 * 1024,
};

// One received header line as the parser gives it.
struct HeaderLine {
    std::string_view name;
    std::string_view value;
};

// The record of one request: a fresh id, `received` as its time, the target split into path and
// raw query, header values that hold anything but tab and printable ASCII kept as "", the body
// decoded as UTF-8 with replacement (and so the method, path, query and header names, so that
// every record can be written as JSON).
[[nodiscard]] HttpRequest make_record(std::string_view method, std::string_view target,
                                      const std::vector<HeaderLine>& headers, std::string_view body,
                                      std::optional<std::string> remote_addr, common::UtcTime received);

// RFC 3339 in UTC ending in "Z", with 3, 6 or 9 fraction digits when the time has a fraction.
[[nodiscard]] std::string capture_timestamp(common::UtcTime time);

[[nodiscard]] json to_json(const HttpRequest& request);
// What the page is told of a captured request as it arrives: the record's members in its order,
// with `body_size` (the bytes of the decoded body) in place of `body`, which the page fetches for
// the request it shows. A hundred bodies of 10 MiB then never travel to the page unasked.
[[nodiscard]] json summary_json(const HttpRequest& request);
// {"message": "Request received", "id", "timestamp"}
[[nodiscard]] json receipt(const HttpRequest& request);

using CaptureSink = std::function<void(const HttpRequest&)>;

class CaptureServer {
public:
    // Listens on 127.0.0.1, or on 0.0.0.0 with `all_interfaces`, at `port` (0: the system picks).
    [[nodiscard]] static Result<std::shared_ptr<CaptureServer>> start(bool all_interfaces, std::uint16_t port,
                                                                     CaptureSink sink,
                                                                     http::Limits limits = kCaptureLimits);
    ~CaptureServer();
    CaptureServer(const CaptureServer&) = delete;
    CaptureServer& operator=(const CaptureServer&) = delete;

    void stop();
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // "http://localhost:PORT" or "http://0.0.0.0:PORT".
    [[nodiscard]] std::string url() const;
    // Connections open right now (for tests of the cap and of stop).
    [[nodiscard]] std::size_t open_connections() const;

    struct Impl;

private:
    CaptureServer() = default;
    std::unique_ptr<Impl> m_impl;
    std::uint16_t m_port = 0;
    bool m_all_interfaces = false;
};

}  // namespace corvexa::network
