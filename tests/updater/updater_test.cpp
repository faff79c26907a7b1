// The self-update path end to end against a loopback update server: manifest, download with
// progress, minisign verification (with keys and signatures made here), atomic replacement of a
// copied executable and the restart into it; and every way a bad update must be refused.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/host.h"
#include "app/updater_commands.h"
#include "common/base64.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "os/self_exe.h"
#include "updater/http.h"
#include "updater/install.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/updater.h"

namespace fs = std::filesystem;
using namespace corvexa::updater;
namespace common = corvexa::common;
using json = nlohmann::ordered_json;

namespace {

// Copies the characters into an owned buffer, so the result stays valid after the text it came
// from is gone.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// ---- A minisign signer, written from the format, so the verifier is tested against real keys.

struct TestKey {
    // The deleter ties the OpenSSL key to this object and makes TestKey movable but not copyable,
    // so one key is freed once.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
    minisign::KeyId key_id{};

    // The Ed25519 key pair is random on each call, but the key id depends on the seed alone. Two
    // calls with the same seed therefore give different keys under one id, which is how the
    // impostor in RefusesEveryTampering is made.
    static TestKey generate(std::uint8_t id_seed) {
        TestKey key;
        EVP_PKEY* raw = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &raw);
        EVP_PKEY_CTX_free(ctx);
        key.pkey.reset(raw);
        // The cast keeps the low eight bits, so a high seed wraps around. Seed 7 gives 7, 24, 41
        // and so on.
        for (std::size_t i = 0; i < key.key_id.size(); ++i) key.key_id[i] = static_cast<std::uint8_t>(id_seed + i * 17);
        return key;
    }

    // Signs the bytes as given; any hashing beforehand is the caller's choice. signature_file uses
    // this twice, once for the file signature and once for the global one.
    std::array<std::uint8_t, 64> sign_raw(std::span<const std::uint8_t> message) const {
        std::array<std::uint8_t, 64> signature{};
        std::size_t length = signature.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so the digest argument has to be null. It also takes the
        // whole message in one call instead of in updates.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey.get());
        EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size());
        EVP_MD_CTX_free(ctx);
        return signature;
    }

    // The key file as minisign writes it, and base64 of it: the form the update settings hold.
    std::string public_key_file() const {
        std::array<std::uint8_t, 32> public_key{};
        std::size_t length = public_key.size();
        EVP_PKEY_get_raw_public_key(pkey.get(), public_key.data(), &length);
        // The encoded line is the two letter tag, the eight byte id and the 32 byte key: 42 bytes,
        // or 56 base64 characters.
        std::vector<std::uint8_t> line = {'E', 'd'};
        line.insert(line.end(), key_id.begin(), key_id.end());
        line.insert(line.end(), public_key.begin(), public_key.end());
        return fmt::format("untrusted comment: minisign public key {}\n{}\n", minisign::key_id_text(key_id),
                           common::base64_encode(line));
    }
    // The key is base64 twice over: the key line inside the file, then the file as a whole. The
    // file has 56 characters in its comment line with the newline and 57 in its key line, so 113
    // bytes become 38 groups of four, or 152 characters.
    std::string pubkey_setting() const { return common::base64_encode(bytes_of(public_key_file())); }

    // Builds the four lines of a signature file, counted from zero as flip_in_line does: 0 the
    // untrusted comment, 1 the file signature, 2 the trusted comment, 3 the global signature.
    std::string signature_file(std::span<const std::uint8_t> file, minisign::Algorithm algorithm,
                               std::string trusted_comment = "timestamp:1765800000\tfile:corvexa") const {
        std::vector<std::uint8_t> signed_bytes(file.begin(), file.end());
        // A prehashed signature covers the 64 byte BLAKE2b-512 digest of the file, while a legacy
        // one covers the file's bytes themselves.
        if (algorithm == minisign::Algorithm::Prehashed) {
            std::array<std::uint8_t, 64> digest{};
            unsigned int length = 0;
            EVP_Digest(file.data(), file.size(), digest.data(), &length, EVP_blake2b512(), nullptr);
            signed_bytes.assign(digest.begin(), digest.end());
        }
        auto signature = sign_raw(signed_bytes);
        // The tag's second letter tells a verifier what was signed: ED for the digest, Ed for the
        // plain file. With the id and the signature the line holds 2 + 8 + 64 = 74 bytes, or 100
        // base64 characters.
        std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(algorithm == minisign::Algorithm::Prehashed ? 'D' : 'd')};
        line.insert(line.end(), key_id.begin(), key_id.end());
        line.insert(line.end(), signature.begin(), signature.end());
        // The global signature covers the 64 raw signature bytes followed by the comment text,
        // without the tag, the key id or the words "trusted comment: ". A changed comment thus
        // breaks this signature and leaves the file signature valid.
        std::vector<std::uint8_t> global(signature.begin(), signature.end());
        global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
        auto global_signature = sign_raw(global);
        return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                           common::base64_encode(line), trusted_comment, common::base64_encode(global_signature));
    }
};

// Replaces the base64 character at `index` of line `line_number` with another valid one.
std::string flip_in_line(const std::string& file, std::size_t line_number, std::size_t index) {
    // Both positions count from zero, and the index must lie inside the line and before its base64
    // padding.
    std::istringstream in(file);
    std::string line, out;
    for (std::size_t n = 0; std::getline(in, line); ++n) {
        // An A becomes B and anything else becomes A, so the character is sure to change while the
        // line stays decodable and keeps its length. The failure then comes from the signature
        // check and not from parsing.
        if (n == line_number) line[index] = line[index] == 'A' ? 'B' : 'A';
        out += line + "\n";
    }
    return out;
}

// ---- A small HTTP/1.1 server on 127.0.0.1 that answers fixed routes, one connection at a time.

struct Route {
    // Routes are written as {status, body, chunked} throughout, so the order of these fields
    // matters.
    int status = 200;
    std::string body;
    bool chunked = false;  // no Content-Length: the client cannot know the size in advance
};

// One thread accepts and answers while the test thread changes routes and reads counters. Routes
// may be replaced between requests, which lets a single test walk through several server states.
class LoopbackServer {
public:
    LoopbackServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The port is left at zero, so the kernel picks a free one and getsockname reads it back
        // below. Parallel runs therefore don't compete for a fixed port.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, since the thread uses the listener from its first step. The socket is
        // already listening, so a client may connect before the thread reaches accept.
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // The flag has to be set before the shutdown, which wakes the blocked accept; the loop
        // then sees the flag and ends. The descriptor is closed after the join, so its number
        // cannot be reused while the thread still accepts on it.
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }

    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }
    // Replaces a route that is already there. A response under way keeps the copy it took in
    // answer().
    void set(const std::string& path, Route route) {
        std::lock_guard lock(m_mutex);
        m_routes[path] = std::move(route);
    }
    // Counts requests since the server started, including those answered with 404. The lookup
    // inserts a zero for a path nobody asked for, which is why the method is not const.
    int hits(const std::string& path) {
        std::lock_guard lock(m_mutex);
        return m_hits[path];
    }

private:
    void serve() {
        while (!m_stopping) {
            // Close-on-exec keeps the connection out of programs started by the tests, such as the
            // release that a forked child restarts into.
            int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept goes back to the loop condition, and this is the way out once the
            // destructor has shut the listener down.
            if (client < 0) continue;
            answer(client);
            ::close(client);
        }
    }

    void answer(int client) {
        std::string request;
        char buffer[4096];
        // Reads until the blank line that ends the headers, since a request may arrive in pieces.
        // A client that hangs up earlier gets no answer and is not counted.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        auto first_space = request.find(' ');
        // Takes what stands between the first two spaces. In "GET /missing.json HTTP/1.1" these
        // are at 3 and 17, so 17 - 3 - 1 = 13 characters from position 4 give "/missing.json".
        std::string path = request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1);
        Route route{404, "not found", false};
        {
            // The route is copied under the lock and sent without it, so a slow client does not
            // block set() or hits(). The hit is counted before the first byte goes out, so a
            // client that has its answer finds it counted.
            std::lock_guard lock(m_mutex);
            ++m_hits[path];
            if (auto it = m_routes.find(path); it != m_routes.end()) route = it->second;
        }
        // Each connection serves one request, and the close header tells the client not to reuse
        // it.
        std::string head = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", route.status);
        head += route.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                              : fmt::format("Content-Length: {}\r\n\r\n", route.body.size());
        send_all(client, head);
        // Several pieces, so the client sees several chunks.
        constexpr std::size_t piece = 16 * 1024;
        for (std::size_t at = 0; at < route.body.size(); at += piece) {
            std::string_view part = std::string_view(route.body).substr(at, piece);
            // In chunked form each piece is preceded by its size in hexadecimal: a full piece of
            // 16384 bytes is announced as 4000. The zero-sized chunk after the loop marks the end,
            // also for an empty body.
            if (route.chunked) send_all(client, fmt::format("{:x}\r\n", part.size()));
            send_all(client, part);
            if (route.chunked) send_all(client, "\r\n");
        }
        if (route.chunked) send_all(client, "0\r\n\r\n");
    }

    static void send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            // Without MSG_NOSIGNAL, writing to a client that has hung up would raise SIGPIPE and
            // end the whole test process. As it is, the call fails and the rest of the data is
            // dropped.
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    // Guards m_routes and m_hits, which the server thread and the test thread share. The port and
    // the listener are set before the thread starts and need no lock.
    std::mutex m_mutex;
    std::map<std::string, Route> m_routes;
    std::map<std::string, int> m_hits;
    std::thread m_thread;
};

// ---- Fixture: a temporary folder holding a copy of an executable that the update replaces.

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as empty, so a comparison with expected content fails
    // instead of throwing.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary that closes at the end of the statement, so the content is on its way
// to other processes, such as the minisign tool, when the function returns.
void write_file(const fs::path& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }


// A runnable new release: it records that it ran and with which arguments. The padding makes the
// download big enough to arrive in many chunks; the shell never reads past `exit`.
std::string new_release_program() {
    // The first argument names the file to write, and the line records the arguments as received.
    // A test can thus tell that this program ran and with what.
    std::string program = "#!/bin/sh\necho \"new release ran: $*\" > \"$1\"\nexit 0\n";
    // About 190 kB in total, which the server sends in about a dozen pieces.
    for (int i = 0; i < 4000; ++i) program += fmt::format("# padding line {:06} .........................\n", i);
    return program;
}

// Each test gets a new fixture object and with it its own folder, server and signing key. Derived
// fixtures must run this SetUp before using the folder or the executable.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvexa-updater-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        ::setenv("HOME", m_dir.c_str(), 1);
        // The executable has a folder to itself, so that expect_untouched can find a leftover
        // temporary file by counting entries.
        m_executable = m_dir / "bin" / "corvexa";
        fs::create_directories(m_executable.parent_path());
        // The mode 0751 set next is one that a newly created file would hardly get by default, so
        // a replacement that fails to carry the mode over shows up.
        fs::copy_file("/bin/true", m_executable);
        ::chmod(m_executable.c_str(), 0751);
        // The content and inode recorded here are the baseline for expect_untouched, so they are
        // taken after the copy is complete.
        m_old_content = read_file(m_executable);
        m_old_inode = inode(m_executable);
        m_program = new_release_program();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    static ino_t inode(const fs::path& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_ino;
    }

    // The running version is fixed at 3.7.0, so a manifest for 3.8.0 is an update and one for
    // 3.7.0 is not. Plain HTTP to loopback must be allowed here because the test server has no
    // TLS.
    std::shared_ptr<Updater> updater_for(const std::vector<std::string>& endpoints, const TestKey& key) {
        UpdaterOptions options;
        options.feed = {endpoints, key.pubkey_setting()};
        options.current_version = "3.7.0";
        options.executable = m_executable;
        options.loopback_http = LoopbackHttp::Allow;
        return Updater::create(options);
    }

    // Without a signature the field is absent, not null or empty. Otherwise it holds base64 of the
    // entire signature file, so the signature lines inside are encoded twice.
    json manifest(std::string version, std::optional<std::string> signature) {
        json entry = {{"url", m_server.url("/download/corvexa")}};
        if (signature) entry["signature"] = common::base64_encode(bytes_of(*signature));
        return {{"version", version},
                {"notes", "Faster start-up."},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", {{platform_target(), entry}}}};
    }

    // The signature and the served bytes are separate arguments and nothing here checks that they
    // belong together. The caller signs what it intends to serve.
    void serve_release(const std::string& signature_file, const std::string& served_bytes, bool chunked = false) {
        m_server.set("/updates/latest.json", {200, manifest("3.8.0", signature_file).dump()});
        m_server.set("/download/corvexa", {200, served_bytes, chunked});
    }

    // The executable is exactly as before and no temporary file was left beside it.
    void expect_untouched() {
        EXPECT_EQ(read_file(m_executable), m_old_content);
        // Content alone would not show a replacement by identical bytes; a new file moved into
        // place has another inode.
        EXPECT_EQ(inode(m_executable), m_old_inode);
        EXPECT_EQ(std::distance(fs::directory_iterator(m_executable.parent_path()), fs::directory_iterator()), 1);
    }

    fs::path m_dir;
    fs::path m_executable;
    std::string m_old_content;
    ino_t m_old_inode = 0;
    std::string m_program;
    LoopbackServer m_server;
    // The updater under test trusts this key. A signature from a key with another seed carries a
    // different key id.
    TestKey m_key = TestKey::generate(0x31);
};

// Keeps events in the JSON form a page would receive, so the tests check the wire format along
// with the order.
struct EventLog {
    std::vector<json> events;
    // Adds up the chunk lengths, which must equal the size of the body when no piece is lost or
    // reported twice.
    std::uint64_t progress_total() const {
        std::uint64_t total = 0;
        for (const auto& e : events)
            if (e["event"] == "Progress") total += e["data"]["chunkLength"].get<std::uint64_t>();
        return total;
    }
    // The returned sink points at this object, so the log must outlive the download. There is no
    // lock, so the events are read after the download call has returned.
    EventSink sink() {
        return [this](const DownloadEvent& event) { events.push_back(to_json(event)); };
    }
};

}  // namespace

// Which release counts as newer decides what gets installed: precedence, not text order.
TEST(UpdaterVersion, NewerMeansSemverPrecedence) {
    // Neighbours are compared, and the pairs are chosen so that text order gets some wrong: beta.2
    // comes before beta.11 and 3.7.0 before 3.10.0 because numeric parts compare as numbers. A
    // pre-release comes before its release, and a leading v is accepted.
    const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                                "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",      "1.0.0",
                                                "1.0.1",        "1.2.0",        "3.7.0",            "3.10.0",
                                                "v10.0.0"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
        auto lower = parse_release_version(ascending[i]);
        auto higher = parse_release_version(ascending[i + 1]);
        ASSERT_TRUE(lower && higher);
        EXPECT_LT(lower->compare(*higher), 0);
        EXPECT_GT(higher->compare(*lower), 0);
    }
    // Build metadata takes no part in precedence, so a rebuild of the same version does not count
    // as newer.
    auto with_build = parse_release_version("v3.7.0+build.9");
    ASSERT_TRUE(with_build);
    EXPECT_EQ(with_build->compare(*parse_release_version("3.7.0")), 0);
    // Each entry breaks one rule: nothing at all, two or four parts, a leading zero, an empty
    // pre-release, a letter for a number, a leading space.
    for (const char* bad : {"", "3.7", "3.7.0.1", "03.7.0", "3.7.0-", "3.x.0", " 3.7.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_release_version(bad));
    }
}

// Three forms of the key, two algorithms and two forms of the signature give twelve combinations,
// and each must verify.
TEST(UpdaterMinisign, AcceptsBothAlgorithmsAndEveryKeyForm) {
    TestKey key = TestKey::generate(7);
    auto file = bytes_of("release bytes");
    std::string pub_file = key.public_key_file();
    // The bare key line is the second line of the file; the newline at its end is removed next.
    std::string key_line = pub_file.substr(pub_file.find('\n') + 1);
    key_line.pop_back();
    for (const std::string& pub : {pub_file, key.pubkey_setting(), key_line}) {
        auto parsed = minisign::parse_public_key(pub);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->key_id, key.key_id);
        for (auto algorithm : {minisign::Algorithm::Prehashed, minisign::Algorithm::Legacy}) {
            std::string sig_file = key.signature_file(file, algorithm);
            for (const std::string& sig : {sig_file, common::base64_encode(bytes_of(sig_file))}) {
                auto signature = minisign::parse_signature(sig);
                ASSERT_TRUE(signature) << signature.error();
                EXPECT_EQ(signature->algorithm, algorithm);
                auto verified = minisign::verify(*parsed, *signature, file);
                EXPECT_TRUE(verified) << verified.error();
            }
        }
    }
    // The settings' form of a key is 152 base64 characters.
    EXPECT_EQ(key.pubkey_setting().size(), 152u);
}

TEST(UpdaterMinisign, RefusesEveryTampering) {
    TestKey key = TestKey::generate(7);
    TestKey other = TestKey::generate(99);
    TestKey impostor = TestKey::generate(7);  // same key id, different key
    auto file = bytes_of("release bytes");
    auto tampered_file = bytes_of("release bytez");
    std::string good = key.signature_file(file, minisign::Algorithm::Prehashed);
    std::string comment_changed = good;
    // Old and new text are both twelve characters long, so the layout of the file stays intact and
    // the comment's words are the sole difference.
    comment_changed.replace(comment_changed.find("file:corvexa"), 12, "file:other00");

    struct Case {
        const char* name;
        std::string signature;
        std::vector<std::uint8_t> message;
        // A part of the expected message, so each case must fail for its own reason and not merely
        // fail.
        const char* error;
    };
    const std::vector<Case> cases = {
        {"changed file", good, tampered_file, "does not match the file"},
        {"changed file, legacy signature", key.signature_file(file, minisign::Algorithm::Legacy), tampered_file,
         "does not match the file"},
        {"signature byte flipped", flip_in_line(good, 1, 40), file, "does not match the file"},
        {"trusted comment changed", comment_changed, file, "trusted comment's signature does not match"},
        {"global signature flipped", flip_in_line(good, 3, 10), file, "trusted comment's signature does not match"},
        {"another key", other.signature_file(file, minisign::Algorithm::Prehashed), file, "was made with key"},
        {"another key with the same id", impostor.signature_file(file, minisign::Algorithm::Prehashed), file,
         "does not match the file"},
        {"not a signature", "hello", file, "neither a minisign file nor base64"},
        {"truncated", good.substr(0, good.find("\ntrusted comment")), file, "not a minisign signature file"},
    };
    auto pub = minisign::parse_public_key(key.pubkey_setting());
    ASSERT_TRUE(pub);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases fail while parsing and others while verifying. Folding both errors into one
        // result lets a single table cover them.
        auto signature = minisign::parse_signature(c.signature);
        auto result = signature ? minisign::verify(*pub, *signature, c.message)
                                : corvexa::Result<void>(std::unexpected(signature.error()));
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
}

// The loopback setting relaxes one thing, plain HTTP to this machine. With it on, HTTP to another
// host is still refused, and so are file and ftp addresses, even on 127.0.0.1.
TEST(UpdaterHttp, UpdateTrafficIsHttpsExceptToLoopbackWhenAllowed) {
    struct Case {
        const char* url;
        LoopbackHttp loopback;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://updates.example.org/updates/latest.json", LoopbackHttp::Refuse, true},
        {"http://updates.example.org/updates/latest.json", LoopbackHttp::Refuse, false},
        {"http://updates.example.org/updates/latest.json", LoopbackHttp::Allow, false},
        {"http://127.0.0.1:8080/updates/latest.json", LoopbackHttp::Refuse, false},
        {"http://127.0.0.1:8080/updates/latest.json", LoopbackHttp::Allow, true},
        {"http://localhost/x", LoopbackHttp::Allow, true},
        {"file:///etc/passwd", LoopbackHttp::Allow, false},
        {"ftp://127.0.0.1/x", LoopbackHttp::Allow, false},
        {"not a url", LoopbackHttp::Allow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(check_update_url(c.url, c.loopback).has_value(), c.allowed);
    }
}

// A parsed manifest has three outcomes: an error, success with a release, and success without one
// when the version is not newer. This is why the assertions test the result first and then what it
// holds.
TEST(UpdaterManifest, ReadsPlatformEntriesAndIgnoresOlderReleases) {
    auto current = *parse_release_version("3.7.0");
    const std::string target = platform_target();
    // This is the entry for a single platform. It is nested under the current target here and
    // under a foreign one in the failing case below.
    json platforms = {{"url", "https://u.example/c"}, {"signature", "c2ln"}};
    auto found = parse_manifest(json{{"version", "v3.8.0"}, {"platforms", {{target, platforms}}}}.dump(), current, target);
    ASSERT_TRUE(found && *found);
    // The manifest says v3.8.0, but the release carries the version without its prefix.
    EXPECT_EQ((*found)->version, "3.8.0");
    EXPECT_EQ((*found)->url, "https://u.example/c");
    EXPECT_EQ((*found)->signature, "c2ln");
    EXPECT_FALSE((*found)->notes);

    // The short form has the address at the top level and no platforms object.
    auto flat = parse_manifest(R"({"version":"3.7.1","url":"https://u.example/f","notes":"n"})", current, target);
    ASSERT_TRUE(flat && *flat);
    EXPECT_FALSE((*flat)->signature);  // accepted here, refused when downloading
    EXPECT_EQ((*flat)->notes, "n");

    // An equal version and a pre-release of the running version both mean there is nothing to
    // install, which is an answer and not an error.
    for (const char* same_or_older : {R"({"version":"3.7.0","url":"https://u/x"})", R"({"version":"3.7.0-rc.1","url":"x"})"}) {
        auto none = parse_manifest(same_or_older, current, target);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
    struct Bad {
        std::string body;
        const char* error;
    };
    const std::vector<Bad> bad = {
        {"[1]", "not a JSON object"},
        {"{", "not a JSON object"},
        {R"({"url":"x"})", "has no version"},
        {R"({"version":"soon"})", "invalid version"},
        {json{{"version", "4.0.0"}, {"platforms", {{"windows-x86_64", platforms}}}}.dump(), "no release for linux-"},
        {R"({"version":"4.0.0"})", "no download address"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.body);
        auto result = parse_manifest(b.body, current, target);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(b.error), std::string::npos) << result.error();
    }
    // The target placeholder becomes the bare system name, linux, without the architecture that
    // manifest platform names carry.
    EXPECT_EQ(expand_endpoint("https://h/{{target}}/{{current_version}}", "3.7.0"), "https://h/linux/3.7.0");
}

// Follows one good update through check, download, installation and restart, with each stage
// building on the one before.
TEST_F(UpdaterTest, SignedUpdateDownloadsWithProgressInstallsAndRestarts) {
    serve_release(m_key.signature_file(bytes_of(m_program), minisign::Algorithm::Prehashed), m_program);
    auto updater = updater_for({m_server.url("/updates/latest.json")}, m_key);

    auto handle = updater->check();
    // The outer test is for a failed check, the inner one for a check that found no update; a
    // later dereference needs both.
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(*handle);
    json answer = to_json(**handle);
    EXPECT_EQ(answer["version"], "3.8.0");
    EXPECT_EQ(answer["currentVersion"], "3.7.0");
    EXPECT_EQ(answer["body"], "Faster start-up.");
    EXPECT_EQ(answer["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(answer["rawJson"]["version"], "3.8.0");

    EventLog log;
    // The release id from the check is the link between the two calls: the updater is told which
    // release to fetch by id, not by address.
    auto installed = updater->download_and_install((*handle)->rid, log.sink());
    ASSERT_TRUE(installed) << installed.error();

    // Started, Finished and at least two Progress events between them, so the download was
    // reported in parts.
    ASSERT_GE(log.events.size(), 4u);
    EXPECT_EQ(log.events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", m_program.size()}}}}));
    EXPECT_EQ(log.events.back(), (json{{"event", "Finished"}}));
    EXPECT_GT(log.events.size(), 3u) << "the download arrived in one chunk";
    EXPECT_EQ(log.progress_total(), m_program.size());

    EXPECT_EQ(read_file(m_executable), m_program);
    struct stat info {};
    ::stat(m_executable.c_str(), &info);
    // The mask drops the file type bits that st_mode also carries and keeps the permissions,
    // including setuid, setgid and sticky.
    EXPECT_EQ(info.st_mode & 07777, 0751u);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_executable.parent_path()), fs::directory_iterator()), 1);

    // The restart replaces this process image with the installed program.
    fs::path marker = m_dir / "restarted";
    // The restart replaces the calling process, so it happens in a child and the test itself goes
    // on.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // On success this does not return, and the exit status 0 seen below comes from the new
        // script. If it returns, _exit ends the child at once, so it never runs the parent's
        // remaining checks or TearDown on the shared folder. The first argument is the program's
        // own name, so the script sees the marker as $1.
        auto restarted = corvexa::os::relaunch(m_executable, {m_executable.string(), marker.string()});
        ::_exit(restarted ? 0 : 127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(marker), "new release ran: " + marker.string() + "\n");
}

// A chunked response has no length to announce, so Started must carry null instead of a guess or
// zero. This run also takes a legacy signature through the full installation.
TEST_F(UpdaterTest, UnknownSizeGivesNullContentLength) {
    serve_release(m_key.signature_file(bytes_of(m_program), minisign::Algorithm::Legacy), m_program, true);
    auto updater = updater_for({m_server.url("/updates/latest.json")}, m_key);
    auto handle = updater->check();
    ASSERT_TRUE(handle && *handle);
    EventLog log;
    ASSERT_TRUE(updater->download_and_install((*handle)->rid, log.sink()));
    EXPECT_EQ(log.events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
    EXPECT_EQ(log.progress_total(), m_program.size());
    EXPECT_EQ(read_file(m_executable), m_program);
}

TEST_F(UpdaterTest, RefusedUpdatesLeaveTheExecutableAlone) {
    TestKey other = TestKey::generate(0x55);
    std::string good = m_key.signature_file(bytes_of(m_program), minisign::Algorithm::Prehashed);
    std::string tampered_program = m_program;
    // Position 20 is the r of "release", and flipping its lowest bit turns it into an s. The
    // length stays the same, so the signature has to catch the change.
    tampered_program[20] ^= 1;
    struct Case {
        const char* name;
        std::optional<std::string> signature;
        std::string served;
        const char* error;
        // Whether the file should be requested at all. A signature that is missing or unreadable
        // is refused before any download, while the other faults need the bytes first.
        bool downloads;
    };
    // The empty download carries a genuine signature over zero bytes, so it passes verification
    // and must be refused for being empty.
    const std::vector<Case> cases = {
        {"tampered file", good, tampered_program, "Update refused: signature check failed: the signature does not match the file", true},
        {"tampered signature", flip_in_line(good, 1, 30), m_program, "signature does not match the file", true},
        {"wrong key id", other.signature_file(bytes_of(m_program), minisign::Algorithm::Prehashed), m_program,
         "was made with key", true},
        {"missing signature", std::nullopt, m_program, "Update refused: the release carries no signature", false},
        {"garbage signature", std::string("untrusted comment: x\n!!!\n"), m_program, "Update refused: the signature", false},
        {"empty download", m_key.signature_file({}, minisign::Algorithm::Prehashed), "", "the downloaded file is empty", true},
    };
    // One updater serves all the cases, so a refusal must not spoil the checks that follow it.
    auto updater = updater_for({m_server.url("/updates/latest.json")}, m_key);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.set("/updates/latest.json", {200, manifest("3.8.0", c.signature).dump()});
        m_server.set("/download/corvexa", {200, c.served});
        // The server's counter runs on across cases, so each case looks at the difference.
        int downloads_before = m_server.hits("/download/corvexa");
        auto handle = updater->check();
        ASSERT_TRUE(handle && *handle);
        EventLog log;
        auto result = updater->download_and_install((*handle)->rid, log.sink());
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        // Finished would tell the page that the update is good, so it must not appear for a
        // refused one, even if progress was reported.
        for (const auto& e : log.events) EXPECT_NE(e["event"], "Finished");
        EXPECT_EQ(m_server.hits("/download/corvexa") - downloads_before, c.downloads ? 1 : 0);
        // A refused download cannot be installed afterwards either.
        EXPECT_FALSE(updater->install((*handle)->rid));
        expect_untouched();
    }
}

TEST_F(UpdaterTest, CheckOutcomes) {
    // No route is set for the first address, so it answers 404 and the updater has to go on to the
    // second.
    auto updater = updater_for({m_server.url("/missing.json"), m_server.url("/updates/latest.json")}, m_key);
    // The signature text is not a real one, but the version equals the running one, so the check
    // ends without an update.
    m_server.set("/updates/latest.json", {200, manifest("3.7.0", "sig").dump()});
    auto same = updater->check();
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(*same) << "the running version is not an update";
    EXPECT_EQ(m_server.hits("/missing.json"), 1) << "a failing endpoint is passed over";

    // Status 204 is the server's way of saying there is no update; its empty body must not be
    // parsed as a manifest.
    m_server.set("/updates/latest.json", {204, ""});
    auto no_content = updater->check();
    ASSERT_TRUE(no_content);
    EXPECT_FALSE(*no_content);

    // Now both endpoints fail, and the error reports the last one tried.
    m_server.set("/updates/latest.json", {500, "oops"});
    auto failed = updater->check();
    ASSERT_FALSE(failed);
    std::string expected = fmt::format("Update check failed: {}: HTTP status 500", m_server.url("/updates/latest.json"));
    EXPECT_EQ(failed.error(), expected);

    // loopback_http is left at its default here, and the same address that worked above must then
    // be refused.
    UpdaterOptions plain;
    plain.feed = {{m_server.url("/updates/latest.json")}, m_key.pubkey_setting()};
    plain.current_version = "3.7.0";
    plain.executable = m_executable;
    auto refused = Updater::create(plain)->check();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("is not an HTTPS address"), std::string::npos) << refused.error();

    // This id was not handed out by a check, so the download has to fail instead of picking some
    // release.
    EXPECT_FALSE(updater->download(12345, {}));
}

TEST_F(UpdaterTest, ReplaceFollowsSymlinksAndKeepsMode) {
    fs::path link = m_dir / "corvexa-link";
    fs::create_symlink(m_executable, link);
    // Updating through a link must replace the file it points to. Replacing the link itself would
    // leave the real program old.
    ASSERT_TRUE(replace_executable(link, bytes_of("v2")));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(m_executable), "v2");
    struct stat info {};
    ::stat(m_executable.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0751u);
    auto missing = replace_executable(m_dir / "nope", bytes_of("x"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("Cannot install update over"), std::string::npos);
}

TEST(UpdaterSelfExe, ExecutablePathNamesThisTestBinary) {
    auto path = corvexa::os::executable_path();
    ASSERT_TRUE(path) << path.error();
    // This is the name of the built test binary, so renaming the build target means changing it
    // here too.
    EXPECT_EQ(path->filename(), "updater_tests");
}

// Runs only inside the copy that the next test starts (disabled otherwise): the program replaces its own file, as an
// update does, and restarts; the restart must run the new file, not the replaced image.
TEST(UpdaterSelfExe, DISABLED_ChildReplacesItselfAndRestarts) {
    // The variable is set by the outer test. It also reaches the new script, which inherits the
    // environment across the restart and writes to the file it names.
    const char* marker = std::getenv("CORVEXA_SELF_UPDATE_MARKER");
    ASSERT_NE(marker, nullptr) << "started by SelfUpdatedProgramRestartsIntoTheNewFile";
    auto before = corvexa::os::executable_path();
    ASSERT_TRUE(before);
    ASSERT_TRUE(replace_executable(*before, bytes_of("#!/bin/sh\necho \"new image at $0\" > \"$CORVEXA_SELF_UPDATE_MARKER\"\n")));
    // On Linux the /proc/self/exe link gains " (deleted)" once the running file has been replaced.
    // The path must nevertheless be the same as before, or the restart would look for a file that
    // does not exist.
    auto after = corvexa::os::executable_path();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);
    auto restarted = corvexa::os::relaunch(*after, {after->string()});
    // Reached when the restart returns, which it does on failure alone; success has already
    // replaced this process.
    FAIL() << restarted.error();
}

TEST_F(UpdaterTest, SelfUpdatedProgramRestartsIntoTheNewFile) {
    auto self = corvexa::os::executable_path();
    ASSERT_TRUE(self);
    // The child overwrites its own file, so it must run from a copy and never from the real test
    // binary.
    fs::path copy = m_dir / "bin" / "self-copy";
    fs::copy_file(*self, copy);
    fs::path marker = m_dir / "marker";
    // The first flag is needed because gtest skips tests named DISABLED_ even when the filter
    // selects them. The filter keeps the copy to that one test, so it does not start this one
    // again.
    std::string command = fmt::format("CORVEXA_SELF_UPDATE_MARKER='{}' '{}' --gtest_also_run_disabled_tests --gtest_filter=UpdaterSelfExe.DISABLED_ChildReplacesItselfAndRestarts >/dev/null 2>&1",
                                      marker.string(), copy.string());
    // The process becomes the new script, so a zero status alone does not tell which image ended
    // it. The marker read next does, because the script writes it with its own path.
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(marker), "new image at " + copy.string() + "\n");
}

// Cross-check with the reference minisign tool: its signatures verify here, and the signatures
// this test file makes verify there (so the end-to-end tests above use real minisign files).
TEST_F(UpdaterTest, AgreesWithTheMinisignTool) {
    // Returns the raw status of the shell, which is zero when the command succeeded, and hides its
    // output.
    auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
    ASSERT_EQ(run("command -v minisign"), 0) << "minisign is installed by scripts/setup";
    fs::path pub = m_dir / "tool.pub", sec = m_dir / "tool.key", file = m_dir / "release.bin";
    write_file(file, m_program);
    // The -W option creates the secret key without a password, so the tool does not stop to ask
    // for one.
    ASSERT_EQ(run(fmt::format("minisign -G -W -p {} -s {}", pub.string(), sec.string())), 0);
    auto key = minisign::parse_public_key(common::base64_encode(bytes_of(read_file(pub))));
    ASSERT_TRUE(key) << key.error();

    // The tool prehashes by default and -l asks for the legacy form. Each round writes the same
    // .minisig file again, so it is read before the next one.
    for (const char* legacy : {"", "-l"}) {
        SCOPED_TRACE(*legacy ? "legacy" : "prehashed");
        ASSERT_EQ(run(fmt::format("minisign -S {} -s {} -m {} -t 'release 3.8.0'", legacy, sec.string(), file.string())), 0);
        auto signature = minisign::parse_signature(read_file(file.string() + ".minisig"));
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_EQ(signature->trusted_comment, "release 3.8.0");
        auto ok = minisign::verify(*key, *signature, bytes_of(m_program));
        EXPECT_TRUE(ok) << ok.error();
        // One added space must break the match, which shows that the success above depends on the
        // content.
        EXPECT_FALSE(minisign::verify(*key, *signature, bytes_of(m_program + " ")));
    }

    // The other direction: the tool must accept the key file and signatures produced by TestKey,
    // in both algorithms.
    write_file(m_dir / "ours.pub", m_key.public_key_file());
    for (auto algorithm : {minisign::Algorithm::Prehashed, minisign::Algorithm::Legacy}) {
        write_file(m_dir / "ours.minisig", m_key.signature_file(bytes_of(m_program), algorithm));
        EXPECT_EQ(run(fmt::format("minisign -V -p {} -x {} -m {}", (m_dir / "ours.pub").string(),
                                  (m_dir / "ours.minisig").string(), file.string())),
                  0);
    }
}

// ---- The framework commands, through the host as a page calls them.

namespace {

// Stands in for the window system: it records delivered events and answers the other requests
// without doing anything.
struct EventBackend : corvexa::app::Backend {
    // Events may be delivered from a host thread while a reply reads the list, so both sides take
    // this lock.
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
    void deliver_event(std::string_view name, const json& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(name), payload);
    }
    void focus_window(std::string_view) override {}
    corvexa::Result<void> create_window(const corvexa::app::WindowSpec&) override { return {}; }
    void close_window(std::string_view) override {}
    std::vector<std::string> window_labels() const override { return {"main", "update"}; }
    void request_exit(int) override {}
};

class UpdaterCommandsTest : public UpdaterTest {
protected:
    // The order matters: the base class creates the folder and executable, the host is built on
    // them, and the test feed is managed before make_updater is given the same handle.
    void SetUp() override {
        UpdaterTest::SetUp();
        m_context = std::make_shared<corvexa::config::AppContext>(
            corvexa::config::generate_context(corvexa::config::embedded_assets()));
        // Data and home folders lie inside the temporary folder, so the host's files go away with
        // it.
        auto created = corvexa::app::Host::create({.context = m_context, .data_dir = m_dir / "data", .home_dir = m_dir});
        ASSERT_TRUE(created) << created.error();
        m_host = *created;
        m_host->attach(&m_backend);
        auto app = m_host->handle();
        // Points the commands at the loopback server, this fixture's key and the copied
        // executable, so an installation never touches the running binary.
        app.manage(std::make_shared<corvexa::app::UpdaterTestFeed>(corvexa::app::UpdaterTestFeed{
            {{m_server.url("/updates/latest.json")}, m_key.pubkey_setting()}, m_executable}));
        corvexa::app::register_updater_commands(*m_host, corvexa::app::make_updater(app));
    }
    // The host is shut down first, while its folder and the backend it was attached to still
    // exist.
    void TearDown() override {
        m_host->shutdown();
        UpdaterTest::TearDown();
    }

    // Answers, and the events that had been delivered when the answer came.
    std::pair<corvexa::Result<json>, std::vector<json>> call(std::string command, json args, std::string window = "main") {
        std::promise<std::pair<corvexa::Result<json>, std::vector<json>>> answer;
        auto future = answer.get_future();
        m_host->submit(corvexa::app::Invocation{
            .window = std::move(window), .command = std::move(command), .args = std::move(args), .bytes = {},
            .local_page = true, .reply = corvexa::app::Reply([&](corvexa::Result<json> r) {
                std::vector<json> seen;
                // The events are copied inside the reply and not after the wait. One delivered
                // later than the answer is therefore missing from the copy, and the order checks
                // fail. The backend's list is not cleared between calls, so earlier events of the
                // same test are included.
                std::lock_guard lock(m_backend.mutex);
                for (auto& [name, payload] : m_backend.events)
                    if (name == corvexa::app::kUpdaterDownloadEvent) seen.push_back(payload);
                answer.set_value({std::move(r), std::move(seen)});
            })});
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {corvexa::fail("timeout"), {}};
        return future.get();
    }

    std::shared_ptr<corvexa::config::AppContext> m_context;
    EventBackend m_backend;
    std::shared_ptr<corvexa::app::Host> m_host;
};

}  // namespace

TEST_F(UpdaterCommandsTest, UpdateWindowChecksDownloadsAndInstallsWithEventsBeforeTheAnswer) {
    serve_release(m_key.signature_file(bytes_of(m_program), minisign::Algorithm::Prehashed), m_program);
    auto [checked, no_events] = call("updater|check", json::object(), "update");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)["version"], "3.8.0");
    EXPECT_EQ((*checked)["currentVersion"], "3.7.0");

    // The id passed as onEvent comes back in each event checked below, which lets a page tell its
    // downloads apart.
    auto [installed, events] = call("updater|download_and_install", {{"rid", (*checked)["rid"]}, {"onEvent", "dl-1"}}, "update");
    ASSERT_TRUE(installed) << installed.error();
    // Success has no value of its own; the page gets null and learns the details from the events.
    EXPECT_EQ(*installed, nullptr);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (json{{"id", "dl-1"}, {"event", "Started"}, {"data", {{"contentLength", m_program.size()}}}}));
    EXPECT_EQ(events.back(), (json{{"id", "dl-1"}, {"event", "Finished"}}));
    EXPECT_EQ(read_file(m_executable), m_program);
}

TEST_F(UpdaterCommandsTest, RefusalsReachThePageAsErrorTexts) {
    m_server.set("/updates/latest.json", {200, manifest("3.8.0", std::nullopt).dump()});
    auto [checked, ignored] = call("updater|check", json::object());
    ASSERT_TRUE(checked) << checked.error();
    // No onEvent is given here, and the call must still reach the signature refusal.
    auto [refused, events] = call("updater|download_and_install", {{"rid", (*checked)["rid"]}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Update refused: the release carries no signature");
    expect_untouched();

    auto [no_rid, ignored2] = call("updater|download_and_install", json::object());
    ASSERT_FALSE(no_rid);
    EXPECT_EQ(no_rid.error(), "updater|download_and_install needs the release id `rid` of a check");

    m_server.set("/updates/latest.json", {200, manifest("3.7.0", "x").dump()});
    auto [nothing, ignored3] = call("updater|check", json::object());
    ASSERT_TRUE(nothing);
    // The page sees null when there is no update, which it can tell apart from a failed check that
    // arrives as an error.
    EXPECT_EQ(*nothing, nullptr);
}
