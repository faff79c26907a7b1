#pragma once

// Random identifiers and secrets from the system's random source (getrandom).

#include <cstddef>
#include <span>
#include <string>

#include "common/result.h"

namespace corvexa::common {

[[nodiscard]] Result<void> random_bytes(std::span<std::byte> out);

// A version-4 UUID in its 36-character lower-case hyphenated form.
[[nodiscard]] std::string uuid_v4();

}  // namespace corvexa::common
