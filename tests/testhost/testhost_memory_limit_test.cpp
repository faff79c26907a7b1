// The test host started under a memory cgroup, as desktop programs often run (a systemd slice, a
// container, a sandbox): image work must admit each job against what the cgroup still allows, so
// that conversions of photos take turns, or are refused at once where one could not fit even alone,
// instead of the kernel killing the whole process (and every terminal and session with it).
//
// The cgroup is a child of the test's own memory cgroup (version 1, or version 2 where the memory
// controller can be had for a child), made and removed by the test; where none can be made (no
// permission, no controller) the test says so and is skipped.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>

#include "images/budget.h"
#include "images/encode.h"
#include "images/job_memory.h"
#include "images/jobs.h"
#include "support/app_fixture.h"
#include "support/decoder_buffers.h"
#include "support/detailed_photo.h"
#include "support/photo_shapes.h"
#include "support/testhost_client.h"
#include "support/tiled_openexr.h"

namespace {
// Apart from the other tests of this folder, which share a unit with these.
namespace under_limit {

namespace fs = std::filesystem;
using corvexa::testing::TempDir;
using corvexa::testing::TestHostProcess;
using json = nlohmann::ordered_json;

const std::string kBinary = std::string(CORVEXA_BINARY_DIR) + "/corvexa-testhost";
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_text(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && written;
}

// The value of `key` in a "key value" listing (memory.oom_control, memory.events).
std::optional<std::uint64_t> listed(const fs::path& path, const std::string& key) {
    const auto text = read_text(path);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string name;
    std::uint64_t value = 0;
    while (lines >> name >> value) {
        if (name == key) return value;
    }
    return std::nullopt;
}

// A memory cgroup of its own under the test's, with a limit; the test process joins it only while
// it starts a child, which then runs in it.
class MemoryCgroup {
public:
    static std::optional<MemoryCgroup> make(std::uint64_t limit, std::string& why) {
        const auto self = read_text("/proc/self/cgroup");
        if (!self) {
            why = "/proc/self/cgroup cannot be read";
            return std::nullopt;
        }
        std::optional<std::string> v1, v2;
        std::istringstream lines(*self);
        for (std::string line; std::getline(lines, line);) {
            const auto first = line.find(':'), second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string path = line.substr(second + 1);
            if (("," + controllers + ",").find(",memory,") != std::string::npos) v1 = path;
            if (line.starts_with("0::")) v2 = path;
        }
        MemoryCgroup group;
        if (v1 && fs::is_directory("/sys/fs/cgroup/memory")) {
            group.m_parent = fs::path("/sys/fs/cgroup/memory") / v1->substr(1);
            group.m_v1 = true;
        } else if (v2 && fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
            group.m_parent = fs::path("/sys/fs/cgroup") / v2->substr(1);
        } else {
            why = "no memory cgroup hierarchy is mounted";
            return std::nullopt;
        }
        group.m_path = group.m_parent / fmt::format("corvexa-test-{}", ::getpid());
        std::error_code error;
        if (!fs::create_directory(group.m_path, error)) {
            why = fmt::format("cannot make the cgroup {}: {}", group.m_path.string(),
                              error ? error.message() : "it exists");
            return std::nullopt;
        }
        if (!group.m_v1 && !fs::exists(group.m_path / "memory.max")) {
            // The controller must be given to the children first; a cgroup that holds processes
            // cannot do so.
            (void)write_text(group.m_parent / "cgroup.subtree_control", "+memory");
        }
        if (!group.set_limit(limit)) {
            why = fmt::format("cannot set the limit of {}", group.m_path.string());
            return std::nullopt;
        }
        return group;
    }

    // Sets the limit (also of memory and swap together, where version 1 counts them).
    bool set_limit(std::uint64_t limit) {
        if (m_v1) {
            // The pair must stay in order: memory and swap is never below memory alone.
            const auto memsw = m_path / "memory.memsw.limit_in_bytes";
            const bool raising = fs::exists(memsw) && limit > std::stoull(read_text(m_path / "memory.limit_in_bytes").value_or("0"));
            if (raising) (void)write_text(memsw, std::to_string(limit));
            if (!write_text(m_path / "memory.limit_in_bytes", std::to_string(limit))) return false;
            if (!raising && fs::exists(memsw)) (void)write_text(memsw, std::to_string(limit));
            return true;
        }
        (void)write_text(m_path / "memory.swap.max", "0");
        return write_text(m_path / "memory.max", std::to_string(limit));
    }

    // What the cgroup uses now that it could not reclaim at once (its use less its inactive file cache).
    [[nodiscard]] std::optional<std::uint64_t> used() const {
        const auto usage = read_text(m_path / (m_v1 ? "memory.usage_in_bytes" : "memory.current"));
        if (!usage) return std::nullopt;
        const auto inactive = listed(m_path / "memory.stat", m_v1 ? "total_inactive_file" : "inactive_file");
        const std::uint64_t use = std::stoull(*usage);
        return use - std::min<std::uint64_t>(use, inactive.value_or(0));
    }

    // Starts the cgroup's peak over from its use now, where the kernel lets it (version 1).
    void restart_peak() const {
        if (m_v1) (void)write_text(m_path / "memory.max_usage_in_bytes", "0");
    }

    MemoryCgroup(MemoryCgroup&& other) noexcept
        : m_parent(std::move(other.m_parent)), m_path(std::exchange(other.m_path, {})), m_v1(other.m_v1) {}
    MemoryCgroup& operator=(MemoryCgroup&&) = delete;
    ~MemoryCgroup() {
        if (m_path.empty()) return;
        std::error_code ignored;
        // What still runs in it (nothing, once the host was stopped) keeps it; the removal is tried
        // for a while.
        for (int i = 0; i < 50 && fs::exists(m_path, ignored); ++i) {
            if (::rmdir(m_path.c_str()) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Runs `start` with the calling process in the cgroup, so that what it starts is born there.
    template <class Start>
    auto born_inside(Start start) -> decltype(start()) {
        const std::string pid = std::to_string(::getpid());
        EXPECT_TRUE(write_text(m_path / "cgroup.procs", pid));
        auto started = start();
        EXPECT_TRUE(write_text(m_parent / "cgroup.procs", pid));
        return started;
    }

    [[nodiscard]] std::optional<std::uint64_t> peak() const {
        const auto text = read_text(m_path / (m_v1 ? "memory.max_usage_in_bytes" : "memory.peak"));
        if (!text) return std::nullopt;
        return std::stoull(*text);
    }
    [[nodiscard]] std::optional<std::uint64_t> oom_kills() const {
        return m_v1 ? listed(m_path / "memory.oom_control", "oom_kill") : listed(m_path / "memory.events", "oom_kill");
    }

private:
    MemoryCgroup() = default;
    fs::path m_parent;
    fs::path m_path;
    bool m_v1 = false;
};

bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The test host started inside the cgroup.
std::unique_ptr<TestHostProcess> start_inside(MemoryCgroup& group, const fs::path& home,
                                              std::map<std::string, std::string> environment = {}) {
#if defined(__SANITIZE_ADDRESS__)
    // What the sanitizer keeps of freed memory is no image work's: kept small, as a release build keeps none.
    const char* options = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] = std::string(options ? options : "") + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
#endif
    return group.born_inside([&] { return std::make_unique<TestHostProcess>(kBinary, home, environment); });
}

// The grain of a camera's photo at base sensitivity: what the forecast of a job is measured on (a
// high sensitivity's grain takes the lossy encoders up to twice as much, and such a job may have to
// run alone).
constexpr int kPhotoGrain = 32;

// A photo with a camera photo's detail, as a camera writes it.
void write_photo(const fs::path& path, std::uint32_t w, std::uint32_t h) {
    const auto jpeg = corvexa::test_support::detailed_photo_jpeg(w, h, 1, kPhotoGrain);
    ASSERT_TRUE(jpeg);
    std::ofstream(path, std::ios::binary) << *jpeg;
}

// The host in a cgroup that leaves room for one lossy WebP conversion of a 3 MP photo beside what
// the host uses at rest and the reserve for the rest of the process, not for two: two conversions
// of it and a lossless one of a 12 MP photo are sent at once. The two are carried out, one after the
// other; the lossless one, which could not fit even alone, is refused at once with the photo's size
// and the limit; the host runs on, the kernel killed nothing and the cgroup's peak stayed under its
// limit. (With a budget of at least 1 GiB whatever the cgroup allowed, the lossless conversion ran
// and the kernel killed the host; a 48 MP photo under limits of 768 MiB to 2 GiB behaves as this,
// scaled: bench/images/cgroup_matrix.mjs.)
TEST(TestHostMemoryLimit, ConversionsTakeTurnsUnderALimitAndOneThatCannotFitIsRefused) {
    std::string why;
    auto group = MemoryCgroup::make(kGiB, why);
    if (!group) GTEST_SKIP() << "no writable memory cgroup for the test: " << why;
    TempDir dir;
    const fs::path photo = dir.path() / "photo.jpg", large = dir.path() / "large.jpg";
    write_photo(photo, 2000, 1500);
    write_photo(large, 4000, 3000);
    if (::testing::Test::HasFatalFailure()) return;
    using namespace corvexa::images;
    const auto one = image_job_for(ImageWork::Convert, photo.string(), ImageCodec::WebpLossy, 80);
    const auto lossless = image_job_for(ImageWork::Convert, large.string(), ImageCodec::WebpLossless, 80);
    ASSERT_TRUE(one && lossless);
    auto host = start_inside(*group, dir.path() / "host");
    ASSERT_TRUE(host->ready());
    ASSERT_EQ(host->invoke("app|version"), json({{"ok", CORVEXA_VERSION}}));
    const auto at_rest = group->used();
    ASSERT_TRUE(at_rest);
    const std::uint64_t peak_one = estimated_peak(*one);
    std::uint64_t limit = *at_rest + image_memory_reserve(0) + peak_one * 3 / 2;
    ASSERT_LT(limit, estimated_peak(*lossless));
    limit = limit / 4096 * 4096;
    ASSERT_TRUE(group->set_limit(limit));
    group->restart_peak();

    struct Call {
        fs::path input;
        bool lossless;
        json answer;
    };
    std::vector<Call> calls = {{photo, false, {}}, {photo, false, {}}, {large, true, {}}};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        threads.emplace_back([&, i] {
            try {
                calls[i].answer = host->invoke("image_convert", {{"options",
                                                                  {{"input", calls[i].input.string()},
                                                                   {"outputDir", (dir.path() / fmt::format("out-{}", i)).string()},
                                                                   {"format", "webp"},
                                                                   {"quality", 80},
                                                                   {"lossless", calls[i].lossless}}}});
            } catch (const std::exception& error) {
                calls[i].answer = {{"lost", error.what()}};
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto peak = group->peak();
    std::cout << fmt::format("under {} MiB ({} MiB at rest): cgroup peak {} MiB; {} {} {}\n", limit >> 20, *at_rest >> 20,
                             peak ? *peak >> 20 : 0, calls[0].answer.dump(), calls[1].answer.dump(),
                             calls[2].answer.dump().substr(0, 200));

    EXPECT_TRUE(running(host->pid()));
    EXPECT_EQ(group->oom_kills().value_or(0), 0u);
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, limit);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(calls[i].answer.dump());
        ASSERT_TRUE(calls[i].answer.contains("ok"));
        EXPECT_EQ(calls[i].answer["ok"]["width"], 2000);
        EXPECT_TRUE(fs::exists(calls[i].answer["ok"]["outputPath"].get<std::string>()));
    }
    ASSERT_TRUE(calls[2].answer.contains("err")) << calls[2].answer.dump();
    const std::string refusal = calls[2].answer["err"];
    EXPECT_NE(refusal.find("an image of 4000x3000 pixels to lossless WebP takes about"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(fmt::format("this program's memory limit of {} MiB", limit >> 20)), std::string::npos) << refusal;
    EXPECT_EQ(host->invoke("app|version"), json({{"ok", CORVEXA_VERSION}}));
}

// The same photo as an uncompressed TIFF with its directory after the pixels, and as an ICO whose
// one entry is the photo as a PNG (its directory writing the sides as 0): their headers lie far from
// the file's start, where a reading of its first bytes does not find them. Two conversions of each
// are sent at once in a cgroup that leaves room for one beside the host at rest, not for two: each
// is admitted for the photo's size, so they take turns and are carried out, and the kernel kills
// nothing (admitted with no estimate, the two ran at once past the limit).
TEST(TestHostMemoryLimit, FilesWithTheirHeaderFarInAreAdmittedForTheirSize) {
    std::string why;
    auto group = MemoryCgroup::make(2 * kGiB, why);
    if (!group) GTEST_SKIP() << "no writable memory cgroup for the test: " << why;
    TempDir dir;
    constexpr std::uint32_t kW = 4000, kH = 3000;
    const fs::path tiff = dir.path() / "photo.tiff", ico = dir.path() / "photo.ico";
    {
        const auto rgb = corvexa::test_support::detailed_photo_rgb(kW, kH, 1, kPhotoGrain);
        std::ofstream(tiff, std::ios::binary) << corvexa::test_support::tiff_directory_after_pixels(rgb, kW, kH);
        corvexa::images::Image image{kW, kH, corvexa::images::Layout::Rgb8, {}};
        image.samples.assign(rgb.begin(), rgb.end());
        const auto png = corvexa::images::encode_png(image, 1);
        ASSERT_TRUE(png);
        std::ofstream(ico, std::ios::binary) << corvexa::test_support::ico_of_png(*png);
    }
    using namespace corvexa::images;
    // What a conversion of the photo takes, from its own size (each file's admission must find it).
    const std::uint64_t largest_file = std::max(fs::file_size(tiff), fs::file_size(ico));
    const ImageJob photo_job{ImageWork::Convert, ImageCodec::WebpLossy, 80, kW, kH, 3, largest_file, kW, kH, true};
    for (const fs::path& input : {tiff, ico}) {
        const auto job = image_job_for(ImageWork::Convert, input.string(), ImageCodec::WebpLossy, 80);
        EXPECT_TRUE(job && job->width == kW && job->height == kH) << input.filename().string();
    }
    auto host = start_inside(*group, dir.path() / "host");
    ASSERT_TRUE(host->ready());
    ASSERT_EQ(host->invoke("app|version"), json({{"ok", CORVEXA_VERSION}}));
    const auto at_rest = group->used();
    ASSERT_TRUE(at_rest);
    const std::uint64_t peak_one = estimated_peak(photo_job);
    // Room for one conversion and a quarter more beside the reserve; two at once take about twice one.
    const std::uint64_t limit = (*at_rest + image_memory_reserve(0) + peak_one * 5 / 4) / 4096 * 4096;
    ASSERT_TRUE(group->set_limit(limit));
    group->restart_peak();
    for (const fs::path& input : {tiff, ico}) {
        SCOPED_TRACE(input.filename().string());
        std::vector<json> answers(2);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            threads.emplace_back([&, i] {
                try {
                    answers[i] = host->invoke("image_convert",
                                              {{"options",
                                                {{"input", input.string()},
                                                 {"outputDir", (dir.path() / fmt::format("{}-{}", input.extension().string().substr(1), i)).string()},
                                                 {"format", "webp"},
                                                 {"quality", 80},
                                                 {"lossless", false}}}});
                } catch (const std::exception& error) {
                    answers[i] = {{"lost", error.what()}};
                }
            });
        }
        for (auto& thread : threads) thread.join();
        const auto peak = group->peak();
        std::cout << fmt::format("{} under {} MiB ({} MiB at rest): cgroup peak {} MiB; {} {}\n", input.filename().string(),
                                 limit >> 20, *at_rest >> 20, peak ? *peak >> 20 : 0, answers[0].dump(), answers[1].dump());
        EXPECT_TRUE(running(host->pid()));
        EXPECT_EQ(group->oom_kills().value_or(0), 0u);
        for (const json& answer : answers) {
            SCOPED_TRACE(answer.dump());
            ASSERT_TRUE(answer.contains("ok"));
            EXPECT_EQ(answer["ok"]["width"], kW);
            EXPECT_TRUE(fs::exists(answer["ok"]["outputPath"].get<std::string>()));
        }
    }
    EXPECT_EQ(host->invoke("app|version"), json({{"ok", CORVEXA_VERSION}}));
}

// One image_convert call per input, sent at once; an answer lost with the host says so.
struct Conversion {
    fs::path input;
    std::string format;
    json answer;
};
void convert_at_once(TestHostProcess& host, std::vector<Conversion>& calls, const fs::path& out) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        threads.emplace_back([&, i] {
            try {
                calls[i].answer = host.invoke("image_convert", {{"options",
                                                                 {{"input", calls[i].input.string()},
                                                                  {"outputDir", (out / fmt::format("out-{}", i)).string()},
                                                                  {"format", calls[i].format},
                                                                  {"quality", 90},
                                                                  {"lossless", false}}}});
            } catch (const std::exception& error) {
                calls[i].answer = {{"lost", error.what()}};
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

// Converted, or refused at once with the text that names the memory it takes (or, `or_alone`, failed
// for memory when run alone, with the out-of-memory text).
void expect_converted_or_refused_for_memory(const json& answer, bool or_alone = false) {
    SCOPED_TRACE(answer.dump().substr(0, 300));
    if (answer.contains("ok")) {
        EXPECT_TRUE(fs::exists(answer["ok"]["outputPath"].get<std::string>()));
        return;
    }
    ASSERT_TRUE(answer.contains("err"));
    const std::string text = answer["err"];
    EXPECT_TRUE(text.starts_with("Not enough memory: converting an image of ") ||
                (or_alone && text == corvexa::images::kOutOfImageMemory));
}

// What a decoder makes beside the image it decodes, under limits of 768 MiB and 1 GiB, beside a
// small conversion: a TIFF of 97 x 61 pixels whose one tile says 32768 x 32768 (3 GiB made before a
// pixel is read) is refused; a 12000 x 8000 photo stored progressive without chroma subsampling
// (libjpeg keeps every coefficient, 549 MiB, beside the rows) converted to PNG and to JPEG is
// converted or refused at once for its memory. Then, each beside a small conversion: under 768 MiB,
// a 10000 x 10000 lossy WebP whose alpha is a lossless stream with red and blue of their own
// (libwebp decodes it into ARGB words of the whole plane beside the plane itself), alone; two at once
// of the same picture with the encoder's own lossless alpha; two at once of a 9000 x 9000 TIFF of
// noise in one deflate strip (libtiff reads its 232 MiB of stored bytes whole before its first row);
// under 1 GiB, two at once of the same photo stored progressive with 4:2:0 chroma, of a 10000 x 10000
// lossless WebP (decoded into the library's own ARGB image, 381 MiB), of a short progressive file
// whose frame says 9000 x 9000 (its missing data decoded as grey) and of a CMYK JPEG whose frame says
// 9000 x 9000 (made RGB row by row as libjpeg gives its rows), and alone a 5600 x 5600 OpenEXR of
// half RGB in one ZIP tile of the whole image (the tile's stored bytes and its decompressor's buffers
// beside the image, from a file of a few kilobytes). Each is carried out or refused at once; the host
// runs on, the kernel kills nothing and the small conversion is done. (Counted as the image alone,
// the tile and the 4:4:4 photo to JPEG had the kernel kill the host under both limits, and each of
// the later files had it kill the host under its limit.) To WebP, where the forecast is a photo's
// peak: under 768 MiB an 8000 x 6000 baseline photo converts, and a 6000 x 4000 PNG of the photo with
// an alpha of noise (lossy WebP codes the alpha losslessly beside the colour) converts or is refused
// with the text, never killed; under 1 GiB a 9600 x 7200 progressive photo converts; under 1.5 GiB
// two of the noisy-alpha PNGs at once both convert. (Forecast at a noise's peak, the photos were
// refused; with the alpha counted as nothing, the PNG's helper was killed by the kernel.)
TEST(TestHostMemoryLimit, WhatADecoderMakesBesideItsImageIsAdmittedWithIt) {
    std::string why;
    auto group = MemoryCgroup::make(kGiB, why);
    if (!group) GTEST_SKIP() << "no writable memory cgroup for the test: " << why;
    namespace support = corvexa::test_support;
    TempDir dir;
    const fs::path small = dir.path() / "small.jpg", tiles = dir.path() / "tiles.tiff";
    const fs::path photo444 = dir.path() / "photo-444.jpg", photo420 = dir.path() / "photo-420.jpg";
    const fs::path lossless = dir.path() / "gradient.webp", colour_alpha = dir.path() / "colour-alpha.webp";
    const fs::path own_alpha = dir.path() / "own-alpha.webp", strip = dir.path() / "strip.tiff";
    const fs::path one_tile = dir.path() / "one-tile.exr", cmyk = dir.path() / "cmyk.jpg";
    write_photo(small, 1000, 800);
    std::ofstream(tiles, std::ios::binary) << support::tiled_tiff({}, 97, 61, 32768, 32768);
    {
        using support::JpegScans;
        const auto rgb = support::detailed_photo_rgb(12000, 8000, 1, 32);
        const auto full = support::jpeg_in_scans(rgb, 12000, 8000, JpegScans::Progressive444);
        const auto halved = support::jpeg_in_scans(rgb, 12000, 8000, JpegScans::Progressive420);
        ASSERT_TRUE(full && halved);
        std::ofstream(photo444, std::ios::binary) << *full;
        std::ofstream(photo420, std::ios::binary) << *halved;
    }
    // A few kilobytes of progressive data under a frame header that says 9000 x 9000: the decoder
    // makes the coefficients of the whole frame (464 MiB) whatever the data holds.
    const fs::path short_data = dir.path() / "short-data.jpg";
    {
        const auto few = support::jpeg_in_scans(support::detailed_photo_rgb(64, 64), 64, 64, support::JpegScans::Progressive444);
        ASSERT_TRUE(few);
        std::ofstream(short_data, std::ios::binary) << support::jpeg_frame_saying(*few, 9000, 9000);
        const auto inks = support::cmyk_jpeg(std::vector<std::uint8_t>(64 * 64 * 4, 90), 64, 64);
        ASSERT_TRUE(inks);
        std::ofstream(cmyk, std::ios::binary) << support::jpeg_frame_saying(*inks, 9000, 9000);
    }
    {
        constexpr std::uint32_t kSide = 10000;
        auto rgb = support::gradient_rgb(kSide, kSide);
        const auto webp = support::lossless_webp(rgb, kSide, kSide);
        const auto lossy = support::lossy_webp(rgb, kSide, kSide, 3);
        ASSERT_TRUE(webp && lossy);
        std::ofstream(lossless, std::ios::binary) << *webp;
        const auto alpha = support::webp_alpha_from_green(*lossy, *webp, kSide, kSide);
        ASSERT_TRUE(alpha);
        std::ofstream(colour_alpha, std::ios::binary) << *alpha;
        // The gradient with the same alpha (its green), stored as the encoder stores alpha.
        std::vector<std::uint8_t> rgba = support::rgb_with_alpha(rgb, rgb.data() + 1, 3);
        std::vector<std::uint8_t>().swap(rgb);
        const auto own = support::lossy_webp(rgba, kSide, kSide, 4);
        ASSERT_TRUE(own);
        std::ofstream(own_alpha, std::ios::binary) << *own;
    }
    const fs::path photo48 = dir.path() / "photo-48mp.jpg", photo69 = dir.path() / "photo-69mp-progressive.jpg";
    const fs::path noisy_alpha = dir.path() / "noisy-alpha.png";
    {
        const auto baseline = support::detailed_photo_jpeg(8000, 6000, 1, kPhotoGrain);
        const auto progressive = support::jpeg_in_scans(support::detailed_photo_rgb(9600, 7200, 1, kPhotoGrain), 9600, 7200,
                                                        support::JpegScans::Progressive420);
        ASSERT_TRUE(baseline && progressive);
        std::ofstream(photo48, std::ios::binary) << *baseline;
        std::ofstream(photo69, std::ios::binary) << *progressive;
        constexpr std::uint32_t kW = 6000, kH = 4000;
        const auto rgb = support::detailed_photo_rgb(kW, kH, 1, kPhotoGrain);
        const auto alpha = support::noise_rgb(kW, kH / 3 + 1);
        const auto samples = support::rgb_with_alpha(rgb, alpha.data(), 1);
        corvexa::images::Image rgba{kW, kH, corvexa::images::Layout::Rgba8, {}};
        rgba.samples.assign(samples.begin(), samples.end());
        const auto png = corvexa::images::encode_png(rgba, 1);
        ASSERT_TRUE(png);
        std::ofstream(noisy_alpha, std::ios::binary) << *png;
    }
    ASSERT_TRUE(support::one_deflate_strip_tiff(strip.string(), support::noise_rgb(9000, 9000), 9000, 9000, 0));
    ASSERT_TRUE(support::tiled_openexr(one_tile.string(), 5600, 5600, 5600, 5600, Imf::ZIP_COMPRESSION, false,
                                       [](std::uint32_t, std::uint32_t) { return Imf::Rgba(0.25f, 0.5f, 0.75f); }));
    // The files sent at once beside the small conversion, under each limit, and what they become; a
    // batch that must convert says so.
    struct Batch {
        std::vector<fs::path> inputs;
        std::string format = "jpg";
        bool converts = false;
    };
    constexpr std::uint64_t kMiB768 = std::uint64_t(768) << 20, kMiB1536 = std::uint64_t(1536) << 20;
    const std::map<std::uint64_t, std::vector<Batch>> batches = {
        {kMiB768,
         {{{colour_alpha}}, {{own_alpha, own_alpha}}, {{strip, strip}}, {{photo48}, "webp", true}, {{noisy_alpha}, "webp"}}},
        {kGiB,
         {{{photo420, photo420}}, {{lossless, lossless}}, {{short_data, short_data}}, {{cmyk, cmyk}}, {{one_tile}},
          {{photo69}, "webp", true}}},
        {kMiB1536, {{{noisy_alpha, noisy_alpha}, "webp", true}}},
    };
    int n = 0;
    for (const std::uint64_t limit : {kMiB768, kGiB, kMiB1536}) {
        SCOPED_TRACE(fmt::format("under {} MiB", limit >> 20));
        ASSERT_TRUE(group->set_limit(limit));
        auto host = start_inside(*group, dir.path() / fmt::format("host-{}", n++));
        ASSERT_TRUE(host->ready());
        ASSERT_EQ(host->invoke("app|version"), json({{"ok", CORVEXA_VERSION}}));
        const auto at_rest = group->used();
        group->restart_peak();
        // The decoders' own buffers, under the two smaller limits.
        if (limit != kMiB1536) {
            std::vector<Conversion> calls = {{small, "png", {}}, {tiles, "png", {}}, {photo444, "png", {}}, {photo444, "jpg", {}}};
            convert_at_once(*host, calls, dir.path() / fmt::format("beside-{}", limit >> 20));
            std::cout << fmt::format("under {} MiB ({} MiB at rest): cgroup peak {} MiB;", limit >> 20, at_rest.value_or(0) >> 20,
                                     group->peak().value_or(0) >> 20);
            for (const auto& call : calls) std::cout << " " << call.answer.dump().substr(0, 240);
            std::cout << "\n";
            ASSERT_TRUE(running(host->pid()));
            EXPECT_EQ(group->oom_kills().value_or(0), 0u);
            ASSERT_TRUE(calls[0].answer.contains("ok")) << calls[0].answer.dump();
            EXPECT_TRUE(fs::exists(calls[0].answer["ok"]["outputPath"].get<std::string>()));
            ASSERT_TRUE(calls[1].answer.contains("err")) << calls[1].answer.dump();
            EXPECT_NE(calls[1].answer["err"].get<std::string>().find(
                          "tiles of 32768x32768 pixels for an image of 97x61 pixels: one takes 3072 MiB, more than an image of "
                          "this size can use"),
                      std::string::npos)
                << calls[1].answer.dump();
            expect_converted_or_refused_for_memory(calls[2].answer);
            expect_converted_or_refused_for_memory(calls[3].answer);
        }
        for (const auto& [inputs, format, converts] : batches.at(limit)) {
            const fs::path& input = inputs.front();
            SCOPED_TRACE(fmt::format("{} of {} to {}", inputs.size(), input.filename().string(), format));
            group->restart_peak();
            std::vector<Conversion> batch = {{small, "png", {}}};
            for (const fs::path& each : inputs) batch.push_back({each, format, {}});
            const auto started = std::chrono::steady_clock::now();
            convert_at_once(*host, batch, dir.path() / fmt::format("{}-{}-{}", inputs.size(), input.stem().string(), limit >> 20));
            std::cout << fmt::format("{} of {} to {} under {} MiB: cgroup peak {} MiB, {} kills, {:.1f} s;", inputs.size(),
                                     input.filename().string(), format, limit >> 20, group->peak().value_or(0) >> 20,
                                     group->oom_kills().value_or(0),
                                     std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            for (const auto& call : batch) std::cout << " " << call.answer.dump().substr(0, 240);
            std::cout << "\n";
            ASSERT_TRUE(running(host->pid()));
            EXPECT_EQ(group->oom_kills().value_or(0), 0u);
            ASSERT_TRUE(batch[0].answer.contains("ok")) << batch[0].answer.dump();
            for (std::size_t i = 1; i < batch.size(); ++i) {
                if (converts) {
                    ASSERT_TRUE(batch[i].answer.contains("ok")) << batch[i].answer.dump().substr(0, 300);
                    EXPECT_TRUE(fs::exists(batch[i].answer["ok"]["outputPath"].get<std::string>()));
                } else {
                    expect_converted_or_refused_for_memory(batch[i].answer, format == "webp");
                }
            }
        }
        EXPECT_EQ(host->invoke("app|version"), json({{"ok", CORVEXA_VERSION}}));
    }
}

// A decoder in the host's image helper asks for far more than its job was admitted for (the test
// hook has it touch 4 GiB once admitted for a 1000 x 800 conversion) under a 1 GiB limit, while a
// conversion of the same size runs beside it: the allocation fails inside the helper and its job
// answers with the out-of-memory text; the kernel kills nothing, the job beside it is done, and the
// host and its next job live. (In the host's own process the allocation took the whole host.)
TEST(TestHostMemoryLimit, ADecoderAskingFarPastItsAdmissionFailsAloneInItsHelper) {
    std::string why;
    auto group = MemoryCgroup::make(kGiB, why);
    if (!group) GTEST_SKIP() << "no writable memory cgroup for the test: " << why;
    TempDir dir;
    const fs::path greedy = dir.path() / "greedy.jpg", small = dir.path() / "small.jpg";
    write_photo(greedy, 1000, 800);
    write_photo(small, 1000, 800);
    if (::testing::Test::HasFatalFailure()) return;
    auto host = start_inside(*group, dir.path() / "host", {{"CORVEXA_TEST_IMAGE_FAULT", "greedy.jpg:allocate"}});
    ASSERT_TRUE(host->ready());
    std::vector<Conversion> calls = {{greedy, "png", {}}, {small, "png", {}}};
    convert_at_once(*host, calls, dir.path() / "out");
    std::cout << fmt::format("under 1024 MiB: cgroup peak {} MiB; {} {}\n", group->peak().value_or(0) >> 20,
                             calls[0].answer.dump(), calls[1].answer.dump());
    ASSERT_TRUE(running(host->pid()));
    EXPECT_EQ(group->oom_kills().value_or(0), 0u);
    EXPECT_EQ(calls[0].answer, json({{"err", corvexa::images::kOutOfImageMemory}}));
    ASSERT_TRUE(calls[1].answer.contains("ok")) << calls[1].answer.dump();
    EXPECT_EQ(calls[1].answer["ok"]["width"], 1000);
    std::vector<Conversion> next = {{small, "jpg", {}}};
    convert_at_once(*host, next, dir.path() / "next");
    EXPECT_TRUE(next[0].answer.contains("ok")) << next[0].answer.dump();
    EXPECT_EQ(host->invoke("app|version"), json({{"ok", CORVEXA_VERSION}}));
}

// Drawings of empty groups, whose reading takes the most memory for their size: one of 15 MB under a
// limit of 768 MiB and one of 25 MB under 1 GiB, each sent beside a conversion of a 1000 x 800 photo
// to PNG. Every reading of a drawing runs in the SVG helper, within what was counted for it: each
// drawing is drawn or refused with the text that says it is too large, the conversion is done, the
// host runs on and the kernel kills nothing. (Read in the host's own process first, the drawing had
// the kernel kill the host under each limit.)
TEST(TestHostMemoryLimit, ALargeDrawingIsReadInItsHelperWithinTheLimit) {
    std::string why;
    auto group = MemoryCgroup::make(kGiB, why);
    if (!group) GTEST_SKIP() << "no writable memory cgroup for the test: " << why;
    TempDir dir;
    const fs::path small = dir.path() / "small.jpg";
    write_photo(small, 1000, 800);
    if (::testing::Test::HasFatalFailure()) return;
    const std::pair<std::uint64_t, std::size_t> rows[] = {{std::uint64_t(768) << 20, 15'000'000}, {kGiB, 25'000'000}};
    int n = 0;
    for (const auto& [limit, bytes] : rows) {
        SCOPED_TRACE(fmt::format("{} MB under {} MiB", bytes / 1'000'000, limit >> 20));
        std::string drawing = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">)";
        drawing.reserve(bytes + 16);
        while (drawing.size() + 10 < bytes) drawing += "<g/>";
        drawing += "</svg>";
        ASSERT_TRUE(group->set_limit(limit));
        auto host = start_inside(*group, dir.path() / fmt::format("host-{}", n++));
        ASSERT_TRUE(host->ready());
        ASSERT_EQ(host->invoke("app|version"), json({{"ok", CORVEXA_VERSION}}));
        group->restart_peak();
        json drawn;
        std::thread drawing_thread([&] {
            try {
                drawn = host->invoke("svg_rasterize", {{"options",
                                                        {{"content", drawing},
                                                         {"sizes", {64}},
                                                         {"outputDir", (dir.path() / fmt::format("svg-{}", n)).string()},
                                                         {"stem", "groups"}}}});
            } catch (const std::exception& error) {
                drawn = {{"lost", error.what()}};
            }
        });
        std::vector<Conversion> beside = {{small, "png", {}}};
        convert_at_once(*host, beside, dir.path() / fmt::format("beside-{}", n));
        drawing_thread.join();
        std::cout << fmt::format("{} MB of groups under {} MiB: cgroup peak {} MiB; {} {}\n", bytes / 1'000'000, limit >> 20,
                                 group->peak().value_or(0) >> 20, drawn.dump().substr(0, 240), beside[0].answer.dump());
        ASSERT_TRUE(running(host->pid()));
        EXPECT_EQ(group->oom_kills().value_or(0), 0u);
        ASSERT_TRUE(beside[0].answer.contains("ok")) << beside[0].answer.dump();
        EXPECT_TRUE(fs::exists(beside[0].answer["ok"]["outputPath"].get<std::string>()));
        if (drawn.contains("ok")) {
            ASSERT_EQ(drawn["ok"].size(), 1u) << drawn.dump();
            EXPECT_TRUE(fs::exists(drawn["ok"][0]["path"].get<std::string>()));
        } else {
            ASSERT_TRUE(drawn.contains("err")) << drawn.dump().substr(0, 240);
            EXPECT_TRUE(drawn["err"].get<std::string>().starts_with("SVG too large: ")) << drawn["err"];
        }
        EXPECT_EQ(host->invoke("app|version"), json({{"ok", CORVEXA_VERSION}}));
    }
}

}  // namespace under_limit
}  // namespace
