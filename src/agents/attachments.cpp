#include "agents/attachments.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <unicode/uchar.h>

#include <fmt/format.h>

#include "common/utf8.h"
#include "common/uuid.h"
#include "sessions/session_store.h"

namespace corvexa::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHint = 40;
constexpr std::size_t kMaxExtension = 8;

__extension__ typedef __int128 Nanos;
constexpr Nanos kNanosPerSecond = 1'000'000'000;

// A letter or digit of any script: the Alphabetic property (vowel signs and circled letters included)
// or a numeric general category (decimal digit, letter number, other number).
bool is_letter_or_digit(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    // Closing can report a late write error, so the write path closes by hand.
    int close() { return ::close(std::exchange(m_fd, -1)); }

private:
    int m_fd;
};

// Writes all of `bytes` to a new file `name` in the open folder `folder` (never through a link, never
// over an existing file) and flushes it to disk, so that the rename that follows never exposes a
// short file. Answers 0 or the errno of the step that failed.
int write_file(int folder, const char* name, std::string_view bytes, mode_t mode) {
    Descriptor fd(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid()) return errno;
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return errno;
    return fd.close() == 0 ? 0 : errno;
}

bool is_project_folder(const fs::path& folder) {
    return folder.filename() == "attachments" && folder.parent_path().filename() == ".corvexa";
}

bool is_linked(const fs::path& path) {
    std::error_code error;
    return fs::is_symlink(path, error);
}

// Version control of the project should never pick up what the agents were handed, nor anything
// else under `.corvexa` (the open folder `corvexa`). The user's own ignore file, once there, is theirs.
Result<void> ensure_ignore_file(int corvexa, const fs::path& corvexa_path) {
    struct stat info {};
    if (::fstatat(corvexa, ".gitignore", &info, AT_SYMLINK_NOFOLLOW) == 0) return {};
    // Exclusive: a file that appeared meanwhile (or a link in its place) is left as it is.
    if (int written = write_file(corvexa, ".gitignore", "*\n", 0600); written != 0 && written != EEXIST) {
        return fail(fmt::format("Cannot write {}: {}", (corvexa_path / ".gitignore").string(), errno_text(written)));
    }
    return {};
}

// Opens the folder `name` inside the open folder `parent`, creating it (0700) when missing. A link in
// its place is refused, not followed: a checked-out repository could point `.corvexa` anywhere.
// Answers the folder or a reason.
Result<Descriptor> open_private_folder(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
    Descriptor folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid()) return folder;
    const int error = errno;
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return fail(fmt::format("{} is a symbolic link", name));
    }
    return fail(errno_text(error));
}

std::string stamp_of(const std::tm& local_time) {
    char text[32];
    std::size_t length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local_time);
    return std::string(text, length);
}

void append_code_point(std::string& out, char32_t cp) {
    char buffer[6];
    gint length = g_unichar_to_utf8(static_cast<gunichar>(cp), buffer);
    out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

Result<fs::path> app_attachments_dir(const fs::path& app_data_dir) {
    if (app_data_dir.empty()) return fail("No app data dir: the data folder has no path");
    return app_data_dir / "attachments";
}

fs::path project_attachments_dir(const fs::path& project) { return project / ".corvexa" / "attachments"; }

Result<fs::path> target_dir(model::AttachmentStorage storage, const fs::path& app_folder,
                            const std::optional<std::string>& project_path) {
    if (storage == model::AttachmentStorage::AppData) return app_folder;
    if (!project_path) return fail("Project storage requires a project directory");
    std::error_code error;
    if (project_path->empty() || !fs::is_directory(*project_path, error)) {
        return fail(fmt::format("Project directory is missing: {}", *project_path));
    }
    return project_attachments_dir(*project_path);
}

std::string name_hint_chars(std::string_view hint) {
    const std::string text = common::utf8_lossy(hint);
    std::string mapped;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t cp = common::code_point_at(text, at);
        at += static_cast<std::size_t>(g_utf8_skip[static_cast<unsigned char>(text[at])]);
        if (cp == '-' || cp == '_' || is_letter_or_digit(cp)) append_code_point(mapped, cp);
        else if (common::is_white_space(cp)) mapped += '-';
        else mapped += '_';
    }
    return mapped;
}

std::string sanitize_hint(std::string_view name_hint) {
    std::string_view text = name_hint;
    if (auto slash = text.find_last_of("/\\"); slash != std::string_view::npos) text.remove_prefix(slash + 1);
    // Outside text may be cut anywhere; the rules below work on code points.
    const std::string valid = common::utf8_lossy(text);
    text = common::trim_unicode(valid);
    if (auto dot = text.rfind('.'); dot != std::string_view::npos && dot > 0) text = text.substr(0, dot);

    const std::string mapped = name_hint_chars(text);
    std::string_view trimmed = mapped;
    while (!trimmed.empty() && std::string_view("-_.").find(trimmed.front()) != std::string_view::npos)
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::string_view("-_.").find(trimmed.back()) != std::string_view::npos)
        trimmed.remove_suffix(1);
    std::string hint = common::truncate_code_points(trimmed, kMaxHint);
    return hint.empty() ? std::string("attachment") : hint;
}

std::string sanitize_extension(std::string_view ext) {
    const std::string valid = common::utf8_lossy(ext);
    std::string_view text = common::trim_unicode(valid);
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    std::string out;
    for (char c : text) {
        if (out.size() == kMaxExtension) break;
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        if (upper) out += static_cast<char>(c - 'A' + 'a');
        else if (digit || lower) out += c;
    }
    return out.empty() ? std::string("bin") : out;
}

Result<fs::path> write_attachment(const fs::path& folder, std::string_view process_id, std::string_view bytes,
                                  std::string_view ext, std::string_view name_hint, const std::tm& local_time) {
    if (folder.empty() || !sessions::is_folder_name(process_id)) return fail("Invalid process id");
    const fs::path process_folder = folder / process_id;
    auto cannot_create = [&](const std::string& reason) {
        return fail(fmt::format("Cannot create {}: {}", process_folder.string(), reason));
    };
    // The folders from the project (or the folder holding the attachments folder) down are each
    // opened without following a link, and everything is written relative to them, so nothing can
    // redirect the file elsewhere between the checks and the write.
    const bool in_project = is_project_folder(folder);
    const fs::path base = in_project ? folder.parent_path().parent_path() : folder.parent_path();
    std::vector<std::string> below{folder.filename().string(), std::string(process_id)};
    if (in_project) below.insert(below.begin(), ".corvexa");
    std::error_code error;
    fs::create_directories(base, error);
    if (error) return cannot_create(error.message());
    Descriptor current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return cannot_create(errno_text(errno));
    for (const auto& name : below) {
        auto opened = open_private_folder(current.get(), name);
        if (!opened) return cannot_create(opened.error());
        if (in_project && name == ".corvexa") {
            auto ignored = ensure_ignore_file(opened->get(), base / ".corvexa");
            if (!ignored) return fail(ignored.error());
        }
        current = std::move(*opened);
    }

    const std::string random = common::uuid_v4().substr(0, 6);
    const std::string stem = fmt::format("{}-{}-{}", stamp_of(local_time), random, sanitize_hint(name_hint));
    const std::string name = fmt::format("{}.{}", stem, sanitize_extension(ext));
    const std::string temporary = fmt::format("{}.tmp", stem);
    // The user's alone, like everything else the application keeps.
    if (int written = write_file(current.get(), temporary.c_str(), bytes, 0600); written != 0) {
        return fail(fmt::format("Cannot write {}: {}", (process_folder / temporary).string(), errno_text(written)));
    }
    if (::renameat(current.get(), temporary.c_str(), current.get(), name.c_str()) != 0) {
        const int rename_error = errno;
        ::unlinkat(current.get(), temporary.c_str(), 0);
        return fail(fmt::format("Cannot save {}: {}", (process_folder / name).string(), errno_text(rename_error)));
    }
    return process_folder / name;
}

std::uint64_t purge_dir(const fs::path& folder, std::chrono::seconds max_age, std::chrono::system_clock::time_point now) {
    const Nanos now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const Nanos max_age_ns = Nanos(max_age.count()) * kNanosPerSecond;
    std::uint64_t deleted = 0;
    if (is_linked(folder) || (is_project_folder(folder) && is_linked(folder.parent_path()))) return 0;
    std::error_code error;
    fs::directory_iterator processes(folder, error);
    if (error) return 0;
    for (; processes != fs::directory_iterator(); processes.increment(error)) {
        // Links are not followed: only real per-process folders are entered.
        std::error_code kind_error;
        if (!processes->is_directory(kind_error) || processes->is_symlink(kind_error)) continue;
        const fs::path process_folder = processes->path();
        std::error_code list_error;
        fs::directory_iterator entries(process_folder, list_error);
        if (list_error) continue;
        std::uint64_t remaining = 0;
        for (; entries != fs::directory_iterator(); entries.increment(list_error)) {
            struct stat info{};
            const bool known = ::lstat(entries->path().c_str(), &info) == 0;
            // Nanoseconds in 128 bits: no modification time, however far off, can overflow the age.
            const Nanos modified = known ? Nanos(info.st_mtim.tv_sec) * kNanosPerSecond + info.st_mtim.tv_nsec : 0;
            const Nanos age = modified > now_ns ? 0 : now_ns - modified;
            const bool is_file = known && S_ISREG(info.st_mode);
            if (is_file && age > max_age_ns && ::unlink(entries->path().c_str()) == 0) ++deleted;
            else ++remaining;
        }
        if (list_error) continue;  // a listing cut short may have hidden entries
        if (remaining == 0) {
            std::error_code ignored;
            fs::remove(process_folder, ignored);  // only when empty: a file saved meanwhile stays
        }
    }
    return deleted;
}

void remove_session_dir(const fs::path& folder, std::string_view session_id) {
    // An unset folder must not turn the id into a path relative to the current folder.
    if (folder.empty() || !sessions::is_folder_name(session_id)) return;
    std::error_code ignored;
    fs::remove_all(folder / session_id, ignored);
}

std::vector<std::string> existing_paths(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) {
        struct stat info{};
        if (path.empty() || ::stat(path.c_str(), &info) != 0) continue;
        out.push_back(common::utf8_lossy(path.native()));
    }
    return out;
}

}  // namespace corvexa::agents
