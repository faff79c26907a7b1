#pragma once

// The built front-end, embedded in the executable: every file of the built folder, Brotli-compressed,
// keyed by its path ("/index.html", "/assets/index-<hash>.js"), found through a perfect-hash index
// built at build time, plus the content hashes of every script file. The data is read-only and never
// copied; each request decompresses its entry anew.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvexa::config {

struct AssetEntry {
    std::string_view key;                 // "/index.html"
    std::span<const std::uint8_t> data;   // one Brotli stream
    std::size_t original_size = 0;        // bytes after decompression
};

// What the generator writes; the table below reads it.
struct AssetTableData {
    const AssetEntry* entries = nullptr;
    std::size_t entry_count = 0;
    // Perfect-hash index: `seeds[bucket(key)]` picks the hash whose value modulo entry_count is the slot;
    // `slots[slot]` is the entry index.
    const std::uint32_t* seeds = nullptr;
    std::size_t seed_count = 0;
    const std::uint32_t* slots = nullptr;
    // "'sha256-<base64>'" for every script, ordered by path without regard to case.
    const std::string_view* script_hashes = nullptr;
    std::size_t script_hash_count = 0;
};

// A served answer of the asset service.
struct AssetResponse {
    std::string key;           // the entry that answered, e.g. "/index.html" for a front-end route
    std::string content_type;  // "text/html", "text/javascript", "font/woff2", ...
    std::string body;          // decompressed bytes
};

class AssetTable {
public:
    explicit AssetTable(const AssetTableData& data) : m_data(data) {}

    // The entry's decompressed bytes, or nothing when no entry has exactly this key (case included).
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
    [[nodiscard]] const AssetEntry* find(std::string_view key) const;
    [[nodiscard]] std::vector<std::string_view> keys() const;
    [[nodiscard]] std::size_t size() const { return m_data.entry_count; }
    // The script hash list followed by the key's own list (always empty in this application).
    [[nodiscard]] std::vector<std::string_view> hashes_for(std::string_view key) const;
    [[nodiscard]] std::span<const std::string_view> script_hashes() const {
        return {m_data.script_hashes, m_data.script_hash_count};
    }

    // Answers a request for the page's address: `path` is the request's path (query and fragment are
    // ignored if present). Addresses that name no file get the page itself, so front-end routes work.
    [[nodiscard]] Result<AssetResponse> resolve(std::string_view path) const;

private:
    AssetTableData m_data;
};

// The table built from frontend/dist into this executable.
[[nodiscard]] const AssetTable& embedded_assets();

// The content type for `path` with `content`: ".svg" by suffix alone; otherwise a recognised binary
// signature first, then the suffix table.
[[nodiscard]] std::string content_type_for(std::string_view path, std::string_view content);
// The suffix table alone.
[[nodiscard]] std::string_view content_type_by_suffix(std::string_view path);
// Recognised signature, or empty when the leading bytes say nothing (or only "text").
[[nodiscard]] std::string_view sniff_content_type(std::string_view content);
// Percent-decodes `text`, replacing invalid UTF-8 with U+FFFD.
[[nodiscard]] std::string percent_decode_lossy(std::string_view text);

}  // namespace corvexa::config
