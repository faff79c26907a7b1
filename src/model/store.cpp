#include "model/store.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace corvexa::model {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }
    // Closing can report a late write error, so it is checked on the write path.
    int close() {
        int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

mode_t new_file_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::string system_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string corrupt_message(const std::filesystem::path& path, std::string_view reason) {
    return fmt::format("Corrupt {}: {}", path.string(), reason);
}

Result<void> create_data_dir(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return fail(fmt::format("Cannot create data dir: {}", error.message()));
    return {};
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::optional<std::string>{};
        return fail(fmt::format("Cannot read {}: {}", path.string(), system_error_text(errno)));
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(fmt::format("Cannot read {}: {}", path.string(), system_error_text(errno)));
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return std::optional<std::string>(std::move(bytes));
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               std::optional<mode_t> mode) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    auto write_failure = [&](int error_number) {
        ::unlink(temporary.c_str());
        return fail(fmt::format("Cannot write {}: {}", temporary.string(), system_error_text(error_number)));
    };
    mode_t final_mode = 0;
    if (mode) {
        final_mode = *mode;
    } else {
        struct stat existing {};
        final_mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : new_file_mode();
    }
    // Created owner-only so that a secret is never readable by others, even for a moment; the final
    // mode is set before the rename.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return fail(fmt::format("Cannot write {}: {}", temporary.string(), system_error_text(errno)));
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t result = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return write_failure(errno);
        }
        written += static_cast<std::size_t>(result);
    }
    if (::fchmod(fd.get(), final_mode) != 0)
        return write_failure(errno);
    if (::fsync(fd.get()) != 0)
        return write_failure(errno);
    if (fd.close() != 0)
        return write_failure(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error_number = errno;
        ::unlink(temporary.c_str());
        return fail(fmt::format("Cannot save {}: {}", path.string(), system_error_text(error_number)));
    }
    // The rename itself must reach the disk too, or a crash could bring back the old name.
    std::filesystem::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        ::fsync(directory.get());
    return {};
}

}  // namespace corvexa::model
