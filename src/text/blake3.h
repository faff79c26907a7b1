#pragma once

// BLAKE3 in its unkeyed hash mode with the default 32-byte output. The tree is built
// incrementally: whole 1 KiB chunks are reduced to chaining values as soon as more input follows
// them and merged into a stack of subtree roots, so memory stays fixed whatever the input size.
// Input may be fed in blocks split anywhere. Long runs of whole chunks in one block are hashed
// several chunks side by side with the widest vector instructions the processor offers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvexa::text {

// The instruction sets whole chunks can be hashed with, narrowest first: one chunk at a time in
// portable code, or 4, 8 or 16 side by side.
enum class Blake3Lanes { portable, sse41, avx2, avx512 };

class Blake3 {
public:
    static constexpr std::size_t kDigestBytes = 32;

    // The widest instruction set this processor supports.
    Blake3();
    // At most `widest`: narrower sets still take what does not fill its lanes. The digest is the
    // same whichever is used; this exists so that each can be checked.
    explicit Blake3(Blake3Lanes widest);
    [[nodiscard]] static bool supported(Blake3Lanes lanes);
    [[nodiscard]] static Blake3Lanes widest_supported();
    // What the default constructor picks from now on: the widest supported set, at most `widest`.
    // For benchmarks that measure a narrower set through callers that make their own states (a
    // processor without the wider sets runs the same code).
    static void limit_default_lanes(Blake3Lanes widest);
    [[nodiscard]] static Blake3Lanes default_lanes();

    void update(const std::uint8_t* data, std::size_t size);
    void update(std::string_view bytes) {
        update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    // Does not change the state: more input may follow and a later digest covers all of it.
    [[nodiscard]] std::array<std::uint8_t, kDigestBytes> digest() const;

private:
    using Words = std::array<std::uint32_t, 8>;

    void finish_chunk();
    // Whole chunks straight from the caller's buffer; at most 256 of them.
    void hash_run(const std::uint8_t* data, std::size_t chunks);
    // `value` is the root of the next `chunks` chunks (a power of two, aligned on its size).
    void push_subtree(Words value, std::uint64_t chunks);

    Blake3Lanes m_lanes;
    Words m_chunk_value;
    std::array<std::uint8_t, 64> m_block{};
    std::size_t m_block_length = 0;
    std::size_t m_blocks_done = 0;  // full blocks of the current chunk already compressed
    std::uint64_t m_chunk_counter = 0;
    // One subtree root per set bit of the chunk count and one more: 2^64 bytes are 2^54 chunks.
    std::array<Words, 55> m_stack{};
    std::size_t m_stack_size = 0;
};

}  // namespace corvexa::text
