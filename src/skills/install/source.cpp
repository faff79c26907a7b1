/*
 * Turns typed text into an install source and finds the skill folders in a directory tree or a
 * list of paths. parse_source tries the forms in a fixed order and hands local ones to
 * classify_local_path, which looks at the disk, and GitHub ones to parse_repo_url or
 * parse_repo_spec, which work on text alone. Both GitHub parsers check owner and repo with
 * is_valid_repo_segment and the folder with validate_source_path. Discovery has two steps:
 * find_skill_dirs collects SKILL.md paths, then candidate_paths reduces them to folders. The only
 * state carried through a walk is the DiscoveryBudget passed by reference.
 */
#include "skills/install/source.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/utf8.h"
#include "skills/safe_io.h"

namespace corvexa::skills::install {

namespace fs = std::filesystem;
using enum SkillErrorKind;

namespace {

// The top folder is depth 1, so the deepest folder read lies seven levels below it.
constexpr int kMaxDepth = 8;

// Works on ASCII only and ignores the locale; the bytes of multi-byte UTF-8 characters pass
// through unchanged.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Gives -1 for a character that is no hex digit, which lets file_url_path keep a malformed escape
// as typed.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


// Repeated suffixes all go, so "x.git.git" becomes "x". A repo called just ".git" becomes empty
// and is then refused by is_valid_repo_segment.
std::string_view strip_git_suffixes(std::string_view repo) {
    while (repo.size() >= 4 && repo.substr(repo.size() - 4) == ".git") repo.remove_suffix(4);
    return repo;
}

std::string_view strip_trailing(std::string_view text, char c) {
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

// The local path a file URL names. Leading slashes go only in front of a drive letter
// ("file:///C:/x" is C:/x); an absolute path keeps its one leading "/".
std::string file_url_path(std::string_view rest) {
    std::string decoded;
    decoded.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // "%41" becomes 4 * 16 + 1 = 65, the letter A. A bad or cut-off escape such as "%zz" or a
        // final "%4" is copied literally.
        if (rest[i] == '%' && i + 2 < rest.size()) {
            int high = hex_value(rest[i + 1]);
            int low = hex_value(rest[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(rest[i]);
    }
    // Escapes can produce any byte, so the result need not be valid UTF-8 until it has passed
    // through here. Slashes are counted after decoding, so an escaped one counts too.
    std::string text = common::utf8_lossy(decoded);
    std::size_t slashes = text.find_first_not_of('/');
    if (slashes == std::string::npos) slashes = text.size();
    if (slashes == 0) return text;
    std::string_view after = std::string_view(text).substr(slashes);
    bool drive = after.size() >= 2 && is_ascii_letter(after[0]) && after[1] == ':';
    return drive ? std::string(after) : "/" + std::string(after);
}

// Takes the text after the host. "o/r/tree/main/skills/a" gives owner o, repo r, ref main and path
// skills/a: the ref is exactly one piece and everything behind it is the path.
SkillResult<InstallSource> parse_repo_url(std::string_view rest) {
    // A query or fragment is no part of the repository path and would otherwise end up in the last
    // piece.
    std::size_t cut = rest.find_first_of("?#");
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    rest = strip_trailing(rest, '/');
    auto pieces = split_pieces(rest, '/');
    if (pieces.size() < 2) {
        return skill_fail(Invalid, fmt::format("a GitHub URL needs at least {}/owner/repo", kGitHubHost));
    }
    std::string owner(pieces[0]);
    std::string repo(strip_git_suffixes(pieces[1]));
    if (!is_valid_repo_segment(owner) || !is_valid_repo_segment(repo)) {
        return skill_fail(Invalid, fmt::format("'{}/{}' is not a GitHub repo", owner, repo));
    }
    if (pieces.size() == 2) return GitHubSource{owner, repo, std::nullopt, std::nullopt};
    if (pieces[2] != "tree" && pieces[2] != "blob") {
        return skill_fail(Invalid,
                          fmt::format("{}/{}/{}/{}… is not a repository tree URL", kGitHubHost, owner, repo, pieces[2]));
    }
    // Trailing slashes are already gone, so "o/r/tree/" also ends here. Past this line pieces[3]
    // exists.
    if (pieces.size() == 3) return skill_fail(Invalid, "the URL names no branch, tag or commit");
    std::string ref(pieces[3]);
    std::vector<std::string_view> rest_pieces(pieces.begin() + 4, pieces.end());
    // A link to the SKILL.md itself means its folder: "o/r/blob/main/a/SKILL.md" gives path "a".
    // At the top of the repo nothing is left, which validate_source_path turns into no path.
    if (!rest_pieces.empty() && iequals_ascii(rest_pieces.back(), "SKILL.md")) rest_pieces.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < rest_pieces.size(); ++i) {
        if (i > 0) joined += '/';
        joined += rest_pieces[i];
    }
    auto path = validate_source_path(joined);
    if (!path) return std::unexpected(path.error());
    return GitHubSource{owner, repo, *path, ref};
}

// Decides by the text alone and never checks the disk, so a local folder "skills/a" must be typed
// as "./skills/a" or it is read as owner/repo. A drive letter needs a slash after the colon.
bool looks_local(std::string_view t) {
    if (t.starts_with('/') || t.starts_with('~') || t.starts_with('\\')) return true;
    for (std::string_view prefix : {"./", ".\\", "../", "..\\"}) {
        if (t.starts_with(prefix)) return true;
    }
    return t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

// Only "~" alone or followed by a slash or backslash is expanded; "~name" stays a literal path.
// With an empty home, "~/x" becomes the relative path "x".
fs::path expand_home(std::string_view path, const fs::path& home) {
    if (path == "~") return home;
    if (path.starts_with("~/") || path.starts_with("~\\")) {
        std::string_view rest = path.substr(2);
        return home.empty() ? fs::path(rest) : home / fs::path(rest);
    }
    return fs::path(path);
}

}  // namespace

// The pieces are views into `text`, which must outlive them. The result is never empty, since ""
// gives one empty piece, and callers rely on that when they read pieces[0].
std::vector<std::string_view> split_pieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

std::string lower_file_name(const fs::path& path) {
    std::string name = safe_io::path_text(path.filename());
    std::transform(name.begin(), name.end(), name.begin(), lower_ascii);
    return name;
}

bool is_valid_repo_segment(std::string_view text) {
    // "." and ".." need their own test because dots are allowed characters. The empty test also
    // catches a spec with no repo piece.
    if (text.empty() || text.size() > 100 || text == "." || text == "..") return false;
    return std::ranges::all_of(text, [](char c) {
        return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

// Success has two meanings: a cleaned path, or nullopt for the top of the repo. "/a//./b/" comes
// out as "a/b", while ".." is refused rather than resolved.
SkillResult<std::optional<std::string>> validate_source_path(std::string_view text) {
    std::string_view t = common::trim_unicode(text);
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    t = strip_trailing(t, '/');
    if (t.empty()) return std::optional<std::string>{};
    // The split below knows only '/', so "a\..\b" would pass the ".." test as a single piece,
    // although Windows treats the backslash as a separator.
    if (t.find('\\') != std::string_view::npos || t.find('\0') != std::string_view::npos) {
        return skill_fail(Invalid, fmt::format("'{}' is not a valid path inside a repo", text));
    }
    std::string joined;
    for (std::string_view piece : split_pieces(t, '/')) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") return skill_fail(Invalid, "'..' is not allowed in a source path");
        // A colon can mean a drive or a named stream on Windows, and reserved device names cannot
        // be used as folders there.
        if (piece.find(':') != std::string_view::npos || safe_io::is_reserved_device_name(piece)) {
            return skill_fail(Invalid, fmt::format("'{}' is not a usable directory name", piece));
        }
        if (!joined.empty()) joined += '/';
        joined += piece;
    }
    // Input made only of "." pieces and slashes leaves nothing, which means the same as no path.
    if (joined.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(joined)};
}

// Reads owner/repo, an optional path and an optional ref: "o/r/skills/a@v1" gives path skills/a
// and ref v1.
SkillResult<GitHubSource> parse_repo_spec(std::string_view text) {
    std::string_view spec = strip_trailing(common::trim_unicode(text), '/');
    const std::string_view whole = spec;
    std::optional<std::string> ref;
    // The ref is cut off before the split at '/', so it may hold slashes itself: "o/r@feature/x"
    // gives ref "feature/x". An '@' at either end separates nothing and stays in the text.
    std::size_t at = spec.rfind('@');
    if (at != std::string_view::npos && at != 0 && at + 1 < spec.size()) {
        ref = std::string(spec.substr(at + 1));
        spec = spec.substr(0, at);
    }
    auto pieces = split_pieces(spec, '/');
    std::string owner(pieces[0]);
    std::string repo(pieces.size() > 1 ? strip_git_suffixes(pieces[1]) : std::string_view());
    if (!is_valid_repo_segment(owner) || !is_valid_repo_segment(repo)) {
        return skill_fail(Invalid, fmt::format("'{}' is not a GitHub repo — use owner/repo, owner/repo/path or a {} URL",
                                               whole, kGitHubHost));
    }
    std::string rest;
    for (std::size_t i = 2; i < pieces.size(); ++i) {
        if (i > 2) rest += '/';
        rest += pieces[i];
    }
    auto path = validate_source_path(rest);
    if (!path) return std::unexpected(path.error());
    return GitHubSource{std::move(owner), std::move(repo), std::move(*path), std::move(ref)};
}

SkillResult<InstallSource> classify_local_path(std::string_view path_text, const fs::path& home) {
    fs::path path = expand_home(path_text, home);
    std::error_code error;
    // Resolves links and relative parts, so the name tests below judge the target of a link. When
    // this fails, for instance because nothing is there, the path stays as given and the later
    // checks report it.
    if (fs::path canonical = fs::canonical(path, error); !error) path = canonical;
    const std::string shown = safe_io::path_text(path);
    const std::string name = lower_file_name(path);
    // Tested before the folder check, so a directory called "x.zip" gets the "is not a file"
    // answer, as does a missing archive.
    if (name.ends_with(".zip") || name.ends_with(".tar.gz") || name.ends_with(".tgz")) {
        if (fs::is_regular_file(path, error)) return ArchiveSource{shown};
        return skill_fail(NotFound, fmt::format("{} is not a file", shown));
    }
    if (fs::is_directory(path, error)) {
        std::vector<std::string> found;
        // Bounded by the depth alone: the first SKILL.md settles it, however late it comes.
        DiscoveryBudget budget{.stop_at_first = true};
        find_skill_dirs(path, "", 1, found, budget);
        if (!candidate_paths(found).empty()) return LocalDirSource{shown};
        return skill_fail(Invalid,
                          fmt::format("{} contains no SKILL.md — point at a skill folder or a folder of skills", shown));
    }
    // Neither an archive name nor a folder: what remains is to tell a missing path (NotFound) from
    // an existing file of another kind (Invalid).
    auto status = fs::status(path, error);
    if (error || status.type() == fs::file_type::not_found) {
        return skill_fail(NotFound, fmt::format("{} does not exist", shown));
    }
    return skill_fail(Invalid,
                      fmt::format("{} is a file — only .zip, .tar.gz and .tgz archives can be installed", shown));
}

SkillResult<InstallSource> parse_source(std::string_view text, const fs::path& home) {
    std::string_view t = common::trim_unicode(text);
    if (t.empty()) return skill_fail(Invalid, "enter a GitHub repo (owner/repo), a folder or a .zip/.tar.gz archive");
    if (starts_with_ci(t, "file://")) return classify_local_path(file_url_path(t.substr(7)), home);
    // Must come before the shorthand test at the end, because "./a/b" contains a slash too.
    if (looks_local(t)) return classify_local_path(t, home);
    if (starts_with_ci(t, "github:")) {
        auto spec = parse_repo_spec(common::trim_unicode(t.substr(7)));
        if (!spec) return std::unexpected(spec.error());
        return *spec;
    }
    const std::string host(kGitHubHost);
    // The last prefix has no scheme. Without it "github.com/owner/repo" would fall through to the
    // shorthand and be read as owner "github.com", repo "owner", path "repo".
    for (const std::string& prefix : {"https://" + host + "/", "http://" + host + "/", "https://www." + host + "/",
                                      "http://www." + host + "/", host + "/"}) {
        if (starts_with_ci(t, prefix)) return parse_repo_url(t.substr(prefix.size()));
    }
    // Also has to precede the shorthand, whose last-'@' rule would take "github.com:o/r" for the
    // ref and "git" for the whole repo spec.
    if (const std::string ssh = "git@" + host + ":"; starts_with_ci(t, ssh)) {
        auto spec = parse_repo_spec(strip_git_suffixes(t.substr(ssh.size())));
        if (!spec) return std::unexpected(spec.error());
        return *spec;
    }
    if (t.find("://") != std::string_view::npos) {
        return skill_fail(Invalid, fmt::format("only {} URLs and file:// paths are supported", kGitHubHost));
    }
    if (t.find('/') != std::string_view::npos) {
        auto spec = parse_repo_spec(t);
        if (!spec) return std::unexpected(spec.error());
        return *spec;
    }
    return skill_fail(Invalid, fmt::format("'{}' is not a source — use owner/repo, a {} URL, a folder or a .zip/.tar.gz",
                                           t, kGitHubHost));
}

// Walks with a default budget: no limit on entries and no early stop, so only the depth bounds it.
void find_skill_dirs(const fs::path& folder, const std::string& prefix, int depth, std::vector<std::string>& out) {
    DiscoveryBudget budget;
    find_skill_dirs(folder, prefix, depth, out, budget);
}

// The budget is shared by the whole recursion, so `seen` counts entries across all folders. A
// folder that cannot be read adds nothing and is not reported; paths already in `out` stay there.
void find_skill_dirs(const fs::path& folder, const std::string& prefix, int depth, std::vector<std::string>& out,
                     DiscoveryBudget& budget) {
    if (depth > kMaxDepth || budget.exhausted(out.size())) return;
    std::error_code error;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    if (error) return;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return;
        ++budget.seen;
        if (budget.exhausted(out.size())) return;
        const fs::directory_entry& entry = *it;
        std::error_code type_error;
        // symlink_status does not follow links, so a link is neither a directory nor a regular
        // file here. This keeps the walk inside the folder and free of link loops.
        const fs::file_type type = entry.symlink_status(type_error).type();
        if (type_error) continue;
        const std::string name = safe_io::path_text(entry.path().filename());
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        if (type == fs::file_type::directory) {
            if (name.starts_with('.') || name == "node_modules") continue;
            find_skill_dirs(entry.path(), rel, depth + 1, out, budget);
            if (budget.exhausted(out.size())) return;
        } else if (type == fs::file_type::regular && iequals_ascii(name, "SKILL.md")) {
            // The name is stored as found on disk, perhaps "skill.md"; candidate_paths ignores
            // case as well, so it still counts.
            out.push_back(rel);
        }
    }
}

// Paths that do not end in a SKILL.md are ignored, so a plain file list may be passed in. Folders
// a, a/x and b come out as a and b.
std::vector<std::string> candidate_paths(const std::vector<std::string>& skill_md_paths) {
    std::vector<std::string> candidates;
    for (std::string_view path : skill_md_paths) {
        while (path.starts_with("./")) path.remove_prefix(2);
        while (path.starts_with('/')) path.remove_prefix(1);
        std::size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) {
            if (iequals_ascii(path, "SKILL.md")) candidates.emplace_back(".");
            continue;
        }
        if (!iequals_ascii(path.substr(slash + 1), "SKILL.md")) continue;
        std::string_view folder = strip_trailing(path.substr(0, slash), '/');
        candidates.emplace_back(folder.empty() ? "." : std::string(folder));
    }
    // Sorting puts an outer folder ahead of everything inside it, so by the time a nested folder
    // is tested its parent is already in `kept`.
    std::ranges::sort(candidates);
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (std::ranges::find(candidates, ".") != candidates.end()) return {"."};
    std::vector<std::string> kept;
    for (auto& candidate : candidates) {
        // All kept folders are tested, not just the last: "a-b" sorts between "a" and "a/x". The
        // '/' test stops "a" from swallowing "a-b".
        bool nested = std::ranges::any_of(kept, [&](const std::string& outer) {
            return candidate.size() > outer.size() && candidate.starts_with(outer) && candidate[outer.size()] == '/';
        });
        if (!nested) kept.push_back(std::move(candidate));
    }
    return kept;
}

std::vector<std::string> discover(const fs::path& folder) {
    std::vector<std::string> found;
    find_skill_dirs(folder, "", 1, found);
    return candidate_paths(found);
}

std::string archive_skill_name(const fs::path& archive) {
    if (archive.filename().empty()) return "skill";
    std::string name = safe_io::path_text(archive.filename());
    // At most one suffix is cut, in any letter case: "Tools.TAR.GZ" gives "Tools" and "a.zip.zip"
    // gives "a.zip".
    for (std::string_view suffix : {".tar.gz", ".tgz", ".zip"}) {
        if (ends_with_ascii_ci(name, suffix)) {
            name.resize(name.size() - suffix.size());
            break;
        }
    }
    return name;
}

}  // namespace corvexa::skills::install
