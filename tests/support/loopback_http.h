#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests of outgoing requests: one connection at a time,
// every answer closes its connection, each request is recorded and answered by the test's handler.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvexa::test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
    std::string method;
    std::string target;
    HeaderList headers;  // as sent, names as written
    std::string body;
    // The values of one header (names compared without case).
    [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
};

struct CannedResponse {
    int status = 200;
    std::string reason = "OK";
    HeaderList headers;
    std::string body;
    // Sent after `body` without a Content-Length: this many more bytes of 'x', then the close.
    std::uint64_t stream_bytes = 0;
    // After all of that the connection stays open, silent, until the client closes it.
    bool hold_open = false;
};

class LoopbackHttpServer {
public:
    using Handler = std::function<CannedResponse(const ReceivedRequest&)>;
    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::string url(std::string_view path = "/") const;
    [[nodiscard]] std::vector<ReceivedRequest> requests() const;

private:
    void serve();
    void serve_one(int fd);

    Handler m_handler;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<ReceivedRequest> m_requests;
    std::thread m_thread;
};

}  // namespace corvexa::test_support
