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

// The seven rounds' message word order, as literals for the assembly below; checked against the
// schedule every other kernel uses.
#define CORVEXA_B3_ROUNDS(X)                                    \
    X(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)     \
    X(2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)     \
    X(3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1)     \
    X(10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6)     \
    X(12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4)     \
    X(9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7)     \
    X(11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13)
#define CORVEXA_B3_ROW(...) std::array<std::uint8_t, 16>{__VA_ARGS__},
constexpr std::array<std::array<std::uint8_t, 16>, 7> kRoundWords{CORVEXA_B3_ROUNDS(CORVEXA_B3_ROW)};
static_assert(kRoundWords == kSchedule);
#undef CORVEXA_B3_ROW

// One block of eight lanes through the compression function, in assembly so that each of the
// sixteen state words has a register of its own from the first round to the last: state word j
// lives in ymm j. Compiled from intrinsics, the same steps kept fewer words in registers and the
// compiler reloaded others in every mix, with the reloads on the mixes' dependency chains.
//
// A half round runs its four mixes (the columns, then the diagonals) step by step side by side,
// so that four independent operations are ready at every point. The 16- and 8-bit turns are byte
// shuffles with their masks read from memory; the 12- and 7-bit turns are two shifts and an or,
// whose one register more is c0's: c0 waits in memory while the four turns run, off the mixes'
// paths (none reads it before the turns are done). Message words are memory operands, 32 bytes
// each. Against the intrinsics, in cache: 3.4 → 3.8 GB/s on an AMD EPYC.
#define CORVEXA_B3_ROUND_TEXT(...) "b3_round " #__VA_ARGS__ "\n\t"
#define CORVEXA_B3_ASM_MACROS                                                                  \
    ".macro b3_quad op, s0, s1, s2, s3, d0, d1, d2, d3\n\t"                                \
    "\\op %%ymm\\s0, %%ymm\\d0, %%ymm\\d0\n\t"                                               \
    "\\op %%ymm\\s1, %%ymm\\d1, %%ymm\\d1\n\t"                                               \
    "\\op %%ymm\\s2, %%ymm\\d2, %%ymm\\d2\n\t"                                               \
    "\\op %%ymm\\s3, %%ymm\\d3, %%ymm\\d3\n\t"                                               \
    ".endm\n\t"                                                                             \
    ".macro b3_turn right, left, b0, b1, b2, b3, c0\n\t"                                    \
    "vmovdqu %%ymm\\c0, %[parked]\n\t"                                                      \
    ".irp b, \\b0, \\b1, \\b2, \\b3\n\t"                                                    \
    "vpsrld $\\right, %%ymm\\b, %%ymm\\c0\n\t"                                              \
    "vpslld $\\left, %%ymm\\b, %%ymm\\b\n\t"                                                \
    "vpor %%ymm\\c0, %%ymm\\b, %%ymm\\b\n\t"                                                \
    ".endr\n\t"                                                                             \
    "vmovdqu %[parked], %%ymm\\c0\n\t"                                                      \
    ".endm\n\t"                                                                             \
    ".macro b3_half x0, y0, x1, y1, x2, y2, x3, y3, b0, b1, b2, b3, c0, c1, c2, c3, d0, d1, d2, d3\n\t" \
    "vpaddd 32*\\x0(%[m]), %%ymm0, %%ymm0\n\t"                                               \
    "vpaddd 32*\\x1(%[m]), %%ymm1, %%ymm1\n\t"                                               \
    "vpaddd 32*\\x2(%[m]), %%ymm2, %%ymm2\n\t"                                               \
    "vpaddd 32*\\x3(%[m]), %%ymm3, %%ymm3\n\t"                                               \
    "b3_quad vpaddd, \\b0, \\b1, \\b2, \\b3, 0, 1, 2, 3\n\t"                                \
    "b3_quad vpxor, 0, 1, 2, 3, \\d0, \\d1, \\d2, \\d3\n\t"                                 \
    ".irp d, \\d0, \\d1, \\d2, \\d3\n\t"                                                    \
    "vpshufb %[r16], %%ymm\\d, %%ymm\\d\n\t"                                                \
    ".endr\n\t"                                                                             \
    "b3_quad vpaddd, \\d0, \\d1, \\d2, \\d3, \\c0, \\c1, \\c2, \\c3\n\t"                    \
    "b3_quad vpxor, \\c0, \\c1, \\c2, \\c3, \\b0, \\b1, \\b2, \\b3\n\t"                     \
    "b3_turn 12, 20, \\b0, \\b1, \\b2, \\b3, \\c0\n\t"                                      \
    "vpaddd 32*\\y0(%[m]), %%ymm0, %%ymm0\n\t"                                               \
    "vpaddd 32*\\y1(%[m]), %%ymm1, %%ymm1\n\t"                                               \
    "vpaddd 32*\\y2(%[m]), %%ymm2, %%ymm2\n\t"                                               \
    "vpaddd 32*\\y3(%[m]), %%ymm3, %%ymm3\n\t"                                               \
    "b3_quad vpaddd, \\b0, \\b1, \\b2, \\b3, 0, 1, 2, 3\n\t"                                \
    "b3_quad vpxor, 0, 1, 2, 3, \\d0, \\d1, \\d2, \\d3\n\t"                                 \
    ".irp d, \\d0, \\d1, \\d2, \\d3\n\t"                                                    \
    "vpshufb %[r8], %%ymm\\d, %%ymm\\d\n\t"                                                 \
    ".endr\n\t"                                                                             \
    "b3_quad vpaddd, \\d0, \\d1, \\d2, \\d3, \\c0, \\c1, \\c2, \\c3\n\t"                    \
    "b3_quad vpxor, \\c0, \\c1, \\c2, \\c3, \\b0, \\b1, \\b2, \\b3\n\t"                     \
    "b3_turn 7, 25, \\b0, \\b1, \\b2, \\b3, \\c0\n\t"                                       \
    ".endm\n\t"                                                                             \
    ".macro b3_round w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15\n\t" \
    "b3_half \\w0, \\w1, \\w2, \\w3, \\w4, \\w5, \\w6, \\w7, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15\n\t" \
    "b3_half \\w8, \\w9, \\w10, \\w11, \\w12, \\w13, \\w14, \\w15, 5, 6, 7, 4, 10, 11, 8, 9, 15, 12, 13, 14\n\t" \
    ".endm\n\t"

alignas(32) constexpr std::uint8_t kRotate16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                                     2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(32) constexpr std::uint8_t kRotate8[32] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                                    1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};

// h[0..7]: the lanes' chaining values, replaced by the block's; m: the block's sixteen message
// words; tail: state words 8 to 15 (the key's first half, the counter, the length and the flags).
[[gnu::noinline]] void compress_block(__m256i* h, const __m256i* m, const __m256i* tail) {
    __m256i parked;
    asm(CORVEXA_B3_ASM_MACROS
        "vmovdqu 0*32(%[h]), %%ymm0\n\tvmovdqu 1*32(%[h]), %%ymm1\n\t"
        "vmovdqu 2*32(%[h]), %%ymm2\n\tvmovdqu 3*32(%[h]), %%ymm3\n\t"
        "vmovdqu 4*32(%[h]), %%ymm4\n\tvmovdqu 5*32(%[h]), %%ymm5\n\t"
        "vmovdqu 6*32(%[h]), %%ymm6\n\tvmovdqu 7*32(%[h]), %%ymm7\n\t"
        "vmovdqu 0*32(%[t]), %%ymm8\n\tvmovdqu 1*32(%[t]), %%ymm9\n\t"
        "vmovdqu 2*32(%[t]), %%ymm10\n\tvmovdqu 3*32(%[t]), %%ymm11\n\t"
        "vmovdqu 4*32(%[t]), %%ymm12\n\tvmovdqu 5*32(%[t]), %%ymm13\n\t"
        "vmovdqu 6*32(%[t]), %%ymm14\n\tvmovdqu 7*32(%[t]), %%ymm15\n\t"
        CORVEXA_B3_ROUNDS(CORVEXA_B3_ROUND_TEXT)
        "b3_quad vpxor, 8, 9, 10, 11, 0, 1, 2, 3\n\t"
        "b3_quad vpxor, 12, 13, 14, 15, 4, 5, 6, 7\n\t"
        "vmovdqu %%ymm0, 0*32(%[h])\n\tvmovdqu %%ymm1, 1*32(%[h])\n\t"
        "vmovdqu %%ymm2, 2*32(%[h])\n\tvmovdqu %%ymm3, 3*32(%[h])\n\t"
        "vmovdqu %%ymm4, 4*32(%[h])\n\tvmovdqu %%ymm5, 5*32(%[h])\n\t"
        "vmovdqu %%ymm6, 6*32(%[h])\n\tvmovdqu %%ymm7, 7*32(%[h])\n\t"
        ".purgem b3_round\n\t.purgem b3_half\n\t.purgem b3_turn\n\t.purgem b3_quad"
        : "+m"(*reinterpret_cast<__m256i(*)[8]>(h)), [parked] "=m"(parked)
        : [h] "r"(h), [m] "r"(m), [t] "r"(tail), "m"(*reinterpret_cast<const __m256i(*)[16]>(m)),
          "m"(*reinterpret_cast<const __m256i(*)[8]>(tail)), [r16] "m"(kRotate16), [r8] "m"(kRotate8)
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
          "xmm12", "xmm13", "xmm14", "xmm15");
}

#undef CORVEXA_B3_ASM_MACROS
#undef CORVEXA_B3_ROUND_TEXT
#undef CORVEXA_B3_ROUNDS

struct Avx2 {
    using V = __m256i;
    static constexpr std::size_t kWidth = 8;
    // From memory, prefetching four blocks ahead hashed 2.8 GB/s against 3.8 in cache: the next
    // call's eight chunks, one line per lane and block, arrive in time (3.6-3.8 GB/s).
    static constexpr std::size_t kPrefetchAhead = kWidth * kChunkBytes;

    static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    static V bit_xor(V a, V b) { return _mm256_xor_si256(a, b); }
    static V splat(std::uint32_t value) { return _mm256_set1_epi32(static_cast<int>(value)); }
    static void compress(V* h, const V* m, const V* tail) { compress_block(h, m, tail); }
    static V load(const std::uint32_t* words) { return _mm256_load_si256(reinterpret_cast<const V*>(words)); }

    // Word w of the eight lanes' blocks into m[w]. Each 16-byte quarter of lane i's block is
    // loaded beside the same quarter of lane i + 4's, so that a four by four transpose within each
    // 128-bit half finishes the job: no shuffle crosses the halves.
    static void rows(const std::uint8_t* base, std::size_t stride, V* m) {
        #pragma GCC unroll 16
        for (std::size_t quarter = 0; quarter < 4; ++quarter) {
            V r[4];
            #pragma GCC unroll 16
            for (std::size_t lane = 0; lane < 4; ++lane) {
                const std::uint8_t* low = base + lane * stride + 16 * quarter;
                r[lane] = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(low + 4 * stride)), 1);
            }
            const V t0 = _mm256_unpacklo_epi32(r[0], r[1]);
            const V t1 = _mm256_unpackhi_epi32(r[0], r[1]);
            const V t2 = _mm256_unpacklo_epi32(r[2], r[3]);
            const V t3 = _mm256_unpackhi_epi32(r[2], r[3]);
            m[4 * quarter + 0] = _mm256_unpacklo_epi64(t0, t2);
            m[4 * quarter + 1] = _mm256_unpackhi_epi64(t0, t2);
            m[4 * quarter + 2] = _mm256_unpacklo_epi64(t1, t3);
            m[4 * quarter + 3] = _mm256_unpackhi_epi64(t1, t3);
        }
    }
};

}  // namespace

Kernel avx2_kernel() { return kernel_of<Avx2>(); }

}  // namespace corvexa::text::blake3_detail

#pragma GCC pop_options

#endif
