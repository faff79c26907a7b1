/*
 * Moves a file, folder or link into a trash folder on its own file system, so that a single rename
 * does the whole move. The path is made absolute and its device number picks the trash: the home
 * trash when the devices match, else one at the top of the path's mount. A record naming the
 * original place is then written, and only after it is on disk is the item renamed in. The
 * record's exclusive creation reserves the name, so that order must stay.
 */
#include "os/trash.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/result.h"
#include "os/home.h"

namespace corvexa::os {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

// Percent-encodes everything but the unreserved characters and "/", as the trash records want.
std::string escape_path(const std::string& path) {
    // Works byte by byte, so "a b" becomes "a%20b" and a two-byte UTF-8 letter becomes two
    // escapes. The unsigned type keeps bytes above 127 from turning negative in the format call.
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                     c == '_' || c == '.' || c == '~';
        out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    return out;
}

// Succeeds when the folder is already there. The status is taken without following links, so a
// link to a folder is refused.
Result<void> make_private_dir(const fs::path& dir) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(dir, error))) return {};
    // Another process may create the folder between the check and this call, so EEXIST passes here
    // and the check below decides whether a folder is what now stands there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
    }
    if (!fs::is_directory(fs::symlink_status(dir, error))) return fail(fmt::format("{} is not a folder", dir.string()));
    return {};
}

fs::path home_trash() {
    // A relative XDG_DATA_HOME is ignored. The result is empty when no home folder is known
    // either, which sends the caller on to the mount's trash.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path(data) / "Trash";
    auto home = home_folder();
    if (home.empty()) return {};
    return home / ".local/share/Trash";
}

// The top of the mount that holds `path`: the highest ancestor on the same device.
fs::path mount_top(const fs::path& path, dev_t device) {
    fs::path top = path;
    // With /mnt/usb mounted on a device of its own, /mnt/usb/a/b climbs to /mnt/usb/a, then
    // /mnt/usb, and stops at /mnt, whose device differs.
    for (fs::path current = path.parent_path();; current = current.parent_path()) {
        struct stat info {};
        if (::stat(current.c_str(), &info) != 0 || info.st_dev != device) break;
        top = current;
        // The root is its own parent, so without this the loop would not end.
        if (current == current.root_path()) break;
    }
    return top;
}

struct Target {
    fs::path trash;
    fs::path top;  // the folder original paths are written relative to; empty for the home trash
};

Result<Target> trash_for(const fs::path& absolute, dev_t device) {
    fs::path home = home_trash();
    // The home trash serves the file system it is on (created on first use).
    fs::path base = home.parent_path();
    std::error_code error;
    // The error is not looked at: if the folder could not be made, the stat below fails and the
    // mount's trash is tried.
    fs::create_directories(base, error);
    struct stat info {};
    if (!base.empty() && ::stat(base.c_str(), &info) == 0 && info.st_dev == device) {
        if (auto made = make_private_dir(home); !made) return fail(made.error());
        return Target{home, {}};
    }
    fs::path top = mount_top(absolute, device);
    auto uid = std::to_string(::getuid());
    fs::path shared = top / ".Trash";
    struct stat shared_info {};
    // lstat keeps a linked .Trash from being accepted. The sticky bit stops users from removing or
    // renaming each other's entries in the shared folder.
    if (::lstat(shared.c_str(), &shared_info) == 0 && S_ISDIR(shared_info.st_mode) && (shared_info.st_mode & S_ISVTX)) {
        fs::path mine = shared / uid;
        // A failure here is not final; the user's own folder at the mount's top is tried next.
        if (make_private_dir(mine)) return Target{mine, top};
    }
    fs::path own = top / (".Trash-" + uid);
    if (auto made = make_private_dir(own); !made) return fail(made.error());
    return Target{own, top};
}

std::string deletion_date() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

}  // namespace

Result<fs::path> move_to_trash(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error).lexically_normal();
    if (error) return fail(error.message());
    // A trailing slash survives normalization and leaves the filename empty: "/a/c/" becomes
    // "/a/c" here, so that the name below is "c".
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    struct stat info {};
    if (::lstat(absolute.c_str(), &info) != 0) return fail(errno_text(errno));
    auto target = trash_for(absolute, info.st_dev);
    if (!target) return fail(target.error());
    fs::path files = target->trash / "files";
    fs::path infos = target->trash / "info";
    if (auto made = make_private_dir(files); !made) return fail(made.error());
    if (auto made = make_private_dir(infos); !made) return fail(made.error());

    // For a mount top of /mnt/usb, /mnt/usb/a/b is recorded as "a/b"; in the home trash the path
    // stays absolute.
    std::string original = target->top.empty() ? absolute.string() : absolute.lexically_relative(target->top).string();
    std::string record = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", escape_path(original), deletion_date());
    std::string stem = absolute.filename().string();
    for (int n = 1;; ++n) {
        std::string name = n == 1 ? stem : fmt::format("{}.{}", stem, n);
        fs::path info_file = infos / (name + ".trashinfo");
        int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(fmt::format("cannot write {}: {}", info_file.string(), errno_text(errno)));
        }
        bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
        // fsync stands first in the condition so that it runs even after a failed write. A short
        // write counts as a failure too.
        written = ::fsync(fd) == 0 && written;
        ::close(fd);
        if (!written) {
            ::unlink(info_file.c_str());
            return fail(fmt::format("cannot write {}", info_file.string()));
        }
        fs::path destination = files / name;
        if (rename_noreplace(absolute, destination) == 0) return destination;
        // Saved at once, since the unlink may overwrite errno. The record is removed on each
        // failure, so none is left without its item.
        int failure = errno;
        ::unlink(info_file.c_str());
        if (failure == EEXIST) continue;  // a stray entry without its record
        if (failure == EXDEV) return fail("the trash is on another file system");
        return fail(errno_text(failure));
    }
}

}  // namespace corvexa::os
