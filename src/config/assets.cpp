/*
 * Serves the files embedded in the program by request address. resolve turns an address into
 * candidate keys, find looks each one up with a single probe of a seeded hash index, and get
 * unpacks the Brotli data into a new string. The content type comes from the leading bytes where
 * they are recognised, otherwise from the suffix of the requested path. The table is only read,
 * and the keys and entries handed out point into its data, so they must not outlive it.
 */
#include "config/assets.h"

#include <algorithm>

#include <brotli/decode.h>

#include "config/asset_hash.h"

namespace corvexa::config {

const AssetEntry* AssetTable::find(std::string_view key) const {
    // Both counts are used as divisors below, so an empty table has to leave here.
    if (m_data.entry_count == 0 || m_data.seed_count == 0) return nullptr;
    // The first hash picks a bucket, and that bucket's seed drives a second hash that picks the
    // slot. There is no probing after a collision, so the index must give each key a slot of its
    // own, built with these same hash functions.
    const auto bucket = asset_hash::bucket_hash(key) % m_data.seed_count;
    const auto slot = asset_hash::hash(key, m_data.seeds[bucket]) % m_data.entry_count;
    const AssetEntry& entry = m_data.entries[m_data.slots[slot]];
    // An unknown key also lands on some entry, so only this comparison tells a hit from a miss.
    return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (!entry) return std::nullopt;
    // The decoder writes into a buffer of fixed size, so the recorded size has to be exact.
    // `out_size` goes in as the capacity and comes back as the number of bytes written.
    std::string out(entry->original_size, '\0');
    std::size_t out_size = out.size();
    const auto status = BrotliDecoderDecompress(entry->data.size(), entry->data.data(), &out_size,
                                                reinterpret_cast<std::uint8_t*>(out.data()));
    // A failed or short decode gives the same empty result as a missing key. resolve calls find
    // first to tell the two apart.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry->original_size) return std::nullopt;
    return out;
}

std::vector<std::string_view> AssetTable::keys() const {
    std::vector<std::string_view> out;
    out.reserve(m_data.entry_count);
    for (std::size_t i = 0; i < m_data.entry_count; ++i) out.push_back(m_data.entries[i].key);
    return out;
}

// The key is ignored: the same script hashes are returned for any asset.
std::vector<std::string_view> AssetTable::hashes_for(std::string_view) const {
    auto list = script_hashes();
    return {list.begin(), list.end()};
}

namespace {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Replaces each maximal invalid subpart with U+FFFD, the usual lossy policy.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    while (i < in.size()) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t need = 0;
        char32_t cp = 0;
        // Limits for the second byte only. They refuse overlong forms, surrogates and values above
        // U+10FFFF, and later bytes use the full 80 to BF range.
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            need = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            need = 2;
            cp = c & 0x0f;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            need = 3;
            cp = c & 0x07;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            append_utf8(out, 0xfffd);
            ++i;
            continue;
        }
        // `j` ends as the number of good bytes, lead included. For E2 82 41 it stops at 2, so one
        // U+FFFD stands for E2 82 and the "A" is read next.
        std::size_t j = 1;
        for (; j <= need; ++j) {
            if (i + j >= in.size()) break;
            unsigned char cc = s[i + j];
            const unsigned char l = j == 1 ? lo : 0x80;
            const unsigned char h = j == 1 ? hi : 0xbf;
            if (cc < l || cc > h) break;
            // Each continuation byte adds six bits: C3 A9 starts at 3 and becomes (3 << 6) | 0x29
            // = U+00E9.
            cp = (cp << 6) | (cc & 0x3f);
        }
        if (j == need + 1) {
            append_utf8(out, cp);
            i += need + 1;
        } else {
            append_utf8(out, 0xfffd);
            i += j;
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool starts_with_bytes(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Collects raw bytes first and repairs them only at the end, because one character can span
// several escapes: "%C3%A9" is a single "é". Decoding happens once, so "%2541" yields "%41".
std::string percent_decode_lossy(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text. An incomplete or malformed escape such as "100%"
        // or "%zz" is kept literally.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int h = hex_value(text[i + 1]);
            const int l = hex_value(text[i + 2]);
            if (h >= 0 && l >= 0) {
                raw += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        raw += text[i];
    }
    return utf8_lossy(raw);
}

std::string_view sniff_content_type(std::string_view c) {
    using namespace std::string_view_literals;
    struct Signature {
        std::string_view magic;
        std::size_t offset;
        std::string_view type;
    };
    // The sv suffix keeps zero bytes in the length; a plain literal would end at the first one.
    // "\x00" stands apart from "asm" because the hex escape would otherwise take in the "a".
    static constexpr Signature signatures[] = {
        {"wOF2"sv, 0, "font/woff2"sv},
        {"wOFF"sv, 0, "font/woff"sv},
        {"\x00\x01\x00\x00\x00"sv, 0, "font/ttf"sv},
        {"OTTO"sv, 0, "font/otf"sv},
        {"\x89PNG\r\n\x1a\n"sv, 0, "image/png"sv},
        {"\xff\xd8\xff"sv, 0, "image/jpeg"sv},
        {"GIF87a"sv, 0, "image/gif"sv},
        {"GIF89a"sv, 0, "image/gif"sv},
        {"BM"sv, 0, "image/bmp"sv},
        {"\x00\x00\x01\x00"sv, 0, "image/x-icon"sv},
        {"\x00" "asm"sv, 0, "application/wasm"sv},
        {"%PDF-"sv, 0, "application/pdf"sv},
        {"PK\x03\x04"sv, 0, "application/zip"sv},
        {"\x1f\x8b"sv, 0, "application/gzip"sv},
        {"OggS"sv, 0, "audio/ogg"sv},
        {"ID3"sv, 0, "audio/mpeg"sv},
        {"fLaC"sv, 0, "audio/x-flac"sv},
        {"\x1a\x45\xdf\xa3"sv, 0, "video/webm"sv},
    };
    for (const auto& s : signatures) {
        if (c.size() >= s.offset + s.magic.size() && c.substr(s.offset, s.magic.size()) == s.magic) return s.type;
    }
    // RIFF containers and ISO media need a look past the first bytes.
    if (c.size() >= 12 && starts_with_bytes(c, "RIFF")) {
        // Bytes 4 to 7 of a RIFF file hold its size, so the kind starts at byte 8. An unlisted
        // kind falls through to the empty result.
        const auto kind = c.substr(8, 4);
        if (kind == "WEBP") return "image/webp";
        if (kind == "WAVE") return "audio/x-wav";
        if (kind == "AVI ") return "video/x-msvideo";
    }
    if (c.size() >= 12 && c.substr(4, 4) == "ftyp") {
        const auto brand = c.substr(8, 4);
        if (brand == "avif" || brand == "avis") return "image/avif";
        if (brand == "heic" || brand == "heix" || brand == "mif1") return "image/heif";
        if (brand == "M4A ") return "audio/m4a";
        // Any brand not listed above is reported as MP4.
        return "video/mp4";
    }
    return {};
}

std::string_view content_type_by_suffix(std::string_view path) {
    const auto dot = path.rfind('.');
    // Without a dot the whole path counts as the suffix. A route such as "settings" matches no row
    // and gets the text/html default. The match is case-sensitive.
    const std::string_view suffix = dot == std::string_view::npos ? path : path.substr(dot + 1);
    struct Row {
        std::string_view suffix;
        std::string_view type;
    };
    static constexpr Row rows[] = {
        {"css", "text/css"},         {"less", "text/css"},
        {"sass", "text/css"},        {"styl", "text/css"},
        {"csv", "text/csv"},         {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},   {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},        {"bin", "application/octet-stream"},
        {"rtf", "application/rtf"},  {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    for (const auto& r : rows) {
        if (r.suffix == suffix) return r.type;
    }
    return "text/html";
}

std::string content_type_for(std::string_view path, std::string_view content) {
    // SVG is text with no signature in the table, so its name decides before the bytes are looked
    // at. For the rest a recognised signature beats the name: PNG data under a ".js" path is
    // image/png.
    if (ends_with(path, ".svg")) return std::string(content_type_by_suffix(path));
    const auto sniffed = sniff_content_type(content);
    if (!sniffed.empty() && sniffed != "text/plain") return std::string(sniffed);
    return std::string(content_type_by_suffix(path));
}

Result<AssetResponse> AssetTable::resolve(std::string_view request) const {
    std::string_view path = request;
    // The query and fragment are cut before decoding, so an escaped "%3F" stays part of the name.
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    // Drops one slash, so "/docs/" and "/docs" resolve alike, and "/" becomes empty and then
    // "index.html".
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    if (decoded.empty()) {
        decoded = "index.html";
    } else if (decoded.front() == '/') {
        decoded.erase(0, 1);
    }
    // For "docs" the order is "/docs", "/docs.html", "/docs/index.html" and finally the start
    // page, which lets the front end handle its own routes. "Not found" therefore occurs only when
    // the table has no "/index.html".
    const std::string candidates[] = {"/" + decoded, "/" + decoded + ".html", "/" + decoded + "/index.html",
                                      "/index.html"};
    for (const auto& key : candidates) {
        if (!find(key)) continue;
        auto body = get(key);
        // The key exists, so an empty result means that unpacking failed. This ends the request
        // instead of hiding the damage behind a later candidate.
        if (!body) return fail("asset could not be decompressed: " + key);
        // The content type must be worked out before the body is stored, since storing may move
        // the bytes out of `body`.
        AssetResponse response;
        response.key = key;
        // The type follows the address asked for, so a front-end route (no suffix) is a page.
        response.content_type = content_type_for(decoded, *body);
        // Pages are text: anything that is not UTF-8 is replaced rather than sent as is.
        response.body = ends_with(key, ".html") ? utf8_lossy(*body) : std::move(*body);
        return response;
    }
    return fail("asset not found: " + std::string(request));
}

}  // namespace corvexa::config
