// The process's image job slots and image budget: however many jobs the pool runs, at most a few do
// image work at once, every one of them gets its turn, and their buffers together stay within one
// budget without two jobs ever waiting for each other.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <optional>

#include <fmt/format.h>
#include <atomic>
#include <thread>
#include <vector>

#include "images/codecs.h"
#include "images/encode.h"
#include "images/image.h"
#include "images/resample.h"
#include "images/jobs.h"
#include "images/job_memory.h"
#include "images/operations.h"
#include "images/svg.h"
#include "os/usable_memory.h"
#include "support/app_fixture.h"
#include "support/test_files.h"
#include "support/wait_until.h"

namespace corvexa::images {
namespace {

TEST(ImageJobs, AtMostTheSlotsRunAtOnce) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 16; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                ImageJobSlot slot;
                const int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                --running;
                ++done;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(done.load(), 16 * 200);
    EXPECT_LE(most.load(), kMaxImageJobs);
    EXPECT_GE(most.load(), 1);
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// What the tests below leave behind: nothing held, nothing promised.
void expect_budget_idle() {
    const ImageBudgetUse use = image_budget_use();
    EXPECT_EQ(use.held, 0u);
    EXPECT_EQ(use.committed, 0u);
}

TEST(ImageBudget, RoomIsMadeBeforeBuffersAndEndsWithTheJob) {
    {
        ImageAccountScope job;
        EXPECT_FALSE(make_image_room(process_image_budget() + 1));  // more than the whole budget: at once
        ASSERT_TRUE(make_image_room(300 * kMiB));
        EXPECT_EQ(image_budget_use().committed, 300 * kMiB);
        auto image = make_image(10 * 1024, 10 * 1024, Layout::Grey8);  // 100 MiB, inside the room
        ASSERT_TRUE(image);
        EXPECT_EQ(image_budget_use().held, 100 * kMiB);
        EXPECT_EQ(image_budget_use().committed, 300 * kMiB);
        // A job that holds memory never waits: what the budget cannot give now fails now.
        EXPECT_FALSE(make_image_room(process_image_budget() - 50 * kMiB));
        EXPECT_TRUE(make_image_room(process_image_budget() - 100 * kMiB));  // exactly what is left
        EXPECT_EQ(image_budget_use().committed, process_image_budget());
    }
    expect_budget_idle();
    {
        // A buffer that outlives its job still counts until it is freed, wherever that happens.
        Image kept;
        {
            ImageAccountScope job;
            kept = *make_image(1024, 1024, Layout::Rgba8);
        }
        EXPECT_EQ(image_budget_use().held, 4 * kMiB);
        EXPECT_EQ(image_budget_use().committed, 4 * kMiB);
        std::thread([image = std::move(kept)] {}).join();
    }
    expect_budget_idle();
}

TEST(ImageBudget, ABufferBeyondTheRoomFailsTheJobWhenTheBudgetIsTaken) {
    ImageAccountScope other;
    ASSERT_TRUE(make_image_room(process_image_budget() - 8 * kMiB));
    auto result = run_image_job([]() -> Result<std::size_t> {
        auto image = make_image(1024, 1024, Layout::Rgba8);  // 4 MiB: fits what is left
        if (!image) return fail(image.error());
        Image copy = to_rgba8(*image);  // 4 more: fits
        Image second = to_rgba8(copy);  // past the budget: the job fails, nothing is left held
        return second.samples.size();
    });
    EXPECT_EQ(result, Result<std::size_t>(fail(std::string(kOutOfImageMemory))));
    EXPECT_EQ(image_budget_use().held, 0u);
    // Work outside any job never waits either.
    Result<Image> refused;
    std::thread([&] { refused = make_image(4096, 4096, Layout::Grey8); }).join();  // 16 MiB
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Output image too large: 4096x4096");
}

// What the SVG renderer may take counts as much as the image it draws.
TEST(ImageBudget, TheSvgRenderersMemoryIsCounted) {
    testing::TempDir dir;
    ImageAccountScope other;
    ASSERT_TRUE(make_image_room(process_image_budget() - 6 * kMiB));  // less than the renderer's scratch
    model::SvgRasterizeOptions options;
    options.content = R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><rect width="50" height="50"/></svg>)";
    options.sizes = {1024};
    options.output_dir = dir.path().string();
    options.stem = "s";
    // The job holds room already, so it fails rather than waits for the other job's.
    auto made = run_image_job([&] {
        EXPECT_TRUE(make_image_room(kMiB));
        return rasterize_svg(options);
    });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "Cannot allocate pixmap");
}

// A job that holds nothing waits for room that other jobs hold; it gets it once they are done.
TEST(ImageBudget, AJobThatHoldsNothingWaitsForRoom) {
    std::atomic<bool> first_done{false};
    std::optional<ImageAccountScope> first(std::in_place);
    ASSERT_TRUE(make_image_room(process_image_budget() - kMiB));
    std::atomic<bool> second_got_room{false};
    bool first_was_done = false;
    std::thread second([&] {
        ImageAccountScope job;
        second_got_room = make_image_room(2 * kMiB);
        first_was_done = first_done.load();
    });
    first_done = true;
    first.reset();
    second.join();
    EXPECT_TRUE(second_got_room.load());
    EXPECT_TRUE(first_was_done);
    expect_budget_idle();
}

// A job that does not get a slot in time answers so, saying how many jobs were before it, and the
// slots serve the next job once they are free.
TEST(ImageJobs, AJobThatWaitsTooLongForASlotSaysSo) {
    std::vector<std::unique_ptr<ImageJobSlot>> held;
    for (int i = 0; i < kMaxImageJobs; ++i) {
        held.push_back(std::make_unique<ImageJobSlot>());
        ASSERT_TRUE(held.back()->ok());
    }
    const auto one = [] { return Result<int>(1); };
    EXPECT_EQ(run_image_job(one, std::chrono::milliseconds(200)),
              Result<int>(fail("Image work is busy: 3 jobs were still before this one after 0.2 s; try again later")));
    held.pop_back();
    EXPECT_EQ(run_image_job(one, std::chrono::milliseconds(200)), Result<int>(1));
    held.clear();
}

// The encoders' and the resampler's own working memory counts against the budget: with only 7 MiB
// left by other image work, a job with a 3 MiB image can write it in no format (PNG reserves 5.5 MiB
// for its output and compressor, JPEG 4.5, WebP 4.2, AVIF 46), nor resample it to 1024x8 (a small
// image, but each of its rows takes 769 rows of the source, scaled across: 9 MiB); each fails with
// its own text. With the budget free again every one of them succeeds.
TEST(ImageBudget, EncodersAndTheResamplerCountTheirWorkingMemory) {
    struct Row {
        std::string what;
        std::function<Result<std::string>(const Image&)> work;
        std::string refused;
    };
    const std::vector<Row> rows = {
        {"png", [](const Image& i) { return encode_png(i); }, "Png encoding failed: out of memory"},
        {"jpeg", [](const Image& i) { return encode_jpeg(i, 80); }, "JPEG encoder failed: out of memory"},
        {"webp", [](const Image& i) { return encode_webp(i, 80, false); }, "WebP encode: out of memory"},
        {"avif", [](const Image& i) { return encode_avif(i, 80); }, "AVIF encode: Out of memory"},
        {"resize",
         [](const Image& i) -> Result<std::string> {
             auto wide = resize_lanczos3(i, 1024, 8);
             if (!wide) return fail(wide.error());
             return std::string("resized");
         },
         std::string(kOutOfImageMemory)},
    };
    const auto run = [](const Row& row) {
        return run_image_job([&]() -> Result<std::string> {
            auto image = make_image(1024, 1024, Layout::Rgb8);
            if (!image) return fail(image.error());
            for (std::size_t i = 0; i < image->samples.size(); ++i) image->samples[i] = std::uint8_t(i * 7);
            return row.work(*image);
        });
    };
    {
        std::optional<ImageAccountScope> other(std::in_place);
        ASSERT_TRUE(make_image_room(process_image_budget() - 7 * kMiB));
        for (const auto& row : rows) {
            Result<std::string> result;
            std::thread([&] { result = run(row); }).join();
            if (row.refused.empty()) {
                EXPECT_TRUE(result) << row.what << ": " << result.error();
            } else {
                EXPECT_EQ(result, Result<std::string>(fail(row.refused))) << row.what;
            }
        }
    }
    expect_budget_idle();
    for (const auto& row : rows) {
        Result<std::string> result;
        std::thread([&] { result = run(row); }).join();
        EXPECT_TRUE(result) << row.what << ": " << result.error();
    }
    expect_budget_idle();
}

// Slot jobs that each fit the budget alone but not side by side all get their answer: with 11 parts
// of the budget left by other image work, a conversion of an RGB image of n pixels (n = 2^18) holds
// 3n for the image, then 4n (its fixed MiB) and 3.5n for the JPEG encoder's working memory. The first
// two meet once both hold their image (6n), so neither can finish beside the other (3n + 10.5n), but
// each can alone. A conversion of one and a half times the pixels cannot finish even alone
// (4.5n + 4n + 5.25n), and fails with the JPEG encoder's out-of-memory text. Through it all, what is
// promised never passes the budget.
TEST(ImageBudget, SlotJobsThatFitOnlyAloneTakeTurnsInsteadOfFailing) {
    constexpr std::uint32_t kSide = 512;
    constexpr std::uint64_t kPixels = std::uint64_t(kSide) * kSide;
    constexpr int kSmall = 6;
    struct Job {
        std::uint32_t width;
        std::uint8_t value;
        Result<std::string> answer;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < kSmall; ++i) jobs.push_back({kSide, std::uint8_t(30 + 35 * i), {}});
    jobs.push_back({kSide + kSide / 2, 200, {}});  // the one that cannot fit alone
    std::atomic<int> met{0};
    const auto convert = [&](Job& job, bool meet) {
        job.answer = run_image_job([&]() -> Result<std::string> {
            auto image = make_image(job.width, kSide, Layout::Rgb8);
            if (!image) return fail(image.error());
            std::fill(image->samples.begin(), image->samples.end(), job.value);
            if (meet && met.fetch_add(1) < 2) {
                EXPECT_TRUE(testing::wait_until([&] { return met.load() >= 2; })) << "the first two jobs never met";
            }
            return encode_jpeg(*image, 80);
        });
    };
    expect_budget_idle();
    {
        ImageAccountScope other;
        ASSERT_TRUE(make_image_room(process_image_budget() - 11 * kPixels));
        (void)restart_image_budget_peak();
        std::vector<std::thread> threads;
        for (int i = 0; i < kSmall; ++i) threads.emplace_back([&, i] { convert(jobs[i], true); });
        threads.emplace_back([&] {
            EXPECT_TRUE(testing::wait_until([&] { return met.load() >= 2; }));
            convert(jobs.back(), false);
        });
        for (auto& thread : threads) thread.join();
        EXPECT_LE(restart_image_budget_peak(), process_image_budget());
    }
    expect_budget_idle();
    for (int i = 0; i < kSmall; ++i) {
        const Job& job = jobs[i];
        ASSERT_TRUE(job.answer) << "job " << i << ": " << job.answer.error();
        auto decoded = decode_bytes(*job.answer, "jpg");
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->width, kSide);
        EXPECT_EQ(decoded->height, kSide);
        const Image rgb = to_rgb8(*decoded);
        const auto [low, high] = std::minmax_element(rgb.samples.begin(), rgb.samples.end());
        EXPECT_LE(std::abs(int(*low) - job.value), 2) << "job " << i;
        EXPECT_LE(std::abs(int(*high) - job.value), 2) << "job " << i;
    }
    EXPECT_EQ(jobs.back().answer, Result<std::string>(fail("JPEG encoder failed: out of memory")));
}

// Every output format takes the largest image the decoders accept on a machine's budget, scaled down
// here by 64: a machine of 16 GiB gives image work 8 GiB against the 512 MiB decoding limit, the test
// 128 MiB against an 8 MiB photo-like RGB image (1672 x 1672). Each conversion runs as the commands
// run it, from the file, decode included; so does a resize to half as WebP. On a budget that holds
// the image but not what the job takes in all, each is refused at once, before it decodes, with the
// image's size and what it would take.
TEST(ImageBudget, TheLargestImageConvertsToEveryFormatOnAScaledBudget) {
    testing::TempDir dir;
    constexpr std::uint32_t kSide = 1672;  // 8 MiB of RGB
    const auto source = dir.path() / "photo.png";
    {
        auto image = make_image(kSide, kSide, Layout::Rgb8);
        ASSERT_TRUE(image);
        std::uint32_t state = 2463534242u;
        for (std::size_t i = 0; i < image->samples.size(); ++i) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            const std::size_t x = i / 3 % kSide, y = i / 3 / kSide;
            image->samples[i] = std::uint8_t((x + 2 * y) / 13 % 200 + 20 + state % 9);
        }
        auto png = encode_png(*image, 1);
        ASSERT_TRUE(png);
        std::ofstream(source, std::ios::binary) << *png;
    }
    struct Row {
        std::string what;
        std::function<Result<ImageOpResult>()> work;
        std::string refused;
    };
    const auto convert = [&](const char* format, bool lossless) {
        return [&source, &dir, format, lossless] {
            return convert_image({source.string(), (dir.path() / "out").string(), format, 80, lossless});
        };
    };
    const std::vector<Row> rows = {
        {"png", convert("png", false), "converting an image of 1672x1672 pixels to PNG takes about"},
        {"jpeg", convert("jpeg", false), "converting an image of 1672x1672 pixels to JPEG takes about"},
        {"webp", convert("webp", false), "converting an image of 1672x1672 pixels to WebP takes about"},
        {"webp lossless", convert("webp", true), "converting an image of 1672x1672 pixels to lossless WebP takes about"},
        {"avif", convert("avif", false), "converting an image of 1672x1672 pixels to AVIF takes about"},
        {"resize to half as webp",
         [&] {
             model::ResizeOptions options;
             options.input = source.string();
             options.output_dir = (dir.path() / "out").string();
             options.mode = "percent";
             options.percent = 50.0f;
             options.format = "webp";
             options.quality = 80;
             return resize_image(options);
         },
         "resizing an image of 1672x1672 pixels to WebP takes about"},
    };
    {
        ScopedImageBudget budget(128 * kMiB);
        for (const auto& row : rows) {
            (void)restart_image_budget_peak();
            const auto result = run_image_job(row.work);
            ASSERT_TRUE(result) << row.what << ": " << result.error();
            EXPECT_EQ(result->width, row.what.starts_with("resize") ? kSide / 2 : kSide) << row.what;
            EXPECT_LE(restart_image_budget_peak(), 128 * kMiB) << row.what;
        }
    }
    expect_budget_idle();
    {
        // The decoded image and one more MiB: not enough for any encoder's working memory, nor
        // for the resized image.
        ScopedImageBudget budget(9 * kMiB);
        for (const auto& row : rows) {
            const auto result = run_image_job(row.work);
            ASSERT_FALSE(result) << row.what;
            EXPECT_TRUE(result.error().starts_with("Not enough memory: " + row.refused)) << row.what << ": " << result.error();
        }
    }
    expect_budget_idle();
}

// A proc and cgroup tree that the process reads its memory from while this lives: a machine of
// `physical` bytes in a cgroup (version 2, or version 1's memory controller) whose limit, use and
// inactive file cache the test sets.
class FakeMemory {
public:
    explicit FakeMemory(std::uint64_t physical, bool v1 = false)
        : m_roots{m_dir.path() / "proc", m_dir.path() / "cgroup"}, m_scoped(m_roots), m_v1(v1) {
        testing::write_file(m_roots.proc / "meminfo", fmt::format("MemTotal: {} kB\n", physical / 1024));
        testing::write_file(m_roots.proc / "self" / "cgroup", v1 ? "4:memory:/app\n0::/\n" : "0::/app\n");
        if (!v1) testing::write_file(m_roots.cgroup / "cgroup.controllers", "memory\n");
        cgroup(std::nullopt, 0);
    }
    ~FakeMemory() {
        // The budget reads the system's memory again for the work that follows.
        m_scoped.reset();
        (void)process_image_budget();
    }
    void cgroup(std::optional<std::uint64_t> limit, std::uint64_t use, std::uint64_t inactive_file = 0) {
        const std::filesystem::path app = m_v1 ? m_roots.cgroup / "memory" / "app" : m_roots.cgroup / "app";
        // What version 1 reports for no limit.
        const std::string none = m_v1 ? "9223372036854771712" : "max";
        testing::write_file(app / (m_v1 ? "memory.limit_in_bytes" : "memory.max"), limit ? std::to_string(*limit) : none);
        testing::write_file(app / (m_v1 ? "memory.usage_in_bytes" : "memory.current"), std::to_string(use));
        testing::write_file(app / "memory.stat", fmt::format("{} {}\n", m_v1 ? "total_inactive_file" : "inactive_file",
                                                              inactive_file));
    }

private:
    testing::TempDir m_dir;
    os::MemoryRoots m_roots;
    std::optional<os::ScopedMemoryRoots> m_scoped;
    bool m_v1;
};

// The budget is half the physical memory, or under a cgroup limit what the cgroup still allows
// (its inactive file cache counted as free) less a reserve for the rest of the process, never more
// than what it allows: read when work is admitted, it follows a cgroup's limit and use while the
// process runs. What image buffers hold is image work's own (the cgroup counts it as used), what a
// library's working memory was counted ahead of is not, and work admitted after the memory shrank
// below what jobs were promised gets nothing until they end.
TEST(ImageBudget, FollowsWhatTheProcessMayUseWhenWorkIsAdmitted) {
    constexpr std::uint64_t kGiB = 1024 * kMiB;
    for (const bool v1 : {false, true}) {
        SCOPED_TRACE(v1 ? "version 1" : "version 2");
        FakeMemory memory(64 * kGiB, v1);
        struct Row {
            std::optional<std::uint64_t> limit;
            std::uint64_t use;
            std::uint64_t inactive_file;
            std::uint64_t budget;
        };
        const std::vector<Row> rows = {
            {std::nullopt, 0, 0, 32 * kGiB},                        // half the physical memory
            {8 * kGiB, 2 * kGiB, 0, 6 * kGiB - 512 * kMiB},         // what the cgroup allows, less a sixteenth
            {kGiB, 512 * kMiB, 0, 448 * kMiB},                      // no floor: less 64 MiB, what stays is less than 1 GiB
            {768 * kMiB, 600 * kMiB, 0, 104 * kMiB},
            {kGiB, 900 * kMiB, 600 * kMiB, 660 * kMiB},             // the inactive file cache is free
            {100 * kGiB, 4 * kGiB, 0, 32 * kGiB},                   // never above half the physical memory
            {8 * kGiB, 9 * kGiB, 0, 0},                             // use above the limit: nothing
            {kGiB, 1000 * kMiB, 0, 0},                              // less room than the reserve
        };
        for (const auto& row : rows) {
            memory.cgroup(row.limit, row.use, row.inactive_file);
            EXPECT_EQ(process_image_budget(), row.budget) << row.use;
            ImageAccountScope job;  // admitted work finds the same
            EXPECT_FALSE(make_image_room(row.budget + 1));
            EXPECT_TRUE(make_image_room(row.budget));
        }
        {
            memory.cgroup(8 * kGiB, 2 * kGiB);
            ImageAccountScope job;
            auto image = make_image(8192, 8192, Layout::Grey8);  // 64 MiB
            ASSERT_TRUE(image);
            memory.cgroup(8 * kGiB, 2 * kGiB + 64 * kMiB);  // the cgroup counts the buffer
            std::uint64_t seen = 0;
            std::thread([&] { seen = process_image_budget(); }).join();
            EXPECT_EQ(seen, 6 * kGiB - 512 * kMiB);
            // A library's working memory is counted before it is taken: the cgroup may count it, or not yet.
            const ImageScratch scratch(kGiB);
            ASSERT_TRUE(scratch.ok());
            memory.cgroup(8 * kGiB, 3 * kGiB + 64 * kMiB);
            std::thread([&] { seen = process_image_budget(); }).join();
            EXPECT_EQ(seen, 5 * kGiB - 512 * kMiB);
        }
        {
            memory.cgroup(8 * kGiB, 0);
            ImageAccountScope job;
            ASSERT_TRUE(make_image_room(3 * kGiB));  // promised, not yet used
            memory.cgroup(8 * kGiB, 6 * kGiB);       // others took the memory meanwhile: 1.5 GiB now
            bool outside = true;
            std::thread([&] { outside = make_image_room(kMiB); }).join();  // work outside a job never waits
            EXPECT_FALSE(outside);
            EXPECT_EQ(image_budget_use().committed, 3 * kGiB);
        }
    }
    expect_budget_idle();
}

namespace admission {

constexpr std::uint64_t kGiB = 1024 * kMiB;

// A conversion of a 48 MP photo to lossy WebP at quality 80, from a JPEG of 45 MB, as the job's
// admission sees it.
ImageJob photo_to_webp() {
    return {ImageWork::Convert, ImageCodec::WebpLossy, 80, 8000, 6000, 3, 45'000'000, 8000, 6000};
}

// Under a cgroup, a job is admitted for its whole estimated peak: one that fits alone waits while
// another job runs (the cgroup counting that job's working memory, which its buffers do not show),
// and goes once it ends; one that cannot fit even alone is refused at once, with the image's size
// and the limit in the text.
TEST(ImageAdmission, AJobThatFitsAloneWaitsAndOneThatCannotIsRefusedAtOnce) {
    for (const bool v1 : {false, true}) {
        SCOPED_TRACE(v1 ? "version 1" : "version 2");
        const std::uint64_t peak = estimated_peak(photo_to_webp());
        // Room for one conversion beside 200 MiB of the rest of the process, and the reserve; not two.
        const std::uint64_t limit = 200 * kMiB + image_memory_reserve(2 * kGiB) + peak + peak / 2;
        ASSERT_LT(limit, 2 * kGiB);
        FakeMemory memory(64 * kGiB, v1);
        memory.cgroup(limit, 200 * kMiB);
        std::atomic<bool> first_in{false}, end_first{false}, second_in{false};
        std::thread first([&] {
            ImageAccountScope job(SlotShare::Beside);
            ASSERT_TRUE(admit_image_job(photo_to_webp()));
            memory.cgroup(limit, 200 * kMiB + peak * 9 / 10);  // its encoder's memory, as the kernel counts it
            first_in = true;
            ASSERT_TRUE(testing::wait_until([&] { return end_first.load(); }));
            memory.cgroup(limit, 200 * kMiB);
        });
        ASSERT_TRUE(testing::wait_until([&] { return first_in.load(); }));
        std::thread second([&] {
            ImageAccountScope job(SlotShare::Beside);
            ASSERT_TRUE(admit_image_job(photo_to_webp()));
            second_in = true;
        });
        // Twice the interval at which a waiting job reads the memory again: still waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(second_in);
        {
            // A lossless conversion of the same photo could never fit: refused at once, not waiting.
            ImageAccountScope job(SlotShare::Beside);
            ImageJob lossless = photo_to_webp();
            lossless.codec = ImageCodec::WebpLossless;
            const auto refused = admit_image_job(lossless);
            ASSERT_FALSE(refused);
            EXPECT_NE(refused.error().find("an image of 8000x6000 pixels to lossless WebP takes about "), std::string::npos)
                << refused.error();
            EXPECT_NE(refused.error().find(fmt::format("this program's memory limit of {} MiB", limit / kMiB)),
                      std::string::npos)
                << refused.error();
        }
        end_first = true;
        first.join();
        EXPECT_TRUE(testing::wait_until([&] { return second_in.load(); }));
        second.join();
        expect_budget_idle();
    }
}

// A job that fit alone when it was queued runs when its turn comes: the job before it gives back
// the heap it leaves (which the cgroup counts as used) before its room ends, so the waiting job
// finds the room it was queued for, not that less what the allocator kept. Before, the second of
// two 96 MP conversions was refused once the first ended ("... leaves 910 MiB", where it had said
// 946 before the first).
TEST(ImageAdmission, AJobThatFitAloneWhenQueuedIsAdmittedOnceTheJobBeforeItGivesBackItsHeap) {
    const ImageJob photo{ImageWork::Convert, ImageCodec::WebpLossy, 80, 4000, 3000, 3, 10'000'000, 4000, 3000};
    const std::uint64_t peak = estimated_peak(photo);
    constexpr std::uint64_t kBase = 200 * kMiB, kKept = 36 * kMiB;
    // Alone, the job fits with 16 MiB to spare; beside the kept heap it would not.
    const std::uint64_t limit = kBase + 64 * kMiB + peak + 16 * kMiB;
    ASSERT_LE(limit, kGiB);  // its reserve is 64 MiB
    for (const bool v1 : {false, true}) {
        SCOPED_TRACE(v1 ? "version 1" : "version 2");
        FakeMemory memory(64 * kGiB, v1);
        memory.cgroup(limit, kBase);
        std::atomic<int> released{0};
        const ScopedHeapRelease release([&] {
            memory.cgroup(limit, kBase);
            ++released;
        });
        std::atomic<bool> first_in{false}, end_first{false}, second_in{false};
        std::thread first([&] {
            ImageAccountScope job(SlotShare::Beside);
            ASSERT_TRUE(admit_image_job(photo));
            memory.cgroup(limit, kBase + peak * 9 / 10);
            first_in = true;
            ASSERT_TRUE(testing::wait_until([&] { return end_first.load(); }));
            memory.cgroup(limit, kBase + kKept);  // its buffers are freed; the allocator keeps some
        });
        ASSERT_TRUE(testing::wait_until([&] { return first_in.load(); }));
        Result<void> second_admitted;
        std::thread second([&] {
            ImageAccountScope job(SlotShare::Beside);
            second_admitted = admit_image_job(photo);
            second_in = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(second_in);  // waiting for the first
        end_first = true;
        first.join();
        second.join();
        EXPECT_TRUE(second_admitted) << second_admitted.error();
        // Given back once, by the job before it, and again by the second as it ended.
        EXPECT_EQ(released, 2);
        // A small job keeps no more than the reserve holds for the allocator: nothing is walked for it.
        {
            ImageAccountScope job(SlotShare::Beside);
            ASSERT_TRUE(admit_image_work(8 * kMiB).ok);
        }
        EXPECT_EQ(released, 2);
        expect_budget_idle();
    }
}

// The 9600x7200 progressive photo converts to WebP under a 1.5 GiB limit, as its baseline twin does:
// before, it was refused at once ("takes about 1562 MiB, and this program's memory limit of 1536 MiB
// leaves 1424 MiB for image work"; its 4:4:4 form 1773 MiB), its coefficients counted on top of the
// encoder's peak though libjpeg frees them with its last row.
TEST(ImageAdmission, AProgressivePhotoIsAdmittedWhereItsBaselineTwinIs) {
    constexpr std::uint32_t kW = 9600, kH = 7200;
    constexpr std::uint64_t kLuma = (kW / 8) * (kH / 8);
    FakeMemory memory(64 * kGiB);
    memory.cgroup(1536 * kMiB, 16 * kMiB);
    const ImageJob baseline{ImageWork::Convert, ImageCodec::WebpLossy, 90, kW, kH, 3, 26'300'000, kW, kH, true, 0};
    for (const std::uint64_t working : {std::uint64_t(0), (kLuma + 2 * kLuma / 4) * 128, 3 * kLuma * 128}) {
        SCOPED_TRACE(working);
        ImageJob photo = baseline;
        photo.decoder_working_bytes = working;
        ImageAccountScope job(SlotShare::Beside);
        const auto admitted = admit_image_job(photo);
        EXPECT_TRUE(admitted) << admitted.error();
    }
    expect_budget_idle();
}

// What the cgroup can reclaim is free for image work: a conversion that fits only once the
// inactive file cache is counted as free is admitted.
TEST(ImageAdmission, TheInactiveFileCacheCountsAsFree) {
    const std::uint64_t peak = estimated_peak(photo_to_webp());
    const std::uint64_t limit = kGiB + peak;
    FakeMemory memory(64 * kGiB);
    ImageAccountScope job(SlotShare::Beside);
    memory.cgroup(limit, kGiB, 0);
    EXPECT_FALSE(admit_image_job(photo_to_webp()));
    memory.cgroup(limit, kGiB, 800 * kMiB);
    EXPECT_TRUE(admit_image_job(photo_to_webp()));
}

// A grey source reaches the JPEG encoder as an RGB copy made beside it: its job is estimated with
// that copy, and the encoder's working memory is drawn from the room the job was admitted for, not
// counted again beside it. On a budget of 6 bytes a pixel the conversion is carried out; on one of 5
// it is refused at once with the text that says why (before, the first was refused by the encoder
// and the second with the text of a budget held by other work, though none ran).
TEST(ImageAdmission, AGreySourceIsAdmittedWithItsRgbCopyAndConvertsWithinIt) {
    testing::TempDir dir;
    constexpr std::uint32_t kSide = 3000;
    Image grey{kSide, kSide, Layout::Grey8, {}};
    grey.samples.resize(std::size_t(kSide) * kSide);
    for (std::uint32_t y = 0; y < kSide; ++y) {
        for (std::uint32_t x = 0; x < kSide; ++x) grey.samples[std::size_t(y) * kSide + x] = std::uint8_t(x / 12 + y / 12);
    }
    const auto png = encode_png(grey);
    ASSERT_TRUE(png);
    grey = Image{};
    const auto source = dir.path() / "grey.png";
    testing::write_file(source, *png);
    const std::uint64_t pixels = std::uint64_t(kSide) * kSide;
    for (const auto& [bytes_per_pixel, converts] : std::vector<std::pair<std::uint64_t, bool>>{{6, true}, {5, false}}) {
        SCOPED_TRACE(bytes_per_pixel);
        ScopedImageBudget budget(pixels * bytes_per_pixel);
        const auto out = dir.path() / fmt::format("out{}", bytes_per_pixel);
        const auto result = run_image_job([&] {
            return convert_image({source.string(), out.string(), "jpg", 80, false});
        });
        if (converts) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->width, kSide);
            // The output is progressive: reading it back keeps every coefficient beside its rows, more
            // than the budget the conversion was held to.
            const ScopedImageBudget roomy(pixels * 8);
            const auto reopened = open_image(result->output_path);
            EXPECT_TRUE(reopened) << reopened.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with(
                fmt::format("Not enough memory: converting an image of {0}x{0} pixels to JPEG takes about ", kSide)))
                << result.error();
        }
    }
}

}  // namespace admission

}  // namespace
}  // namespace corvexa::images
