// The working memory of each encoder and of the resampler, the figures the image budget reserves
// from (src/images/encode.cpp, resample.cpp). Each case runs in a child process of its own: the
// child makes the image in the layout the encoder takes, resets its resident high-water mark, runs
// the work and prints how far the mark rose above what it held before, output included, in bytes
// per pixel and in MiB, with the time it took. The "-handed" cases hand the image over to the encoder,
// as a conversion does, and count it in. Photo-like (gradients and noise) and flat (a few
// bands of colour) images of 8, 24, 48 and 100 MP.
//
//   ./build/bench/images/bench_encoder_memory [--sizes 8,24,48,100] [--only webp,avif,...]
//   (not part of ./scripts/test; a 100 MP AVIF case takes about 4 GiB)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "images/budget.h"
#include "images/encode.h"
#include "images/image.h"
#include "images/resample.h"

using namespace corvexa::images;

namespace {

std::uint64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return 0;
}

void reset_high_water_mark() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Gradients with noise from a cheap generator (the encoders see no pattern in it), or flat bands.
Image make(std::uint32_t w, std::uint32_t h, Layout layout, bool photo) {
    Image image = *make_image(w, h, layout);
    const int n = channels(layout);
    std::uint32_t state = 2463534242u;
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* row = image.samples.data() + std::size_t(y) * w * n;
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < n; ++c) {
                int v;
                if (c == 3) {
                    v = 255;
                } else if (photo) {
                    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
                    v = int((x * (c + 1) + y * 2) / 37 % 200) + 20 + int(state % 9) - 4;
                } else {
                    v = int((x / 512 + y / 384) % 5) * 50 + c * 10;
                }
                row[std::size_t(x) * n + c] = std::uint8_t(v);
            }
        }
    }
    return image;
}

struct Case {
    std::string name;
    Layout layout;
    // The copy the encoder makes of its input in another layout is counted with the image, not as
    // working memory: it subtracts it here.
    double copy_per_pixel;
    std::function<std::size_t(Image&)> work;  // the output's size
    // The encoder is handed the image (as a conversion hands it the decoded one) and frees it as it
    // goes: the rise is then measured from what the process held without the image, so the figure is
    // the most the image and the encoder held together.
    bool handed_over = false;
};

std::vector<Case> cases() {
    const auto size = [](corvexa::Result<std::string> r) { return r ? r->size() : std::size_t(0); };
    return {
        {"png", Layout::Rgb8, 0, [=](const Image& i) { return size(encode_png(i)); }},
        {"jpeg", Layout::Rgb8, 0, [=](const Image& i) { return size(encode_jpeg(i, 80)); }},
        {"jpeg-handed", Layout::Rgb8, 0, [=](Image& i) { return size(encode_jpeg(std::move(i), 80)); }, true},
        {"webp", Layout::Rgb8, 0, [=](const Image& i) { return size(encode_webp(i, 80, false)); }},
        {"webp-handed", Layout::Rgb8, 0, [=](Image& i) { return size(encode_webp(std::move(i), 80, false)); }, true},
        {"webp-rgba", Layout::Rgba8, 0, [=](const Image& i) { return size(encode_webp(i, 80, false)); }},
        {"webp-lossless", Layout::Rgb8, 0, [=](const Image& i) { return size(encode_webp(i, 80, true)); }},
        {"webp-ll-handed", Layout::Rgb8, 0, [=](Image& i) { return size(encode_webp(std::move(i), 80, true)); }, true},
        {"avif", Layout::Rgb8, 0, [=](const Image& i) { return size(encode_avif(i, 60)); }},
        {"avif-handed", Layout::Rgb8, 0, [=](Image& i) { return size(encode_avif(std::move(i), 60)); }, true},
        {"resize-50%", Layout::Rgb8, 0,
         [](const Image& i) {
             auto r = resize_lanczos3(i, i.width / 2, i.height / 2);
             return r ? r->samples.size() : std::size_t(0);
         }},
    };
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sizes = {"8", "24", "48", "100"};
    std::vector<std::string> only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--sizes") sizes = split(argv[i + 1]);
        if (std::string(argv[i]) == "--only") only = split(argv[i + 1]);
    }
    fmt::print("{:<14} {:>5} {:<6} {:>12} {:>10} {:>10} {:>10} {:>8}\n", "work", "MP", "image", "pixels", "peak MiB",
               "bytes/px", "out MiB", "s");
    for (const auto& megapixels : sizes) {
        const double mp = std::atof(megapixels.c_str());
        // 4:3, as cameras take them.
        const auto h = std::uint32_t(std::sqrt(mp * 1e6 * 3 / 4));
        const auto w = std::uint32_t(mp * 1e6 / h);
        for (const auto& c : cases()) {
            if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
            if (c.name.starts_with("webp") && (w > 16383 || h > 16383)) continue;
            for (const bool photo : {true, false}) {
                std::fflush(stdout);
                const pid_t child = ::fork();
                if (child == 0) {
                    ScopedImageBudget unbounded(~0ull >> 1);
                    Image image = make(w, h, c.layout, photo);
                    const double image_bytes = c.handed_over ? double(image.samples.size()) : 0;
                    reset_high_water_mark();
                    const std::uint64_t before = status_kib("VmRSS:");
                    const auto start = std::chrono::steady_clock::now();
                    const std::size_t out = c.work(image);
                    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    const double peak = double(status_kib("VmHWM:") - before) * 1024 + image_bytes -
                                        c.copy_per_pixel * double(w) * h;
                    fmt::print("{:<14} {:>5} {:<6} {:>12} {:>10.0f} {:>10.2f} {:>10.1f} {:>8.2f}\n", c.name, megapixels,
                               photo ? "photo" : "flat", std::uint64_t(w) * h, peak / 1048576, peak / (double(w) * h),
                               double(out) / 1048576, seconds);
                    std::fflush(stdout);
                    ::_exit(out > 0 ? 0 : 1);
                }
                int status = 0;
                ::waitpid(child, &status, 0);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print("{:<14} {:>5}  failed\n", c.name, megapixels);
            }
        }
    }
    return 0;
}
