/*
 * Turns the raw output of one process into a bounded tail that can be replayed in a terminal. Each
 * appended chunk is counted, scanned for mode switches, stored and then trimmed to the cap. The
 * mode scanner is a small state machine that keeps its state between chunks, so a sequence split
 * across two reads is still recognised. A replay puts the remembered modes in front of the kept
 * bytes.
 */
#include "processes/process_output.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace corvexa::processes {

namespace {

constexpr size_t kMaxParams = 64;
constexpr size_t kLineFeedWindow = 8192;
constexpr std::array<uint16_t, 18> kTrackedModes = {1,    7,    12,   25,   47,   66,   1000, 1002, 1003,
                                                    1004, 1005, 1006, 1015, 1016, 1047, 1048, 1049, 2004};

bool is_alternate_screen(uint16_t mode) { return mode == 47 || mode == 1047 || mode == 1048 || mode == 1049; }

// An optional "+", then decimal digits only, no overflow of 16 bits.
std::optional<uint16_t> parse_mode(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checking after each digit keeps the value far below 32-bit overflow however long the
        // text is: 65535 passes, while 65536 is rejected at its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

void TerminalModeTracker::end_sequence(char final_byte) {
    if ((final_byte == 'h' || final_byte == 'l') && !m_params.empty() && m_params.front() == '?') {
        std::string_view rest(m_params);
        rest.remove_prefix(1);
        for (;;) {
            size_t semicolon = rest.find(';');
            auto mode = parse_mode(rest.substr(0, semicolon));
            if (mode && std::find(kTrackedModes.begin(), kTrackedModes.end(), *mode) != kTrackedModes.end()) {
                // A reset is stored as false, not erased, so that replay can also switch off a
                // mode that a fresh view has on. "?25;1049" ending in 'h' stores both modes as
                // true.
                m_remembered[*mode] = final_byte == 'h';
            }
            if (semicolon == std::string_view::npos) break;
            rest.remove_prefix(semicolon + 1);
        }
    } else if (final_byte == 'p' && !m_params.empty() && m_params.back() == '!') {
        // ESC [ ! p is the soft terminal reset, after which earlier switches are no longer
        // replayed.
        m_remembered.clear();
    }
}

void TerminalModeTracker::feed(std::string_view chunk) {
    const char* next = chunk.data();
    const char* const end = next + chunk.size();
    while (next != end) {
        if (m_state == State::Ground) {
            // Plain text is nearly all of any output: nothing in it changes a mode, so the scan
            // jumps to the next escape.
            const void* escape = std::memchr(next, 0x1b, static_cast<size_t>(end - next));
            if (!escape) return;
            next = static_cast<const char*>(escape);
        }
        step(*next++);
    }
}

void TerminalModeTracker::step(char c) {
    auto byte = static_cast<unsigned char>(c);
    switch (m_state) {
        case State::Ground:
            if (byte == 0x1b) {
                m_state = State::Escape;
                m_params.clear();
            }
            break;
        case State::Escape:
            if (byte == 0x1b) {
                m_params.clear();
            } else if (c == '[') {
                m_state = State::ControlSequence;
            } else {
                // ESC c is the full reset. Other bytes after an escape just end the sequence here.
                if (c == 'c') m_remembered.clear();
                m_state = State::Ground;
            }
            break;
        case State::ControlSequence:
            if (byte == 0x1b) {
                m_state = State::Escape;
                m_params.clear();
            } else if (byte >= 0x40 && byte <= 0x7e) {
                end_sequence(c);
                m_state = State::Ground;
                m_params.clear();
            } else if (m_params.size() < kMaxParams) {
                m_params.push_back(c);
            } else {
                // An overlong sequence is abandoned, which bounds the memory used; its remaining
                // bytes are then read as plain text.
                m_state = State::Ground;
                m_params.clear();
            }
            break;
    }
}

// With 25 off and 1049 and 2004 on, the order is 25, 2004, 1049: ascending within each of the two
// passes.
std::string TerminalModeTracker::replay_prefix() const {
    std::string out;
    for (bool alternate : {false, true}) {
        for (const auto& [mode, set] : m_remembered) {
            if (is_alternate_screen(mode) != alternate) continue;
            out += fmt::format("\x1b[?{}{}", mode, set ? 'h' : 'l');
        }
    }
    return out;
}

// For "ab\ncd\nefgh" and a cap of 6, the plain cut is 4; the line feed found one byte later moves
// it to 6, leaving "efgh". Without a line feed in the window the plain cut stands.
size_t trim_length(std::string_view kept, uint64_t cap) {
    if (kept.size() <= cap) return 0;
    size_t cut = kept.size() - static_cast<size_t>(cap);
    size_t window = static_cast<size_t>(std::min<uint64_t>(cap, kLineFeedWindow));
    size_t line_feed = kept.substr(cut, window).find('\n');
    return line_feed == std::string_view::npos ? cut : cut + line_feed + 1;
}

void OutputBuffer::trim(uint64_t cap) {
    m_start += trim_length(kept(), cap);
    // Erasing moves the kept bytes to the front, so it waits until at least as many bytes are
    // skipped as would be moved.
    if (m_start > 0 && m_start >= m_storage.size() - m_start) {
        m_storage.erase(0, m_start);
        m_start = 0;
    }
}

std::string OutputBuffer::replay() const {
    std::string out = m_modes.replay_prefix();
    out.append(kept());
    return out;
}

uint64_t OutputBuffer::append(std::string_view chunk, uint64_t cap) {
    uint64_t offset = m_total;
    m_total += chunk.size();
    // Must come before the trim, which may drop the very bytes that switched a mode.
    m_modes.feed(chunk);
    m_storage.append(chunk);
    trim(cap);
    return offset;
}

}  // namespace corvexa::processes
