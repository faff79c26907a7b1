#pragma once

// Reading and writing the files a page's user picked in a native dialog. Paths are taken as given;
// system failures are reported as the operating system's text alone ("No such file or directory
// (os error 2)"), without a prefix or the path.
//
// Reads follow links but read only a regular file: a FIFO, a device or a socket is refused at once
// with "Not a regular file", a folder with the system's text for it, so no pick can hold up the
// command thread.
//
// Writes never truncate the chosen file in place: the bytes go to a fresh temporary file in the same
// folder, which is flushed and renamed over the target, so a write that fails (a full disk, a folder
// without write access) leaves the original file as it was. A replaced file keeps its mode; a link
// is followed, so the file it points at is replaced and the link stays.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvexa::text {

inline constexpr std::uint64_t kTextFileLimit = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kDataUriLimit = 10ull * 1024 * 1024;

// The file's text exactly as stored: "File larger than 20 MB" above 20 MiB,
// "stream did not contain valid UTF-8" for bytes that are not UTF-8.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);

[[nodiscard]] Result<void> write_text_file(const std::filesystem::path& path, std::string_view content);

// "data:{mime};base64,{bytes}" for a file whose first bytes carry a known image signature.
[[nodiscard]] Result<std::string> file_to_data_uri(const std::filesystem::path& path);

// The MIME type of the image signature at the start of `bytes`, or empty when none matches.
[[nodiscard]] std::string_view image_mime_type(std::string_view bytes);

// Base64 (a data URI's payload or plain text, trimmed) decoded strictly and written as bytes.
[[nodiscard]] Result<void> write_base64_file(const std::filesystem::path& path, std::string_view data);

// The replace-through-a-temporary-file write both commands share.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvexa::text
