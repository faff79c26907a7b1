#include "text/digests.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "support/app_fixture.h"
#include "text/blake3.h"

namespace corvexa::text {
namespace {

using corvexa::testing::TempDir;

std::string pattern_bytes(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

std::string digest_of(std::string_view algorithm, std::string_view bytes) {
    auto state = hasher_for(algorithm);
    EXPECT_TRUE(state.has_value()) << algorithm;
    state->update(bytes);
    return std::move(*state).finalize_hex();
}

// Every instruction set this processor can run, the portable code first.
std::vector<Blake3Lanes> runnable_lanes() {
    std::vector<Blake3Lanes> lanes;
    for (auto each : {Blake3Lanes::portable, Blake3Lanes::sse41, Blake3Lanes::avx2, Blake3Lanes::avx512})
        if (Blake3::supported(each)) lanes.push_back(each);
    return lanes;
}

const char* lanes_name(Blake3Lanes lanes) {
    switch (lanes) {
        case Blake3Lanes::portable: return "portable";
        case Blake3Lanes::sse41: return "sse4.1";
        case Blake3Lanes::avx2: return "avx2";
        case Blake3Lanes::avx512: return "avx512";
    }
    return "?";
}

// The digest with at most `lanes`, the input fed in blocks of `block` bytes (0: all at once).
std::string blake3_hex(Blake3Lanes lanes, std::string_view bytes, std::size_t block = 0) {
    Blake3 state(lanes);
    if (block == 0) {
        state.update(bytes);
    } else {
        for (std::size_t at = 0; at < bytes.size(); at += block) state.update(bytes.substr(at, block));
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : state.digest()) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return hex;
}

// The first 32 bytes of the published hash-mode vectors; the input is 0, 1, ..., 250, 0, 1, ...
// Each runs through the named algorithm and through every instruction set on its own.
TEST(Blake3, OfficialVectors) {
    const std::vector<std::pair<std::size_t, std::string>> cases{
        {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
        {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
        {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
        {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
        {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
        {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
        {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
        {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
        {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
        {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
        {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
        {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
        {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
        {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
        {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
        {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
        {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
        {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
        {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
        {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
        {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
    };
    for (const auto& [length, expected] : cases) {
        const std::string bytes = pattern_bytes(length);
        EXPECT_EQ(digest_of("blake3", bytes), expected) << "length " << length;
        for (Blake3Lanes lanes : runnable_lanes())
            EXPECT_EQ(blake3_hex(lanes, bytes), expected) << lanes_name(lanes) << ", length " << length;
    }
}

// Feeding the same bytes in blocks of any size, including empty ones, gives the one-shot digest.
TEST(Blake3, SplitFeeding) {
    const std::string bytes = pattern_bytes(5 * 1024 + 77);
    const std::string whole = digest_of("blake3", bytes);
    for (std::size_t block : {1u, 63u, 64u, 65u, 1000u, 1024u, 1025u, 4096u}) {
        auto state = hasher_for("blake3");
        for (std::size_t at = 0; at < bytes.size(); at += block) {
            state->update(std::string_view(bytes).substr(at, block));
            state->update({});
        }
        EXPECT_EQ(std::move(*state).finalize_hex(), whole) << "block " << block;
    }
}

std::string run_tool(const std::string& command) {
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    return out.substr(0, out.find(' '));
}

// Lengths on both sides of the sizes where the wide code changes course (one chunk, a lane set
// of 4, 8 or 16 chunks, a whole run of 256), fed at once and in blocks that start runs at odd
// chunk counts or end them exactly on a chunk boundary: every instruction set gives b3sum's digest.
TEST(Blake3, EveryInstructionSetMatchesB3sum) {
    TempDir dir;
    const std::vector<std::size_t> lengths{1023,  1024,  1025,  2047,  2048,   2049,   4095,   4096,   4097,
                                           8191,  8192,  8193,  16383, 16384,  16385,  32769,  262143, 262144,
                                           262145, 307755, 1048577};
    const std::vector<std::size_t> blocks{0, 1000, 1024, 3 * 1024, 17 * 1024 + 5, 65536 + 64};
    const auto lanes = runnable_lanes();
    std::string ran;
    for (Blake3Lanes each : lanes) ran += std::string(" ") + lanes_name(each);
    RecordProperty("lanes", ran);
    for (std::size_t length : lengths) {
        const std::string bytes = pattern_bytes(length);
        const auto file = dir.path() / "input";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        const std::string expected = run_tool("b3sum '" + file.string() + "'");
        ASSERT_EQ(expected.size(), 64u) << "b3sum gave no digest";
        for (Blake3Lanes each : lanes) {
            for (std::size_t block : blocks) {
                EXPECT_EQ(blake3_hex(each, bytes, block), expected)
                    << lanes_name(each) << ", length " << length << ", block " << block;
            }
        }
    }
}

TEST(Digests, KnownValues) {
    struct Case {
        std::string algorithm, input, expected;
    };
    const std::vector<Case> cases{
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha384", "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"sha512", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {"crc32", "", "00000000"},
        {"crc32", "123456789", "cbf43926"},
        {"crc32", "The quick brown fox jumps over the lazy dog", "414fa339"},
        // A value whose top digit is zero keeps it.
        {"crc32", "a", "e8b7be43"},
        {"crc32", "abc", "352441c2"},
        {"crc32", "hello", "3610a686"},
        {"crc32", "ab", "9e83486d"},
        {"crc32", "aa", "078a19d7"},
    };
    for (const auto& c : cases) EXPECT_EQ(digest_of(c.algorithm, c.input), c.expected) << c.algorithm << " " << c.input;
}

TEST(Digests, TextHashesRules) {
    auto result = text_hashes("é", {"md5", "md5", "crc32"});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->bytes, 2u);
    EXPECT_EQ(result->hashes.size(), 2u);
    EXPECT_EQ(result->hashes.at("md5").size(), 32u);

    auto empty = text_hashes("abc", {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->hashes.empty());
    EXPECT_EQ(empty->bytes, 3u);

    for (const char* bad : {"SHA1", "sha256 ", " md5", "sha3", ""}) {
        auto refused = text_hashes("abc", {"sha256", bad});
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), std::string("Unknown algorithm: ") + bad);
    }
}

TEST(Digests, FileErrorsAndUnknownNameBeforeOpening) {
    TempDir dir;
    auto missing = hash_file(dir.path() / "nope", {"md5"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto folder = hash_file(dir.path(), {"md5"});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
    // The unknown name wins over the missing file: nothing is opened before every name is known.
    auto unknown = hash_file(dir.path() / "nope", {"md5", "SHA1"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown algorithm: SHA1");
}

// RFC 2202 (HMAC-SHA1) and RFC 4231 (HMAC-SHA256/512), including keys longer than the block.
TEST(Hmac, RfcVectors) {
    struct Case {
        std::string key, data, algorithm, expected;
    };
    const std::string key20(20, '\x0b');
    const std::string key_aa20(20, '\xaa');
    const std::string key_aa80(80, '\xaa');
    const std::string key_aa131(131, '\xaa');
    const std::string data_dd50(50, '\xdd');
    const std::vector<Case> cases{
        {key20, "Hi There", "sha1", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "sha1", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {key_aa20, data_dd50, "sha1", "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key_aa80, "Test Using Larger Than Block-Size Key - Hash Key First", "sha1",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {key20, "Hi There", "sha256", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "sha256",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {key_aa131, "Test Using Larger Than Block-Size Key - Hash Key First", "sha256",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {key20, "Hi There", "sha512",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
         "be9d914eeb61f1702e696c203a126854"},
        {key_aa131, "Test Using Larger Than Block-Size Key - Hash Key First", "sha512",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
         "95e64f73f63f0aec8b915a985d786598"},
    };
    for (const auto& c : cases) {
        auto mac = text_hmac(c.data, c.key, c.algorithm);
        ASSERT_TRUE(mac) << mac.error();
        EXPECT_EQ(*mac, c.expected) << c.algorithm << " " << c.data;
    }
}

TEST(Hmac, KeyRulesAndRefusals) {
    auto empty_key = text_hmac("abc", "", "sha256");
    ASSERT_TRUE(empty_key);
    EXPECT_EQ(*empty_key, "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351");
    // A key longer than the block acts as its own digest.
    const std::string long_key(200, 'k');
    auto digest = text_hashes(long_key, {"sha256"});
    std::string digest_bytes;
    const auto& hex = digest->hashes.at("sha256");
    for (std::size_t i = 0; i < hex.size(); i += 2) digest_bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(text_hmac("msg", long_key, "sha256"), text_hmac("msg", digest_bytes, "sha256"));
    for (const char* bad : {"md5", "sha384", "blake3", "crc32", "SHA256"}) {
        auto refused = text_hmac("abc", "k", bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), std::string("HMAC supports sha1/sha256/sha512 (got ") + bad + ")");
    }
}

// The command-line tools are the reference: a table of inputs, and a sparse file of several
// gigabytes whose 1 MiB blocks stream through every state without the file being held in memory.
TEST(Digests, FilesMatchCoreutilsAndB3sum) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> tools{
        {"md5", "md5sum"}, {"sha1", "sha1sum"}, {"sha256", "sha256sum"},
        {"sha384", "sha384sum"}, {"sha512", "sha512sum"}, {"blake3", "b3sum"}};
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool.first);
    std::vector<std::filesystem::path> files;
    // Files that end within the first 1 MiB block, on a block boundary (the next read finds the
    // end at once) and within a later block.
    for (std::size_t length : {0ul, 1ul, 1023ul, 1024ul * 1024, 1024ul * 1024 + 1, 2ul * 1024 * 1024 - 1,
                               2ul * 1024 * 1024, 3ul * 1024 * 1024 + 5}) {
        files.push_back(dir.path() / ("f" + std::to_string(length)));
        std::ofstream(files.back(), std::ios::binary) << pattern_bytes(length);
    }
    for (const auto& file : files) {
        auto result = hash_file(file, names);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->bytes, std::filesystem::file_size(file));
        for (const auto& [name, tool] : tools) {
            EXPECT_EQ(result->hashes.at(name), run_tool(tool + " '" + file.string() + "'"))
                << name << " of " << file.filename();
        }
    }
}

// A sparse file of several gigabytes streams through in 1 MiB blocks: the digests match the tools
// and the peak resident size does not grow with the file. Under the sanitizers, whose digest code
// is several times slower, the file is a quarter of a gigabyte: still four times what the resident
// size may grow by.
TEST(Digests, MultiGigabyteFileStreams) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::uintmax_t kSize = 256ull * 1024 * 1024 + 17;
#else
    constexpr std::uintmax_t kSize = 2ull * 1024 * 1024 * 1024 + 17;
#endif
    TempDir dir;
    const auto sparse = dir.path() / "sparse";
    {
        std::ofstream(sparse, std::ios::binary) << "head";
        std::filesystem::resize_file(sparse, kSize);
        std::fstream tail(sparse, std::ios::binary | std::ios::in | std::ios::out);
        tail.seekp(0, std::ios::end);
        tail << "tail";
    }
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto big = hash_file(sparse, {"sha256", "blake3"});
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->bytes, std::filesystem::file_size(sparse));
    EXPECT_EQ(big->hashes.at("sha256"), run_tool("sha256sum '" + sparse.string() + "'"));
    EXPECT_EQ(big->hashes.at("blake3"), run_tool("b3sum '" + sparse.string() + "'"));
    // The peak resident size grows by the block buffer at most, not by the file.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
}

}  // namespace
}  // namespace corvexa::text
