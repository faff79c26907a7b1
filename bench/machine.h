#pragma once

// The machine a figure was measured on, for the line a benchmark prints beside its ratios: the
// processor's model as the kernel names it, and the widest vector instructions it offers.

#include <fstream>
#include <string>

namespace corvexa::bench {

inline std::string processor_model() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (!line.starts_with("model name")) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) break;
        const auto start = line.find_first_not_of(' ', colon + 1);
        return start == std::string::npos ? std::string("unknown") : line.substr(start);
    }
    return "unknown";
}

inline const char* widest_vectors() {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return "AVX-512";
    if (__builtin_cpu_supports("avx2")) return "AVX2";
    if (__builtin_cpu_supports("sse4.1")) return "SSE4.1";
    return "SSE2";
}

// "AMD EPYC (AVX2)": the processor and its widest vector instructions.
inline std::string machine_line() { return processor_model() + " (" + widest_vectors() + ")"; }

}  // namespace corvexa::bench
