#pragma once

// The server one outside exchange counts against in the pool of network workers: the group of
// addresses a party can hold without asking anyone, and the address and port within it.

#include <string>

namespace corvexa::network {

struct PeerShare {
    // "net:192.0.2.0/24", "net:2001:db8:1::/48", "net:127.0.0.0/8", "net:::1/128".
    std::string group;
    // "192.0.2.7:443", "[2001:db8:1::5]:443"; every address of 127.0.0.0/8 is the one host, so
    // there the port alone names the server ("127.0.0.0/8:443").
    std::string server;
    bool operator==(const PeerShare&) const = default;
};

}  // namespace corvexa::network
