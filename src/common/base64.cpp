/*
 * Converts bytes to padded base64 text and back, using one alphabet string and a reverse table
 * derived from it at compile time, so both directions agree on the symbols. Encoding cannot fail.
 * Decoding checks the whole text first and builds bytes only after every check has passed, so its
 * final loop needs no error path.
 */
#include "common/base64.h"

#include <array>

#include <fmt/format.h>

namespace corvexa::common {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t kNotSymbol = -1;

// Indexed by the unsigned byte: 'A' gives 0, '/' gives 63, and bytes outside the alphabet keep -1.
constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(kNotSymbol);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}();

std::int8_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
    // Written into its final size: terminal output, tens of MiB a second, goes through here.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* to = out.data();
    std::size_t i = 0;
    for (; bytes.size() - i >= 3; i += 3) {
        const std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        *to++ = kAlphabet[group >> 18];
        *to++ = kAlphabet[group >> 12 & 63];
        *to++ = kAlphabet[group >> 6 & 63];
        *to++ = kAlphabet[group & 63];
    }
    // One or two bytes remain. The positions not written here keep the '=' the string was filled
    // with: the single byte "M" (77) gives symbols 19 and 16, hence "TQ==".
    if (const std::size_t left = bytes.size() - i; left > 0) {
        std::uint32_t group = std::uint32_t{in[i]} << 16;
        if (left > 1) group |= std::uint32_t{in[i + 1]} << 8;
        *to++ = kAlphabet[group >> 18];
        *to++ = kAlphabet[group >> 12 & 63];
        if (left > 1) *to = kAlphabet[group >> 6 & 63];
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> base64_decode(std::string_view text) {
    // The padding is the run of "=" at the very end; a "=" anywhere else is a stray symbol.
    std::size_t symbols = text.size();
    while (symbols > 0 && text[symbols - 1] == '=') --symbols;
    const std::size_t padding = text.size() - symbols;
    for (std::size_t i = 0; i < symbols; ++i) {
        if (value_of(text[i]) == kNotSymbol) {
            return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i));
        }
    }
    const std::size_t tail = symbols % 4;
    // A lone symbol carries 6 bits, too few for a byte.
    if (tail == 1) return fail(fmt::format("Invalid input length: {}", symbols));
    if (padding != (tail == 0 ? 0 : 4 - tail)) return fail("Invalid padding");
    if (tail != 0) {
        // Two symbols carry one byte and 4 spare bits, three carry two bytes and 2 spare bits.
        const std::size_t last = symbols - 1;
        // "TQ==" passes, but "TR==" is refused: R is 17, and 17 & 0x0F is 1. Otherwise both would
        // decode to the same byte.
        const int spare_mask = tail == 2 ? 0x0F : 0x03;
        if ((value_of(text[last]) & spare_mask) != 0) {
            return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
        }
    }

    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    // Never cleared: old bits shift out at the top and the 0xFF mask drops the rest. `bits` counts
    // those still unwritten, running 6, 4, 2, 0 over four symbols.
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        group = group << 6 | static_cast<std::uint32_t>(value_of(text[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(group >> bits & 0xFF);
        }
    }
    return out;
}

}  // namespace corvexa::common
