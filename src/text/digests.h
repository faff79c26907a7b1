#pragma once

// Message digests and HMACs for the hash page. Seven algorithm names are offered, matched exactly
// ("md5", "sha1", "sha256", "sha384", "sha512", "blake3", "crc32"); every requested name is checked
// before any input is read, so an unknown one fails with "Unknown algorithm: {name}" and no file is
// opened. Files are read once, in 1 MiB blocks that go to every requested state in turn, so memory
// does not depend on the file's size. HMAC is offered for sha1, sha256 and sha512 only.
//
// Every function here is safe to call from any thread; nothing is shared between calls.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace corvexa::text {

class Blake3;

// One running digest of one algorithm.
class Hasher {
public:
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    ~Hasher();

    void update(std::string_view bytes);
    // Lowercase hex; CRC-32 as one zero-padded 8-digit number.
    [[nodiscard]] std::string finalize_hex() &&;

private:
    friend std::optional<Hasher> hasher_for(std::string_view name);
    struct Evp;
    struct Crc32 {
        std::uint32_t value = 0xFFFFFFFFu;
    };
    using State = std::variant<std::unique_ptr<Evp>, std::unique_ptr<Blake3>, Crc32>;
    explicit Hasher(State state);
    State m_state;
};

// A fresh state for one of the seven names; none for any other text.
[[nodiscard]] std::optional<Hasher> hasher_for(std::string_view name);

struct HashResult {
    std::map<std::string, std::string> hashes;  // name -> digest; a name asked twice appears once
    std::uint64_t bytes = 0;
};

[[nodiscard]] Result<HashResult> text_hashes(std::string_view text, const std::vector<std::string>& algorithms);

// Fails with the operating system's text alone when the file cannot be opened or a read fails.
[[nodiscard]] Result<HashResult> hash_file(const std::filesystem::path& path,
                                           const std::vector<std::string>& algorithms);

[[nodiscard]] Result<std::string> text_hmac(std::string_view text, std::string_view key, std::string_view algorithm);

}  // namespace corvexa::text
