/*
 * Runs the text file operations against real files in a temporary directory: size-capped UTF-8
 * reads, images turned into data URIs, and writes of decoded base64 or plain text. The tests put
 * raw bytes on disk through small stream helpers, call one operation, then compare its value or
 * exact error text. Write tests read the file back, and two also count directory entries to expose
 * leftovers. The failed-write test depends on its privileges: a read-only directory needs a
 * non-root user, a full disk needs the right to mount.
 */
#include "text/file_helpers.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/app_fixture.h"

namespace corvexa::text {
namespace {

namespace fs = std::filesystem;
using corvexa::testing::TempDir;

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the caller goes on. Opening truncates, which lets a path be reused.
void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Counts direct children, dot files included, so a hidden temporary file would show up too.
std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ReadTextFile, LimitsAndEncoding) {
    TempDir dir;
    const auto exact = dir.path() / "exact";
    // The limit is inclusive: exactly this many bytes pass, one more is refused.
    write_bytes(exact, std::string(kTextFileLimit, 'a'));
    auto read = read_text_file(exact);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), kTextFileLimit);

    const auto over = dir.path() / "over";
    write_bytes(over, std::string(kTextFileLimit + 1, 'a'));
    EXPECT_EQ(read_text_file(over).error(), "File larger than 20 MB");

    const auto bad = dir.path() / "bad";
    write_bytes(bad, "ok\xFF");
    EXPECT_EQ(read_text_file(bad).error(), "stream did not contain valid UTF-8");

    const auto bom = dir.path() / "bom";
    // Byte order mark and CRLF must come back untouched, all nine bytes.
    write_bytes(bom, "\xEF\xBB\xBFline\r\n");
    EXPECT_EQ(read_text_file(bom).value(), "\xEF\xBB\xBFline\r\n");

    EXPECT_EQ(read_text_file(dir.path() / "missing").error(), "No such file or directory (os error 2)");
}

TEST(FileToDataUri, Signatures) {
    TempDir dir;
    struct Case {
        std::string bytes, expected;
    };
    // Explicit lengths matter for the AVIF bytes: without the 12, the string would end at its
    // first NUL. Its literal is split so that the f of ftyp is not read as part of the hex escape.
    const std::vector<Case> cases{
        {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "data:image/png;base64,iVBORw0KGgpyZXN0"},
        {"\xFF\xD8\xFF\xE0", "data:image/jpeg;base64,/9j/4A=="},
        {"GIF87a", "data:image/gif;base64,R0lGODdh"},
        {"RIFF1234WEBPVP8 ", "data:image/webp;base64,UklGRjEyMzRXRUJQVlA4IA=="},
        {std::string("\0\0\0\x1c" "ftypavif", 12), "data:image/avif;base64,AAAAHGZ0eXBhdmlm"},
        {"P6 1 1", "data:image/x-portable-anymap;base64,UDYgMSAx"},
        {"BMxx", "data:image/bmp;base64,Qk14eA=="},
        {"farbfeld", "data:application/octet-stream;base64,ZmFyYmZlbGQ="},
    };
    for (const auto& c : cases) {
        // The name plays no part: every file here is called photo.jpg.
        const auto path = dir.path() / "photo.jpg";
        write_bytes(path, c.bytes);
        auto uri = file_to_data_uri(path);
        ASSERT_TRUE(uri) << uri.error();
        EXPECT_EQ(*uri, c.expected);
    }
    // RIFF alone is not enough, since WAVE at offset 8 is refused where WEBP passes.
    for (std::string refused : {std::string("plain text"), std::string(), std::string("P8"), std::string("RIFF1234WAVE")}) {
        const auto path = dir.path() / "x.png";
        write_bytes(path, refused);
        EXPECT_EQ(file_to_data_uri(path).error(), "Not a known image: The image format could not be determined")
            << refused;
    }
    const auto big = dir.path() / "big";
    // Two signature bytes plus the limit less one make one byte too many, so only the size can
    // cause the refusal.
    write_bytes(big, "BM" + std::string(kDataUriLimit - 1, 'x'));
    EXPECT_EQ(file_to_data_uri(big).error(), "File larger than 10 MB — data URIs this size are rarely a good idea");
}

TEST(WriteBase64File, DecodingRules) {
    TempDir dir;
    const auto path = dir.path() / "out.bin";
    struct Case {
        std::string data, error;
    };
    // Offsets count from zero and symbols are byte values: the newline is 10 at offset 4. A comma
    // without a data: prefix is an ordinary bad symbol, and missing padding is refused.
    const std::vector<Case> refused{
        {"data:image/png;base64,", "Decoded data is empty — nothing to write"},
        {"  ", "Decoded data is empty — nothing to write"},
        {"QUJD\nREVG", "Invalid base64 data: Invalid symbol 10, offset 4."},
        {"abc,QUJD", "Invalid base64 data: Invalid symbol 44, offset 3."},
        {"QQ", "Invalid base64 data: Invalid padding"},
    };
    for (const auto& c : refused) {
        auto result = write_base64_file(path, c.data);
        ASSERT_FALSE(result) << c.data;
        EXPECT_EQ(result.error(), c.error);
        // Holds only while no earlier case has created the file, so the successful writes come
        // afterwards.
        EXPECT_FALSE(fs::exists(path)) << c.data;
    }
    ASSERT_TRUE(write_base64_file(path, "data:image/png;base64,QUJD"));
    EXPECT_EQ(read_bytes(path), "ABC");
    // Whitespace is trimmed at the ends, including the no-break space, though a newline inside is
    // refused above.
    ASSERT_TRUE(write_base64_file(path, "\u00a0 REVG\n"));
    EXPECT_EQ(read_bytes(path), "DEF");
}

TEST(WriteTextFile, ReplacesWholeAndKeepsMode) {
    TempDir dir;
    const auto path = dir.path() / "notes.txt";
    write_bytes(path, "a much longer original text");
    ::chmod(path.c_str(), 0640);
    // The new text is shorter on purpose: overwriting without truncating would leave "shorth
    // longer original text".
    ASSERT_TRUE(write_text_file(path, "short"));
    EXPECT_EQ(read_bytes(path), "short");
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type bits and keeps the permission bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    ASSERT_TRUE(write_text_file(path, ""));
    EXPECT_EQ(read_bytes(path), "");
    // No temporary file is left behind.
    EXPECT_EQ(entries_in(dir.path()), 1u);

    // A link is followed: the file behind it changes and the link stays a link.
    const auto link = dir.path() / "link.txt";
    fs::create_symlink(path, link);
    ASSERT_TRUE(write_text_file(link, "through the link"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_bytes(path), "through the link");

    EXPECT_EQ(write_text_file(dir.path() / "no" / "such.txt", "x").error(), "No such file or directory (os error 2)");
}

// A write that cannot finish leaves the chosen file as it was.
TEST(WriteTextFile, FailedWritesKeepTheOriginal) {
    // Root bypasses directory permission bits, so the write would not be refused.
    if (::geteuid() != 0) {
        TempDir dir;
        const auto path = dir.path() / "keep.txt";
        write_bytes(path, "original");
        ::chmod(dir.path().c_str(), 0555);
        auto result = write_text_file(path, "replacement");
        ::chmod(dir.path().c_str(), 0755);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Permission denied (os error 13)");
        EXPECT_EQ(read_bytes(path), "original");
    }
    // A full file system: a small tmpfs that holds the original but not the replacement. Mounting
    // needs privileges; without them the read-only case above covers the rule.
    TempDir dir;
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs mount";
    const auto path = dir.path() / "keep.txt";
    write_bytes(path, "original");
    // 256 KiB cannot fit in 64 KiB. The base64 below is valid and decodes to 150 KiB, so it too
    // fails on space, not on decoding.
    auto text = write_text_file(path, std::string(256 * 1024, 'x'));
    auto bytes = write_base64_file(path, std::string(200 * 1024, 'A'));
    // Gathered before the unmount, which hides these files; the assertions wait until after it,
    // because a failing one returns at once and would leave the mount behind.
    const std::string kept = read_bytes(path);
    const std::size_t left = entries_in(dir.path());
    ::umount2(dir.path().c_str(), MNT_DETACH);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "No space left on device (os error 28)");
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "No space left on device (os error 28)");
    EXPECT_EQ(kept, "original");
    EXPECT_EQ(left, 1u);
}

}  // namespace
}  // namespace corvexa::text
