#pragma once

// File access shared by the image commands: reading a source under a size cap, the text of an I/O
// error, and output names that never replace an existing file.
//
// Output files are claimed, not just tested: `write_new_output` creates the chosen name exclusively
// (O_CREAT|O_EXCL), moving on to the next number when another job got there first, writes the bytes
// into a temporary file beside it and renames that over the claimed name, so the name never holds
// half a file and two jobs never share a name. Only the folder the caller passes and a stem taken
// from a file name (never a path) decide where a file lands.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvexa::images {

// The most a source file may hold: 512 MiB.
inline constexpr std::uint64_t kSourceFileCap = 512ull * 1024 * 1024;

// The system's message for `error_number`, a blank and "(os error {n})".
[[nodiscard]] std::string io_error_text(int error_number);

// The whole file (links followed), refused past `cap` bytes; a folder or device is refused with
// the system's "Is a directory"-style text. Failure: the I/O error text alone.
[[nodiscard]] Result<std::string> read_file(const std::string& path, std::uint64_t cap = kSourceFileCap);

// At most the first `max` bytes of the file (fewer when it is shorter). Failure: the I/O error text.
[[nodiscard]] Result<std::string> read_prefix(const std::string& path, std::size_t max);

// An image's bytes read where they lie: from memory, or from an open file by offset (pread), so that
// a header far into a file (a TIFF's directory after its pixels, a JPEG's frame header after its
// metadata segments) is read without the rest of the file.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    [[nodiscard]] virtual std::uint64_t size() const = 0;
    // At most `count` bytes from `offset`, fewer only at the end: a view of the source's own memory,
    // or of `buffer`, which a file's bytes are read into (the view is good while both are).
    // Failure: the I/O error text.
    [[nodiscard]] virtual Result<std::string_view> view(std::uint64_t offset, std::size_t count,
                                                        std::string& buffer) const = 0;
    // The same bytes as a string of their own, for short reads.
    [[nodiscard]] Result<std::string> read(std::uint64_t offset, std::size_t count) const;
};

// Bytes in memory, handed out as views of themselves.
class MemoryBytes final : public ByteSource {
public:
    explicit MemoryBytes(std::string_view bytes) : m_bytes(bytes) {}
    [[nodiscard]] std::uint64_t size() const override { return m_bytes.size(); }
    [[nodiscard]] Result<std::string_view> view(std::uint64_t offset, std::size_t count,
                                                std::string& buffer) const override;

private:
    std::string_view m_bytes;
};

// A regular file (links followed), open while the object lives.
class FileBytes final : public ByteSource {
public:
    // A file past `cap` is refused as `read_file` refuses it. Failure: the I/O error text.
    [[nodiscard]] static Result<FileBytes> open(const std::string& path, std::uint64_t cap = kSourceFileCap);
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&&) = delete;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() override;
    [[nodiscard]] std::uint64_t size() const override { return m_size; }
    [[nodiscard]] Result<std::string_view> view(std::uint64_t offset, std::size_t count,
                                                std::string& buffer) const override;

private:
    FileBytes(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    int m_fd = -1;
    std::uint64_t m_size = 0;
};

// The size of the file at `path` without reading it.
[[nodiscard]] Result<std::uint64_t> file_size(const std::string& path);

// The first name "{stem}.{ext}", "{stem}-1.{ext}", ... in `dir` at which nothing exists. Tests names
// only; `write_new_output` claims one.
[[nodiscard]] std::string unique_output_path(const std::string& dir, std::string_view stem, std::string_view ext);

// Joins a folder and a name as the image commands do (an empty folder gives the bare name).
[[nodiscard]] std::string join_path(const std::string& dir, std::string_view name);

// Creates `dir` with its missing parents. Failure: the I/O error text.
[[nodiscard]] Result<void> ensure_dir(const std::string& dir);

// Claims the first free name of `unique_output_path`'s order and writes `bytes` there (through a
// temporary file renamed over the claim). Returns the path written. On failure nothing is left.
// Told of every file the image work of this process creates, right after it is created (a claimed
// output name, the temporary file beside it): a helper process tells the application, which removes
// them when it kills the helper before its answer. Unset, nothing is told.
using OutputClaimed = std::function<void(const std::string& path)>;
void set_output_claimed(OutputClaimed claimed);

[[nodiscard]] Result<std::string> write_new_output(const std::string& dir, std::string_view stem,
                                                   std::string_view ext, std::string_view bytes);

// Writes `bytes` to `path`, replacing a file of that name (icon sets), through a temporary file.
[[nodiscard]] Result<void> replace_file(const std::string& path, std::string_view bytes);

// The folder outputs of `input` go to: `output_dir` when given, else the source's folder, else ".".
[[nodiscard]] std::string output_folder(const std::string& input, const std::optional<std::string>& output_dir);

// The file name of `input` without its last extension, or "image" when the path has no file name.
[[nodiscard]] std::string source_stem(const std::string& input);

// The last path component, or "" when there is none (a root, or "..").
[[nodiscard]] std::string file_name_of(const std::string& input);

// The extension of the last component without its dot ("" when none).
[[nodiscard]] std::string extension_of(const std::string& input);

}  // namespace corvexa::images
