#pragma once

// BLAKE3 in its unkeyed hash mode with the default 32-byte output, written from the published
// specification. The tree is built incrementally: each full 1 KiB chunk is reduced to a chaining
// value at once and merged into a stack of subtree roots, so memory stays fixed whatever the input
// size. Input may be fed in blocks split anywhere.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvexa::text {

class Blake3 {
public:
    static constexpr std::size_t kDigestBytes = 32;

    Blake3();
    void update(const std::uint8_t* data, std::size_t size);
    void update(std::string_view bytes) {
        update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    // Does not change the state: more input may follow and a later digest covers all of it.
    [[nodiscard]] std::array<std::uint8_t, kDigestBytes> digest() const;

private:
    using Words = std::array<std::uint32_t, 8>;

    void finish_chunk();
    void push_chunk_value(Words value, std::uint64_t total_chunks);

    Words m_chunk_value;
    std::array<std::uint8_t, 64> m_block{};
    std::size_t m_block_length = 0;
    std::size_t m_blocks_done = 0;  // full blocks of the current chunk already compressed
    std::uint64_t m_chunk_counter = 0;
    // One subtree root per set bit of the chunk count: 54 levels cover 2^64 bytes.
    std::array<Words, 54> m_stack{};
    std::size_t m_stack_size = 0;
};

}  // namespace corvexa::text
