/*
 * Runs an update from the check to the installed program. check asks the endpoints for a newer
 * release and files it under a numeric rid; download fetches and verifies the bytes for that rid,
 * and install writes them over the executable. The bytes wait in memory between the last two
 * steps. m_mutex guards the release table, the rid counter and m_busy, and is not held during
 * network or disk work; m_busy keeps downloads and installs from overlapping.
 */
#include "updater/updater.h"

#include <fmt/format.h>

#include "updater/install.h"
#include "updater/minisign.h"

namespace corvexa::updater {
namespace {

using json = nlohmann::ordered_json;

// Each check that finds a release makes a handle; only the latest few can still be downloaded.
constexpr std::size_t kept_releases = 8;

// An absent text becomes an explicit null, so the key is present in the JSON either way.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

json to_json(const DownloadEvent& event) {
    switch (event.kind) {
    case DownloadEvent::Kind::Started:
        return {{"event", "Started"},
                {"data", {{"contentLength", event.content_length ? json(*event.content_length) : json(nullptr)}}}};
    case DownloadEvent::Kind::Progress:
        // The length is that of this chunk alone, so a receiver has to add the values up to show
        // progress.
        return {{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case DownloadEvent::Kind::Finished:
        break;
    }
    // The double braces make an object with one member; a single pair would make a two-element
    // array.
    return {{"event", "Finished"}};
}

json to_json(const ReleaseHandle& handle) {
    const Release& release = handle.release;
    return {{"rid", handle.rid},
            {"currentVersion", release.current_version},
            {"version", release.version},
            {"date", optional_text(release.date)},
            {"body", optional_text(release.notes)},
            {"rawJson", release.raw}};
}

std::shared_ptr<Updater> Updater::create(UpdaterOptions options) {
    return std::shared_ptr<Updater>(new Updater(std::move(options)));
}

// Used for manifests and downloads alike. Timeouts and the size limit keep the defaults of
// HttpOptions.
HttpOptions Updater::http_options() const {
    HttpOptions options;
    options.loopback_http = m_options.loopback_http;
    options.user_agent = m_options.user_agent;
    return options;
}

Result<std::optional<ReleaseHandle>> Updater::check() {
    auto current = parse_release_version(m_options.current_version);
    if (!current) return fail(fmt::format("Update check failed: the running {}", current.error()));
    if (m_options.feed.endpoints.empty()) return fail("Update check failed: no update endpoint is configured");

    // Overwritten by each failing endpoint, so the final message names only the last one tried.
    std::string last_error;
    // Endpoints are tried in order, and the first usable answer decides, even if it says that
    // nothing is newer. Transport errors, other statuses and bad manifests move on to the next.
    for (const auto& endpoint : m_options.feed.endpoints) {
        std::string url = expand_endpoint(endpoint, m_options.current_version);
        auto response = http_get(url, http_options());
        if (!response) {
            last_error = fmt::format("{}: {}", url, response.error());
            continue;
        }
        // 204 is how a dynamic feed says that nothing newer exists.
        if (response->status == 204) return std::optional<ReleaseHandle>{};
        if (response->status < 200 || response->status >= 300) {
            last_error = fmt::format("{}: HTTP status {}", url, response->status);
            continue;
        }
        auto release = parse_manifest(response->body, *current, platform_target());
        if (!release) {
            last_error = fmt::format("{}: {}", url, release.error());
            continue;
        }
        if (!*release) return std::optional<ReleaseHandle>{};

        // Taken only now, after the request, so a slow server does not block other calls.
        std::lock_guard lock(m_mutex);
        ReleaseHandle handle{m_next_rid++, std::move(**release)};
        // The table gets its own copy with no verified bytes yet, and the caller's handle keeps
        // the other.
        m_releases[handle.rid] = Entry{handle.release, std::nullopt};
        while (m_releases.size() > kept_releases) m_releases.erase(m_releases.begin());
        return std::optional<ReleaseHandle>(std::move(handle));
    }
    return fail(fmt::format("Update check failed: {}", last_error));
}

Result<std::vector<std::uint8_t>> Updater::fetch_verified(const Release& release, const EventSink& on_event) {
    // Everything needed to judge the download is checked before a byte of it is fetched.
    if (!release.signature) return fail("Update refused: the release carries no signature");
    auto key = minisign::parse_public_key(m_options.feed.pubkey);
    if (!key) return fail(fmt::format("Update refused: the configured update key is unusable: {}", key.error()));
    auto signature = minisign::parse_signature(*release.signature);
    if (!signature) return fail(fmt::format("Update refused: {}", signature.error()));

    std::vector<std::uint8_t> bytes;
    bool started = false;
    // Started waits for the first chunk because the content length arrives with it. The sink
    // always returns true, so it never aborts a transfer.
    auto sink = [&](std::string_view chunk, std::optional<std::uint64_t> content_length) {
        if (!started) {
            started = true;
            if (on_event) on_event({DownloadEvent::Kind::Started, content_length, 0});
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        if (on_event) on_event({DownloadEvent::Kind::Progress, std::nullopt, chunk.size()});
        return true;
    };
    auto response = http_get(release.url, http_options(), sink);
    if (!response) return fail(fmt::format("Update download failed: {}: {}", release.url, response.error()));
    if (response->status < 200 || response->status >= 300)
        return fail(fmt::format("Update download failed: {}: HTTP status {}", release.url, response->status));
    // A response without a body never reached the sink, so Started is sent here, before the empty
    // file is refused.
    if (!started && on_event) on_event({DownloadEvent::Kind::Started, std::nullopt, 0});
    if (bytes.empty()) return fail("Update refused: the downloaded file is empty");

    if (auto verified = minisign::verify(*key, *signature, bytes); !verified)
        return fail(fmt::format("Update refused: signature check failed: {}", verified.error()));
    // Sent only after verification, so a receiver that saw Started may get an error instead of
    // Finished.
    if (on_event) on_event({DownloadEvent::Kind::Finished, std::nullopt, 0});
    return bytes;
}

Result<void> Updater::download(std::uint64_t rid, const EventSink& on_event) {
    Release release;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_releases.find(rid);
        if (it == m_releases.end()) return fail("Update failed: the release is no longer known; check again");
        // Tested and set under one lock, so two callers cannot both start.
        if (m_busy) return fail("Update failed: another update download is running");
        m_busy = true;
        // A copy is needed because check may drop this entry from the table while the download
        // runs without the lock.
        release = it->second.release;
    }
    auto bytes = fetch_verified(release, on_event);
    std::lock_guard lock(m_mutex);
    // Cleared before the result is looked at, so a failed download does not block the next
    // attempt.
    m_busy = false;
    if (!bytes) return fail(bytes.error());
    // Looked up again, since the earlier iterator may no longer be valid. If the entry is gone,
    // the bytes are dropped.
    if (auto it = m_releases.find(rid); it != m_releases.end()) it->second.verified = std::move(*bytes);
    return {};
}

Result<void> Updater::install(std::uint64_t rid) {
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_releases.find(rid);
        if (it == m_releases.end() || !it->second.verified)
            return fail("Update failed: the release has not been downloaded");
        // Tested before the bytes are taken, so a refusal here leaves them in place for a later
        // call.
        if (m_busy) return fail("Update failed: another update download is running");
        m_busy = true;
        bytes = std::move(*it->second.verified);
        // A moved-from optional still counts as filled, so it is reset. Verified bytes serve one
        // attempt, and a failed install needs a new download.
        it->second.verified.reset();
    }
    auto installed = replace_executable(m_options.executable, bytes);
    std::lock_guard lock(m_mutex);
    m_busy = false;
    return installed;
}

Result<void> Updater::download_and_install(std::uint64_t rid, const EventSink& on_event) {
    // m_busy is free for a moment between the two steps. If another caller takes it then, install
    // fails with the busy message and the verified bytes stay stored.
    if (auto downloaded = download(rid, on_event); !downloaded) return downloaded;
    return install(rid);
}

}  // namespace corvexa::updater
