/*
 * Reads image inputs, whole, as a prefix or by range, and puts outputs in place through temporary
 * files. Failures of system calls become text through io_error_text, so callers get a Result with
 * a readable message. Both write_new_output and replace_file end in write_through_temporary, which
 * renames a finished file over its target; the former first claims an unused name. A process-wide
 * callback hears of the temporary and claimed paths as they appear, so it must be set before the
 * writes it should observe. The remaining functions split and join paths.
 */
#include "images/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "os/bounded_read.h"
#include "os/process.h"

namespace corvexa::images {

namespace fs = std::filesystem;

std::string io_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

namespace {

// A write may take fewer bytes than asked, so the loop resumes at `done` until everything is out;
// a call interrupted by a signal is simply repeated.
Result<void> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error_text(errno));
        }
        done += std::size_t(n);
    }
    return {};
}

// Writes `bytes` into a fresh temporary file in `dir` and renames it to `target`.
OutputClaimed& output_claimed() {
    // Allocated once and never deleted, so the callback stays usable even while other static
    // objects are being destroyed at exit.
    static auto* const instance = new OutputClaimed;
    return *instance;
}

void tell_claimed(const std::string& path) {
    if (const OutputClaimed& claimed = output_claimed()) claimed(path);
}

// The temporary sits in the target's own directory because rename cannot cross file systems. Each
// step runs only if the ones before it succeeded, and any failure removes the temporary and leaves
// the target as it was.
Result<void> write_through_temporary(const std::string& dir, const std::string& target, std::string_view bytes) {
    std::string pattern = join_path(dir.empty() ? std::string(".") : dir, ".corvexa-image-XXXXXX");
    // mkostemp overwrites the X's in `pattern`, which from here on holds the real name that the
    // rename and unlink use.
    os::UniqueFd temp{::mkostemp(pattern.data(), O_CLOEXEC)};
    if (temp.get() < 0) return fail(io_error_text(errno));
    tell_claimed(pattern);
    auto written = write_all(temp.get(), bytes);
    // mkostemp creates the file readable by its owner alone; fchmod sets 0644 regardless of the
    // umask.
    if (written && ::fchmod(temp.get(), 0644) != 0) written = fail(io_error_text(errno));
    // The data is flushed before the rename, so that a crash does not leave the final name on
    // incomplete contents.
    if (written && ::fsync(temp.get()) != 0) written = fail(io_error_text(errno));
    if (written && ::rename(pattern.c_str(), target.c_str()) != 0) written = fail(io_error_text(errno));
    if (!written) ::unlink(pattern.c_str());
    return written;
}

std::string open_error_text(const os::ReadError& error) {
    if (error.kind == os::ReadFailure::TooLarge) {
        return fmt::format("File too large: {} bytes (the limit is {} bytes)", error.size, error.limit);
    }
    // A path that is not a regular file is reported as EINVAL, whatever error number the failure
    // carries.
    return io_error_text(error.kind == os::ReadFailure::NotRegular ? EINVAL : error.error_number);
}

// Opens a regular file (links followed) and reads at most `max` bytes of it; `cap` refuses a longer
// file outright.
Result<std::string> read_regular(const std::string& path, std::size_t max, std::optional<std::uint64_t> cap) {
    // Without a cap a long file still opens and is merely cut to `max`: read_prefix works this
    // way, while read_file passes its cap as both limits.
    auto file = os::RegularFile::open(path, os::FollowLinks::Yes, cap.value_or(os::kNoSizeCap));
    if (!file) return fail(open_error_text(file.error()));
    auto bytes = file->read_some(std::min<std::size_t>(max, std::size_t(file->size())));
    if (!bytes) return fail(io_error_text(bytes.error().error_number));
    return std::move(*bytes);
}

}  // namespace

Result<std::string> read_file(const std::string& path, std::uint64_t cap) {
    return read_regular(path, std::size_t(cap), cap);
}

Result<std::string> read_prefix(const std::string& path, std::size_t max) { return read_regular(path, max, std::nullopt); }

Result<std::string> ByteSource::read(std::uint64_t offset, std::size_t count) const {
    std::string buffer;
    auto bytes = view(offset, count, buffer);
    if (!bytes) return fail(std::move(bytes.error()));
    // When the view points into `buffer`, the source filled it, so it is trimmed to the bytes
    // obtained and returned without a second copy. Otherwise the view refers to the source's own
    // memory and is copied.
    if (bytes->data() == buffer.data()) {
        buffer.resize(bytes->size());
        return buffer;
    }
    return std::string(*bytes);
}

Result<std::string_view> MemoryBytes::view(std::uint64_t offset, std::size_t count, std::string&) const {
    // substr throws if the offset lies past the end, hence the check; it shortens an oversized
    // `count` by itself.
    if (offset >= m_bytes.size()) return std::string_view();
    return m_bytes.substr(std::size_t(offset), count);
}

Result<FileBytes> FileBytes::open(const std::string& path, std::uint64_t cap) {
    auto file = os::RegularFile::open(path, os::FollowLinks::Yes, cap);
    if (!file) return fail(open_error_text(file.error()));
    // The duplicate descriptor belongs to the new FileBytes and stays open independently of
    // `file`, which goes away on return.
    const int fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(io_error_text(errno));
    return FileBytes(fd, file->size());
}

// The moved-from object is left with -1, so its destructor closes nothing and the descriptor is
// closed just once.
FileBytes::FileBytes(FileBytes&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size) {}

FileBytes::~FileBytes() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<std::string_view> FileBytes::view(std::uint64_t offset, std::size_t count, std::string& out) const {
    if (offset >= m_size) return std::string_view();
    // Clamped to what the file held at opening: with a size of 100, offset 90 and count 64, `out`
    // becomes 10 bytes. The returned view points into `out` and is valid only while that string is
    // left unchanged.
    out.resize(std::size_t(std::min<std::uint64_t>(count, m_size - offset)));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(m_fd, out.data() + done, out.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(io_error_text(errno));
        if (n == 0) break;  // the file was cut since it was opened
        done += std::size_t(n);
    }
    return std::string_view(out).substr(0, done);
}

Result<std::uint64_t> file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(io_error_text(errno));
    return std::uint64_t(st.st_size);
}

std::string join_path(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

// Tries "photo.png", then "photo-1.png", "photo-2.png" and so on until stat fails. Nothing is
// created, so the name is not reserved; write_new_output does reserve one.
std::string unique_output_path(const std::string& dir, std::string_view stem, std::string_view ext) {
    std::string candidate = join_path(dir, fmt::format("{}.{}", stem, ext));
    struct stat st {};
    for (std::int64_t n = 1; ::stat(candidate.c_str(), &st) == 0; ++n) {
        candidate = join_path(dir, fmt::format("{}-{}.{}", stem, n, ext));
    }
    return candidate;
}

Result<void> ensure_dir(const std::string& dir) {
    if (dir.empty()) return {};
    std::error_code error;
    // A directory that already exists is not an error here.
    fs::create_directories(dir, error);
    if (error) return fail(io_error_text(error.value()));
    return {};
}

void set_output_claimed(OutputClaimed claimed) { output_claimed() = std::move(claimed); }

Result<std::string> write_new_output(const std::string& dir, std::string_view stem, std::string_view ext,
                                     std::string_view bytes) {
    std::string candidate = join_path(dir, fmt::format("{}.{}", stem, ext));
    for (std::int64_t n = 1;; ++n) {
        // O_EXCL makes the existence check and the creation one step, so two writers cannot claim
        // the same name. A taken name gives EEXIST and moves on to the next number; any other
        // error ends the search.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            tell_claimed(candidate);
            break;
        }
        if (errno != EEXIST) return fail(io_error_text(errno));
        candidate = join_path(dir, fmt::format("{}-{}.{}", stem, n, ext));
    }
    // The empty file claimed above holds the name until the rename replaces it with the full
    // contents; on failure it is removed again.
    auto written = write_through_temporary(dir, candidate, bytes);
    if (!written) {
        ::unlink(candidate.c_str());
        return fail(std::move(written.error()));
    }
    return candidate;
}

Result<void> replace_file(const std::string& path, std::string_view bytes) {
    // A bare file name has an empty parent, which write_through_temporary takes as the current
    // directory.
    const std::string dir = fs::path(path).parent_path().string();
    return write_through_temporary(dir, path, bytes);
}

std::string output_folder(const std::string& input, const std::optional<std::string>& output_dir) {
    if (output_dir) return *output_dir;
    const std::string parent = fs::path(input).parent_path().string();
    return parent.empty() ? std::string(".") : parent;
}

std::string file_name_of(const std::string& input) {
    const std::string name = fs::path(input).filename().string();
    if (name == "." || name == "..") return "";
    return name;
}

// Only the last extension is dropped, so "a.tar.gz" gives "a.tar"; a path without a file name,
// such as one ending in a slash, gives "image".
std::string source_stem(const std::string& input) {
    const std::string name = file_name_of(input);
    if (name.empty()) return "image";
    return fs::path(name).stem().string();
}

std::string extension_of(const std::string& input) {
    const std::string name = file_name_of(input);
    if (name.empty()) return "";
    std::string ext = fs::path(name).extension().string();
    // Drops the leading dot, so "a.tar.gz" gives "gz". A name such as ".png" counts as all stem
    // and gives an empty extension.
    if (!ext.empty()) ext.erase(0, 1);
    return ext;
}

}  // namespace corvexa::images
