#pragma once
// One running application per user. The first process takes an exclusive lock on a file in the
// application's data folder and listens on a Unix socket beside it; a later process finds the lock
// taken, asks the first one over the socket to bring its window forward, and ends. The lock, not the
// socket, decides who is first, so a socket left behind by a crash never blocks a start.

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace corvexa::os {

class SingleInstance {
public:
    enum class Role { Primary, Secondary };
    ~SingleInstance();

    // Claims the folder. As Secondary, the first instance has already been asked to come forward.
    [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> claim(const std::string& folder);

    Role role() const { return m_role; }
    // Primary only: calls `on_activate` on the GLib main loop whenever a later launch knocks.
    void listen(std::function<void()> on_activate);

private:
    SingleInstance() = default;
    static int on_readable(int fd, unsigned condition, void* self);

    Role m_role = Role::Primary;
    int m_lock_fd = -1;
    int m_listen_fd = -1;
    unsigned m_source = 0;
    std::string m_socket_path;
    std::function<void()> m_on_activate;
};

}  // namespace corvexa::os
