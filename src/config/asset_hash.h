#pragma once

// The hash of the embedded asset index. The build-time generator and the run-time lookup both include
// this file, so they can never disagree.

#include <cstdint>
#include <string_view>

namespace corvexa::config::asset_hash {

// FNV-1a over the bytes, with `seed` folded in first, then a final avalanche.
constexpr std::uint64_t hash(std::string_view key, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

constexpr std::uint64_t bucket_hash(std::string_view key) { return hash(key, 0x5bd1e995ULL); }

}  // namespace corvexa::config::asset_hash
