#pragma once

// The wide BLAKE3 kernels: each hashes a fixed number of independent inputs side by side, one
// input per vector lane, so that word i of every lane's state sits in one vector register. A
// kernel turns `width` whole 1 KiB chunks into their chaining values, or `width` parent nodes
// (each the two chaining values of its children) into theirs. Which kernels exist depends on the
// processor; Blake3 picks among them at run time and falls back to its portable code.

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvexa::text::blake3_detail {

using Words = std::array<std::uint32_t, 8>;

constexpr std::array<std::uint32_t, 8> kIv{0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                           0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// How the message words are reordered between rounds.
constexpr std::array<std::uint8_t, 16> kPermutation{2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;
constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kChunkBytes = 1024;

struct Kernel {
    std::size_t width;
    // `width` consecutive chunks starting at `data`, the first with chunk index `counter`.
    void (*chunks)(const std::uint8_t* data, std::uint64_t counter, Words* out);
    // `width` parents whose children are children[2i] and children[2i + 1]. All input is read
    // before any output is written, so `out` may be `children` itself.
    void (*parents)(const Words* children, Words* out);
};

#if defined(__x86_64__)
Kernel sse41_kernel();
Kernel avx2_kernel();
Kernel avx512_kernel();
#endif

}  // namespace corvexa::text::blake3_detail
