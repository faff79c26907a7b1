#include "http/server.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "http/connection.h"
#include "model/store.h"

namespace corvexa::http {

namespace {

using namespace detail;

// After a failed accept that closed a waiting connection, the next try comes only a moment later:
// the descriptor is free once that connection's thread has closed it.
constexpr std::chrono::milliseconds kRetryAfterRoomMade{1};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // The listener runs on the first context; an accepted connection goes to the context holding the
    // fewest, each watched by its context's sweeper.
    Listener(const std::vector<std::shared_ptr<net::io_context>>& contexts, std::shared_ptr<Core> core)
        : m_contexts(contexts.begin(), contexts.end()),
          m_strand(net::make_strand(*contexts.front())),
          m_acceptor(m_strand),
          m_backoff(m_strand),
          m_core(std::move(core)) {
        const auto period = Sweeper::period_for(m_core->limits);
        for (const auto& context : contexts) m_sweepers.push_back(std::make_shared<Sweeper>(context->get_executor(), period));
    }

    // Reuse lets a restart take a port whose old connections linger in TIME_WAIT; a port another
    // socket listens on still refuses the bind. The listening socket is close-on-exec from its first
    // moment, as is every accepted one, so no child the application starts inherits a connection.
    std::expected<std::uint16_t, ListenError> bind(bool all_interfaces, std::uint16_t port) {
        auto refuse = [](ListenError::Step step, int code) {
            return std::unexpected(ListenError{step, model::system_error_text(code)});
        };
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return refuse(ListenError::Step::Bind, errno);
        const int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(all_interfaces ? INADDR_ANY : INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            const int code = errno;
            ::close(fd);
            return refuse(ListenError::Step::Bind, code);
        }
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            const int code = errno;
            ::close(fd);
            return refuse(ListenError::Step::Address, code);
        }
        beast::error_code error;
        m_acceptor.assign(tcp::v4(), fd, error);
        if (error) {
            ::close(fd);
            return refuse(ListenError::Step::Bind, error.value());
        }
        return ntohs(bound.sin_port);
    }

    void run() {
        net::post(m_strand, [self = shared_from_this()] { self->accept(); });
    }

    // With the I/O threads stopped. A sweeper then belongs to its context's connections and timer
    // alone, and goes with them when its context goes, never after it.
    void close() {
        beast::error_code ignored;
        m_acceptor.close(ignored);
        m_sweepers.clear();
    }

private:
    void accept() {
        if (!m_acceptor.is_open()) return;
        m_acceptor.async_wait(tcp::acceptor::wait_read,
                              [self = shared_from_this()](beast::error_code error) { self->on_readable(error); });
    }

    // An accept that fails on the way (no memory for the connection, say) loses that connection
    // alone; the listener goes on accepting.
    void on_readable(beast::error_code error) {
        if (error == net::error::operation_aborted || !m_acceptor.is_open()) return;
        if (error) return accept();
        try {
            take_one();
        } catch (...) {
            accept();
        }
    }

    void take_one() {
        beast::error_code error;
        PeerAddress peer;
        socklen_t length = sizeof peer.address;
        const int fd = ::accept4(m_acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer.address), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return on_accept_failed(errno);
        peer.known = length >= sizeof peer.address;
        const std::size_t index = least_held();
        const auto& context = m_contexts[index];
        auto running = context.lock();
        if (!running) {
            ::close(fd);
            return;
        }
        // No strand: one thread alone runs each context, so a connection's handlers never overlap, and
        // a strand would only add its queue and lock to every completion.
        std::optional<tcp::socket> socket;
        try {
            socket.emplace(running->get_executor());
        } catch (...) {
            ::close(fd);
            throw;
        }
        running.reset();
        socket->assign(tcp::v4(), fd, error);
        if (error) {
            ::close(fd);
            return accept();
        }
        auto connection = std::make_shared<Connection>(std::move(*socket), m_core, m_sweepers[index], context, peer);
        std::shared_ptr<Connection> victim;
        if (m_core->admit(*connection, victim) == Core::Admission::Refused) {
            // Every held connection is busy with a request: this one is told so and let go.
            connection->refuse_busy();
            return accept();
        }
        if (victim) net::post(victim->executor(), [victim] { victim->guarded([&] { victim->close_for_room(); }); });
        connection->start();
        accept();
    }

    // The context holding the fewest connections, the listener's own on a tie: a connection given to
    // the listener's context starts on this thread, with no other thread to wake, so connections made
    // one after another (an agent's relay starting for a call) all start here, while connections
    // held together are shared out evenly.
    [[nodiscard]] std::size_t least_held() const {
        std::size_t best = 0;
        for (std::size_t i = 1; i < m_sweepers.size(); ++i) {
            if (m_sweepers[i]->held() < m_sweepers[best]->held()) best = i;
        }
        return best;
    }

    // Out of descriptors or memory: accepting again at once would spin on the same error. A
    // connection waiting for a head gives its descriptor up first.
    void on_accept_failed(int code) {
        if (code != EMFILE && code != ENFILE && code != ENOBUFS && code != ENOMEM) return accept();
        auto pause = m_core->limits.accept_backoff;
        if (auto victim = m_core->take_victim()) {
            net::post(victim->executor(), [victim] { victim->guarded([&] { victim->close_for_room(); }); });
            pause = kRetryAfterRoomMade;
        }
        m_backoff.expires_after(pause);
        m_backoff.async_wait([self = shared_from_this()](beast::error_code error) {
            if (!error) self->accept();
        });
    }

    std::vector<std::weak_ptr<net::io_context>> m_contexts;
    std::vector<std::shared_ptr<Sweeper>> m_sweepers;
    net::strand<net::io_context::executor_type> m_strand;
    tcp::acceptor m_acceptor;
    net::steady_timer m_backoff;
    std::shared_ptr<Core> m_core;
};

}  // namespace

// Each I/O thread runs a context of its own, and a connection stays on the one it was given: its
// reads, its answer and its next request are handled on one thread, with no other to wake.
struct Server::Running {
    std::vector<std::shared_ptr<net::io_context>> contexts;
    // A context whose connections have all gone still runs, for the next one it is given.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    std::shared_ptr<Core> core;
    std::shared_ptr<Listener> listener;
    std::vector<std::thread> threads;
    std::mutex stop_mutex;
    bool stopped = false;

    // Stops the I/O threads without waiting for any request, then drops the contexts: their pending
    // handlers, and with them every connection and the listener, go with them. A reply still being
    // prepared holds none of them; at worst it holds its context for the moment of handing its
    // answer over, and then the last of them goes on its thread, in the same order.
    void shut_down() {
        std::lock_guard lock(stop_mutex);
        if (stopped) return;
        stopped = true;
        for (auto& context : contexts) context->stop();
        for (auto& thread : threads) {
            if (thread.joinable()) thread.join();
        }
        keep_running.clear();
        if (listener) listener->close();
        listener.reset();
        contexts.clear();
    }
};

Server::Server(std::unique_ptr<Running> running, std::uint16_t port) : m_running(std::move(running)), m_port(port) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, ListenError> Server::start(Options options) {
    auto running = std::make_unique<Running>();
    const std::size_t threads = std::max<std::size_t>(1, options.io_threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            running->contexts.push_back(std::make_shared<net::io_context>(1));
            running->keep_running.push_back(net::make_work_guard(*running->contexts.back()));
        }
    } catch (const std::exception& error) {
        return std::unexpected(ListenError{ListenError::Step::Start, error.what()});
    }
    running->core = std::make_shared<Core>(std::move(options.route), options.limits);
    running->listener = std::make_shared<Listener>(running->contexts, running->core);
    auto port = running->listener->bind(options.all_interfaces, options.port);
    if (!port) return std::unexpected(std::move(port.error()));
    running->core->port.store(*port);
    running->listener->run();
    try {
        for (const auto& context : running->contexts) {
            running->threads.emplace_back([context, name = options.thread_name] {
                if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
                // The last line of defence: every handler of ours already stops what it throws at
                // its connection, and anything that still gets out ends that handler alone (the
                // connection it held goes with it), never the thread or the process.
                for (;;) {
                    try {
                        context->run();
                        return;
                    } catch (const std::exception& error) {
                        fmt::print(stderr, "HTTP server: a connection failed: {}\n", error.what());
                    } catch (...) {
                        fmt::print(stderr, "HTTP server: a connection failed\n");
                    }
                }
            });
        }
    } catch (const std::exception& error) {
        running->shut_down();
        return std::unexpected(ListenError{ListenError::Step::Start, error.what()});
    }
    return std::unique_ptr<Server>(new Server(std::move(running), *port));
}

void Server::stop() { m_running->shut_down(); }

void Server::settle(std::chrono::milliseconds bound) {
    struct Left {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t count = 0;
    };
    auto left = std::make_shared<Left>();
    {
        std::lock_guard lock(m_running->stop_mutex);
        if (m_running->stopped) return;
        left->count = m_running->contexts.size();
        // Each context runs on one thread, in the order things were handed to it.
        for (const auto& context : m_running->contexts) {
            net::post(*context, [left] {
                std::lock_guard done(left->mutex);
                --left->count;
                left->done.notify_all();
            });
        }
    }
    std::unique_lock lock(left->mutex);
    left->done.wait_for(lock, bound, [&] { return left->count == 0; });
}

std::size_t Server::open_connections() const { return m_running->core->count(); }

}  // namespace corvexa::http
