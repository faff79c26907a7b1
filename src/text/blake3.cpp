#include "text/blake3.h"

#include <algorithm>
#include <cstring>

namespace corvexa::text {

namespace {

constexpr std::array<std::uint32_t, 8> kIv{0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                           0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::uint8_t, 16> kPermutation{2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;

constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kChunkBytes = 1024;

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

}  // namespace

Blake3::Blake3() : m_chunk_value(kIv) {}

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

void Blake3::finish_chunk() {
    const std::uint32_t flags = (m_blocks_done == 0 ? kChunkStart : 0) | kChunkEnd;
    const Words value =
        first_half(compress(m_chunk_value, load_block(m_block.data()), m_chunk_counter, kBlockBytes, flags));
    ++m_chunk_counter;
    push_chunk_value(value, m_chunk_counter);
    m_chunk_value = kIv;
    m_block_length = 0;
    m_blocks_done = 0;
}

void Blake3::push_chunk_value(Words value, std::uint64_t total_chunks) {
    // Each trailing zero bit of the chunk count is a completed subtree whose left half waits on the
    // stack; merging them here keeps the stack as short as the count has set bits.
    while ((total_chunks & 1) == 0) {
        value = first_half(compress(kIv, parent_block(m_stack[--m_stack_size], value), 0, kBlockBytes, kParent));
        total_chunks >>= 1;
    }
    m_stack[m_stack_size++] = value;
}

std::array<std::uint8_t, Blake3::kDigestBytes> Blake3::digest() const {
    std::array<std::uint8_t, 64> last{};
    std::memcpy(last.data(), m_block.data(), m_block_length);
    Words input_value = m_chunk_value;
    std::array<std::uint32_t, 16> message = load_block(last.data());
    std::uint64_t counter = m_chunk_counter;
    auto block_length = static_cast<std::uint32_t>(m_block_length);
    std::uint32_t flags = (m_blocks_done == 0 ? kChunkStart : 0) | kChunkEnd;
    for (std::size_t i = m_stack_size; i > 0; --i) {
        const Words child = first_half(compress(input_value, message, counter, block_length, flags));
        input_value = kIv;
        message = parent_block(m_stack[i - 1], child);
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
