/*
 * Reads minisign keys and signatures and checks a message against them with OpenSSL. Both parsers
 * pass their text through file_text, which undoes an optional outer base64 layer, then check
 * lengths and algorithm letters before copying fields out at fixed offsets. verify takes the two
 * parsed values and compares key ids, then checks the signature over the message and finally the
 * one over the trusted comment. Failures come back as Result errors with a message for the user.
 */
#include "updater/minisign.h"

#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/base64.h"

namespace corvexa::updater::minisign {
namespace {

// There is no trailing space here, unlike in trusted_prefix, whose space is cut off together with
// the prefix so that the remaining comment is exactly the signed text.
constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Splits into lines, accepting CRLF files; a final line break is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines are kept, because the parsers find their fields by line number.
        // "a\r\n\r\nb\n" gives "a", "" and "b".
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The settings and manifests carry the files base64-encoded; a text that already starts like a
// minisign file is taken as it is.
Result<std::string> file_text(std::string_view text, std::string_view what) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    if (text.starts_with(untrusted_prefix)) return std::string(text);
    // The result may be a whole minisign file or, for a bare key line, the raw key bytes;
    // parse_public_key tells them apart by the prefix.
    auto decoded = common::base64_decode(text);
    if (!decoded) return fail(fmt::format("the {} is neither a minisign file nor base64", what));
    return std::move(*decoded);
}

// An error means the check could not be run, and false means that the signature does not match.
// Callers have to test both.
Result<bool> ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                            std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) return fail("the public key is not a valid Ed25519 key");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 does its own hashing, and OpenSSL requires it to
    // be unset for this key type.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return fail("cannot set up Ed25519 verification");
    // Ed25519 is only offered as a one-shot call, so the whole message must be in memory. Only 1
    // means a match; 0 and negative results both become false.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> message) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
        length != digest.size())
        return fail("cannot compute the BLAKE2b-512 digest");
    return digest;
}

}  // namespace

// The id is stored lowest byte first, so it is printed from the end: bytes 01 02 03 04 05 06 07 08
// give "0807060504030201".
std::string key_id_text(const KeyId& id) {
    std::string text;
    for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
    return text;
}

Result<PublicKey> parse_public_key(std::string_view text) {
    auto file = file_text(text, "public key");
    if (!file) return fail(file.error());
    // Stays empty when the key line is missing or does not decode, and the length check below then
    // refuses it.
    std::string raw;
    if (file->starts_with(untrusted_prefix)) {
        auto lines = lines_of(*file);
        if (lines.size() >= 2)
            if (auto decoded = common::base64_decode(lines[1])) raw = std::move(*decoded);
    } else {
        // A bare key line decodes straight to the key's bytes.
        raw.assign(file->begin(), file->end());
    }
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The checks on raw[0]
    // and the copies rely on this length.
    if (raw.size() != 42) return fail("the public key is not a minisign public key");
    if (raw[0] != 'E' || raw[1] != 'd') return fail("the public key uses an unsupported algorithm");
    PublicKey key;
    std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
    std::copy(raw.begin() + 10, raw.end(), key.key.begin());
    return key;
}

Result<Signature> parse_signature(std::string_view text) {
    auto file = file_text(text, "signature");
    if (!file) return fail(file.error());
    auto lines = lines_of(*file);
    // The four lines are comment, signature, trusted comment and global signature. Further lines
    // are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return fail("the signature is not a minisign signature file");
    auto raw = common::base64_decode(lines[1]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!raw || raw->size() != 74) return fail("the signature line is malformed");
    Signature signature;
    // Unlike a key, which is always marked "Ed", a signature may also say "ED" for the prehashed
    // form.
    if ((*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
        return fail("the signature uses an unsupported algorithm");
    signature.algorithm = (*raw)[1] == 'D' ? Algorithm::Prehashed : Algorithm::Legacy;
    std::copy(raw->begin() + 2, raw->begin() + 10, signature.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), signature.signature.begin());
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = common::base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail("the trusted comment's signature is malformed");
    std::copy(global->begin(), global->end(), signature.global_signature.begin());
    return signature;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message) {
    // Compared first, so a signature from another key is reported with both ids instead of as a
    // damaged file.
    if (signature.key_id != key.key_id)
        return fail(fmt::format("the signature was made with key {}, but updates are checked against key {}",
                                key_id_text(signature.key_id), key_id_text(key.key_id)));
    // Declared outside the branch because signed_bytes may point into it until the check below.
    std::array<std::uint8_t, 64> digest{};
    std::span<const std::uint8_t> signed_bytes = message;
    if (signature.algorithm == Algorithm::Prehashed) {
        auto hashed = blake2b512(message);
        if (!hashed) return fail(hashed.error());
        digest = *hashed;
        signed_bytes = digest;
    }
    auto file_ok = ed25519_verify(key.key, signature.signature, signed_bytes);
    if (!file_ok) return fail(file_ok.error());
    if (!*file_ok) return fail("the signature does not match the file");

    // The trusted comment is bound to the file's signature, so neither can be swapped alone.
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    // The order is fixed: 64 signature bytes, then the comment without its prefix. These bytes are
    // signed as they are, even when the file signature uses a digest.
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    auto comment_ok = ed25519_verify(key.key, signature.global_signature, global_message);
    if (!comment_ok) return fail(comment_ok.error());
    if (!*comment_ok) return fail("the trusted comment's signature does not match");
    return {};
}

}  // namespace corvexa::updater::minisign
