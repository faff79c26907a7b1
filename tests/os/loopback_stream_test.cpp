// A loopback connection's every step against a real listener of this process: one that answers
// and closes, one that stays silent, and a port where nothing listens.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "os/loopback_stream.h"
#include "support/raw_client.h"

namespace {

using corvexa::os::LoopbackStream;
using corvexa::os::StreamError;

// A listening socket on a free port of 127.0.0.1.
struct StreamListener {
    std::pair<int, std::uint16_t> socket = corvexa::test_support::listen_on_loopback();
    int fd = socket.first;
    std::uint16_t port = socket.second;
    ~StreamListener() { ::close(fd); }
};

LoopbackStream::Deadline within(std::chrono::milliseconds time) { return std::chrono::steady_clock::now() + time; }

TEST(LoopbackStream, SendsReceivesAndSeesTheEndOfTheOtherSide) {
    StreamListener listener;
    auto stream = LoopbackStream::start_connect(listener.port);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->finish_connect(within(std::chrono::seconds(30))));
    // The other end reads the request whole, answers with more than one receive takes, and closes.
    std::thread peer([&] {
        const int accepted = ::accept(listener.fd, nullptr, nullptr);
        std::string request;
        char chunk[256];
        while (request.size() < 5) {
            const ssize_t n = ::read(accepted, chunk, sizeof chunk);
            if (n <= 0) break;
            request.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string answer = request + std::string(100'000, 'x');
        EXPECT_EQ(::write(accepted, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        ::close(accepted);
    });
    ASSERT_TRUE(stream->send_all("hello", within(std::chrono::seconds(30))));
    std::string answer;
    char chunk[4096];
    for (;;) {
        auto got = stream->receive_some(chunk, sizeof chunk, within(std::chrono::seconds(30)));
        ASSERT_TRUE(got);
        if (*got == 0) break;
        answer.append(chunk, *got);
    }
    peer.join();
    EXPECT_EQ(answer, "hello" + std::string(100'000, 'x'));
}

TEST(LoopbackStream, ASilentPeerEndsAtTheDeadlineAndAClosedPortFails) {
    StreamListener listener;
    auto stream = LoopbackStream::start_connect(listener.port);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->finish_connect(within(std::chrono::seconds(30))));
    char chunk[16];
    auto got = stream->receive_some(chunk, sizeof chunk, within(std::chrono::milliseconds(50)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), StreamError::TimedOut);

    // The port of a socket that no longer listens: refused, at once or when the connect completes.
    std::uint16_t closed = 0;
    {
        StreamListener gone;
        closed = gone.port;
    }
    auto refused = LoopbackStream::start_connect(closed);
    if (refused) {
        auto connected = refused->finish_connect(within(std::chrono::seconds(30)));
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error(), StreamError::Failed);
    } else {
        EXPECT_EQ(refused.error(), StreamError::Failed);
    }
}

}  // namespace
