/*
 * Changes skills on disk: compares and syncs two installs, applies the repairs the lint offers,
 * and creates, copies, duplicates and trashes skill folders. The work is split in two layers. The
 * inner functions take a listing, check names, roots and write access against it, and do the file
 * work. The outer ones fetch the listing, call the inner one, note the changed path among the
 * store's own writes and drop the cached listing, and those that answer with an install scan again
 * to find it by id. Errors travel back as SkillResult values.
 */
#include "skills/ops.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/utf8.h"
#include "os/bounded_read.h"
#include "os/trash.h"
#include "skills/claude_settings.h"
#include "skills/codex_config.h"
#include "skills/frontmatter.h"
#include "skills/fs_ops.h"
#include "skills/lint.h"
#include "skills/safe_io.h"
#include "skills/store.h"

namespace corvexa::skills::ops {

namespace fs = std::filesystem;
using enum SkillErrorKind;
using model::Json;

namespace {

// 65536 bytes, the buffer size for both comparing and copying, so memory use does not grow with
// the file.
constexpr std::size_t kChunk = 1 << 16;

// Owns the descriptor and closes it on every way out of a function. Copying is disabled because
// two owners would close the same number twice, and the second close could hit a file opened
// since. A negative number, as left by a failed open, is not closed.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to `buffer.size()` bytes; fewer only at the end. Negative on a read error.
ssize_t read_full(int fd, std::string& buffer) {
    std::size_t got = 0;
    // One read may return less than was asked for, so the loop goes on until the buffer is full or
    // the file ends. same_content depends on this: it can compare two files chunk by chunk only if
    // both fill their chunks to the same length.
    while (got < buffer.size()) {
        auto n = ::read(fd, buffer.data() + got, buffer.size() - got);
        // A signal arrived before any byte was read; nothing is lost by asking again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The length of a file that can be opened, none for one that cannot (which then counts as empty).
std::optional<std::uint64_t> readable_size(const fs::path& path) {
    auto file = os::RegularFile::open(path, os::FollowLinks::No);
    if (!file) return std::nullopt;
    return file->size();
}

// The whole file when it is at most `cap` bytes; empty text for a file that cannot be read; none
// when it is larger.
std::optional<std::string> small_content(const fs::path& path, std::uint64_t cap) {
    auto size = readable_size(path);
    if (!size) return std::string();
    // Judged by size first, so that a huge file is not read just to be turned down.
    if (*size > cap) return std::nullopt;
    auto content = safe_io::read_if_exists(path);
    // A read error and a file that is not there both count as empty text.
    if (!content || !*content) return std::string();
    // Checked again on what was read, since the file may have grown after its size was taken.
    if ((*content)->size() > cap) return std::nullopt;
    return std::move(**content);
}

// Byte-for-byte equality, read in chunks side by side. A file that cannot be read is empty.
bool same_content(const fs::path& a, const fs::path& b) {
    auto size_a = readable_size(a).value_or(0);
    auto size_b = readable_size(b).value_or(0);
    // Different sizes settle it without reading. Since unreadable counts as 0, an unreadable file
    // and an empty one are the same.
    if (size_a != size_b) return false;
    if (size_a == 0) return true;
    auto fa = os::RegularFile::open(a, os::FollowLinks::No);
    auto fb = os::RegularFile::open(b, os::FollowLinks::No);
    if (!fa || !fb) return false;
    std::string ba(kChunk, '\0'), bb(kChunk, '\0');
    for (;;) {
        auto na = read_full(fa->fd(), ba);
        auto nb = read_full(fb->fd(), bb);
        // The sizes were equal a moment ago, so unequal lengths mean that a file changed while
        // being read; that counts as different.
        if (na < 0 || nb < 0 || na != nb) return false;
        if (na == 0) return true;
        // Only the bytes just read are compared, because a short last chunk leaves older bytes
        // behind it. A file of 70000 bytes comes as 65536 and then 4464, and the rest of the
        // buffer still holds the first chunk.
        if (std::string_view(ba).substr(0, static_cast<std::size_t>(na)) != std::string_view(bb).substr(0, static_cast<std::size_t>(nb))) {
            return false;
        }
    }
}

// The text shown for one side of a diff. None for a file that is too large, binary or not UTF-8;
// an unreadable file gives empty text, which is still a value.
std::optional<std::string> side_text(const fs::path& path) {
    auto content = small_content(path, kDiffTextCap);
    if (!content) return std::nullopt;
    return diff_text(*content);
}

// Zero takes the plural too: "0 files".
std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// The pointer leads into the listing, so it must not outlive it. Null for an unknown id.
const SkillRoot* root_by_id(const SkillsListing& listing, const std::string& id) {
    auto found = std::ranges::find(listing.roots, id, &SkillRoot::id);
    return found == listing.roots.end() ? nullptr : &*found;
}

// Like root_by_id, a pointer into the listing or null. Use find_root where the root is needed too
// or the result must outlive the listing.
const SkillInstall* install_by_id(const SkillsListing& listing, const std::string& id) {
    for (const auto& group : listing.skills) {
        for (const auto& install : group.installs) {
            if (install.id == id) return &install;
        }
    }
    return nullptr;
}

// Looks at the name itself, so a link counts as present even when its target is missing: the name
// is taken all the same. Any failure of lstat, not just a missing file, reads as absent, which is
// why the creating calls that follow must refuse an existing name themselves.
bool exists_no_follow(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

SkillResult<void> copy_one_file(const fs::path& source, const fs::path& target) {
    auto in = os::RegularFile::open(source, os::FollowLinks::No);
    if (!in) return std::unexpected(SkillError::io(fmt::format("cannot read {}", source.string()), in.error().text()));
    // O_EXCL makes the call fail when the name is already taken, so an existing file is not
    // overwritten. The new file gets mode 0666 less the umask; the permissions of the source are
    // not carried over, so a script loses its execute bit.
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.fd < 0) return std::unexpected(SkillError::io(fmt::format("cannot write {}", target.string()), errno));
    std::string buffer(kChunk, '\0');
    for (;;) {
        auto got = read_full(in->fd(), buffer);
        if (got < 0) return std::unexpected(SkillError::io(fmt::format("cannot read {}", source.string()), errno));
        if (got == 0) break;
        std::size_t done = 0;
        // A write may take fewer bytes than offered; the loop sends the rest from where it
        // stopped.
        while (done < static_cast<std::size_t>(got)) {
            auto wrote = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(got) - done);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) return std::unexpected(SkillError::io(fmt::format("cannot write {}", target.string()), errno));
            done += static_cast<std::size_t>(wrote);
        }
    }
    return {};
}

// Where the SKILL.md lies inside its install, so that duplicate_install can find the same file in
// the copy: "/r/notes" and "/r/notes/skill.md" give "skill.md". Falls back to "SKILL.md" when the
// recorded path is outside the folder, is the folder itself or is not valid UTF-8.
std::string relative_skill_md(const SkillInstall& install) {
    fs::path dir(install.path);
    fs::path md(install.skill_md_path);
    if (!safe_io::path_within(md, dir)) return "SKILL.md";
    auto rest = md.lexically_normal().lexically_relative(dir.lexically_normal()).string();
    if (rest.empty() || rest == "." || !common::is_valid_utf8(rest)) return "SKILL.md";
    return rest;
}

}  // namespace

// ---- diff ----

Json to_json(const DiffEntry& entry) {
    // Indexed by the numeric value of the status, so the names must stay in the order of the
    // DiffStatus enumerators.
    static constexpr std::string_view kNames[] = {"same", "added", "removed", "changed"};
    Json out = Json::object();
    out["relPath"] = entry.rel_path;
    out["status"] = kNames[static_cast<int>(entry.status)];
    if (entry.a_text) out["aText"] = *entry.a_text;
    if (entry.b_text) out["bText"] = *entry.b_text;
    return out;
}

// None means that there is no text to show, while the status of the entry still stands. Content
// counts as binary when a zero byte is among its first 8192 bytes; one further on passes, because
// it is valid UTF-8.
std::optional<std::string> diff_text(std::string_view content) {
    if (content.size() > kDiffTextCap) return std::nullopt;
    if (content.substr(0, std::min<std::size_t>(content.size(), 8192)).find('\0') != std::string_view::npos) return std::nullopt;
    if (!common::is_valid_utf8(content)) return std::nullopt;
    return std::string(content);
}

// Reads the two folders as they are now and uses the listing just to find them. Side a is the
// starting point: a file that only a has is Removed, one that only b has is Added. Unchanged files
// are listed too, as Same and without texts.
SkillResult<std::vector<DiffEntry>> diff_installs(const SkillsListing& listing, const std::string& a_id, const std::string& b_id) {
    auto a = fs_ops::lookup_install(listing, a_id);
    if (!a) return std::unexpected(a.error());
    auto b = fs_ops::lookup_install(listing, b_id);
    if (!b) return std::unexpected(b.error());
    auto index = [](const fs::path& folder) {
        std::map<std::string, fs::path> files;
        for (auto& entry : safe_io::walk_files(folder)) files.emplace(std::move(entry.rel_path), std::move(entry.full_path));
        return files;
    };
    auto side_a = index(a->install_dir);
    auto side_b = index(b->install_dir);
    std::vector<std::string> paths;
    for (const auto& [rel, path] : side_a) paths.push_back(rel);
    // Adds just the paths that a lacks, so that none is listed twice: x and y in a with y and z in
    // b give x, y, z.
    for (const auto& [rel, path] : side_b) {
        if (!side_a.contains(rel)) paths.push_back(rel);
    }
    std::ranges::sort(paths);
    std::vector<DiffEntry> out;
    for (const auto& rel : paths) {
        auto in_a = side_a.find(rel);
        auto in_b = side_b.find(rel);
        DiffEntry entry{rel, DiffStatus::Same, std::nullopt, std::nullopt};
        if (in_b == side_b.end()) {
            entry.status = DiffStatus::Removed;
            entry.a_text = side_text(in_a->second);
        } else if (in_a == side_a.end()) {
            entry.status = DiffStatus::Added;
            entry.b_text = side_text(in_b->second);
        } else if (!same_content(in_a->second, in_b->second)) {
            entry.status = DiffStatus::Changed;
            entry.a_text = side_text(in_a->second);
            entry.b_text = side_text(in_b->second);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

// ---- fixes ----

SkillResult<std::string> hoist_nested(const fs::path& folder, const std::string& child) {
    fs::path nested = folder / child;
    struct stat info {};
    // lstat and not stat: a link to a directory must show up as a link here, or the moves below
    // would empty a folder somewhere else.
    if (::lstat(nested.c_str(), &info) != 0) return std::unexpected(SkillError::io("cannot stat the nested directory", errno));
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) return skill_fail(Invalid, "the nested child is not a plain directory");
    // The entries are gathered before anything moves, because changing a directory while walking
    // it leaves open which entries the walk still meets.
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(nested, error);
    if (error) return std::unexpected(SkillError::io("cannot read the nested directory", error.value()));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::unexpected(SkillError::io("cannot read directory entry", error.value()));
        entries.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own check; the error is caught here.
    if (error) return std::unexpected(SkillError::io("cannot read directory entry", error.value()));
    // All names are checked before the first move, so a clash on the last entry is found while the
    // folder is still untouched. An entry named like the nested folder itself clashes as well,
    // since that folder still stands at the top level.
    for (const auto& entry : entries) {
        if (exists_no_follow(folder / entry.filename())) {
            return skill_fail(Exists, fmt::format("'{}' already exists at the top level; refusing to overwrite",
                                                  safe_io::path_text(entry.filename())));
        }
    }
    for (const auto& entry : entries) {
        // Uses the rename that does not replace, since a name may have been taken after the check
        // above.
        if (int failure = fs_ops::rename_no_replace(entry, folder / entry.filename()); failure != 0) {
            return std::unexpected(SkillError::io(fmt::format("cannot move {}", entry.string()), failure));
        }
    }
    // rmdir removes an empty directory and nothing else: if something was added in the meantime,
    // this fails and the addition stays.
    if (::rmdir(nested.c_str()) != 0) return std::unexpected(SkillError::io("cannot remove the now-empty nested directory", errno));
    return fmt::format("Moved {} item{} out of '{}/' and removed the now-empty directory.", entries.size(), plural(entries.size()),
                       child);
}

SkillResult<std::string> sync_from(const SkillsListing& listing, const std::string& target_id, const std::string& source_id,
                                   const std::optional<std::vector<std::string>>& files) {
    auto target = fs_ops::lookup_install(listing, target_id);
    if (!target) return std::unexpected(target.error());
    auto source = fs_ops::lookup_install(listing, source_id);
    if (!source) return std::unexpected(source.error());
    // Only the target needs a writable root; the source is just read.
    if (!target->writable) return skill_fail(NotWritable, fmt::format("{} is on a read-only root", target->install_dir.string()));
    std::vector<std::string> paths;
    // A given list is used as it stands and in its order, so an empty one means nothing to sync,
    // not everything. Without a list, all files of the source are taken, sorted.
    if (files) {
        paths = *files;
    } else {
        for (auto& entry : safe_io::walk_files(source->install_dir)) paths.push_back(std::move(entry.rel_path));
        std::ranges::sort(paths);
    }
    if (paths.empty()) return std::string("Nothing to sync.");
    std::size_t written = 0;
    // A file only the target has is the usual cause of a drift; it is kept, and the sync goes on with
    // the rest instead of stopping at it.
    std::vector<std::string> absent;
    for (const auto& rel : paths) {
        // The paths may come from the caller, so each one is resolved against the source folder
        // before it is used; a refused path ends the sync.
        auto from = safe_io::resolve_in_skill_dir(source->install_dir, rel);
        if (!from) return std::unexpected(from.error());
        struct stat info {};
        if (::lstat(from->c_str(), &info) != 0) {
            // Only a missing file is passed over. Other failures end the sync, and files copied
            // before that point stay copied.
            if (errno == ENOENT) {
                absent.push_back(rel);
                continue;
            }
            return std::unexpected(SkillError::io(fmt::format("cannot stat {}", rel), errno));
        }
        if (S_ISLNK(info.st_mode)) return skill_fail(OutsideRoot, fmt::format("{} is a symlink", rel));
        if (S_ISDIR(info.st_mode)) return skill_fail(Invalid, fmt::format("{} is a directory", rel));
        // Opened before any folder is made in the target, so an unreadable source does not leave
        // empty parent folders behind.
        if (auto readable = os::RegularFile::open(*from, os::FollowLinks::No); !readable) {
            return std::unexpected(SkillError::io(fmt::format("cannot read {}", rel), readable.error().text()));
        }
        if (auto made = fs_ops::ensure_parent_dirs(target->install_dir, rel); !made) return std::unexpected(made.error());
        // Streamed into place: a large file is never held whole.
        auto wrote = safe_io::copy_in_skill_dir(target->install_dir, rel, *from, rel);
        if (!wrote) return std::unexpected(wrote.error());
        ++written;
    }
    // With three paths of which the source lacks notes.md, this reads "Synced 2 files from the
    // other install. Passed over 1 file the source does not have: notes.md."
    std::string message = fmt::format("Synced {} file{} from the other install.", written, plural(written));
    if (!absent.empty()) {
        message += fmt::format(" Passed over {} file{} the source does not have: {}.", absent.size(), plural(absent.size()),
                               fmt::join(absent, ", "));
    }
    return message;
}

SkillResult<std::string> apply_fix(SkillStore& store, const ToolList& tools, const AgentHomes& homes,
                                   const std::string& install_id, FixId fix, const Json& payload) {
    // The common end of a repair: notes the changed path, drops the cached listing and passes the
    // message on. Every repair that has written something has to return through it, or later
    // readers get the old listing until it expires.
    auto done = [&](const fs::path& changed, std::string message) -> SkillResult<std::string> {
        store.own_writes().note(changed, MonoClock::now());
        store.invalidate_listing();
        return message;
    };
    // Handled before any lookup because it concerns config.toml as a whole; the install id plays
    // no part in it.
    if (fix == FixId::PruneCodexConfig) {
        fs::path config = homes.codex / "config.toml";
        auto removed = codex_config::remove_entries(homes, config);
        if (!removed) return std::unexpected(removed.error());
        std::string message = removed->empty()        ? std::string("No orphaned Codex entries to remove.")
                              : removed->size() == 1 ? fmt::format("Removed 1 orphaned entry ({}).", removed->front())
                                                     : fmt::format("Removed {} orphaned entries from config.toml.", removed->size());
        return done(config, std::move(message));
    }
    if (fix == FixId::SyncFrom) {
        // Null when the payload is not an object or lacks the key, so a payload of any shape ends
        // in the Invalid answer.
        const Json* from = payload.is_object() && payload.contains("fromInstallId") ? &payload["fromInstallId"] : nullptr;
        if (!from || !from->is_string()) return skill_fail(Invalid, "sync-from requires fromInstallId");
        std::optional<std::vector<std::string>> files;
        // The payload is known to be an object by now. Without an array under "files" everything
        // is synced. Items that are not text are dropped, so an array of numbers alone gives an
        // empty list and "Nothing to sync."
        if (auto list = payload.find("files"); list != payload.end() && list->is_array()) {
            files.emplace();
            for (const auto& item : *list) {
                if (item.is_string()) files->push_back(item.get<std::string>());
            }
        }
        // Repairs scan afresh instead of taking the cached listing, so that they act on what is on
        // disk now.
        auto listing = scan_all(tools(), homes, store);
        auto synced = sync_from(listing, install_id, from->get<std::string>(), files);
        if (!synced) return synced;
        auto target = fs_ops::lookup_install(listing, install_id);
        // The files are written already, so a failed lookup does not turn the sync into an error;
        // there is just no folder to note.
        if (!target) {
            store.invalidate_listing();
            return synced;
        }
        return done(target->install_dir, std::move(*synced));
    }
    // The remaining repairs change one install in place and share these checks.
    auto listing = scan_all(tools(), homes, store);
    auto found = find_root(listing, install_id);
    if (!found) return std::unexpected(found.error());
    const auto& [install, root] = *found;
    if (!root.writable) return skill_fail(NotWritable, fmt::format("{} is a read-only root", root.label));
    if (fix == FixId::HoistNested) {
        if (!install.nested_child) return skill_fail(Invalid, "this install has no nested SKILL.md to hoist");
        auto moved = hoist_nested(install.path, *install.nested_child);
        if (!moved) return moved;
        return done(install.path, std::move(*moved));
    }
    std::vector<frontmatter::FrontmatterChange> changes;
    // The name is set to the folder name, not the folder to the name, so the install keeps its
    // path and id. Whatever fix reaches the other branch is treated as the repair of mistyped
    // keys.
    if (fix == FixId::SetNameToDir) {
        changes.push_back(frontmatter::SetChange{"name", install.dir_name});
    } else {
        const Json empty = Json::object();
        // A mistyped key may have been filed under either of these two parts of the parsed front
        // matter, so both are searched. A part that is absent counts as an empty object.
        auto unknown = install.frontmatter.value("unknown", empty);
        auto claude = install.frontmatter.value("claude", empty);
        for (const auto& typo : lint::kKeyTypos) {
            std::string key(typo.typo);
            if (unknown.contains(key) || claude.contains(key)) {
                // One change for each typo found, even if it is in both parts; "args" becomes a
                // rename to "arguments". The count of these changes is the number in the final
                // message.
                changes.push_back(frontmatter::RenameKeyChange{key, std::string(typo.real)});
            }
        }
        // Nothing is written, so the cached listing may stay.
        if (changes.empty()) return std::string("No known key typos to fix.");
    }
    auto resolved = fs_ops::lookup_install(listing, install_id);
    if (!resolved) return std::unexpected(resolved.error());
    auto saved = fs_ops::write_skill_md(*resolved, std::nullopt, changes, std::nullopt);
    if (!saved) return std::unexpected(saved.error());
    if (fix == FixId::SetNameToDir) return done(install.path, fmt::format("Set the frontmatter name to '{}'.", install.dir_name));
    return done(install.path, fmt::format("Renamed {} key{} to their correct form.", changes.size(), plural(changes.size())));
}

// ---- creation ----

std::string skill_md_from_template(SkillTemplate kind, std::string_view name, std::string_view description) {
    using frontmatter::TemplateField;
    // Name and description are handed over as values for template_yaml to write, while the heading
    // below takes the name as plain text. create_from_template has put the name through check_name
    // before it gets here.
    std::vector<TemplateField> fields{
        {"name", std::string(name)},
        {"description", std::string(description)},
        {"license", std::string("MIT")},
    };
    if (kind == SkillTemplate::ClaudeTask) {
        fields.push_back({"when_to_use", std::string("Describe when the model should reach for this skill.")});
        fields.push_back({"argument-hint", std::string("[argument]")});
        // A real boolean, not the text "false".
        fields.push_back({"disable-model-invocation", false});
    }
    std::string body = fmt::format("# {}\n\nDescribe what this skill does and when to use it.\n", name);
    if (kind == SkillTemplate::ClaudeTask) {
        while (!body.empty() && (body.back() == '\n' || body.back() == ' ' || body.back() == '\t' || body.back() == '\r')) body.pop_back();
        // The loop above has taken the final newline off the body and this text begins with one,
        // so the heading starts on a line of its own.
        body += "\n## Arguments\n\n$ARGUMENTS\n";
    }
    // The closing fence follows the fields directly, so template_yaml has to end its output with a
    // newline.
    return "---\n" + frontmatter::template_yaml(fields) + "---\n" + body;
}

// The content of agents/openai.yaml for a new Codex skill: two nested maps, one with the display
// texts and one with the policy.
std::string openai_yaml_from_template(std::string_view name, std::string_view description) {
    using frontmatter::TemplateField;
    std::vector<TemplateField> interface{{"display_name", std::string(name)}, {"short_description", std::string(description)}};
    std::vector<TemplateField> policy{{"allow_implicit_invocation", true}};
    return frontmatter::template_yaml({{"interface", interface}, {"policy", policy}});
}

SkillResult<fs::path> create_from_template(const SkillsListing& listing, const std::string& root_id, const std::string& name,
                                           const std::string& description, SkillTemplate kind) {
    // Comes first because the name is about to become a folder name below the root.
    if (auto reason = lint::check_name(name)) return skill_fail(Invalid, *reason);
    const auto* root = root_by_id(listing, root_id);
    if (!root) return skill_fail(NotFound, fmt::format("unknown root {}", root_id));
    // Both flags are needed: a root may be writable and still not be a place for new skills.
    if (!root->writable || !root->install_target) return skill_fail(NotWritable, fmt::format("{} is not an install target", root->label));
    std::error_code error;
    // The root itself may not exist yet. One that is there already is no error.
    fs::create_directories(root->path, error);
    if (error) return std::unexpected(SkillError::io("cannot create the skills root", error.value()));
    fs::path folder = fs::path(root->path) / name;
    // A plain mkdir, because it checks and claims the name in one step: it fails on a folder that
    // exists, where create_directories would carry on and let the template land in someone's
    // skill.
    if (::mkdir(folder.c_str(), 0777) != 0) {
        if (errno == EEXIST) return skill_fail(Exists, fmt::format("'{}' already exists in {}", name, root->label));
        return std::unexpected(SkillError::io("cannot create the skill directory", errno));
    }
    if (auto wrote = safe_io::write_atomic_new(folder / "SKILL.md", skill_md_from_template(kind, name, description)); !wrote) {
        return std::unexpected(wrote.error());
    }
    // Only this template gets the extra file; its folder is made here because the skill folder is
    // brand new.
    if (kind == SkillTemplate::Codex) {
        fs::create_directories(folder / "agents", error);
        if (error) return std::unexpected(SkillError::io("cannot create the agents/ dir", error.value()));
        auto wrote = safe_io::write_atomic_new(folder / "agents" / "openai.yaml", openai_yaml_from_template(name, description));
        if (!wrote) return std::unexpected(wrote.error());
    }
    return folder;
}

// Scans without asking the cache, stores the result and returns the install with this id. The
// callers use it after a change, so that the answer shows what the scan found and not what they
// meant to write.
SkillResult<SkillInstall> rescan_find(const ToolList& tools, SkillStore& store, const AgentHomes& homes,
                                      const std::string& install_id) {
    auto listing = scan_all(tools(), homes, store);
    store.cache_listing(listing);
    // Returned as a copy, since the pointer leads into the local listing.
    if (const auto* install = install_by_id(listing, install_id)) return *install;
    return skill_fail(NotFound, fmt::format("{} not found after rescan", install_id));
}

SkillResult<SkillInstall> create_skill(const ToolList& tools, SkillStore& store, const AgentHomes& homes,
                                       const std::string& root_id, const std::string& name, SkillTemplate kind,
                                       const std::string& description) {
    auto listing = find_listing(tools(), homes, store);
    auto folder = create_from_template(listing, root_id, name, description, kind);
    if (!folder) return std::unexpected(folder.error());
    // Noted and dropped only once the folder exists; a failed creation leaves both the notes and
    // the cache as they were.
    store.own_writes().note(*folder, MonoClock::now());
    store.invalidate_listing();
    // The id of a new skill is known beforehand: root "claude:user" and name "notes" give
    // "claude:user/notes".
    return rescan_find(tools, store, homes, root_id + "/" + name);
}

// ---- copies ----

SkillResult<void> system_trash(const fs::path& path) {
    auto moved = os::move_to_trash(path);
    if (!moved) return skill_fail(Io, fmt::format("cannot move {} to trash: {}", path.string(), moved.error()));
    return {};
}

namespace {

// Copies a folder level by level. The target must not exist yet, since it is created here. Links
// are left out, and so is anything named .git or node_modules, at every depth.
SkillResult<void> copy_folder(const fs::path& source, const fs::path& target) {
    if (::mkdir(target.c_str(), 0777) != 0) {
        // copy_into_root recognises a name that was just taken by the beginning of this message,
        // so the wording must change in both places together.
        return std::unexpected(SkillError::io(fmt::format("cannot create {}", target.string()), errno));
    }
    std::error_code error;
    fs::directory_iterator it(source, error);
    if (error) return std::unexpected(SkillError::io(fmt::format("cannot read {}", source.string()), error.value()));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::unexpected(SkillError::io("cannot read directory entry", error.value()));
        auto name = it->path().filename();
        if (name == ".git" || name == "node_modules") continue;
        std::error_code entry_error;
        // Asks about the entry itself and not about what it points to; otherwise a link to a
        // folder would be walked and its content copied in.
        auto status = it->symlink_status(entry_error);
        if (entry_error) return std::unexpected(SkillError::io("cannot read directory entry", entry_error.value()));
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            if (auto copied = copy_folder(it->path(), target / name); !copied) return copied;
            continue;
        }
        if (auto copied = copy_one_file(it->path(), target / name); !copied) return copied;
    }
    // As in hoist_nested, a failed increment ends the loop, and the error is seen only here.
    if (error) return std::unexpected(SkillError::io("cannot read directory entry", error.value()));
    return {};
}

}  // namespace

SkillResult<void> copy_tree(const fs::path& source, const fs::path& target) {
    // Must come before the target is created: in a copy into a subfolder of the source, the walk
    // would meet its own output.
    if (auto refused = safe_io::refuse_copy_into_itself(source, target); !refused) return refused;
    return copy_folder(source, target);
}

SkillResult<fs::path> copy_into_root(const SkillsListing& listing, const std::string& install_id, const std::string& root_id,
                                     ConflictPolicy policy, SkillStore& store, const Trash& trash) {
    auto found = find_root(listing, install_id);
    if (!found) return std::unexpected(found.error());
    const auto& install = found->first;
    const auto* root = root_by_id(listing, root_id);
    if (!root) return skill_fail(NotFound, fmt::format("unknown root {}", root_id));
    if (!root->writable || !root->install_target) return skill_fail(NotWritable, "not-install-target");
    // The copy keeps the folder name; only the numbering below changes it.
    fs::path target = fs::path(root->path) / install.dir_name;
    if (!exists_no_follow(target)) {
        if (auto copied = copy_tree(install.path, target); !copied) return std::unexpected(copied.error());
    } else if (policy == ConflictPolicy::Skip) {
        // Success without a copy: the caller gets the path of the folder that was there before,
        // and no provenance is carried over.
        return target;
    } else if (policy == ConflictPolicy::Overwrite) {
        // Next to the target, in the same root, so that the final step is a rename and not another
        // copy. Folder notes and process 4711 give ".notes.tmp-4711".
        fs::path temp = fs::path(root->path) / fmt::format(".{}.tmp-{}", install.dir_name, ::getpid());
        std::error_code error;
        // Left by an earlier run that had the same process id; copy_tree needs the name free.
        if (exists_no_follow(temp)) {
            fs::remove_all(temp, error);  // links inside are removed, never followed
            if (error) return std::unexpected(SkillError::io("cannot clear stale temp dir", error.value()));
        }
        // The order protects the old install: the new copy is complete before the old folder goes
        // to the trash, so a failed copy leaves the old one in place. The rename comes last
        // because it needs the name free.
        if (auto copied = copy_tree(install.path, temp); !copied) return std::unexpected(copied.error());
        if (auto moved = trash(target); !moved) return std::unexpected(moved.error());
        if (int failure = fs_ops::rename_no_replace(temp, target); failure != 0) {
            return std::unexpected(SkillError::io("cannot swap in the new copy", failure));
        }
    } else {
        // The first free number from 2 on: with notes and notes-2 present the copy becomes
        // notes-3.
        for (int n = 2;; ++n) {
            target = fs::path(root->path) / fmt::format("{}-{}", install.dir_name, n);
            if (exists_no_follow(target)) continue;
            // The look above is only a hint; the mkdir inside this call is what claims the name.
            auto copied = copy_tree(install.path, target);
            if (copied) break;
            // Taken between the look and the exclusive creation: the next number.
            if (copied.error().message.starts_with(fmt::format("cannot create {}: {}", target.string(), std::strerror(EEXIST)))) continue;
            return std::unexpected(copied.error());
        }
    }
    // The copy has the same origin as its source, so the record is stored again under the new
    // path. A failure to store it is ignored, because the copy itself is done.
    if (auto provenance = store.provenance(install.path)) (void)store.set_provenance(safe_io::path_text(target), *provenance);
    return target;
}

SkillResult<SkillInstall> copy_install(const ToolList& tools, SkillStore& store, const AgentHomes& homes,
                                       const std::string& install_id, const std::string& root_id, ConflictPolicy policy,
                                       const Trash& trash) {
    auto listing = find_listing(tools(), homes, store);
    auto target = copy_into_root(listing, install_id, root_id, policy, store, trash);
    if (!target) return std::unexpected(target.error());
    store.own_writes().note(*target, MonoClock::now());
    store.invalidate_listing();
    // The id is built from the folder name that was really used, which may be numbered, such as
    // notes-2.
    return rescan_find(tools, store, homes, root_id + "/" + safe_io::path_text(target->filename()));
}

SkillResult<fs::path> duplicate_install(const SkillsListing& listing, const std::string& install_id, const std::string& new_name,
                                        const std::optional<std::string>& target_root_id) {
    if (auto reason = lint::check_name(new_name)) return skill_fail(Invalid, *reason);
    auto found = find_root(listing, install_id);
    if (!found) return std::unexpected(found.error());
    const auto& [install, own_root] = *found;
    // Without a target root the duplicate goes next to the original. The pointer leads into
    // `found`, which lives until the function returns.
    const SkillRoot* root = &own_root;
    if (target_root_id) {
        root = root_by_id(listing, *target_root_id);
        if (!root) return skill_fail(NotFound, fmt::format("unknown root {}", *target_root_id));
    }
    if (!root->writable || !root->install_target) return skill_fail(NotWritable, fmt::format("{} is not an install target", root->label));
    fs::path target = fs::path(root->path) / new_name;
    // The user typed this name, so a taken one is refused instead of being numbered as in
    // copy_into_root.
    if (exists_no_follow(target)) return skill_fail(Exists, fmt::format("'{}' already exists in {}", new_name, root->label));
    if (auto copied = copy_tree(install.path, target); !copied) return std::unexpected(copied.error());
    fs::path md = target / relative_skill_md(install);
    auto content = safe_io::read_if_exists(md);
    // The folder is copied by now, so a SKILL.md that is missing, unreadable or not UTF-8 does not
    // undo that: the duplicate stands with its file as it was.
    if (!content || !*content || !common::is_valid_utf8(**content)) return target;
    // A skill without a name in its front matter does not get one added.
    if (!frontmatter::parse(**content).frontmatter.name) return target;
    auto edited = frontmatter::apply_changes(**content, {frontmatter::SetChange{"name", new_name}});
    if (!edited) return std::unexpected(edited.error());
    if (auto wrote = safe_io::write_atomic_new(md, *edited); !wrote) return std::unexpected(wrote.error());
    return target;
}

SkillResult<SkillInstall> duplicate(const ToolList& tools, SkillStore& store, const AgentHomes& homes, const std::string& install_id,
                                    const std::string& new_name, const std::optional<std::string>& target_root_id) {
    auto listing = find_listing(tools(), homes, store);
    auto target = duplicate_install(listing, install_id, new_name, target_root_id);
    if (!target) return std::unexpected(target.error());
    store.own_writes().note(*target, MonoClock::now());
    // The new id needs the root the duplicate went to: the given one, or else that of the
    // original, looked up in the same listing that the copy used.
    std::string root_id = target_root_id.value_or("");
    if (!target_root_id) {
        if (auto found = find_root(listing, install_id)) root_id = found->second.id;
    }
    store.invalidate_listing();
    return rescan_find(tools, store, homes, root_id + "/" + new_name);
}

// ---- deletion ----

SkillResult<std::string> move_to_trash(const SkillsListing& listing, const AgentHomes& homes, SkillStore& store,
                                       const std::string& install_id, const Trash& trash) {
    auto found = find_root(listing, install_id);
    if (!found) return std::unexpected(found.error());
    const auto& [install, root] = *found;
    if (!root.writable) return skill_fail(NotWritable, fmt::format("{} is a read-only root", root.label));
    struct stat info {};
    // The listing may be some time old, so the folder is looked at again, and without following a
    // link.
    if (::lstat(install.path.c_str(), &info) != 0) {
        if (errno == ENOENT) return skill_fail(NotFound, install.path);
        return std::unexpected(SkillError::io("cannot stat the skill directory", errno));
    }
    // An install that is a link is not deleted here.
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) return skill_fail(Invalid, "refusing to delete a symlink or non-directory");
    std::error_code error;
    // Both paths are resolved to their real places before they are compared, so a root that is
    // reached through a link still matches its skills.
    auto root_path = fs::canonical(root.path, error);
    if (error) return skill_fail(Invalid, fmt::format("cannot resolve the root directory: {}", error.message()));
    auto skill_path = fs::canonical(install.path, error);
    if (error) return skill_fail(Invalid, fmt::format("cannot resolve the skill directory: {}", error.message()));
    if (!skill_path.has_relative_path() || skill_path.parent_path() == skill_path) {
        return skill_fail(Invalid, "the skill directory has no parent");
    }
    auto parent = skill_path.parent_path();
    // Compared component by component. With root /r the folder /r/notes passes, since its parent
    // is /r, while /r/a/notes is refused.
    if (!std::ranges::equal(parent, root_path)) {
        return skill_fail(Invalid, "the skill directory is not a direct child of its root; refusing to delete");
    }

    // Noted before the move, so that the note is already there when the folder disappears.
    store.own_writes().note(install.path, MonoClock::now());
    if (auto moved = trash(install.path); !moved) return std::unexpected(moved.error());
    // From here on the folder is gone: no lookup may still find it.
    store.invalidate_listing();

    // Runs after the move because it removes orphaned entries, and this skill's entry becomes one
    // only when the folder is gone. A failure here is not reported, since the deletion itself has
    // succeeded, and the file is noted only if an entry was removed.
    if (root.enable_mechanism == EnableMechanism::CodexConfig) {
        fs::path config = homes.codex / "config.toml";
        if (exists_no_follow(config)) {
            auto removed = codex_config::remove_entries(homes, config);
            if (removed && !removed->empty()) store.own_writes().note(config, MonoClock::now());
        }
    }
    if (root.id == "claude:user") {
        // The override is keyed by folder name, so it has to stay while another install in this
        // root has the same one. The listing is from before the move and still holds the deleted
        // install, which is why its own id is left out.
        bool shared = false;
        for (const auto& group : listing.skills) {
            for (const auto& other : group.installs) {
                shared = shared || (other.id != install.id && other.root_id == "claude:user" && other.dir_name == install.dir_name);
            }
        }
        if (!shared) {
            fs::path settings = homes.claude / "settings.json";
            auto cleared = claude_settings::set_skill_override(settings, install.dir_name, std::nullopt);
            // The folder is in the bin already; the settings' own error is the answer, as it stands.
            if (!cleared) return std::unexpected(std::move(cleared.error()));
            store.own_writes().note(settings, MonoClock::now());
        }
    }
    (void)store.remove_provenance(install.path);
    return fmt::format("Moved '{}' to trash.", install.dir_name);
}

SkillResult<std::string> delete_install(const ToolList& tools, SkillStore& store, const AgentHomes& homes,
                                        const std::string& install_id, const Trash& trash) {
    auto listing = find_listing(tools(), homes, store);
    auto moved = move_to_trash(listing, homes, store, install_id, trash);
    // Covers success alone. When a later clean-up step fails, move_to_trash has already dropped
    // the cache itself, right after the folder was gone.
    if (moved) store.invalidate_listing();
    return moved;
}

}  // namespace corvexa::skills::ops
