/*
 * Turns each visible folder of a skill root into a SkillInstall record. scan_root lists the root,
 * drops what is not a folder and hands the rest to scan_skill_dir, which finds a SKILL.md, parses
 * it, reads the Codex sidecar and hashes the tree. SKILL.md comes first because its bytes can feed
 * both the parser and tree_hash. A root that cannot be listed is reported in the errors list, a
 * SKILL.md that cannot be read in the install's own frontmatter_error. root_diagnostics stands
 * apart from the scan and works from the roots and settings alone.
 */
#include "skills/scan.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/time.h"
#include "common/utf8.h"
#include "model/store.h"
#include "model/yaml.h"
#include "os/bounded_read.h"
#include "skills/frontmatter.h"
#include "skills/safe_io.h"

namespace corvexa::skills::scan {

namespace fs = std::filesystem;
using model::Json;

namespace {

// Counted in code points, not bytes, so the cut cannot split a multi-byte character.
constexpr std::size_t kPreviewCodePoints = 300;
// 65,536 bytes: the size of one read, and also the line between files hashed from a single read
// and files streamed into a copied digest.
constexpr std::size_t kHashChunk = 1 << 16;

// Each byte gives two digits, high half first: 0xA7 becomes "a7", and the 32 bytes of a SHA-256
// digest become 64 characters.
std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * length, '0');
    for (unsigned i = 0; i < length; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// Reads into `buffer` until it is full or the file ends; the bytes read, or -1 when it cannot be read.
ssize_t fill(int fd, char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // read may return fewer bytes than asked for before the file ends, so only a return of 0
        // counts as the end. hash_entry depends on this: it takes a count below `size` as proof
        // that the file is finished.
        auto got = ::read(fd, buffer + filled, size - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(filled);
}

// Adds one file to the tree's digest: its relative path, a zero byte, its bytes and a zero byte;
// false when it cannot be read, and then nothing of it counts. A file that fits in `buffer` (a
// skill's files nearly always do) is read whole before any of it goes to the digest; a larger one
// is streamed into a copy of the digest that replaces it only once the file has been read to its end.
bool hash_entry(EVP_MD_CTX*& digest, const safe_io::WalkEntry& entry, char* buffer, std::size_t size,
                std::uint64_t& length) {
    static constexpr unsigned char kZero = 0;
    // The walk lists no links, and opening without following them keeps to that rule if the entry
    // changes after it was listed.
    auto file = os::RegularFile::open(entry.full_path, os::FollowLinks::No);
    if (!file) return false;
    auto got = fill(file->fd(), buffer, size);
    if (got < 0) return false;
    length = static_cast<std::uint64_t>(got);
    // A file of exactly 65,536 bytes is not short, so it takes the streaming path below, where the
    // next fill returns 0 and ends the loop.
    if (static_cast<std::size_t>(got) < size) {
        EVP_DigestUpdate(digest, entry.rel_path.data(), entry.rel_path.size());
        EVP_DigestUpdate(digest, &kZero, 1);
        EVP_DigestUpdate(digest, buffer, static_cast<std::size_t>(got));
        EVP_DigestUpdate(digest, &kZero, 1);
        return true;
    }
    // A digest cannot take bytes back, so the name and chunks go to a copy; a read error halfway
    // then drops the copy and leaves the caller's digest as it was.
    EVP_MD_CTX* attempt = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(attempt, digest);
    EVP_DigestUpdate(attempt, entry.rel_path.data(), entry.rel_path.size());
    EVP_DigestUpdate(attempt, &kZero, 1);
    for (;;) {
        EVP_DigestUpdate(attempt, buffer, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < size) break;
        got = fill(file->fd(), buffer, size);
        if (got < 0) {
            EVP_MD_CTX_free(attempt);
            return false;
        }
        length += static_cast<std::uint64_t>(got);
    }
    EVP_DigestUpdate(attempt, &kZero, 1);
    // The caller's context is freed and its pointer moved to the copy, which is why `digest` is a
    // reference to a pointer. tree_hash must not keep another pointer to the old context across
    // this call.
    EVP_MD_CTX_free(digest);
    digest = attempt;
    return true;
}

// Counts pieces ended by a newline or by the end of the text: "" gives 0, "a\n" gives 1, "a\nb"
// gives 2 and "\n" gives 1.
std::uint64_t count_lines(std::string_view body) {
    std::uint64_t lines = 0;
    std::size_t at = 0;
    while (at < body.size()) {
        auto end = body.find('\n', at);
        ++lines;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return lines;
}

// Skips leading white space, blank lines included, so the preview starts at the first visible
// text; a body of white space only gives an empty preview.
std::string preview_of(std::string_view body) {
    std::size_t at = 0;
    while (at < body.size()) {
        char32_t cp = common::code_point_at(body, at);
        if (!common::is_white_space(cp)) break;
        // The lead byte tells the width, which holds only for valid UTF-8 read from a character
        // boundary; scan_skill_dir passes text that went through utf8_lossy. A no-break space is
        // C2 A0: 0xC2 is below 0xE0, so `at` moves by 2.
        std::size_t width = (static_cast<unsigned char>(body[at]) < 0x80)   ? 1
                            : (static_cast<unsigned char>(body[at]) < 0xE0) ? 2
                            : (static_cast<unsigned char>(body[at]) < 0xF0) ? 3
                                                                             : 4;
        at += width;
    }
    return common::truncate_code_points(body.substr(at), kPreviewCodePoints);
}

std::string modified_text(const timespec& modified) {
    auto since = std::chrono::seconds(modified.tv_sec) + std::chrono::nanoseconds(modified.tv_nsec);
    return common::format_rfc3339(common::UtcTime(since));
}

// Follows links and gives an empty string when the path cannot be looked at, so a vanished file
// does not stop the scan.
std::string modified_text(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "";
    return modified_text(info.st_mtim);
}

// The error_code overload turns a missing or unreachable path into a plain no instead of an
// exception; links are followed.
bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// SKILL.md at `path` opened for reading (links followed), or nothing when no regular file stands
// there (what `is_file` answers no to). A regular file that cannot be opened gives its error.
std::optional<os::ReadResult<os::RegularFile>> open_if_file(const fs::path& path) {
    // The two layers of the result differ in meaning: nullopt sends scan_skill_dir on to the child
    // folders, while a contained error ends the search there and becomes the install's
    // frontmatter_error.
    auto file = os::RegularFile::open(path, os::FollowLinks::Yes);
    if (file) return file;
    switch (file.error().kind) {
        case os::ReadFailure::Missing:
        case os::ReadFailure::Link:
        case os::ReadFailure::Directory:
        case os::ReadFailure::NotRegular: return std::nullopt;
        case os::ReadFailure::TooLarge: return file;
        // The error may come from the look at the path (then nothing readable is there) or from the
        // open of a file that is there; only a failure asks which.
        case os::ReadFailure::System: return is_file(path) ? std::optional(std::move(file)) : std::nullopt;
    }
    return file;
}

}  // namespace

TreeHash tree_hash(const fs::path& folder) { return tree_hash(folder, nullptr); }

TreeHash tree_hash(const fs::path& folder, const KnownFile* known) {
    // The zero bytes mark where a name and its content end. Without them, file "a" holding "bc"
    // and file "ab" holding "c" would feed the same bytes to the digest.
    static constexpr unsigned char kZero = 0;
    auto entries = safe_io::walk_files(folder);
    // The walk returns the file system's order, which can differ between two equal folders;
    // sorting by relative path makes the digest depend on names and contents only.
    std::ranges::sort(entries, {}, &safe_io::WalkEntry::rel_path);
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
    TreeHash result;
    const std::unique_ptr<char[]> buffer(entries.empty() ? nullptr : new char[kHashChunk]);
    for (const auto& entry : entries) {
        std::uint64_t length = 0;
        // This branch must feed the same sequence as hash_entry, or the digest would change with
        // whether the caller had already read the file.
        if (known && entry.rel_path == known->rel_path) {
            // Already read whole by the caller: the same bytes, not a second read of the file.
            EVP_DigestUpdate(digest, entry.rel_path.data(), entry.rel_path.size());
            EVP_DigestUpdate(digest, &kZero, 1);
            EVP_DigestUpdate(digest, known->bytes.data(), known->bytes.size());
            EVP_DigestUpdate(digest, &kZero, 1);
            length = known->bytes.size();
        } else if (!hash_entry(digest, entry, buffer.get(), kHashChunk, length)) {
            // An unreadable file is left out of the digest and of both counts, so `files` and
            // `bytes` describe exactly what was hashed.
            continue;
        }
        ++result.files;
        result.bytes += length;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(digest, out, &length);
    EVP_MD_CTX_free(digest);
    result.digest = hex(out, length);
    return result;
}

// Gives nullopt for a missing, unreadable, non-UTF-8 or unparsable file alike. Once a document is
// there a sidecar is returned, and a field of the wrong kind is simply left unset without
// affecting the others.
std::optional<CodexSidecar> read_sidecar(const fs::path& file) {
    auto content = safe_io::read_if_exists(file);
    if (!content || !*content || !common::is_valid_utf8(**content)) return std::nullopt;
    // An empty file, or one of comments only, holds no document and gives no sidecar.
    auto document = model::parse_yaml_document(**content);
    if (!document || !*document) return std::nullopt;
    const auto* yaml = &**document;
    CodexSidecar sidecar;
    // Goes exactly two levels down and checks that each is a mapping before searching it, so a
    // document that is a list, or a section that is a plain string, gives nullptr.
    auto lookup = [&](std::string_view section, std::string_view key) -> const model::YamlValue* {
        if (yaml->kind != model::YamlValue::Kind::Mapping) return nullptr;
        auto* outer = yaml->find(section);
        if (!outer || outer->kind != model::YamlValue::Kind::Mapping) return nullptr;
        return outer->find(key);
    };
    auto text = [&](std::string_view section, std::string_view key) -> std::optional<std::string> {
        auto* value = lookup(section, key);
        if (value && value->is_string()) return value->text;
        return std::nullopt;
    };
    sidecar.display_name = text("interface", "display_name");
    sidecar.short_description = text("interface", "short_description");
    sidecar.icon_small = text("interface", "icon_small");
    sidecar.icon_large = text("interface", "icon_large");
    sidecar.brand_color = text("interface", "brand_color");
    sidecar.default_prompt = text("interface", "default_prompt");
    if (auto* tools = lookup("dependencies", "tools"); tools && tools->kind == model::YamlValue::Kind::Sequence) {
        // Set before the items are looked at, so an empty list stays distinct from an absent one;
        // items that are not strings are dropped.
        sidecar.tools.emplace();
        for (const auto& item : tools->items) {
            if (item.is_string()) sidecar.tools->push_back(item.text);
        }
    }
    if (auto* allow = lookup("policy", "allow_implicit_invocation"); allow && allow->kind == model::YamlValue::Kind::Bool) {
        sidecar.allow_implicit_invocation = allow->boolean;
    }
    return sidecar;
}

// Builds the record even when SKILL.md is missing or unreadable: the hash, the enabled state and
// the paths are filled in either way. `folder` is the real path used for file access, while
// `dir_name` is its text form used for ids and lookups.
SkillInstall scan_skill_dir(const SkillRoot& root, const AgentSkillSettings& settings, const fs::path& folder,
                            const std::string& dir_name, bool is_symlink) {
    SkillInstall install;
    std::optional<fs::path> skill_md;
    // SKILL.md is opened once: its bytes give the front matter and its part of the tree hash, its
    // descriptor the modification time.
    auto opened = open_if_file(folder / "SKILL.md");
    if (opened) {
        skill_md = folder / "SKILL.md";
    } else {
        std::vector<std::string> candidates;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::string name = safe_io::path_text(it->path().filename());
            if (name.starts_with(".") || !is_folder(it->path()) || !is_file(it->path() / "SKILL.md")) continue;
            // Keeps the name's own bytes, since the path is rebuilt from it below; the lossy text
            // in `name` might not lead back to the folder.
            candidates.push_back(it->path().filename().string());
        }
        // Only a single child is taken. With two or more there is no telling which one is meant,
        // so the folder counts as having no SKILL.md, just as with none.
        if (candidates.size() == 1) {
            install.nested_child = common::utf8_lossy(candidates.front());
            skill_md = folder / candidates.front() / "SKILL.md";
            opened = os::RegularFile::open(*skill_md, os::FollowLinks::Yes);
        } else {
            install.skill_md_missing = true;
        }
    }
    // The bytes of a top-level SKILL.md, kept for the tree hash.
    std::optional<std::string> md_bytes;
    std::optional<timespec> md_modified;
    if (skill_md) {
        // Three outcomes are kept apart: an error when the file could not be read, an empty
        // optional when it was missing, and its bytes otherwise.
        SkillResult<std::optional<std::string>> content = std::optional<std::string>{};
        if (!*opened) {
            if ((*opened).error().kind != os::ReadFailure::Missing) {
                content = std::unexpected(safe_io::read_failure(*skill_md, (*opened).error()));
            }
        } else {
            md_modified = (**opened).modified();
            auto bytes = safe_io::read_opened(**opened, *skill_md);
            if (bytes) {
                content = std::optional<std::string>{std::move(*bytes)};
            } else {
                content = std::unexpected(std::move(bytes.error()));
            }
        }
        opened.reset();
        if (!content || !*content) {
            // A missing file carries no error of its own, so its reason is worded from ENOENT.
            // This happens when a child's SKILL.md disappears between the listing and the open.
            int code = content ? ENOENT : 0;
            std::string reason = content ? model::system_error_text(code)
                                         : content.error().message.substr(content.error().message.find(": ") + 2);
            install.frontmatter_error = "Cannot read SKILL.md: " + reason;
        } else {
            // The parser, line count and preview work on repaired text, while the hash takes the
            // raw bytes, so a change hidden by U+FFFD still changes the digest.
            std::string text = common::utf8_lossy(**content);
            // Must follow the conversion above, which still needs the bytes. A nested file is not
            // kept, because the walk lists it as "child/SKILL.md" and not under the known name.
            if (!install.nested_child) md_bytes = std::move(**content);
            auto parsed = frontmatter::parse(text);
            install.frontmatter = frontmatter::to_json(parsed.frontmatter);
            install.frontmatter_error = std::move(parsed.error);
            std::string_view body = parsed.body_start < text.size() ? std::string_view(text).substr(parsed.body_start) : "";
            install.body_line_count = count_lines(body);
            install.body_preview = preview_of(body);
        }
    }
    // The sidecar belongs beside the SKILL.md in use, so for a nested skill it is looked for in
    // the child folder, while the hash below still covers the whole outer folder.
    fs::path sidecar_folder = skill_md ? skill_md->parent_path() : folder;
    install.codex_sidecar = read_sidecar(sidecar_folder / "agents" / "openai.yaml");
    // The walk lists SKILL.md only when it is no link, and then the file read above is the one it names.
    const KnownFile known{"SKILL.md", md_bytes ? std::string_view(*md_bytes) : std::string_view()};
    auto hash = tree_hash(folder, md_bytes ? &known : nullptr);
    install.tree_hash = hash.digest;
    install.files = hash.files;
    install.bytes = hash.bytes;
    // Prefers the time of the file actually read; if it could not be opened, its path is asked,
    // and without any SKILL.md the folder's own time stands in.
    install.modified_at = md_modified ? modified_text(*md_modified) : modified_text(skill_md ? *skill_md : folder);
    fs::path md_path = skill_md ? *skill_md : folder / "SKILL.md";

    switch (root.enable_mechanism) {
        case EnableMechanism::ClaudeOverrides:
            // No overrides at all means the state cannot be told, whereas overrides without an
            // entry for this folder mean enabled. Any value but "off" counts as enabled, and the
            // value itself is kept in claude_override.
            if (!settings.claude_overrides) {
                install.enabled = EnabledState::Unknown;
            } else if (auto found = settings.claude_overrides->find(dir_name); found != settings.claude_overrides->end()) {
                install.claude_override = found->second;
                install.enabled = found->second == "off" ? EnabledState::Disabled : EnabledState::Enabled;
            } else {
                install.enabled = EnabledState::Enabled;
            }
            break;
        case EnableMechanism::CodexConfig: {
            if (!settings.codex_disabled) {
                install.enabled = EnabledState::Unknown;
                break;
            }
            install.enabled = EnabledState::Enabled;
            // An entry may name the folder or its SKILL.md, and either one disables the install.
            // Canonical forms are compared, so an install reached through a link is matched by its
            // real location; a path that does not resolve matches nothing.
            for (const auto& path : {folder, md_path}) {
                std::error_code error;
                auto canonical = fs::canonical(path, error);
                if (!error && settings.codex_disabled->contains(canonical)) install.enabled = EnabledState::Disabled;
            }
            break;
        }
        case EnableMechanism::None: install.enabled = EnabledState::Unknown; break;
    }

    install.id = root.id + "/" + dir_name;
    install.root_id = root.id;
    install.agent_id = root.agent_id;
    install.dir_name = dir_name;
    install.path = safe_io::path_text(folder);
    install.skill_md_path = safe_io::path_text(md_path);
    install.is_symlink = is_symlink;
    if (is_symlink) {
        std::error_code error;
        // The target as written in the link, which may be relative, not the resolved folder.
        auto target = fs::read_symlink(folder, error);
        if (!error) install.link_target = safe_io::path_text(target);
    }
    return install;
}

std::vector<SkillInstall> scan_root(const SkillRoot& root, const AgentSkillSettings& settings,
                                    std::vector<ScanError>& errors) {
    std::vector<SkillInstall> installs;
    fs::path folder(root.path);
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        // A root already known not to exist gives an empty list without an error; only one that
        // should be there is reported.
        if (root.exists) errors.push_back({root.path, "Cannot read skills root: " + model::system_error_text(error.value())});
        return installs;
    }
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            errors.push_back({root.path, "Cannot read directory entry: " + model::system_error_text(error.value())});
            break;
        }
        std::string name = safe_io::path_text(it->path().filename());
        if (name.starts_with(".")) continue;
        // The listing's own type answers both questions for most entries; only a link (or a file
        // system that gives no type) is looked at again.
        std::error_code entry_error;
        const bool link = it->is_symlink(entry_error);
        if (entry_error) {
            errors.push_back({safe_io::path_text(it->path()), model::system_error_text(entry_error.value())});
            continue;
        }
        // Follows links, so a link to a folder is scanned as an install, while plain files and
        // links that lead nowhere are passed over without an error.
        std::error_code folder_error;
        if (!it->is_directory(folder_error) || folder_error) continue;
        installs.push_back(scan_skill_dir(root, settings, it->path(), name, link));
    }
    // Names that differ only in invalid bytes can become equal as text; the stable sort keeps
    // those in listing order.
    std::ranges::stable_sort(installs, {}, &SkillInstall::dir_name);
    return installs;
}

std::vector<SkillDiagnostic> orphan_codex_config_issues(const std::vector<std::string>& paths) {
    std::vector<SkillDiagnostic> out;
    for (const auto& path : paths) {
        out.push_back({"warning", "orphan-codex-config",
                       fmt::format("config.toml disables '{}', which no longer exists", path), "prune-codex-config"});
    }
    return out;
}

std::vector<RootDiagnostics> root_diagnostics(const std::vector<SkillRoot>& roots, const AgentSkillSettings& settings) {
    if (settings.orphan_codex_entries.empty()) return {};
    // The orphan entries are attached to this one root; when it is not among `roots`, they are not
    // reported.
    auto codex = std::ranges::find(roots, std::string("codex:user"), &SkillRoot::id);
    if (codex == roots.end()) return {};
    return {RootDiagnostics{codex->id, orphan_codex_config_issues(settings.orphan_codex_entries)}};
}

}  // namespace corvexa::skills::scan
