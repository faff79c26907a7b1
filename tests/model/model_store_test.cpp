// The JSON store routine: missing files, corrupt files, modes, and atomicity under SIGKILL.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model/project_records.h"
#include "model/store.h"

using namespace corvexa::model;
namespace fs = std::filesystem;

namespace {

// Runs the store's read and write functions against real files in a temporary folder that is made
// before a test and deleted after it. Results go two ways: what write_store saved is read back
// through read_store and compared as a Registry, and the raw bytes and mode bits are checked
// without the store's own code. The last test forks a process that saves in an endless loop, kills
// it at a random moment and reads what is left. A result must be tested for success before its
// value or error is used.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/corvexa-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    static void write_raw(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    // A file that cannot be opened gives an empty string, not a failure.
    static std::string read_raw(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The mask drops the file type bits. The struct starts zeroed, so a path that cannot be
    // examined gives mode 0.
    static mode_t mode_of(const fs::path& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_mode & 07777;
    }

    fs::path m_dir;
};

// The fill character makes registries tell apart by content, and the 200-byte string per project
// makes their size grow quickly with the count.
Registry registry_with(std::size_t projects, char fill) {
    Registry registry;
    registry.version = 0;
    for (std::size_t i = 0; i < projects; ++i)
        registry.projects.push_back({std::to_string(i), std::string(200, fill), "p", "t", false, {}, std::nullopt});
    return registry;
}

}  // namespace

TEST_F(StoreTest, MissingFileIsTheEmptyStore) {
    auto registry = read_store<Registry>(m_dir / "projects.json");
    ASSERT_TRUE(registry) << registry.error();
    EXPECT_EQ(registry->version, 0u);
    EXPECT_TRUE(registry->projects.empty());
    // Reading must not create the file it did not find.
    EXPECT_FALSE(fs::exists(m_dir / "projects.json"));
}

TEST_F(StoreTest, FailuresNameThePath) {
    fs::path corrupt = m_dir / "projects.json";
    write_raw(corrupt, "{\"version\": 0,\n  \"projects\": [\n");
    auto read = read_store<Registry>(corrupt);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Corrupt " + corrupt.string() + ": EOF while parsing a list at line 3 column 0");

    fs::path folder = m_dir / "folder.json";
    fs::create_directory(folder);
    auto unreadable = read_store<Registry>(folder);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Cannot read " + folder.string() + ": Is a directory (os error 21)");

    fs::path no_folder = m_dir / "missing" / "projects.json";
    auto unwritable = write_store(no_folder, Registry{});
    ASSERT_FALSE(unwritable);
    // The message names the temporary file, because that is the one opened first; the missing
    // parent folder is not created.
    EXPECT_EQ(unwritable.error(),
              "Cannot write " + no_folder.string() + ".tmp: No such file or directory (os error 2)");

    // A folder in the way of the rename: the temporary file is written, the rename fails.
    fs::path blocked = m_dir / "blocked.json";
    fs::create_directory(blocked);
    fs::create_directory(blocked / "child");
    auto unsaved = write_store(blocked, Registry{});
    ASSERT_FALSE(unsaved);
    // With a start position of 0, rfind can match at the front alone, so this is a prefix test;
    // the system's reason after it is left open.
    EXPECT_EQ(unsaved.error().rfind("Cannot save " + blocked.string() + ": ", 0), 0u) << unsaved.error();
    // A failed rename must also clear away the temporary file.
    EXPECT_FALSE(fs::exists(m_dir / "blocked.json.tmp"));
}

TEST_F(StoreTest, WritesTheLayoutAndKeepsOrSetsTheMode) {
    fs::path path = m_dir / "projects.json";
    ASSERT_TRUE(write_store(path, Registry{}));
    EXPECT_EQ(read_raw(path), "{\n  \"version\": 0,\n  \"projects\": []\n}");
    EXPECT_FALSE(fs::exists(m_dir / "projects.json.tmp"));

    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(write_store(path, registry_with(1, 'a')));
    EXPECT_EQ(mode_of(path), 0640u);

    fs::path secret = m_dir / "endpoint.json";
    // An explicit mode is applied on each of these saves, so the 0644 set in between goes back to
    // 0600, unlike the 0640 that write_store kept above.
    ASSERT_TRUE(write_file_atomic(secret, "{}", kSecretFileMode));
    EXPECT_EQ(mode_of(secret), 0600u);
    ::chmod(secret.c_str(), 0644);
    ASSERT_TRUE(write_file_atomic(secret, "{}", kSecretFileMode));
    EXPECT_EQ(mode_of(secret), 0600u);

    auto back = read_store<Registry>(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, registry_with(1, 'a'));
}

// A writer killed at any moment leaves the old or the new file, never one that reads as corrupt.
TEST_F(StoreTest, KilledWriterNeverLeavesACorruptFile) {
    fs::path path = m_dir / "projects.json";
    const Registry small = registry_with(2, 'a');
    // About 80,000 bytes of fill against 400 in the small one, so a half-written or mixed file
    // could not equal either.
    const Registry large = registry_with(400, 'b');
    ASSERT_TRUE(write_store(path, small));
    // The fixed seed repeats the same delays from run to run; where in a save the kill lands still
    // depends on the machine.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    int small_seen = 0, large_seen = 0;
    for (int round = 0; round < 300; ++round) {
        // The writer reports its first finished save, so a slow start on a loaded machine still
        // has every kill land inside the writing cycle rather than before it.
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(started[0]);
            // Even passes save the large registry and odd ones the small, so the file is already
            // replaced once when the report is sent.
            for (int i = 0;; ++i) {
                if (!write_store(path, i % 2 ? small : large))
                    ::_exit(3);
                if (i == 0 && ::write(started[1], "s", 1) != 1)
                    ::_exit(4);
            }
        }
        ::close(started[1]);
        char byte = 0;
        // The parent has closed its own write end, so a child that exits early makes this read
        // return 0 instead of blocking.
        ASSERT_EQ(::read(started[0], &byte, 1), 1) << "writer died before its first save in round " << round;
        ::close(started[0]);
        ::usleep(static_cast<useconds_t>(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // An exit with code 3 or 4 means that a save or the report failed, which is not the kill
        // under test.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own in round " << round;
        auto read = read_store<Registry>(path);
        ASSERT_TRUE(read) << "round " << round << ": " << read.error();
        ASSERT_TRUE(*read == small || *read == large) << "round " << round;
        // The conditional yields one of the two counters itself, and that one is incremented.
        ++(*read == small ? small_seen : large_seen);
    }
    // The kills landed at different points of the writing cycle.
    EXPECT_GT(small_seen, 0);
    EXPECT_GT(large_seen, 0);
}
