#pragma once

// The JSON store routine every store file goes through.
//
// Reading: a missing file is an empty store; a file that cannot be read is "Cannot read {path}:
// {reason}", and so is one that is a symbolic link, is not a regular file (a pipe or a device never
// blocks the reader) or is larger than kMaxStoreFileSize; one that does not decode is "Corrupt {path}:
// {message at line L column C}" and nothing of it is used.
// Writing: the whole record, pretty-printed (two spaces, no final line break), goes to "<path>.tmp"
// beside the file (created anew: whatever stood at that name, a link included, is removed first and
// never written through), is flushed to disk and renamed over the file, so a reader (or a crash at
// any moment) sees either the old or the new file, never a mix. "Cannot write {path}.tmp: {reason}"
// when the temporary file cannot be written, "Cannot save {path}: {reason}" when the rename fails.
//
// File mode: by default the new file keeps the mode of the file it replaces (a new file is 0600, like
// every file in the data folder); pass kSecretFileMode for files that hold secrets or tokens. Callers
// serialise their own writes to one path; the routine takes no lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/result.h"
#include "model/decode.h"

namespace corvexa::model {

inline constexpr mode_t kSecretFileMode = 0600;
// No store comes near this; a larger file is refused before it is read.
inline constexpr std::uintmax_t kMaxStoreFileSize = 64u << 20;

// The text of an operating-system error as the messages show it: "No such file or directory (os error 2)".
[[nodiscard]] std::string system_error_text(int error_number);

// The file's bytes, or none when it does not exist; refused as described above (a link, not a regular
// file, larger than `max_size`) with "Cannot read {path}: {reason}".
[[nodiscard]] Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                                    std::uintmax_t max_size = kMaxStoreFileSize);

// Writes `bytes` through "<path>.tmp", fsync and rename (then fsyncs the folder).
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             std::optional<mode_t> mode = std::nullopt);

[[nodiscard]] std::string corrupt_message(const std::filesystem::path& path, std::string_view reason);

// Creates `dir` (and missing parents) with mode 0700 for every folder it creates; an existing folder is
// left as it is. Reasons: "{folder} is not a folder", "{folder}: {system error}".
[[nodiscard]] Result<void> create_private_dir(const std::filesystem::path& dir);

// Makes every folder below `dir` (and `dir` itself) 0700 and every regular file 0600, for trees that
// another library fills with its own modes; links are neither followed nor changed. Best effort: what
// cannot be changed is left as it is.
void make_tree_private(const std::filesystem::path& dir);

// Creates a store's folder and its parents when missing, private as above: "Cannot create data dir: {reason}".
[[nodiscard]] Result<void> create_data_dir(const std::filesystem::path& folder);

template <class T>
[[nodiscard]] Result<T> read_store(const std::filesystem::path& path, T empty = T{}) {
    auto bytes = read_file_if_exists(path);
    if (!bytes)
        return fail(bytes.error());
    if (!*bytes)
        return empty;
    auto decoded = decode_text<T>(**bytes);
    if (!decoded)
        return fail(corrupt_message(path, decoded.error()));
    return decoded;
}

template <class T>
[[nodiscard]] Result<void> write_store(const std::filesystem::path& path, const T& record,
                                       std::optional<mode_t> mode = std::nullopt) {
    return write_file_atomic(path, to_pretty_text(record), mode);
}

}  // namespace corvexa::model
