#pragma once

// A loopback listener in a process of its own, as another program on the machine holds one: of
// another user when given one (the child takes that user before it makes its socket, so the kernel
// names that user as the socket's owner), bound to 127.0.0.1 or to every address. It answers each
// connection's first bytes with a fixed text, or accepts nothing (connections wait in its queue),
// and tells what it received once it is ended: every byte of every connection, those still waiting
// in its queue included. Only system calls run in the child.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace corvexa::test_support {

struct OutsideListenerOptions {
    std::optional<uid_t> uid;     // none: this process's user
    bool every_address = false;   // bound to 0.0.0.0 instead of 127.0.0.1
    bool accepts = true;          // false: connections are left in the queue until the end
    std::string answer;           // sent once on each connection, after its first bytes
};

class OutsideListener {
public:
    explicit OutsideListener(OutsideListenerOptions options);
    ~OutsideListener();
    OutsideListener(const OutsideListener&) = delete;
    OutsideListener& operator=(const OutsideListener&) = delete;

    // 0 when the child could not listen.
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Ends the listener: every byte it received, in the order it read them.
    [[nodiscard]] std::string received();

private:
    OutsideListenerOptions m_options;
    pid_t m_pid = -1;
    int m_release = -1;  // closing it ends the child
    int m_report = -1;   // what the child received
    std::uint16_t m_port = 0;
    std::optional<std::string> m_received;
};

// The pid of a process that has ended and been reaped: no process runs under it (until the system
// hands it out again, which takes a wrap of every pid).
[[nodiscard]] pid_t ended_pid();

}  // namespace corvexa::test_support
