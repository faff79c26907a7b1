#include "http/connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace corvexa::http {

namespace detail {

namespace {

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One small answer written without waiting, for a connection that is closed at once anyway.
void write_now(tcp::socket& socket, const Response& response) {
    std::string text = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", response.status,
                                   view(bhttp::obsolete_reason(static_cast<bhttp::status>(response.status))),
                                   response.body.size());
    if (!response.content_type.empty()) text += fmt::format("Content-Type: {}\r\n", response.content_type);
    for (const auto& [name, value] : response.fields) text += fmt::format("{}: {}\r\n", name, value);
    text += "\r\n";
    text += response.body;
    (void)::send(socket.native_handle(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

// Whether the route's fields can be written as they stand: none of them is one the server sets
// itself, and none comes twice (Beast's fields merge those).
bool plain_fields(const Response& response) {
    constexpr std::string_view kOurs[] = {"connection", "content-length", "transfer-encoding"};
    const auto& fields = response.fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string_view name = fields[i].first;
        for (auto ours : kOurs) {
            if (same_name(name, ours)) return false;
        }
        if (!response.content_type.empty() && same_name(name, "content-type")) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (same_name(name, fields[j].first)) return false;
        }
    }
    return true;
}

// An answer's head, byte for byte as Beast's serializer writes it for a response with a string body
// made the way `respond` once made it: the status line, then Content-Type, the route's fields,
// Connection where the version needs it said, Content-Length, and the blank line. Written here
// into one reused string, it costs no field list, no serializer and no buffer sequence per answer.
// A status that allows no body refuses one, as Beast does.
void write_head(std::string& out, const Response& response, unsigned version, bool keep_alive) {
    const unsigned code = response.status;
    if ((code / 100 == 1 || code == 204 || code == 304) && !response.body.empty()) {
        throw std::invalid_argument("invalid response body");
    }
    out.clear();
    const char line[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                           static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                           static_cast<char>('0' + (code / 10) % 10), static_cast<char>('0' + code % 10), ' '};
    out.append(line, sizeof line);
    out.append(view(bhttp::obsolete_reason(static_cast<bhttp::status>(code))));
    out.append("\r\n");
    if (plain_fields(response)) {
        if (!response.content_type.empty()) append_field(out, "Content-Type", response.content_type);
        for (const auto& [name, value] : response.fields) append_field(out, name, value);
        if (version < 11 && keep_alive) append_field(out, "Connection", "keep-alive");
        if (version >= 11 && !keep_alive) append_field(out, "Connection", "close");
        char digits[24];
        const auto length = std::to_chars(std::begin(digits), std::end(digits), response.body.size());
        append_field(out, "Content-Length", std::string_view(digits, static_cast<std::size_t>(length.ptr - digits)));
    } else {
        bhttp::response<bhttp::empty_body> head(static_cast<bhttp::status>(code), version);
        if (!response.content_type.empty()) head.set(bhttp::field::content_type, response.content_type);
        for (const auto& [name, value] : response.fields) head.set(name, value);
        head.keep_alive(keep_alive);
        head.content_length(response.body.size());
        for (const auto& field : head) append_field(out, view(field.name_string()), view(field.value()));
    }
    out.append("\r\n");
}

}  // namespace

std::uint32_t Core::peer_key(const PeerAddress& peer) {
    return peer.known && peer.address.sin_family == AF_INET ? peer.address.sin_addr.s_addr : 0;
}

Core::Admission Core::admit(Connection& connection, std::shared_ptr<Connection>& victim) {
    std::lock_guard lock(m_mutex);
    Admission admission = Admission::Taken;
    if (m_count.load() >= limits.max_connections) {
        if (m_waiting.empty() && m_receiving.empty() && m_blocked.empty()) return Admission::Refused;
        victim = pop_victim(&connection.m_peer_key);
        // An empty pointer with room made is a connection already on its way out.
        if (!victim && m_count.load() >= limits.max_connections) return Admission::Refused;
        admission = Admission::TakenInPlaceOfAnother;
    }
    m_count.fetch_add(1);
    ++m_per_peer[connection.m_peer_key];
    connection.m_released = false;
    connection.m_entry = m_waiting.insert(m_waiting.end(), Entry{&connection, connection.weak_from_this()});
    connection.m_listed = true;
    return admission;
}

void Core::uncount(Connection& connection) {
    m_count.fetch_sub(1);
    if (auto found = m_per_peer.find(connection.m_peer_key); found != m_per_peer.end() && --found->second == 0) {
        m_per_peer.erase(found);
    }
}

void Core::recount(Connection& connection) {
    m_count.fetch_add(1);
    ++m_per_peer[connection.m_peer_key];
}

namespace {

// Whether a request already waits unread in the socket (it is about to be served). Read from the
// listener's thread: a descriptor closed meanwhile answers an error, which reads as nothing waiting.
bool has_unread(int fd) {
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

}  // namespace

bool Core::choose(const std::function<bool(const Connection&)>& of, std::list<Entry>*& list,
                  std::list<Entry>::iterator& chosen) {
    // The longest blocked with requests behind its answer (in its buffer, or come since), else the
    // longest waiting for a head with nothing unread, else the slowest body, else the longest
    // waiting with a request unread, else the longest blocked on its only request. (One blocked
    // with a parked request behind it counts for nothing: closing it makes no room.)
    std::list<Entry>::iterator stalled = m_blocked.end();
    for (auto it = m_blocked.begin(); it != m_blocked.end(); ++it) {
        if (it->connection->m_parked || !of(*it->connection)) continue;
        if (it->connection->m_blocked_behind || has_unread(it->connection->m_fd)) {
            list = &m_blocked;
            chosen = it;
            return true;
        }
        if (stalled == m_blocked.end()) stalled = it;
    }
    std::list<Entry>::iterator buffered = m_waiting.end();
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if (!of(*it->connection)) continue;
        if (!has_unread(it->connection->m_fd)) {
            list = &m_waiting;
            chosen = it;
            return true;
        }
        if (buffered == m_waiting.end()) buffered = it;
    }
    const auto now = std::chrono::steady_clock::now();
    auto rate = [now](const Entry& entry) {
        const double seconds = std::chrono::duration<double>(now - entry.connection->m_body_started).count();
        return static_cast<double>(entry.connection->m_body_bytes.load()) / std::max(seconds, 1e-3);
    };
    auto slowest = m_receiving.end();
    double lowest = 0;
    for (auto it = m_receiving.begin(); it != m_receiving.end(); ++it) {
        if (!of(*it->connection)) continue;
        if (const double r = rate(*it); slowest == m_receiving.end() || r < lowest) {
            lowest = r;
            slowest = it;
        }
    }
    if (slowest != m_receiving.end()) {
        list = &m_receiving;
        chosen = slowest;
        return true;
    }
    if (buffered != m_waiting.end()) {
        list = &m_waiting;
        chosen = buffered;
        return true;
    }
    if (stalled != m_blocked.end()) {
        list = &m_blocked;
        chosen = stalled;
        return true;
    }
    return false;
}

std::shared_ptr<Connection> Core::pop_victim(const std::uint32_t* newcomer) {
    // The peers and their counts, the newcomer counted; the heaviest first.
    std::vector<std::pair<std::size_t, std::uint32_t>> peers;
    peers.reserve(m_per_peer.size() + 1);
    bool newcomer_seen = newcomer == nullptr;
    for (const auto& [key, count] : m_per_peer) {
        const bool theirs = newcomer && key == *newcomer;
        newcomer_seen = newcomer_seen || theirs;
        peers.emplace_back(count + (theirs ? 1 : 0), key);
    }
    if (!newcomer_seen) peers.emplace_back(1, *newcomer);
    std::sort(peers.begin(), peers.end(), std::greater<>());
    std::list<Entry>* list = nullptr;
    std::list<Entry>::iterator chosen;
    bool any_over = false;
    for (const auto& [count, key] : peers) {
        // Over its share: more than the cap divided among the peers.
        if (count * peers.size() <= limits.max_connections) break;
        any_over = true;
        if (choose([key = key](const Connection& c) { return c.m_peer_key == key; }, list, chosen)) break;
        list = nullptr;
    }
    if (!list) {
        if (any_over) return nullptr;
        if (!choose([](const Connection&) { return true; }, list, chosen)) return nullptr;
    }
    Entry entry = *chosen;
    list->erase(chosen);
    if (list == &m_waiting) {
        entry.connection->m_listed = false;
    } else if (list == &m_receiving) {
        entry.connection->m_receiving = false;
    } else {
        entry.connection->m_blocked = false;
    }
    if (!entry.connection->m_released && !entry.connection->m_parked) uncount(*entry.connection);
    entry.connection->m_released = true;
    entry.connection->m_parked = false;
    // A connection on its way out is gone by itself; it still counts as room made.
    return entry.weak.lock();
}

std::shared_ptr<Connection> Core::take_victim() {
    std::lock_guard lock(m_mutex);
    if (m_waiting.empty() && m_receiving.empty() && m_blocked.empty()) return nullptr;
    return pop_victim(nullptr);
}

// A connection goes in and out of the waiting list at every request: its entry moves between the
// list and the connection's own spare place, made once and never freed in between.
bool Core::enter_waiting(Connection& connection) {
    std::lock_guard lock(m_mutex);
    if (connection.m_released) return false;
    if (connection.m_listed) {
        m_waiting.splice(m_waiting.end(), m_waiting, connection.m_entry);
    } else if (!connection.m_spare_entry.empty()) {
        connection.m_entry = connection.m_spare_entry.begin();
        m_waiting.splice(m_waiting.end(), connection.m_spare_entry, connection.m_entry);
    } else {
        connection.m_entry = m_waiting.insert(m_waiting.end(), Entry{&connection, connection.weak_from_this()});
    }
    connection.m_listed = true;
    return true;
}

bool Core::leave_waiting(Connection& connection) {
    std::lock_guard lock(m_mutex);
    if (connection.m_released) return false;
    if (connection.m_listed) connection.m_spare_entry.splice(connection.m_spare_entry.end(), m_waiting, connection.m_entry);
    connection.m_listed = false;
    return true;
}

bool Core::enter_receiving(Connection& connection) {
    std::lock_guard lock(m_mutex);
    if (connection.m_released) return false;
    if (!connection.m_receiving) {
        connection.m_receiving_entry = m_receiving.insert(m_receiving.end(), Entry{&connection, connection.weak_from_this()});
        connection.m_receiving = true;
    }
    return true;
}

bool Core::leave_receiving(Connection& connection) {
    std::lock_guard lock(m_mutex);
    if (connection.m_receiving) m_receiving.erase(connection.m_receiving_entry);
    connection.m_receiving = false;
    return !connection.m_released;
}

// Entered only when a write finds the socket full, so an answer the client takes at once costs
// nothing here.
bool Core::enter_blocked(Connection& connection, bool behind) {
    std::lock_guard lock(m_mutex);
    if (connection.m_released) return false;
    if (!connection.m_blocked) {
        connection.m_blocked_entry = m_blocked.insert(m_blocked.end(), Entry{&connection, connection.weak_from_this()});
        connection.m_blocked = true;
    }
    connection.m_blocked_behind = behind;
    return true;
}

bool Core::leave_blocked(Connection& connection) {
    std::lock_guard lock(m_mutex);
    if (connection.m_blocked) m_blocked.erase(connection.m_blocked_entry);
    connection.m_blocked = false;
    return !connection.m_released;
}

void Core::release(Connection& connection) {
    std::lock_guard lock(m_mutex);
    if (connection.m_listed) m_waiting.erase(connection.m_entry);
    connection.m_listed = false;
    if (connection.m_receiving) m_receiving.erase(connection.m_receiving_entry);
    connection.m_receiving = false;
    if (connection.m_blocked) m_blocked.erase(connection.m_blocked_entry);
    connection.m_blocked = false;
    if (!connection.m_released && !connection.m_parked) uncount(connection);
    connection.m_released = true;
    connection.m_parked = false;
}

// A parked connection waits on an answer that may take long (a user's approval): it stops counting
// against the cap and its peer's share until it is answered.
void Core::park(Connection& connection) {
    std::lock_guard lock(m_mutex);
    if (connection.m_released || connection.m_parked) return;
    connection.m_parked = true;
    uncount(connection);
}

void Core::unpark(Connection& connection) {
    std::lock_guard lock(m_mutex);
    if (!connection.m_parked) return;
    connection.m_parked = false;
    if (!connection.m_released) recount(connection);
}

std::chrono::milliseconds Sweeper::period_for(const Limits& limits) {
    constexpr std::chrono::milliseconds kLongest{250};
    constexpr std::chrono::milliseconds kShortest{5};
    auto shortest = std::min({limits.idle_timeout, limits.head_timeout, limits.body_timeout, limits.write_timeout});
    if (limits.linger.count() > 0) shortest = std::min(shortest, limits.linger);
    if (limits.min_body_rate > 0) shortest = std::min(shortest, limits.body_grace);
    return std::clamp(shortest / 4, kShortest, kLongest);
}

void Sweeper::add(Connection& connection) {
    std::lock_guard lock(m_mutex);
    if (connection.m_swept) return;
    connection.m_sweep_entry = m_connections.insert(m_connections.end(), Entry{&connection, connection.weak_from_this()});
    connection.m_swept = true;
    if (m_armed) return;
    m_armed = true;
    m_timer.expires_after(m_period);
    m_timer.async_wait([self = shared_from_this()](beast::error_code error) {
        if (!error) self->sweep();
    });
}

void Sweeper::remove(Connection& connection) {
    std::lock_guard lock(m_mutex);
    if (!connection.m_swept) return;
    m_connections.erase(connection.m_sweep_entry);
    connection.m_swept = false;
}

void Sweeper::sweep() {
    std::vector<std::shared_ptr<Connection>> late;
    {
        std::lock_guard lock(m_mutex);
        // The next look is arranged first, so that running out of memory for the list below only
        // leaves the rest of the late ones for that look.
        m_armed = !m_connections.empty();
        if (m_armed) {
            m_timer.expires_after(m_period);
            m_timer.async_wait([self = shared_from_this()](beast::error_code error) {
                if (!error) self->sweep();
            });
        }
        const auto now = Connection::Clock::now().time_since_epoch().count();
        try {
            for (const auto& entry : m_connections) {
                if (entry.connection->m_deadline.load() > now) continue;
                if (auto connection = entry.weak.lock()) late.push_back(std::move(connection));
            }
        } catch (...) {
        }
    }
    // Each is closed on its thread, where its phase may meanwhile have moved its deadline on.
    for (auto& connection : late) {
        auto executor = connection->executor();
        net::dispatch(executor, [connection = std::move(connection)] {
            connection->guarded([&] { connection->close_if_late(); });
        });
    }
}

Connection::Connection(tcp::socket socket, std::shared_ptr<Core> core, std::shared_ptr<Sweeper> sweeper,
                       std::weak_ptr<net::io_context> context, PeerAddress peer)
    : m_socket(std::move(socket)),
      m_fd(m_socket.native_handle()),
      m_peer_key(Core::peer_key(peer)),
      m_anchor(m_socket.get_executor()),
      m_core(std::move(core)),
      m_sweeper(std::move(sweeper)),
      m_context(std::move(context)),
      m_peer(peer) {
    m_sweeper->m_held.fetch_add(1, std::memory_order_relaxed);
    beast::error_code ignored;
    // Answers go out whole in one write; nothing is held back waiting for an acknowledgement.
    m_socket.set_option(tcp::no_delay(true), ignored);
    m_socket.non_blocking(true, ignored);
}

Connection::~Connection() {
    abandon_reply();
    m_sweeper->remove(*this);
    let_go_of_context();
    m_core->release(*this);
}

// A connection that is ending (lingering for its peer's last bytes, or closed) no longer weighs on
// its context's share, though its object may outlive it a moment.
void Connection::let_go_of_context() {
    if (m_held_by_context) m_sweeper->m_held.fetch_sub(1, std::memory_order_relaxed);
    m_held_by_context = false;
}

void Connection::start() {
    net::dispatch(m_socket.get_executor(), entry([](Connection& self) {
        if (self.m_phase == Phase::Closed) return;
        self.m_sweeper->add(self);
        self.wait_for_request();
    }));
}

RequestHead::Parts Connection::parts() {
    return RequestHead::Parts{.head = &m_head, .port = m_core->port.load(), .peer = &m_peer, .memo = &m_memo};
}

bool Connection::request_done() const {
    if (!m_plain) return m_parser->is_done();
    return !m_head.content_length || *m_head.content_length == 0;
}

// The general parser's head, as every route reads it; its views point into the parser, which lives
// until the next request.
void Connection::take_parsed_head() {
    const auto& request = m_parser->get();
    m_head.method = view(request.method_string());
    m_head.target = view(request.target());
    m_head.version = request.version();
    m_head.keep_alive = request.keep_alive();
    m_head.chunked = m_parser->chunked();
    const auto length = m_parser->content_length();
    m_head.content_length = length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    m_head.fields.clear();
    for (const auto& line : request) m_head.fields.push_back({view(line.name_string()), view(line.value())});
}

void Connection::abandon_reply() {
    if (auto reply = m_reply.lock(); reply && !reply->answered.load()) reply->peer_gone.store(true);
}

Response Connection::refusal(unsigned status, const RequestHead* head) const {
    if (!m_core->route.refusal) return plain_reply(status);
    try {
        return m_core->route.refusal(status, head);
    } catch (...) {
        return plain_reply(status);
    }
}

void Connection::refuse_busy() {
    write_now(m_socket, refusal(503, nullptr));
    close();
}

void Connection::close_for_room() {
    if (m_phase == Phase::Closed) return;
    // Blocked writing to a client that does not read: a 408 would land inside the answer, and the
    // rest of it is of no use to the client. The connection is reset, which frees at once what
    // waits in its socket, where an orderly end would wait behind it for the client to read.
    if (m_writing || m_flushing) {
        const ::linger reset{.l_onoff = 1, .l_linger = 0};
        (void)::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return close();
    }
    beast::error_code ignored;
    const bool begun = m_phase == Phase::Head || m_in_body || m_buffer.size() > 0 || m_socket.available(ignored) > 0;
    if (begun && m_phase != Phase::Lingering) {
        // What it sent is dropped first: closing over unread bytes would reset the connection and
        // could destroy the answer before the client reads it.
        for (int read = 0; read < 64; ++read) {
            if (::recv(m_socket.native_handle(), m_scratch.data(), m_scratch.size(), MSG_DONTWAIT) <= 0) break;
        }
        write_now(m_socket, refusal(408, nullptr));
    }
    close();
}

// A phase that outlived its deadline ends as a time-out always has: the connection is closed
// without an answer.
void Connection::close_if_late() {
    if (m_phase == Phase::Closed) return;
    if (m_deadline.load() > Clock::now().time_since_epoch().count()) return;
    close();
}

// The most a connection reads from its socket at once (a read's room grows to it), and with it
// what is held for one gathered write: the answers to one read's worth of requests. The endpoint's
// answers measure 0.1 KiB for a notification, 0.8 KiB for initialize, 1.2 KiB for whoami and 10.3
// KiB for the tool listing: an agent's pipelined lines stay far below it, while a client that
// pipelines requests for large answers without reading gets them in writes of this size, not one
// write of them all.
constexpr std::size_t kReadChunk = 64 * 1024;
// Requests taken one after another from the buffer before the next waits its turn on the context,
// so one pipelining client cannot hold its thread; a run of held answers ends with it.
constexpr int kInlineRun = 16;

template <typename Then>
void Connection::read_more(Then then) {
    // Room for a whole ordinary request in one read, and what the buffer has grown to beyond that.
    const auto size = std::clamp<std::size_t>(m_buffer.capacity() - m_buffer.size(), 4096, kReadChunk);
    m_socket.async_read_some(m_buffer.prepare(size), entry([then = std::move(then)](Connection& self, beast::error_code error,
                                                                                  std::size_t count) mutable {
        self.m_inline_requests = 0;
        if (!error) self.m_buffer.commit(count);
        then(self, error);
    }));
}

// Between requests only the idle time-out runs; the head's one deadline starts with its first byte.
void Connection::wait_for_request() {
    if (m_phase == Phase::Closed) return;
    m_phase = Phase::Waiting;
    if (m_buffer.size() > 0) return read_head();
    expire_in(m_core->limits.idle_timeout);
    read_more([](Connection& self, beast::error_code error) {
        if (error) return self.close();
        self.read_head();
    });
}

void Connection::read_head() {
    m_phase = Phase::Head;
    // A head the buffer holds whole, of the form clients usually send, is read in one look; any
    // other goes to the general parser.
    const std::string_view bytes(static_cast<const char*>(m_buffer.data().data()), m_buffer.size());
    if (const auto size = read_plain_head(bytes, m_core->limits.head_limit, m_head)) {
        m_plain = true;
        m_head_from = bytes.data();
        m_head_size = size;
        m_buffer.consume(size);
        return on_head({});
    }
    m_plain = false;
    m_parser.emplace();
    m_parser->header_limit(m_core->limits.head_limit);
    // The body's limit is the route's, decided on the head. (An empty limit compares as below every
    // declared length in this Boost, so the widest one stands for none.)
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Set once for the whole head: a client that sends a line now and then gains no time by it.
    expire_in(m_core->limits.head_timeout);
    parse_head();
}

// A head already in the buffer (read with the one before it, or sent in one piece with its first
// line) is parsed at once; only a head still incomplete waits for the socket.
void Connection::parse_head() {
    while (m_buffer.size() > 0) {
        beast::error_code error;
        const auto used = m_parser->put(m_buffer.data(), error);
        m_buffer.consume(used);
        if (error == bhttp::error::need_more) break;
        if (error || m_parser->is_header_done()) return on_head(error);
        if (used == 0) break;
    }
    read_more([](Connection& self, beast::error_code error) {
        if (error == net::error::eof) {
            // The client's end came before the end of its head.
            if (!self.m_parser->got_some()) return self.on_head(bhttp::error::end_of_stream);
            beast::error_code ended;
            self.m_parser->put_eof(ended);
            return self.on_head(ended ? ended : bhttp::error::partial_message);
        }
        if (error) return self.on_head(error);
        self.parse_head();
    });
}

void Connection::on_head(beast::error_code error) {
    if (m_phase == Phase::Closed) return;
    if (error) {
        if (error == bhttp::error::header_limit) return respond(refusal(431, nullptr), false);
        if (error == bhttp::error::end_of_stream || error == net::error::eof || error == net::error::operation_aborted ||
            error == net::error::connection_reset) {
            return close();
        }
        return respond(refusal(400, nullptr), false);
    }
    if (!m_core->leave_waiting(*this)) return close();
    m_phase = Phase::Busy;
    expire_never();
    if (!m_plain) take_parsed_head();
    m_version = m_head.version;
    m_request_keep_alive = m_head.keep_alive;
    m_answered = false;
    const auto parts = this->parts();
    const RequestHead head(parts);
    HeadDecision decision;
    try {
        decision = m_core->route.on_head(head);
    } catch (...) {
        decision = refusal(500, &head);
    }
    if (auto* response = std::get_if<Response>(&decision)) {
        // Without its body read, the connection can serve another request only when it had none.
        return respond(std::move(*response), m_request_keep_alive && request_done());
    }
    const std::uint64_t limit = std::get<ReadBody>(decision).limit;
    if (auto length = m_head.content_length; length && *length > limit) {
        return respond(refusal(413, &head), false);
    }
    if (request_done()) return deliver();
    if (m_plain) {
        m_body.clear();
        m_body_left = *m_head.content_length;
    } else {
        m_parser->body_limit(limit);
    }
    const Field* expect = m_head.find("expect");
    if (expect && beast::iequals(beast::string_view(expect->value.data(), expect->value.size()), "100-continue")) {
        expire_in(m_core->limits.write_timeout);
        return net::async_write(m_socket, net::buffer(kContinue.data(), kContinue.size()),
                                entry([](Connection& self, beast::error_code failed, std::size_t) {
                                    if (failed || self.m_phase == Phase::Closed) return self.close();
                                    self.read_body();
                                }));
    }
    read_body();
}

// The body is read a piece at a time so that its progress is known: each wait ends at the body's
// deadline, or earlier at the moment the average rate so far would fall below the floor. What of
// it came with the head is taken at once.
void Connection::read_body() {
    // A plain body that came whole with its head is taken at once: it is never waited for, so it has
    // no rate to judge and is no candidate to make room.
    if (m_plain && m_buffer.size() >= m_body_left) {
        const auto size = static_cast<std::size_t>(m_body_left);
        m_body.assign(static_cast<const char*>(m_buffer.data().data()), size);
        m_buffer.consume(size);
        m_body_left = 0;
        expire_never();
        return deliver();
    }
    m_body_started = Clock::now();
    m_body_deadline = m_body_started + m_core->limits.body_timeout;
    m_body_bytes.store(0);
    m_in_body = true;
    if (!m_core->enter_receiving(*this)) return close();
    parse_body();
}

void Connection::parse_body() {
    if (m_plain) {
        const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(m_body_left, m_buffer.size()));
        m_body.append(static_cast<const char*>(m_buffer.data().data()), taken);
        m_buffer.consume(taken);
        m_body_bytes.fetch_add(taken);
        m_body_left -= taken;
        if (m_body_left == 0) return finish_body();
        // The next read may move the buffer's bytes: the head keeps its own.
        if (m_head_from) {
            m_head.keep(m_head_from, m_head_size, m_head_bytes);
            m_head_from = nullptr;
        }
    }
    while (!m_plain && m_buffer.size() > 0 && !m_parser->is_done()) {
        beast::error_code error;
        const auto used = m_parser->put(m_buffer.data(), error);
        m_buffer.consume(used);
        m_body_bytes.fetch_add(used);
        if (error == bhttp::error::body_limit) {
            m_in_body = false;
            (void)m_core->leave_receiving(*this);
            const auto parts = this->parts();
            const RequestHead head(parts);
            return respond(refusal(413, &head), false);
        }
        if (error == bhttp::error::need_more) break;
        // A body that cannot be read is not answered.
        if (error) return close();
        if (used == 0) break;
    }
    if (!m_plain && m_parser->is_done()) return finish_body();
    const auto& limits = m_core->limits;
    auto until = m_body_deadline;
    if (limits.min_body_rate > 0) {
        const auto earned = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(m_body_bytes.load()) / static_cast<double>(limits.min_body_rate)));
        until = std::min(until, m_body_started + std::max<Clock::duration>(limits.body_grace, earned));
    }
    expire_at(until);
    read_more([](Connection& self, beast::error_code error) {
        // A body that never arrived whole (or too slowly) is not answered.
        if (error || self.m_phase == Phase::Closed) return self.close();
        self.parse_body();
    });
}

void Connection::finish_body() {
    m_in_body = false;
    if (!m_core->leave_receiving(*this)) return close();
    expire_never();
    deliver();
}

// The route answers through its reply, at once or from another thread. While it has not, the
// connection has no I/O of its own, so the anchor (a wait that never expires) keeps it owned by
// the I/O context: a stop that drops the context drops the connection with it. An answer given at
// once is written at once, and the next request waits until the route's call has returned.
void Connection::deliver() {
    const auto parts = this->parts();
    const RequestHead head(parts);
    auto state = std::make_shared<Reply::State>();
    state->connection = weak_from_this();
    state->context = m_context;
    m_reply = state;
    m_delivering = true;
    // An answer the route sends before it returns, on this thread, is written at once, without the
    // hand-off that an answer from another thread takes.
    const auto outer = t_delivering;
    t_delivering = Delivering{this, state.get()};
    try {
        m_core->route.on_request(head, m_plain ? std::move(m_body) : std::move(m_parser->get().body()), Reply(state));
    } catch (...) {
        if (!m_answered) respond(refusal(500, &head), false);
    }
    t_delivering = outer;
    m_delivering = false;
    if (m_next_pending) {
        m_next_pending = false;
        return next_request();
    }
    if (m_answered || m_phase != Phase::Busy) return;
    m_anchor.expires_at(net::steady_timer::time_point::max());
    m_anchor.async_wait(entry([](Connection&, beast::error_code) {}));
    watch_peer(state);
    send_held();
}

// While the answer is being made the connection reads nothing, so a client that hangs up would go
// unnoticed until the answer is written. One wait for readability tells: the end of the stream (or
// a reset) means the client is gone; bytes of a next request mean it is still there, and the wait
// is not renewed (it would fire again at once). It holds only the state, so a connection that is
// closed cancels it and frees it.
void Connection::watch_peer(const std::shared_ptr<Reply::State>& state) {
    std::weak_ptr<Reply::State> watched = state;
    m_socket.async_wait(tcp::socket::wait_read, [self = weak_from_this(), watched](beast::error_code error) {
        auto connection = self.lock();
        auto reply = watched.lock();
        if (error || !connection || !reply || reply->answered.load() || connection->m_phase != Phase::Busy) return;
        connection->guarded([&] {
            char byte = 0;
            const ssize_t peeked = ::recv(connection->m_socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                reply->peer_gone.store(true);
            }
        });
    });
}

void Connection::park() {
    if (m_phase != Phase::Busy || m_answered) return;
    m_core->park(*this);
}

void Connection::answer(Response response) {
    if (m_phase != Phase::Busy || m_answered) return;
    m_core->unpark(*this);
    m_anchor.cancel();
    respond(std::move(response), m_request_keep_alive);
}

void Connection::respond(Response response, bool keep_alive) {
    if (m_phase == Phase::Closed) return;
    m_answered = true;
    m_phase = Phase::Busy;
    keep_alive = keep_alive && response.keep_alive == KeepAlive::AsRequested;
    write_head(m_head_out, response, m_version, keep_alive);
    m_body_out = std::move(response.body);
    if (keep_alive && may_hold()) {
        m_held.append(m_head_out).append(m_body_out);
        m_head_out.clear();
        keep_room();
        return after_answer(true);
    }
    m_writing = true;
    m_keep_alive_out = keep_alive;
    expire_in(m_core->limits.write_timeout);
    // Held answers still being written take this one along once the socket has room.
    if (m_flushing) return;
    write_answer(keep_alive);
}

bool Connection::may_hold() {
    // The run is cut where the next request would go through the context (see next_request).
    if (m_flushing || m_buffer.size() == 0 || m_inline_requests >= kInlineRun) return false;
    if (m_held.size() + m_head_out.size() + m_body_out.size() > kReadChunk) return false;
    const std::string_view bytes(static_cast<const char*>(m_buffer.data().data()), m_buffer.size());
    const auto size = read_plain_head(bytes, m_core->limits.head_limit, m_next_head);
    if (size == 0 || m_next_head.chunked || m_next_head.find("expect")) return false;
    return bytes.size() - size >= m_next_head.content_length.value_or(0);
}

// The held answers, the head and the body go out in one write, tried at once; only what the socket
// cannot take now waits for it to drain.
void Connection::write_answer(bool keep_alive) {
    const std::size_t total = m_held.size() + m_head_out.size() + m_body_out.size();
    while (m_sent < total) {
        std::array<iovec, 3> pieces{};
        std::size_t count = 0;
        std::size_t at = m_sent;
        for (std::string* piece : {&m_held, &m_head_out, &m_body_out}) {
            if (at < piece->size()) {
                pieces[count++] = iovec{piece->data() + at, piece->size() - at};
                at = 0;
            } else {
                at -= piece->size();
            }
        }
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(m_socket.native_handle(), &message, MSG_NOSIGNAL);
        if (sent < 0) {
            const int failure = errno;
            if (failure == EINTR) continue;
            if (failure != EAGAIN && failure != EWOULDBLOCK) return close();
            // Requests still in the buffer came behind this answer: a client that sends them but
            // does not read is the first to make room.
            if (!m_core->enter_blocked(*this, m_buffer.size() > 0)) return close();
            return m_socket.async_wait(tcp::socket::wait_write, entry([keep_alive](Connection& self, beast::error_code failed) {
                const bool counted = self.m_core->leave_blocked(self);
                if (failed || !counted || self.m_phase == Phase::Closed) return self.close();
                self.write_answer(keep_alive);
            }));
        }
        m_sent += static_cast<std::size_t>(sent);
    }
    written(keep_alive);
}

void Connection::written(bool keep_alive) {
    m_writing = false;
    m_sent = 0;
    m_held.clear();
    m_head_out.clear();
    keep_room();
    after_answer(keep_alive);
}

void Connection::keep_room() {
    // Kept up to one write's worth: at the default connection cap (256) that holds at most 16 MiB,
    // and a quick call's answer (whoami's is 1.2 KiB) never outgrows it.
    if (m_body_out.capacity() <= kReadChunk && m_body_out.capacity() > m_room.capacity()) {
        m_room = std::move(m_body_out);
        m_room.clear();
    }
    m_body_out = std::string();
}

void Connection::after_answer(bool keep_alive) {
    if (!keep_alive) return linger();
    if (!m_core->enter_waiting(*this)) return close();
    if (m_delivering) {
        m_next_pending = true;
        return;
    }
    next_request();
}

void Connection::send_held() {
    while (m_sent < m_held.size()) {
        const ssize_t sent = ::send(m_socket.native_handle(), m_held.data() + m_sent, m_held.size() - m_sent, MSG_NOSIGNAL);
        if (sent < 0) {
            const int failure = errno;
            if (failure == EINTR) continue;
            if (failure != EAGAIN && failure != EWOULDBLOCK) return close();
            m_flushing = true;
            expire_in(m_core->limits.write_timeout);
            // The request being answered came behind the held answers.
            if (!m_core->enter_blocked(*this, true)) return close();
            return m_socket.async_wait(tcp::socket::wait_write, entry([](Connection& self, beast::error_code failed) {
                const bool counted = self.m_core->leave_blocked(self);
                // Closed, or a stream took the rest into its queue.
                if (self.m_phase != Phase::Busy || !self.m_flushing) return;
                if (failed || !counted) return self.close();
                self.m_flushing = false;
                if (self.m_writing) return self.write_answer(self.m_keep_alive_out);
                self.send_held();
            }));
        }
        m_sent += static_cast<std::size_t>(sent);
    }
    m_held.clear();
    m_sent = 0;
    if (!m_writing) expire_never();
}

void Connection::next_request() {
    if (m_buffer.size() > 0 && ++m_inline_requests > kInlineRun) {
        m_inline_requests = 0;
        net::post(m_socket.get_executor(), entry([](Connection& self) { self.wait_for_request(); }));
        return;
    }
    wait_for_request();
}

// After an answer that ends the connection: nothing more is sent, and what the client still sends
// is dropped for a while, so that it reads the answer instead of a reset. A lingering connection
// may be closed to make room.
void Connection::linger() {
    let_go_of_context();
    beast::error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (m_core->limits.linger.count() <= 0 || !m_core->enter_waiting(*this)) return close();
    m_phase = Phase::Lingering;
    expire_in(m_core->limits.linger);
    drain(0);
}

void Connection::drain(std::size_t dropped) {
    if (dropped > m_core->limits.linger_bytes) return close();
    m_socket.async_read_some(net::buffer(m_scratch), entry([dropped](Connection& self, beast::error_code error, std::size_t count) {
        if (error) return self.close();
        self.drain(dropped + count);
    }));
}

void Connection::open_stream(std::string head, std::size_t backlog_limit, std::shared_ptr<Stream::State> state) {
    if (m_phase != Phase::Busy || m_answered) {
        state->closed.store(true);
        return;
    }
    m_answered = true;
    m_anchor.cancel();
    m_phase = Phase::Streaming;
    m_stream_state = std::move(state);
    m_backlog_limit = backlog_limit;
    expire_never();
    m_parser.reset();
    if (!m_held.empty()) {
        // Answers held from before go first; they do not count against the stream's backlog.
        if (m_flushing) (void)m_core->leave_blocked(*this);
        m_flushing = false;
        std::string rest = m_held.substr(m_sent);
        m_held.clear();
        m_sent = 0;
        m_backlog_limit += rest.size();
        stream_send(std::move(rest));
    }
    stream_send(std::move(head));
    // Reading tells us when the client goes away.
    m_socket.async_read_some(net::buffer(m_scratch), entry([](Connection& self, beast::error_code, std::size_t) { self.close(); }));
}

void Connection::stream_send(std::string text) {
    if (m_phase != Phase::Streaming) return;
    m_backlog += text.size();
    if (m_backlog > m_backlog_limit) return close();
    m_queue.push_back(std::move(text));
    if (m_queue.size() == 1) write_stream();
}

void Connection::stream_close() {
    if (m_phase == Phase::Streaming) close();
}

void Connection::write_stream() {
    net::async_write(m_socket, net::buffer(m_queue.front()), entry([](Connection& self, beast::error_code error, std::size_t count) {
        if (error || self.m_phase != Phase::Streaming) return self.close();
        self.m_backlog -= count;
        self.m_queue.pop_front();
        if (!self.m_queue.empty()) self.write_stream();
    }));
}

void Connection::failed() noexcept {
    try {
        if (m_phase == Phase::Closed) return;
        // A request still being read is refused, an answer that could not be made is answered 500;
        // once an answer is on its way, or the connection streams or lingers, it is only closed.
        const bool reading = m_phase == Phase::Waiting || m_phase == Phase::Head || m_in_body;
        const bool answering = m_phase == Phase::Busy && !m_in_body;
        if (m_writing || (!reading && !answering)) return close();
        unsigned status = 500;
        if (reading) {
            try {
                throw;
            } catch (const std::length_error&) {
                status = 431;
            } catch (...) {
                status = 400;
            }
        }
        if (m_in_body) {
            m_in_body = false;
            (void)m_core->leave_receiving(*this);
        }
        m_parser.reset();
        respond(refusal(status, nullptr), false);
    } catch (...) {
        try {
            close();
        } catch (...) {
        }
    }
}

void Connection::close() {
    if (m_phase == Phase::Closed) return;
    m_phase = Phase::Closed;
    abandon_reply();
    // Answers held within this run were due before whatever ends the connection now.
    if (!m_writing && !m_flushing && m_sent < m_held.size()) {
        (void)::send(m_socket.native_handle(), m_held.data() + m_sent, m_held.size() - m_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (m_stream_state) m_stream_state->closed.store(true);
    m_anchor.cancel();
    // Before the peer can see the end: a client that connects again once it does finds this
    // context's share already smaller.
    let_go_of_context();
    beast::error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    m_sweeper->remove(*this);
    // Counted until its descriptor is free.
    m_core->release(*this);
}

}  // namespace detail

using detail::view;

std::string_view RequestHead::method() const { return m_parts->head->method; }
std::string_view RequestHead::target() const { return m_parts->head->target; }
std::string_view RequestHead::path() const {
    auto target = this->target();
    return target.substr(0, target.find('?'));
}
unsigned RequestHead::version() const { return m_parts->head->version; }
bool RequestHead::keep_alive() const { return m_parts->head->keep_alive; }

std::string_view RequestHead::field(std::string_view name) const {
    const auto* found = m_parts->head->find(name);
    return found ? found->value : std::string_view();
}

bool RequestHead::has_field(std::string_view name) const { return m_parts->head->find(name) != nullptr; }

std::span<const Field> RequestHead::fields() const { return m_parts->head->fields; }

std::optional<std::uint64_t> RequestHead::content_length() const { return m_parts->head->content_length; }

bool RequestHead::chunked() const { return m_parts->head->chunked; }
std::uint16_t RequestHead::server_port() const { return m_parts->port; }

std::optional<std::pair<std::uint32_t, std::uint16_t>> RequestHead::peer_endpoint() const {
    const auto& peer = *m_parts->peer;
    if (!peer.known || peer.address.sin_family != AF_INET) return std::nullopt;
    return std::pair{ntohl(peer.address.sin_addr.s_addr), ntohs(peer.address.sin_port)};
}

std::shared_ptr<void>& RequestHead::memo() const { return *m_parts->memo; }

std::optional<std::string> RequestHead::peer() const {
    const auto& peer = *m_parts->peer;
    if (!peer.known || peer.address.sin_family != AF_INET) return std::nullopt;
    const auto host = ntohl(peer.address.sin_addr.s_addr);
    return fmt::format("{}.{}.{}.{}:{}", host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF,
                       ntohs(peer.address.sin_port));
}

Response plain_reply(unsigned status) {
    return Response{.status = status,
                    .content_type = "text/plain",
                    .body = std::string(view(detail::bhttp::obsolete_reason(static_cast<detail::bhttp::status>(status)))),
                    .fields = {},
                    .keep_alive = KeepAlive::No};
}

void Reply::send(Response response) {
    if (m_state->answered.exchange(true)) return;
    if (const auto& delivering = detail::t_delivering; delivering.reply == m_state.get()) {
        // Sent from within the route's call on the connection's own thread: the connection is there.
        auto* connection = delivering.connection;
        return connection->guarded([&] { connection->answer(std::move(response)); });
    }
    detail::Connection::post_from_outside(m_state->connection, m_state->context,
                                          [response = std::move(response)](detail::Connection& connection) mutable {
                                              connection.answer(std::move(response));
                                          });
}

std::string Reply::room() {
    if (const auto& delivering = detail::t_delivering; delivering.reply == m_state.get()) return delivering.connection->take_room();
    return {};
}

void Reply::park() {
    if (m_state->answered.load()) return;
    detail::Connection::post_from_outside(m_state->connection, m_state->context,
                                          [](detail::Connection& connection) { connection.park(); });
}

std::shared_ptr<const std::atomic<bool>> Reply::peer_gone() const {
    return std::shared_ptr<const std::atomic<bool>>(m_state, &m_state->peer_gone);
}

std::shared_ptr<Stream> Reply::stream(std::string head, std::size_t backlog_limit) {
    auto state = std::make_shared<Stream::State>();
    state->connection = m_state->connection;
    state->context = m_state->context;
    auto stream = std::make_shared<Stream>(state);
    if (m_state->answered.exchange(true)) {
        state->closed.store(true);
        return stream;
    }
    detail::Connection::post_from_outside(
        m_state->connection, m_state->context,
        [head = std::move(head), backlog_limit, state](detail::Connection& connection) mutable {
            connection.open_stream(std::move(head), backlog_limit, std::move(state));
        });
    return stream;
}

// A route that lets its reply go unanswered (a lost job, say) still ends its request.
Reply::State::~State() {
    if (answered.load()) return;
    detail::Connection::post_from_outside(connection, context, [](detail::Connection& connection) {
        connection.answer(connection.refusal(500, nullptr));
    });
}

void Stream::send(std::string text) {
    if (m_state->closed.load()) return;
    detail::Connection::post_from_outside(m_state->connection, m_state->context,
                                          [text = std::move(text)](detail::Connection& connection) mutable {
                                              connection.stream_send(std::move(text));
                                          });
}

void Stream::close() {
    detail::Connection::post_from_outside(m_state->connection, m_state->context,
                                          [](detail::Connection& connection) { connection.stream_close(); });
}

bool Stream::closed() const { return m_state->closed.load(); }

}  // namespace corvexa::http
