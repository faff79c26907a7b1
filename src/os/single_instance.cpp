/*
 * The process that gets the file lock in `claim` becomes primary and binds the socket; one that
 * finds it held goes through `knock`, which connects, sends one message and waits for a reply.
 * Connections queue on the socket until `listen` attaches it to the GLib loop, where `on_readable`
 * takes one client per call, runs the callback and answers.
 */
#include "os/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvexa::os {
namespace {

constexpr char knock_message[] = "activate\n";

Result<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return fail(fmt::format("socket path too long: {}", path));
    // The check above leaves room for the terminator copied here: with Linux's 108-byte sun_path,
    // 107 characters fit and 108 are refused.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Tells the first instance to come forward and waits briefly for its answer, so the second process
// exits only once the request has been taken.
Result<void> knock(const std::string& path) {
    auto address = socket_address(path);
    if (!address) return fail(address.error());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
    // The first instance may still be starting up and not yet listening; give it a moment.
    int attempts = 50;
    while (connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        // Only a missing socket file or one nobody listens on is retried; the 50th failure gives
        // up, after 49 sleeps of 100 ms, about 4.9 seconds.
        if (--attempts == 0 || (errno != ENOENT && errno != ECONNREFUSED)) {
            // Copied before close, which may overwrite errno.
            const std::string reason = std::strerror(errno);
            close(fd);
            return fail(fmt::format("connect {}: {}", path, reason));
        }
        usleep(100'000);
    }
    ssize_t written = write(fd, knock_message, sizeof(knock_message) - 1);
    pollfd wait{fd, POLLIN, 0};
    char answer[8];
    // The answer's content is not looked at, and running out the 5 seconds still counts as
    // success.
    if (written > 0 && poll(&wait, 1, 5000) > 0) (void)!read(fd, answer, sizeof(answer));
    close(fd);
    return {};
}

}  // namespace

SingleInstance::~SingleInstance() {
    if (m_source) g_source_remove(m_source);
    if (m_listen_fd >= 0) {
        close(m_listen_fd);
        unlink(m_socket_path.c_str());
    }
    // The lock goes last: released earlier, it would let a new primary bind its socket and then
    // have it unlinked here.
    if (m_lock_fd >= 0) close(m_lock_fd);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& folder) {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->m_socket_path = folder + "/instance.sock";
    const std::string lock_path = folder + "/instance.lock";
    self->m_lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (self->m_lock_fd < 0) return fail(fmt::format("open {}: {}", lock_path, std::strerror(errno)));
    if (flock(self->m_lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return fail(fmt::format("lock {}: {}", lock_path, std::strerror(errno)));
        self->m_role = Role::Secondary;
        if (auto knocked = knock(self->m_socket_path); !knocked) return fail(knocked.error());
        return self;
    }
    auto address = socket_address(self->m_socket_path);
    if (!address) return fail(address.error());
    // Must follow winning the lock, or a later launch would cut off the running primary; bind
    // refuses a path that already exists.
    unlink(self->m_socket_path.c_str());  // left by a process that died holding the lock
    self->m_listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (self->m_listen_fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
    if (bind(self->m_listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(self->m_listen_fd, 8) != 0)
        return fail(fmt::format("listen {}: {}", self->m_socket_path, std::strerror(errno)));
    return self;
}

void SingleInstance::listen(std::function<void()> on_activate) {
    if (m_role != Role::Primary || m_source) return;
    m_on_activate = std::move(on_activate);
    // The loop keeps a bare pointer to this object, so the destructor has to remove the source.
    m_source = g_unix_fd_add(m_listen_fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&on_readable), this);
}

int SingleInstance::on_readable(int fd, unsigned, void* data) {
    auto* self = static_cast<SingleInstance*>(data);
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return G_SOURCE_CONTINUE;
    // The only request there is; its content is read so the peer's write never fails.
    pollfd wait{client, POLLIN, 0};
    char buffer[64];
    if (poll(&wait, 1, 1000) > 0) (void)!read(client, buffer, sizeof(buffer));
    // Runs before the reply, so the knocking process waits until the callback has returned or its
    // own timeout ends.
    if (self->m_on_activate) self->m_on_activate();
    (void)!write(client, "ok\n", 3);
    close(client);
    return G_SOURCE_CONTINUE;
}

}  // namespace corvexa::os
