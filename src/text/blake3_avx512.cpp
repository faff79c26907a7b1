// Sixteen lanes in 512-bit registers (AVX-512 Foundation, which also rotates in one instruction).

// GCC 12's AVX-512 intrinsics fill their unused pass-through operand with a self-initialised
// variable, which its uninitialised-use warning reports at every call once they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <array>
#include <cstring>
#include <utility>

#include "text/blake3_lanes.h"

#if defined(__x86_64__)

#pragma GCC push_options
#pragma GCC target("avx512f")

#include "text/blake3_rows.h"

namespace corvexa::text::blake3_detail {
namespace {

struct Avx512 {
    using V = __m512i;
    static constexpr std::size_t kWidth = 16;

    static V add(V a, V b) { return _mm512_add_epi32(a, b); }
    static V bit_xor(V a, V b) { return _mm512_xor_si512(a, b); }
    static V splat(std::uint32_t value) { return _mm512_set1_epi32(static_cast<int>(value)); }
    static V rotate16(V v) { return _mm512_ror_epi32(v, 16); }
    static V rotate12(V v) { return _mm512_ror_epi32(v, 12); }
    static V rotate8(V v) { return _mm512_ror_epi32(v, 8); }
    static V rotate7(V v) { return _mm512_ror_epi32(v, 7); }
    static V load(const std::uint32_t* words) { return _mm512_load_si512(words); }

    // Sixteen rows of sixteen words (one row per lane) into sixteen vectors of one word each.
    static void rows(const std::uint8_t* base, std::size_t stride, V* m) {
        V r[16];
        #pragma GCC unroll 16
        for (std::size_t lane = 0; lane < 16; ++lane) r[lane] = _mm512_loadu_si512(base + lane * stride);
        // Within every 128-bit quarter, rows 4g..4g+3 become words 4q+j of those rows: v[g][j].
        V v[4][4];
        #pragma GCC unroll 16
        for (std::size_t g = 0; g < 4; ++g) {
            const V t0 = _mm512_unpacklo_epi32(r[4 * g], r[4 * g + 1]);
            const V t1 = _mm512_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
            const V t2 = _mm512_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
            const V t3 = _mm512_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
            v[g][0] = _mm512_unpacklo_epi64(t0, t1);
            v[g][1] = _mm512_unpackhi_epi64(t0, t1);
            v[g][2] = _mm512_unpacklo_epi64(t2, t3);
            v[g][3] = _mm512_unpackhi_epi64(t2, t3);
        }
        // Word 4q+j gathers quarter q of v[0][j] .. v[3][j].
        #pragma GCC unroll 16
        for (std::size_t j = 0; j < 4; ++j) {
            const V x0 = _mm512_shuffle_i32x4(v[0][j], v[1][j], 0x44);
            const V x1 = _mm512_shuffle_i32x4(v[0][j], v[1][j], 0xEE);
            const V x2 = _mm512_shuffle_i32x4(v[2][j], v[3][j], 0x44);
            const V x3 = _mm512_shuffle_i32x4(v[2][j], v[3][j], 0xEE);
            m[j] = _mm512_shuffle_i32x4(x0, x2, 0x88);
            m[4 + j] = _mm512_shuffle_i32x4(x0, x2, 0xDD);
            m[8 + j] = _mm512_shuffle_i32x4(x1, x3, 0x88);
            m[12 + j] = _mm512_shuffle_i32x4(x1, x3, 0xDD);
        }
    }
};

}  // namespace

Kernel avx512_kernel() { return kernel_of<Avx512>(); }

}  // namespace corvexa::text::blake3_detail

#pragma GCC pop_options

#endif
