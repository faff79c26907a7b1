#pragma once

// The one failure value of every skills operation: a kind from a fixed list and a message for the
// user. A command renders it once, at its boundary, as "<wire name>: <message>"; the page recovers
// the kind from the text before the first ": ". The order of the kinds is fixed (the page keeps the
// same list).

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvexa::skills {

enum class SkillErrorKind : std::uint8_t {
    NotFound,
    NotWritable,
    Exists,
    OutsideRoot,
    ChangedOnDisk,
    TooLarge,
    Binary,
    Invalid,
    FrontmatterParse,
    FrontmatterRoundTrip,
    Network,
    RateLimited,
    ArchiveRejected,
    Io,
};

inline constexpr std::array<std::string_view, 14> kSkillErrorWireNames{
    "not-found", "not-writable",           "exists",  "outside-root", "changed-on-disk",
    "too-large", "binary",                 "invalid", "frontmatter-parse", "frontmatter-round-trip",
    "network",   "rate-limited",           "archive-rejected", "io",
};

[[nodiscard]] std::string_view wire_name(SkillErrorKind kind);

struct SkillError {
    SkillErrorKind kind = SkillErrorKind::Io;
    std::string message;

    // "<context>: <system text> (os error N)" with kind io.
    [[nodiscard]] static SkillError io(std::string_view context, int error_number);
    // For a failure without a system code: "<context>: <description>".
    [[nodiscard]] static SkillError io(std::string_view context, std::string_view description);

    [[nodiscard]] std::string to_message() const;

    bool operator==(const SkillError&) const = default;
};

template <class T>
using SkillResult = std::expected<T, SkillError>;

[[nodiscard]] inline std::unexpected<SkillError> skill_fail(SkillErrorKind kind, std::string message) {
    return std::unexpected(SkillError{kind, std::move(message)});
}

}  // namespace corvexa::skills
