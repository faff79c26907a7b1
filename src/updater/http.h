#pragma once

// The updater's HTTP client (libcurl): one GET at a time, streamed to a sink, with the transport
// rule that update traffic uses HTTPS. Plain HTTP is accepted only to a loopback address and only
// when the caller says so (the tests' local update server).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvexa::updater {

enum class LoopbackHttp { Refuse, Allow };

struct HttpOptions {
    LoopbackHttp loopback_http = LoopbackHttp::Refuse;
    std::string user_agent;
    long connect_timeout_seconds = 30;
    // A transfer slower than one byte per second for this long is given up; the whole transfer is
    // bounded by the time its cap takes on a slow line (see http.cpp), so a large update on a slow
    // line still completes.
    long stall_timeout_seconds = 60;
    std::uint64_t max_bytes = 512ull << 20;
};

// Called once per received chunk; the content length is none when the server did not announce
// one. Returning false aborts the transfer.
using ChunkSink = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> content_length)>;

struct HttpResponse {
    long status = 0;
    std::string body;  // left empty when a sink took the chunks
};

[[nodiscard]] Result<void> check_update_url(const std::string& url, LoopbackHttp loopback_http);

// Fails on transport errors only; the caller judges the status code.
[[nodiscard]] Result<HttpResponse> http_get(const std::string& url, const HttpOptions& options,
                                            const ChunkSink& sink = {});

}  // namespace corvexa::updater
