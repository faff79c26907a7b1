/*
 * Swaps a program file for new bytes held in memory. replace_executable resolves the path, has
 * write_all fill a hidden temporary file beside the program, and renames that file into place as
 * the last step that can fail. Until the rename the installed program is untouched, and a step
 * that fails after the temporary file exists removes it again. FdGuard closes the descriptors on
 * early returns.
 */
#include "updater/install.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

namespace corvexa::updater {
namespace {

std::string errno_text() { return std::strerror(errno); }

class FdGuard {
public:
    explicit FdGuard(int fd) : m_fd(fd) {}
    ~FdGuard() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return m_fd; }
    // Hands over the descriptor and leaves -1 behind, so the destructor does not close the same
    // number a second time.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

Result<void> write_all(int fd, std::span<const std::uint8_t> content) {
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text());
        }
        // write may take fewer bytes than offered: if 60 of 100 are written, the loop goes on with
        // the last 40.
        content = content.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

Result<void> replace_executable(const std::filesystem::path& target, std::span<const std::uint8_t> content) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(target, ec);
    if (ec) return fail(fmt::format("Cannot install update over {}: {}", target.string(), ec.message()));
    struct stat old_stat {};
    if (::stat(resolved.c_str(), &old_stat) != 0)
        return fail(fmt::format("Cannot install update over {}: {}", resolved.string(), errno_text()));
    if (!S_ISREG(old_stat.st_mode))
        return fail(fmt::format("Cannot install update over {}: not a regular file", resolved.string()));

    // The same folder keeps the rename within one filesystem, where it can work. mkostemp
    // overwrites the XXXXXX in this string, so temp then holds the real name.
    std::string temp = (resolved.parent_path() / ("." + resolved.filename().string() + ".update-XXXXXX")).string();
    FdGuard fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return fail(fmt::format("Cannot install update in {}: {}", resolved.parent_path().string(), errno_text()));
    auto failed = [&](std::string_view step) {
        // The message is built before unlink, which may overwrite errno.
        std::string message = fmt::format("Cannot install update: {} {}: {}", step, temp, errno_text());
        ::unlink(temp.c_str());
        return fail(std::move(message));
    };

    if (auto written = write_all(fd.get(), content); !written) {
        ::unlink(temp.c_str());
        return fail(fmt::format("Cannot install update: write {}: {}", temp, written.error()));
    }
    // Keeping the owner needs privileges we may lack; a file owned by us keeps it anyway.
    [[maybe_unused]] int chown_result = ::fchown(fd.get(), old_stat.st_uid, old_stat.st_gid);
    // Comes after fchown, since a change of owner can clear the setuid and setgid bits. The mask
    // drops the file type, so 0100755 becomes 0755.
    if (::fchmod(fd.get(), old_stat.st_mode & 07777) != 0) return failed("chmod");
    // Flushed before the rename; otherwise a crash could leave the program's name on a file whose
    // content never reached the disk.
    if (::fsync(fd.get()) != 0) return failed("fsync");
    if (::close(fd.release()) != 0) return failed("close");
    if (::rename(temp.c_str(), resolved.c_str()) != 0) return failed("rename");

    // The rename itself is made durable by flushing the folder.
    FdGuard dir(::open(resolved.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

}  // namespace corvexa::updater
