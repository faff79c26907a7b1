#pragma once

// The kept output of one process: the most recent bytes up to a cap, the running byte count that
// gives every chunk its offset, and the terminal modes the program switched, so a view opened
// later can be put back into them even after the sequences that set them were trimmed away.
//
// Not thread-safe: the process manager guards each buffer with its own lock.

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>

namespace corvexa::processes {

inline constexpr uint64_t kUnlimitedCap = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t kDefaultOutputCap = 524288;

// Follows DEC private mode set/reset sequences (ESC [ ? n h / l) across chunks.
class TerminalModeTracker {
public:
    void feed(std::string_view chunk);
    // ESC [ ? n h|l for each remembered mode, the alternate-screen modes last.
    std::string replay_prefix() const;

private:
    void step(char c);
    void end_sequence(char final_byte);

    enum class State { Ground, Escape, ControlSequence };
    State m_state = State::Ground;
    std::string m_params;
    std::map<uint16_t, bool> m_remembered;
};

// How many leading bytes of `kept` to drop so that at most `cap` remain, preferring to start just
// after a line feed found within min(cap, 8192) bytes of the plain cut point.
size_t trim_length(std::string_view kept, uint64_t cap);

class OutputBuffer {
public:
    // Appends a chunk and returns its offset (the byte count before it).
    uint64_t append(std::string_view chunk, uint64_t cap);
    void trim(uint64_t cap);

    // The replay prefix followed by every kept byte.
    std::string replay() const;
    uint64_t total() const { return m_total; }
    std::string_view kept() const { return std::string_view(m_storage).substr(m_start); }

private:
    // Trimmed bytes are only skipped at first and dropped from the storage once they outweigh
    // what is kept, so a full buffer does not move half a megabyte for every chunk.
    std::string m_storage;
    size_t m_start = 0;
    TerminalModeTracker m_modes;
    uint64_t m_total = 0;
};

}  // namespace corvexa::processes
