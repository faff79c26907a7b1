// The image core against the reference command-line tools, on one generated corpus in one run:
//   PNG: optimize_png at the page's level 2 against `optipng -o2` (bytes and time per file);
//   JPEG: image_convert at quality 80 against `cjpeg -quality 80 -progressive -optimize` from the same PPM;
//   WebP: image_convert at quality 80 against `cwebp -q 80` from the same PNG.
// Times are the best of three runs and include reading the source and writing the result on both
// sides (the tools also pay their process start). Ratios are ours / tool: below 1.0 is smaller or faster.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "images/encode.h"
#include "images/image.h"
#include "images/operations.h"
#include "images/png_optimize.h"

namespace fs = std::filesystem;
using namespace corvexa::images;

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

std::string ppm(const Image& rgb) {
    std::string out = fmt::format("P6\n{} {}\n255\n", rgb.width, rgb.height);
    out.append(reinterpret_cast<const char*>(rgb.samples.data()), rgb.samples.size());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "corvexa-bench-images";
    fs::remove_all(folder);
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

    fmt::print("{:<24} {:>10} {:>10} {:>10} {:>8} {:>9} {:>9} {:>7}\n", "PNG (level 2 / -o2)", "source", "ours", "optipng",
               "bytes", "ours s", "tool s", "time");
    double total_ours = 0, total_tool = 0, bytes_ours = 0, bytes_tool = 0;
    for (const auto& source : corpus) {
        const fs::path png = folder / (source.name + ".png");
        write(png, *encode_png(source.image));  // libpng defaults: zlib level 6, adaptive filters
        const std::string bytes = read(png);
        std::string optimised;
        const double ours = best_seconds([&] {
            optimised = *optimize_png(read(png), 2);
            write(folder / "ours" / (source.name + ".png"), optimised);
        });
        const fs::path theirs_path = folder / (source.name + "-optipng.png");
        const double theirs = best_seconds([&] {
            fs::remove(theirs_path);
            shell(fmt::format("optipng -quiet -o2 -out '{}' '{}'", theirs_path.string(), png.string()));
        });
        const double theirs_bytes = double(fs::file_size(theirs_path));
        fmt::print("{:<24} {:>10} {:>10} {:>10} {:>8.3f} {:>9.3f} {:>9.3f} {:>7.2f}\n", source.name, bytes.size(),
                   optimised.size(), theirs_bytes, optimised.size() / theirs_bytes, ours, theirs, ours / theirs);
        total_ours += ours, total_tool += theirs, bytes_ours += double(optimised.size()), bytes_tool += theirs_bytes;
    }
    fmt::print("{:<24} {:>10} {:>10} {:>10} {:>8.3f} {:>9.3f} {:>9.3f} {:>7.2f}\n\n", "all", "", bytes_ours, bytes_tool,
               bytes_ours / bytes_tool, total_ours, total_tool, total_ours / total_tool);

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
