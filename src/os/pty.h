#pragma once

// The controlling side of a pseudo-terminal pair.
//
// The application holds only the master; the child opens the slave by its path when it starts
// (see os/process.h), so no slave descriptor ever lives in this process and the child's
// exit is seen as the end of the master's output.
//
// Threads: one reader and any number of writers may use a master at once. `shutdown` wakes a
// thread blocked in `read` or `write_all` and makes later calls fail; the descriptor itself is
// closed only when the last shared owner lets go, so it can never be closed under a thread that
// is still inside a system call on it (and then reused by another open). Closing the master
// hangs up the terminal: the kernel sends SIGHUP to the processes still attached to it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "os/process.h"

namespace corvexa::os {

struct PtySize {
    uint16_t rows = 24;
    uint16_t cols = 80;
};

class PtyMaster {
public:
    // Opens a pair at the given size (both sides must be at least 1). The error is the system's
    // text alone.
    static Result<std::shared_ptr<PtyMaster>> open(PtySize size);

    PtyMaster(UniqueFd master, UniqueFd wake, std::string slave_path);
    PtyMaster(const PtyMaster&) = delete;
    PtyMaster& operator=(const PtyMaster&) = delete;

    const std::string& slave_path() const { return m_slave_path; }

    Result<void> resize(PtySize size);
    PtySize size() const;

    // Reads up to buffer.size() bytes, blocking until some arrive. 0 means the output has ended:
    // every holder of the slave has closed it (the kernel reports EIO), or `shutdown` was called.
    size_t read(std::span<char> buffer);

    // Like `read`, then goes on taking what is already waiting until the buffer is full: the
    // terminal hands out at most a few KiB per read, and a fast child keeps far more queued.
    //
    // With `flood` (the caller's last buffer came back well filled) and bytes already waiting as
    // the call begins, the child is printing faster than it is read. The terminal then passes its
    // output on a line at a time, and reading each piece as it lands costs a read and a wake-up
    // per line; so after a short piece, or on finding nothing, the read pauses briefly (at most
    // `kFloodPauses` times per call) and lets the terminal's queue fill before taking the next
    // block. Output that finds the reader waiting, an echo after a quiet spell, never pauses.
    size_t read_waiting(std::span<char> buffer, bool flood = false);

    static constexpr std::chrono::microseconds kFloodPause{200};
    static constexpr int kFloodPauses = 20;
    // The most the terminal hands out in one read of a child's output (its line discipline's block):
    // a reader that got this much found more waiting, and one that got half of it a line alone.
    static constexpr size_t kTerminalBlock = 4096;

    // How many flood pauses this master's reads have taken.
    std::size_t flood_pauses() const { return m_flood_pauses.load(); }

    // Writes every byte, waiting while the terminal's input queue is full. Fails after `shutdown`
    // or on a write error, with the system's text.
    Result<void> write_all(std::string_view bytes);

    // One non-blocking write; returns how many bytes went out.
    size_t try_write(std::string_view bytes);

    // Wakes every blocked reader and writer for good.
    void shutdown();
    bool is_shut_down() const { return m_shut_down.load(); }

private:
    UniqueFd m_master;
    UniqueFd m_wake; // eventfd that `shutdown` makes readable
    std::string m_slave_path;
    std::atomic<bool> m_shut_down{false};
    std::atomic<std::size_t> m_flood_pauses{0};
};

}  // namespace corvexa::os
