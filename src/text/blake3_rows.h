#pragma once

// The compression function over vectors of lanes, shared by the instruction-set files. Each of
// them includes this header after switching its target on, so everything here is compiled for
// that instruction set only and nothing of it leaks into code built for the baseline.
//
// An instruction set supplies `Ops`:
//   using V                        one vector of `kWidth` 32-bit lanes
//   add, bit_xor, splat            lane-wise arithmetic and a constant in every lane
//   rotate16, rotate12, rotate8, rotate7   lane-wise right rotations
//   load(const uint32_t*)          kWidth consecutive words into the lanes
//   rows(base, stride, m[16])      word w of the 64-byte block at base + lane * stride into m[w]
// and may supply `compress(h[8], m[16], tail[8])`, the whole compression of one block in code of its
// own: h holds the chaining values and becomes the new ones, tail holds state words 8 to 15.

#include <cstring>
#include <utility>

#include "text/blake3_lanes.h"

namespace corvexa::text::blake3_detail {
namespace {

// Which message word each position of round r reads: the message is permuted once between rounds.
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
    std::array<std::array<std::uint8_t, 16>, 7> schedule{};
    for (std::uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
    for (std::size_t r = 1; r < 7; ++r)
        for (std::size_t i = 0; i < 16; ++i) schedule[r][i] = schedule[r - 1][kPermutation[i]];
    return schedule;
}();

// How far ahead of each lane's block its prefetch reads, unless the instruction set names its own
// distance (`Ops::kPrefetchAhead`).
constexpr std::size_t kPrefetchAhead = 4 * kBlockBytes;

template <class Ops>
constexpr std::size_t prefetch_ahead() {
    if constexpr (requires { Ops::kPrefetchAhead; }) return Ops::kPrefetchAhead;
    else return kPrefetchAhead;
}

template <class Ops>
[[gnu::always_inline]] inline void mix(typename Ops::V& a, typename Ops::V& b, typename Ops::V& c,
                                       typename Ops::V& d, typename Ops::V x, typename Ops::V y) {
    a = Ops::add(Ops::add(a, b), x);
    d = Ops::rotate16(Ops::bit_xor(d, a));
    c = Ops::add(c, d);
    b = Ops::rotate12(Ops::bit_xor(b, c));
    a = Ops::add(Ops::add(a, b), y);
    d = Ops::rotate8(Ops::bit_xor(d, a));
    c = Ops::add(c, d);
    b = Ops::rotate7(Ops::bit_xor(b, c));
}

template <class Ops, std::size_t R>
[[gnu::always_inline]] inline void round(typename Ops::V* s, const typename Ops::V* m) {
    constexpr const auto& k = kSchedule[R];
    mix<Ops>(s[0], s[4], s[8], s[12], m[k[0]], m[k[1]]);
    mix<Ops>(s[1], s[5], s[9], s[13], m[k[2]], m[k[3]]);
    mix<Ops>(s[2], s[6], s[10], s[14], m[k[4]], m[k[5]]);
    mix<Ops>(s[3], s[7], s[11], s[15], m[k[6]], m[k[7]]);
    mix<Ops>(s[0], s[5], s[10], s[15], m[k[8]], m[k[9]]);
    mix<Ops>(s[1], s[6], s[11], s[12], m[k[10]], m[k[11]]);
    mix<Ops>(s[2], s[7], s[8], s[13], m[k[12]], m[k[13]]);
    mix<Ops>(s[3], s[4], s[9], s[14], m[k[14]], m[k[15]]);
}

// Runs `blocks` blocks of every lane through the compression function, chaining each lane's
// value from the key, and writes lane i's final chaining value to out[i]. The first block gets
// `first_flags` and the last `last_flags` on top of `flags`.
template <class Ops>
[[gnu::always_inline]] inline void compress_lanes(const std::uint8_t* base, std::size_t stride, std::size_t blocks,
                                                  std::uint64_t counter, std::uint64_t counter_step,
                                                  std::uint32_t flags, std::uint32_t first_flags,
                                                  std::uint32_t last_flags, Words* out) {
    using V = typename Ops::V;
    constexpr std::size_t W = Ops::kWidth;
    alignas(64) std::uint32_t low[W];
    alignas(64) std::uint32_t high[W];
    for (std::size_t lane = 0; lane < W; ++lane) {
        const std::uint64_t value = counter + lane * counter_step;
        low[lane] = static_cast<std::uint32_t>(value);
        high[lane] = static_cast<std::uint32_t>(value >> 32);
    }
    const V counter_low = Ops::load(low);
    const V counter_high = Ops::load(high);
    V h[8];
    #pragma GCC unroll 16
    for (std::size_t i = 0; i < 8; ++i) h[i] = Ops::splat(kIv[i]);
    for (std::size_t block = 0; block < blocks; ++block) {
        // Chunks are read as one stream per lane, a kilobyte apart, which the processor's own
        // prefetcher does not keep ahead of: input not yet in this core's cache (a block another
        // thread has just read from a file) would stall every block. Each lane asks for a block
        // ahead of the one it hashes (by default four on; AVX2 asks for the same block of the next
        // call's chunks, so that one call fetches the whole input of the next), which arrives by
        // the time it is due. Past the kernel's input a prefetch reads nothing it needs, and never
        // faults.
        if (stride == kChunkBytes) {
            #pragma GCC unroll 16
            for (std::size_t lane = 0; lane < W; ++lane)
                __builtin_prefetch(base + lane * stride + block * kBlockBytes + prefetch_ahead<Ops>());
        }
        V m[16];
        Ops::rows(base + block * kBlockBytes, stride, m);
        const std::uint32_t block_flags =
            flags | (block == 0 ? first_flags : 0) | (block + 1 == blocks ? last_flags : 0);
        if constexpr (requires(V* v) { Ops::compress(v, v, v); }) {
            alignas(64) V tail[8] = {Ops::splat(kIv[0]), Ops::splat(kIv[1]), Ops::splat(kIv[2]), Ops::splat(kIv[3]),
                                     counter_low, counter_high, Ops::splat(kBlockBytes), Ops::splat(block_flags)};
            Ops::compress(h, m, tail);
        } else {
            V s[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                       Ops::splat(kIv[0]), Ops::splat(kIv[1]), Ops::splat(kIv[2]), Ops::splat(kIv[3]),
                       counter_low, counter_high, Ops::splat(kBlockBytes), Ops::splat(block_flags)};
            round<Ops, 0>(s, m);
            round<Ops, 1>(s, m);
            round<Ops, 2>(s, m);
            round<Ops, 3>(s, m);
            round<Ops, 4>(s, m);
            round<Ops, 5>(s, m);
            round<Ops, 6>(s, m);
            #pragma GCC unroll 16
            for (std::size_t i = 0; i < 8; ++i) h[i] = Ops::bit_xor(s[i], s[i + 8]);
        }
    }
    alignas(64) std::uint32_t words[8][W];
    for (std::size_t i = 0; i < 8; ++i) std::memcpy(words[i], &h[i], sizeof(V));
    for (std::size_t lane = 0; lane < W; ++lane)
        for (std::size_t i = 0; i < 8; ++i) out[lane][i] = words[i][lane];
}

template <class Ops>
void hash_chunks(const std::uint8_t* data, std::uint64_t counter, Words* out) {
    compress_lanes<Ops>(data, kChunkBytes, kChunkBytes / kBlockBytes, counter, 1, 0, kChunkStart, kChunkEnd, out);
}

template <class Ops>
void hash_parents(const Words* children, Words* out) {
    compress_lanes<Ops>(reinterpret_cast<const std::uint8_t*>(children), kBlockBytes, 1, 0, 0, kParent, 0, 0, out);
}

template <class Ops>
Kernel kernel_of() {
    return Kernel{Ops::kWidth, &hash_chunks<Ops>, &hash_parents<Ops>};
}

}  // namespace
}  // namespace corvexa::text::blake3_detail
