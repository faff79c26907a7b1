#include "text/digests.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "model/store.h"
#include "os/bounded_read.h"
#include "text/blake3.h"

namespace corvexa::text {

namespace {

constexpr std::size_t kReadBlock = 1024 * 1024;
constexpr std::align_val_t kPageAlignment{4096};

// A read buffer that starts on a page boundary. The kernel copies a file's cached pages into it
// with one string move per read; on some processors (AMD EPYC) that move runs at a third of its
// speed when the destination is not 32-byte aligned, and a plain allocation of this size starts
// 16 bytes into a page: the copy then took longer than the digest.
struct PageAligned {
    void operator()(char* data) const { ::operator delete[](data, kPageAlignment); }
};
using Buffer = std::unique_ptr<char[], PageAligned>;

Buffer read_buffer() { return Buffer(static_cast<char*>(::operator new[](kReadBlock, kPageAlignment))); }

struct Block {
    Buffer data;
    std::size_t size = 0;
    bool last = false;  // the file ended within this block
    int error = 0;      // errno of a failed read; what was read before it is dropped
};

// Fills `block` from `fd`, whole unless the file ends first. Every state reads straight from one
// large buffer, refilled whole before it is handed on, so that the wide digests see long runs of
// whole chunks however the reads come back.
bool fill_block(int fd, Block& block) {
    block.size = 0;
    while (block.size < kReadBlock) {
        const ssize_t got = ::read(fd, block.data.get() + block.size, kReadBlock - block.size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            block.error = errno;
            return false;
        }
        if (got == 0) {
            block.last = true;
            break;
        }
        block.size += static_cast<std::size_t>(got);
    }
    return true;
}

// Reads the rest of a file block by block on a thread of its own while the caller digests the
// block before: the kernel's copy of each block into our memory then overlaps the digests instead
// of adding to them. Two blocks circulate: the one being digested and the one being read. The
// blocks come out in file order; the reader stops after the last one, after a failed read, or
// when the reader object goes away.
class BlockReader {
public:
    explicit BlockReader(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;
    ~BlockReader() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // Hands back a digested block's buffer to read a later block into.
    void give_back(Block block) {
        {
            std::lock_guard lock(m_mutex);
            m_free.push_back(std::move(block.data));
        }
        m_changed.notify_all();
    }

    // The next block in file order; one with `last` or `error` set is the final one.
    Block next() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_read.empty(); });
        Block block = std::move(m_read.front());
        m_read.pop_front();
        return block;
    }

private:
    void run() {
        // Its own buffer is made here, off the digesting thread, which still holds the other one.
        give_back(Block{read_buffer()});
        for (;;) {
            Block block;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stop || !m_free.empty(); });
                if (m_stop) return;
                block.data = std::move(m_free.front());
                m_free.pop_front();
            }
            fill_block(m_fd, block);
            const bool done = block.last || block.error != 0;
            {
                std::lock_guard lock(m_mutex);
                m_read.push_back(std::move(block));
            }
            m_changed.notify_all();
            if (done) return;
        }
    }

    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Buffer> m_free;
    std::deque<Block> m_read;
    bool m_stop = false;
    std::thread m_thread;  // last: it starts once everything it uses exists
};

const std::array<std::uint32_t, 256>& crc_table() {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return out;
}

const EVP_MD* evp_for(std::string_view name) {
    if (name == "md5") return EVP_md5();
    if (name == "sha1") return EVP_sha1();
    if (name == "sha256") return EVP_sha256();
    if (name == "sha384") return EVP_sha384();
    if (name == "sha512") return EVP_sha512();
    return nullptr;
}

Result<std::vector<Hasher>> states_for(const std::vector<std::string>& algorithms) {
    std::vector<Hasher> states;
    states.reserve(algorithms.size());
    for (const auto& name : algorithms) {
        auto state = hasher_for(name);
        if (!state) return fail(fmt::format("Unknown algorithm: {}", name));
        states.push_back(std::move(*state));
    }
    return states;
}

HashResult finish(std::vector<Hasher>& states, const std::vector<std::string>& algorithms, std::uint64_t bytes) {
    HashResult result;
    result.bytes = bytes;
    for (std::size_t i = 0; i < states.size(); ++i)
        result.hashes.insert_or_assign(algorithms[i], std::move(states[i]).finalize_hex());
    return result;
}

}  // namespace

struct Hasher::Evp {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Evp() { EVP_MD_CTX_free(context); }
};

Hasher::Hasher(State state) : m_state(std::move(state)) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

std::optional<Hasher> hasher_for(std::string_view name) {
    if (const EVP_MD* md = evp_for(name)) {
        auto evp = std::make_unique<Hasher::Evp>();
        if (evp->context == nullptr || EVP_DigestInit_ex(evp->context, md, nullptr) != 1) return std::nullopt;
        return Hasher(std::move(evp));
    }
    if (name == "blake3") return Hasher(std::make_unique<Blake3>());
    if (name == "crc32") return Hasher(Hasher::Crc32{});
    return std::nullopt;
}

void Hasher::update(std::string_view bytes) {
    if (auto* evp = std::get_if<std::unique_ptr<Evp>>(&m_state)) {
        EVP_DigestUpdate((*evp)->context, bytes.data(), bytes.size());
    } else if (auto* blake = std::get_if<std::unique_ptr<Blake3>>(&m_state)) {
        (*blake)->update(bytes);
    } else {
        auto& crc = std::get<Crc32>(m_state);
        const auto& table = crc_table();
        std::uint32_t c = crc.value;
        for (unsigned char byte : bytes) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
        crc.value = c;
    }
}

std::string Hasher::finalize_hex() && {
    if (auto* evp = std::get_if<std::unique_ptr<Evp>>(&m_state)) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        EVP_DigestFinal_ex((*evp)->context, digest.data(), &size);
        return to_hex(digest.data(), size);
    }
    if (auto* blake = std::get_if<std::unique_ptr<Blake3>>(&m_state)) {
        const auto digest = (*blake)->digest();
        return to_hex(digest.data(), digest.size());
    }
    return fmt::format("{:08x}", std::get<Crc32>(m_state).value ^ 0xFFFFFFFFu);
}

Result<HashResult> text_hashes(std::string_view text, const std::vector<std::string>& algorithms) {
    auto states = states_for(algorithms);
    if (!states) return fail(states.error());
    for (auto& state : *states) state.update(text);
    return finish(*states, algorithms, text.size());
}

Result<HashResult> hash_file(const std::filesystem::path& path, const std::vector<std::string>& algorithms) {
    auto states = states_for(algorithms);
    if (!states) return fail(states.error());
    // A FIFO or a device would keep a pool thread reading forever: only a regular file is hashed.
    auto file = os::RegularFile::open(path, os::FollowLinks::Yes);
    if (!file) return fail(file.error().kind == os::ReadFailure::NotRegular ? "Not a regular file" : file.error().text());
    const int fd = file->fd();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The first block is read here: a file that ends within it needs no second thread.
    Block first{read_buffer()};
    if (!fill_block(fd, first)) return fail(model::system_error_text(first.error));
    std::uint64_t total = 0;
    const auto digest = [&](const Block& block) {
        const std::string_view bytes(block.data.get(), block.size);
        for (auto& state : *states) state.update(bytes);
        total += block.size;
    };
    if (first.last) {
        digest(first);
        return finish(*states, algorithms, total);
    }
    BlockReader reader(fd);
    for (Block block = std::move(first);; block = reader.next()) {
        if (block.error != 0) return fail(model::system_error_text(block.error));
        digest(block);
        if (block.last) break;
        reader.give_back(std::move(block));
    }
    return finish(*states, algorithms, total);
}

Result<std::string> text_hmac(std::string_view text, std::string_view key, std::string_view algorithm) {
    if (algorithm != "sha1" && algorithm != "sha256" && algorithm != "sha512")
        return fail(fmt::format("HMAC supports sha1/sha256/sha512 (got {})", algorithm));
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int size = 0;
    // A non-null key pointer even for an empty key: OpenSSL reads a null key as "keep the old one".
    static const unsigned char kEmpty = 0;
    const auto* key_bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    if (HMAC(evp_for(algorithm), key_bytes, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &size) == nullptr)
        return fail("HMAC computation failed");
    return to_hex(mac.data(), size);
}

}  // namespace corvexa::text
