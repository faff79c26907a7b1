// The store routine against what can stand in a store's place: links, devices, pipes and files too
// large to be a store; and a temporary file that someone placed beforehand.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/project_records.h"
#include "model/store.h"

using namespace corvexa::model;
namespace fs = std::filesystem;

namespace {

class StoreLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvexa-store-limits-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    static std::string read_raw(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static mode_t mode_of(const fs::path& path) {
        struct stat info {};
        ::lstat(path.c_str(), &info);
        return info.st_mode & 07777;
    }

    fs::path m_dir;
};

}  // namespace

// Each stand-in fails at once with the file's name and the reason; nothing of it is read.
TEST_F(StoreLimitsTest, RefusesWhatIsNotASmallRegularFile) {
    const fs::path regular = m_dir / "regular.json";
    std::ofstream(regular) << R"({"version": 0, "projects": []})";

    const fs::path to_zero = m_dir / "zero.json";
    fs::create_symlink("/dev/zero", to_zero);
    const fs::path to_regular = m_dir / "linked.json";
    fs::create_symlink(regular, to_regular);
    const fs::path large = m_dir / "large.json";
    {
        std::ofstream(large).put(' ');
        ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(kMaxStoreFileSize) + 1), 0);
    }
    const fs::path fifo = m_dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        fs::path path;
        std::string reason;
    };
    const Case cases[] = {
        {to_zero, "it is a symbolic link"},
        {to_regular, "it is a symbolic link"},
        {large, fmt::format("it is larger than {} bytes", kMaxStoreFileSize)},
        {fifo, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        // A reader that blocks (a pipe with no writer) would hang here: the read runs aside, and after a
        // generous wait a blocked one is woken so that the test can fail.
        auto read = std::async(std::launch::async, [&] { return read_store<Registry>(c.path); });
        if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // A writer that comes and goes wakes an open that waits for one; the read then ends.
            int unblock = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            if (unblock >= 0)
                ::close(unblock);
            read.wait();
            ADD_FAILURE() << c.path << " blocked the reader";
            continue;
        }
        auto result = read.get();
        EXPECT_EQ(result ? std::string("read") : result.error(), "Cannot read " + c.path.string() + ": " + c.reason);
    }

    auto plain = read_store<Registry>(regular);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_TRUE(plain->projects.empty());
}

// A "<store>.tmp" placed beforehand, as a link to another file or as a leftover, is replaced, never
// written through; the other file keeps its bytes and its mode.
TEST_F(StoreLimitsTest, WriterNeverFollowsAPlacedTemporaryFile) {
    const fs::path outside = m_dir / "outside.txt";
    std::ofstream(outside) << "keep me";
    ::chmod(outside.c_str(), 0640);
    const fs::path store = m_dir / "projects.json";
    fs::create_symlink(outside, m_dir / "projects.json.tmp");

    ASSERT_TRUE(write_store(store, Registry{}));
    EXPECT_EQ(read_raw(outside), "keep me");
    EXPECT_EQ(mode_of(outside), 0640u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store)));
    EXPECT_EQ(read_raw(store), "{\n  \"version\": 0,\n  \"projects\": []\n}");
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / "projects.json.tmp")));

    // A leftover of a crashed write is no obstacle either.
    std::ofstream(m_dir / "projects.json.tmp") << "half";
    Registry one;
    one.projects.push_back({"1", "/p", "p", "t", false, {}, std::nullopt});
    ASSERT_TRUE(write_store(store, one));
    auto back = read_store<Registry>(store);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, one);
}

// New store files and folders are private from the start; a replaced file keeps its mode.
TEST_F(StoreLimitsTest, CreatesPrivateFoldersAndFiles) {
    const fs::path folder = m_dir / "data" / "workspace";
    ASSERT_TRUE(create_data_dir(folder));
    EXPECT_EQ(mode_of(m_dir / "data"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);

    const fs::path store = folder / "projects.json";
    ASSERT_TRUE(write_store(store, Registry{}));
    EXPECT_EQ(mode_of(store), 0600u);
    ::chmod(store.c_str(), 0640);
    ASSERT_TRUE(write_store(store, Registry{}));
    EXPECT_EQ(mode_of(store), 0640u);

    // An existing folder is left as it is; a file in the way is named.
    ::chmod(folder.c_str(), 0750);
    ASSERT_TRUE(create_data_dir(folder));
    EXPECT_EQ(mode_of(folder), 0750u);
    auto blocked = create_data_dir(store / "below");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Cannot create data dir: " + store.string() + " is not a folder");
}

// A tree another library filled with the usual modes is made private, without following a link.
TEST_F(StoreLimitsTest, MakesATreePrivateWithoutFollowingLinks) {
    const fs::path tree = m_dir / "webview";
    fs::create_directories(tree / "localstorage" / "deep");
    std::ofstream(tree / "localstorage" / "db.sqlite") << "x";
    std::ofstream(tree / "salt") << "x";
    const fs::path outside = m_dir / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "file") << "x";
    ::chmod((outside / "file").c_str(), 0644);
    ::chmod(outside.c_str(), 0755);
    fs::create_directory_symlink(outside, tree / "linked-folder");
    fs::create_symlink(outside / "file", tree / "linked-file");
    for (const auto& folder : {tree, tree / "localstorage", tree / "localstorage" / "deep"})
        ::chmod(folder.c_str(), 0755);
    for (const auto& file : {tree / "localstorage" / "db.sqlite", tree / "salt"})
        ::chmod(file.c_str(), 0644);

    make_tree_private(tree);
    for (const auto& folder : {tree, tree / "localstorage", tree / "localstorage" / "deep"})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    for (const auto& file : {tree / "localstorage" / "db.sqlite", tree / "salt"})
        EXPECT_EQ(mode_of(file), 0600u) << file;
    EXPECT_EQ(mode_of(outside), 0755u);
    EXPECT_EQ(mode_of(outside / "file"), 0644u);
    EXPECT_TRUE(fs::is_symlink(tree / "linked-folder"));
}
