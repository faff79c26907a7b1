/*
 * Connects to a host, completes a TLS handshake that accepts whatever chain comes back, and turns
 * the result into a JSON report. inspect_domain runs the sequence: classify the name, configure
 * the TLS context, resolve, connect, shake hands, describe the certificates, judge them. The
 * judgement is separate from the handshake: verify_chain rebuilds a path from the DER bytes and
 * applies its own signature rules, while domain_matches looks at names alone. Failures before the
 * report is built return an error; a bad chain or name ends up as fields and warnings in the
 * report. Resolving, connecting and shaking hands share one deadline.
 */
#include "network/tls_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/text.h"
#include "common/utf8.h"
#include "network/certificate.h"
#include "network/peer_exchange.h"
#include "os/process.h"

namespace corvexa::network {
namespace {


// The view is copied because inet_pton needs a terminated string. Sixteen bytes hold either an
// IPv4 or an IPv6 address; the parsed bytes are discarded, since the answer is just whether one of
// the two parsers accepts the text.
bool is_ip(std::string_view text) {
    const std::string s(text);
    std::array<unsigned char, 16> buffer{};
    return inet_pton(AF_INET, s.c_str(), buffer.data()) == 1 || inet_pton(AF_INET6, s.c_str(), buffer.data()) == 1;
}

// The OpenSSL error queue wins over errno because it names the TLS cause. The oldest entry is
// taken and the rest dropped, so that a later call does not report leftovers. With an empty queue
// and an errno of 0, the text says that the peer closed the connection.
std::string ssl_error_text(int fallback_errno) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        return buffer.data();
    }
    if (fallback_errno == EAGAIN || fallback_errno == EWOULDBLOCK) return "timed out waiting for the server";
    if (fallback_errno != 0) return std::strerror(fallback_errno);
    return "the server closed the connection";
}

using Clock = std::chrono::steady_clock;

// Milliseconds to wait now: the per-wait time-out, cut to what is left of the whole exchange.
int wait_ms(std::chrono::milliseconds silence, Clock::time_point deadline) {
    // With a silence of 5000 ms and 1200 ms left, the wait is 1200; once the deadline has passed,
    // the negative remainder is raised to 0, which handshake takes as the end. Without the lower
    // bound a negative value would reach poll, which treats it as waiting forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, silence.count()));
}

// The handshake on a non-blocking socket. A server may send its handshake as slowly as it likes
// within each wait; the deadline ends the exchange however it trickles.
Result<void> handshake(SSL* ssl, int fd, std::chrono::milliseconds silence, Clock::time_point deadline,
                       const std::string& deadline_text) {
    for (;;) {
        // SSL_get_error consults the thread's error queue as well as the return value, so a stale
        // entry could turn a plain "want read" into a failure. errno is reset for a similar
        // reason: ssl_error_text must not report an error from an earlier call.
        ERR_clear_error();
        errno = 0;
        const int done = SSL_connect(ssl);
        if (done == 1) return {};
        const int reason = SSL_get_error(ssl, done);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE)
            return fail(fmt::format("TLS handshake failed: {}", ssl_error_text(errno)));
        // Computed afresh on each round, so the time already spent counts against the deadline,
        // however many rounds the handshake takes.
        const int wait = wait_ms(silence, deadline);
        if (wait == 0) return fail(deadline_text);
        // Waits for the direction OpenSSL asked for, which need not match the step one would
        // expect: a blocked write needs POLLOUT, and polling for input there could stall until the
        // time-out.
        pollfd waiting{fd, static_cast<short>(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        const int ready = ::poll(&waiting, 1, wait);
        // A signal is no failure: the loop calls SSL_connect again, which continues where it
        // stopped, and the next wait is again cut to the deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(fmt::format("TLS handshake failed: {}", std::strerror(errno)));
        if (ready == 0) {
            // A wait cut short by the deadline ended the exchange; a whole one, the server's silence.
            if (wait < silence.count()) return fail(deadline_text);
            return fail("TLS handshake failed: timed out waiting for the server");
        }
    }
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// d2i_X509 advances the pointer it is given, so it gets a local one and the string's own data
// pointer stays put. The result is null when the bytes do not parse, and callers must test for
// that.
X509Ptr x509_from_der(const std::string& der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &bytes, long(der.size())), X509_free);
}

// Issuance for path building: the issuer's subject is the certificate's issuer name and, where
// both are given, the key identifiers agree. (An authority key identifier's issuer and serial are
// not compared: an anchor carries neither.)
int issued_by(X509_STORE_CTX*, X509* certificate, X509* issuer) {
    // Returning 0 makes path building pass over this issuer and try another candidate; 1 merely
    // makes it a candidate, as the signature itself is checked later by X509_verify_cert.
    if (X509_NAME_cmp(X509_get_subject_name(issuer), X509_get_issuer_name(certificate)) != 0) return 0;
    const ASN1_OCTET_STRING* authority = X509_get0_authority_key_id(certificate);
    const ASN1_OCTET_STRING* subject = X509_get0_subject_key_id(issuer);
    if (authority != nullptr && subject != nullptr && ASN1_OCTET_STRING_cmp(authority, subject) != 0) return 0;
    return 1;
}

std::string name_text(const X509_NAME* name) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The RFC 2253 flags would escape bytes above 127 as hex pairs; clearing that one flag keeps
    // UTF-8 names readable in error messages.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The data pointer refers to memory that the BIO owns, and it is not terminated. The string is
    // therefore built from pointer and length before the BIO is freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Tells an omitted parameters field from an explicit NULL. The callers differ: RSA PKCS#1
// signatures may carry either form, while ECDSA signatures must omit the field, so a NULL there is
// refused.
bool parameters_absent(const X509_ALGOR* algorithm, bool null_allowed) {
    int type = V_ASN1_UNDEF;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, algorithm);
    return type == V_ASN1_UNDEF || (null_allowed && type == V_ASN1_NULL);
}

// Why the signature on `certificate` by `issuer` is refused, or empty when it is one of the
// accepted algorithms by an acceptable key.
std::string refused_signature(const X509* certificate, X509* issuer) {
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, certificate);
    // The key comes from the issuer, since it made the signature; the certificate's own key is not
    // judged here. A missing key gives EVP_PKEY_NONE, which matches no branch and falls through to
    // the refusal at the end.
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    const int nid = X509_get_signature_nid(certificate);
    const int kind = key != nullptr ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
    const std::string refused = fmt::format("signature algorithm {} is not accepted", signature_algorithm_name(certificate));
    if (kind == EVP_PKEY_RSA || kind == EVP_PKEY_RSA_PSS) {
        if (nid == NID_sha256WithRSAEncryption || nid == NID_sha384WithRSAEncryption || nid == NID_sha512WithRSAEncryption) {
            if (!parameters_absent(algorithm, true)) return refused;
        } else if (nid == NID_rsassaPss) {
            // The mask uses the same digest and the salt is as long as the digest.
            int digest = NID_undef;
            std::uint32_t flags = 0;
            // The flags carry OpenSSL's finding on the PSS parameters, and X509_SIG_INFO_TLS is
            // set when they fit what TLS allows. The const_cast is there because this getter takes
            // a non-const certificate.
            if (X509_get_signature_info(const_cast<X509*>(certificate), &digest, nullptr, nullptr, &flags) != 1 ||
                (digest != NID_sha256 && digest != NID_sha384 && digest != NID_sha512) || !(flags & X509_SIG_INFO_TLS))
                return refused;
        } else {
            return refused;
        }
        const int bits = EVP_PKEY_get_bits(key);
        // The algorithm is settled first, so a 1024-bit key with a SHA-1 signature is reported for
        // its algorithm and not for its size.
        if (bits < 2048) return fmt::format("signed by an RSA key of {} bits, fewer than 2048", bits);
        return {};
    }
    if (kind == EVP_PKEY_EC) {
        if (nid != NID_ecdsa_with_SHA256 && nid != NID_ecdsa_with_SHA384) return refused;
        if (!parameters_absent(algorithm, false)) return refused;
        char curve[32] = {};
        std::size_t length = 0;
        EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &length);
        const std::string_view group(curve, length);
        // Each curve is listed under two spellings, the OpenSSL short name and the NIST name,
        // because the group parameter may come back as either. P-256 and P-384 pass; P-521 is
        // refused.
        if (group != "prime256v1" && group != "P-256" && group != "secp384r1" && group != "P-384")
            return fmt::format("signed by an ECDSA key on the curve {}, which is not accepted", group);
        return {};
    }
    if (kind == EVP_PKEY_ED25519 && nid == NID_ED25519) return {};
    return refused;
}

}  // namespace

// Takes the chain as DER, end-entity certificate first, with the others in whatever order the
// server sent them. Path building, validity and the server name are left to X509_verify_cert; the
// signature rules are then applied to the path it found. Success is an empty result, and failure
// is the first reason met.
Result<void> verify_chain(const std::vector<std::string>& chain, const std::string& server_name,
                          const std::vector<TrustAnchor>& anchors) {
    if (chain.empty()) return fail("Empty certificate chain");
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    if (!store) return fail(ssl_error_text(0));
    for (const auto& anchor : anchors) {
        // The smart pointer releases this reference, while the store holds its own after the add.
        // An anchor that yields no certificate is skipped, so one bad entry does not stop the
        // others from being used.
        X509Ptr certificate(anchor_certificate(anchor), X509_free);
        if (certificate) X509_STORE_add_cert(store.get(), certificate.get());
    }
    // Drops errors left by loading the anchors, which would otherwise surface in a later
    // ssl_error_text as the cause of something unrelated.
    ERR_clear_error();
    X509_STORE_set_check_issued(store.get(), issued_by);
    X509Ptr leaf = x509_from_der(chain.front());
    if (!leaf) return fail("the end-entity certificate cannot be read");
    // The stack owns its certificates: release() below hands them over, and the deleter frees both
    // them and the stack.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> intermediates(
        sk_X509_new_null(), [](STACK_OF(X509)* stack) { sk_X509_pop_free(stack, X509_free); });
    for (std::size_t i = 1; i < chain.size(); ++i) {
        // An unreadable intermediate is left out and not reported here; if the path needed it,
        // verification fails for want of an issuer.
        if (X509* certificate = x509_from_der(chain[i]).release()) sk_X509_push(intermediates.get(), certificate);
    }
    // The context borrows the store, the leaf and the intermediates without owning them. It is
    // declared last so that it is destroyed first; moving it above them would leave it with
    // dangling pointers during destruction.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1)
        return fail(ssl_error_text(0));
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    // Asks for a chain fit for a TLS server, so a leaf whose extended key usage is limited to,
    // say, client authentication fails.
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_trust(param, X509_TRUST_SSL_SERVER);
    // Every anchor is trusted as it stands; key sizes and digests are judged below, signature by
    // signature, not by a security level.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_auth_level(param, 0);
    // Names count here only from the subject alternative names. domain_matches falls back to the
    // common name, so a leaf with nothing but a common name can match there and still fail here
    // with a host name mismatch.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // Addresses are compared with a certificate's IP entries and host names with its DNS entries,
    // so the form of the name decides which check is armed.
    if (classify_host(server_name) == ServerNameForm::IpAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    } else {
        // The absolute form names the same host.
        std::string host = server_name;
        while (!host.empty() && host.back() == '.') host.pop_back();
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    const int verified = X509_verify_cert(context.get());
    // Read before the context goes away; the code also picks out the two name mismatches, whose
    // standard text does not say which name was asked for.
    const int error = X509_STORE_CTX_get_error(context.get());
    ERR_clear_error();
    if (verified != 1) {
        std::string text = X509_verify_cert_error_string(error);
        if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
            text += fmt::format(" for {}", server_name);
        }
        return fail(std::move(text));
    }
    // The path is borrowed from the context and runs from the leaf to the anchor. Each certificate
    // is judged against the next one: for leaf, intermediate and root the pairs are (0,1) and
    // (1,2). The anchor's own signature is not judged, as its trust does not rest on it, and a
    // path of one certificate has nothing to check.
    STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(context.get());
    for (int i = 0; i + 1 < sk_X509_num(path); ++i) {
        const std::string refused = refused_signature(sk_X509_value(path, i), sk_X509_value(path, i + 1));
        if (!refused.empty()) {
            return fail(fmt::format("certificate at depth {} ({}): {}", i,
                                    name_text(X509_get_subject_name(sk_X509_value(path, i))), refused));
        }
    }
    return {};
}

namespace {

// The cases mirror the three groups that inspect_domain offers; a group added to that list needs a
// case here, or the report shows "Unknown".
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

ServerNameForm classify_host(std::string_view domain) {
    auto dns_name = [](std::string_view text) {
        // The limit of 253 is applied before the trailing dot is removed, so the dot counts
        // towards it.
        if (text.empty() || text.size() > 253) return false;
        // Removes a single dot, the mark of an absolute name. In "a.." a second one remains, which
        // yields an empty label below and so a refusal.
        if (text.back() == '.') text.remove_suffix(1);
        if (text.empty()) return false;
        std::string_view last;
        while (true) {
            const std::size_t dot = text.find('.');
            const std::string_view label = text.substr(0, dot);
            if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
            const bool ok = std::all_of(label.begin(), label.end(), [](char c) {
                // Underscores are let through although host names proper exclude them, since DNS
                // names in use do contain them. Other non-ASCII or special characters fail, so an
                // internationalised name must arrive in its "xn--" form.
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            });
            if (!ok) return false;
            last = label;
            if (dot == std::string_view::npos) break;
            text.remove_prefix(dot + 1);
        }
        return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dns_name(domain)) return ServerNameForm::DnsName;
    if (is_ip(domain)) return ServerNameForm::IpAddress;
    return ServerNameForm::Invalid;
}

// Gathers the leaf's names as text, then compares each with the domain. This is a plain name
// comparison, independent of trust and validity, so the report can tell a wrong name from a bad
// chain.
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
            // Mail and URI entries join the list too. They also count as alternative names, so
            // their presence alone is enough to rule out the common name below.
            if (type == GEN_EMAIL || type == GEN_DNS || type == GEN_URI) candidates.emplace_back(bytes);
            if (type == GEN_IPADD) {
                std::string text = ip_text(bytes);
                if (!text.empty()) candidates.push_back(std::move(text));
            }
        }
        // The decoded names belong to this function. The candidates hold their own copies of the
        // text, so they outlast this call.
        GENERAL_NAMES_free(names);
    }
    if (candidates.empty()) {
        const X509_NAME* name = X509_get_subject_name(leaf);
        // Only a first common name that holds text counts; the whole-name fallback does not.
        const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
        if (index < 0) return false;
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        const int type = ASN1_STRING_type(value);
        if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_IA5STRING &&
            type != V_ASN1_NUMERICSTRING)
            return false;
        const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                    static_cast<std::size_t>(ASN1_STRING_length(value)));
        if (!common::is_valid_utf8(text)) return false;
        candidates.emplace_back(text);
    }
    std::string host = common::ascii_lower(domain);
    while (!host.empty() && host.back() == '.') host.pop_back();
    for (const auto& raw : candidates) {
        const std::string candidate = common::ascii_lower(raw);
        if (candidate.size() >= 2 && candidate.starts_with("*.")) {
            const std::size_t dot = host.find('.');
            if (dot != std::string::npos && dot != 0 && host.substr(dot + 1) == candidate.substr(2)) return true;
        } else if (candidate == host) {
            return true;
        }
    }
    return false;
}

// A completed report does not mean a good certificate: callers must read validationResults and
// isSecure. An error result means that no report could be made, for example because of an invalid
// name, a missed deadline, a failed handshake or an unreadable certificate.
Result<json> inspect_domain(const std::string& domain, std::uint16_t port, const InspectOptions& options) {
    const ServerNameForm kind = classify_host(domain);
    if (kind == ServerNameForm::Invalid) return fail(fmt::format("Invalid domain name: {}", domain));

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return fail(ssl_error_text(0));
    // What the handshake may receive is the TLS library's own limit on a server's certificate list
    // (a chain of ten large certificates fits well within it): the exchange's byte cap is that
    // limit, read from the library rather than restated.
    const auto cert_list_cap = static_cast<std::size_t>(SSL_CTX_get_max_cert_list(ctx.get()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    // The handshake accepts any chain and any key so that weak setups can still be read; the
    // judgement comes from the separate chain validation below.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    // TLS 1.3 suites and TLS 1.2 ciphers are configured through separate calls, so both lists must
    // be kept in step. All the TLS 1.2 entries use ECDHE, which ties them to the groups below. A
    // server that shares none of these choices fails the handshake and yields an error, not a
    // report.
    if (SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(),
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                                "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
        SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384") != 1 ||
        SSL_CTX_set1_sigalgs_list(ctx.get(),
                                  "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
                                  "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256") != 1)
        return fail(ssl_error_text(0));

    // The name is resolved within the inspection's whole deadline, which counts from here.
    const std::string peer = fmt::format("{}:{}", domain, port);
    // The same starting point goes to resolving and connecting, so time spent on DNS is taken from
    // what the connection and handshake have left.
    const auto started = PeerClock::now();
    // AI_NUMERICHOST makes an address literal be parsed as it stands, with no name lookup.
    auto resolved = resolve_peer(domain, std::to_string(port), kind == ServerNameForm::IpAddress ? AI_NUMERICHOST : 0,
                                 started + options.total, options.total, options.resolver);
    // Tested before the general failure, so running out of time is reported as such and not as a
    // DNS fault.
    if (!resolved && resolved.error().kind == ExchangeFailure::Deadline)
        return fail(fmt::format("Inspection of {} stopped: {}", peer, resolved.error().reason));
    if (!resolved) return fail(fmt::format("DNS lookup failed for {}: {}", domain, resolved.error().reason));
    if (resolved->empty()) return fail(fmt::format("No address found for {}", domain));

    // One exchange with the whole deadline; what the handshake may receive is bounded by the TLS
    // library's own limit on a certificate list.
    const std::string deadline_text = fmt::format("Inspection of {} stopped: the server did not complete its TLS handshake within {}",
                                                  peer, duration_text(options.total));
    auto stream = PeerStream::connect_any(peer, *resolved, ExchangeLimits{options.total, cert_list_cap}, started,
                                        options.shares.get());
    if (!stream) {
        if (stream.error().kind == ExchangeFailure::Deadline) return fail(deadline_text);
        return fail(fmt::format("Connection to {} failed: {}", peer, stream.error().reason));
    }
    const Clock::time_point deadline = stream->deadline();
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl) return fail(ssl_error_text(0));
    // Server name indication is defined for host names, not address literals, so it is left out
    // when the domain is an IP address.
    if (kind == ServerNameForm::DnsName) SSL_set_tlsext_host_name(ssl.get(), domain.c_str());
    // SSL_set_fd does not take ownership of the descriptor. The stream closes it, and being
    // declared before ssl it is destroyed after it.
    SSL_set_fd(ssl.get(), stream->fd());
    if (auto shaken = handshake(ssl.get(), stream->fd(), options.silence, deadline, deadline_text); !shaken)
        return fail(shaken.error());

    // On the client side this list includes the leaf, at index 0. It is borrowed from the SSL
    // object, so it must not be freed here nor used after ssl is gone.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
    if (chain == nullptr || sk_X509_num(chain) == 0) return fail("Server presented no certificates");

    // Taken once, so that all the descriptions in a report refer to the same moment.
    const std::int64_t now = unix_now();
    json certificates = json::array();
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* certificate = sk_X509_value(chain, i);
        const std::string der = der_of(certificate);
        if (der.empty()) return fail("Failed to parse server certificate: Parsing Error: InvalidCertificate");
        // Decoded again from the bytes as sent, by the parser that a pasted certificate goes through.
        auto decoded = decode_certificate(der);
        if (!decoded) return fail(fmt::format("Failed to parse server certificate: {}", decoded.error()));
        certificates.push_back(describe_certificate(decoded->get(), der, now));
    }
    X509* leaf = sk_X509_value(chain, 0);
    std::vector<std::string> chain_der;
    for (int i = 0; i < sk_X509_num(chain); ++i) chain_der.push_back(der_of(sk_X509_value(chain, i)));
    // Anchors given in the options replace the built-in ones and are not added to them; a list
    // that is given but empty leaves nothing to trust.
    auto chain_check = verify_chain(chain_der, domain, options.anchors ? *options.anchors : builtin_trust_anchors());
    // verify_chain checks the name too, so a wrong domain normally shows up twice in the warnings:
    // once from here and once as a chain failure.
    const bool match = domain_matches(leaf, domain);
    // Compares the encoded names alone; no signature is checked, so this means that the leaf names
    // itself as its issuer.
    const bool self_signed = der_of(X509_get_issuer_name(leaf)) == der_of(X509_get_subject_name(leaf));
    // A reference into the array, which is moved into the result at the end. It must not be read
    // after that move, and adding to the array meanwhile could invalidate it.
    const json& leaf_info = certificates[0];
    const bool leaf_valid = leaf_info["validity"]["isValid"].get<bool>();
    const std::int64_t days = leaf_info["validity"]["daysUntilExpiry"].get<std::int64_t>();

    json warnings = json::array();
    if (!match) warnings.push_back(fmt::format("Certificate does not cover domain '{}'", domain));
    if (!chain_check) warnings.push_back(fmt::format("Chain validation failed: {}", chain_check.error()));
    if (!leaf_valid) warnings.push_back("Leaf certificate is expired or not yet valid");
    // Covers 0 to 29 days: 29 warns and 30 does not. Negative counts are left to the validity
    // warning above.
    if (days >= 0 && days <= 29) warnings.push_back(fmt::format("Leaf certificate expires in {} days", days));
    if (leaf_info["signatureAlgorithm"] == "SHA1withRSA")
        warnings.push_back("Leaf certificate uses the weak SHA-1 signature algorithm");
    if (leaf_info["keyInfo"]["algorithm"] == "RSA" && leaf_info["keyInfo"]["keySize"].get<std::uint32_t>() <= 2047)
        warnings.push_back(fmt::format("Weak RSA key size: {} bits", leaf_info["keyInfo"]["keySize"].get<std::uint32_t>()));

    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl.get());
    // This is the standard TLS_... name, not OpenSSL's own spelling. It can be null for a cipher
    // without one, and a null in the JSON initialiser would be read as a string, hence the
    // fallback.
    const char* cipher_name = cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : nullptr;
    // isSecure rests on three results: name, chain and validity. The expiry, SHA-1 and key size
    // warnings do not change it by themselves.
    json connection{{"protocol", protocol_name(ssl.get())},
                    {"cipher", cipher_name != nullptr ? cipher_name : "Unknown"},
                    {"keyExchange", group_name(ssl.get())},
                    {"isSecure", match && chain_check.has_value() && leaf_valid}};
    // "expired" is the negation of the leaf's validity, so it is also true for a certificate whose
    // period has not begun.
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
