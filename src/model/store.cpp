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

// Every file the data folder gets is the user's alone unless a caller says otherwise.
constexpr mode_t kNewStoreFileMode = 0600;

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

}  // namespace

std::string system_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string corrupt_message(const std::filesystem::path& path, std::string_view reason) {
    return fmt::format("Corrupt {}: {}", path.string(), reason);
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
    if (dir.empty())
        return fail("empty folder name");
    std::filesystem::path current;
    for (const auto& part : dir.lexically_normal()) {
        if (part.empty())
            continue;
        current /= part;
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return fail(fmt::format("{} is not a folder", current.string()));
            continue;
        }
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(fmt::format("{}: {}", current.string(), std::strerror(errno)));
        // The process umask could only narrow 0700, but say it outright.
        ::chmod(current.c_str(), 0700);
    }
    return {};
}

void make_tree_private(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    auto narrow = [](const fs::path& path, fs::file_type type) {
        if (type == fs::file_type::directory)
            ::chmod(path.c_str(), 0700);
        else if (type == fs::file_type::regular)
            ::chmod(path.c_str(), kNewStoreFileMode);
    };
    std::error_code error;
    const auto top = fs::symlink_status(dir, error).type();
    if (error || top != fs::file_type::directory)
        return;
    narrow(dir, top);
    // The iterator does not enter linked folders; a link itself is never passed to chmod, which
    // would change what it points to.
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        narrow(it->path(), it->symlink_status(kind_error).type());
    }
}

Result<void> create_data_dir(const std::filesystem::path& folder) {
    if (auto created = create_private_dir(folder); !created)
        return fail(fmt::format("Cannot create data dir: {}", created.error()));
    return {};
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, std::uintmax_t max_size) {
    auto refuse = [&](std::string_view reason) {
        return fail(fmt::format("Cannot read {}: {}", path.string(), reason));
    };
    // Never blocks (a pipe or a device in the file's place) and never follows a link out of the folder.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) {
        const int error_number = errno;
        if (error_number == ENOENT)
            return std::optional<std::string>{};
        struct stat link {};
        if (error_number == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return refuse("it is a symbolic link");
        return refuse(system_error_text(error_number));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return refuse(system_error_text(errno));
    if (S_ISDIR(info.st_mode))
        return refuse(system_error_text(EISDIR));
    if (!S_ISREG(info.st_mode))
        return refuse("it is not a regular file");
    const std::string too_large = fmt::format("it is larger than {} bytes", max_size);
    if (static_cast<std::uintmax_t>(info.st_size) > max_size)
        return refuse(too_large);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return refuse(system_error_text(errno));
        }
        if (got == 0)
            break;
        // The file may grow while it is read.
        if (bytes.size() + static_cast<std::size_t>(got) > max_size)
            return refuse(too_large);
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
        final_mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : kNewStoreFileMode;
    }
    // Whatever stands at the temporary name (a leftover of a crashed write, or a link someone placed to
    // have another file overwritten) is removed, and the file is created anew without following a
    // link. Created owner-only so that a secret is never readable by others, even for a moment; the
    // final mode is set before the rename.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("Cannot write {}: {}", temporary.string(), system_error_text(errno)));
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
