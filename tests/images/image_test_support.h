#pragma once
// Small helpers of the image tests: fixture paths, files written and read whole, images made in
// memory.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "images/image.h"

namespace corvexa::images::test {

namespace fs = std::filesystem;

inline fs::path fixture(const std::string& name) {
    return fs::path(CORVEXA_SOURCE_DIR) / "tests" / "fixtures" / "images" / name;
}

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// An 8-bit image whose samples follow a simple pattern (alpha, where present, varies too).
inline Image pattern(std::uint32_t w, std::uint32_t h, Layout layout = Layout::Rgb8) {
    Image image{w, h, layout, {}};
    const int n = channels(layout);
    const int bps = bytes_per_sample(layout);
    image.samples.resize(std::size_t(w) * h * n * bps);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < n; ++c) {
                const std::size_t i = (std::size_t(y) * w + x) * n + c;
                const unsigned v = (x * 37 + y * 91 + c * 53) & 0xff;
                if (bps == 1) {
                    image.samples[i] = std::uint8_t(v);
                } else if (bps == 2) {
                    const std::uint16_t s = std::uint16_t(v * 257 + x);
                    std::memcpy(&image.samples[i * 2], &s, 2);
                } else {
                    const float f = v / 255.0f;
                    std::memcpy(&image.samples[i * 4], &f, 4);
                }
            }
        }
    }
    return image;
}

// A libpng write struct whose file goes to `out`; the caller adds its information, writes and
// destroys both.
inline png_structp png_writer_into(std::string& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
        },
        nullptr);
    return png;
}

inline std::size_t entries_in(const fs::path& folder) {
    return std::size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Runs a program found on PATH with these arguments (no shell) and gives what it wrote to standard
// output; its standard error is dropped. Empty when it cannot be started.
inline std::string run_tool(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string out;
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(pipe_fds[0]);
    return out;
}

}  // namespace corvexa::images::test
