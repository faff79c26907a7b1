#pragma once

// The process's peak resident memory, for tests that bound what one operation may take: reset the
// peak to the current use, run the operation, read the peak. Linux only (/proc/self).

#include <cstdint>
#include <fstream>
#include <string>

namespace corvexa::test_support {

// Resets the kernel's high-water mark (VmHWM) of this process to its current resident size.
inline bool reset_peak_memory() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// A memory figure of /proc/self/status ("VmHWM", "VmRSS"), in bytes (0 when unknown).
inline std::uint64_t status_bytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// The high-water mark of resident memory since the last reset, in bytes.
inline std::uint64_t peak_memory_bytes() { return status_bytes("VmHWM"); }

// The current resident size, in bytes.
inline std::uint64_t resident_memory_bytes() { return status_bytes("VmRSS"); }

}  // namespace corvexa::test_support
