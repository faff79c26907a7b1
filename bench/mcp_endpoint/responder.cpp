// The floor of the MCP endpoint bench: an HTTP/1.1 keep-alive responder that does nothing but read
// each request (its head, then as many body bytes as its Content-Length says) and write a fixed
// answer. One thread (or THREADS, the second argument, each with a listener of its own on the same
// port through SO_REUSEPORT, so that the kernel shares the connections out), one epoll set per
// thread, non-blocking sockets with TCP_NODELAY, one read and one write per request when the bytes
// allow: what any server must at least do to answer on these sockets.
// The answers are those of the endpoint itself, from the file named by the first argument (the
// tools/list body on its first line, the whoami body on its second); a request whose body holds
// "tools/list" gets the first, any other the second. Listens on 127.0.0.1 at a port the system
// picks, prints "PORT <n>" once it listens and ends when its standard input closes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

struct Client {
    int fd = -1;
    std::string in;
    std::string out;
    bool watching_out = false;
};

std::string answer_of(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Takes every whole request from the front of `in`, queuing an answer for each; false on a head it
// cannot read.
bool take_requests(Client& client, const std::string& list_answer, const std::string& call_answer) {
    for (;;) {
        const auto end = client.in.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        std::size_t length = 0;
        for (std::size_t at = 0; (at = client.in.find("\r\n", at)) != std::string::npos && at < end;) {
            at += 2;
            if (strncasecmp(client.in.data() + at, "content-length:", 15) == 0) {
                length = std::strtoul(client.in.data() + at + 15, nullptr, 10);
            }
        }
        if (client.in.size() < end + 4 + length) return true;
        const std::string_view body(client.in.data() + end + 4, length);
        client.out += body.find("tools/list") != std::string_view::npos ? list_answer : call_answer;
        client.in.erase(0, end + 4 + length);
    }
}

// One thread's loop: its own epoll set over its own listener and the connections it accepted.
void serve(int listener, const std::string& list_answer, const std::string& call_answer) {
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    auto watch = [&](int fd, std::uint32_t events, int op) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(poller, op, fd, &event);
    };
    watch(listener, EPOLLIN, EPOLL_CTL_ADD);
    std::unordered_map<int, std::unique_ptr<Client>> clients;
    auto drop = [&](int fd) {
        ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        clients.erase(fd);
    };
    char chunk[65536];
    for (;;) {
        epoll_event events[64];
        const int ready = ::epoll_wait(poller, events, 64, -1);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (int accepted; (accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    int one = 1;
                    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto client = std::make_unique<Client>();
                    client->fd = accepted;
                    clients.emplace(accepted, std::move(client));
                    watch(accepted, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
                }
                continue;
            }
            auto found = clients.find(fd);
            if (found == clients.end()) continue;
            Client& client = *found->second;
            bool closed = false;
            for (;;) {
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got > 0) {
                    client.in.append(chunk, static_cast<std::size_t>(got));
                    if (static_cast<std::size_t>(got) < sizeof chunk) break;
                    continue;
                }
                if (got == 0 || (errno != EAGAIN && errno != EINTR)) closed = true;
                break;
            }
            if (closed || !take_requests(client, list_answer, call_answer)) {
                drop(fd);
                continue;
            }
            while (!client.out.empty()) {
                const ssize_t sent = ::send(fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
                if (sent <= 0) break;
                client.out.erase(0, static_cast<std::size_t>(sent));
            }
            // What a send did not take waits for the socket to drain; the watch changes only then.
            if (client.out.empty() == client.watching_out) {
                client.watching_out = !client.out.empty();
                watch(fd, client.watching_out ? EPOLLIN | EPOLLOUT | EPOLLRDHUP : EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
            }
        }
    }
}

// A listener on 127.0.0.1 at `port` (0: the system picks), shared by port with the others.
int listen_on(sockaddr_in& address) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    return listener;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_http_responder ANSWERS [THREADS]\n");
        return 2;
    }
    std::ifstream file(argv[1]);
    std::string list_body, call_body;
    std::getline(file, list_body);
    std::getline(file, call_body);
    const std::string list_answer = answer_of(list_body), call_answer = answer_of(call_body);
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> listeners;
    for (int i = 0; i < threads; ++i) listeners.push_back(listen_on(address));
    for (int listener : listeners) {
        std::thread([=, &list_answer, &call_answer] { serve(listener, list_answer, call_answer); }).detach();
    }
    std::printf("PORT %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    // Ends when standard input closes.
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::_Exit(0);
}
