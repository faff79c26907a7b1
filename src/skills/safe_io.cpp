/*
 * Reads, lists and writes files under a skill folder and refuses relative paths that lead out of
 * it. A path is checked first as text and then against the file system with links resolved, but
 * what comes back is still skill_dir joined with the given text. File writes go through
 * write_atomic_impl, which fills a temporary file beside the target, flushes it, runs the hook and
 * the stamp comparison, and renames it into place. Temporary names carry the process id, so later
 * writes and folder walks can recognise leftovers. The write counter and the mutex-guarded set of
 * backed-up paths are shared by the whole process.
 */
#include "skills/safe_io.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/utf8.h"
#include "model/store.h"
#include "os/bounded_read.h"

namespace corvexa::skills::safe_io {

namespace fs = std::filesystem;

namespace {

using enum SkillErrorKind;

std::string os_text(const std::error_code& error) { return model::system_error_text(error.value()); }

// Folds only A to Z, independent of the locale; texts of different length are unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

bool is_drive_prefix(std::string_view text) {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// The name must not be empty, because back() on an empty view is undefined; check_rel_path skips
// empty pieces first. The rules are those of Windows file names, applied on this platform too.
SkillResult<void> check_name(std::string_view name) {
    char last = name.back();
    if (last == '.' || last == ' ') return skill_fail(OutsideRoot, fmt::format("'{}' ends with a dot or space", name));
    if (name.find(':') != std::string_view::npos) return skill_fail(OutsideRoot, fmt::format("'{}' contains ':'", name));
    if (name.find_first_of("\"*<>?|") != std::string_view::npos) {
        return skill_fail(OutsideRoot, fmt::format("'{}' contains a reserved character", name));
    }
    if (is_reserved_device_name(name)) return skill_fail(OutsideRoot, fmt::format("'{}' is a reserved device name", name));
    return {};
}

// The normal components of a checked relative path ("." and empty pieces dropped).
std::vector<std::string> name_components(std::string_view rel) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // The <= lets a trailing slash produce one last empty piece, which is dropped: "a//./b/" gives
    // a and b.
    while (start <= rel.size()) {
        auto end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        auto piece = rel.substr(start, end - start);
        if (!piece.empty() && piece != ".") names.emplace_back(piece);
        start = end + 1;
    }
    return names;
}

SkillResult<fs::path> canonical_skill_dir(const fs::path& skill_dir) {
    std::error_code error;
    // canonical needs an existing path, so a skill folder that is missing fails here as
    // OutsideRoot.
    auto canonical = fs::canonical(skill_dir, error);
    if (error) {
        return skill_fail(OutsideRoot, fmt::format("cannot resolve skill dir {}: {}", skill_dir.string(), os_text(error)));
    }
    return canonical;
}

// Keeps two temporary names of this process apart even when the clock returns the same time twice.
std::atomic<std::uint64_t> g_write_counter{0};

std::mutex g_backup_mutex;
// The caller must hold g_backup_mutex while using the returned set.
std::set<fs::path>& backed_up() {
    static std::set<fs::path> paths;
    return paths;
}

// Closes the descriptor at scope end. Code that closes it by hand must set fd to -1, or the
// destructor would close a number that may by then belong to another file.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// write may accept fewer bytes than offered, so the loop continues from the count already done; an
// interrupted call is simply repeated.
SkillResult<void> write_all(int fd, std::string_view content, const fs::path& temp) {
    std::size_t done = 0;
    while (done < content.size()) {
        auto wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(SkillError::io(fmt::format("cannot write {}", temp.string()), errno));
        }
        done += static_cast<std::size_t>(wrote);
    }
    return {};
}

// Writes the new file's bytes into the temporary file.
using Fill = std::function<SkillResult<void>(int fd, const fs::path& temp)>;

// The lambda keeps a view, not a copy, so the content must outlive the Fill; the callers here run
// it before they return.
Fill text_fill(std::string_view content) {
    return [content](int fd, const fs::path& temp) { return write_all(fd, content, temp); };
}

// The bytes of `source`, read in chunks, so a large file never sits in memory whole.
Fill file_fill(const fs::path& source, std::string_view source_name) {
    return [source, name = std::string(source_name)](int fd, const fs::path& temp) -> SkillResult<void> {
        // The source is opened when the fill runs, not when it is built, so a failure here comes
        // after the temporary file exists and that file gets removed.
        auto in = os::RegularFile::open(source, os::FollowLinks::No);
        if (!in) return std::unexpected(SkillError::io(fmt::format("cannot read {}", name), in.error().text()));
        std::string buffer(1 << 16, '\0');
        for (;;) {
            auto got = ::read(in->fd(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(SkillError::io(fmt::format("cannot read {}", name), errno));
            if (got == 0) return {};
            // Passes on only the bytes just read, as the rest of the 65536-byte buffer may hold
            // data from an earlier chunk.
            if (auto wrote = write_all(fd, std::string_view(buffer).substr(0, static_cast<std::size_t>(got)), temp); !wrote) {
                return wrote;
            }
        }
    };
}

// Declared ahead because its definition needs the name parser further down.
void remove_stale_temps_of(const fs::path& target);

// `new_file_mode`: the mode of the file when nothing is replaced (the umask's default otherwise).

SkillResult<FileStamp> write_atomic_impl(const fs::path& target, const Fill& fill,
                                         std::optional<FileStamp> expected, const BeforeReplace& hook,
                                         std::optional<mode_t> new_file_mode, bool no_replace = false) {
    // The temporary file goes into the parent folder, so a bare "notes.txt" without a folder part
    // is refused.
    if (!target.has_parent_path()) return skill_fail(Invalid, fmt::format("{} has no parent", target.string()));
    if (!target.has_filename()) return skill_fail(Invalid, fmt::format("{} has no file name", target.string()));
    remove_stale_temps_of(target);
    // The same folder means the same file system, which rename requires.
    fs::path temp = target.parent_path() / temp_name_for(path_text(target.filename()));

    Fd file;
    // Created 0666 less the umask like any new file; before a byte is written it takes the mode of the
    // file it replaces, so a private file never passes through a readable copy.
    file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // O_EXCL makes the open fail if the name is taken. Nothing is unlinked in that case, since the
    // file there was not created by this call.
    if (file.fd < 0) return std::unexpected(SkillError::io(fmt::format("cannot create {}", temp.string()), errno));
    // For failures while the descriptor is open; remove_temp below serves those after it is
    // closed.
    auto fail_removing = [&](SkillError error) -> SkillResult<FileStamp> {
        ::close(file.fd);
        file.fd = -1;
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    struct stat existing {};
    std::optional<mode_t> mode = new_file_mode;
    // The mode of an existing regular file wins over new_file_mode: with 0600 on disk and 0644
    // passed in, the result is 0600. The mask drops the file type and keeps the permission,
    // setuid, setgid and sticky bits.
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;
    // fchmod is not reduced by the umask, so the mode is applied exactly.
    if (mode && ::fchmod(file.fd, *mode) != 0) {
        return fail_removing(SkillError::io(fmt::format("cannot write {}", temp.string()), errno));
    }
    if (auto wrote = fill(file.fd, temp); !wrote) return fail_removing(wrote.error());
    // The data has to reach the disk before the rename; otherwise a crash could leave the target's
    // name on an empty or partial file.
    if (::fsync(file.fd) != 0) return fail_removing(SkillError::io(fmt::format("cannot flush {}", temp.string()), errno));
    // close can report a write error that was delayed until now, so its result decides whether the
    // rename may go ahead. The descriptor is not closed a second time after a failure.
    if (::close(file.fd) != 0) {
        file.fd = -1;
        ::unlink(temp.c_str());
        return std::unexpected(SkillError::io(fmt::format("cannot write {}", temp.string()), errno));
    }
    file.fd = -1;
    auto remove_temp = [&](SkillError error) -> SkillResult<FileStamp> {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    // Runs after the possibly slow fill, so the caller's check is as close to the rename as it can
    // be.
    if (hook) {
        if (auto checked = hook(); !checked) return remove_temp(checked.error());
    }
    // Compares the target with the stamp the caller saw earlier. A failing stat is reported as
    // ChangedOnDisk too, and in both cases the target keeps its content.
    if (expected) {
        auto now = stat_stamp(target);
        if (!now) return remove_temp({ChangedOnDisk, fmt::format("{} disappeared", target.string())});
        if (*now != *expected) {
            return remove_temp({ChangedOnDisk, fmt::format("{} was modified by something else", target.string())});
        }
    }
    // rename(2) does not fail because another program has the file open; a busy target (a mount
    // point, a running image) is the only case worth waiting for.
    auto delay = std::chrono::milliseconds(20);
    // Up to five attempts with pauses of 20, 40, 80 and 160 ms, so a target that stays busy costs
    // about 300 ms before the error is returned.
    for (int attempt = 1;; ++attempt) {
        if (no_replace) {
            // The file was absent when the caller read it: one that appeared since is another
            // program's and is never replaced.
            if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
            if (errno == EEXIST) {
                return remove_temp({ChangedOnDisk, fmt::format("{} was created by something else", target.string())});
            }
        } else if (::rename(temp.c_str(), target.c_str()) == 0) {
            break;
        }
        // Saved at once, because the calls that follow may overwrite errno.
        int error = errno;
        if ((error != EBUSY && error != ETXTBSY) || attempt == 5) {
            return remove_temp(SkillError::io(fmt::format("cannot replace {}", target.string()), error));
        }
        std::this_thread::sleep_for(delay);
        delay *= 2;
    }
    // Gives the caller the stamp to pass as expected with its next write. The rename is already
    // done, so an error from here does not mean the old content is still in place.
    return stat_stamp(target);
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
    // The part before the first dot decides: "con.txt" and "Con.tar.gz" are reserved, "console" is
    // not.
    auto stem = name.substr(0, name.find('.'));
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
        if (ascii_iequals(stem, device)) return true;
    }
    if (stem.size() == 4 && (ascii_iequals(stem.substr(0, 3), "COM") || ascii_iequals(stem.substr(0, 3), "LPT"))) {
        // COM1 to COM9 and LPT1 to LPT9 match; COM0 and COM10 do not.
        return stem[3] >= '1' && stem[3] <= '9';
    }
    return false;
}

SkillResult<fs::path> check_rel_path(const fs::path& skill_dir, std::string_view rel) {
    // The trimmed copy serves only the empty test. The path itself keeps its spaces, so " a"
    // passes with its leading space while "a " is refused by check_name.
    auto trimmed = rel;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    if (trimmed.empty()) return skill_fail(OutsideRoot, "empty path");
    // System calls take a C string that ends at the first NUL, so they would see a shorter path
    // than the one checked here.
    if (rel.find('\0') != std::string_view::npos) return skill_fail(OutsideRoot, "path contains a NUL byte");
    // Pieces are split at "/" alone, so a backslash would hide a separator inside one name.
    if (rel.find('\\') != std::string_view::npos) return skill_fail(OutsideRoot, "backslash separators are not allowed");
    if (rel.front() == '/' || is_drive_prefix(rel)) return skill_fail(OutsideRoot, "absolute paths are not allowed");

    std::size_t start = 0;
    bool first = true;
    while (start <= rel.size()) {
        auto end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        auto piece = rel.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (piece == ".") {
            // Refuses "." only ahead of the first real name: "./a" fails, while "a/./b" passes.
            if (first) return skill_fail(OutsideRoot, "'.' is not allowed");
            continue;
        }
        first = false;
        if (piece == "..") return skill_fail(OutsideRoot, "'..' is not allowed");
        if (auto ok = check_name(piece); !ok) return std::unexpected(ok.error());
    }

    auto canonical_dir = canonical_skill_dir(skill_dir);
    if (!canonical_dir) return std::unexpected(canonical_dir.error());
    fs::path resolved = skill_dir / fs::path(std::string(rel));

    bool inside = false;
    // The file and its folders may not exist yet, so this climbs to the nearest ancestor that does
    // and checks where it really lies. For a/b/c.txt in an empty /s/demo it tries /s/demo/a/b,
    // then /s/demo/a, and settles on /s/demo.
    for (fs::path ancestor = resolved.parent_path();; ancestor = ancestor.parent_path()) {
        std::error_code error;
        // status follows links, so a dangling link looks missing here and is climbed past;
        // resolve_in_skill_dir catches it by looking at the links themselves.
        auto status = fs::status(ancestor, error);
        if (!error && fs::exists(status)) {
            auto canonical = fs::canonical(ancestor, error);
            if (error) {
                return skill_fail(OutsideRoot, fmt::format("cannot resolve {}: {}", ancestor.string(), os_text(error)));
            }
            inside = path_within(canonical, *canonical_dir);
            break;
        }
        // Stops at the root, whose parent is itself, or when a relative path runs out; inside then
        // stays false and the path is refused.
        if (!ancestor.has_parent_path() || ancestor.parent_path() == ancestor) break;
    }
    if (!inside) return skill_fail(OutsideRoot, "path escapes the skill directory");

    // The loop above starts at the parent, so the last component needs its own check. A link to
    // something inside the folder passes; a dangling one fails in canonical.
    if (is_link(resolved)) {
        std::error_code error;
        auto target = fs::canonical(resolved, error);
        if (error) return skill_fail(OutsideRoot, fmt::format("cannot resolve link: {}", os_text(error)));
        if (!path_within(target, *canonical_dir)) return skill_fail(OutsideRoot, "symlink points outside the skill directory");
    }
    return resolved;
}

SkillResult<fs::path> resolve_in_skill_dir(const fs::path& skill_dir, std::string_view rel) {
    auto resolved = check_rel_path(skill_dir, rel);
    if (!resolved) return resolved;
    auto canonical_dir = canonical_skill_dir(skill_dir);
    if (!canonical_dir) return std::unexpected(canonical_dir.error());
    fs::path entry = skill_dir;
    // Walks down from the skill folder and checks each existing component for being a link, which
    // covers the folders in between as well as the last name.
    for (const auto& name : name_components(rel)) {
        entry /= name;
        std::error_code error;
        auto status = fs::symlink_status(entry, error);
        // Below the first missing component nothing can exist, so there are no more links to look
        // at.
        if (error || !fs::exists(status)) break;
        if (!fs::is_symlink(status)) continue;
        auto target = fs::canonical(entry, error);
        if (error) return skill_fail(OutsideRoot, fmt::format("cannot resolve link {}: {}", entry.string(), os_text(error)));
        if (!path_within(target, *canonical_dir)) {
            return skill_fail(OutsideRoot, fmt::format("{} is a symlink pointing outside the skill directory", entry.string()));
        }
    }
    return resolved;
}

SkillResult<fs::path> ensure_dirs(const fs::path& skill_dir, std::string_view rel_dir) {
    auto resolved = resolve_in_skill_dir(skill_dir, rel_dir);
    if (!resolved) return resolved;
    std::error_code error;
    // Does not follow a link, so a link to a folder is reported as Exists instead of being used as
    // the folder.
    auto status = fs::symlink_status(*resolved, error);
    if (!error && fs::exists(status)) {
        if (fs::is_directory(status)) return resolved;
        return skill_fail(Exists, fmt::format("{} already exists and is not a directory", resolved->string()));
    }
    fs::create_directories(*resolved, error);
    if (error) return std::unexpected(SkillError::io(fmt::format("cannot create {}", resolved->string()), error.value()));
    // Checked again because a component may have become a link between the first check and the
    // creation.
    return resolve_in_skill_dir(skill_dir, rel_dir);
}

SkillResult<FileStamp> stat_stamp(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // A missing file gets its own kind, so callers can tell it from other stat failures.
        if (errno == ENOENT) return skill_fail(NotFound, path.string());
        return std::unexpected(SkillError::io(fmt::format("cannot stat {}", path.string()), errno));
    }
    // Joins seconds and nanoseconds in 64 bits, then cuts to milliseconds: 1700000000 s and
    // 123456789 ns give 1700000000123.
    std::int64_t total_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return FileStamp{total_ns / 1'000'000, static_cast<std::uint64_t>(info.st_size)};
}

// For a.md, process 4321, half a second into the current second and counter 0 the name is
// ".a.md.tmp-4321-1dcd65000". temp_name_pid must keep accepting this form, including the
// lower-case hex.
std::string temp_name_for(std::string_view file_name) {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    std::uint64_t subsec = ns > 0 ? static_cast<std::uint64_t>(ns % 1'000'000'000) : 0;
    auto counter = g_write_counter.fetch_add(1);
    return fmt::format(".{}.tmp-{}-{:x}{:x}", file_name, ::getpid(), subsec, counter);
}

namespace {

// The process id in a temporary name ".<name>.tmp-<pid>-<hex>", when `name` has that form.
std::optional<pid_t> temp_name_pid(std::string_view name) {
    if (!name.starts_with('.')) return std::nullopt;
    // Searches from the end, since the file's own name may contain ".tmp-". A mark below 2 would
    // leave no name after the leading dot.
    const std::size_t mark = name.rfind(".tmp-");
    if (mark == std::string_view::npos || mark < 2) return std::nullopt;
    std::string_view rest = name.substr(mark + 5);
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size() || dash > 10) return std::nullopt;
    pid_t pid = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    for (char c : rest.substr(dash + 1)) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    return pid;
}

// Age limit for a temporary file whose process still seems to run: the id may have been reused, or
// the file may be this process's own leftover.
constexpr auto kStaleTempAge = std::chrono::hours(1);

// Removes the stale temporary files of earlier writes of `target` beside it.
void remove_stale_temps_of(const fs::path& target) {
    const std::string prefix = "." + path_text(target.filename()) + ".tmp-";
    std::error_code error;
    fs::directory_iterator it(target.parent_path(), error);
    // Cleaning up is a side task: an error just ends the loop, and the write goes on.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        if (path_text(it->path().filename()).starts_with(prefix)) remove_if_stale_temp(it->path());
    }
}

}  // namespace

bool is_temp_name(std::string_view name) { return temp_name_pid(name).has_value(); }

bool remove_if_stale_temp(const fs::path& path) {
    const auto pid = temp_name_pid(path_text(path.filename()));
    if (!pid) return false;
    struct stat info {};
    // lstat looks at the entry itself, so a link with a matching name is left alone.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // Signal 0 sends nothing and only tests for the process; ESRCH means it is gone, while EPERM
    // means it runs under another user. Ids of 0 or less are sorted out before kill, which would
    // take them as process groups.
    const bool gone = *pid != ::getpid() && (*pid <= 0 || (::kill(*pid, 0) != 0 && errno == ESRCH));
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    // A file of a dead process goes at once. One of a running process, this one included, stays
    // until it is an hour old, so a write in progress keeps its file.
    if (!gone && age < kStaleTempAge) return false;
    return ::unlink(path.c_str()) == 0;
}

// Without an expected stamp the content replaces whatever is at the target.
SkillResult<FileStamp> write_atomic(const fs::path& target, std::string_view content, std::optional<FileStamp> expected,
                                    const BeforeReplace& hook) {
    return write_atomic_impl(target, text_fill(content), expected, hook, std::nullopt);
}

SkillResult<FileStamp> write_atomic_absent(const fs::path& target, std::string_view content) {
    return write_atomic_impl(target, text_fill(content), std::nullopt, {}, std::nullopt, true);
}

// An existing file is replaced here as well; write_atomic_absent is the variant that refuses one.
SkillResult<void> write_atomic_new(const fs::path& path, std::string_view content) {
    auto wrote = write_atomic(path, content, std::nullopt, {});
    if (!wrote) return std::unexpected(wrote.error());
    return {};
}

namespace {

SkillResult<FileStamp> write_in_skill_dir_with(const fs::path& skill_dir, std::string_view rel, const Fill& fill,
                                               std::optional<FileStamp> expected) {
    auto target = resolve_in_skill_dir(skill_dir, rel);
    if (!target) return std::unexpected(target.error());
    std::error_code error;
    auto status = fs::symlink_status(*target, error);
    // Links are refused even when they point inside the folder, because the rename would replace
    // the link itself and not the file it names.
    if (!error && fs::is_symlink(status)) {
        return skill_fail(OutsideRoot, fmt::format("{} is a symlink; refusing to write through it", rel));
    }
    if (!error && fs::is_directory(status)) return skill_fail(Exists, fmt::format("{} is a directory", rel));
    std::string rel_text(rel);
    // Runs just before the rename, in case a folder on the way was swapped for a link during the
    // fill. The hook holds its own copies of both paths.
    BeforeReplace recheck = [skill_dir, rel_text]() -> SkillResult<void> {
        auto again = resolve_in_skill_dir(skill_dir, rel_text);
        if (!again) return std::unexpected(again.error());
        return {};
    };
    return write_atomic_impl(*target, fill, expected, recheck, std::nullopt);
}

}  // namespace

SkillResult<FileStamp> write_in_skill_dir(const fs::path& skill_dir, std::string_view rel, std::string_view content,
                                          std::optional<FileStamp> expected) {
    return write_in_skill_dir_with(skill_dir, rel, text_fill(content), expected);
}

// source_name appears only in error messages. The source's mode is not carried over: a new file
// gets the umask default, a replaced one keeps its mode.
SkillResult<FileStamp> copy_in_skill_dir(const fs::path& skill_dir, std::string_view rel, const fs::path& source,
                                         std::string_view source_name) {
    return write_in_skill_dir_with(skill_dir, rel, file_fill(source, source_name), std::nullopt);
}

fs::path backup_path_for(const fs::path& path) {
    fs::path backup = path;
    // Appends to the full name and keeps the extension: a.json becomes a.json.corvexa.bak.
    backup += ".corvexa.bak";
    return backup;
}

SkillResult<void> backup_once(const fs::path& path) {
    {
        std::lock_guard lock(g_backup_mutex);
        if (backed_up().contains(path)) return {};
    }
    auto content = read_if_exists(path);
    if (!content) return std::unexpected(content.error());
    // A missing file has nothing to copy but is still recorded below, so creating it later in the
    // same run leads to no backup.
    if (*content) {
        struct stat original {};
        std::optional<mode_t> mode;
        if (::stat(path.c_str(), &original) == 0) mode = original.st_mode & 07777;
        fs::path backup = backup_path_for(path);
        // An old backup keeps its own mode through the rename; give it the original's, which may be
        // stricter than what an earlier run left behind.
        auto wrote = write_atomic_impl(backup, text_fill(**content), std::nullopt, {}, mode);
        if (!wrote) return std::unexpected(wrote.error());
        if (mode) ::chmod(backup.c_str(), *mode);
    }
    // Recorded only after success, so a failed backup is tried again on the next call. The set
    // lasts as long as the process, so a later run refreshes the backup once.
    std::lock_guard lock(g_backup_mutex);
    backed_up().insert(path);
    return {};
}

namespace {

// Adds files in the order the file system lists them, unsorted. A folder that cannot be opened is
// passed over without an error, and what was found so far stays in out.
void walk_level(const fs::path& folder, const std::string& prefix, int level, std::vector<WalkEntry>& out) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return;
        const auto& entry = *it;
        // The listing's own type of the entry: no look at each file (only a file system that gives
        // no type is asked, once). A link is never followed, so what is not a link is what the
        // type says.
        std::error_code entry_error;
        // Skipping links also keeps the recursion from running in circles.
        if (entry.is_symlink(entry_error) || entry_error) continue;
        const bool regular = entry.is_regular_file(entry_error);
        if (entry_error) continue;
        const bool folder_entry = !regular && entry.is_directory(entry_error);
        if (entry_error) continue;
        std::string name = path_text(entry.path().filename());
        std::string rel = prefix.empty() ? name : prefix + "/" + name;
        // A write in progress, or one that was killed (removed here): never part of the listing.
        if (regular && is_temp_name(name)) {
            // A temporary file too recent to remove stays on disk but is still left out.
            remove_if_stale_temp(entry.path());
            continue;
        }
        if (folder_entry) {
            if (name == ".git" || name == ".svn" || name == ".hg" || name == "node_modules") continue;
            // The top folder is level 1, so files with up to seven folders in front of them are
            // listed and deeper ones are not.
            if (level >= 8) continue;
            walk_level(entry.path(), rel, level + 1, out);
            continue;
        }
        out.push_back({std::move(rel), entry.path()});
    }
}

}  // namespace

std::vector<WalkEntry> walk_files(const fs::path& folder) {
    std::vector<WalkEntry> out;
    walk_level(folder, "", 1, out);
    return out;
}

SkillResult<void> refuse_copy_into_itself(const fs::path& source, const fs::path& target) {
    std::error_code error;
    // weakly_canonical resolves the part that exists and keeps the rest, so the target need not
    // exist yet. A path that cannot be resolved is not refused.
    fs::path resolved_source = fs::weakly_canonical(source, error);
    if (error) return {};
    fs::path resolved_target = fs::weakly_canonical(fs::absolute(target, error), error);
    if (error) return {};
    // Equal paths count as inside, so copying a folder onto itself is refused too.
    if (!path_within(resolved_target, resolved_source)) return {};
    return std::unexpected(SkillError{SkillErrorKind::Invalid,
                                      fmt::format("cannot copy {} into {}, which lies inside it", source.string(), target.string())});
}

// Compares whole components of the normalised text, so /a/bc is not within /a/b, while equal paths
// are. It resolves no links; callers that care pass canonical paths. An empty outer contains
// everything, which is why display_path tests for a known home first.
bool path_within(const fs::path& inner, const fs::path& outer) {
    auto a = inner.lexically_normal();
    auto b = outer.lexically_normal();
    auto ia = a.begin();
    for (auto ib = b.begin(); ib != b.end(); ++ib) {
        if (ib->empty()) continue;  // the trailing "" of "dir/"
        if (ia == a.end() || *ia != *ib) return false;
        ++ia;
    }
    return true;
}

// Looks at the last component itself, so a dangling link still counts as a link.
bool is_link(const fs::path& path) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error)) && !error;
}

fs::path canonical_or_self(const fs::path& path) {
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

std::string path_text(const fs::path& path) { return common::utf8_lossy(path.native()); }

// Has three outcomes: the content, an empty optional for a missing file, and an error for other
// failures, so a file that exists but cannot be read is not mistaken for an absent one.
SkillResult<std::optional<std::string>> read_if_exists(const fs::path& path) {
    // Links are followed (settings files are often links into a dotfiles folder), but only a regular
    // file of a sensible size is read: a FIFO or /dev/zero in a skill or settings folder is refused.
    auto content = os::read_file(path, kMaxReadBytes, os::FollowLinks::Yes);
    if (content) return std::optional<std::string>{std::move(*content)};
    if (content.error().kind == os::ReadFailure::Missing) return std::optional<std::string>{};
    return std::unexpected(read_failure(path, content.error()));
}

SkillResult<std::string> read_opened(os::RegularFile& file, const fs::path& path) {
    if (file.size() > kMaxReadBytes) {
        return std::unexpected(read_failure(path, os::ReadError{os::ReadFailure::TooLarge, 0, kMaxReadBytes, file.size()}));
    }
    // The limit is passed again because the file may have grown since its size was taken.
    auto content = file.read_all(kMaxReadBytes);
    if (!content) return std::unexpected(read_failure(path, content.error()));
    return std::move(*content);
}

SkillError read_failure(const fs::path& path, const os::ReadError& error) {
    return SkillError::io(fmt::format("cannot read {}", path.string()), error.text());
}

}  // namespace corvexa::skills::safe_io
