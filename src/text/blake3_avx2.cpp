// Eight lanes in 256-bit registers.

#include <immintrin.h>

#include <array>
#include <cstring>
#include <utility>

#include "text/blake3_lanes.h"

#if defined(__x86_64__)

#pragma GCC push_options
#pragma GCC target("avx2")

#include "text/blake3_rows.h"

namespace corvexa::text::blake3_detail {
namespace {

alignas(32) constexpr std::uint8_t kRotate16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                                     2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(32) constexpr std::uint8_t kRotate8[32] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                                    1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};

// vpshufb with its mask as a memory operand, which the compiler would otherwise load once into a
// register for the whole loop.
inline __m256i shuffle_bytes(__m256i v, const std::uint8_t (&mask)[32]) {
    __m256i out;
    asm("vpshufb %1, %2, %0" : "=x"(out) : "m"(mask), "x"(v));
    return out;
}

struct Avx2 {
    using V = __m256i;
    static constexpr std::size_t kWidth = 8;

    static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    static V bit_xor(V a, V b) { return _mm256_xor_si256(a, b); }
    static V splat(std::uint32_t value) { return _mm256_set1_epi32(static_cast<int>(value)); }
    // The byte shuffles read their masks from memory: held in registers, the two masks would leave
    // fourteen for the sixteen words of state and the temporaries, and the compiler would spill
    // state in every round instead.
    static V rotate16(V v) { return shuffle_bytes(v, kRotate16); }
    static V rotate8(V v) { return shuffle_bytes(v, kRotate8); }
    static V rotate12(V v) { return _mm256_or_si256(_mm256_srli_epi32(v, 12), _mm256_slli_epi32(v, 20)); }
    static V rotate7(V v) { return _mm256_or_si256(_mm256_srli_epi32(v, 7), _mm256_slli_epi32(v, 25)); }
    static V load(const std::uint32_t* words) { return _mm256_load_si256(reinterpret_cast<const V*>(words)); }

    // Eight rows of eight words (one row per lane) into eight vectors of one word each.
    static void transpose(const V* r, V* out) {
        const V t0 = _mm256_unpacklo_epi32(r[0], r[1]);
        const V t1 = _mm256_unpackhi_epi32(r[0], r[1]);
        const V t2 = _mm256_unpacklo_epi32(r[2], r[3]);
        const V t3 = _mm256_unpackhi_epi32(r[2], r[3]);
        const V t4 = _mm256_unpacklo_epi32(r[4], r[5]);
        const V t5 = _mm256_unpackhi_epi32(r[4], r[5]);
        const V t6 = _mm256_unpacklo_epi32(r[6], r[7]);
        const V t7 = _mm256_unpackhi_epi32(r[6], r[7]);
        // Per 128-bit half: words 0|4, 1|5, 2|6, 3|7 of lanes 0-3 (u0-u3) and of lanes 4-7 (u4-u7).
        const V u0 = _mm256_unpacklo_epi64(t0, t2);
        const V u1 = _mm256_unpackhi_epi64(t0, t2);
        const V u2 = _mm256_unpacklo_epi64(t1, t3);
        const V u3 = _mm256_unpackhi_epi64(t1, t3);
        const V u4 = _mm256_unpacklo_epi64(t4, t6);
        const V u5 = _mm256_unpackhi_epi64(t4, t6);
        const V u6 = _mm256_unpacklo_epi64(t5, t7);
        const V u7 = _mm256_unpackhi_epi64(t5, t7);
        out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
        out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
        out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
        out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
        out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
        out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
        out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
        out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
    }

    static void rows(const std::uint8_t* base, std::size_t stride, V* m) {
        #pragma GCC unroll 16
        for (std::size_t half = 0; half < 2; ++half) {
            V r[8];
            #pragma GCC unroll 16
            for (std::size_t lane = 0; lane < 8; ++lane)
                r[lane] = _mm256_loadu_si256(reinterpret_cast<const V*>(base + lane * stride + 32 * half));
            transpose(r, m + 8 * half);
        }
    }
};

}  // namespace

Kernel avx2_kernel() { return kernel_of<Avx2>(); }

}  // namespace corvexa::text::blake3_detail

#pragma GCC pop_options

#endif
