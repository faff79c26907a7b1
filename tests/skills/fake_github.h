/*
 * Serves one table of repositories over HTTP and computes each sha from that table when asked, so
 * nothing has to be refreshed after a change. Tests change the table through the setters, the
 * server's callback reads it in answer(), and one mutex guards both. answer() tries the overrides
 * first, then cuts the path into pieces and matches them against the routes; what fits none gets
 * 404. The public sha and tarball methods use the same helpers as the routes, so a test can
 * compare a client's result with them.
 */
#pragma once

// A fake GitHub on 127.0.0.1 for the skills tests: repositories are maps of file paths to contents
// on one branch; the fake answers the REST calls the client makes (repository, commits, recursive
// trees) under /api, tarballs of a commit under /codeload (one top folder, as GitHub packs them)
// and single files under /raw. Commit and tree shas are digests of the contents, so a change of a
// file changes its folders' shas and the commit's. Every request is recorded; a test can make a
// path prefix answer a status of its own, or redirect tarballs elsewhere.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "skills/archive_fixtures.h"
#include "support/loopback_http.h"

namespace corvexa::testing {

class FakeGitHub {
public:
    struct Repo {
        std::string default_branch = "main";
        std::map<std::string, std::string> files;  // path -> content
        // Passed on as the flag of the tree answer; the list itself is still sent whole.
        bool truncated = false;
    };
    struct Override {
        int status;
        test_support::HeaderList headers;
    };

    // The callback keeps a pointer to this object, so it must stay where it was built; the mutex
    // member already rules out copies and moves.
    FakeGitHub()
        : m_server([this](const test_support::ReceivedRequest& request) { return answer(request); }) {}

    [[nodiscard]] std::string base() const { return fmt::format("http://127.0.0.1:{}", m_server.port()); }
    [[nodiscard]] std::vector<test_support::ReceivedRequest> requests() const { return m_server.requests(); }

    void set_repo(const std::string& owner_repo, Repo repo) {
        std::lock_guard lock(m_mutex);
        m_repos[owner_repo] = std::move(repo);
    }
    void set_file(const std::string& owner_repo, const std::string& path, const std::string& content) {
        std::lock_guard lock(m_mutex);
        // An unknown repository is created here, with main as its default branch.
        m_repos[owner_repo].files[path] = content;
    }
    // Requests whose target starts with `prefix` get this answer instead.
    void set_override(const std::string& prefix, Override answer) {
        std::lock_guard lock(m_mutex);
        m_overrides[prefix] = std::move(answer);
    }
    void clear_overrides() {
        std::lock_guard lock(m_mutex);
        m_overrides.clear();
    }
    // Tarball requests answer 302 to this base + the same path.
    void redirect_tarballs_to(std::string base) {
        std::lock_guard lock(m_mutex);
        m_tarball_redirect = std::move(base);
    }

    // The digests the fake answers.
    [[nodiscard]] std::string commit_sha(const std::string& owner_repo) const {
        std::lock_guard lock(m_mutex);
        // at() throws std::out_of_range for a repository that was not set.
        return digest_under(m_repos.at(owner_repo), "", "commit");
    }
    [[nodiscard]] std::string tree_sha(const std::string& owner_repo, const std::string& folder) const {
        std::lock_guard lock(m_mutex);
        return digest_under(m_repos.at(owner_repo), folder, "tree");
    }

    // The gzip tar GitHub would serve for the repository as it is now.
    [[nodiscard]] std::string tarball(const std::string& owner_repo) const {
        std::lock_guard lock(m_mutex);
        return tarball_locked(owner_repo);
    }

private:
    // Makes 16 + 16 + 8 = 40 hex digits, as long as a SHA-1, from two running 64-bit values whose
    // unsigned overflow simply wraps. It is repeatable, but no cryptographic hash.
    static std::string hex_digest(const std::string& text) {
        std::uint64_t a = 1469598103934665603ull, b = 1099511628211ull * 7;
        for (unsigned char c : text) {
            a = (a ^ c) * 1099511628211ull;
            b = (b + c) * 6364136223846793005ull + 1442695040888963407ull;
        }
        return fmt::format("{:016x}{:016x}{:08x}", a, b, static_cast<std::uint32_t>(a ^ b));
    }

    // The map is sorted by path, so the order in which files were set does not matter. Full paths
    // go in, so two folders with the same files still differ. An empty folder name takes the whole
    // repository, and the salt keeps its commit and tree shas apart.
    static std::string digest_under(const Repo& repo, const std::string& folder, const std::string& salt) {
        std::string all = salt;
        for (const auto& [path, content] : repo.files) {
            // The added slash keeps folder "a" from taking in "ab/x".
            if (!folder.empty() && !path.starts_with(folder + "/")) continue;
            // The zero bytes mark where path and content end; without them "a" + "bc" and "ab" +
            // "c" would add the same text.
            all += path + '\0' + content + '\0';
        }
        return hex_digest(all);
    }

    // Gives each parent folder once, without a closing slash: "a/b/c.txt" adds "a" and "a/b". The
    // set's order puts a parent before the folders in it.
    static std::set<std::string> folders_of(const Repo& repo) {
        std::set<std::string> folders;
        for (const auto& [path, content] : repo.files) {
            for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                folders.insert(path.substr(0, slash));
            }
        }
        return folders;
    }

    // The caller must hold m_mutex: answer() calls this with the lock taken, and one thread cannot
    // lock a std::mutex twice. For "o/r" the top folder is "r-", seven digits of the commit sha
    // and a slash.
    std::string tarball_locked(const std::string& owner_repo) const {
        const Repo& repo = m_repos.at(owner_repo);
        const std::string top =
            owner_repo.substr(owner_repo.find('/') + 1) + "-" + digest_under(repo, "", "commit").substr(0, 7) + "/";
        std::vector<ArchiveItem> items{folder_item(top)};
        for (const auto& folder : folders_of(repo)) items.push_back(folder_item(top + folder + "/"));
        for (const auto& [path, content] : repo.files) items.push_back(file_item(top + path, content));
        return make_tar_gz(items);
    }

    static test_support::CannedResponse json_answer(const nlohmann::json& value) {
        return {200, "OK", {{"Content-Type", "application/json"}}, value.dump(), 0};
    }
    static test_support::CannedResponse not_found() { return {404, "Not Found", {}, "{\"message\":\"Not Found\"}", 0}; }

    test_support::CannedResponse answer(const test_support::ReceivedRequest& request) {
        std::lock_guard lock(m_mutex);
        // The first match in the map's order wins, so with "/api" and "/api/repos" both set the
        // shorter one answers. The target still has its query here.
        for (const auto& [prefix, canned] : m_overrides) {
            if (request.target.starts_with(prefix)) return {canned.status, "Refused", canned.headers, "{}", 0};
        }
        std::string target = request.target;
        std::string query;
        if (auto q = target.find('?'); q != std::string::npos) {
            query = target.substr(q + 1);
            target.resize(q);
        }
        auto pieces = split(target);
        // /api/repos/{o}/{r}[/commits/{ref...} | /git/trees/{sha}]
        if (pieces.size() >= 4 && pieces[0] == "api" && pieces[1] == "repos") {
            const std::string key = pieces[2] + "/" + pieces[3];
            auto repo = m_repos.find(key);
            if (repo == m_repos.end()) return not_found();
            if (pieces.size() == 4) return json_answer({{"default_branch", repo->second.default_branch}});
            const std::string commit = digest_under(repo->second, "", "commit");
            if (pieces.size() >= 6 && pieces[4] == "commits") {
                // A branch name may hold slashes, so all remaining pieces form the ref. Only the
                // default branch and the current commit are known: once a file's content changes,
                // the earlier sha gets 404.
                std::string ref = join(pieces, 5);
                if (ref != repo->second.default_branch && ref != commit) return not_found();
                return json_answer({{"sha", commit}});
            }
            if (pieces.size() == 7 && pieces[4] == "git" && pieces[5] == "trees") {
                if (pieces[6] != commit) return not_found();
                nlohmann::json tree = nlohmann::json::array();
                for (const auto& folder : folders_of(repo->second)) {
                    tree.push_back({{"path", folder}, {"type", "tree"}, {"sha", digest_under(repo->second, folder, "tree")}});
                }
                for (const auto& [path, content] : repo->second.files) {
                    // A blob's sha depends on the content alone, so equal files share it whatever
                    // their paths.
                    tree.push_back({{"path", path}, {"type", "blob"}, {"sha", hex_digest(content)}});
                }
                return json_answer({{"sha", commit}, {"tree", tree}, {"truncated", repo->second.truncated}});
            }
            return not_found();
        }
        // /codeload/{o}/{r}/tar.gz/{sha}
        if (pieces.size() == 5 && pieces[0] == "codeload" && pieces[3] == "tar.gz") {
            const std::string key = pieces[1] + "/" + pieces[2];
            auto repo = m_repos.find(key);
            if (repo == m_repos.end() || pieces[4] != digest_under(repo->second, "", "commit")) return not_found();
            if (m_tarball_redirect) {
                // Reached only for the current commit; a wrong sha gets 404 before any redirect.
                return {302, "Found", {{"Location", *m_tarball_redirect + request.target}}, "", 0};
            }
            return {200, "OK", {{"Content-Type", "application/x-gzip"}}, tarball_locked(key), 0};
        }
        // /raw/{o}/{r}/{ref}/{path...}
        if (pieces.size() >= 5 && pieces[0] == "raw") {
            // The ref in pieces[3] is not compared: the file is answered as it is now.
            auto repo = m_repos.find(pieces[1] + "/" + pieces[2]);
            if (repo == m_repos.end()) return not_found();
            auto file = repo->second.files.find(join(pieces, 4));
            if (file == repo->second.files.end()) return not_found();
            return {200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, file->second, 0};
        }
        return not_found();
    }

    // Drops the leading slash but keeps empty pieces: "/a/" gives "a" and "". A closing slash
    // therefore changes the count that the routes test.
    static std::vector<std::string> split(const std::string& target) {
        std::vector<std::string> out;
        std::size_t start = target.starts_with('/') ? 1 : 0;
        while (start <= target.size()) {
            std::size_t end = target.find('/', start);
            if (end == std::string::npos) end = target.size();
            out.push_back(target.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    // For /raw/o/r/main/a/b.txt, from = 4 gives "a/b.txt".
    static std::string join(const std::vector<std::string>& pieces, std::size_t from) {
        std::string out;
        for (std::size_t i = from; i < pieces.size(); ++i) out += (i > from ? "/" : "") + pieces[i];
        return out;
    }

    mutable std::mutex m_mutex;
    std::map<std::string, Repo> m_repos;
    std::map<std::string, Override> m_overrides;
    std::optional<std::string> m_tarball_redirect;
    // Declared last, so it is built after the mutex and maps its callback uses and destroyed
    // before them.
    test_support::LoopbackHttpServer m_server;
};

}  // namespace corvexa::testing
