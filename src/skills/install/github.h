#pragma once

// Everything the skills code fetches from GitHub: resolving a branch, tag or commit to a commit sha,
// listing a repository tree, downloading a tarball and reading one file. `GitHubApi` is the
// operation set the install, catalog and update code receives; `GitHubClient` is the blocking
// implementation on libcurl. Each blocking job builds its own client and drops it at the end; a
// client is used by one thread at a time.
//
// Where requests go: the three service addresses are fixed in `GitHubEndpoints`. Only a test build
// (the test host, the tests) hands the client other addresses; nothing in the environment changes
// them. The access token (GITHUB_TOKEN, else GH_TOKEN) travels only in the Authorization header and
// only to those three services: redirects are followed here, one by one (at most 10, http and https
// only), and a hop to any other scheme, host or port is made without the token.
//
// Every answer outside 200-299 becomes a SkillError: 404 not-found, 429 (or 403 with
// "x-ratelimit-remaining: 0") rate-limited, anything else network. Bodies are read up to 64 MiB; a
// tarball above that is refused as archive-rejected. A tree listing that GitHub cut short is
// returned with `truncated` set, never passed off as complete.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/json.h"
#include "skills/error.h"

namespace corvexa::skills::install {

struct GitHubEndpoints {
    std::string api_base = "https://api.github.com";
    std::string tarball_base = "https://codeload.github.com";
    std::string raw_base = "https://raw.githubusercontent.com";
};

struct ResolvedRef {
    std::string sha;
    std::string ref_name;
    bool operator==(const ResolvedRef&) const = default;
};
[[nodiscard]] model::Json to_json(const ResolvedRef& ref);

enum class TreeEntryKind { Blob, Tree, Other };

struct GitHubTreeEntry {
    std::string path;
    std::string sha;
    TreeEntryKind kind = TreeEntryKind::Other;
    bool operator==(const GitHubTreeEntry&) const = default;
};

struct GitHubTree {
    std::string url;  // the listing's address, for messages
    std::vector<GitHubTreeEntry> entries;
    bool truncated = false;
};

class GitHubApi {
public:
    virtual ~GitHubApi() = default;
    [[nodiscard]] virtual SkillResult<ResolvedRef> resolve_ref(const std::string& owner, const std::string& repo,
                                                               const std::optional<std::string>& ref) = 0;
    [[nodiscard]] virtual SkillResult<GitHubTree> tree(const std::string& owner, const std::string& repo,
                                                       const std::string& sha) = 0;
    [[nodiscard]] virtual SkillResult<std::string> download_tarball(const std::string& owner, const std::string& repo,
                                                                    const std::string& sha) = 0;
    [[nodiscard]] virtual SkillResult<std::string> fetch_raw(const std::string& owner, const std::string& repo,
                                                             const std::string& ref, const std::string& path) = 0;
};

// network "{url} tree listing is truncated": for the callers that must not act on a partial listing.
[[nodiscard]] SkillError truncated_tree_error(const GitHubTree& tree);

inline constexpr std::size_t kMaxTarballBytes = 64u << 20;

class GitHubClient final : public GitHubApi {
public:
    [[nodiscard]] static SkillResult<std::unique_ptr<GitHubClient>> create(GitHubEndpoints endpoints = {});
    ~GitHubClient() override;
    GitHubClient(const GitHubClient&) = delete;
    GitHubClient& operator=(const GitHubClient&) = delete;

    SkillResult<ResolvedRef> resolve_ref(const std::string& owner, const std::string& repo,
                                         const std::optional<std::string>& ref) override;
    SkillResult<GitHubTree> tree(const std::string& owner, const std::string& repo, const std::string& sha) override;
    SkillResult<std::string> download_tarball(const std::string& owner, const std::string& repo,
                                              const std::string& sha) override;
    SkillResult<std::string> fetch_raw(const std::string& owner, const std::string& repo, const std::string& ref,
                                       const std::string& path) override;

    [[nodiscard]] bool has_token() const { return m_token.has_value(); }

    struct Response {
        long status = 0;
        std::string content_type;
        std::string body;
        bool body_cut = false;  // more than the cap arrived; the rest was not read
    };
    // One GET with redirects; a status outside 200-299 is already the error.
    [[nodiscard]] SkillResult<Response> get(const std::string& url, const char* accept, std::size_t max_body);
    [[nodiscard]] SkillResult<model::Json> get_json(const std::string& url);

private:
    struct Handle;
    GitHubClient(GitHubEndpoints endpoints, std::optional<std::string> token, std::unique_ptr<Handle> handle);
    [[nodiscard]] bool is_github_origin(const std::string& url) const;

    GitHubEndpoints m_endpoints;
    std::optional<std::string> m_token;
    std::unique_ptr<Handle> m_handle;
};

// The token the environment gives (GITHUB_TOKEN, else GH_TOKEN; trimmed; blank and non-UTF-8 values
// passed over).
[[nodiscard]] std::optional<std::string> token_from_environment();

// The ref as it goes into a commits URL: space, "#" and "?" escaped, everything else unchanged.
[[nodiscard]] std::string escape_ref(std::string_view ref);

}  // namespace corvexa::skills::install
