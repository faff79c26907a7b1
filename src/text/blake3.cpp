#include "text/blake3.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "text/blake3_lanes.h"

namespace corvexa::text {

using namespace blake3_detail;

namespace {

// The most chunks taken from a caller's block at once: their chaining values are held on the
// stack (8 KiB) while each subtree's parents are reduced level by level.
constexpr std::size_t kMaxRunChunks = 256;

inline std::uint32_t rotate_right(std::uint32_t value, int bits) { return (value >> bits) | (value << (32 - bits)); }

inline void mix(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
    s[a] = s[a] + s[b] + x;
    s[d] = rotate_right(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotate_right(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + y;
    s[d] = rotate_right(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotate_right(s[b] ^ s[c], 7);
}

std::array<std::uint32_t, 16> load_block(const std::uint8_t* bytes) {
    std::array<std::uint32_t, 16> words{};
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint8_t* p = bytes + 4 * i;
        words[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                   std::uint32_t(p[3]) << 24;
    }
    return words;
}

std::array<std::uint32_t, 16> compress(const std::array<std::uint32_t, 8>& chaining_value,
                                       std::array<std::uint32_t, 16> message, std::uint64_t counter,
                                       std::uint32_t block_length, std::uint32_t flags) {
    std::array<std::uint32_t, 16> s{chaining_value[0], chaining_value[1], chaining_value[2], chaining_value[3],
                                    chaining_value[4], chaining_value[5], chaining_value[6], chaining_value[7],
                                    kIv[0], kIv[1], kIv[2], kIv[3],
                                    static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                                    block_length, flags};
    for (int round = 0; round < 7; ++round) {
        mix(s, 0, 4, 8, 12, message[0], message[1]);
        mix(s, 1, 5, 9, 13, message[2], message[3]);
        mix(s, 2, 6, 10, 14, message[4], message[5]);
        mix(s, 3, 7, 11, 15, message[6], message[7]);
        mix(s, 0, 5, 10, 15, message[8], message[9]);
        mix(s, 1, 6, 11, 12, message[10], message[11]);
        mix(s, 2, 7, 8, 13, message[12], message[13]);
        mix(s, 3, 4, 9, 14, message[14], message[15]);
        if (round < 6) {
            std::array<std::uint32_t, 16> permuted{};
            for (std::size_t i = 0; i < 16; ++i) permuted[i] = message[kPermutation[i]];
            message = permuted;
        }
    }
    for (std::size_t i = 0; i < 8; ++i) {
        s[i] ^= s[i + 8];
        s[i + 8] ^= chaining_value[i];
    }
    return s;
}

std::array<std::uint32_t, 8> first_half(const std::array<std::uint32_t, 16>& words) {
    std::array<std::uint32_t, 8> half{};
    std::copy_n(words.begin(), 8, half.begin());
    return half;
}

std::array<std::uint32_t, 16> parent_block(const std::array<std::uint32_t, 8>& left,
                                           const std::array<std::uint32_t, 8>& right) {
    std::array<std::uint32_t, 16> block{};
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    return block;
}

Words chunk_value(const std::uint8_t* data, std::uint64_t counter) {
    Words value = kIv;
    for (std::size_t block = 0; block < kChunkBytes / kBlockBytes; ++block) {
        const std::uint32_t flags = (block == 0 ? kChunkStart : 0) | (block + 1 == kChunkBytes / kBlockBytes ? kChunkEnd : 0);
        value = first_half(compress(value, load_block(data + block * kBlockBytes), counter, kBlockBytes, flags));
    }
    return value;
}

Words parent_value(const Words& left, const Words& right) {
    return first_half(compress(kIv, parent_block(left, right), 0, kBlockBytes, kParent));
}

struct Kernels {
    // Supported wide kernels with their instruction set, widest first.
    std::array<std::pair<Blake3Lanes, Kernel>, 3> list{};
    std::size_t count = 0;
};

const Kernels& supported_kernels() {
    static const Kernels kernels = [] {
        Kernels found;
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) found.list[found.count++] = {Blake3Lanes::avx512, avx512_kernel()};
        if (__builtin_cpu_supports("avx2")) found.list[found.count++] = {Blake3Lanes::avx2, avx2_kernel()};
        if (__builtin_cpu_supports("sse4.1")) found.list[found.count++] = {Blake3Lanes::sse41, sse41_kernel()};
#endif
        return found;
    }();
    return kernels;
}

// Runs `wide` over `count` items, as many as possible `width` at a time with the widest kernel
// allowed, the rest with narrower ones and finally one by one with `single`.
template <class Wide, class Single>
void over_lanes(Blake3Lanes widest, std::size_t count, Wide wide, Single single) {
    std::size_t done = 0;
    const Kernels& kernels = supported_kernels();
    for (std::size_t k = 0; k < kernels.count; ++k) {
        const auto& [lanes, kernel] = kernels.list[k];
        if (lanes > widest) continue;
        for (; count - done >= kernel.width; done += kernel.width) wide(kernel, done);
    }
    for (; done < count; ++done) single(done);
}

}  // namespace

bool Blake3::supported(Blake3Lanes lanes) {
    if (lanes == Blake3Lanes::portable) return true;
    const Kernels& kernels = supported_kernels();
    return std::any_of(kernels.list.begin(), kernels.list.begin() + kernels.count,
                       [&](const auto& entry) { return entry.first == lanes; });
}

Blake3Lanes Blake3::widest_supported() {
    const Kernels& kernels = supported_kernels();
    return kernels.count > 0 ? kernels.list[0].first : Blake3Lanes::portable;
}

namespace {
std::atomic<Blake3Lanes> g_default_limit{Blake3Lanes::avx512};
}  // namespace

void Blake3::limit_default_lanes(Blake3Lanes widest) { g_default_limit = widest; }

Blake3Lanes Blake3::default_lanes() {
    const Kernels& kernels = supported_kernels();
    const Blake3Lanes limit = g_default_limit;
    for (std::size_t k = 0; k < kernels.count; ++k)
        if (kernels.list[k].first <= limit) return kernels.list[k].first;
    return Blake3Lanes::portable;
}

Blake3::Blake3() : Blake3(default_lanes()) {}

Blake3::Blake3(Blake3Lanes widest) : m_lanes(widest), m_chunk_value(kIv) {}

void Blake3::update(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // A full block is compressed only once more input arrives: the last block of a chunk (and
        // of the whole input) carries the end flag, which is not known until then.
        if (m_block_length == kBlockBytes) {
            if (m_blocks_done + 1 == kChunkBytes / kBlockBytes) {
                finish_chunk();
            } else {
                const std::uint32_t flags = m_blocks_done == 0 ? kChunkStart : 0;
                m_chunk_value = first_half(compress(m_chunk_value, load_block(m_block.data()), m_chunk_counter,
                                                    kBlockBytes, flags));
                ++m_blocks_done;
                m_block_length = 0;
            }
        }
        // At a chunk boundary, whole chunks straight from the caller's buffer, many side by side.
        // Only a lone first chunk that may end the input waits: it would be the tree's root.
        if (m_block_length == 0 && m_blocks_done == 0 && size >= kChunkBytes &&
            (m_chunk_counter > 0 || size > kChunkBytes)) {
            const std::size_t chunks = std::min(size / kChunkBytes, kMaxRunChunks);
            hash_run(data, chunks);
            data += chunks * kChunkBytes;
            size -= chunks * kChunkBytes;
            continue;
        }
        // Whole blocks straight from the caller's buffer, as long as more input follows them.
        while (m_block_length == 0 && size > kBlockBytes && m_blocks_done + 1 < kChunkBytes / kBlockBytes) {
            const std::uint32_t flags = m_blocks_done == 0 ? kChunkStart : 0;
            m_chunk_value = first_half(compress(m_chunk_value, load_block(data), m_chunk_counter, kBlockBytes, flags));
            ++m_blocks_done;
            data += kBlockBytes;
            size -= kBlockBytes;
        }
        const std::size_t take = std::min(size, kBlockBytes - m_block_length);
        std::memcpy(m_block.data() + m_block_length, data, take);
        m_block_length += take;
        data += take;
        size -= take;
    }
}

void Blake3::hash_run(const std::uint8_t* data, std::size_t chunks) {
    std::array<Words, kMaxRunChunks> values;
    over_lanes(
        m_lanes, chunks,
        [&](const Kernel& kernel, std::size_t at) {
            kernel.chunks(data + at * kChunkBytes, m_chunk_counter + at, &values[at]);
        },
        [&](std::size_t at) { values[at] = chunk_value(data + at * kChunkBytes, m_chunk_counter + at); });
    // The run splits into the tree's own subtrees: each a power of two of chunks, aligned on its
    // size. A subtree is reduced to its two halves, level by level in place (parent i reads
    // values 2i and 2i + 1 and writes value i, and later parents only read beyond what earlier
    // ones wrote); its top parent is left to the stack, which joins it once more input follows.
    for (std::size_t at = 0; at < chunks;) {
        std::size_t subtree = std::bit_floor(chunks - at);
        if (m_chunk_counter > 0) subtree = std::min(subtree, std::size_t{1} << std::countr_zero(m_chunk_counter));
        Words* first = &values[at];
        for (std::size_t count = subtree / 2; count >= 2; count /= 2) {
            over_lanes(
                m_lanes, count, [&](const Kernel& kernel, std::size_t i) { kernel.parents(&first[2 * i], &first[i]); },
                [&](std::size_t i) { first[i] = parent_value(first[2 * i], first[2 * i + 1]); });
        }
        if (subtree == 1) {
            push_subtree(first[0], 1);
        } else {
            push_subtree(first[0], subtree / 2);
            push_subtree(first[1], subtree / 2);
        }
        at += subtree;
    }
}

void Blake3::finish_chunk() {
    const std::uint32_t flags = (m_blocks_done == 0 ? kChunkStart : 0) | kChunkEnd;
    push_subtree(first_half(compress(m_chunk_value, load_block(m_block.data()), m_chunk_counter, kBlockBytes, flags)),
                 1);
    m_chunk_value = kIv;
    m_block_length = 0;
    m_blocks_done = 0;
}

void Blake3::push_subtree(Words value, std::uint64_t chunks) {
    // The stack is the tree's right edge: one subtree root per set bit of the chunk count, plus
    // the newest one not yet joined to its sibling. Joins happen only when more input arrives,
    // so that the last join of all, which makes the root, is left to the digest.
    while (m_stack_size > static_cast<std::size_t>(std::popcount(m_chunk_counter))) {
        m_stack[m_stack_size - 2] = parent_value(m_stack[m_stack_size - 2], m_stack[m_stack_size - 1]);
        --m_stack_size;
    }
    m_stack[m_stack_size++] = value;
    m_chunk_counter += chunks;
}

std::array<std::uint8_t, Blake3::kDigestBytes> Blake3::digest() const {
    auto stack = m_stack;
    std::size_t below = m_stack_size;
    Words input_value = kIv;
    std::array<std::uint32_t, 16> message{};
    std::uint64_t counter = 0;
    std::uint32_t block_length = kBlockBytes;
    std::uint32_t flags = kParent;
    if (m_block_length > 0 || m_blocks_done > 0 || m_stack_size == 0) {
        // The chunk in progress is the last, so the joins waiting for more input are due.
        while (below > static_cast<std::size_t>(std::popcount(m_chunk_counter))) {
            stack[below - 2] = parent_value(stack[below - 2], stack[below - 1]);
            --below;
        }
        // Its final block, zero-padded.
        std::array<std::uint8_t, 64> last{};
        std::memcpy(last.data(), m_block.data(), m_block_length);
        input_value = m_chunk_value;
        message = load_block(last.data());
        counter = m_chunk_counter;
        block_length = static_cast<std::uint32_t>(m_block_length);
        flags = (m_blocks_done == 0 ? kChunkStart : 0) | kChunkEnd;
    } else {
        // The input ended on a chunk boundary: the newest two subtrees make the last parent. There
        // are at least two, since a lone first chunk is never taken before more input follows it.
        message = parent_block(stack[below - 2], stack[below - 1]);
        below -= 2;
    }
    for (std::size_t i = below; i > 0; --i) {
        const Words child = first_half(compress(input_value, message, counter, block_length, flags));
        input_value = kIv;
        message = parent_block(stack[i - 1], child);
        counter = 0;
        block_length = kBlockBytes;
        flags = kParent;
    }
    const auto root = compress(input_value, message, counter, block_length, flags | kRoot);
    std::array<std::uint8_t, kDigestBytes> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(root[i] >> (8 * b));
    }
    return out;
}

}  // namespace corvexa::text
