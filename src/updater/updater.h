#pragma once

// The self-update service: asks the configured endpoint for the release manifest, downloads a
// newer release with progress events, checks its minisign signature against the configured key
// and installs it by replacing the executable. A release whose signature is missing, malformed,
// made with another key or not matching the bytes is never installed, and the executable is then
// left untouched. Restarting into the new program is the caller's step (os::relaunch after
// the application's quit path).
//
// Thread-safe; check and download block on the network and belong on the blocking pool. One
// download runs at a time. Progress callbacks run on the downloading thread, outside any lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "updater/http.h"
#include "updater/manifest.h"

namespace corvexa::updater {

// The update section of the application's configuration.
struct FeedSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
};

struct UpdaterOptions {
    FeedSettings feed;
    std::string current_version;
    std::filesystem::path executable;  // the file an install replaces
    LoopbackHttp loopback_http = LoopbackHttp::Refuse;
    std::string user_agent;
};

struct DownloadEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    std::optional<std::uint64_t> content_length;  // Started: none when the server announced no size
    std::uint64_t chunk_length = 0;               // Progress
};

// {"event": "Started", "data": {"contentLength": N or null}}, {"event": "Progress", "data":
// {"chunkLength": N}}, {"event": "Finished"}: the form the page's updater module reads.
nlohmann::ordered_json to_json(const DownloadEvent& event);

using EventSink = std::function<void(const DownloadEvent&)>;

struct ReleaseHandle {
    std::uint64_t rid = 0;  // names the release in later download and install calls
    Release release;
};

// {"rid", "currentVersion", "version", "date", "body", "rawJson"}; date and body are null when
// the manifest has none.
nlohmann::ordered_json to_json(const ReleaseHandle& handle);

class Updater {
public:
    static std::shared_ptr<Updater> create(UpdaterOptions options);

    // None when the feed offers nothing newer than the running version.
    [[nodiscard]] Result<std::optional<ReleaseHandle>> check();
    // Started, Progress… and, once the signature holds, Finished; the verified bytes are kept
    // for install.
    [[nodiscard]] Result<void> download(std::uint64_t rid, const EventSink& on_event);
    [[nodiscard]] Result<void> install(std::uint64_t rid);
    [[nodiscard]] Result<void> download_and_install(std::uint64_t rid, const EventSink& on_event);

    const std::filesystem::path& executable() const { return m_options.executable; }

private:
    explicit Updater(UpdaterOptions options) : m_options(std::move(options)) {}

    struct Entry {
        Release release;
        std::optional<std::vector<std::uint8_t>> verified;
    };

    Result<std::vector<std::uint8_t>> fetch_verified(const Release& release, const EventSink& on_event);
    HttpOptions http_options() const;

    const UpdaterOptions m_options;
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, Entry> m_releases;  // guarded; the newest few checks only
    std::uint64_t m_next_rid = 1;               // guarded
    bool m_busy = false;                        // guarded: a download or install runs
};

}  // namespace corvexa::updater
