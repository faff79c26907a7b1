/*
 * Turns a PEM certificate into a JSON description of its names, dates, key, extensions and
 * fingerprints. `parse_certificate` cuts the first certificate block out of the text and decodes
 * it to DER, `decode_certificate` has OpenSSL build the `X509` from that, and
 * `describe_certificate` gathers the members from the helpers. Fingerprints are computed from the
 * DER bytes, the rest is read from the `X509`, so both must belong to the same certificate. The
 * code describes only: it checks no signature and no chain. OpenSSL's error queue is the one piece
 * of outside state it relies on, to name the cause of a failed decoding.
 */
#include "network/certificate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/base64.h"
#include "common/time.h"
#include "common/utf8.h"

namespace corvexa::network {
namespace {

// The last argument, 1, asks for the numeric form even when the library knows a name, as the
// tables in this code compare dotted numbers. Gives "" for null or a failed conversion.
std::string dotted(const ASN1_OBJECT* object) {
    if (object == nullptr) return {};
    std::array<char, 256> buffer{};
    const int length = OBJ_obj2txt(buffer.data(), static_cast<int>(buffer.size()), object, 1);
    if (length <= 0) return {};
    // `OBJ_obj2txt` returns the length the full text needs, which can exceed the buffer; the bound
    // keeps the copy inside it, cutting such a text to 255 characters.
    return std::string(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(length), buffer.size() - 1));
}

// The bytes 0A FF become "0A:FF"; no bytes give "".
std::string hex_bytes(const unsigned char* data, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0) out += ':';
        out += fmt::format("{:02X}", data[i]);
    }
    return out;
}

// Borrows the string's memory, so the view must not outlive the certificate or decoded extension
// that owns it.
std::string_view asn1_view(const ASN1_STRING* value) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), static_cast<std::size_t>(ASN1_STRING_length(value))};
}

// A value of one of the four text types a name field may use, when it is valid UTF-8.
std::optional<std::string> usable_text(const ASN1_STRING* value) {
    // Stricter than `attribute_value_text`: a BMPString or T61String, for example, counts as
    // unusable here.
    switch (ASN1_STRING_type(value)) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_IA5STRING: break;
        default: return std::nullopt;
    }
    const std::string_view bytes = asn1_view(value);
    if (!common::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::optional<std::string> first_attribute(const X509_NAME* name, std::string_view oid) {
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (dotted(X509_NAME_ENTRY_get_object(entry)) != oid) continue;
        // The first entry with this OID decides. If its text is unusable the result is none, even
        // when a later entry of the same type could be read.
        return usable_text(X509_NAME_ENTRY_get_data(entry));
    }
    return std::nullopt;
}

// Converts big-endian 16-bit units to UTF-8. Gives none for an odd number of bytes or a surrogate
// without its partner, so the result is valid UTF-8.
std::optional<std::string> bmp_text(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t unit = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            const char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
            // written below as F0 9F 98 80. The extra step of `i` skips the low half, which would
            // otherwise be refused as a stray on the next round.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        }
        // The ranges choose one to four UTF-8 bytes; U+00E9, for example, takes two, C3 A9.
        if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else if (unit < 0x800) {
            out += static_cast<char>(0xC0 | (unit >> 6));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        } else if (unit < 0x10000) {
            out += static_cast<char>(0xE0 | (unit >> 12));
            out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (unit >> 18));
            out += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return out;
}

// Text types must hold valid UTF-8, whatever their nominal character set, or the result is none.
// Any other type does not fail but is shown as hex digits without separators: the bytes 00 41 give
// "0041".
std::optional<std::string> attribute_value_text(const ASN1_STRING* value) {
    const std::string_view bytes = asn1_view(value);
    switch (ASN1_STRING_type(value)) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_T61STRING:
        case V_ASN1_VIDEOTEXSTRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_GRAPHICSTRING:
        case V_ASN1_VISIBLESTRING:
        case V_ASN1_GENERALSTRING:
        case V_ASN1_OBJECT_DESCRIPTOR:
            if (!common::is_valid_utf8(bytes)) return std::nullopt;
            return std::string(bytes);
        case V_ASN1_BMPSTRING: return bmp_text(bytes);
        default:
        {
            std::string text;
            for (const char c : bytes) text += fmt::format("{:02X}", static_cast<unsigned char>(c));
            return text;
        }
    }
}

std::string attribute_type_text(const ASN1_OBJECT* object) {
    const std::string oid = dotted(object);
    static const std::array<std::pair<std::string_view, std::string_view>, 8> known = {{
        {"2.5.4.3", "CN"}, {"2.5.4.6", "C"}, {"2.5.4.7", "L"}, {"2.5.4.8", "ST"}, {"2.5.4.10", "O"},
        {"2.5.4.11", "OU"}, {"0.9.2342.19200300.100.1.25", "DC"}, {"1.2.840.113549.1.9.1", "Email"},
    }};
    // This table goes before the library's short names because they can differ: OpenSSL calls the
    // last entry "emailAddress", while the text here says "Email".
    for (const auto& [id, text] : known) {
        if (id == oid) return std::string(text);
    }
    // A type outside the table gets the library's short name if it has one, otherwise its number
    // in the form "OID(1.2.3)".
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef) {
        if (const char* short_name = OBJ_nid2sn(nid)) return short_name;
    }
    return fmt::format("OID({})", oid);
}

// The whole name on one line: RDNs joined by ", ", attributes of one RDN by " + ".
std::string whole_name_text(const X509_NAME* name) {
    std::string out;
    int previous_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        auto value = attribute_value_text(X509_NAME_ENTRY_get_data(entry));
        // One unreadable value empties the whole text, so a partial name is never returned.
        if (!value) return {};
        const int set = X509_NAME_ENTRY_set(entry);
        // Entries of one RDN carry the same set number. C alone followed by an RDN of O and OU
        // gives "C=US, O=Example + OU=Lab".
        if (i > 0) out += set == previous_set ? " + " : ", ";
        previous_set = set;
        out += attribute_type_text(X509_NAME_ENTRY_get_object(entry));
        out += '=';
        out += *value;
    }
    return out;
}

json certificate_name(const X509_NAME* name, bool with_email) {
    json out = json::object();
    auto common_name = first_attribute(name, "2.5.4.3");
    // `commonName` is present in each result. Without a usable CN it holds the whole name, which
    // is "" for a name without entries.
    out["commonName"] = common_name ? *common_name : whole_name_text(name);
    static const std::array<std::pair<std::string_view, const char*>, 5> fields = {{
        {"2.5.4.10", "organization"}, {"2.5.4.11", "organizationalUnit"}, {"2.5.4.6", "country"},
        {"2.5.4.8", "state"}, {"2.5.4.7", "locality"},
    }};
    for (const auto& [oid, key] : fields) {
        // The other fields appear only when found, so a reader must expect them to be missing.
        if (auto value = first_attribute(name, oid)) out[key] = *value;
    }
    if (with_email) {
        if (auto value = first_attribute(name, "1.2.840.113549.1.9.1")) out["emailAddress"] = *value;
    }
    return out;
}

std::optional<std::int64_t> unix_time(const ASN1_TIME* time) {
    std::tm tm{};
    // The null check matters: `ASN1_TIME_to_tm` takes a null time to mean the current time and
    // would report that as the certificate's date.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
    // The fields are in UTC, so `timegm` is needed; `mktime` would shift them by the local time
    // zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

std::string time_text(std::optional<std::int64_t> seconds) {
    if (!seconds) return {};
    return common::format_rfc3339(common::UtcTime(std::chrono::seconds(*seconds)));
}

json validity(X509* certificate, std::int64_t now) {
    const auto not_before = unix_time(X509_get0_notBefore(certificate));
    const auto not_after = unix_time(X509_get0_notAfter(certificate));
    // An unreadable date counts as 0, the start of 1970, while its text stays "". With an
    // unreadable `notAfter` the certificate therefore shows as no longer valid at any later `now`.
    const std::int64_t before = not_before.value_or(0);
    const std::int64_t after = not_after.value_or(0);
    // `isValid` speaks of the dates alone, both ends included. The days are cut toward zero: 36
    // hours left give 1, and 12 hours past the end give 0, so 0 does not tell whether the
    // certificate has expired; `isValid` does.
    return json{{"notBefore", time_text(not_before)},
                {"notAfter", time_text(not_after)},
                {"isValid", now >= before && after >= now},
                {"daysUntilExpiry", (after - now) / 86400}};
}

std::string digest_text(const EVP_MD* md, std::string_view der) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest.data(), &length, md, nullptr);
    // Only the first `length` bytes are the digest, 20 for SHA-1 and 32 for SHA-256; the buffer is
    // sized for the longest one.
    return hex_bytes(digest.data(), length);
}

// The length of the content of the first DER element of `bytes` and where it starts, or none.
std::optional<std::pair<std::size_t, std::size_t>> der_element(std::string_view bytes, unsigned char tag) {
    // The tag must match exactly. Bytes after the element are ignored, which lets callers walk
    // through a sequence by cutting off what they have read.
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != tag) return std::nullopt;
    std::size_t at = 1;
    std::size_t length = static_cast<unsigned char>(bytes[at++]);
    // With the top bit set, the low seven bits count the length bytes that follow: 30 82 01 0A has
    // two, so the length is 0x010A = 266 and the content starts at 4. A count of 0 is the
    // indefinite form, which DER does not allow, and more than 4 is refused.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || at + count > bytes.size()) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at++]);
    }
    // `at` is at most the size here, so the subtraction cannot wrap. This check lets callers use
    // the result in `substr` or pointer arithmetic without testing it again.
    if (length > bytes.size() - at) return std::nullopt;
    // The start comes first and the length second.
    return std::pair{at, length};
}

// The modulus of an RSAPublicKey SEQUENCE { modulus INTEGER, exponent INTEGER }.
std::optional<std::string_view> rsa_modulus(std::string_view key) {
    auto sequence = der_element(key, 0x30);
    if (!sequence) return std::nullopt;
    const std::string_view inner = key.substr(sequence->first, sequence->second);
    auto modulus = der_element(inner, 0x02);
    if (!modulus) return std::nullopt;
    const std::string_view rest = inner.substr(modulus->first + modulus->second);
    // The exponent's value is not used; it only has to be there for the key to count as well
    // formed.
    if (!der_element(rest, 0x02)) return std::nullopt;
    return inner.substr(modulus->first, modulus->second);
}

// RSA, elliptic curve and Ed25519 keys are recognised by their OID. Any other key, and an RSA key
// whose structure cannot be read, reaches the end and is described by its bare OID with size 0.
json key_info(X509* certificate) {
    json out = json::object();
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* key = nullptr;
    int key_length = 0;
    X509_ALGOR* parameters = nullptr;
    X509_PUBKEY* public_key = X509_get_X509_PUBKEY(certificate);
    // All four results point into the certificate, so nothing obtained here is freed.
    if (public_key == nullptr || X509_PUBKEY_get0_param(&algorithm, &key, &key_length, &parameters, public_key) != 1) {
        out["algorithm"] = "";
        out["keySize"] = 0;
        return out;
    }
    const std::string oid = dotted(algorithm);
    const std::string_view key_bytes(reinterpret_cast<const char*>(key), static_cast<std::size_t>(key_length));
    if (oid == "1.2.840.113549.1.1.1") {
        if (auto modulus = rsa_modulus(key_bytes)) {
            // A DER integer is signed, so a modulus with its top bit set is preceded by a zero
            // byte. A 2048-bit modulus takes 257 bytes and gives 8 * (257 - 1) = 2048. A first
            // byte of 0x80 or more would mean a negative number and gives size 0.
            const bool sign_byte_ok = !modulus->empty() && static_cast<unsigned char>(modulus->front()) < 0x80;
            out["algorithm"] = "RSA";
            out["keySize"] = sign_byte_ok ? 8 * (modulus->size() - 1) : 0;
            return out;
        }
    } else if (oid == "1.2.840.10045.2.1") {
        std::string curve_oid;
        if (parameters != nullptr) {
            int type = 0;
            const void* value = nullptr;
            X509_ALGOR_get0(nullptr, &type, &value, parameters);
            // Only a curve given by name has an OID here. With explicit or absent parameters
            // `curve_oid` stays empty, matches nothing in the table, and the size comes from the
            // key bytes.
            if (type == V_ASN1_OBJECT) curve_oid = dotted(static_cast<const ASN1_OBJECT*>(value));
        }
        static const std::array<std::tuple<std::string_view, unsigned, std::string_view>, 4> curves = {{
            {"1.2.840.10045.3.1.7", 256, "P-256"}, {"1.3.132.0.34", 384, "P-384"},
            {"1.3.132.0.35", 521, "P-521"}, {"1.3.132.0.10", 256, "secp256k1"},
        }};
        out["algorithm"] = "ECDSA";
        for (const auto& [id, size, name] : curves) {
            if (id == curve_oid) {
                out["keySize"] = size;
                out["curve"] = name;
                return out;
            }
        }
        // Estimates the size from the encoded point. Form 04 holds both coordinates, so 65 bytes
        // give 64 * 4 = 256; forms 02 and 03 hold one, so 33 bytes give 32 * 8 = 256. This counts
        // whole bytes and would make P-521 528 bits, which is why the table is tried first. No
        // `curve` member is written in this case.
        unsigned size = 0;
        if (!key_bytes.empty()) {
            const auto first = static_cast<unsigned char>(key_bytes.front());
            if (first == 0x04) size = static_cast<unsigned>((key_bytes.size() - 1) * 4);
            if (first == 0x02 || first == 0x03) size = static_cast<unsigned>((key_bytes.size() - 1) * 8);
        }
        out["keySize"] = size;
        return out;
    } else if (oid == "1.3.101.112") {
        out["algorithm"] = "Ed25519";
        out["keySize"] = 256;
        out["curve"] = "Ed25519";
        return out;
    }
    out["algorithm"] = oid;
    out["keySize"] = 0;
    return out;
}

// Gives none for the kinds it does not show, such as directory names; the callers leave those out.
std::optional<std::string> general_name_text(const GENERAL_NAME* name) {
    int type = 0;
    void* value = GENERAL_NAME_get0_value(name, &type);
    switch (type) {
        case GEN_EMAIL:
        case GEN_DNS:
        case GEN_URI: return common::utf8_lossy(asn1_view(static_cast<const ASN1_STRING*>(value)));
        case GEN_IPADD: {
            std::string text = ip_text(asn1_view(static_cast<const ASN1_STRING*>(value)));
            // `ip_text` returns "" for an address that is neither 4 nor 16 bytes long; such a name
            // is dropped rather than listed as an empty string.
            if (text.empty()) return std::nullopt;
            return text;
        }
        default: return std::nullopt;
    }
}

void add_names(json& list, const GENERAL_NAMES* names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        if (auto text = general_name_text(sk_GENERAL_NAME_value(names, i))) list.push_back(*text);
    }
}

// Decodes each extension and collects the six kinds shown. `decoded` belongs to this code, so
// every case has to release it with the function for its own type; a new case needs its own
// release too.
json extensions(X509* certificate) {
    json out = json::object();
    // An extension whose list ends up empty gets no member at all.
    auto keep = [&out](const char* key, json list) {
        if (!list.empty()) out[key] = std::move(list);
    };
    for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
        X509_EXTENSION* extension = X509_get_ext(certificate, i);
        const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
        void* decoded = X509V3_EXT_d2i(extension);
        // Null means the library does not know the extension or could not decode it. Either way it
        // is passed over in silence, so a missing member does not prove the extension is absent
        // from the certificate.
        if (decoded == nullptr) continue;
        switch (nid) {
            case NID_key_usage: {
                auto* bits = static_cast<ASN1_BIT_STRING*>(decoded);
                static const std::array<const char*, 7> names = {
                    "Digital Signature", "Non Repudiation", "Key Encipherment", "Data Encipherment",
                    "Key Agreement",     "Certificate Signing", "CRL Signing"};
                json list = json::array();
                for (int bit = 0; bit < 7; ++bit) {
                    // Bit 0 is the highest bit of the first byte. The byte 06 has bits 5 and 6 set
                    // and yields "Certificate Signing" and "CRL Signing". The order of `names`
                    // must therefore follow the bit numbers.
                    if (ASN1_BIT_STRING_get_bit(bits, bit)) list.push_back(names[static_cast<std::size_t>(bit)]);
                }
                keep("keyUsage", std::move(list));
                ASN1_BIT_STRING_free(bits);
                break;
            }
            case NID_ext_key_usage: {
                auto* usages = static_cast<EXTENDED_KEY_USAGE*>(decoded);
                static const std::array<std::pair<std::string_view, const char*>, 7> flags = {{
                    {"2.5.29.37.0", "Any"}, {"1.3.6.1.5.5.7.3.1", "Server Authentication"},
                    {"1.3.6.1.5.5.7.3.2", "Client Authentication"}, {"1.3.6.1.5.5.7.3.3", "Code Signing"},
                    {"1.3.6.1.5.5.7.3.4", "Email Protection"}, {"1.3.6.1.5.5.7.3.8", "Time Stamping"},
                    {"1.3.6.1.5.5.7.3.9", "OCSP Signing"},
                }};
                std::vector<std::string> oids;
                for (int k = 0; k < sk_ASN1_OBJECT_num(usages); ++k) oids.push_back(dotted(sk_ASN1_OBJECT_value(usages, k)));
                json list = json::array();
                // Known usages come first, in table order and once each, whatever their order in
                // the certificate.
                for (const auto& [oid, name] : flags) {
                    if (std::find(oids.begin(), oids.end(), oid) != oids.end()) list.push_back(name);
                }
                // Usages outside the table follow as dotted numbers, in the certificate's order.
                for (const auto& oid : oids) {
                    const bool named = std::any_of(flags.begin(), flags.end(), [&](const auto& f) { return f.first == oid; });
                    if (!named) list.push_back(oid);
                }
                keep("extKeyUsage", std::move(list));
                sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
                break;
            }
            case NID_subject_alt_name: {
                auto* names = static_cast<GENERAL_NAMES*>(decoded);
                json list = json::array();
                add_names(list, names);
                keep("subjectAltNames", std::move(list));
                GENERAL_NAMES_free(names);
                break;
            }
            case NID_basic_constraints: {
                auto* constraints = static_cast<BASIC_CONSTRAINTS*>(decoded);
                std::string text = constraints->ca ? "CA:TRUE" : "CA:FALSE";
                // A null `pathlen` means no limit was given, which differs from a limit of 0: the
                // texts are "CA:TRUE" and "CA:TRUE, pathlen:0".
                if (constraints->pathlen != nullptr)
                    text += fmt::format(", pathlen:{}", ASN1_INTEGER_get(constraints->pathlen));
                out["basicConstraints"] = text;
                BASIC_CONSTRAINTS_free(constraints);
                break;
            }
            case NID_crl_distribution_points: {
                auto* points = static_cast<CRL_DIST_POINTS*>(decoded);
                json list = json::array();
                for (int k = 0; k < sk_DIST_POINT_num(points); ++k) {
                    const DIST_POINT* point = sk_DIST_POINT_value(points, k);
                    // The name is a union, and type 0 says that `fullname` is the member in use.
                    // Points with a name relative to the issuer, or with no name, are left out.
                    if (point->distpoint != nullptr && point->distpoint->type == 0)
                        add_names(list, point->distpoint->name.fullname);
                }
                keep("crlDistributionPoints", std::move(list));
                CRL_DIST_POINTS_free(points);
                break;
            }
            case NID_info_access: {
                auto* access = static_cast<AUTHORITY_INFO_ACCESS*>(decoded);
                json list = json::array();
                for (int k = 0; k < sk_ACCESS_DESCRIPTION_num(access); ++k) {
                    const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access, k);
                    auto location = general_name_text(description->location);
                    // An entry whose location cannot be shown is skipped whole, so its method is
                    // not listed either.
                    if (!location) continue;
                    const std::string method = dotted(description->method);
                    const char* name = method == "1.3.6.1.5.5.7.48.1"   ? "OCSP"
                                       : method == "1.3.6.1.5.5.7.48.2" ? "CA Issuers"
                                                                        : "Other";
                    list.push_back(fmt::format("{} - {}", name, *location));
                }
                keep("authorityInfoAccess", std::move(list));
                AUTHORITY_INFO_ACCESS_free(access);
                break;
            }
            default: {
                // Decoded by the library but not one of the six: released through its own method.
                const X509V3_EXT_METHOD* method = X509V3_EXT_get(extension);
                if (method != nullptr && method->it != nullptr) {
                    ASN1_item_free(static_cast<ASN1_VALUE*>(decoded), ASN1_ITEM_ptr(method->it));
                }
                break;
            }
        }
    }
    // The six in a fixed order, whatever the order of the certificate's own extensions.
    static constexpr std::array<const char*, 6> kOrder = {"keyUsage", "extKeyUsage", "subjectAltNames", "basicConstraints",
                                                          "crlDistributionPoints", "authorityInfoAccess"};
    json ordered = json::object();
    for (const char* key : kOrder) {
        // Kinds that were not found are skipped, so no null members appear.
        if (out.contains(key)) ordered[key] = std::move(out[key]);
    }
    return ordered;
}

// The serial's content bytes exactly as encoded, sign byte included.
std::string serial_text(X509* certificate) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    unsigned char* der = nullptr;
    // With `der` null the library allocates the buffer, which `owned` then frees through
    // `OPENSSL_free`. Encoding the number again brings back the sign byte, which OpenSSL does not
    // keep in the integer's own data.
    const int length = i2d_ASN1_INTEGER(serial, &der);
    if (length <= 0) return {};
    auto release = [](unsigned char* p) { OPENSSL_free(p); };
    std::unique_ptr<unsigned char, decltype(release)> owned(der, release);
    auto element = der_element(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)), 0x02);
    if (!element) return {};
    // Drops the tag and length: 02 02 00 8F gives "00:8F".
    return hex_bytes(der + element->first, element->second);
}

}  // namespace

// Reads the algorithm stored beside the signature, not the copy inside the signed part. An
// algorithm outside the table is returned as its dotted OID.
std::string signature_algorithm_name(const X509* certificate) {
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, certificate);
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    const std::string oid = dotted(object);
    static const std::array<std::pair<std::string_view, std::string_view>, 9> names = {{
        {"1.2.840.113549.1.1.5", "SHA1withRSA"}, {"1.2.840.113549.1.1.11", "SHA256withRSA"},
        {"1.2.840.113549.1.1.12", "SHA384withRSA"}, {"1.2.840.113549.1.1.13", "SHA512withRSA"},
        {"1.2.840.113549.1.1.10", "RSASSA-PSS"}, {"1.2.840.10045.4.3.2", "ECDSAwithSHA256"},
        {"1.2.840.10045.4.3.3", "ECDSAwithSHA384"}, {"1.2.840.10045.4.3.4", "ECDSAwithSHA512"},
        {"1.3.101.112", "Ed25519"},
    }};
    for (const auto& [id, name] : names) {
        if (id == oid) return std::string(name);
    }
    return oid;
}

namespace {

// The kind of a failed certificate decoding, told by the part of the certificate where the decoder
// stopped: the library's error queue names each structure and field it was inside.
std::string_view decoding_error_kind() {
    std::string tbs_field, certificate_field;
    const char* data = nullptr;
    int flags = 0;
    // Reading also removes the entries, oldest first. OpenSSL reports from the innermost structure
    // outward, so the first field noted for each type is the one nearest the failure.
    while (ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags) != 0) {
        // The data is text only when the flag says so; other entries carry nothing to read here.
        if ((flags & ERR_TXT_STRING) == 0 || data == nullptr) continue;
        const std::string_view text(data);
        if (!text.starts_with("Field=")) continue;
        const std::size_t comma = text.find(", Type=");
        if (comma == std::string_view::npos) continue;
        // "Field=validity, Type=X509_CINF" gives the field "validity" and the type "X509_CINF"; 6
        // and 7 are the lengths of "Field=" and ", Type=".
        const std::string_view field = text.substr(6, comma - 6), type = text.substr(comma + 7);
        if (type == "X509_CINF" && tbs_field.empty()) tbs_field = field;
        if (type == "X509" && certificate_field.empty()) certificate_field = field;
    }
    static const std::array<std::pair<std::string_view, std::string_view>, 10> tbs_kinds = {{
        {"version", "InvalidVersion"}, {"serialNumber", "InvalidSerial"}, {"signature", "InvalidAlgorithmIdentifier"},
        {"issuer", "InvalidX509Name"}, {"validity", "InvalidDate"}, {"subject", "InvalidX509Name"},
        {"key", "InvalidSPKI"}, {"issuerUID", "InvalidIssuerUID"}, {"subjectUID", "InvalidSubjectUID"},
        {"extensions", "InvalidExtensions"},
    }};
    // The signed part is checked before the outer fields because it is more precise: a bad date
    // also leaves an outer entry for `cert_info`, which alone would give only
    // "InvalidTbsCertificate".
    for (const auto& [field, kind] : tbs_kinds) {
        if (field == tbs_field) return kind;
    }
    if (!tbs_field.empty() || certificate_field == "cert_info") return "InvalidTbsCertificate";
    if (certificate_field == "sig_alg") return "InvalidAlgorithmIdentifier";
    if (certificate_field == "signature") return "InvalidSignatureValue";
    return "InvalidCertificate";
}

}  // namespace

// The length alone picks the family: 4 bytes are IPv4, 16 are IPv6, and any other length gives "".
std::string ip_text(std::string_view bytes) {
    std::array<char, INET6_ADDRSTRLEN> buffer{};
    if (bytes.size() == 4) return inet_ntop(AF_INET, bytes.data(), buffer.data(), buffer.size()) ? buffer.data() : "";
    if (bytes.size() == 16) return inet_ntop(AF_INET6, bytes.data(), buffer.data(), buffer.size()) ? buffer.data() : "";
    return {};
}

std::int64_t unix_now() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of a negative time.
    return std::max<std::int64_t>(0, seconds);
}

Result<CertificatePtr> decode_certificate(std::string_view der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    // `decoding_error_kind` trusts the oldest entries most, so errors left on this thread by
    // earlier OpenSSL calls would otherwise be reported as the cause of this failure.
    ERR_clear_error();
    // `d2i_X509` moves the pointer it is given, hence the separate `cursor`. The result is owned
    // from the start and freed on each return below.
    CertificatePtr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
    if (!certificate) return fail(fmt::format("Parsing Error: {}", decoding_error_kind()));
    // The library takes any integer as the version; X.509 knows only v1, v2 and v3 (0, 1 and 2 encoded).
    const long version = X509_get_version(certificate.get());
    if (version < 0 || version > 2) return fail("Parsing Error: InvalidVersion");
    return certificate;
}

// `der` must be the bytes `certificate` was decoded from, as the fingerprints come from it alone.
// `now` is in Unix seconds and affects only the validity member.
json describe_certificate(X509* certificate, std::string_view der, std::int64_t now) {
    return json{{"subject", certificate_name(X509_get_subject_name(certificate), true)},
                {"issuer", certificate_name(X509_get_issuer_name(certificate), false)},
                {"validity", validity(certificate, now)},
                {"fingerprints", json{{"sha1", digest_text(EVP_sha1(), der)}, {"sha256", digest_text(EVP_sha256(), der)}}},
                {"keyInfo", key_info(certificate)},
                {"extensions", extensions(certificate)},
                {"serialNumber", serial_text(certificate)},
                {"version", X509_get_version(certificate) + 1},
                {"signatureAlgorithm", signature_algorithm_name(certificate)}};
}

Result<json> parse_certificate(std::string_view pem) {
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    // Text before the marker is skipped, and of several certificates in one input only the first
    // is read.
    const std::size_t begin = pem.find(kBegin);
    if (begin == std::string_view::npos) return fail("Invalid certificate format. Expected PEM format.");
    std::string_view rest = pem.substr(begin);
    const std::size_t header_end = rest.find('\n');
    if (header_end == std::string_view::npos) return fail("Failed to parse PEM: Parsing Error: IncompletePEM");
    rest.remove_prefix(header_end + 1);
    std::string body;
    bool ended = false;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a line break ends the loop by leaving `rest` empty.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // Any END line closes the block; its label is not compared with the opening one.
        if (line.starts_with("-----END ")) {
            ended = true;
            break;
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        // Lines are joined without their breaks and trailing blanks, so files with CRLF endings
        // decode the same way.
        body += line;
    }
    // Reached when the input ran out before an END line. It is tested before decoding, so a
    // truncated block is reported as incomplete and not as bad base64.
    if (!ended) return fail("Failed to parse PEM: Parsing Error: IncompletePEM");
    auto der = common::base64_decode(body);
    if (!der) return fail("Failed to parse PEM: Parsing Error: Base64DecodeError");
    auto certificate = decode_certificate(*der);
    // The inner message is kept whole, for example "Failed to parse certificate: Parsing Error:
    // InvalidDate".
    if (!certificate) return fail(fmt::format("Failed to parse certificate: {}", certificate.error()));
    return describe_certificate(certificate->get(), *der, unix_now());
}

}  // namespace corvexa::network
