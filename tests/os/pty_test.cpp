#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "os/pty.h"
#include "support/proc_files.h"
#include "support/wait_until.h"

using namespace corvexa;

namespace {

// The slave side as a child would hold it, raw so that the bytes arrive as written.
struct Slave {
    int fd = -1;
    explicit Slave(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        termios tio{};
        if (fd >= 0 && ::tcgetattr(fd, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(fd, TCSANOW, &tio);
        }
    }
    ~Slave() {
        if (fd >= 0) ::close(fd);
    }
    void write_all(std::string_view bytes) const {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
};

// A thread's state letter from its stat line ('S' while it sleeps in a system call).
char thread_state(pid_t tid) {
    auto stat = corvexa::testing::read_proc_file(static_cast<int>(::getpid()), ("task/" + std::to_string(tid) + "/stat").c_str());
    if (!stat) return '?';
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : '?';
}

}  // namespace

// A flood is gathered with pauses, every byte kept; an echo that finds the reader waiting goes
// out without one, even right after a flood.
TEST(PtyMaster, GathersAFloodButNeverHoldsAnEchoBack) {
    auto master = os::PtyMaster::open({24, 80});
    ASSERT_TRUE(master);
    Slave slave((*master)->slave_path());
    ASSERT_GE(slave.fd, 0);
    std::vector<char> buffer(64 * 1024);

    // The first part is written before the read begins, waiting as a child's flood is; the
    // rest follows from a writer of its own, as the terminal makes room.
    std::string flood;
    for (int i = 0; flood.size() < 48000; ++i) flood += "line " + std::to_string(i) + ";";
    const size_t first = 6000;
    slave.write_all(std::string_view(flood).substr(0, first));
    std::thread writer([&] { slave.write_all(std::string_view(flood).substr(first)); });
    std::string got;
    while (got.size() < flood.size()) {
        size_t n = (*master)->read_waiting(buffer, true);
        ASSERT_GT(n, 0u);
        got.append(buffer.data(), n);
    }
    writer.join();
    EXPECT_EQ(got, flood);
    const size_t after_flood = (*master)->flood_pauses();
    EXPECT_GT(after_flood, 0u);

    // The same reader, still in its flood, now waits for a keystroke's echo.
    std::atomic<pid_t> reader_tid{0};
    std::string echo;
    std::thread reader([&] {
        reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        size_t n = (*master)->read_waiting(buffer, true);
        echo.assign(buffer.data(), n);
    });
    ASSERT_TRUE(corvexa::testing::wait_until([&] { return reader_tid != 0 && thread_state(reader_tid) == 'S'; }));
    slave.write_all("x");
    reader.join();
    EXPECT_EQ(echo, "x");
    EXPECT_EQ((*master)->flood_pauses(), after_flood);

    // Without the caller's flood nothing pauses, whatever is waiting.
    flood.resize(first);
    slave.write_all(flood);
    got.clear();
    while (got.size() < flood.size()) {
        size_t n = (*master)->read_waiting(buffer);
        ASSERT_GT(n, 0u);
        got.append(buffer.data(), n);
    }
    EXPECT_EQ(got, flood);
    EXPECT_EQ((*master)->flood_pauses(), after_flood);
}

// The end of output is reported in a flood as out of one, with the bytes before it kept.
TEST(PtyMaster, AFloodEndsWithItsLastBytes) {
    auto master = os::PtyMaster::open({24, 80});
    ASSERT_TRUE(master);
    std::vector<char> buffer(64 * 1024);
    {
        Slave slave((*master)->slave_path());
        ASSERT_GE(slave.fd, 0);
        slave.write_all(std::string(9000, 'z'));
    }
    std::string got;
    for (;;) {
        size_t n = (*master)->read_waiting(buffer, true);
        if (n == 0) break;
        got.append(buffer.data(), n);
    }
    EXPECT_EQ(got, std::string(9000, 'z'));
}
