/*
 * Connects once to a TLS server, reads the certificates it presents and returns one JSON report on
 * them and on the connection. The host is classified first, because that decides how it is
 * resolved, whether it is sent as the server name and how validation compares it. The handshake
 * itself accepts whatever the server shows; the chain validation and the name match then run
 * separately on the received chain, and their failures become warnings in the report. Errors end
 * the inspection only while there is nothing complete to report, such as a failed lookup, connect
 * or handshake.
 */
#include "network/tls_inspect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/utf8.h"
#include "network/certificate.h"

namespace corvexa::network {
namespace {

// Owns one socket and closes it on every return path. It must not be copied, since each copy would
// close the same descriptor; -1 means there is nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Folds only A to Z, whatever the locale, so the bytes of a UTF-8 sequence pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// The copy gives inet_pton the terminating zero that a string_view lacks. The 16 bytes hold an
// IPv6 address, the larger of the two forms; the parsed value itself is dropped.
bool is_ip(std::string_view text) {
    const std::string s(text);
    std::array<unsigned char, 16> buffer{};
    return inet_pton(AF_INET, s.c_str(), buffer.data()) == 1 || inet_pton(AF_INET6, s.c_str(), buffer.data()) == 1;
}

// Prefers the oldest entry of OpenSSL's error queue and then empties the queue, so a leftover
// cannot colour a later message. Without an entry the saved errno decides.
std::string ssl_error_text(int fallback_errno) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        return buffer.data();
    }
    // A blocking socket with SO_RCVTIMEO or SO_SNDTIMEO reports an expired wait as EAGAIN, so here
    // that code means a time-out and not "try again".
    if (fallback_errno == EAGAIN || fallback_errno == EWOULDBLOCK) return "timed out waiting for the server";
    if (fallback_errno != 0) return std::strerror(fallback_errno);
    return "the server closed the connection";
}

// Bounds the connect by making the socket non-blocking, starting the connect and polling for the
// result. On failure the descriptor stays non-blocking, so the caller has to give it up, as
// inspect_domain does.
Result<void> connect_with_timeout(int fd, const sockaddr* address, socklen_t length, int timeout_ms) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS) return fail(std::strerror(errno));
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, timeout_ms);
        if (ready == 0) return fail("connection timed out");
        if (ready < 0) return fail(std::strerror(errno));
        // The socket also turns writable when the connect fails, so readiness alone proves
        // nothing; SO_ERROR holds the real outcome, for example ECONNREFUSED.
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) return fail(std::strerror(error));
    }
    // Blocking mode must come back: the send and receive time-outs and the single SSL_connect call
    // in inspect_domain depend on it.
    fcntl(fd, F_SETFL, flags);
    return {};
}

// With a null output pointer i2d_X509 allocates the buffer itself, so it has to go back through
// OPENSSL_free. An empty string means the encoding failed.
std::string der_of(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

std::string name_der(const X509_NAME* name) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    if (length <= 0) return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

// Path validation against the anchors for the server name at the current time; SHA-1 signatures
// and RSA keys under 2048 bits are refused on the path.
Result<void> verify_chain(STACK_OF(X509) * chain, const std::string& server_name, HostKind kind,
                          const InspectOptions& options) {
    // A failure here is a finding and not the end of the inspection: inspect_domain turns the text
    // into a warning and sets chainValid to false.
    if (chain == nullptr || sk_X509_num(chain) == 0) return fail("Empty certificate chain");
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    const bool loaded = options.anchors_file.empty()
                            ? X509_STORE_set_default_paths(store.get()) == 1
                            : X509_STORE_load_file(store.get(), options.anchors_file.c_str()) == 1;
    if (!loaded) return fail(fmt::format("the trust anchors could not be loaded: {}", ssl_error_text(0)));
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    // Starts at 1 because certificate 0 is the leaf, which is passed on its own. The others are
    // only candidates for building the path; trust comes from the store alone.
    for (int i = 1; i < sk_X509_num(chain); ++i) sk_X509_push(intermediates, sk_X509_value(chain, i));
    X509_STORE_CTX_init(context.get(), store.get(), sk_X509_value(chain, 0), intermediates);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_auth_level(param, 2);
    // The common name is never consulted here, unlike in domain_matches. A certificate that names
    // the host only there can give domainMatch true and still fail this validation.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // An address is compared with the certificate's IP entries and a name with its DNS entries, so
    // the kind has to be the one classify_host gave for this same host.
    if (kind == HostKind::IpAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    } else {
        // The absolute form names the same host.
        std::string host = server_name;
        while (!host.empty() && host.back() == '.') host.pop_back();
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    const int verified = X509_verify_cert(context.get());
    const int error = X509_STORE_CTX_get_error(context.get());
    // Frees the list but not the certificates, which still belong to the connection's chain. It
    // has to wait until verification is over, because the context uses the list without owning it.
    sk_X509_free(intermediates);
    ERR_clear_error();
    if (verified == 1) return {};
    return fail(X509_verify_cert_error_string(error));
}

// Knows the same three groups that inspect_domain offers, where P-256 is the curve reported as
// secp256r1. A group added to that offer needs a case here, or it is reported as "Unknown".
std::string group_name(SSL* ssl) {
    switch (SSL_get_negotiated_group(ssl)) {
        case NID_X25519: return "X25519";
        case NID_X9_62_prime256v1: return "secp256r1";
        case NID_secp384r1: return "secp384r1";
        default: return "Unknown";
    }
}

std::string protocol_name(SSL* ssl) {
    switch (SSL_version(ssl)) {
        case TLS1_3_VERSION: return "TLS 1.3";
        case TLS1_2_VERSION: return "TLS 1.2";
        case 0: return "Unknown";
        default: return SSL_get_version(ssl);
    }
}

}  // namespace

HostKind classify_host(std::string_view domain) {
    auto dns_name = [](std::string_view text) {
        if (text.empty() || text.size() > 253) return false;
        // One trailing dot marks an absolute name and is allowed. "example.com.." still ends in a
        // dot after this, which leaves an empty label, and is refused.
        if (text.back() == '.') text.remove_suffix(1);
        if (text.empty()) return false;
        std::string_view last;
        while (true) {
            const std::size_t dot = text.find('.');
            const std::string_view label = text.substr(0, dot);
            if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
            const bool ok = std::all_of(label.begin(), label.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            });
            if (!ok) return false;
            last = label;
            if (dot == std::string_view::npos) break;
            text.remove_prefix(dot + 1);
        }
        // A last label made of digits alone would make an IPv4 address pass as a name.
        return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dns_name(domain)) return HostKind::DnsName;
    if (is_ip(domain)) return HostKind::IpAddress;
    return HostKind::Invalid;
}

// Collects the names the certificate claims and compares each with the host, ignoring ASCII case.
// The subject's common name is used only when the alternative names gave no candidate at all.
bool domain_matches(X509* leaf, std::string_view domain) {
    std::vector<std::string> candidates;
    for (int i = 0; i < X509_get_ext_count(leaf); ++i) {
        X509_EXTENSION* extension = X509_get_ext(leaf, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_alt_name) continue;
        auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension));
        if (names == nullptr) continue;
        for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
            int type = 0;
            auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, k), &type));
            const std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                         static_cast<std::size_t>(ASN1_STRING_length(value)));
            if (type == GEN_EMAIL || type == GEN_DNS || type == GEN_URI) candidates.emplace_back(bytes);
            if (type == GEN_IPADD) {
                // An IP entry holds raw address bytes, so it is turned into text before it can be
                // compared with the host as typed.
                std::string text = ip_text(bytes);
                if (!text.empty()) candidates.push_back(std::move(text));
            }
        }
        // The decoded list belongs to this loop; the candidates hold copies of the text, so they
        // outlive it.
        GENERAL_NAMES_free(names);
    }
    if (candidates.empty()) {
        const X509_NAME* name = X509_get_subject_name(leaf);
        // Only a first common name that holds text counts; the whole-name fallback does not.
        const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
        if (index < 0) return false;
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        // Other string types can use encodings that are not byte-compatible with the host text, so
        // they count as no match.
        const int type = ASN1_STRING_type(value);
        if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_IA5STRING &&
            type != V_ASN1_NUMERICSTRING)
            return false;
        const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                    static_cast<std::size_t>(ASN1_STRING_length(value)));
        if (!common::is_valid_utf8(text)) return false;
        candidates.emplace_back(text);
    }
    std::string host = lowered(domain);
    while (!host.empty() && host.back() == '.') host.pop_back();
    for (const auto& raw : candidates) {
        const std::string candidate = lowered(raw);
        if (candidate.size() >= 2 && candidate.starts_with("*.")) {
            const std::size_t dot = host.find('.');
            if (dot != std::string::npos && dot != 0 && host.substr(dot + 1) == candidate.substr(2)) return true;
        } else if (candidate == host) {
            return true;
        }
    }
    return false;
}

// Runs lookup, connect, handshake and judgement in that order, and returns an error as soon as one
// of the first three fails.
Result<json> inspect_domain(const std::string& domain, std::uint16_t port, const InspectOptions& options) {
    const HostKind kind = classify_host(domain);
    if (kind == HostKind::Invalid) return fail(fmt::format("Invalid domain name: {}", domain));

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return fail(ssl_error_text(0));
    // A server that speaks nothing newer than TLS 1.1 therefore ends as a handshake error and gets
    // no report.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    // The handshake accepts any chain and any key so that weak setups can still be read; the
    // judgement comes from the separate chain validation below.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    // The first list is for TLS 1.3 and the second for TLS 1.2; OpenSSL keeps them apart. Each
    // setter returns 1 on success, and one refused list ends the inspection before any connection
    // is made.
    if (SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(),
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                                "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
        SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384") != 1 ||
        SSL_CTX_set1_sigalgs_list(ctx.get(),
                                  "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
                                  "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256") != 1)
        return fail(ssl_error_text(0));

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Keeps the resolver from looking up a host that is already an address.
    if (kind == HostKind::IpAddress) hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int looked_up = getaddrinfo(domain.c_str(), service.c_str(), &hints, &found);
    if (looked_up != 0) return fail(fmt::format("DNS lookup failed for {}: {}", domain, gai_strerror(looked_up)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    if (found == nullptr) return fail(fmt::format("No address found for {}", domain));

    // Declared before the SSL object, so it is destroyed after it: the descriptor stays open for
    // as long as the SSL object refers to it.
    Fd socket_fd;
    socket_fd.fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (socket_fd.fd < 0) return fail(fmt::format("Connection to {}:{} failed: {}", domain, port, std::strerror(errno)));
    if (auto connected = connect_with_timeout(socket_fd.fd, found->ai_addr, found->ai_addrlen, options.timeout_seconds * 1000); !connected)
        return fail(fmt::format("Connection to {}:{} failed: {}", domain, port, connected.error()));
    // These limits apply to each blocking read or write of the handshake; the connect had its own
    // limit above.
    timeval timeout{options.timeout_seconds, 0};
    setsockopt(socket_fd.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket_fd.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl) return fail(ssl_error_text(0));
    // The server name extension carries DNS names only, so for an address none is sent.
    if (kind == HostKind::DnsName) SSL_set_tlsext_host_name(ssl.get(), domain.c_str());
    SSL_set_fd(ssl.get(), socket_fd.fd);
    // Clears both error sources, so that ssl_error_text reports what this handshake left behind
    // and nothing older.
    ERR_clear_error();
    errno = 0;
    if (SSL_connect(ssl.get()) != 1) return fail(fmt::format("TLS handshake failed: {}", ssl_error_text(errno)));

    // The chain is borrowed from the SSL object: it must not be freed here and is valid only while
    // that object lives.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
    if (chain == nullptr || sk_X509_num(chain) == 0) return fail("Server presented no certificates");

    const std::int64_t now = unix_now();
    json certificates = json::array();
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* certificate = sk_X509_value(chain, i);
        const std::string der = der_of(certificate);
        if (der.empty()) return fail("Failed to parse server certificate: Parsing Error: InvalidCertificate");
        certificates.push_back(describe_certificate(certificate, der, now));
    }
    X509* leaf = sk_X509_value(chain, 0);
    auto chain_check = verify_chain(chain, domain, kind, options);
    const bool match = domain_matches(leaf, domain);
    // Compares the encoded issuer and subject names byte for byte; no signature is checked for
    // this flag.
    const bool self_signed = name_der(X509_get_issuer_name(leaf)) == name_der(X509_get_subject_name(leaf));
    // Entry 0 exists because an empty chain has already returned, and it is the leaf because the
    // loop kept the chain's order. The reference points into the array, so it must not be used
    // once certificates is moved into the result.
    const json& leaf_info = certificates[0];
    const bool leaf_valid = leaf_info["validity"]["isValid"].get<bool>();
    const std::int64_t days = leaf_info["validity"]["daysUntilExpiry"].get<std::int64_t>();

    json warnings = json::array();
    if (!match) warnings.push_back(fmt::format("Certificate does not cover domain '{}'", domain));
    if (!chain_check) warnings.push_back(fmt::format("Chain validation failed: {}", chain_check.error()));
    if (!leaf_valid) warnings.push_back("Leaf certificate is expired or not yet valid");
    // Day 29 still warns and day 30 does not; a negative count gets no warning from this line.
    if (days >= 0 && days <= 29) warnings.push_back(fmt::format("Leaf certificate expires in {} days", days));
    if (leaf_info["signatureAlgorithm"] == "SHA1withRSA")
        warnings.push_back("Leaf certificate uses the weak SHA-1 signature algorithm");
    // A 2048-bit key passes and a 2047-bit key warns. The algorithm is tested first, so key sizes
    // of other algorithms are not measured against this bound.
    if (leaf_info["keyInfo"]["algorithm"] == "RSA" && leaf_info["keyInfo"]["keySize"].get<std::uint32_t>() <= 2047)
        warnings.push_back(fmt::format("Weak RSA key size: {} bits", leaf_info["keyInfo"]["keySize"].get<std::uint32_t>()));

    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl.get());
    const char* cipher_name = cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : nullptr;
    // isSecure needs the name match, the valid chain and the leaf's validity period together; the
    // protocol and cipher are reported but do not enter into it.
    json connection{{"protocol", protocol_name(ssl.get())},
                    {"cipher", cipher_name != nullptr ? cipher_name : "Unknown"},
                    {"keyExchange", group_name(ssl.get())},
                    {"isSecure", match && chain_check.has_value() && leaf_valid}};
    // expired is the negation of the leaf's isValid, so it is also true for a certificate whose
    // period has not begun, as the matching warning text says.
    json validation{{"domainMatch", match},
                    {"chainValid", chain_check.has_value()},
                    {"expired", !leaf_valid},
                    {"selfSigned", self_signed},
                    {"warnings", std::move(warnings)}};
    return json{{"domain", domain},
                {"port", port},
                {"certificates", std::move(certificates)},
                {"connectionInfo", std::move(connection)},
                {"validationResults", std::move(validation)}};
}

}  // namespace corvexa::network
