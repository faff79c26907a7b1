#pragma once

// Semantic versions (major.minor.patch, optional pre-release and build metadata) as release feeds
// write them. Ordering follows semantic-versioning precedence: build metadata never counts, and a
// pre-release sorts before its release.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvexa::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
    std::string build;                    // kept for display only

    std::string to_string() const;
};

// Accepts one leading "v" (feeds often write "v3.8.0"); anything else that is not a valid
// semantic version is refused with a message naming the text.
[[nodiscard]] Result<Version> parse_version(std::string_view text);

std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace corvexa::updater
