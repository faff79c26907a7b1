/*
 * Copies chosen skill folders from a local directory, an archive or a GitHub repository into
 * chosen skill roots and returns one outcome per candidate and root. The entry point checks the
 * request, sweeps leftovers of dead processes, fetches the source once, then runs each pair
 * through the same steps: validate the path and name, resolve conflicts, copy into a hidden
 * staging folder, rename into place. The fetched source owns the temporary folder the pairs read
 * from, so it has to outlive the loop. Staging names carry the process id, which ties this code to
 * the name parser of the leftover sweep.
 */
#include "skills/install/install.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "common/time.h"
#include "common/utf8.h"
#include "os/trash.h"
#include "skills/fs_ops.h"
#include "skills/install/extract.h"
#include "skills/install/leftovers.h"
#include "skills/install/preview.h"
#include "skills/safe_io.h"
#include "skills/store.h"

namespace corvexa::skills::install {

namespace fs = std::filesystem;
using model::Json;
using enum SkillErrorKind;

namespace {

// Atomic, so installs running at the same time in one process draw different numbers. It starts at
// 0 in each process; the process id in the name keeps processes apart.
std::atomic<std::uint64_t> g_staging_counter{0};

// What the pairs read from. For an archive or GitHub source, `root` is the path of `temp_dir`, so
// the two must be kept together; a local source leaves `temp_dir` empty. `resolved` and
// `tree_shas` are filled for GitHub alone.
struct FetchedSource {
    fs::path root;
    std::optional<ResolvedRef> resolved;
    std::optional<TempDir> temp_dir;
    std::map<std::string, std::string> tree_shas;
};

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Follows links, so a link whose target is missing counts as absent here. The error code overload
// keeps a failing lookup from throwing.
bool exists_followed(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::status(path, error));
}

// Returns early for a local folder, which is used in place without a copy. The other two kinds
// unpack just the `selected` paths, so the result is good for those candidates and not for the
// source as a whole.
SkillResult<FetchedSource> fetch(const InstallSource& source, const std::vector<std::string>& selected,
                                 GitHubApi& github) {
    FetchedSource out;
    if (const auto* local = std::get_if<LocalDirSource>(&source)) {
        out.root = fs::path(local->path);
        return out;
    }
    if (const auto* archive = std::get_if<ArchiveSource>(&source)) {
        auto temp = TempDir::create();
        if (!temp) return std::unexpected(temp.error());
        if (auto unpacked = extract_archive(fs::path(archive->path), temp->path(), selected); !unpacked) {
            return std::unexpected(unpacked.error());
        }
        // The path is read before the next line moves the holder away.
        out.root = temp->path();
        out.temp_dir.emplace(std::move(*temp));
        return out;
    }
    const auto& gh = std::get<GitHubSource>(source);
    auto resolved = github.resolve_ref(gh.owner, gh.repo, gh.ref);
    if (!resolved) return std::unexpected(resolved.error());
    // The tree and the tarball are both asked for by the resolved commit sha, not by the ref, so
    // they describe the same commit even if a branch moves between the two requests.
    auto tree = github.tree(gh.owner, gh.repo, resolved->sha);
    if (!tree) return std::unexpected(tree.error());
    for (const auto& entry : tree->entries) {
        // Folders alone are kept, keyed by their path in the repository, the same form a candidate
        // path has when its sha is looked up for the provenance record.
        if (entry.kind == TreeEntryKind::Tree) out.tree_shas[entry.path] = entry.sha;
    }
    auto tarball = github.download_tarball(gh.owner, gh.repo, resolved->sha);
    if (!tarball) return std::unexpected(tarball.error());
    auto temp = TempDir::create();
    if (!temp) return std::unexpected(temp.error());
    if (auto unpacked = extract_tar_gz(*tarball, temp->path(), selected, 1); !unpacked) {
        return std::unexpected(unpacked.error());
    }
    out.root = temp->path();
    out.temp_dir.emplace(std::move(*temp));
    out.resolved = std::move(*resolved);
    return out;
}

std::string fallback_name(const InstallSource& source) {
    if (const auto* gh = std::get_if<GitHubSource>(&source)) return gh->repo;
    if (const auto* archive = std::get_if<ArchiveSource>(&source)) return archive_skill_name(fs::path(archive->path));
    // The last piece is empty when the path ends in a slash: "/srv/notes" gives "notes", while
    // "/srv/notes/" gives "skill".
    fs::path name = fs::path(std::get<LocalDirSource>(source).path).filename();
    return name.empty() ? "skill" : safe_io::path_text(name);
}

// "." or relative "/"-separated pieces with nothing that leaves the folder.
bool is_plain_relative(std::string_view path) {
    // Accepted here as the whole path alone; as a piece of a longer path, "." is refused below.
    if (path == ".") return true;
    if (path.empty() || path.starts_with('/') || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    // The bound includes the end of the text so that a trailing slash is caught: for "a/", the
    // second round starts at 2, equal to the size, and finds an empty piece. For "a/b", start goes
    // 0, 2, 4 and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        start = end + 1;
    }
    return true;
}

// The form of a folder name that ignores letter case and Unicode normalisation (NFC, case folded,
// NFC again): "Evil" and "EVIL", or "café" composed and decomposed, come out the same. Text that is
// not UTF-8 keeps its bytes, with ASCII letters lowered.
std::string folded_name(std::string_view name) {
    const auto ascii_lowered = [&] {
        std::string out(name);
        for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
        return out;
    };
    // Returns null when the bytes are not valid UTF-8, which leads to the ASCII fallback. Each
    // GLib result is a new allocation and is freed as soon as the next step has used it.
    gchar* composed = g_utf8_normalize(name.data(), static_cast<gssize>(name.size()), G_NORMALIZE_NFC);
    if (!composed) return ascii_lowered();
    gchar* folded = g_utf8_casefold(composed, -1);
    g_free(composed);
    // Case folding can leave text that is no longer composed, so without this second pass two
    // equal names could still differ in bytes.
    gchar* again = g_utf8_normalize(folded, -1, G_NORMALIZE_NFC);
    g_free(folded);
    if (!again) return ascii_lowered();
    std::string out(again);
    g_free(again);
    return out;
}

// An entry of `root_dir` other than `name` itself whose name differs from it only by letter case or
// normalisation.
std::optional<fs::path> clashing_entry(const fs::path& root_dir, const std::string& name) {
    const std::string folded = folded_name(name);
    std::error_code error;
    // A root that cannot be listed sets the error, the loop does not run, and the answer is that
    // nothing clashes.
    fs::directory_iterator it(root_dir, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string entry = it->path().filename().native();
        // The exact name is passed over since the caller has already looked for it: with `name`
        // "evil", an entry "evil" is skipped and "Evil" is returned.
        if (entry != name && folded_name(entry) == folded) return it->path();
    }
    return std::nullopt;
}

// The entry that installing under `name` would stand beside as the same skill: the name itself, or
// one that differs from it only by letter case or normalisation.
std::optional<fs::path> existing_skill(const fs::path& root_dir, const std::string& name) {
    // An exact match wins over a mere look-alike, so when both "evil" and "Evil" exist, installing
    // "evil" concerns "evil".
    if (exists_followed(root_dir / name)) return root_dir / name;
    return clashing_entry(root_dir, name);
}

// Runs on the final folder name, whether it came from the options or from the candidate path,
// before it is joined to a root.
SkillResult<void> check_folder_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        return skill_fail(Invalid, fmt::format("'{}' is not a usable skill name", name));
    }
    if (name.size() > 64) return skill_fail(Invalid, fmt::format("'{}' is longer than 64 characters", name));
    // The length 4 is given explicitly because the set contains a NUL; built from the bare
    // literal, the view would end before it and NUL would not be looked for.
    if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
        return skill_fail(Invalid, fmt::format("'{}' contains a path separator", name));
    }
    if (common::has_control_character(name)) {
        return skill_fail(Invalid, fmt::format("'{}' contains a control character", common::escaped_controls(name)));
    }
    // This also keeps installed skills apart from the staging folders, whose names start with a
    // dot and which the sweep may delete.
    if (name.starts_with('.')) {
        return skill_fail(Invalid, fmt::format("'{}' starts with a dot — agents skip dot-entries", name));
    }
    if (safe_io::is_reserved_device_name(name)) {
        return skill_fail(Invalid, fmt::format("'{}' is a reserved device name", name));
    }
    return {};
}

// Builds the text stored as a skill's origin. For GitHub, candidate "skills/pdf" of o/r at ref
// main gives "github:o/r/skills/pdf@main", and candidate "." gives "github:o/r@main".
std::string provenance_source(const InstallSource& source, const FetchedSource& fetched, const std::string& candidate) {
    if (const auto* gh = std::get_if<GitHubSource>(&source)) {
        std::string text = fmt::format("github:{}/{}", gh->owner, gh->repo);
        if (candidate != ".") text += "/" + candidate;
        // Relies on `fetch` having set `resolved`, which it does on every successful GitHub fetch.
        return text + "@" + fetched.resolved->ref_name;
    }
    if (const auto* archive = std::get_if<ArchiveSource>(&source)) return "zip:" + archive->path;
    fs::path folder(std::get<LocalDirSource>(source).path);
    return "local:" + safe_io::path_text(candidate == "." ? folder : folder / candidate);
}

// The result of a pair that succeeded; `touched` is true when an existing folder was replaced. A
// failed pair returns an error instead, which is why `install_pair` also reports through a
// reference parameter.
struct PairResult {
    fs::path destination;
    bool touched = false;
};

// Steps for one candidate in one root; the existing folder is never left without a copy in place.
SkillResult<PairResult> install_pair(const fs::path& candidate_dir, const std::string& candidate_path,
                                     const std::string& folder_name, const SkillRoot& root, ConflictPolicy policy,
                                     const InstallContext& context, const fs::path& source_root, bool& touched) {
    std::error_code error;
    // The text check comes first and short-circuits, so a path that is not plain is refused before
    // the disk is looked at.
    if (!is_plain_relative(candidate_path) || !fs::is_directory(candidate_dir, error)) {
        // A well-formed path with no folder behind it is NotFound; a malformed one, such as
        // "../x", is Invalid.
        return skill_fail(candidate_path == "." || is_plain_relative(candidate_path) ? NotFound : Invalid,
                          fmt::format("'{}' is not in this source", candidate_path));
    }
    {
        // The text check cannot see links. A candidate "skills/x" that is a link to a folder
        // outside the source passes it, and is refused here because its real location is not under
        // the real source root.
        fs::path real_root = safe_io::canonical_or_self(source_root);
        fs::path real_candidate = safe_io::canonical_or_self(candidate_dir);
        if (!safe_io::path_within(real_candidate, real_root)) {
            return skill_fail(Invalid, fmt::format("'{}' is not in this source", candidate_path));
        }
    }
    // The SKILL.md itself must be a file, not a link: the copy passes over links, so a linked one
    // would install a skill without it (and, with overwrite, trash the one it replaced).
    if (fs::symlink_status(candidate_dir / "SKILL.md", error).type() != fs::file_type::regular) {
        return skill_fail(Invalid, fmt::format("'{}' has no SKILL.md", candidate_path));
    }
    if (auto checked = check_folder_name(folder_name); !checked) return std::unexpected(checked.error());
    const fs::path root_dir(root.path);
    // An existing root is no error for this call, so a first install creates the folder and later
    // ones pass through.
    fs::create_directories(root_dir, error);
    if (error) return std::unexpected(SkillError::io(fmt::format("cannot create {}", root.path), error.value()));

    fs::path destination = root_dir / folder_name;
    // The folder the new copy replaces under overwrite (its name may differ from the new one's by
    // letter case or normalisation).
    fs::path old = destination;
    bool replacing = false;
    if (auto existing = existing_skill(root_dir, folder_name)) {
        // Skipping is reported as an Exists error, so the pair's outcome has `ok` false and names
        // the entry that was found.
        if (policy == ConflictPolicy::Skip) {
            return skill_fail(Exists, fmt::format("{} already exists — skipped", safe_io::path_text(*existing)));
        }
        if (policy == ConflictPolicy::Overwrite) {
            replacing = true;
            old = *existing;
        } else {
            bool found = false;
            // Tries "-2" to "-50" and takes the first free name: with "pdf" and "pdf-2" present,
            // the copy becomes "pdf-3". Each try uses the same look-alike test, so an entry
            // "PDF-2" also blocks "pdf-2".
            for (int n = 2; n <= 50; ++n) {
                const std::string next_name = fmt::format("{}-{}", folder_name, n);
                fs::path next = root_dir / next_name;
                if (!existing_skill(root_dir, next_name)) {
                    destination = next;
                    found = true;
                    break;
                }
            }
            if (!found) {
                return skill_fail(Exists, fmt::format("{} and every {}-N up to {} exist", folder_name, folder_name, 50));
            }
        }
    }

    const std::string staging_name = next_staging_name();
    // Staging lies inside the root so that the final step is a rename within one folder, and a
    // half-finished copy never shows under the skill's name.
    const fs::path staging = root_dir / staging_name;
    // A process with a reused id can arrive at a name an earlier one left behind. The link itself
    // is examined, so a dangling link is cleared as well.
    if (fs::symlink_status(staging, error).type() != fs::file_type::not_found) remove_quietly(staging);
    CopyCounters counters;
    if (auto copied = copy_tree(candidate_dir, staging, CopyLimits{}, counters); !copied) {
        remove_quietly(staging);
        return std::unexpected(copied.error());
    }

    const std::string shown = safe_io::path_text(destination);
    if (!replacing) {
        // The conflict check may be out of date by now. If something has appeared at the
        // destination, the rename fails and the staging copy is discarded, leaving the newcomer
        // alone.
        if (int failure = fs_ops::rename_no_replace(staging, destination); failure != 0) {
            remove_quietly(staging);
            return std::unexpected(SkillError::io(fmt::format("cannot move the new skill into {}", shown), failure));
        }
        return PairResult{destination, false};
    }

    // Overwrite: old aside, new in, old to the trash; every failure puts the old folder back. The old
    // folder waits under its own name inside a hidden folder, so the trash shows it by that name.
    const std::string old_shown = safe_io::path_text(old);
    // The "-old" suffix is one the sweep recognises. If the process dies from here on, a later
    // sweep finds the folder and settles what is in it.
    const fs::path aside_dir = root_dir / (staging_name + "-old");
    // The old folder's own name is kept because the sweep uses it to work out where in the root
    // the folder belongs.
    const fs::path aside = aside_dir / old.filename();
    fs::create_directory(aside_dir, error);
    if (error) {
        remove_quietly(staging);
        return std::unexpected(SkillError::io(fmt::format("cannot move {} to the trash", old_shown), error.value()));
    }
    // Must come before the new copy moves in, as `destination` is usually this very path and the
    // rename refuses an occupied one.
    if (int failure = fs_ops::rename_no_replace(old, aside); failure != 0) {
        remove_quietly(staging);
        remove_quietly(aside_dir);
        return std::unexpected(SkillError::io(fmt::format("cannot move {} to the trash", old_shown), failure));
    }
    if (int failure = fs_ops::rename_no_replace(staging, destination); failure != 0) {
        remove_quietly(staging);
        // `touched` becomes true only if putting the old folder back fails. In that case
        // `aside_dir` is kept, since it holds the old copy.
        touched = fs_ops::rename_no_replace(aside, old) != 0;
        if (!touched) remove_quietly(aside_dir);
        return std::unexpected(SkillError::io(fmt::format("cannot move the new skill into {}", shown), failure));
    }
    if (auto trashed = context.trash(aside); !trashed) {
        // Take the new copy out again and put the old one back where it was.
        const fs::path back_out = root_dir / (staging_name + "-new");
        // The order matters: the new copy has to leave the destination before the old one can
        // return, and the second rename is not tried if the first fails.
        bool restored = fs_ops::rename_no_replace(destination, back_out) == 0 &&
                        fs_ops::rename_no_replace(aside, old) == 0;
        remove_quietly(back_out);
        if (restored) remove_quietly(aside_dir);
        SkillError err = trashed.error();
        // The trash was given the hidden waiting path, so its message may name that. It is
        // replaced by the path the user knows.
        if (auto at = err.message.find(safe_io::path_text(aside)); err.kind == Io && at != std::string::npos) {
            err.message.replace(at, safe_io::path_text(aside).size(), old_shown);
        }
        touched = !restored;
        return std::unexpected(err);
    }
    ::rmdir(aside_dir.c_str());
    return PairResult{destination, true};
}

}  // namespace

// Wraps a failure as Io with the path in its text, the form `install_pair` looks for when it swaps
// the hidden path for the visible one.
SkillResult<void> system_trash(const fs::path& path) {
    auto moved = os::move_to_trash(path);
    if (!moved) {
        return skill_fail(Io, fmt::format("cannot move {} to the trash: {}", safe_io::path_text(path), moved.error()));
    }
    return {};
}

std::string next_staging_name() {
    // The sweep parses this exact shape, for example ".corvexa-install-4711-0", to find the owning
    // process. A change here has to be made in the leftover parser too.
    return fmt::format(".corvexa-install-{}-{}", ::getpid(), g_staging_counter.fetch_add(1));
}

// Empty optionals leave their key out instead of writing null. `destination_touched` is not
// written.
Json to_json(const InstallOutcome& outcome) {
    Json out = Json::object();
    out["candidatePath"] = outcome.candidate_path;
    out["rootId"] = outcome.root_id;
    out["ok"] = outcome.ok;
    if (outcome.path) out["path"] = *outcome.path;
    if (outcome.install) out["install"] = to_json(*outcome.install);
    if (outcome.error) out["error"] = *outcome.error;
    return out;
}

SkillResult<std::vector<InstallOutcome>> install(const InstallSource& source,
                                                const std::vector<std::string>& selected_paths,
                                                const std::vector<std::string>& root_ids, ConflictPolicy policy,
                                                const InstallContext& context, SkillStore* store,
                                                const InstallOptions& options) {
    if (selected_paths.empty()) return skill_fail(Invalid, "select at least one skill to install");
    if (root_ids.empty()) return skill_fail(Invalid, "select at least one target folder");
    // Pointers into `context.roots`, valid as long as that vector is not changed during the call.
    // All ids are checked before anything is swept or fetched, so a bad request has no effect on
    // disk.
    std::vector<const SkillRoot*> roots;
    for (const auto& id : root_ids) {
        auto found = std::ranges::find(context.roots, id, &SkillRoot::id);
        if (found == context.roots.end()) return skill_fail(NotFound, fmt::format("unknown root {}", id));
        if (!found->writable || !found->install_target) {
            return skill_fail(NotWritable, fmt::format("{} is not an install target", found->label));
        }
        roots.push_back(&*found);
    }
    // What killed installs left in these roots and in the temporary directory goes first.
    sweep_temp_leftovers();
    // Has to run before the pairs look for conflicts: it may move a replaced folder back into the
    // root, and that folder then counts as existing.
    for (const SkillRoot* root : roots) sweep_root_leftovers(fs::path(root->path), context.trash);
    auto fetched = fetch(source, selected_paths, context.github);
    if (!fetched) return std::unexpected(fetched.error());
    const std::string fallback = fallback_name(source);

    std::vector<InstallOutcome> outcomes;
    for (const std::string& candidate : selected_paths) {
        // Joining an absolute candidate would yield the candidate itself, dropping the root.
        // `install_pair` therefore checks the candidate's text before it uses this path.
        const fs::path candidate_dir = candidate == "." ? fetched->root : fetched->root / candidate;
        // A name from the options applies to every candidate of the call, so with two candidates
        // the second meets the folder the first one placed and the policy decides.
        const std::string folder_name = options.dir_name ? *options.dir_name : skill_dir_name(candidate, fallback);
        for (const SkillRoot* root : roots) {
            InstallOutcome outcome{candidate, root->id, false, std::nullopt, std::nullopt, std::nullopt, false};
            bool touched = false;
            auto placed =
                install_pair(candidate_dir, candidate, folder_name, *root, policy, context, fetched->root, touched);
            if (!placed) {
                outcome.destination_touched = touched;
                outcome.error = placed.error().to_message();
                outcomes.push_back(std::move(outcome));
                continue;
            }
            outcome.ok = true;
            outcome.destination_touched = placed->touched;
            outcome.path = safe_io::path_text(placed->destination);
            // Without a store the files are still installed, but no provenance is recorded.
            if (store) {
                store->own_writes().note(placed->destination, MonoClock::now());
                model::SkillProvenance provenance;
                provenance.source = provenance_source(source, *fetched, candidate);
                provenance.installed_at = common::now_rfc3339();
                provenance.updated_at = provenance.installed_at;
                if (fetched->resolved) {
                    provenance.ref = fetched->resolved->ref_name;
                    auto sha = fetched->tree_shas.find(candidate);
                    // A candidate with its own tree entry gets that folder's sha; one without an
                    // entry gets the sha of the whole commit.
                    provenance.tree_sha = sha != fetched->tree_shas.end() ? sha->second : fetched->resolved->sha;
                }
                (void)store->set_provenance(*outcome.path, std::move(provenance));
            }
            outcomes.push_back(std::move(outcome));
        }
    }
    // Done once after all pairs, and also when some failed, since a failed overwrite can have
    // changed a root as well.
    if (store) store->invalidate_listing();
    return outcomes;
}

}  // namespace corvexa::skills::install
