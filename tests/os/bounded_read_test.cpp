// The bounded reader against what outside content can put where a file is expected: a FIFO that no
// writer ever opens, a link to /dev/zero, a socket, a folder, an oversize file. Each is refused at
// once; a read that would hang fails the test at the ceiling instead of hanging it.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "os/bounded_read.h"
#include "support/app_fixture.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using corvexa::os::FollowLinks;
using corvexa::os::ReadFailure;
using corvexa::testing::TempDir;
using corvexa::testing::write_file;

// Runs `read` on a thread of its own and gives up after the ceiling (the thread is then left
// behind: a hung open cannot be cancelled).
template <class Read>
auto within_ceiling(Read read) -> std::optional<decltype(read())> {
    using Value = decltype(read());
    auto promise = std::make_shared<std::promise<Value>>();
    auto future = promise->get_future();
    std::thread([promise, read] { promise->set_value(read()); }).detach();
    if (future.wait_for(corvexa::testing::kWaitLimit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

void make_socket(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

class BoundedRead : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
        fs::create_symlink("/dev/zero", path("zero"));
        fs::create_directories(path("folder"));
        make_socket(path("socket"));
        write_file(path("small"), "ref: refs/heads/main\n");
        fs::create_symlink(path("small"), path("link"));
        write_file(path("large"), std::string(10u << 20, 'a'));
    }
    fs::path path(const char* name) const { return dir.path() / name; }

    TempDir dir;
};

TEST_F(BoundedRead, RefusesWhatIsNotASmallRegularFileAtOnce) {
    struct Row {
        const char* name;
        FollowLinks links;
        std::optional<ReadFailure> failure;  // none: read
        std::string text;                    // the failure's text, or the bytes
    };
    const std::vector<Row> rows = {
        {"fifo", FollowLinks::Yes, ReadFailure::NotRegular, "it is not a regular file"},
        {"zero", FollowLinks::Yes, ReadFailure::NotRegular, "it is not a regular file"},
        {"zero", FollowLinks::No, ReadFailure::Link, "it is a symbolic link"},
        {"socket", FollowLinks::Yes, ReadFailure::NotRegular, "it is not a regular file"},
        {"folder", FollowLinks::Yes, ReadFailure::Directory, "Is a directory (os error 21)"},
        {"missing", FollowLinks::No, ReadFailure::Missing, "No such file or directory (os error 2)"},
        {"large", FollowLinks::No, ReadFailure::TooLarge, "it is larger than 4096 bytes"},
        {"link", FollowLinks::No, ReadFailure::Link, "it is a symbolic link"},
        {"link", FollowLinks::Yes, std::nullopt, "ref: refs/heads/main\n"},
        {"small", FollowLinks::No, std::nullopt, "ref: refs/heads/main\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.links == FollowLinks::Yes ? " followed" : " not followed"));
        auto read = within_ceiling([file = path(row.name), links = row.links] { return corvexa::os::read_file(file, 4096, links); });
        ASSERT_TRUE(read.has_value()) << "the read did not come back";
        if (!row.failure) {
            ASSERT_TRUE(*read) << read->error().text();
            EXPECT_EQ(**read, row.text);
            continue;
        }
        ASSERT_FALSE(*read);
        EXPECT_EQ(read->error().kind, *row.failure);
        EXPECT_EQ(read->error().text(), row.text);
    }
}

TEST_F(BoundedRead, PrefixAndTailNeverReadMoreThanAsked) {
    for (const char* name : {"fifo", "zero", "socket"}) {
        SCOPED_TRACE(name);
        auto prefix = within_ceiling([file = path(name)] { return corvexa::os::read_prefix(file, 16, FollowLinks::Yes); });
        ASSERT_TRUE(prefix.has_value());
        EXPECT_FALSE(*prefix);
        auto tail = within_ceiling([file = path(name)] { return corvexa::os::read_tail(file, 16, FollowLinks::Yes); });
        ASSERT_TRUE(tail.has_value());
        EXPECT_FALSE(*tail);
    }
    EXPECT_EQ(*corvexa::os::read_prefix(path("small"), 3, FollowLinks::No), "ref");
    EXPECT_EQ(*corvexa::os::read_prefix(path("small"), 100, FollowLinks::No), "ref: refs/heads/main\n");
    EXPECT_EQ(*corvexa::os::read_tail(path("small"), 5, FollowLinks::No), "main\n");
    EXPECT_EQ(*corvexa::os::read_tail(path("small"), 100, FollowLinks::No), "ref: refs/heads/main\n");

    // The agents' transcript window: exactly the window's size whole, a longer file's last window.
    const std::string window(131072, 'w');
    write_file(path("exact"), window);
    write_file(path("longer"), "head" + window);
    EXPECT_EQ(*corvexa::os::read_tail(path("exact"), window.size(), FollowLinks::No), window);
    EXPECT_EQ(*corvexa::os::read_tail(path("longer"), window.size(), FollowLinks::No), window);
}

TEST_F(BoundedRead, AFileThatGrowsPastTheCapWhileReadIsRefused) {
    // /proc files report a length of 0 and are read to their end: the cap still holds.
    auto status = corvexa::os::read_file("/proc/self/status", 8, FollowLinks::Yes);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ReadFailure::TooLarge);
    auto whole = corvexa::os::read_file("/proc/self/status", 1u << 20, FollowLinks::Yes);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_NE(whole->find("Pid:"), std::string::npos);
}

TEST_F(BoundedRead, AStreamedFileIsCheckedTheSameWay) {
    auto fifo = within_ceiling([file = path("fifo")] { return corvexa::os::RegularFile::open(file, FollowLinks::Yes).has_value(); });
    ASSERT_TRUE(fifo.has_value());
    EXPECT_FALSE(*fifo);
    auto file = corvexa::os::RegularFile::open(path("small"), FollowLinks::No);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file->size(), 21u);
    EXPECT_EQ(*file->read_some(4), "ref:");
    EXPECT_EQ(*file->read_all(), " refs/heads/main\n");
}

}  // namespace
