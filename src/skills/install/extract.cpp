/*
 * Unpacks zip and tar.gz archives, or copies a folder tree, into a destination folder under limits
 * on files, folders and bytes, and derives a skill's folder name and description from what is
 * there. Both archive readers take one entry at a time from libarchive, refuse the kinds they do
 * not accept, pass the name through check_entry_name and hand the result to extract_folder_entry
 * or extract_entry. Those two apply the selection and share the counters of one ExtractTarget per
 * archive. copy_tree walks folders recursively with counters that belong to its caller. The first
 * refusal or I/O error ends the run, and whatever was written before it stays in the destination
 * for the caller to deal with.
 */
#include "skills/install/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/utf8.h"
#include "skills/frontmatter.h"
#include "skills/install/source.h"
#include "skills/safe_io.h"

namespace corvexa::skills::install {

namespace fs = std::filesystem;
using enum SkillErrorKind;

namespace {

// Size of the copy and read buffers, and of the blocks libarchive reads from a zip. The extraction
// limits are checked once per chunk, so at most this much is expanded past a limit before the
// refusal.
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kTarInputBlock = 32768;
constexpr off_t kMaxSkillMdBytes = 512 * 1024;

struct ArchiveFree {
    // archive_read_free also closes an archive that is still open, so an early return needs no
    // separate close.
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Owns one descriptor; a negative value means the open failed and there is nothing to close. Error
// returns build their SkillError before this destructor runs, so errno is taken before close can
// change it.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same number twice, and by the second time it could belong to another
    // open file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// libarchive may have no text for a failure, and the text it has belongs to the archive, so it is
// copied into a string that outlives it.
std::string reason_of(archive* a) {
    const char* text = archive_error_string(a);
    return text && *text ? std::string(text) : std::string("unknown error");
}

// The entry's name as UTF-8 when libarchive knows it in that form, else its raw bytes.
std::string entry_name(archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
    if (const char* raw = archive_entry_pathname(entry)) return raw;
    // An empty name yields no path in check_entry_name, so an entry without any name ends up
    // skipped rather than written.
    return {};
}

// One execute bit of owner, group or others is enough: 0744 counts as executable, 0644 does not.
// The other permission bits of the archive are not carried over.
bool is_executable(archive_entry* entry) { return (archive_entry_perm(entry) & 0111) != 0; }

// Reads the data of the entry whose header was read last, so the reader must be used up before the
// next archive_read_next_header and must not outlive the archive. It returns the byte count, 0 at
// the end of the entry and -1 for every negative libarchive status, warnings included.
EntryReader archive_reader(archive* a) {
    return [a](char* buffer, std::size_t size) -> long {
        la_ssize_t n = archive_read_data(a, buffer, size);
        return n < 0 ? -1 : static_cast<long>(n);
    };
}

// Accepts only the two methods the zip rules allow; libarchive names the method in the format name
// of the entry it just read ("ZIP 2.0 (deflation)", "ZIP 1.0 (uncompressed)").
std::optional<std::string> unsupported_zip_method(archive* a) {
    const char* format = archive_format_name(a);
    std::string_view name = format ? format : "";
    if (name.find("(deflation)") != std::string_view::npos || name.find("(uncompressed)") != std::string_view::npos) {
        return std::nullopt;
    }
    // Takes the text between the brackets for the message: in "ZIP 2.0 (lzma)" the bracket is at 8
    // and the size is 14, so 14 - 8 - 2 = 4 characters, "lzma". Without a bracket the whole format
    // name is quoted.
    std::size_t open = name.find('(');
    std::string method = open == std::string_view::npos ? std::string(name)
                                                        : std::string(name.substr(open + 1, name.size() - open - 2));
    return fmt::format("compression method {} is not supported", method.empty() ? "unknown" : method);
}

// What a message quotes of an entry name: the name itself, or for a long one its start, so that a
// hostile path of kilobytes does not become a message of kilobytes.
std::string shown_name(std::string_view name) {
    constexpr std::size_t kMaxQuoted = 160;
    if (name.size() <= kMaxQuoted) return std::string(name);
    // A UTF-8 character takes at most four bytes, so 640 bytes are enough for 160 characters. The
    // byte cut can fall inside a character, which is why the lossy conversion comes before the
    // excerpt.
    return common::excerpt(common::utf8_lossy(name.substr(0, kMaxQuoted * 4)), kMaxQuoted);
}

}  // namespace

// Three outcomes: an error that rejects the whole archive, an empty optional when nothing is left
// of the name, or the cleaned relative path. With one component stripped, "pkg/./docs//a.md"
// becomes "docs/a.md" and "pkg/" becomes empty. The checks also cover the components that are
// stripped, and they run before the selection is looked at, so a bad name in an unselected entry
// still fails the archive.
SkillResult<std::optional<std::string>> check_entry_name(std::string_view name, int strip_components) {
    if (name.find('\0') != std::string_view::npos) {
        return skill_fail(ArchiveRejected, "an archive entry name contains a NUL byte");
    }
    if (name.find('\\') != std::string_view::npos) {
        return skill_fail(ArchiveRejected, fmt::format("'{}' uses backslash separators", shown_name(name)));
    }
    if (name.starts_with('/')) return skill_fail(ArchiveRejected, fmt::format("'{}' is an absolute path", shown_name(name)));
    std::vector<std::string_view> kept;
    for (std::string_view component : split_pieces(name, '/')) {
        if (component.empty() || component == ".") continue;
        // Refused wherever it stands, even in "a/../b", which would stay inside the destination;
        // nothing is resolved here.
        if (component == "..") return skill_fail(ArchiveRejected, fmt::format("'{}' escapes the archive with '..'", shown_name(name)));
        if (component.find(':') != std::string_view::npos) {
            return skill_fail(ArchiveRejected, fmt::format("'{}' is a drive-relative path", shown_name(name)));
        }
        // Windows drops trailing dots and spaces, so "a." and "a" would name the same file there.
        // back() needs the empty components to be skipped above.
        if (component.back() == ' ' || component.back() == '.') {
            return skill_fail(ArchiveRejected, fmt::format("'{}' ends with a dot or space", shown_name(component)));
        }
        if (component.find_first_of("\"*<>?|") != std::string_view::npos) {
            return skill_fail(ArchiveRejected, fmt::format("'{}' contains a reserved character", shown_name(component)));
        }
        if (safe_io::is_reserved_device_name(component)) {
            return skill_fail(ArchiveRejected, fmt::format("'{}' is a reserved device name", shown_name(component)));
        }
        kept.push_back(component);
    }
    // A negative strip count is treated as 0. The callers skip the entry on this empty optional,
    // which is a success and not an error.
    if (kept.size() <= static_cast<std::size_t>(std::max(strip_components, 0))) return std::optional<std::string>{};
    std::string joined;
    for (std::size_t i = static_cast<std::size_t>(std::max(strip_components, 0)); i < kept.size(); ++i) {
        if (!joined.empty()) joined += '/';
        joined += kept[i];
    }
    return std::optional<std::string>{std::move(joined)};
}

// No selection means everything. A selected path covers itself and what lies below it: "skills/a"
// matches "skills/a/x.md" but not "skills/ab", because the character after the prefix has to be a
// slash. The size comparison comes first so that this character exists.
bool is_selected(const ExtractTarget& target, std::string_view rel_path) {
    if (!target.selected) return true;
    return std::ranges::any_of(*target.selected, [rel_path](const std::string& selected) {
        return selected == "." || selected == rel_path ||
               (rel_path.size() > selected.size() && rel_path.starts_with(selected) && rel_path[selected.size()] == '/');
    });
}

SkillResult<void> extract_dir_entry(ExtractTarget& target, std::string_view rel_path) {
    if (!is_selected(target, rel_path)) return {};
    auto made = safe_io::ensure_dirs(target.dest_dir, rel_path);
    if (!made) {
        return skill_fail(ArchiveRejected, fmt::format("'{}' is not extractable: {}", shown_name(rel_path), shown_name(made.error().message)));
    }
    return {};
}

// For a folder that the archive lists as an entry of its own. The selection is tested before the
// count, so unselected folders do not use up the limit.
SkillResult<void> extract_folder_entry(ExtractTarget& target, std::string_view rel_path) {
    if (!is_selected(target, rel_path)) return {};
    if (++target.counters.folders > target.limits.max_folders) {
        return skill_fail(ArchiveRejected, fmt::format("archive holds more than {} folders", target.limits.max_folders));
    }
    return extract_dir_entry(target, rel_path);
}

// Writes one file from the reader. Only selected files count, and with a limit of 100 it is the
// 101st that is refused. Bytes are added to the counters before they are written, so a chunk that
// crosses a limit never reaches the disk, while a file of exactly the limit passes.
SkillResult<void> extract_entry(ExtractTarget& target, std::string_view rel_path, const EntryReader& reader,
                                bool executable) {
    if (!is_selected(target, rel_path)) return {};
    if (++target.counters.files > target.limits.max_files) {
        return skill_fail(ArchiveRejected, fmt::format("archive holds more than {} files", target.limits.max_files));
    }
    // An archive may list "a/b.md" without an entry for "a", so the part before the last slash
    // goes through extract_dir_entry first. A name without a slash lands directly in dest_dir.
    if (std::size_t slash = rel_path.rfind('/'); slash != std::string_view::npos) {
        if (auto parent = extract_dir_entry(target, rel_path.substr(0, slash)); !parent) return parent;
    }
    auto destination = safe_io::check_rel_path(target.dest_dir, rel_path);
    if (!destination) {
        return skill_fail(ArchiveRejected,
                          fmt::format("'{}' is not extractable: {}", shown_name(rel_path), shown_name(destination.error().message)));
    }
    // O_EXCL makes a second entry with the same path fail instead of overwriting the first. On a
    // file system that ignores case, "A.md" and "a.md" collide in the same way.
    Fd out(::open(destination->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0) {
        if (errno == EEXIST || errno == EISDIR) {
            return skill_fail(ArchiveRejected, fmt::format("'{}' appears twice in the archive", shown_name(rel_path)));
        }
        return std::unexpected(SkillError::io(fmt::format("cannot create {}", destination->string()), errno));
    }
    // The mode given to open is reduced by the umask; fchmod is not, so an executable ends up with
    // exactly 0755.
    if (executable) ::fchmod(out.fd, 0755);
    std::vector<char> buffer(kChunk);
    std::uint64_t file_total = 0;
    while (true) {
        long n = reader(buffer.data(), buffer.size());
        // The reader reports a failure only as -1, without an errno, so EIO is given in its place.
        if (n < 0) return std::unexpected(SkillError::io(fmt::format("cannot read '{}'", shown_name(rel_path)), EIO));
        if (n == 0) break;
        file_total += static_cast<std::uint64_t>(n);
        if (file_total > target.limits.max_file_bytes) {
            // The shift by 20 turns bytes into MiB for the message: 10485760 becomes 10.
            return skill_fail(ArchiveRejected, fmt::format("'{}' expands past the {} MiB per-file limit", shown_name(rel_path),
                                                           target.limits.max_file_bytes >> 20));
        }
        target.counters.bytes += static_cast<std::uint64_t>(n);
        if (target.counters.bytes > target.limits.max_total_bytes) {
            return skill_fail(ArchiveRejected,
                              fmt::format("archive expands past the {} MiB limit", target.limits.max_total_bytes >> 20));
        }
        const char* at = buffer.data();
        std::size_t left = static_cast<std::size_t>(n);
        // write may take fewer bytes than asked for, so the loop moves on by what was written
        // until the chunk is done. An interrupted call is repeated from the same position.
        while (left > 0) {
            ssize_t written = ::write(out.fd, at, left);
            if (written < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(SkillError::io(fmt::format("cannot write {}", destination->string()), errno));
            }
            at += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    return {};
}

SkillResult<void> extract_zip(const fs::path& path, const fs::path& dest, const Selection& selected) {
    {
        // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; fstat then
        // turns away whatever is not a regular file. The block closes this descriptor before
        // libarchive opens the path itself.
        Fd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (probe.fd < 0) return std::unexpected(SkillError::io(fmt::format("cannot open {}", path.string()), errno));
        struct stat info {};
        if (::fstat(probe.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            return skill_fail(ArchiveRejected, "not a readable zip: not a regular file");
        }
    }
    ArchivePtr a(archive_read_new());
    archive_read_support_format_zip(a.get());
    archive_read_support_filter_none(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), kChunk) != ARCHIVE_OK) {
        return skill_fail(ArchiveRejected, fmt::format("not a readable zip: {}", reason_of(a.get())));
    }
    ExtractTarget target{selected, dest, {}, {}};
    bool first = true;
    while (true) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // ARCHIVE_WARN is -20, ARCHIVE_FAILED -25 and ARCHIVE_FATAL -30, so an entry with a mere
        // warning is still extracted. The message depends on whether a header has been read
        // already.
        if (status < ARCHIVE_WARN) {
            return skill_fail(ArchiveRejected, fmt::format("{}: {}", first ? "not a readable zip" : "corrupt zip entry",
                                                           reason_of(a.get())));
        }
        first = false;
        const std::string name = entry_name(entry);
        if (archive_entry_is_encrypted(entry)) {
            return skill_fail(ArchiveRejected, "corrupt zip entry: encrypted entries are not supported");
        }
        if (auto method = unsupported_zip_method(a.get())) {
            return skill_fail(ArchiveRejected, fmt::format("corrupt zip entry: {}", *method));
        }
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            return skill_fail(ArchiveRejected, fmt::format("'{}' is a symlink", shown_name(name)));
        }
        // Must be taken from the raw name, since check_entry_name drops the trailing slash:
        // "docs/" comes back as "docs".
        const bool folder = name.ends_with('/');
        auto rel = check_entry_name(name, 0);
        if (!rel) return std::unexpected(rel.error());
        if (!*rel) continue;
        if (folder) {
            if (auto made = extract_folder_entry(target, **rel); !made) return made;
        } else if (auto written = extract_entry(target, **rel, archive_reader(a.get()), is_executable(entry)); !written) {
            return written;
        }
    }
    return {};
}

namespace {

ArchivePtr tar_gz_reader() {
    ArchivePtr a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    return a;
}

// The entries of an opened tar.gz, one after the other as they are decompressed.
SkillResult<void> read_tar_entries(archive* a, const fs::path& dest, const Selection& selected, int strip_components) {
    ExtractTarget target{selected, dest, {}, {}};
    bool first = true;
    while (true) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) {
            return skill_fail(ArchiveRejected, fmt::format("{}: {}", first ? "not a readable tar.gz" : "corrupt tar entry",
                                                           reason_of(a)));
        }
        first = false;
        const std::string name = entry_name(entry);
        if (!common::is_valid_utf8(name)) {
            return skill_fail(ArchiveRejected, "an archive entry name is not valid UTF-8");
        }
        // A hard link entry can carry the type of a regular file, so the switch below would not
        // catch it.
        if (archive_entry_hardlink(entry)) return skill_fail(ArchiveRejected, fmt::format("'{}' is a hard link", shown_name(name)));
        const auto type = archive_entry_filetype(entry);
        std::string_view other;
        switch (type) {
            case AE_IFLNK: return skill_fail(ArchiveRejected, fmt::format("'{}' is a symlink", shown_name(name)));
            case AE_IFCHR: other = "Char"; break;
            case AE_IFBLK: other = "Block"; break;
            case AE_IFIFO: other = "Fifo"; break;
            case AE_IFSOCK: other = "Socket"; break;
            case AE_IFDIR:
            case AE_IFREG: break;
            default: other = "Unknown"; break;
        }
        // A sparse file also has the type AE_IFREG and passes the switch, so it needs a test of
        // its own to be refused.
        if (type == AE_IFREG && archive_entry_sparse_count(entry) > 0) other = "GNUSparse";
        if (!other.empty()) {
            return skill_fail(ArchiveRejected, fmt::format("'{}' is not a regular file or directory ({})", shown_name(name), other));
        }
        auto rel = check_entry_name(name, strip_components);
        if (!rel) return std::unexpected(rel.error());
        if (!*rel) continue;
        if (type == AE_IFDIR) {
            if (auto made = extract_folder_entry(target, **rel); !made) return made;
        } else if (auto written = extract_entry(target, **rel, archive_reader(a), is_executable(entry)); !written) {
            return written;
        }
    }
    return {};
}

}  // namespace

// Unpacks an archive held in memory. The bytes have to last only for the call, as the archive is
// freed on return. This is the one entry point that can strip leading components; extract_archive
// passes 0.
SkillResult<void> extract_tar_gz(std::string_view bytes, const fs::path& dest, const Selection& selected,
                                 int strip_components) {
    ArchivePtr a = tar_gz_reader();
    if (archive_read_open_memory2(a.get(), bytes.data(), bytes.size(), kTarInputBlock) != ARCHIVE_OK) {
        return skill_fail(ArchiveRejected, fmt::format("not a readable tar.gz: {}", reason_of(a.get())));
    }
    return read_tar_entries(a.get(), dest, selected, strip_components);
}

// The ending of the file name alone picks the reader; the content is not probed for its format,
// and any other ending is Invalid.
SkillResult<void> extract_archive(const fs::path& archive_path, const fs::path& dest, const Selection& selected) {
    const std::string name = lower_file_name(archive_path);
    if (!archive_path.filename().empty() && name.ends_with(".zip")) return extract_zip(archive_path, dest, selected);
    if (!archive_path.filename().empty() && (name.ends_with(".tar.gz") || name.ends_with(".tgz"))) {
        // Streamed from the file through the 32 KiB input block: only what the limits let through
        // is ever decompressed, and the compressed bytes are never held whole.
        Fd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat info {};
        if (in.fd < 0 || ::fstat(in.fd, &info) != 0) {
            return std::unexpected(SkillError::io(fmt::format("cannot read {}", archive_path.string()), errno));
        }
        if (!S_ISREG(info.st_mode)) {
            // fstat succeeded here, so errno says nothing about this refusal and EINVAL is given
            // instead.
            return std::unexpected(SkillError::io(fmt::format("cannot read {}", archive_path.string()), EINVAL));
        }
        // archive_read_open_fd does not close the descriptor. Being declared after it, the archive
        // is destroyed first, while the descriptor is still open.
        ArchivePtr a = tar_gz_reader();
        if (archive_read_open_fd(a.get(), in.fd, kTarInputBlock) != ARCHIVE_OK) {
            return skill_fail(ArchiveRejected, fmt::format("not a readable tar.gz: {}", reason_of(a.get())));
        }
        return read_tar_entries(a.get(), dest, selected, 0);
    }
    return skill_fail(Invalid, fmt::format("{} is not a .zip, .tar.gz or .tgz archive", archive_path.string()));
}

namespace {

SkillResult<void> copy_folder(const fs::path& source, const fs::path& dest, const CopyLimits& limits,
                              CopyCounters& counters);

}  // namespace

// A destination inside the source would make the walk meet its own output, so that is refused once
// here, before the recursion starts. The counters are the caller's: several calls that share them
// also share one set of limits.
SkillResult<void> copy_tree(const fs::path& source, const fs::path& dest, const CopyLimits& limits,
                            CopyCounters& counters) {
    if (auto refused = safe_io::refuse_copy_into_itself(source, dest); !refused) return refused;
    return copy_folder(source, dest, limits, counters);
}

namespace {

SkillResult<void> copy_folder(const fs::path& source, const fs::path& dest, const CopyLimits& limits,
                              CopyCounters& counters) {
    std::error_code error;
    fs::create_directories(dest, error);
    if (error) return std::unexpected(SkillError::io(fmt::format("cannot create {}", dest.string()), error.value()));
    fs::directory_iterator it(source, error);
    if (error) return std::unexpected(SkillError::io(fmt::format("cannot read {}", source.string()), error.value()));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const fs::directory_entry& entry = *it;
        std::error_code type_error;
        // symlink_status does not follow links, so a link to a folder is seen as a link and never
        // entered. An entry whose type cannot be read is left out without failing the copy.
        const fs::file_type type = entry.symlink_status(type_error).type();
        if (type_error) continue;
        const fs::path raw_name = entry.path().filename();
        const std::string name = safe_io::path_text(raw_name);
        if (limits.refuse_control_names && common::has_control_character(name) &&
            (type == fs::file_type::directory || type == fs::file_type::regular)) {
            return skill_fail(Invalid, fmt::format("{} name '{}' contains a control character",
                                                   type == fs::file_type::directory ? "folder" : "file",
                                                   shown_name(common::escaped_controls(name))));
        }
        if (type == fs::file_type::directory) {
            // Skipped at every depth and before the count, so a large node_modules does not use up
            // the limits. Only folders are meant: a regular file named ".git" is copied.
            if (raw_name == ".git" || raw_name == ".svn" || raw_name == ".hg" || raw_name == "node_modules") continue;
            if (++counters.folders > limits.max_folders) {
                return skill_fail(ArchiveRejected, fmt::format("source holds more than {} folders", limits.max_folders));
            }
            if (auto copied = copy_folder(entry.path(), dest / name, limits, counters); !copied) return copied;
            continue;
        }
        // Links, FIFOs, sockets and devices are passed over: only regular files are opened.
        if (type != fs::file_type::regular) continue;
        if (++counters.files > limits.max_files) {
            return skill_fail(ArchiveRejected, fmt::format("source holds more than {} files", limits.max_files));
        }
        // The entry can change between the listing and this open. O_NOFOLLOW makes a link fail,
        // O_NONBLOCK avoids waiting on a FIFO, and the fstat below judges the file that was really
        // opened.
        Fd in(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (in.fd < 0 || ::fstat(in.fd, &info) != 0) {
            return std::unexpected(SkillError::io(fmt::format("cannot copy {}", shown_name(name)), errno));
        }
        if (!S_ISREG(info.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size > limits.max_file_bytes) {
            return skill_fail(ArchiveRejected,
                              fmt::format("'{}' is over the {} MiB per-file limit", shown_name(name), limits.max_file_bytes >> 20));
        }
        // Refuses from the reported size before anything is written: with 90 MiB copied and a
        // limit of 100, a file of 20 stops here. The counter itself grows only by bytes actually
        // read.
        if (counters.bytes + size > limits.max_total_bytes) {
            return skill_fail(ArchiveRejected, fmt::format("source is over the {} MiB limit", limits.max_total_bytes >> 20));
        }
        // Unlike extract_entry, a copy replaces a file already at the target. It is unlinked first
        // because O_EXCL would fail on it, and this way other hard links to the old file keep
        // their content.
        const fs::path target = dest / name;
        ::unlink(target.c_str());
        // Only executable or not is kept of the source mode: 0750 becomes 0755 and 0600 becomes
        // 0644. The fchmod after the open undoes what the umask took away.
        const mode_t mode = (info.st_mode & 0111) ? 0755 : 0644;
        Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.fd < 0) return std::unexpected(SkillError::io(fmt::format("cannot copy {}", shown_name(name)), errno));
        ::fchmod(out.fd, mode);
        std::vector<char> buffer(kChunk);
        std::uint64_t file_total = 0;
        while (true) {
            ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(SkillError::io(fmt::format("cannot copy {}", shown_name(name)), errno));
            }
            if (n == 0) break;
            file_total += static_cast<std::uint64_t>(n);
            counters.bytes += static_cast<std::uint64_t>(n);
            // Both limits are tested again while reading, because the file can grow after fstat
            // gave its size.
            if (file_total > limits.max_file_bytes) {
                return skill_fail(ArchiveRejected,
                                  fmt::format("'{}' is over the {} MiB per-file limit", shown_name(name), limits.max_file_bytes >> 20));
            }
            if (counters.bytes > limits.max_total_bytes) {
                return skill_fail(ArchiveRejected,
                                  fmt::format("source is over the {} MiB limit", limits.max_total_bytes >> 20));
            }
            const char* at = buffer.data();
            std::size_t left = static_cast<std::size_t>(n);
            while (left > 0) {
                ssize_t written = ::write(out.fd, at, left);
                if (written < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(SkillError::io(fmt::format("cannot copy {}", shown_name(name)), errno));
                }
                at += written;
                left -= static_cast<std::size_t>(written);
            }
        }
    }
    return {};
}

}  // namespace

// The last component names the folder: "skills/pdf" gives "pdf", and "pdf" stays as it is. For "."
// there is no name to take, so the fallback is used. A path that ends in a slash would give an
// empty name.
std::string skill_dir_name(std::string_view candidate_path, std::string_view fallback) {
    if (candidate_path == ".") return std::string(fallback);
    std::size_t slash = candidate_path.rfind('/');
    return std::string(slash == std::string_view::npos ? candidate_path : candidate_path.substr(slash + 1));
}

// Every failure gives nullopt without a reason: a SKILL.md that is absent, too large or not UTF-8,
// and a description that is absent or blank. A link is followed here, and fstat judges its target.
std::optional<std::string> read_description(const fs::path& skill_dir) {
    Fd in(::open((skill_dir / "SKILL.md").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (in.fd < 0 || ::fstat(in.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size > kMaxSkillMdBytes) return std::nullopt;
    std::string text;
    std::array<char, kChunk> buffer{};
    while (true) {
        ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        // Repeats the size test on what was really read, as the file can grow after fstat. Exactly
        // 524288 bytes still pass.
        if (text.size() > static_cast<std::size_t>(kMaxSkillMdBytes)) return std::nullopt;
    }
    if (!common::is_valid_utf8(text)) return std::nullopt;
    auto parsed = frontmatter::parse(text);
    const auto& description = parsed.frontmatter.description;
    // Trimming serves only to detect a blank description; the text is returned as the parser gave
    // it.
    if (!description || common::trim_unicode(*description).empty()) return std::nullopt;
    return description;
}

}  // namespace corvexa::skills::install
