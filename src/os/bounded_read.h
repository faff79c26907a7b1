#pragma once

// Reading a file whose path comes from outside content (a project, a skill, an archive, an agent's
// settings or session files, a file the user picked), so that nothing placed at that path can hold
// up the reader: a FIFO that no writer opens, a device that never ends (/dev/zero), a socket, a
// folder or a file of gigabytes is refused at once instead of being read.
//
// Every open checks the path's metadata first (a non-regular file is refused before it is opened,
// so opening a device has no side effect), then opens without blocking (O_NONBLOCK) and, unless
// links are followed, without following a final link (O_NOFOLLOW), and checks the descriptor again
// with fstat: whatever stands at the end must be a regular file no larger than the caller's cap.
// A whole-file read stops with TooLarge when the file grows past the cap while it is read.
//
// Errors are values that say what stood in the way; `ReadError::text` gives the reason as the
// messages show it ("No such file or directory (os error 2)", "it is not a regular file"). Callers
// that answer with their own texts map the kinds. Any thread may call these functions.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <time.h>

namespace corvexa::os {

enum class FollowLinks { No, Yes };

enum class ReadFailure {
    Missing,     // nothing at the path (ENOENT)
    Link,        // a final symbolic link where links are not followed
    Directory,   // a folder
    NotRegular,  // a FIFO, a device, a socket
    TooLarge,    // larger than the cap, or grew past it while being read
    System,      // any other error of the system, in `error_number`
};

struct ReadError {
    ReadFailure kind = ReadFailure::System;
    int error_number = 0;    // the errno for Missing, Directory and System
    std::uint64_t limit = 0;  // the cap, for TooLarge
    std::uint64_t size = 0;   // for TooLarge: the length found, or the bytes met once it grew past the cap

    // "No such file or directory (os error 2)", "it is a symbolic link", "it is not a regular file",
    // "it is larger than {limit} bytes", "Is a directory (os error 21)".
    [[nodiscard]] std::string text() const;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

inline constexpr std::uint64_t kNoSizeCap = UINT64_MAX;

// An open descriptor of a checked regular file, for callers that stream it (digests, copies).
class RegularFile {
public:
    [[nodiscard]] static ReadResult<RegularFile> open(const std::filesystem::path& path, FollowLinks links,
                                                      std::uint64_t max_size = kNoSizeCap);
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    [[nodiscard]] int fd() const { return m_fd; }
    // The length when it was opened.
    [[nodiscard]] std::uint64_t size() const { return m_size; }
    // The inode's mode bits (for copies that keep them).
    [[nodiscard]] unsigned mode() const { return m_mode; }
    // The modification time when it was opened (from the descriptor, so it is the file that was opened).
    [[nodiscard]] const timespec& modified() const { return m_modified; }

    // Everything from the current position to the end, refusing more than `limit` bytes in all.
    [[nodiscard]] ReadResult<std::string> read_all(std::uint64_t limit = kNoSizeCap);
    // Up to `count` bytes from the current position; fewer only at the end of the file.
    [[nodiscard]] ReadResult<std::string> read_some(std::size_t count);

private:
    RegularFile(int fd, std::uint64_t size, unsigned mode) : m_fd(fd), m_size(size), m_mode(mode) {}
    int m_fd = -1;
    std::uint64_t m_size = 0;
    unsigned m_mode = 0;
    timespec m_modified{};
};

// The whole file, at most `max_size` bytes (a larger file is refused before anything is read).
[[nodiscard]] ReadResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_size,
                                                FollowLinks links);

// The first `max_bytes` of a file of any length (the whole file when it is shorter).
[[nodiscard]] ReadResult<std::string> read_prefix(const std::filesystem::path& path, std::size_t max_bytes,
                                                  FollowLinks links);

// The last `max_bytes` of a file of any length (the whole file when it is shorter).
[[nodiscard]] ReadResult<std::string> read_tail(const std::filesystem::path& path, std::size_t max_bytes,
                                                FollowLinks links);

}  // namespace corvexa::os
