#include "common/uuid.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/random.h>

#include <fmt/format.h>

namespace corvexa::common {

Result<void> random_bytes(std::span<std::byte> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(fmt::format("getrandom failed: {}", std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

std::string uuid_v4() {
    std::array<std::byte, 16> bytes{};
    // getrandom without flags only fails when the kernel lacks it; an identifier built from anything
    // weaker could collide, so that is treated as a broken installation.
    if (!random_bytes(bytes))
        std::abort();
    bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};
    bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out += fmt::format("{:02x}", std::to_integer<unsigned>(bytes[i]));
    }
    return out;
}

}  // namespace corvexa::common
