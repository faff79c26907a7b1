#include "text/file_helpers.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/utf8.h"
#include "model/store.h"
#include "os/bounded_read.h"

namespace corvexa::text {

namespace {

namespace fs = std::filesystem;

struct Signature {
    std::string_view mime;
    // Bytes to compare at offset 0; a '\x00' paired with a false mask entry is "any byte".
    std::string_view bytes;
    std::string_view compared;  // 'x' for a byte that must match, '.' for any
};

using namespace std::string_view_literals;

// First matching row wins, so the more specific signatures come before "BM" and the PNM prefixes.
constexpr std::array kSignatures{
    Signature{"image/png", "\x89PNG\r\n\x1a\n"sv, "xxxxxxxx"},
    Signature{"image/jpeg", "\xFF\xD8\xFF"sv, "xxx"},
    Signature{"image/gif", "GIF89a"sv, "xxxxxx"},
    Signature{"image/gif", "GIF87a"sv, "xxxxxx"},
    Signature{"image/webp", "RIFF\0\0\0\0WEBP"sv, "xxxx....xxxx"},
    Signature{"image/tiff", "MM\x00\x2A"sv, "xxxx"},
    Signature{"image/tiff", "II\x2A\x00"sv, "xxxx"},
    Signature{"image/vnd-ms.dds", "DDS "sv, "xxxx"},
    Signature{"image/bmp", "BM"sv, "xx"},
    Signature{"image/x-icon", "\x00\x00\x01\x00"sv, "xxxx"},
    Signature{"image/vnd.radiance", "#?RADIANCE"sv, "xxxxxxxxxx"},
    Signature{"image/avif", "\0\0\0\0ftypavif"sv, "xx..xxxxxxxx"},
    Signature{"image/x-exr", "\x76\x2F\x31\x01"sv, "xxxx"},
    Signature{"image/x-qoi", "qoif"sv, "xxxx"},
    Signature{"application/octet-stream", "farbfeld"sv, "xxxxxxxx"},
};

bool matches(std::string_view bytes, const Signature& signature) {
    if (bytes.size() < signature.bytes.size()) return false;
    for (std::size_t i = 0; i < signature.bytes.size(); ++i) {
        if (signature.compared[i] == 'x' && bytes[i] != signature.bytes[i]) return false;
    }
    return true;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Reads a whole file whose size was checked against `limit` first, without reading a larger one.
// Links are followed, but what stands at the end must be a regular file: a FIFO or a device picked
// in the dialog is refused at once instead of blocking the command thread.
Result<std::string> read_limited(const fs::path& path, std::uint64_t limit, std::string_view too_large) {
    auto bytes = os::read_file(path, limit, os::FollowLinks::Yes);
    if (bytes) return std::move(*bytes);
    switch (bytes.error().kind) {
        case os::ReadFailure::TooLarge: return fail(std::string(too_large));
        case os::ReadFailure::NotRegular: return fail("Not a regular file");
        default: return fail(bytes.error().text());
    }
}

Result<void> write_all(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            return fail(model::system_error_text(errno));
        }
        written += static_cast<std::size_t>(result);
    }
    return {};
}

// Read from /proc rather than by setting and restoring it, which would race other threads that
// create files in between.
mode_t current_umask() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 022;
    char line[256];
    unsigned mask = 022;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(status);
    return static_cast<mode_t>(mask);
}

}  // namespace

Result<std::string> read_text_file(const fs::path& path) {
    auto bytes = read_limited(path, kTextFileLimit, "File larger than 20 MB");
    if (!bytes) return bytes;
    if (!common::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

Result<void> write_text_file(const fs::path& path, std::string_view content) { return replace_file(path, content); }

std::string_view image_mime_type(std::string_view bytes) {
    for (const auto& signature : kSignatures) {
        if (matches(bytes, signature)) return signature.mime;
    }
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') return "image/x-portable-anymap";
    return {};
}

Result<std::string> file_to_data_uri(const fs::path& path) {
    auto bytes = read_limited(path, kDataUriLimit, "File larger than 10 MB — data URIs this size are rarely a good idea");
    if (!bytes) return bytes;
    const std::string_view mime = image_mime_type(*bytes);
    if (mime.empty()) return fail("Not a known image: The image format could not be determined");
    return fmt::format("data:{};base64,{}", mime, common::base64_encode(std::string_view(*bytes)));
}

Result<void> write_base64_file(const fs::path& path, std::string_view data) {
    const auto comma = data.find(',');
    if (comma != std::string_view::npos && data.substr(0, comma).starts_with("data:")) data.remove_prefix(comma + 1);
    auto bytes = common::base64_decode(common::trim_unicode(common::utf8_lossy(data)));
    if (!bytes) return fail(fmt::format("Invalid base64 data: {}", bytes.error()));
    if (bytes->empty()) return fail("Decoded data is empty — nothing to write");
    return replace_file(path, *bytes);
}

Result<void> replace_file(const fs::path& requested, std::string_view bytes) {
    std::error_code error;
    // Writing to the file a link points at keeps the link; renaming over the link would replace it.
    fs::path path = requested;
    if (fs::is_symlink(requested, error)) {
        fs::path resolved = fs::canonical(requested, error);
        if (!error) path = resolved;
    }
    struct stat existing {};
    const bool replaces = ::stat(path.c_str(), &existing) == 0;
    if (replaces && S_ISDIR(existing.st_mode)) return fail(model::system_error_text(EISDIR));
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    // The same folder as the target, so the rename never crosses file systems; a unique name, so no
    // file of the user's is overwritten on the way.
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    Descriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(model::system_error_text(errno));
    const fs::path temporary = pattern;
    auto abandon = [&](int error_number) -> Result<void> {
        ::close(fd.release());
        ::unlink(temporary.c_str());
        return fail(model::system_error_text(error_number));
    };
    if (auto written = write_all(fd.get(), bytes); !written) {
        ::close(fd.release());
        ::unlink(temporary.c_str());
        return written;
    }
    mode_t mode = 0;
    if (replaces) {
        mode = existing.st_mode & 07777;
    } else {
        mode = 0666 & ~current_umask();
    }
    if (::fchmod(fd.get(), mode) != 0) return abandon(errno);
    if (::fsync(fd.get()) != 0) return abandon(errno);
    if (::close(fd.release()) != 0) {
        const int error_number = errno;
        ::unlink(temporary.c_str());
        return fail(model::system_error_text(error_number));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error_number = errno;
        ::unlink(temporary.c_str());
        return fail(model::system_error_text(error_number));
    }
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) ::fsync(directory.get());
    return {};
}

}  // namespace corvexa::text
