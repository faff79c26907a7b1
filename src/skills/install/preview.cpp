/*
 * Works out which skills an install source offers. A local folder is walked in place, an archive
 * is unpacked into a TempDir and walked there, and a GitHub source is judged by the file listing
 * of its resolved commit, so its candidates carry no description. The three branches fill one
 * candidate list, so the warning for an empty result and the cap treat them alike. A failed unpack
 * or GitHub call ends the preview with an error, while finding no skill is only a warning.
 */
#include "skills/install/preview.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "model/decode.h"
#include "skills/install/extract.h"
#include "skills/install/leftovers.h"
#include "skills/safe_io.h"

namespace corvexa::skills::install {

namespace fs = std::filesystem;
using model::Json;

SkillResult<TempDir> TempDir::create() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) return std::unexpected(SkillError::io("cannot create a temp dir", error.value()));
    // mkdtemp writes the real name over the X's in this buffer, so it must be a writable string,
    // and it is read again afterwards.
    std::string pattern = (base / unpack_folder_pattern()).string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(SkillError::io("cannot create a temp dir", errno));
    return TempDir(fs::path(pattern));
}

// A moved-from object has an empty path, so only the last owner deletes the folder. Errors are
// swallowed because a destructor must not throw.
TempDir::~TempDir() {
    if (m_path.empty()) return;
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

Json to_json(const InstallCandidate& candidate) {
    Json out = Json::object();
    out["name"] = candidate.name;
    out["path"] = candidate.path;
    if (candidate.description) out["description"] = *candidate.description;
    return out;
}

Json to_json(const InstallPreview& preview) {
    Json out = Json::object();
    out["source"] = model::encode(preview.source);
    if (preview.resolved_ref) out["resolvedRef"] = to_json(*preview.resolved_ref);
    Json candidates = Json::array();
    for (const auto& candidate : preview.candidates) candidates.push_back(to_json(candidate));
    out["candidates"] = std::move(candidates);
    out["warnings"] = preview.warnings;
    return out;
}

// The filter has to run before the nesting rules. With SKILL.md and a/b/SKILL.md in the tree and
// sub-path "a/b", reducing the whole list first would leave just ".", which the filter would then
// drop.
std::vector<std::string> tree_candidates(const GitHubTree& tree, const std::optional<std::string>& sub_path) {
    std::string_view sub = sub_path ? std::string_view(*sub_path) : std::string_view();
    while (sub.starts_with('/')) sub.remove_prefix(1);
    while (sub.ends_with('/')) sub.remove_suffix(1);
    if (sub == ".") sub = {};
    std::vector<std::string> files;
    for (const auto& entry : tree.entries) {
        if (entry.kind == TreeEntryKind::Blob) files.push_back(entry.path);
    }
    // The candidate folders of the files, then the sub-path filter, then the "." and nesting rules.
    std::vector<std::string> folders;
    for (const std::string& file : files) {
        // One file at a time, so that candidate_paths cannot drop a folder because of another one
        // yet.
        auto one = candidate_paths({file});
        if (!one.empty()) folders.push_back(one.front());
    }
    if (!sub.empty()) {
        std::erase_if(folders, [sub](const std::string& path) {
            // The '/' test keeps "tools" from also matching "tools-old/x".
            return !(path == sub || (path.size() > sub.size() && path.starts_with(sub) && path[sub.size()] == '/'));
        });
    }
    // Turned back into SKILL.md paths so that candidate_paths can sort, deduplicate and drop
    // nested folders among those left.
    std::vector<std::string> as_skill_md;
    as_skill_md.reserve(folders.size());
    for (const auto& folder : folders) as_skill_md.push_back(folder == "." ? "SKILL.md" : folder + "/SKILL.md");
    return candidate_paths(as_skill_md);
}

namespace {

std::vector<InstallCandidate> local_candidates(const fs::path& folder, const std::string& fallback) {
    std::vector<InstallCandidate> out;
    for (const std::string& path : discover(folder)) {
        fs::path dir = path == "." ? folder : folder / path;
        out.push_back({skill_dir_name(path, fallback), path, read_description(dir)});
    }
    return out;
}

std::string folder_fallback(const fs::path& folder) {
    fs::path name = folder.filename();
    // A path that ends in a slash, or the root itself, has an empty file name.
    return name.empty() ? "skill" : safe_io::path_text(name);
}

}  // namespace

SkillResult<InstallPreview> preview(const InstallSource& source, GitHubApi& github) {
    InstallPreview out{source, std::nullopt, {}, {}};
    bool github_with_path = false;
    if (const auto* local = std::get_if<LocalDirSource>(&source)) {
        fs::path folder(local->path);
        out.candidates = local_candidates(folder, folder_fallback(folder));
    } else if (const auto* archive = std::get_if<ArchiveSource>(&source)) {
        // The folder lives until this branch ends, so names and descriptions must be read from it
        // before then.
        auto temp = TempDir::create();
        if (!temp) return std::unexpected(temp.error());
        if (auto unpacked = extract_archive(fs::path(archive->path), temp->path(), std::nullopt); !unpacked) {
            return std::unexpected(unpacked.error());
        }
        out.candidates = local_candidates(temp->path(), archive_skill_name(fs::path(archive->path)));
    } else {
        const auto& gh = std::get<GitHubSource>(source);
        auto resolved = github.resolve_ref(gh.owner, gh.repo, gh.ref);
        if (!resolved) return std::unexpected(resolved.error());
        // Listed by commit, not by branch name, so the candidates belong to the ref reported in
        // the result.
        auto tree = github.tree(gh.owner, gh.repo, resolved->sha);
        if (!tree) return std::unexpected(tree.error());
        out.resolved_ref = *resolved;
        for (const std::string& path : tree_candidates(*tree, gh.path)) {
            out.candidates.push_back({skill_dir_name(path, gh.repo), path, std::nullopt});
        }
        if (tree->truncated) {
            out.warnings.push_back("GitHub cut this repository's file listing short; some skills may be missing");
        }
        github_with_path = gh.path.has_value();
    }
    if (out.candidates.empty()) {
        // The flag is set only in the GitHub branch and only with a path present, so both the
        // std::get and the dereference below hold.
        if (github_with_path) {
            out.warnings.push_back(fmt::format("no SKILL.md found under '{}'", *std::get<GitHubSource>(source).path));
        } else {
            out.warnings.push_back("no SKILL.md found in this source");
        }
    }
    if (out.candidates.size() > kMaxPreviewCandidates) {
        // Written before the resize, since it reports the full count: 250 found gives "250 skills
        // found; showing the first 200".
        out.warnings.push_back(
            fmt::format("{} skills found; showing the first {}", out.candidates.size(), kMaxPreviewCandidates));
        out.candidates.resize(kMaxPreviewCandidates);
    }
    return out;
}

}  // namespace corvexa::skills::install
