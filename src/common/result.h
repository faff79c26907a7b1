#pragma once

#include <expected>
#include <string>

namespace corvexa {

// Every operation that can fail returns its failure as a value: the text is what the user reads.
template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace corvexa
