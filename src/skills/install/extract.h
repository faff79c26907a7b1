#pragma once

// The one gate through which skill files from elsewhere reach a folder of ours: unpacking a .zip or
// .tar.gz (libarchive) and copying a folder. The same rules hold everywhere:
// - every archive entry name is checked before anything of it is written (no "..", no absolute,
//   drive or backslash forms, no names a Windows agent could not store);
// - links, hard links and special files are refused in archives and passed over in folders; only
//   regular files are ever opened, so a FIFO never blocks a copy;
// - an archive never overwrites a file (a second entry with the same path is refused);
// - one unpack or copy writes at most 1000 files, 1000 folders, 8 MiB per file and 25 MiB in all,
//   counting the bytes really written chunk by chunk (sizes in headers or metadata are never trusted)
//   and every folder entry of an archive, repeated ones included, before it is written;
// - archives are streamed from their files, never read whole.
// Files are created 0644 (0755 when the entry or source file is executable), folders 0755.
//
// Everything runs on the caller's thread; callers run it inside a blocking job.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/error.h"

namespace corvexa::skills::install {

struct CopyLimits {
    std::uint64_t max_file_bytes = 8u << 20;
    std::uint64_t max_total_bytes = 25u << 20;
    std::uint64_t max_files = 1000;
    std::uint64_t max_folders = 1000;
    // A name holding a control character is refused: it would reach the agents' file listings and
    // terminals as it is. A backup of a folder already installed copies what is there.
    bool refuse_control_names = true;
};

struct CopyCounters {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t folders = 0;
};

using Selection = std::optional<std::vector<std::string>>;

struct ExtractTarget {
    Selection selected;
    std::filesystem::path dest_dir;
    CopyLimits limits;
    CopyCounters counters;
};

// Fills `buffer` with up to `size` bytes; 0 at the end; a negative value is a read failure.
using EntryReader = std::function<long(char* buffer, std::size_t size)>;

[[nodiscard]] SkillResult<void> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                                const Selection& selected);
[[nodiscard]] SkillResult<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                            const Selection& selected);
[[nodiscard]] SkillResult<void> extract_tar_gz(std::string_view bytes, const std::filesystem::path& dest,
                                               const Selection& selected, int strip_components);

// The relative path an entry name stands for, nothing when no component is left after stripping.
[[nodiscard]] SkillResult<std::optional<std::string>> check_entry_name(std::string_view name, int strip_components);
[[nodiscard]] bool is_selected(const ExtractTarget& target, std::string_view rel_path);
[[nodiscard]] SkillResult<void> extract_dir_entry(ExtractTarget& target, std::string_view rel_path);
// A folder entry of an archive: counted against `max_folders` when selected, then made.
[[nodiscard]] SkillResult<void> extract_folder_entry(ExtractTarget& target, std::string_view rel_path);
[[nodiscard]] SkillResult<void> extract_entry(ExtractTarget& target, std::string_view rel_path,
                                              const EntryReader& reader, bool executable = false);

[[nodiscard]] SkillResult<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& dest,
                                          const CopyLimits& limits, CopyCounters& counters);

[[nodiscard]] std::string skill_dir_name(std::string_view candidate_path, std::string_view fallback);
[[nodiscard]] std::optional<std::string> read_description(const std::filesystem::path& skill_dir);

}  // namespace corvexa::skills::install
