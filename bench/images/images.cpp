// The image core against the reference command-line tools, on one generated corpus in one run:
//   PNG: optimize_png at the page's level 2 against `optipng -o2` (bytes and time per file);
//   JPEG: image_convert at quality 80 against `cjpeg -quality 80 -progressive -optimize` from the same PPM;
//   WebP: image_convert at quality 80 against `cwebp -q 80` from the same PNG.
// Times include reading the source and writing the result on both sides (the tools also pay their
// process start). PNG: three rounds, alternating which side goes first; the speed is optipng's time
// over ours (above 1.0 is faster), given as min / median / max of the rounds, and the bytes are ours
// over optipng's (at most 1.0 is no larger). Lossy: the best of three runs, ratios ours / tool
// (below 1.0 is smaller or faster). Pin both sides to the same cores: taskset -c 2,3 bench_images
//
// --camera: camera photos of 12, 27 and 48 MP (photo-like pixels written as a JPEG at quality 92),
// converted by image_convert to WebP (q80), AVIF (q60, speed 6) and JPEG (q80), beside cwebp, avifenc
// and djpeg | cjpeg with the same settings on the same file, and cjpeg alone from the decoded PPM; at
// 48 MP also to PNG and resized to 50 % as WebP (q80) by image_resize, beside ImageMagick's convert
// (its memory policy raised by a policy.xml of this run's own, through MAGICK_CONFIGURE_PATH).
// JPEG also on flat artwork, noise and a smooth gradient at each size. Three interleaved rounds, each
// side in a process of its own, so that its peak resident memory is its own. Prints the time ratio
// (peer / ours, above 1.0 is faster) as min / median / max, the output bytes and the peak memory of
// each side with their ratio (ours / peer). Then a 48 MP PNG to AVIF beside avifenc in the same
// rounds, and once each to lossless WebP (beside cwebp -lossless) and PNG, and the sizes at the
// limits, ours alone: a 12000x9000 JPEG to WebP, AVIF, JPEG and PNG, a 12000x12000 RGB PNG and a
// 17000x17000 grey PNG to JPEG and PNG. --only TEXT runs the rows whose name holds TEXT alone (no
// sizes at the limits): --only AVIF gives the AVIF rows, from JPEG and from PNG.
//
// --encoders: image_convert to WebP (q80) and AVIF (q60, speed 6) beside cwebp -q 80 (and -mt) and
// avifenc on libaom at the same speed, quantiser and 4:4:4 subsampling, one thread, on camera photos
// with real detail (structure at every scale under sensor noise, JPEG q92 4:2:0) of 12, 24 and 48 MP,
// in the same interleaved rounds, and at 12 MP from a PNG of the same photo; each row also says
// whether both sides wrote the same bytes. With BENCH_IMAGE_HELPER=PROGRAM (the application's
// executable) in the environment, our side's conversions run through a warm image helper of it, as
// the window runs them (its memory column is then not measured).
//
// --small PROGRAM: a probe and a thumbnail of a small photo in this process and through a warm image
// helper of PROGRAM: what the helper adds to a quick job.
//
// --helper PROGRAM [--rounds N] [folder]: detailed photos of 9600x7200 to AVIF (q60) and of 12000x8000
// to WebP (q80), progressive and baseline, each converted in a fresh process under the window's
// allocator policy and through a warm image helper of PROGRAM, in interleaved rounds: the time the
// helper takes over this process's (below 1.0 it is faster). The sources stay in the folder for the
// next run (they take a minute to make).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../machine.h"
#include "images/encode.h"
#include "images/jobs.h"
#include "images/image.h"
#include "images/image_worker.h"
#include "images/job_memory.h"
#include "images/operations.h"
#include "images/png_optimize.h"
#include "os/allocator.h"

namespace fs = std::filesystem;
using namespace corvexa::images;
namespace model = corvexa::model;

namespace {

double best_seconds(const std::function<void()>& work) {
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Photo-like content: smooth gradients, a few shapes and mild noise.
Image photo(std::uint32_t w, std::uint32_t h, int seed, Layout layout) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 3.0);
    Image image{w, h, layout, {}};
    const int n = channels(layout);
    image.samples.resize(std::size_t(w) * h * n);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const double dx = x - w * 0.6, dy = y - h * 0.4;
            const bool disc = dx * dx + dy * dy < (h * 0.2) * (h * 0.2);
            for (int c = 0; c < n; ++c) {
                double v = c == 3 ? 255 : 128 + 100 * std::sin((x * (c + 1) + y * 2.0) / (90.0 + seed * 7));
                if (disc && c < 3) v = 40 + c * 60;
                if (c < 3) v += noise(random);
                image.samples[(std::size_t(y) * w + x) * n + c] = std::uint8_t(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return image;
}

// Flat artwork with few colours, the kind of PNG that reductions help most.
Image artwork(std::uint32_t w, std::uint32_t h) {
    Image image{w, h, Layout::Rgba8, {}};
    image.samples.resize(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &image.samples[(std::size_t(y) * w + x) * 4];
            const int band = int((x / 64 + y / 48) % 6);
            p[0] = std::uint8_t(band * 40), p[1] = std::uint8_t(255 - band * 30), p[2] = 90, p[3] = 255;
        }
    }
    return image;
}

// A smooth 16-bit colour gradient whose samples need all 16 bits.
Image gradient16(std::uint32_t w, std::uint32_t h) {
    Image image{w, h, Layout::Rgb16, {}};
    image.samples.resize(std::size_t(w) * h * 6);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint16_t v[3] = {std::uint16_t(x * 65535ull / (w - 1)), std::uint16_t(y * 65535ull / (h - 1)),
                                        std::uint16_t((x + y) * 65535ull / (w + h - 2))};
            for (int c = 0; c < 3; ++c) {
                image.samples[(std::size_t(y) * w + x) * 6 + c * 2] = std::uint8_t(v[c] >> 8);
                image.samples[(std::size_t(y) * w + x) * 6 + c * 2 + 1] = std::uint8_t(v[c]);
            }
        }
    }
    return image;
}

// A photo reduced to a 6x6x6 colour cube (216 colours), written as a palette PNG by libpng with
// its defaults (unfiltered rows, zlib level 6), as a converter writes one.
std::string palette_png(std::uint32_t w, std::uint32_t h) {
    const Image rgb = photo(w, h, 4, Layout::Rgb8);
    std::vector<std::uint8_t> indices(std::size_t(w) * h);
    for (std::size_t p = 0; p < indices.size(); ++p) {
        const std::uint8_t* s = &rgb.samples[p * 3];
        indices[p] = std::uint8_t(s[0] * 6 / 256 * 36 + s[1] * 6 / 256 * 6 + s[2] * 6 / 256);
    }
    std::vector<png_color> palette;
    for (int i = 0; i < 216; ++i) palette.push_back({png_byte(i / 36 * 51), png_byte(i / 6 % 6 * 51), png_byte(i % 6 * 51)});
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out, [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
        },
        nullptr);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, palette.data(), int(palette.size()));
    std::vector<png_bytep> rows(h);
    for (std::uint32_t y = 0; y < h; ++y) rows[y] = &indices[std::size_t(y) * w];
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string ppm(const Image& rgb) {
    std::string out = fmt::format("P6\n{} {}\n255\n", rgb.width, rgb.height);
    out.append(reinterpret_cast<const char*>(rgb.samples.data()), rgb.samples.size());
    return out;
}


// Where a child of `in_child` writes its answer.
constexpr int kAnswerFd = 9;

struct Run {
    double seconds = 0;
    double peak_mib = 0;
    std::uint64_t bytes = 0;  // of the output; 0 when it failed
    std::string error;
};

// Runs `work` in a child process (its answer, the output's size or an error, comes back through a
// pipe) and measures its time and peak resident memory.
Run in_child(const std::function<std::pair<std::uint64_t, std::string>()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return {0, 0, 0, "pipe failed"};
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // At a descriptor of its own, where a program it starts finds it too.
        if (fds[1] != kAnswerFd) ::dup2(fds[1], kAnswerFd), ::close(fds[1]);
        auto [bytes, error] = work();
        const std::string line = fmt::format("{} {}", bytes, error);
        (void)!::write(kAnswerFd, line.data(), line.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_mib = double(usage.ru_maxrss) / 1024;
    run.bytes = std::strtoull(answer.c_str(), nullptr, 10);
    const auto blank = answer.find(' ');
    run.error = blank == std::string::npos ? "no answer" : answer.substr(blank + 1);
    return run;
}

// A peer's command line, through the shell (for a pipe); its output file's size is its answer.
Run peer(const std::string& command, const fs::path& out) {
    return in_child([&]() -> std::pair<std::uint64_t, std::string> {
        fs::remove(out);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    });
}

// What our side runs: a conversion, or a resize to 50 %, of `in` into `out_dir`.
struct Work {
    std::string op;  // "convert" or "resize"
    std::string in, out_dir, format;
    int quality = 80;
    bool lossless = false;
};

// Our side as the page's commands run, one image job through the command's blocking body, in a
// process of its own as fresh as a peer's: this program started again with --one (a forked child
// would count what this process holds as its own). Its time and memory are the job's, from reading
// the file to writing the result, as the running application spends them: without the start of this
// program, whose libraries take a tenth of a second to link and some 60 MiB resident, which the
// peers' few do not (their figures are their whole processes').
Run ours(const Work& work) {
    Run run = in_child([&]() -> std::pair<std::uint64_t, std::string> {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string quality = std::to_string(work.quality), lossless = work.lossless ? "1" : "0";
        ::execl(self.c_str(), self.c_str(), "--one", work.op.c_str(), work.in.c_str(), work.out_dir.c_str(),
                work.format.c_str(), quality.c_str(), lossless.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    });
    for (double* field : {&run.seconds, &run.peak_mib}) {
        if (!run.error.starts_with("@")) break;
        *field = std::atof(run.error.c_str() + 1);
        const auto blank = run.error.find(' ');
        run.error = blank == std::string::npos ? "" : run.error.substr(blank + 1);
    }
    run.peak_mib /= 1024;
    return run;
}

// --one OP IN OUT_DIR FORMAT QUALITY LOSSLESS: the work of `ours`; its answer (the output's size and
// the error, if any) goes to the pipe that `in_child` left as descriptor `answer`.
int one(char** argv) {
    const Work work{argv[2], argv[3], argv[4], argv[5], std::atoi(argv[6]), std::string(argv[7]) == "1"};
    // What the job takes: the rise of the resident high-water mark above what the process held before
    // it (this program's libraries are those of the whole application, some 60 MiB resident).
    const auto status_kib = [](const char* key) -> std::uint64_t {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
        }
        return 0;
    };
    // Through the image helper of the application's executable, as the window runs the command: a
    // probe first warms one helper, as a running application keeps one warm; the job's time is
    // then the request's, and its memory the helper's (not measured here).
    if (const char* helper = std::getenv("BENCH_IMAGE_HELPER"); helper && work.op == "convert") {
        set_image_worker_program(helper);
        const nlohmann::json probe{{"path", work.in}};
        (void)run_image_job([&] { return run_in_image_worker("image_probe", probe.dump()); });
        const nlohmann::json args{{"options",
                                   {{"input", work.in}, {"outputDir", work.out_dir}, {"format", work.format},
                                    {"quality", work.quality}, {"lossless", work.lossless}}}};
        const auto start = std::chrono::steady_clock::now();
        const model::ConvertOptions options{work.in, work.out_dir, work.format, std::uint8_t(work.quality), work.lossless};
        auto answer = run_image_job(
            [&] { return run_in_image_worker("image_convert", args.dump(), [&] { return admit_conversion(options); }); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::uint64_t bytes = answer ? nlohmann::json::parse(*answer).value("bytesAfter", 0ull) : 0;
        const std::string line = fmt::format("{} @{} @{} {}", bytes, seconds, 0, answer ? std::string() : answer.error());
        (void)!::write(kAnswerFd, line.data(), line.size());
        return 0;
    }
    // Under the allocator policy of the window's process, which runs the job here.
    (void)corvexa::os::keep_large_blocks();
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = status_kib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    auto result = run_image_job([&] {
        if (work.op == "resize") {
            model::ResizeOptions options;
            options.input = work.in;
            options.output_dir = work.out_dir;
            options.mode = "percent";
            options.percent = 50.0f;
            options.format = work.format;
            options.quality = std::uint8_t(work.quality);
            return resize_image(options);
        }
        return convert_image({work.in, work.out_dir, work.format, std::uint8_t(work.quality), work.lossless});
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t peak = status_kib("VmHWM:") - before;
    const std::string line = fmt::format("{} @{} @{} {}", result ? result->bytes_after : 0, seconds, peak,
                                         result ? std::string() : result.error());
    (void)!::write(kAnswerFd, line.data(), line.size());
    return 0;
}

bool have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

// The kinds of camera-sized image the JPEG rows compare on: a photo, flat artwork, noise and a smooth
// gradient, 8-bit RGB.
Image camera_image(const std::string& kind, std::uint32_t w, std::uint32_t h, int seed) {
    if (kind == "photo") return photo(w, h, seed, Layout::Rgb8);
    if (kind == "flat") return to_rgb8(artwork(w, h));
    Image image{w, h, Layout::Rgb8, {}};
    image.samples.resize(std::size_t(w) * h * 3);
    if (kind == "noise") {
        std::uint32_t state = 2463534242u + std::uint32_t(seed);
        for (auto& sample : image.samples) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            sample = std::uint8_t(state >> 24);
        }
        return image;
    }
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &image.samples[(std::size_t(y) * w + x) * 3];
            p[0] = std::uint8_t(x * 255ull / (w - 1)), p[1] = std::uint8_t(y * 255ull / (h - 1));
            p[2] = std::uint8_t((x + y) * 255ull / (w + h - 2));
        }
    }
    return image;
}

// A photo with real detail, as a camera gives one: structure at every scale (gratings at several
// angles and periods, edges of shapes, a fine texture of 2 to 8 pixel cells) under sensor noise of
// about 6 levels, partly shared by the channels. Little of it is smooth, unlike `photo`.
Image detailed_photo(std::uint32_t w, std::uint32_t h, int seed) {
    Image image{w, h, Layout::Rgb8, {}};
    image.samples.resize(std::size_t(w) * h * 3);
    const auto hash = [](std::uint32_t x, std::uint32_t y, std::uint32_t s) {
        std::uint32_t v = x * 0x9e3779b1u ^ y * 0x85ebca77u ^ s * 0xc2b2ae3du;
        v ^= v >> 15, v *= 0x2c1b3c6du, v ^= v >> 12, v *= 0x297a2d39u, v ^= v >> 15;
        return v;
    };
    std::uint32_t state = 2463534242u + std::uint32_t(seed);
    const auto uniform = [&] {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        return double(state >> 8) / double(1u << 24) - 0.5;
    };
    const double scale = double(w) / 4000.0;  // the same scene at every size
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const double u = x / scale, v = y / scale;
            double base[3] = {0, 0, 0};
            for (int c = 0; c < 3; ++c) {
                base[c] = 120 + 45 * std::sin(u / (37.0 + 11 * c) + v / (53.0 - 7 * c)) +
                          25 * std::sin((u * 0.8 - v * 0.6) / (5.5 + c)) + 12 * std::sin((u * 0.3 + v) / 2.1);
            }
            // Shapes with hard edges: discs and bars on a grid of 400 px cells.
            const int cx = int(u / 400), cy = int(v / 400);
            const double du = std::fmod(u, 400) - 200, dv = std::fmod(v, 400) - 200;
            const std::uint32_t cell = hash(std::uint32_t(cx), std::uint32_t(cy), std::uint32_t(seed));
            if ((cell & 3) == 0 && du * du + dv * dv < 150.0 * 150.0) {
                for (int c = 0; c < 3; ++c) base[c] = 40 + ((cell >> (8 + 4 * c)) & 15) * 12;
            } else if ((cell & 3) == 1 && std::abs(du) < 170 && std::fmod(std::abs(dv), 40) < 14) {
                for (int c = 0; c < 3; ++c) base[c] = 230 - ((cell >> (8 + 4 * c)) & 15) * 9;
            }
            // Texture: cells of 2, 4 and 8 pixels, each of its own brightness.
            double texture = 0;
            for (std::uint32_t size : {2u, 4u, 8u}) texture += double(hash(x / size, y / size, size) >> 24) / 255.0 * 14 - 7;
            const double shared = uniform() * 12;
            for (int c = 0; c < 3; ++c) {
                const double value = base[c] + texture + shared + uniform() * 12;
                image.samples[(std::size_t(y) * w + x) * 3 + c] = std::uint8_t(std::clamp(value, 0.0, 255.0));
            }
        }
    }
    return image;
}

// Writes `image` as a JPEG at quality 92, as a camera would (and keeps the PPM when asked).
void camera_jpeg(const Image& image, const fs::path& jpeg, const fs::path& keep_ppm = {}) {
    const fs::path ppm_path = keep_ppm.empty() ? fs::path(jpeg.string() + ".ppm") : keep_ppm;
    write(ppm_path, ppm(image));
    shell(fmt::format("cjpeg -quality 92 -outfile '{}' '{}'", jpeg.string(), ppm_path.string()));
    if (keep_ppm.empty()) fs::remove(ppm_path);
}

struct Row {
    std::string name;
    Work work;
    const char* tool;  // its peak memory: the largest of its processes (of a pipe, cjpeg's)
    std::string command;  // the peer's command line
    std::string out;      // the peer's output file
};

void print_header(const char* title) {
    fmt::print("{:<34} {:>7} {:>7} {:>20} {:>10} {:>10} {:>8} {:>8} {:>6}\n", title, "ours s", "peer s",
               "peer/ours min/med/max", "ours B", "peer B", "ours MiB", "peer MiB", "mem x");
}

// --only TEXT: the rows whose name holds TEXT, alone (say "AVIF").
std::string g_only;
bool wanted(const std::string& name) { return g_only.empty() || name.find(g_only) != std::string::npos; }

// Both sides of a row in interleaved rounds, alternating which goes first, each in a process of its own.
void compare(const Row& row, const fs::path& folder, int rounds) {
    if (!wanted(row.name)) return;
    const bool peer_there = have(row.tool);
    if (!peer_there) fmt::print("{:<34} {} is not installed: ours alone\n", row.name, row.tool);
    std::vector<Run> mine, theirs;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        const auto run_ours = [&] {
                fs::remove_all(folder / "ours");
            fs::create_directories(folder / "ours");
            mine.push_back(ours(row.work));
        };
        const auto run_peer = [&] {
            if (peer_there) theirs.push_back(peer(row.command, row.out));
        };
        if (round % 2 == 0) run_ours(), run_peer();
        else run_peer(), run_ours();
        if (!theirs.empty() && theirs.size() == mine.size()) ratios.push_back(theirs.back().seconds / mine.back().seconds);
    }
    const auto med = [](const std::vector<Run>& runs, double Run::*field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*field);
        return v.empty() ? 0.0 : median(v);
    };
    std::sort(ratios.begin(), ratios.end());
    const std::uint64_t peer_bytes = peer_there && fs::exists(row.out) ? fs::file_size(row.out) : 0;
    const std::string ratio =
        ratios.empty() ? "-" : fmt::format("{:.2f} / {:.2f} / {:.2f}", ratios.front(), median(ratios), ratios.back());
    const double ours_mib = med(mine, &Run::peak_mib), peer_mib = med(theirs, &Run::peak_mib);
    const std::string memory = ours_mib > 0 && peer_mib > 0 ? fmt::format("{:.2f}", ours_mib / peer_mib) : "-";
    const std::string failure = mine.back().bytes ? "" : "   failed: " + mine.back().error;
    // Whether both sides wrote the same file (ours is the one file in its folder).
    std::string same;
    if (peer_bytes && mine.back().bytes) {
        for (const auto& entry : fs::directory_iterator(folder / "ours")) {
            same = read(entry.path()) == read(row.out) ? "   same bytes" : "   bytes differ";
        }
    }
    fmt::print("{:<34} {:>7.2f} {:>7.2f} {:>20} {:>10} {:>10} {:>8.0f} {:>8.0f} {:>6}{}{}\n", row.name,
               med(mine, &Run::seconds), med(theirs, &Run::seconds), ratio, mine.back().bytes,
               peer_bytes, ours_mib, peer_mib, memory, failure, same);
    if (peer_there) fs::remove(row.out);
}

void camera(const fs::path& folder, int rounds) {
    fs::create_directories(folder / "ours");
    const std::string out_dir = (folder / "ours").string();
    const std::string peer_out = (folder / "peer").string();
    const auto convert = [&](const std::string& in, const char* format, int quality, bool lossless = false) {
        return Work{"convert", in, out_dir, format, quality, lossless};
    };
    // The AVIF quantiser our encoder derives from quality 60, for avifenc's --min/--max. Ours encodes
    // with libavif's default of one thread, avifenc's -j 1.
    const int q60 = ((100 - 60) * 63 + 50) / 100;
    // The same encoder as ours (libavif over libaom, which libavif also picks by itself), at the same
    // speed, quantiser and 4:4:4 subsampling: only the decode and the colour conversion differ.
    const auto avifenc = [&](const std::string& in) {
        return fmt::format("avifenc -c aom -s 6 -y 444 -j 1 --min {0} --max {0} --minalpha {0} --maxalpha {0} '{1}' "
                           "'{2}.avif' >/dev/null",
                           q60, in, peer_out);
    };
    // ImageMagick itself (not a wrapper earlier on PATH) under a resource policy of our own: the
    // system's caps its memory at 256 MiB and sends a 48 MP image to its disk cache, which would time
    // the disk rather than the work.
    const fs::path magick_config = folder / "magick";
    fs::create_directories(magick_config);
    write(magick_config / "policy.xml",
          "<policymap>\n"
          "  <policy domain=\"resource\" name=\"memory\" value=\"4GiB\"/>\n"
          "  <policy domain=\"resource\" name=\"map\" value=\"8GiB\"/>\n"
          "  <policy domain=\"resource\" name=\"area\" value=\"1GP\"/>\n"
          "  <policy domain=\"resource\" name=\"disk\" value=\"16GiB\"/>\n"
          "  <policy domain=\"resource\" name=\"width\" value=\"64KP\"/>\n"
          "  <policy domain=\"resource\" name=\"height\" value=\"64KP\"/>\n"
          "</policymap>\n");
    const std::string magick = fmt::format("MAGICK_CONFIGURE_PATH='{}' /usr/bin/convert", magick_config.string());
    const auto webp_row = [&](const std::string& label, const std::string& in) {
        return Row{label + " WebP q80 / cwebp", convert(in, "webp", 80), "cwebp",
                   fmt::format("cwebp -quiet -q 80 '{}' -o '{}.webp'", in, peer_out), peer_out + ".webp"};
    };
    const auto avif_row = [&](const std::string& label, const std::string& in) {
        return Row{label + " AVIF q60 s6 / avifenc", convert(in, "avif", 60), "avifenc", avifenc(in), peer_out + ".avif"};
    };
    const auto jpeg_row = [&](const std::string& label, const std::string& in) {
        return Row{label + " JPEG q80 / djpeg|cjpeg", convert(in, "jpeg", 80), "cjpeg",
                   fmt::format("djpeg '{}' | cjpeg -quality 80 -progressive -optimize -outfile '{}.jpg'", in, peer_out),
                   peer_out + ".jpg"};
    };
    // cjpeg alone from the decoded pixels, beside the pipe: what the encoder alone takes, against ours
    // from the JPEG again (decoding included).
    const auto cjpeg_row = [&](const std::string& label, const std::string& in, const std::string& ppm_path) {
        return Row{label + " JPEG q80 / cjpeg PPM", convert(in, "jpeg", 80), "cjpeg",
                   fmt::format("cjpeg -quality 80 -progressive -optimize -outfile '{}.jpg' '{}'", peer_out, ppm_path),
                   peer_out + ".jpg"};
    };

    struct Size {
        const char* label;
        std::uint32_t width, height;
    };
    const std::vector<Size> sizes = {{"12 MP", 4000, 3000}, {"27 MP", 6000, 4500}, {"48 MP", 8000, 6000}};
    fmt::print("Camera photos (photo-like JPEG q92), {} interleaved rounds; peer/ours above 1.0 is faster, mem x is ours/peer\n",
               rounds);
    print_header("photo-like");
    for (const auto& size : sizes) {
        const fs::path jpeg = folder / "camera.jpg";
        const fs::path ppm_path = folder / "camera.ppm";
        camera_jpeg(camera_image("photo", size.width, size.height, 5), jpeg, ppm_path);
        const std::string in = jpeg.string();
        compare(webp_row(size.label, in), folder, rounds);
        compare(avif_row(size.label, in), folder, rounds);
        compare(jpeg_row(size.label, in), folder, rounds);
        compare(cjpeg_row(size.label, in, ppm_path.string()), folder, rounds);
        fs::remove(ppm_path);
        if (size.width == 8000) {
            compare({"48 MP PNG / convert", convert(in, "png", 0), "convert",
                     fmt::format("{} '{}' '{}.png'", magick, in, peer_out), peer_out + ".png"},
                    folder, rounds);
            compare({"48 MP resize 50% WebP / convert", Work{"resize", in, out_dir, "webp", 80, false},
                     "convert", fmt::format("{} '{}' -filter Lanczos -resize 50% -quality 80 '{}-half.webp'", magick, in, peer_out),
                     peer_out + "-half.webp"},
                    folder, rounds);
        }
        fs::remove(jpeg);
    }

    fmt::print("\n");
    print_header("JPEG q80 by kind of image");
    for (const char* kind : {"flat", "noise", "gradient"}) {
        for (const auto& size : sizes) {
            const fs::path jpeg = folder / "kind.jpg";
            const fs::path ppm_path = folder / "kind.ppm";
            const std::string label = fmt::format("{} {}", size.label, kind);
            const Row rows[] = {jpeg_row(label, jpeg.string()), cjpeg_row(label, jpeg.string(), ppm_path.string())};
            if (!wanted(rows[0].name) && !wanted(rows[1].name)) continue;
            camera_jpeg(camera_image(kind, size.width, size.height, 9), jpeg, ppm_path);
            for (const Row& row : rows) compare(row, folder, rounds);
            fs::remove(ppm_path);
            fs::remove(jpeg);
        }
    }

    // 48 MP lossless: memory beside cwebp -lossless; ours once each otherwise.
    fmt::print("\n");
    print_header("48 MP photo from PNG (AVIF in rounds)");
    {
        const fs::path png = folder / "photo48.png";
        const std::string in = png.string();
        const std::pair<Row, int> rows[] = {
            {{"48 MP PNG to lossless WebP / cwebp", convert(in, "webp", 80, true), "cwebp",
              fmt::format("cwebp -quiet -lossless '{}' -o '{}.webp'", in, peer_out), peer_out + ".webp"},
             1},
            {{"48 MP PNG to AVIF q60 / avifenc", convert(in, "avif", 60), "avifenc", avifenc(in), peer_out + ".avif"}, rounds},
            {{"48 MP PNG to PNG / convert", convert(in, "png", 0), "convert",
              fmt::format("{} '{}' '{}.png'", magick, in, peer_out), peer_out + ".png"},
             1},
        };
        if (std::any_of(std::begin(rows), std::end(rows), [](const auto& row) { return wanted(row.first.name); })) {
            write(png, *encode_png(camera_image("photo", 8000, 6000, 5), 1));
            for (const auto& [row, row_rounds] : rows) compare(row, folder, row_rounds);
            fs::remove(png);
        }
    }

    // The sizes at the limits, ours alone.
    struct Limit {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string file;
        std::vector<const char*> formats;
    };
    const std::vector<Limit> limits = {
        {"JPEG 12000x9000 (108 MP)",
         [&](const fs::path& path) { camera_jpeg(camera_image("photo", 12000, 9000, 6), path); },
         "big.jpg", {"webp", "avif", "jpeg", "png"}},
        {"PNG RGB 12000x12000", [&](const fs::path& path) { write(path, *encode_png(photo(12000, 12000, 7, Layout::Rgb8), 1)); },
         "rgb.png", {"jpeg", "png"}},
        {"PNG grey 17000x17000", [&](const fs::path& path) { write(path, *encode_png(photo(17000, 17000, 8, Layout::Grey8), 1)); },
         "grey.png", {"jpeg", "png"}},
    };
    if (!g_only.empty()) {
        fs::remove_all(folder);
        return;
    }
    fmt::print("\n{:<34} {:>6} {:>8} {:>11} {:>9}\n", "at the limits, ours once", "to", "ours s", "bytes", "ours MiB");
    for (const auto& limit : limits) {
        const fs::path path = folder / limit.file;
        {
            const Run made = in_child([&]() -> std::pair<std::uint64_t, std::string> {
                limit.make(path);
                return {1, ""};
            });
            (void)made;
        }
        for (const char* format : limit.formats) {
            fs::remove_all(folder / "ours");
            const Run run = ours({"convert", path.string(), (folder / "ours").string(), format, 80, false});
            fmt::print("{:<34} {:>6} {:>8.2f} {:>11} {:>9.0f}{}\n", limit.name, format, run.seconds, run.bytes, run.peak_mib,
                       run.bytes ? "" : "   failed: " + run.error);
        }
        fs::remove(path);
    }
    fs::remove_all(folder);
}

// The processors this process (and every side it starts) may run on, as "2,3".
std::string affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return "?";
    std::string cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
    }
    return cpus;
}

// --encoders: WebP and AVIF against cwebp and avifenc, the same libraries at the same settings, on
// camera photos with real detail of 12, 24 and 48 MP (JPEG q92, 4:2:0).
void encoders(const fs::path& folder, int rounds) {
    fs::create_directories(folder / "ours");
    const std::string out_dir = (folder / "ours").string();
    const std::string peer_out = (folder / "peer").string();
    const int q60 = ((100 - 60) * 63 + 50) / 100;
    struct Size {
        const char* label;
        std::uint32_t width, height;
    };
    const std::vector<Size> sizes = {{"12 MP", 4000, 3000}, {"24 MP", 6000, 4000}, {"48 MP", 8000, 6000}};
    fmt::print("Image encoders against the same libraries: detailed camera photos (JPEG q92), {} interleaved rounds,\n"
               "both sides on processors {} of a {}; peer/ours above 1.0 is faster, mem x is ours/peer\n",
               rounds, affinity(), corvexa::bench::machine_line());
    print_header("detailed photo");
    for (const auto& size : sizes) {
        const std::string label = size.label;
        const fs::path jpeg = folder / "detailed.jpg";
        const std::string in = jpeg.string();
        const Row rows[] = {
            {label + " WebP q80 / cwebp", Work{"convert", in, out_dir, "webp", 80, false}, "cwebp",
             fmt::format("cwebp -quiet -q 80 '{}' -o '{}.webp'", in, peer_out), peer_out + ".webp"},
            {label + " WebP q80 / cwebp -mt", Work{"convert", in, out_dir, "webp", 80, false}, "cwebp",
             fmt::format("cwebp -quiet -mt -q 80 '{}' -o '{}.webp'", in, peer_out), peer_out + ".webp"},
            // libaom at speed 6, the quantiser ours derives from quality 60 for colour and alpha, 4:4:4.
            {label + " AVIF q60 s6 / avifenc -j 1", Work{"convert", in, out_dir, "avif", 60, false}, "avifenc",
             fmt::format("avifenc -c aom -s 6 -y 444 -j 1 --min {0} --max {0} --minalpha {0} --maxalpha {0} '{1}' "
                         "'{2}.avif' >/dev/null",
                         q60, in, peer_out),
             peer_out + ".avif"},
        };
        // From a PNG of the same photo both sides convert the same RGB rows with the same library
        // calls, so that AVIF's bytes are equal too (from a JPEG ours takes its stored Y, Cb and Cr).
        const fs::path png = folder / "detailed.png";
        const std::vector<Row> png_rows = {
            {label + " PNG WebP q80 / cwebp", Work{"convert", png.string(), out_dir, "webp", 80, false}, "cwebp",
             fmt::format("cwebp -quiet -q 80 '{}' -o '{}.webp'", png.string(), peer_out), peer_out + ".webp"},
            {label + " PNG AVIF q60 s6 / avifenc -j 1", Work{"convert", png.string(), out_dir, "avif", 60, false},
             "avifenc",
             fmt::format("avifenc -c aom -s 6 -y 444 -j 1 --min {0} --max {0} --minalpha {0} --maxalpha {0} '{1}' "
                         "'{2}.avif' >/dev/null",
                         q60, png.string(), peer_out),
             peer_out + ".avif"},
        };
        const bool with_png = size.width == 4000 && std::any_of(png_rows.begin(), png_rows.end(), [](const Row& row) {
            return wanted(row.name);
        });
        if (!with_png && std::none_of(std::begin(rows), std::end(rows), [](const Row& row) { return wanted(row.name); })) {
            continue;
        }
        {
            const Image photo = detailed_photo(size.width, size.height, 11);
            camera_jpeg(photo, jpeg);
            if (with_png) write(png, *encode_png(photo, 1));
        }
        fmt::print("{:<34} {} bytes\n", label + " source JPEG", fs::file_size(jpeg));
        for (const Row& row : rows) compare(row, folder, rounds);
        fs::remove(jpeg);
        if (with_png) {
            for (const Row& row : png_rows) compare(row, folder, rounds);
            fs::remove(png);
        }
    }
    fs::remove_all(folder);
}

// --small PROGRAM: what the image helper adds to a quick job: a probe and a 256-pixel thumbnail of a
// 640x480 photo, each as one image job in this process and through a warm helper of PROGRAM (the
// application's executable), interleaved, 200 of each; the median and the difference.
void small_jobs(const fs::path& folder, const std::string& program) {
    fs::create_directories(folder);
    const fs::path jpeg = folder / "small.jpg";
    camera_jpeg(detailed_photo(640, 480, 5), jpeg);
    const std::string path = jpeg.string();
    const nlohmann::json probe_args{{"path", path}}, thumbnail_args{{"path", path}, {"maxDim", 256}};
    set_image_worker_program(program);
    (void)run_image_job([&] { return run_in_image_worker("image_probe", probe_args.dump()); });
    constexpr int kRounds = 200;
    const auto median_ms = [](std::vector<double> times) {
        std::sort(times.begin(), times.end());
        return times[times.size() / 2] * 1000;
    };
    const auto time_of = [](auto job) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = bool(run_image_job(std::move(job)));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return ok ? seconds : 1e9;
    };
    fmt::print("Quick image jobs of a 640x480 photo, {} rounds, on processors {} of a {}\n", kRounds, affinity(),
               corvexa::bench::machine_line());
    fmt::print("{:<12} {:>12} {:>12} {:>10} {:>8}\n", "job", "here ms", "helper ms", "added ms", "ratio");
    for (const bool thumbnail : {false, true}) {
        std::vector<double> here, helper;
        for (int round = 0; round < kRounds; ++round) {
            here.push_back(time_of([&] {
                if (thumbnail) return make_thumbnail(path, 256);
                auto info = probe_image(path);
                return info ? corvexa::Result<std::string>(info->path) : corvexa::fail(std::move(info.error()));
            }));
            helper.push_back(time_of([&] {
                // As the command runs it: admitted here, then run in the helper.
                return run_in_image_worker(thumbnail ? "image_thumbnail" : "image_probe",
                                           (thumbnail ? thumbnail_args : probe_args).dump(), [&] {
                                               return admit_image_file(thumbnail ? ImageWork::Thumbnail : ImageWork::Probe, path);
                                           });
            }));
        }
        const double a = median_ms(here), b = median_ms(helper);
        fmt::print("{:<12} {:>12.3f} {:>12.3f} {:>10.3f} {:>8.2f}\n", thumbnail ? "thumbnail" : "probe", a, b, b - a, b / a);
    }
    set_image_worker_program("");
    fs::remove_all(folder);
}

// --helper PROGRAM: what running a large conversion in an image helper of PROGRAM costs beside running
// it in a process of its own here, on progressive and baseline sources.
void through_helper(const fs::path& folder, const std::string& program, int rounds) {
    fs::create_directories(folder / "ours");
    const std::string out_dir = (folder / "ours").string();
    struct Case {
        std::uint32_t width, height;
        const char* format;
        int quality;
    };
    const Case cases[] = {{9600, 7200, "avif", 60}, {12000, 8000, "webp", 80}};
    fmt::print("Large conversions here (fresh process, the window's allocator policy) and through a warm image helper,\n"
               "{} interleaved rounds, on processors {} of a {}; helper/here below 1.0 is faster\n",
               rounds, affinity(), corvexa::bench::machine_line());
    fmt::print("{:<34} {:>8} {:>9} {:>22}\n", "source to format", "here s", "helper s", "helper/here min/med/max");
    for (const Case& c : cases) {
        for (const bool progressive : {true, false}) {
            const fs::path jpeg =
                folder / fmt::format("{}-{}x{}.jpg", progressive ? "progressive" : "baseline", c.width, c.height);
            if (!fs::exists(jpeg)) {
                const fs::path ppm_path = folder / "source.ppm";
                write(ppm_path, ppm(detailed_photo(c.width, c.height, 13)));
                shell(fmt::format("cjpeg -quality 92 {} -outfile '{}' '{}'", progressive ? "-progressive" : "",
                                  jpeg.string(), ppm_path.string()));
                fs::remove(ppm_path);
            }
            const Work work{"convert", jpeg.string(), out_dir, c.format, c.quality, false};
            std::vector<double> here, helper, ratios;
            std::string failure;
            for (int round = 0; round < rounds; ++round) {
                for (const bool through : round % 2 == 0 ? std::vector{false, true} : std::vector{true, false}) {
                    fs::remove_all(folder / "ours");
                    fs::create_directories(folder / "ours");
                    if (through) ::setenv("BENCH_IMAGE_HELPER", program.c_str(), 1);
                    else ::unsetenv("BENCH_IMAGE_HELPER");
                    const Run run = ours(work);
                    if (!run.bytes) failure = run.error;
                    (through ? helper : here).push_back(run.seconds);
                }
                ratios.push_back(helper.back() / here.back());
            }
            ::unsetenv("BENCH_IMAGE_HELPER");
            std::sort(ratios.begin(), ratios.end());
            const std::string name = fmt::format("{} {}x{} to {}", progressive ? "progressive" : "baseline", c.width,
                                                 c.height, c.format);
            fmt::print("{:<34} {:>8.2f} {:>9.2f} {:>22}{}\n", name, median(here), median(helper),
                       fmt::format("{:.3f} / {:.3f} / {:.3f}", ratios.front(), median(ratios), ratios.back()),
                       failure.empty() ? "" : "   failed: " + failure);
        }
    }
    fs::remove_all(folder / "ours");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::string(argv[1]) == "--one") return one(argv);
    if (argc >= 3 && std::string(argv[1]) == "--small") {
        small_jobs(argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "corvexa-bench-small", argv[2]);
        return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "--helper") {
        const std::string program = argv[2];
        argc -= 2, argv += 2;
        int rounds = 3;
        if (argc > 2 && std::string(argv[1]) == "--rounds") rounds = std::max(1, std::atoi(argv[2])), argc -= 2, argv += 2;
        through_helper(argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "corvexa-bench-helper", program, rounds);
        return 0;
    }
    // --png: the PNG part alone.
    const bool png_only = argc > 1 && std::string(argv[1]) == "--png";
    if (png_only) --argc, ++argv;
    // --camera [--rounds N]: the camera photo and the sizes at the limits alone (three rounds unless told).
    const bool camera_only = argc > 1 && std::string(argv[1]) == "--camera";
    if (camera_only) --argc, ++argv;
    // --encoders [--rounds N] [--only TEXT]: WebP and AVIF beside cwebp and avifenc alone.
    const bool encoders_only = !camera_only && argc > 1 && std::string(argv[1]) == "--encoders";
    if (encoders_only) --argc, ++argv;
    int rounds = 3;
    for (bool more = camera_only || encoders_only; more;) {
        more = false;
        if (argc > 2 && std::string(argv[1]) == "--rounds") rounds = std::max(1, std::atoi(argv[2])), argc -= 2, argv += 2, more = true;
        if (argc > 2 && std::string(argv[1]) == "--only") g_only = argv[2], argc -= 2, argv += 2, more = true;
    }
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "corvexa-bench-images";
    fs::remove_all(folder);
    if (camera_only) {
        camera(folder, rounds);
        return 0;
    }
    if (encoders_only) {
        encoders(folder, rounds);
        return 0;
    }
    fs::create_directories(folder / "ours");
    struct Source {
        std::string name;
        Image image;
    };
    std::vector<Source> corpus;
    corpus.push_back({"photo-1600x1200", photo(1600, 1200, 1, Layout::Rgb8)});
    corpus.push_back({"photo-alpha-1024x768", photo(1024, 768, 2, Layout::Rgba8)});
    corpus.push_back({"artwork-1280x960", artwork(1280, 960)});
    corpus.push_back({"photo-800x600", photo(800, 600, 3, Layout::Rgb8)});
    // PNG only: files whose source is not an 8-bit image the lossy encoders take as it is.
    std::vector<std::pair<std::string, std::string>> pngs;
    for (const auto& source : corpus) pngs.emplace_back(source.name, *encode_png(source.image));  // zlib 6, adaptive filters
    pngs.emplace_back("palette-1024x768", palette_png(1024, 768));
    pngs.emplace_back("gradient16-1024x768", *encode_png(gradient16(1024, 768)));

    fmt::print("{:<24} {:>10} {:>10} {:>10} {:>8} {:>9} {:>9}   {}\n", "PNG (level 2 / -o2)", "source", "ours", "optipng",
               "bytes", "ours s", "tool s", "speed optipng/ours min / median / max");
    double total_ours = 0, total_tool = 0, bytes_ours = 0, bytes_tool = 0;
    for (const auto& [name, bytes] : pngs) {
        const fs::path png = folder / (name + ".png");
        write(png, bytes);
        std::string optimised;
        const auto ours_once = [&] {
            const auto start = std::chrono::steady_clock::now();
            optimised = *optimize_png(read(png), 2);
            write(folder / "ours" / (name + ".png"), optimised);
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        const fs::path theirs_path = folder / (name + "-optipng.png");
        const auto theirs_once = [&] {
            const auto start = std::chrono::steady_clock::now();
            fs::remove(theirs_path);
            shell(fmt::format("optipng -quiet -o2 -out '{}' '{}'", theirs_path.string(), png.string()));
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        std::vector<double> ours, theirs, speeds;
        for (int round = 0; round < 3; ++round) {
            if (round % 2 == 0) {
                ours.push_back(ours_once());
                theirs.push_back(theirs_once());
            } else {
                theirs.push_back(theirs_once());
                ours.push_back(ours_once());
            }
            speeds.push_back(theirs.back() / ours.back());
        }
        std::sort(speeds.begin(), speeds.end());
        const double ours_median = median(ours), theirs_median = median(theirs);
        const double theirs_bytes = double(fs::file_size(theirs_path));
        fmt::print("{:<24} {:>10} {:>10} {:>10} {:>8.3f} {:>9.3f} {:>9.3f}   {:.2f} / {:.2f} / {:.2f}\n", name, bytes.size(),
                   optimised.size(), theirs_bytes, optimised.size() / theirs_bytes, ours_median, theirs_median, speeds[0],
                   speeds[1], speeds[2]);
        total_ours += ours_median, total_tool += theirs_median, bytes_ours += double(optimised.size()),
            bytes_tool += theirs_bytes;
    }
    fmt::print("{:<24} {:>10} {:>10} {:>10} {:>8.3f} {:>9.3f} {:>9.3f}   {:.2f} (medians)\n\n", "all", "", bytes_ours,
               bytes_tool, bytes_ours / bytes_tool, total_ours, total_tool, total_tool / total_ours);

    if (png_only) {
        fs::remove_all(folder);
        return 0;
    }
    fmt::print("{:<24} {:>10} {:>10} {:>8} {:>9} {:>9} {:>7}\n", "Lossy at quality 80", "ours", "tool", "bytes", "ours s",
               "tool s", "time");
    for (const auto& source : corpus) {
        const Image rgb = to_rgb8(source.image);
        const fs::path ppm_path = folder / (source.name + ".ppm");
        write(ppm_path, ppm(rgb));
        const fs::path png_path = folder / (source.name + ".png");
        for (const char* format : {"jpg", "webp"}) {
            const bool jpeg = std::string(format) == "jpg";
            const fs::path input = jpeg ? ppm_path : png_path;
            std::uint64_t ours_bytes = 0;
            const double ours = best_seconds([&] {
                fs::remove_all(folder / "ours" / format);
                auto result = convert_image({input.string(), (folder / "ours" / format).string(), format, 80, false});
                ours_bytes = result ? result->bytes_after : 0;
            });
            const fs::path out = folder / (source.name + "-tool." + format);
            const std::string command =
                jpeg ? fmt::format("cjpeg -quality 80 -progressive -optimize -outfile '{}' '{}'", out.string(), input.string())
                     : fmt::format("cwebp -quiet -q 80 -o '{}' '{}'", out.string(), input.string());
            const double theirs = best_seconds([&] { shell(command); });
            const double tool_bytes = double(fs::file_size(out));
            fmt::print("{:<24} {:>10} {:>10} {:>8.3f} {:>9.3f} {:>9.3f} {:>7.2f}\n",
                       fmt::format("{} {}", jpeg ? "JPEG/cjpeg" : "WebP/cwebp", source.name.substr(0, 13)), ours_bytes,
                       tool_bytes, ours_bytes / tool_bytes, ours, theirs, ours / theirs);
        }
    }
    fs::remove_all(folder);
    return 0;
}
