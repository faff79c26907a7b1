#pragma once

// Verification of minisign signatures (Ed25519), the format release feeds sign updates with.
//
// A public key is accepted as the key file's text, as that text base64-encoded (the form the
// update settings hold) or as the bare base64 key line. A signature is accepted as the .minisig
// file's text or that text base64-encoded (the form a release manifest carries). Both the
// signature over the file and the global signature over the trusted comment must hold, and the
// signature's key id must be the key's; "ED" signatures sign the BLAKE2b-512 digest of the file,
// legacy "Ed" signatures the file itself.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvexa::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);
[[nodiscard]] Result<Signature> parse_signature(std::string_view text);
[[nodiscard]] Result<void> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> message);

// The key id as minisign prints it: the little-endian 64-bit number in upper-case hex.
std::string key_id_text(const KeyId& id);


}  // namespace corvexa::updater::minisign
