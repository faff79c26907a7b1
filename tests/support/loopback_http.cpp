/*
 * Serves HTTP on one background thread: it accepts a connection, reads one request, records it,
 * asks the handler for an answer, writes that answer and closes. The constructor has the socket
 * listening before the thread starts, so a client may connect as soon as the object exists. The
 * record of requests is shared with the test's threads under a mutex, and an atomic flag, looked
 * at between short polls, tells the thread to end.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace corvexa::test_support {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Taken as unsigned char because std::tolower is undefined for negative values, which a plain
    // char above 127 can be.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// send may take only part of the data, so the loop cuts off what went and sends the rest. False
// means the connection failed and some of the data was not sent.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

// Keeps repeated headers as separate values in the order they were sent; the result is empty when
// the header is absent.
std::vector<std::string> ReceivedRequest::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
        if (lower(key) == lower(name)) out.push_back(value);
    }
    return out;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : m_handler(std::move(handler)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0 here, so the kernel assigns a free one, which is read
    // back below.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 64) != 0)
        throw std::runtime_error("loopback server: bind failed");
    socklen_t length = sizeof address;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Set before the shutdown, so that a poll woken by it finds the flag when the loop tests its
    // condition again.
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    ::close(m_listen);
}

std::string LoopbackHttpServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void LoopbackHttpServer::serve() {
    while (!m_stop) {
        pollfd waiting{m_listen, POLLIN, 0};
        // The 100 ms limit bounds how long an idle server takes to notice m_stop.
        if (::poll(&waiting, 1, 100) <= 0) continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve_one(fd);
        ::close(fd);
    }
}

void LoopbackHttpServer::serve_one(int fd) {
    std::string data;
    std::array<char, 65536> buffer{};
    std::size_t head_end = std::string::npos;
    // The head can arrive in several pieces, so the whole of what has come is searched after each
    // read. A client that closes before the blank line is neither recorded nor answered.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) return;
        data.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ReceivedRequest request;
    std::string_view head(data.data(), head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view start = head.substr(0, line_end);
    request.method = std::string(start.substr(0, start.find(' ')));
    // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3
    // and 6, so it starts at 4 and is 2 long.
    const std::size_t target_at = start.find(' ') + 1;
    request.target = std::string(start.substr(target_at, start.rfind(' ') - target_at));
    std::size_t content_length = 0;
    std::string_view lines = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!lines.empty()) {
        const std::size_t end = lines.find("\r\n");
        const std::string_view line = lines.substr(0, end);
        lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        // When the header is repeated, the last one decides.
        if (lower(line.substr(0, colon)) == "content-length") content_length = std::stoul(std::string(value));
    }
    // The reads above may have gone past the head; what follows the blank line is already the
    // start of the body.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < content_length) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        // A client that closes early leaves a shorter body, and the request is still recorded and
        // answered.
        if (got <= 0) break;
        request.body.append(buffer.data(), static_cast<std::size_t>(got));
    }
    {
        // Recorded before the answer is made, so a test that has its response will find the
        // request in requests(). The lock is released before the handler runs, so the handler may
        // call requests() itself.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }
    const CannedResponse response = m_handler(request);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, response.reason);
    for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
    // A handler that sets its own Content-Length keeps it, even one that differs from the body's
    // size.
    const bool own_length = std::any_of(response.headers.begin(), response.headers.end(),
                                        [](const auto& header) { return lower(header.first) == "content-length"; });
    if (response.stream_bytes == 0 && !own_length) out += fmt::format("Content-Length: {}\r\n", response.body.size());
    out += "Connection: close\r\n\r\n";
    // A HEAD request still gets the headers, with the length the body would have had.
    if (request.method != "HEAD") out += response.body;
    if (!send_all(fd, out)) return;
    const std::string chunk(1 << 16, 'x');
    // Sent in pieces of up to 64 KiB, so a large stream needs little memory: 100,000 bytes go as
    // 65,536 and then 34,464.
    for (std::uint64_t left = response.stream_bytes; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (!send_all(fd, std::string_view(chunk).substr(0, n))) return;
        left -= n;
    }
    // What the client still sends is read and dropped; a result of 0 or less means it has gone.
    // The short poll lets the destructor end this wait too.
    while (response.hold_open && !m_stop) {
        pollfd client{fd, POLLIN, 0};
        if (::poll(&client, 1, 100) <= 0) continue;
        if (::recv(fd, buffer.data(), buffer.size(), 0) <= 0) return;
    }
}

}  // namespace corvexa::test_support
