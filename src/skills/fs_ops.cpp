/*
 * Lists, reads, writes, creates, renames, deletes and reveals the files of one installed skill for
 * the editor page. An install id first becomes a ResolvedInstall (folder, writable flag, relative
 * path of its SKILL.md) through the cached listing, and the file operations then take that record.
 * A relative path from the page goes through safe_io::resolve_in_skill_dir before it is opened,
 * changed or given new parent folders, and the changing operations test the writable flag before
 * anything else. Checks made ahead of a create or rename give the clear messages, while the
 * exclusive system call behind them settles races. Failures come back as SkillError values whose
 * kind tells the cases apart.
 */
#include "skills/fs_ops.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/utf8.h"
#include "os/bounded_read.h"
#include "skills/store.h"

namespace corvexa::skills::fs_ops {

namespace fs = std::filesystem;
using enum SkillErrorKind;
using model::FileStamp;
using model::Json;

namespace {

// Bytes of one UTF-8 sequence from its lead byte (0 for a byte that cannot lead).
std::size_t sequence_length(unsigned char lead) {
    // The ranges leave out bytes that never start valid UTF-8: 0x80 to 0xBF only continue a
    // sequence, 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards would pass
    // U+10FFFF.
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `tail` (1 to 3 bytes) is the start of a longer UTF-8 sequence.
bool incomplete_sequence(std::string_view tail) {
    // `tail` must not be empty, since its first byte is read unchecked.
    auto need = sequence_length(static_cast<unsigned char>(tail.front()));
    // This also turns away a byte that cannot lead, whose length of 0 is below any tail size. For
    // E2 82 the need is 3 against 2 bytes, and 82 is a continuation byte, so the tail counts as
    // incomplete.
    if (need <= tail.size()) return false;
    for (std::size_t i = 1; i < tail.size(); ++i) {
        if ((static_cast<unsigned char>(tail[i]) & 0xC0) != 0x80) return false;
    }
    return true;
}

// Describes the entry itself and does not follow a final symlink, which is what lets callers see
// S_ISLNK and refuse. Only ENOENT becomes NotFound; other errno values stay I/O errors.
SkillResult<struct stat> lstat_of(const fs::path& path, std::string_view rel) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return info;
    if (errno == ENOENT) return skill_fail(NotFound, std::string(rel));
    return std::unexpected(SkillError::io(fmt::format("cannot stat {}", rel), errno));
}

// A dangling symlink counts as occupied, because the link itself is examined. Any lstat failure
// reads as free, so a file create or a rename still needs its own no-replace call afterwards.
bool occupied(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

SkillResult<void> require_writable(const ResolvedInstall& install) {
    if (install.writable) return {};
    return skill_fail(NotWritable, fmt::format("{} is on a read-only root (plugin or system skill)", install.install_dir.string()));
}

// A read failure of the guarded layer names the full path; the editor's messages name the path the
// page sent.
SkillError renamed_context(const SkillError& error, const fs::path& full, std::string_view rel) {
    std::string old = "cannot read " + full.string();
    // A message that does not begin with the full path passes through unchanged. With rel "a.md",
    // "cannot read /s/a.md: denied" becomes "cannot read a.md: denied"; the kind is kept either
    // way.
    if (!error.message.starts_with(old)) return error;
    return {error.kind, "cannot read " + std::string(rel) + error.message.substr(old.size())};
}

// Folds only A to Z, independent of the locale; bytes outside ASCII must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

// Returns 0 or the errno value, not -1. The kernel tests for an existing target and moves in one
// step, giving EEXIST when the name is taken. A file system that does not support the flag fails
// the call, and there is no fallback to a plain rename, which would overwrite.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
}

Json to_json(const FileEntry& entry) {
    Json out = Json::object();
    out["relPath"] = entry.rel_path;
    out["bytes"] = entry.bytes;
    out["isDir"] = entry.is_dir;
    out["isText"] = entry.is_text;
    out["isSymlink"] = entry.is_symlink;
    return out;
}

Json to_json(const FileStamp& stamp) {
    Json out = Json::object();
    out["mtimeMs"] = stamp.mtime_ms;
    out["len"] = stamp.len;
    return out;
}

Json to_json(const FileContent& content) {
    Json out = Json::object();
    out["relPath"] = content.rel_path;
    out["content"] = content.content;
    out["stamp"] = to_json(content.stamp);
    out["bytes"] = content.bytes;
    // The key is absent, not null, when there is no body.
    if (content.body) out["body"] = *content.body;
    return out;
}

// Only the first kTextSample bytes decide, so true does not prove that the rest is valid UTF-8;
// read_text_file checks the whole content as well.
bool is_text(std::string_view data) {
    auto sample = data.substr(0, std::min(data.size(), kTextSample));
    if (sample.find('\0') != std::string_view::npos) return false;
    if (common::is_valid_utf8(sample)) return true;
    // Data that fits in the sample was not cut, so its invalid bytes are real.
    if (data.size() <= kTextSample) return false;
    // The sample may end inside a character, leaving at most 3 bytes of a 4-byte sequence. If it
    // ends in E2 82, cut 1 leaves a prefix ending in E2, which is invalid; cut 2 leaves a whole
    // prefix and an incomplete tail, so the data is text.
    for (std::size_t cut = 1; cut <= 3 && cut < sample.size(); ++cut) {
        if (common::is_valid_utf8(sample.substr(0, sample.size() - cut)) && incomplete_sequence(sample.substr(sample.size() - cut))) {
            return true;
        }
    }
    return false;
}

SkillResult<ResolvedInstall> lookup_install(const SkillsListing& listing, const std::string& install_id) {
    for (const auto& group : listing.skills) {
        for (const auto& install : group.installs) {
            if (install.id != install_id) continue;
            ResolvedInstall resolved;
            resolved.install_dir = install.path;
            auto root = std::ranges::find(listing.roots, install.root_id, &SkillRoot::id);
            // An install whose root is not in the listing is treated as read-only.
            resolved.writable = root != listing.roots.end() && root->writable;
            fs::path dir(install.path);
            fs::path md(install.skill_md_path);
            resolved.skill_md_rel = "SKILL.md";
            // The path is made relative to the install folder: /r/a with /r/a/skill.md gives
            // "skill.md". When the file lies outside the folder, or the result is empty or ".",
            // the default set above stays.
            if (safe_io::path_within(md, dir)) {
                auto rest = md.lexically_normal().lexically_relative(dir.lexically_normal());
                auto text = safe_io::path_text(rest);
                std::ranges::replace(text, '\\', '/');
                if (!text.empty() && text != ".") resolved.skill_md_rel = text;
            }
            return resolved;
        }
    }
    return skill_fail(NotFound, fmt::format("unknown install {}", install_id));
}

SkillResult<ResolvedInstall> resolve_install(SkillStore& store, const ToolList& tools, const AgentHomes& homes,
                                             const std::string& install_id) {
    // A scan runs only when nothing is cached, and its result is stored for later calls. An id
    // missing from a cached listing gives NotFound without a new scan.
    auto listing = store.cached_listing();
    if (!listing) {
        listing = scan_all(tools(), homes, store);
        store.cache_listing(*listing);
    }
    return lookup_install(*listing, install_id);
}

void walk_entries(const fs::path& folder, const std::string& prefix, int level, std::vector<FileEntry>& out) {
    // list_files starts at level 1. A folder found at level kListingDepth is still listed, but its
    // contents are not.
    if (level > kListingDepth) return;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // A folder that cannot be opened adds no entries and does not fail the listing.
    if (error) return;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return;
        std::error_code entry_error;
        // The status is that of the link itself, so symlinks are listed but not entered or read.
        // The walk therefore cannot loop through them or leave the install folder.
        auto status = it->symlink_status(entry_error);
        if (entry_error) continue;
        std::string name = safe_io::path_text(it->path().filename());
        std::string rel = prefix.empty() ? name : prefix + "/" + name;
        if (fs::is_symlink(status)) {
            out.push_back({rel, 0, false, false, true});
            continue;
        }
        if (fs::is_directory(status)) {
            // These folders are left out entirely, without even an entry of their own; a regular
            // file with such a name, like the .git file of a worktree, is still listed.
            if (name == ".git" || name == ".svn" || name == ".hg" || name == "node_modules") continue;
            out.push_back({rel, 0, true, false, false});
            walk_entries(it->path(), rel, level + 1, out);
            continue;
        }
        std::uint64_t size = it->file_size(entry_error);
        // An unreadable size counts as 0, which also means that the file is not opened below.
        if (entry_error) size = 0;
        bool text = true;
        if (size > 0) {
            // Only a prefix is read, to keep listing cheap, and a failed read marks the file as
            // not text. is_text forgives a character cut at the sample's end only when given more
            // than kTextSample bytes, so kListingRead has to stay above that.
            auto head = os::read_prefix(it->path(), kListingRead, os::FollowLinks::No);
            text = head && is_text(*head);
        }
        out.push_back({rel, size, false, text, false});
    }
}

SkillResult<std::vector<FileEntry>> list_files(const ResolvedInstall& install) {
    std::error_code error;
    if (!fs::is_directory(install.install_dir, error)) {
        return skill_fail(NotFound, fmt::format("{} is not a directory", install.install_dir.string()));
    }
    std::vector<FileEntry> out;
    walk_entries(install.install_dir, "", 1, out);
    // Directory iteration has no defined order. Sorting compares whole paths by byte, so "a-b"
    // comes between "a" and "a/x", as '-' is below '/'.
    std::ranges::stable_sort(out, {}, &FileEntry::rel_path);
    return out;
}

SkillResult<FileContent> read_text_file(const ResolvedInstall& install, std::string_view rel) {
    auto path = safe_io::resolve_in_skill_dir(install.install_dir, rel);
    if (!path) return std::unexpected(path.error());
    auto info = lstat_of(*path, rel);
    if (!info) return std::unexpected(info.error());
    if (S_ISLNK(info->st_mode)) return skill_fail(OutsideRoot, fmt::format("{} is a symlink", rel));
    if (S_ISDIR(info->st_mode)) return skill_fail(Invalid, fmt::format("{} is a directory", rel));
    auto size = static_cast<std::uint64_t>(info->st_size);
    // The size from lstat is tested before reading, so a file found too large is never loaded.
    if (size > kReadCap) return skill_fail(TooLarge, fmt::format("{} is {} bytes; the editor caps at {}", rel, size, kReadCap));
    auto content = safe_io::read_if_exists(*path);
    if (!content) return std::unexpected(renamed_context(content.error(), *path, rel));
    // The file existed at the lstat above, so an empty result here means it vanished in between.
    if (!*content) return skill_fail(NotFound, std::string(rel));
    if (!is_text(**content)) return skill_fail(Binary, fmt::format("{} is not a text file", rel));
    if (!common::is_valid_utf8(**content)) return skill_fail(Binary, fmt::format("{} is not valid UTF-8", rel));
    auto stamp = safe_io::stat_stamp(*path);
    if (!stamp) return std::unexpected(stamp.error());
    FileContent out;
    out.rel_path = std::string(rel);
    // Must come before the next line, which moves the string out of `content`.
    out.bytes = (*content)->size();
    out.content = std::move(**content);
    out.stamp = *stamp;
    // Only this exact spelling gets a body. parse reports problems beside its result instead of
    // failing, so its offset is used without a check of `error`.
    if (rel == "SKILL.md") out.body = out.content.substr(frontmatter::parse(out.content).body_start);
    return out;
}

SkillResult<void> ensure_parent_dirs(const fs::path& install_dir, std::string_view rel) {
    auto slash = rel.rfind('/');
    // "a/b/c.md" asks for "a/b"; a bare "c.md" has no folder to make.
    if (slash == std::string_view::npos || slash == 0) return {};
    auto made = safe_io::ensure_dirs(install_dir, rel.substr(0, slash));
    if (!made) return std::unexpected(made.error());
    return {};
}

namespace {

// A name the editor would make holds no control character (C0, DEL, C1), as installs refuse
// them: each part of `rel` is checked, the last one a folder when `last_is_folder`.
SkillResult<void> refuse_control_names(std::string_view rel, bool last_is_folder) {
    // Walks the parts from left to right and leaves through a return: "a/b.txt" checks "a", then
    // "b.txt". Empty parts pass, as this function judges characters and not the shape of the path.
    for (std::size_t start = 0;;) {
        const auto slash = rel.find('/', start);
        const bool last = slash == std::string_view::npos;
        const auto part = rel.substr(start, last ? std::string_view::npos : slash - start);
        if (common::has_control_character(part)) {
            return skill_fail(Invalid, fmt::format("{} name '{}' contains a control character",
                                                   last && !last_is_folder ? "file" : "folder",
                                                   common::escaped_controls(part)));
        }
        if (last) return {};
        start = slash + 1;
    }
}

}  // namespace

SkillResult<FileStamp> write_file(const ResolvedInstall& install, std::string_view rel, std::string_view content,
                                  std::optional<FileStamp> expected) {
    if (auto ok = require_writable(install); !ok) return std::unexpected(ok.error());
    // The test does not look at whether the file exists, so an existing file with such a name
    // cannot be saved either.
    if (auto named = refuse_control_names(rel, false); !named) return std::unexpected(named.error());
    // The whole path is checked before any folder of it is made.
    if (auto checked = safe_io::resolve_in_skill_dir(install.install_dir, rel); !checked) return std::unexpected(checked.error());
    if (auto made = ensure_parent_dirs(install.install_dir, rel); !made) return std::unexpected(made.error());
    // `expected` is not compared here but handed on with the content; the stamp returned is the
    // one this call gives back.
    return safe_io::write_in_skill_dir(install.install_dir, rel, content, expected);
}

SkillResult<void> create_entry(const ResolvedInstall& install, std::string_view rel, bool is_dir) {
    if (auto ok = require_writable(install); !ok) return ok;
    if (auto named = refuse_control_names(rel, is_dir); !named) return named;
    auto path = safe_io::resolve_in_skill_dir(install.install_dir, rel);
    if (!path) return std::unexpected(path.error());
    // Needed for folders too, so that asking for one that is already there is reported as Exists.
    if (occupied(*path)) return skill_fail(Exists, fmt::format("{} already exists", rel));
    if (is_dir) {
        auto made = safe_io::ensure_dirs(install.install_dir, rel);
        if (!made) return std::unexpected(made.error());
        return {};
    }
    // Making folders changes what the path runs through, so it is resolved a second time before
    // the open instead of reusing `path`.
    if (auto made = ensure_parent_dirs(install.install_dir, rel); !made) return made;
    // An empty file that must not replace one appearing meanwhile: created exclusively.
    auto again = safe_io::resolve_in_skill_dir(install.install_dir, rel);
    if (!again) return std::unexpected(again.error());
    // O_EXCL makes an existing name fail with EEXIST, even when it is a symlink, and the mode is
    // narrowed by the process umask.
    int fd = ::open(again->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return skill_fail(Exists, fmt::format("{} already exists", rel));
        return std::unexpected(SkillError::io(fmt::format("cannot write {}", rel), errno));
    }
    ::close(fd);
    return {};
}

SkillResult<void> refuse_skill_md(std::string_view skill_md_rel, std::string_view rel) {
    // Both names are tested because the install's file may be spelled or placed differently. Case
    // is ignored, so "skill.md" is refused too, while "docs/SKILL.md" is matched only if it is the
    // install's own file.
    if (ascii_iequals(rel, skill_md_rel) || ascii_iequals(rel, "SKILL.md")) {
        return skill_fail(Invalid, "SKILL.md cannot be renamed or deleted here");
    }
    return {};
}

SkillResult<void> delete_entry(const ResolvedInstall& install, std::string_view rel) {
    if (auto ok = require_writable(install); !ok) return ok;
    if (auto ok = refuse_skill_md(install.skill_md_rel, rel); !ok) return ok;
    auto path = safe_io::resolve_in_skill_dir(install.install_dir, rel);
    if (!path) return std::unexpected(path.error());
    auto info = lstat_of(*path, rel);
    if (!info) return std::unexpected(info.error());
    if (S_ISLNK(info->st_mode)) return skill_fail(OutsideRoot, fmt::format("{} is a symlink; refusing to delete it", rel));
    if (S_ISDIR(info->st_mode)) {
        // rmdir removes empty folders only, so deletion is never recursive; POSIX allows either
        // errno below for a folder with contents.
        if (::rmdir(path->c_str()) == 0) return {};
        if (errno == ENOTEMPTY || errno == EEXIST) return skill_fail(Invalid, fmt::format("{} is not empty", rel));
        return std::unexpected(SkillError::io(fmt::format("cannot remove {}", rel), errno));
    }
    if (::unlink(path->c_str()) != 0) return std::unexpected(SkillError::io(fmt::format("cannot remove {}", rel), errno));
    return {};
}

SkillResult<void> rename_entry(const ResolvedInstall& install, std::string_view from, std::string_view to) {
    if (auto ok = require_writable(install); !ok) return ok;
    if (auto ok = refuse_skill_md(install.skill_md_rel, from); !ok) return ok;
    auto source = safe_io::resolve_in_skill_dir(install.install_dir, from);
    if (!source) return std::unexpected(source.error());
    auto info = lstat_of(*source, from);
    if (!info) return std::unexpected(info.error());
    if (S_ISLNK(info->st_mode)) return skill_fail(OutsideRoot, fmt::format("{} is a symlink; refusing to move it", from));
    // Only the new name is tested, which lets an entry with a control character in its name be
    // renamed to a clean one. The source's type picks the word "file" or "folder" in the message.
    if (auto named = refuse_control_names(to, S_ISDIR(info->st_mode)); !named) return named;
    auto target = safe_io::resolve_in_skill_dir(install.install_dir, to);
    if (!target) return std::unexpected(target.error());
    if (occupied(*target)) return skill_fail(Exists, fmt::format("{} already exists", to));
    // Folders made here stay in place if a later step fails.
    if (auto made = ensure_parent_dirs(install.install_dir, to); !made) return made;
    // Both paths are resolved again because the tree may have changed since the first pass, if
    // only through the folders just made.
    source = safe_io::resolve_in_skill_dir(install.install_dir, from);
    if (!source) return std::unexpected(source.error());
    target = safe_io::resolve_in_skill_dir(install.install_dir, to);
    if (!target) return std::unexpected(target.error());
    // Never onto an entry that appeared since the check.
    if (int error = rename_no_replace(*source, *target); error != 0) {
        if (error == EEXIST) return skill_fail(Exists, fmt::format("{} already exists", to));
        return std::unexpected(SkillError::io(fmt::format("cannot rename {} to {}", from, to), error));
    }
    return {};
}

SkillResult<FileStamp> write_skill_md(const ResolvedInstall& install, const std::optional<std::string>& body,
                                      const std::vector<frontmatter::FrontmatterChange>& changes,
                                      std::optional<FileStamp> expected) {
    if (auto ok = require_writable(install); !ok) return std::unexpected(ok.error());
    const std::string& name = install.skill_md_rel;
    auto path = safe_io::resolve_in_skill_dir(install.install_dir, name);
    if (!path) return std::unexpected(path.error());
    auto content = safe_io::read_if_exists(*path);
    if (!content) return std::unexpected(renamed_context(content.error(), *path, name));
    // A missing file counts as empty text, so the write below can create it.
    std::string text = content->value_or("");
    // Unlike is_text, this check and the next cover the whole text, since all of it is written
    // back.
    if (!common::is_valid_utf8(text)) return skill_fail(Binary, fmt::format("{} is not valid UTF-8", name));
    if (text.find('\0') != std::string::npos) {
        return skill_fail(Binary, fmt::format("{} holds NUL bytes: it is not a text file", name));
    }
    // Nothing is written until the edit has succeeded, so a refused change leaves the file as it
    // was.
    auto edited = frontmatter::apply_changes(text, changes);
    if (!edited) return std::unexpected(edited.error());
    // The body is replaced in the edited text, not the original, because changed keys can shift
    // where the body starts. Without a body the old one is kept.
    std::string next = body ? frontmatter::replace_body(*edited, *body) : std::move(*edited);
    if (auto made = ensure_parent_dirs(install.install_dir, name); !made) return std::unexpected(made.error());
    return safe_io::write_in_skill_dir(install.install_dir, name, next, expected);
}

SkillResult<void> reveal(const ResolvedInstall& install, const Reveal& show) {
    std::error_code error;
    // Resolves symlinks and fails if the folder does not exist, so `show` receives an absolute
    // path that was just found. The writable flag plays no part, as nothing is changed.
    auto canonical = fs::canonical(install.install_dir, error);
    if (error) {
        return skill_fail(Io, fmt::format("cannot reveal {}: {}", install.install_dir.string(), error.message()));
    }
    if (auto shown = show(canonical); !shown) {
        return skill_fail(Io, fmt::format("cannot reveal {}: {}", install.install_dir.string(), shown.error()));
    }
    return {};
}

}  // namespace corvexa::skills::fs_ops
