// What each kind of image job takes at its peak, beside what the image budget estimates for it
// (src/images/job_memory.cpp), on photos with a real photo's detail (tests/support/detailed_photo.h,
// at a camera's grain at base sensitivity unless --grain says otherwise: 255 is a high
// sensitivity's): by default a baseline JPEG at quality 92 with 4:2:0 chroma as a camera writes it
// and the same pixels as a PNG; with --sources, the same pixels in every file kind the decoders take
// (the table of `photo_sources`: progressive JPEGs at quality 90, 4:4:4 and 4:2:0, which keep every
// coefficient; lossy and lossless WebP, the latter decoded into the library's own ARGB image; PNGs
// with a cut-out's alpha and with an alpha of noise; OpenEXR, Radiance; TIFF in strips, deflated
// strips and tiles of 512 x 512; GIF, BMP, TGA, PPM, farbfeld, QOI, DDS of pixels and of BC1
// blocks, and an ICO holding a PNG), or --sources all for every one. Each job runs through the command's blocking body as one image job,
// in a fresh process of its own (this program started again with --one), under a budget that admits
// it whatever it estimates; the figure is the rise of the process's resident high-water mark over
// what it held before the job, which is what the job adds to the memory its cgroup counts. The table
// gives the measured peak, the estimate, and their ratio (estimate / measured: above 1.0 is an
// estimate that covers the job), with the time and what the process still holds once the job has
// ended (what its heaps kept of it: the job gives back what the allocator keeps free as it ends, so
// that the cgroup does not count it against the next job). The job's process takes the allocator
// policy of the test host and the window's process (os/allocator.h). Compression takes PNG, JPEG
// and WebP sources only.
//
//   ./build/bench/images/bench_job_memory [--sizes 2,12,48] [--only convert-webp,resize-150%-webp,...]
//                                         [--sources all | jpeg,png,webp,webp-lossless,jpeg-prog444,jpeg-prog420,
//                                                    png-alpha,png-noise-alpha,exr,hdr,tiff,tiff-deflate,tiff-tiled,
//                                                    gif,bmp,tga,ppm,farbfeld,qoi,dds,dds-bc1,ico]
//                                         [--grain 32] [--quality 80] [scratch folder]
//   (not part of ./scripts/test; 48 MP to AVIF or lossless WebP takes a minute and 1.5 GiB)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "images/budget.h"
#include "images/encode.h"
#include "images/exif.h"
#include "images/icons.h"
#include "images/jobs.h"
#include "images/job_memory.h"
#include "images/operations.h"
#include "images/palette.h"
#include "images/qr.h"
#include "os/allocator.h"
#include "support/decoder_buffers.h"
#include "support/detailed_photo.h"
#include "support/photo_files.h"
#include "support/photo_shapes.h"

namespace fs = std::filesystem;
using namespace corvexa::images;
namespace model = corvexa::model;

namespace {

int g_quality = 80;  // of every encoder that takes one

std::uint64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    }
    return 0;
}

// One kind of job: the command body it runs, on a source of one kind.
struct Case {
    std::string name;
    std::function<corvexa::Result<std::uint64_t>(const std::string& in, const std::string& out_dir)> run;
};

corvexa::Result<std::uint64_t> bytes_of(const corvexa::Result<ImageOpResult>& result) {
    if (!result) return corvexa::fail(result.error());
    return result->bytes_after;
}

Case convert(const char* format, bool lossless = false) {
    return {fmt::format("convert-{}{}", format, lossless ? "-lossless" : ""), [=](const std::string& in, const std::string& out) {
                return bytes_of(convert_image({in, out, format, std::uint8_t(g_quality), lossless}));
            }};
}

Case resize(float percent, const char* format) {
    return {fmt::format("resize-{}%-{}", percent, format), [=](const std::string& in, const std::string& out) {
                model::ResizeOptions options;
                options.input = in;
                options.output_dir = out;
                options.mode = "percent";
                options.percent = percent;
                options.format = format;
                options.quality = 80;
                return bytes_of(resize_image(options));
            }};
}

std::vector<Case> cases() {
    std::vector<Case> all = {convert("png"),  convert("jpeg"), convert("webp"), convert("webp", true), convert("avif"),
                             resize(50, "webp"), resize(150, "webp"), resize(50, "jpeg"), resize(150, "jpeg"),
                             resize(50, "png"), resize(150, "png"), resize(50, "avif")};
    all.push_back({"compress", [](const std::string& in, const std::string& out) {
                       return bytes_of(compress_image({in, out, std::uint8_t(g_quality), 2}));
                   }});
    all.push_back({"thumbnail", [](const std::string& in, const std::string&) -> corvexa::Result<std::uint64_t> {
                       auto uri = make_thumbnail(in, 256);
                       if (!uri) return corvexa::fail(uri.error());
                       return uri->size();
                   }});
    all.push_back({"strip", [](const std::string& in, const std::string& out) {
                       return bytes_of(strip_metadata(in, out));
                   }});
    all.push_back({"palette", [](const std::string& in, const std::string&) -> corvexa::Result<std::uint64_t> {
                       auto colours = extract_palette_colors(in, 8);
                       if (!colours) return corvexa::fail(colours.error());
                       return colours->size();
                   }});
    all.push_back({"qr", [](const std::string& in, const std::string&) -> corvexa::Result<std::uint64_t> {
                       auto codes = decode_qr_codes(in);
                       if (!codes) return corvexa::fail(codes.error());
                       return codes->size();
                   }});
    all.push_back({"icons", [](const std::string& in, const std::string& out) -> corvexa::Result<std::uint64_t> {
                       auto made = generate_icon_sets({in, out, {"favicon"}});
                       if (!made) return corvexa::fail(made.error());
                       return made->files.size();
                   }});
    return all;
}

// One kind of source: the photo's pixels in one file kind, as `make` writes them (or none, where it
// wrote the file at the path itself).
struct Source {
    const char* name;
    const char* extension;
    std::function<std::optional<std::string>(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
                                             const fs::path& path)>
        make;
};

std::optional<std::string> png_of(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, Layout layout = Layout::Rgb8) {
    Image image{w, h, layout, {}};
    image.samples.assign(rgb.begin(), rgb.end());
    auto encoded = encode_png(image);
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

// The photo with an alpha channel: a cut-out's (opaque inside an ellipse, clear outside, with a soft
// edge), or noise, which the lossless alpha coding of lossy WebP finds the hardest.
std::vector<std::uint8_t> with_alpha(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, bool noise) {
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t p = std::size_t(y) * w + x;
            std::copy_n(&rgb[p * 3], 3, &rgba[p * 4]);
            const double dx = (double(x) - w / 2.0) / (w * 0.4), dy = (double(y) - h / 2.0) / (h * 0.4);
            const double edge = (1.0 - std::sqrt(dx * dx + dy * dy)) * 40;
            rgba[p * 4 + 3] = noise ? std::uint8_t((p * 2654435761u) >> 13) : std::uint8_t(std::clamp(edge, 0.0, 1.0) * 255);
        }
    }
    return rgba;
}

const std::vector<Source>& photo_sources() {
    namespace ts = corvexa::test_support;
    using Rgb = std::vector<std::uint8_t>;
    using Made = std::optional<std::string>;
    using ts::JpegScans;
    const auto scans = [](JpegScans kind) {
        return [kind](const Rgb& rgb, std::uint32_t w, std::uint32_t h, const fs::path&) { return ts::jpeg_in_scans(rgb, w, h, kind); };
    };
    const auto alpha = [](bool noise) {
        return [noise](const Rgb& rgb, std::uint32_t w, std::uint32_t h, const fs::path&) {
            return png_of(with_alpha(rgb, w, h, noise), w, h, Layout::Rgba8);
        };
    };
    const auto plain = [](std::string (*write)(const Rgb&, std::uint32_t, std::uint32_t)) {
        return [write](const Rgb& rgb, std::uint32_t w, std::uint32_t h, const fs::path&) -> Made { return write(rgb, w, h); };
    };
    const auto tiff = [](bool deflate) {
        return [deflate](const Rgb& rgb, std::uint32_t w, std::uint32_t h, const fs::path& path) -> Made {
            if (!ts::striped_tiff(path.string(), rgb, w, h, deflate)) return std::nullopt;
            return std::string();
        };
    };
    const auto dds = [](bool bc1) {
        return [bc1](const Rgb& rgb, std::uint32_t w, std::uint32_t h, const fs::path&) -> Made { return ts::dds_of(rgb, w, h, bc1); };
    };
    static const std::vector<Source> all = {
        // A baseline JPEG at quality 92 with 4:2:0 chroma, as a camera writes it.
        {"jpeg", "jpg", [](const Rgb& rgb, std::uint32_t w, std::uint32_t h, const fs::path&) {
             return ts::rgb_jpeg(rgb, w, h, 92, [](jpeg_compress_struct&) {});
         }},
        {"png", "png", [](const Rgb& rgb, std::uint32_t w, std::uint32_t h, const fs::path&) { return png_of(rgb, w, h); }},
        {"webp", "webp", [](const Rgb& rgb, std::uint32_t w, std::uint32_t h, const fs::path&) -> Made {
             Image image{w, h, Layout::Rgb8, {}};
             image.samples.assign(rgb.begin(), rgb.end());
             auto encoded = encode_webp(image, 92, false);
             if (!encoded) return std::nullopt;
             return std::move(*encoded);
         }},
        // The fastest setting, decoded into the library's own ARGB image.
        {"webp-lossless", "webp", [](const Rgb& rgb, std::uint32_t w, std::uint32_t h, const fs::path&) { return ts::lossless_webp(rgb, w, h); }},
        // Progressive at quality 90, which keeps every coefficient.
        {"jpeg-prog444", "jpg", scans(JpegScans::Progressive444)},
        {"jpeg-prog420", "jpg", scans(JpegScans::Progressive420)},
        {"png-alpha", "png", alpha(false)},
        {"png-noise-alpha", "png", alpha(true)},
        // Uncompressed half-float RGBA scanlines; flat RGBE.
        {"exr", "exr", plain([](const Rgb& rgb, std::uint32_t w, std::uint32_t h) { return ts::openexr_of(rgb, w, h); })},
        {"hdr", "hdr", plain([](const Rgb& rgb, std::uint32_t w, std::uint32_t h) { return ts::radiance_of(rgb, w, h); })},
        {"tiff", "tiff", tiff(false)},
        {"tiff-deflate", "tiff", tiff(true)},
        {"tiff-tiled", "tiff", plain([](const Rgb& rgb, std::uint32_t w, std::uint32_t h) { return ts::tiled_tiff(rgb, w, h, 512, 512); })},
        {"gif", "gif", plain(ts::gif_of)},
        {"bmp", "bmp", plain(ts::bmp_of)},
        {"tga", "tga", plain(ts::tga_of)},
        {"ppm", "ppm", plain(ts::ppm_of)},
        {"farbfeld", "ff", plain(ts::farbfeld_of)},
        {"qoi", "qoi", plain(ts::qoi_of)},
        {"dds", "dds", dds(false)},
        {"dds-bc1", "dds", dds(true)},
        // An ICO whose one entry is the photo as a PNG.
        {"ico", "ico", [](const Rgb& rgb, std::uint32_t w, std::uint32_t h, const fs::path&) -> Made {
             auto png = png_of(rgb, w, h);
             if (!png) return std::nullopt;
             return ts::ico_of_png(*png);
         }},
    };
    return all;
}

// What the image budget estimates for the case on `in` (job_memory.h), as the command's body asks.
std::optional<std::uint64_t> estimate_for_file(const std::string& name, const std::string& in) {
    const auto after = [&](const char* prefix) { return name.substr(std::strlen(prefix)); };
    std::optional<ImageJob> job;
    if (name.starts_with("convert-")) {
        const std::string format = after("convert-");
        const bool lossless = format.ends_with("-lossless");
        job = image_job_for(ImageWork::Convert, in, codec_for_format(lossless ? "webp" : format, lossless), g_quality);
    } else if (name.starts_with("resize-")) {
        const std::string rest = after("resize-");
        const double percent = std::atof(rest.c_str()) / 100;
        job = image_job_for(ImageWork::Resize, in, codec_for_format(rest.substr(rest.find('-') + 1), false), 80);
        if (job) {
            job->output_width = std::uint32_t(std::lround(job->width * percent));
            job->output_height = std::uint32_t(std::lround(job->height * percent));
        }
    } else if (name == "compress") {
        const ImageCodec codec = in.ends_with(".png") ? ImageCodec::PngOptimised : in.ends_with(".webp") ? ImageCodec::WebpLossy : ImageCodec::Jpeg;
        job = image_job_for(ImageWork::Compress, in, codec, g_quality);
    } else {
        const ImageWork work = name == "thumbnail" ? ImageWork::Thumbnail
                               : name == "strip"   ? ImageWork::StripMetadata
                               : name == "palette" ? ImageWork::Palette
                               : name == "qr"      ? ImageWork::Qr
                                                   : ImageWork::Icons;
        job = image_job_for(work, in);
    }
    if (!job) return std::nullopt;
    return estimated_peak(*job);
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

// --one CASE IN OUT_DIR: one job, in this fresh process; prints "{peak bytes} {seconds} {output bytes or error}".
int one(char** argv) {
    const std::string name = argv[2], in = argv[3], out_dir = argv[4];
    for (const auto& c : cases()) {
        if (c.name != name) continue;
        // The allocator's policy of the test host and the window's process.
        (void)corvexa::os::keep_large_blocks();
        ScopedImageBudget unbounded(~0ull >> 2);
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::uint64_t before = status_kib("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        auto result = run_image_job([&] { return c.run(in, out_dir); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::uint64_t peak = (status_kib("VmHWM:") - before) * 1024;
        // What the process still holds once the job has ended: what its heaps kept of it.
        const std::uint64_t after = status_kib("VmRSS:");
        const std::uint64_t kept = after > before ? (after - before) * 1024 : 0;
        fmt::print("{} {:.2f} {} {}\n", peak, seconds, kept, result ? std::to_string(*result) : "error: " + result.error());
        return 0;
    }
    return 2;
}

// Runs CASE in a fresh process and reads its line.
std::string run_child(const std::string& name, const fs::path& in, const fs::path& out_dir) {
    fs::remove_all(out_dir);
    fs::create_directories(out_dir);
    const std::string command = fmt::format("'{}' --one '{}' '{}' '{}'", fs::read_symlink("/proc/self/exe").string(),
                                            name, in.string(), out_dir.string());
    std::string line;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) line += buffer;
        ::pclose(pipe);
    }
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    // The quality reaches the jobs' processes through the environment.
    if (const char* quality = std::getenv("CORVEXA_BENCH_QUALITY")) g_quality = std::atoi(quality);
    if (argc >= 5 && std::string(argv[1]) == "--one") return one(argv);
    // --make-source PATH WIDTH HEIGHT SHAPE: writes the detailed photo in a file shape whose header
    // lies far in, for bench/images/cgroup_matrix.mjs: "tiff" (uncompressed, its directory after the
    // pixels), "jpeg-app" (1.1 MB of APP15 segments before the frame header), "ppm-comment" (a 1.1 MB
    // comment in the header), "exr" and "hdr" (the float kinds: uncompressed half-float RGBA, flat RGBE),
    // "exr-comment" and "hdr-comment" (the same with 1.1 MB of comment in the header), "ico-png" (an
    // ICO whose entry is the photo as a PNG), "jpeg-prog420" and "jpeg-prog444" (the photo as a
    // progressive JPEG at quality 90, with 4:2:0 chroma or none subsampled); or "grey-png", a grey
    // PNG of soft gradients (a tiny file for many pixels).
    if (argc >= 6 && std::string(argv[1]) == "--make-source") {
        const std::uint32_t w = std::uint32_t(std::atoi(argv[3])), h = std::uint32_t(std::atoi(argv[4]));
        const std::string shape = argv[5];
        constexpr std::size_t kFar = 1'100'000;
        std::string bytes;
        if (shape == "jpeg-prog420" || shape == "jpeg-prog444") {
            using corvexa::test_support::JpegScans;
            const auto rgb = corvexa::test_support::detailed_photo_rgb(w, h);
            const auto jpeg = corvexa::test_support::jpeg_in_scans(
                rgb, w, h, shape == "jpeg-prog420" ? JpegScans::Progressive420 : JpegScans::Progressive444);
            if (!jpeg) return 1;
            bytes = *jpeg;
        } else if (shape == "jpeg-app") {
            const auto jpeg = corvexa::test_support::detailed_photo_jpeg(w, h);
            if (!jpeg) return 1;
            bytes = corvexa::test_support::jpeg_with_segments_before_frame(*jpeg, kFar);
        } else {
            const auto rgb = corvexa::test_support::detailed_photo_rgb(w, h);
            if (shape == "tiff") {
                bytes = corvexa::test_support::tiff_directory_after_pixels(rgb, w, h);
            } else if (shape == "ppm-comment") {
                bytes = corvexa::test_support::ppm_with_comment(rgb, w, h, kFar);
            } else if (shape == "grey-png") {
                // A grey PNG of soft gradients: a tiny file for many pixels.
                corvexa::images::Image image{w, h, corvexa::images::Layout::Grey8, {}};
                image.samples.resize(std::size_t(w) * h);
                for (std::uint32_t y = 0; y < h; ++y) {
                    for (std::uint32_t x = 0; x < w; ++x) image.samples[std::size_t(y) * w + x] = std::uint8_t((x / 64 + y / 64) & 0xff);
                }
                const auto png = corvexa::images::encode_png(image, 9);
                if (!png) return 1;
                bytes = *png;
            } else if (shape == "exr" || shape == "exr-comment") {
                bytes = corvexa::test_support::openexr_of(rgb, w, h, shape == "exr" ? 0 : kFar);
            } else if (shape == "hdr" || shape == "hdr-comment") {
                bytes = corvexa::test_support::radiance_of(rgb, w, h, shape == "hdr" ? 0 : kFar);
            } else if (shape == "ico-png") {
                corvexa::images::Image image{w, h, corvexa::images::Layout::Rgb8, {}};
                image.samples.assign(rgb.begin(), rgb.end());
                const auto png = corvexa::images::encode_png(image, 1);
                if (!png) return 1;
                bytes = corvexa::test_support::ico_of_png(*png);
            } else {
                return 2;
            }
        }
        std::ofstream(argv[2], std::ios::binary) << bytes;
        return 0;
    }
    // --make-photo PATH WIDTH HEIGHT [GRAIN]: only writes the detailed photo, for bench/images/cgroup_matrix.mjs.
    if (argc >= 5 && std::string(argv[1]) == "--make-photo") {
        const auto bytes = corvexa::test_support::detailed_photo_jpeg(std::uint32_t(std::atoi(argv[3])), std::uint32_t(std::atoi(argv[4])), 1,
                                                                      argc > 5 ? std::atoi(argv[5]) : 255);
        if (!bytes) return 1;
        std::ofstream(argv[2], std::ios::binary) << *bytes;
        return 0;
    }
    std::vector<std::string> sizes = {"2", "12", "48"}, only, sources = {"jpeg", "png"};
    // A photo's grain at base sensitivity: what the encoders' figures are measured on.
    int grain = 32;
    fs::path folder = fs::temp_directory_path() / "corvexa-bench-job-memory";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sizes" && i + 1 < argc) sizes = split(argv[++i]);
        else if (arg == "--only" && i + 1 < argc) only = split(argv[++i]);
        else if (arg == "--sources" && i + 1 < argc) {
            sources = split(argv[++i]);
            if (sources == std::vector<std::string>{"all"}) {
                sources.clear();
                for (const auto& source : photo_sources()) sources.push_back(source.name);
            }
        }
        else if (arg == "--grain" && i + 1 < argc) grain = std::atoi(argv[++i]);
        else if (arg == "--quality" && i + 1 < argc) {
            // The jobs' processes and the estimates beside them, at the same quality.
            ::setenv("CORVEXA_BENCH_QUALITY", argv[++i], 1);
            g_quality = std::atoi(argv[i]);
        }
        else folder = arg;
    }
    fs::create_directories(folder);
    fmt::print("{:<22} {:>4} {:>12} {:>10} {:>10} {:>10} {:>7} {:>8} {:>9}  {}\n", "job", "MP", "source", "source MiB",
               "peak MiB", "estimate", "est/pk", "s", "kept MiB", "answer");
    for (const auto& megapixels : sizes) {
        const double mp = std::atof(megapixels.c_str());
        const auto h = std::uint32_t(std::lround(std::sqrt(mp * 1e6 * 3 / 4)));  // 4:3, as cameras take them
        const auto w = std::uint32_t(std::lround(mp * 1e6 / h));
        // The sources, made once per size: those asked for, each from the same pixels.
        const auto rgb = corvexa::test_support::detailed_photo_rgb(w, h, 1, grain);
        std::map<std::string, fs::path> files;
        for (const auto& source : photo_sources()) {
            if (std::find(sources.begin(), sources.end(), source.name) == sources.end()) continue;
            const fs::path path = folder / fmt::format("photo-{}-{}.{}", megapixels, source.name, source.extension);
            ScopedImageBudget unbounded(~0ull >> 2);
            const auto bytes = source.make(rgb, w, h, path);
            if (!bytes) {
                fmt::print(stderr, "could not write the {} source\n", source.name);
                return 1;
            }
            if (!bytes->empty()) std::ofstream(path, std::ios::binary) << *bytes;
            files[source.name] = path;
        }
        for (const auto& c : cases()) {
            if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
            for (const auto& source : sources) {
                if (!files.contains(source)) continue;
                const fs::path& in = files[source];
                // Compression takes PNG, JPEG and WebP only.
                if (c.name == "compress" && !(in.extension() == ".png" || in.extension() == ".jpg" || in.extension() == ".webp")) continue;
                const std::string line = run_child(c.name, in, folder / "out");
                std::istringstream fields(line);
                std::uint64_t peak = 0;
                double seconds = 0;
                std::uint64_t kept = 0;
                fields >> peak >> seconds >> kept;
                std::string answer;
                std::getline(fields, answer);
                const auto estimate = estimate_for_file(c.name, in.string());
                fmt::print("{:<22} {:>4} {:>12} {:>10.1f} {:>10.0f} {:>10} {:>7} {:>8.2f} {:>9.0f} {}\n", c.name, megapixels, source,
                           double(fs::file_size(in)) / 1048576, double(peak) / 1048576,
                           estimate ? fmt::format("{:.0f}", double(*estimate) / 1048576) : "-",
                           estimate && peak ? fmt::format("{:.2f}", double(*estimate) / double(peak)) : "-", seconds,
                           double(kept) / 1048576, answer);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
