/*
 * Turns a list of in-memory items into the bytes of a gzip tar or a zip. Each maker hands
 * write_archive a function that picks the format; write_archive then opens the writer on a string,
 * has the items written in list order and closes it. Names, targets and modes go to the writer
 * without checks, so a test can build entries that an unpacker has to refuse. Saving the bytes to
 * disk is a separate step.
 */
#pragma once

// Archives built at test time with libarchive's writers: entries of any type and any name (names are
// written as given, hostile ones included), as .tar.gz bytes or as a .zip file.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvexa::testing {

// Which fields count depends on the kind: data is written only for File, target only for Symlink
// and Hardlink. The helpers below fill the fields by position, so a new field in the middle would
// shift their values.
struct ArchiveItem {
    enum class Kind { File, Folder, Symlink, Hardlink, Fifo, CharDevice };
    std::string name;
    std::string data;
    Kind kind = Kind::File;
    std::string target;  // link target
    unsigned mode = 0644;
};

inline ArchiveItem file_item(std::string name, std::string data, unsigned mode = 0644) {
    return {std::move(name), std::move(data), ArchiveItem::Kind::File, "", mode};
}
inline ArchiveItem folder_item(std::string name) { return {std::move(name), "", ArchiveItem::Kind::Folder, "", 0755}; }

namespace detail {

inline la_ssize_t append_to_string(archive*, void* user, const void* buffer, size_t length) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

inline void write_items(archive* a, const std::vector<ArchiveItem>& items) {
    for (const auto& item : items) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        // A fixed time, so that equal items give equal bytes.
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (item.kind) {
            case ArchiveItem::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // Set before the header is written, since a tar header carries the size ahead of
                // the data.
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
                break;
            case ArchiveItem::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case ArchiveItem::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.target.c_str());
                break;
            case ArchiveItem::Kind::Hardlink:
                // A hard link is a regular entry with a link target; it gets no data of its own
                // here.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.target.c_str());
                break;
            case ArchiveItem::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
            case ArchiveItem::Kind::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, makedev(1, 3));
                break;
        }
        archive_entry_set_perm(entry, item.mode);
        archive_write_header(a, entry);
        if (item.kind == ArchiveItem::Kind::File && !item.data.empty()) {
            archive_write_data(a, item.data.data(), item.data.size());
        }
        archive_entry_free(entry);
    }
}

}  // namespace detail

namespace detail {

template <class Configure>
std::string write_archive(const std::vector<ArchiveItem>& items, Configure configure) {
    std::string out;
    archive* a = archive_write_new();
    configure(a);
    // Without this the last block would be padded to full length.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(a, &out, nullptr, append_to_string, nullptr);
    write_items(a, items);
    // Closing writes the end of the archive and flushes what is buffered, so the string is
    // complete only after it.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace detail

inline std::string make_tar_gz(const std::vector<ArchiveItem>& items) {
    return detail::write_archive(items, [](archive* a) {
        archive_write_add_filter_gzip(a);
        // No time in the gzip header: the same items make the same bytes, whenever they are packed.
        archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
        archive_write_set_format_pax_restricted(a);
    });
}

// `compression` is "deflate" or "store".
inline std::string make_zip(const std::vector<ArchiveItem>& items, const char* compression = "deflate") {
    return detail::write_archive(items, [compression](archive* a) {
        archive_write_set_format_zip(a);
        archive_write_set_format_option(a, "zip", "compression", compression);
    });
}

inline void save_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so it is closed, and its buffer written out, at the end of this
    // statement.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace corvexa::testing
