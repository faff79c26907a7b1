// Four lanes in 128-bit registers (SSE4.1 with SSSE3's byte shuffle for the 16- and 8-bit turns).

#include <immintrin.h>

#include <array>
#include <cstring>
#include <utility>

#include "text/blake3_lanes.h"

#if defined(__x86_64__)

#pragma GCC push_options
#pragma GCC target("sse4.1")

#include "text/blake3_rows.h"

namespace corvexa::text::blake3_detail {
namespace {

// Supplies no `compress` and no `kPrefetchAhead`, so compress_lanes runs its generic seven rounds
// and prefetches 256 bytes ahead.
struct Sse41 {
    using V = __m128i;
    static constexpr std::size_t kWidth = 4;

    static V add(V a, V b) { return _mm_add_epi32(a, b); }
    static V bit_xor(V a, V b) { return _mm_xor_si128(a, b); }
    static V splat(std::uint32_t value) { return _mm_set1_epi32(static_cast<int>(value)); }
    static V rotate16(V v) { return _mm_shuffle_epi8(v, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13)); }
    // Index i names the source byte for result byte i. Words are little-endian, so 1, 2, 3, 0
    // turns 0xAABBCCDD into 0xDDAABBCC.
    static V rotate8(V v) { return _mm_shuffle_epi8(v, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12)); }
    // The two shift counts must sum to 32, so that the 12 bits shifted out return at the top.
    static V rotate12(V v) { return _mm_or_si128(_mm_srli_epi32(v, 12), _mm_slli_epi32(v, 20)); }
    static V rotate7(V v) { return _mm_or_si128(_mm_srli_epi32(v, 7), _mm_slli_epi32(v, 25)); }
    // Faults unless `words` is 16-byte aligned; compress_lanes passes arrays aligned to 64.
    static V load(const std::uint32_t* words) { return _mm_load_si128(reinterpret_cast<const V*>(words)); }

    static void rows(const std::uint8_t* base, std::size_t stride, V* m) {
        #pragma GCC unroll 16
        // A register holds only 16 of a block's 64 bytes, so each pass transposes four words:
        // quarter 2 reads bytes 32 to 47 and fills m[8] to m[11].
        for (std::size_t quarter = 0; quarter < 4; ++quarter) {
            V r[4];
            #pragma GCC unroll 16
            for (std::size_t lane = 0; lane < 4; ++lane)
                r[lane] = _mm_loadu_si128(reinterpret_cast<const V*>(base + lane * stride + 16 * quarter));
            const V t0 = _mm_unpacklo_epi32(r[0], r[1]);
            const V t1 = _mm_unpacklo_epi32(r[2], r[3]);
            const V t2 = _mm_unpackhi_epi32(r[0], r[1]);
            const V t3 = _mm_unpackhi_epi32(r[2], r[3]);
            // With lanes a to d, t0 is a0 b0 a1 b1 and t1 is c0 d0 c1 d1; their low halves join
            // into a0 b0 c0 d0.
            m[4 * quarter + 0] = _mm_unpacklo_epi64(t0, t1);
            m[4 * quarter + 1] = _mm_unpackhi_epi64(t0, t1);
            m[4 * quarter + 2] = _mm_unpacklo_epi64(t2, t3);
            m[4 * quarter + 3] = _mm_unpackhi_epi64(t2, t3);
        }
    }
};

}  // namespace

Kernel sse41_kernel() { return kernel_of<Sse41>(); }

}  // namespace corvexa::text::blake3_detail

#pragma GCC pop_options

#endif
