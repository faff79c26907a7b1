#pragma once

// Fixed-width unsigned integers read from the bytes of an image file, in either byte order.

#include <cstdint>
#include <string_view>

namespace corvexa::images {

[[nodiscard]] inline std::uint32_t read_be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
[[nodiscard]] inline std::uint32_t read_le32(const unsigned char* p) {
    return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}
[[nodiscard]] inline std::uint16_t read_le16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

// The bytes of a file's text, for the readers above.
[[nodiscard]] inline const unsigned char* byte_data(std::string_view bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

}  // namespace corvexa::images
