// Build-time generator of the embedded asset table: reads every file of a built front-end folder,
// compresses each into one Brotli stream, writes all streams into one blob that an assembly file pulls
// in with `.incbin`, and writes the C++ table (keys, offsets, perfect-hash index, script hashes).
//
// usage: corvexa-assetgen DIST OUT_PREFIX NAMESPACE FUNCTION [QUALITY]
// writes OUT_PREFIX.blob, OUT_PREFIX.S and OUT_PREFIX.cpp; a missing DIST yields an empty table.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "config/asset_hash.h"

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;
    std::string data;
    std::string compressed;
    std::size_t offset = 0;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string brotli(const std::string& data, int quality) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        std::cerr << "corvexa-assetgen: brotli compression failed\n";
        std::exit(1);
    }
    out.resize(size);
    return out;
}

std::string sha256_source(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[128];
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Octal escapes always take three digits, so they cannot swallow a following character.
std::string literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool is_script(const std::string& key) {
    return key.ends_with(".js") || key.ends_with(".mjs");
}

// Hash-and-displace: keys are grouped into buckets, the largest buckets are placed first, and each
// bucket gets the first seed under which all its keys land on free slots.
void build_index(const std::vector<File>& files, std::vector<std::uint32_t>& seeds, std::vector<std::uint32_t>& slots) {
    using namespace corvexa::config::asset_hash;
    const std::size_t n = files.size();
    const std::size_t m = std::max<std::size_t>(1, (n + 3) / 4);
    seeds.assign(m, 0);
    slots.assign(n, 0);
    if (n == 0) return;
    std::vector<std::vector<std::size_t>> buckets(m);
    for (std::size_t i = 0; i < n; ++i) buckets[bucket_hash(files[i].key) % m].push_back(i);
    std::vector<std::size_t> order(m);
    for (std::size_t i = 0; i < m; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return buckets[a].size() > buckets[b].size();
    });
    std::vector<bool> used(n, false);
    for (std::size_t b : order) {
        if (buckets[b].empty()) continue;
        for (std::uint32_t seed = 1;; ++seed) {
            if (seed == 0) {
                std::cerr << "corvexa-assetgen: no perfect hash found\n";
                std::exit(1);
            }
            std::vector<std::size_t> picked;
            bool ok = true;
            for (std::size_t i : buckets[b]) {
                const std::size_t slot = hash(files[i].key, seed) % n;
                if (used[slot] || std::find(picked.begin(), picked.end(), slot) != picked.end()) {
                    ok = false;
                    break;
                }
                picked.push_back(slot);
            }
            if (!ok) continue;
            seeds[b] = seed;
            for (std::size_t k = 0; k < picked.size(); ++k) {
                used[picked[k]] = true;
                slots[picked[k]] = static_cast<std::uint32_t>(buckets[b][k]);
            }
            break;
        }
    }
}

// Always rewritten: the build tool compares times, and an output older than its inputs would run
// the generator on every build.
bool write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: corvexa-assetgen DIST OUT_PREFIX NAMESPACE FUNCTION [QUALITY]\n";
        return 2;
    }
    const fs::path dist = argv[1];
    const std::string prefix = argv[2];
    const std::string ns = argv[3];
    const std::string function = argv[4];
    const int quality = argc > 5 ? std::atoi(argv[5]) : 9;

    std::vector<File> files;
    std::error_code ec;
    if (fs::is_directory(dist, ec)) {
        for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            File f;
            f.key = "/" + fs::relative(it->path(), dist).generic_string();
            f.data = read_file(it->path());
            files.push_back(std::move(f));
        }
        if (ec) {
            std::cerr << "corvexa-assetgen: cannot read " << dist << ": " << ec.message() << "\n";
            return 1;
        }
    } else {
        std::cerr << "corvexa-assetgen: warning: " << dist << " does not exist; the asset table is empty\n";
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

    std::string blob;
    for (auto& f : files) {
        f.compressed = brotli(f.data, quality);
        f.offset = blob.size();
        blob += f.compressed;
    }
    std::vector<std::uint32_t> seeds, slots;
    build_index(files, seeds, slots);

    std::vector<std::pair<std::string, std::string>> scripts;  // (path, hash source)
    for (const auto& f : files) {
        if (is_script(f.key)) scripts.emplace_back(f.key, sha256_source(f.data));
    }
    std::stable_sort(scripts.begin(), scripts.end(), [](const auto& a, const auto& b) {
        const auto la = lower(a.first), lb = lower(b.first);
        return la != lb ? la < lb : a.first < b.first;
    });

    std::string symbol = "corvexa_asset_blob_" + function;
    const fs::path blob_path = fs::absolute(prefix + ".blob");
    if (!write_file(blob_path, blob)) {
        std::cerr << "corvexa-assetgen: cannot write " << blob_path << "\n";
        return 1;
    }

    std::ostringstream s;
    s << "    .section .rodata\n    .balign 16\n    .global " << symbol << "\n    .type " << symbol
      << ", @object\n" << symbol << ":\n    .incbin \"" << blob_path.string() << "\"\n    .byte 0\n    .size "
      << symbol << ", . - " << symbol << "\n    .section .note.GNU-stack,\"\",@progbits\n";

    std::ostringstream c;
    c << "// Generated by corvexa-assetgen from " << dist.generic_string() << "; do not edit.\n"
      << "#include <cstdint>\n#include <string_view>\n#include \"config/assets.h\"\n\n"
      << "extern \"C\" const std::uint8_t " << symbol << "[];\n\n"
      << "namespace " << ns << " {\n\n"
      << "const corvexa::config::AssetTable& " << function << "() {\n"
      << "    using namespace std::string_view_literals;\n";
    if (files.empty()) {
        c << "    static const corvexa::config::AssetTable table{corvexa::config::AssetTableData{}};\n";
    } else {
        c << "    static const corvexa::config::AssetEntry entries[] = {\n";
        for (const auto& f : files) {
            c << "        {" << literal(f.key) << "sv, {" << symbol << " + " << f.offset << ", "
              << f.compressed.size() << "}, " << f.data.size() << "},\n";
        }
        c << "    };\n    static const std::uint32_t seeds[] = {";
        for (std::size_t i = 0; i < seeds.size(); ++i) c << (i % 16 ? " " : "\n        ") << seeds[i] << ",";
        c << "\n    };\n    static const std::uint32_t slots[] = {";
        for (std::size_t i = 0; i < slots.size(); ++i) c << (i % 16 ? " " : "\n        ") << slots[i] << ",";
        c << "\n    };\n";
        if (scripts.empty()) {
            c << "    static const std::string_view* hashes = nullptr;\n";
        } else {
            c << "    static const std::string_view hashes[] = {\n";
            for (const auto& [path, h] : scripts) c << "        " << literal(h) << "sv,\n";
            c << "    };\n";
        }
        c << "    static const corvexa::config::AssetTable table{corvexa::config::AssetTableData{\n"
          << "        entries, " << files.size() << ", seeds, " << seeds.size() << ", slots, hashes, "
          << scripts.size() << "}};\n";
    }
    c << "    return table;\n}\n\n}  // namespace " << ns << "\n";

    if (!write_file(prefix + ".S", s.str()) || !write_file(prefix + ".cpp", c.str())) {
        std::cerr << "corvexa-assetgen: cannot write " << prefix << ".{S,cpp}\n";
        return 1;
    }
    return 0;
}
