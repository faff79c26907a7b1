/*
 * Opens a file only when its metadata shows a regular file within a size cap, then reads the
 * whole, the start or the end of it into a string. The reading functions go through
 * `RegularFile::open`, which applies one check to the path before opening and again to the
 * descriptor. The resulting object owns the descriptor, and its reads continue from the
 * descriptor's current position. Failures come back as `ReadError` values.
 */
#include "os/bounded_read.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "model/store.h"

namespace corvexa::os {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::unexpected<ReadError> failure(ReadFailure kind, int error_number = 0, std::uint64_t limit = 0,
                                   std::uint64_t size = 0) {
    return std::unexpected(ReadError{kind, error_number, limit, size});
}

// Takes the number as an argument, so callers must pass `errno` before another call can overwrite
// it.
std::unexpected<ReadError> from_errno(int error_number) {
    if (error_number == ENOENT) return failure(ReadFailure::Missing, error_number);
    if (error_number == EISDIR) return failure(ReadFailure::Directory, error_number);
    return failure(ReadFailure::System, error_number);
}

// What `info` says about a file that is to be read; nothing when it may be.
std::optional<ReadError> refusal(const struct stat& info, std::uint64_t max_size) {
    // Can be true only for metadata from `lstat`; `stat` has already followed the link. ELOOP is
    // the number that opening with O_NOFOLLOW gives for the same case.
    if (S_ISLNK(info.st_mode)) return ReadError{ReadFailure::Link, ELOOP};
    if (S_ISDIR(info.st_mode)) return ReadError{ReadFailure::Directory, EISDIR};
    if (!S_ISREG(info.st_mode)) return ReadError{ReadFailure::NotRegular};
    // The size is looked at last, once the file is known to be regular. A file of exactly
    // `max_size` bytes passes.
    if (static_cast<std::uint64_t>(info.st_size) > max_size) {
        return ReadError{ReadFailure::TooLarge, 0, max_size, static_cast<std::uint64_t>(info.st_size)};
    }
    return std::nullopt;
}

}  // namespace

std::string ReadError::text() const {
    switch (kind) {
        case ReadFailure::Link: return "it is a symbolic link";
        case ReadFailure::NotRegular: return "it is not a regular file";
        case ReadFailure::TooLarge: return fmt::format("it is larger than {} bytes", limit);
        case ReadFailure::Directory: return model::system_error_text(EISDIR);
        case ReadFailure::Missing:
        case ReadFailure::System: return model::system_error_text(error_number);
    }
    return model::system_error_text(error_number);
}

ReadResult<RegularFile> RegularFile::open(const fs::path& path, FollowLinks links, std::uint64_t max_size) {
    const bool follow = links == FollowLinks::Yes;
    // Looked at before the open, so a device is never opened (some act on open) and a FIFO is
    // never waited on; the descriptor is checked again below in case the path changed meanwhile.
    struct stat before {};
    if ((follow ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before)) != 0) return from_errno(errno);
    if (auto refused = refusal(before, max_size)) return std::unexpected(*refused);

    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the path since the first check,
    // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int error_number = errno;
        // With O_NOFOLLOW, a final link that appeared after the first check shows up as ELOOP.
        // When links are followed, the same number means too many links and stays a system error.
        if (error_number == ELOOP && !follow) return failure(ReadFailure::Link, error_number);
        return from_errno(error_number);
    }
    // The object takes the descriptor before the remaining checks, so each return below closes it.
    RegularFile file(fd, 0, 0);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return from_errno(errno);
    if (auto refused = refusal(info, max_size)) return std::unexpected(*refused);
    file.m_size = static_cast<std::uint64_t>(info.st_size);
    file.m_mode = static_cast<unsigned>(info.st_mode);
    file.m_modified = info.st_mtim;
    return file;
}

// The source is left with -1, so its destructor does not close the descriptor a second time.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size), m_mode(other.m_mode), m_modified(other.m_modified) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    // Without this test, a self-move would close the descriptor that the object goes on holding.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_size = other.m_size;
        m_mode = other.m_mode;
        m_modified = other.m_modified;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (m_fd >= 0) ::close(m_fd);
}

ReadResult<std::string> RegularFile::read_all(std::uint64_t limit) {
    std::string bytes;
    // Reserves the smallest of the length at opening, the limit and 64 MiB, so a huge length does
    // not claim memory before any byte is read. Longer content still fits, as the string grows.
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(m_size, std::min<std::uint64_t>(limit, 64u << 20))));
    char buffer[kChunk];
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any byte arrived, so it is simply tried again.
            if (errno == EINTR) continue;
            return from_errno(errno);
        }
        if (got == 0) return bytes;
        // The file may grow while it is read; the cap still holds.
        if (bytes.size() + static_cast<std::uint64_t>(got) > limit) {
            // The size reported is the bytes met so far, not the file's length: with a limit of
            // 100000 and two full chunks of 65536, it is 131072.
            return failure(ReadFailure::TooLarge, 0, limit, bytes.size() + static_cast<std::uint64_t>(got));
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

ReadResult<std::string> RegularFile::read_some(std::size_t count) {
    // The whole `count` is allocated up front, even for a short file, and cut to the bytes read at
    // the end; callers should pass a modest count.
    std::string bytes(count, '\0');
    std::size_t done = 0;
    // One `read` may deliver fewer bytes than asked, so the loop goes on until the count is met or
    // the file ends.
    while (done < count) {
        const ssize_t got = ::read(m_fd, bytes.data() + done, count - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return from_errno(errno);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

ReadResult<std::string> read_file(const fs::path& path, std::uint64_t max_size, FollowLinks links) {
    auto file = RegularFile::open(path, links, max_size);
    if (!file) return std::unexpected(file.error());
    // The cap is given a second time because the one in `open` covers only the length at that
    // moment.
    return file->read_all(max_size);
}

ReadResult<std::string> read_prefix(const fs::path& path, std::size_t max_bytes, FollowLinks links) {
    // No size cap here: the file may have any length, as `max_bytes` alone bounds what is read.
    auto file = RegularFile::open(path, links);
    if (!file) return std::unexpected(file.error());
    return file->read_some(max_bytes);
}

ReadResult<std::string> read_tail(const fs::path& path, std::size_t max_bytes, FollowLinks links) {
    auto file = RegularFile::open(path, links);
    if (!file) return std::unexpected(file.error());
    // Starts at the last `max_bytes` of the length seen at opening: 1000 bytes with a maximum of
    // 300 seeks to 700. A file no longer than the maximum is read from its start, which also keeps
    // the unsigned subtraction from wrapping.
    if (file->size() > max_bytes && ::lseek(file->fd(), static_cast<off_t>(file->size() - max_bytes), SEEK_SET) < 0) {
        return from_errno(errno);
    }
    return file->read_some(max_bytes);
}

}  // namespace corvexa::os
