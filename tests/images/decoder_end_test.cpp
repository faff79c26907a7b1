// Decoders that end: run-length encoded BMPs against the same indices stored uncompressed, a cut
// Radiance file refused where it ends (and the job slots free after it), image jobs stopped at
// their deadline with their text, and JPEGs of endless scans refused or stopped between them.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "image_test_support.h"
#include "images/codecs.h"
#include "images/encode.h"
#include "images/format.h"
#include "images/job_memory.h"
#include "images/jobs.h"
#include "rle_files.h"
#include "support/app_fixture.h"
#include "support/decoder_buffers.h"

namespace corvexa::images {
namespace {

using namespace test;

const std::vector<Rgb> kPalette = {{250, 250, 250}, {200, 10, 10}, {10, 200, 10}, {10, 10, 200},
                                   {200, 200, 10},  {10, 200, 200}, {200, 10, 200}, {90, 90, 90}};

std::string codes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out += char(b);
    return out;
}

// Indices written as digits, rows top first and parted by "/".
std::vector<std::uint8_t> digits(std::string_view rows) {
    std::vector<std::uint8_t> out;
    for (const char c : rows) {
        if (c != '/') out.push_back(std::uint8_t(c - '0'));
    }
    return out;
}

struct RleCase {
    const char* name;
    int bits;
    std::uint32_t w, h;
    bool top_down;
    std::string codes;
    std::vector<std::uint8_t> indices;  // what they make, rows top first (0 where the codes skip)
};

std::vector<RleCase> rle_cases() {
    // 7 x 5: an odd width, so that the uncompressed rows are padded.
    std::vector<std::uint8_t> runs_of_rows;
    for (std::uint32_t y = 0; y < 5; ++y) {
        for (std::uint32_t x = 0; x < 7; ++x) runs_of_rows.push_back(std::uint8_t((x / 3 + y) % 8));
    }
    return {
        {"rle8, bottom-up, runs and an odd literal", 8, 7, 5, false, rle_codes(7, 5, 8, runs_of_rows, false, 3), runs_of_rows},
        {"rle8, top-down", 8, 7, 5, true, rle_codes(7, 5, 8, runs_of_rows, true, 5), runs_of_rows},
        {"rle4, bottom-up, an odd literal", 4, 7, 5, false, rle_codes(7, 5, 4, runs_of_rows, false, 5), runs_of_rows},
        {"rle4, top-down, a literal of all the row", 4, 7, 5, true, rle_codes(7, 5, 4, runs_of_rows, true, 7), runs_of_rows},
        // Stored rows from the bottom: row 0 a run of three and an early end of line; a delta of
        // two right and one up from (0, 1) to (2, 2); a run of two, a literal of three (padded);
        // row 3 one run; the end of the bitmap before row 4.
        {"rle8, delta, end of line and end of bitmap", 8, 7, 5, false,
         codes({3, 1, 0, 0, 0, 2, 2, 1, 2, 2, 0, 3, 3, 4, 5, 0, 0, 0, 7, 6, 0, 1}),
         digits("0000000/6666666/0022345/0000000/1110000")},
        // A run of five alternates its byte's two indices; a literal of five nibbles takes three
        // bytes and a pad; a delta; the rows top-down.
        {"rle4, alternating run, padded literal, delta", 4, 7, 5, true,
         codes({5, 0x12, 2, 0x77, 0, 0, 0, 5, 0x34, 0x56, 0x70, 0, 0, 0, 0, 2, 3, 1, 4, 0x55, 0, 1}),
         digits("1212177/3456700/0000000/0005555/0000000")},
    };
}

TEST(RunLengthBmp, DecodesAsTheSameIndicesStoredUncompressed) {
    for (const RleCase& c : rle_cases()) {
        SCOPED_TRACE(c.name);
        const std::int32_t height = c.top_down ? -std::int32_t(c.h) : std::int32_t(c.h);
        const auto got = decode_bytes(bmp_file(c.w, height, c.bits, c.bits == 8 ? 1 : 2, kPalette, c.codes), "bmp");
        ASSERT_TRUE(got) << got.error();
        const auto want = decode_bytes(bmp_indexed(c.w, c.h, kPalette, c.indices), "bmp");
        ASSERT_TRUE(want) << want.error();
        EXPECT_EQ(got->width, want->width);
        EXPECT_EQ(got->height, want->height);
        EXPECT_EQ(got->layout, want->layout);
        EXPECT_TRUE(got->samples == want->samples);
    }
}

TEST(RunLengthBmp, RefusesCodesThatEndBeforeTheBitmap) {
    const std::string whole = rle_cases()[0].codes;
    for (const std::size_t keep : {std::size_t(0), std::size_t(1), whole.size() / 2, whole.size() - 2}) {
        SCOPED_TRACE(keep);
        const auto got = decode_bytes(bmp_file(7, 5, 8, 1, kPalette, whole.substr(0, keep)), "bmp");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "Format error decoding Bmp: the file ends inside the pixels");
    }
}

// A 64 x 64 run-length encoded Radiance file and the same cut inside a scanline's components.
std::string radiance(std::uint32_t side) {
    std::vector<std::array<std::uint8_t, 4>> rgbe;
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) rgbe.push_back({std::uint8_t(x * 3), std::uint8_t(y * 3), 90, 130});
    }
    return radiance_rle(side, side, rgbe);
}

// Runs `work` on a thread of its own and gives up on it after a minute: a decoder that loops at the
// end of its data would otherwise hold the test for ever.
template <class Work>
auto within_a_minute(Work work) -> decltype(work()) {
    auto running = std::async(std::launch::async, work);
    if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the work did not end within 60 s";
        std::fflush(nullptr);
        std::_Exit(1);  // the stuck thread cannot be joined
    }
    return running.get();
}

TEST(CutRadiance, IsRefusedWhereItEndsAndLeavesTheSlotsFree) {
    const std::string whole = radiance(64);
    const auto decoded = decode_bytes(whole, "hdr");
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_EQ(decoded->layout, Layout::Rgb32F);
    float first[3];
    std::memcpy(first, decoded->samples.data() + (std::size_t(64) * 5 + 7) * 12, sizeof first);
    EXPECT_FLOAT_EQ(first[0], 21.0f * 4 / 256);  // exponent 130: mantissa / 64
    EXPECT_FLOAT_EQ(first[1], 15.0f * 4 / 256);
    // Cut in half, and cut anywhere in the pixels: refused, never waited on.
    for (const std::size_t keep : {whole.size() / 2, whole.size() - 1, whole.size() / 3 + 1}) {
        SCOPED_TRACE(keep);
        const auto cut = within_a_minute([&] { return decode_bytes(whole.substr(0, keep), "hdr"); });
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error(), "Format error decoding Hdr: the file ends inside the pixels");
    }
    // Two jobs on it at once, then a PNG: the first two end with the refusal, and the PNG finds a
    // slot at once.
    const std::string half = whole.substr(0, whole.size() / 2);
    const auto job = [&] { return run_image_job([&] { return decode_bytes(half, "hdr"); }); };
    auto a = std::async(std::launch::async, [&] { return within_a_minute(job); });
    auto b = std::async(std::launch::async, [&] { return within_a_minute(job); });
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    const auto png = encode_png(pattern(8, 8));
    ASSERT_TRUE(png);
    const auto after = run_image_job([&] { return decode_bytes(*png, "png"); }, std::chrono::milliseconds(0));
    EXPECT_TRUE(after) << after.error();
}

// A GIF whose decoding fails with a code the library has no text for: refused with the code, not
// thrown out of the decoder by the formatting of a missing text.
TEST(GifFailure, WithoutTheLibrarysTextNamesTheCode) {
    const std::string whole = read_bytes(fs::path(CORVEXA_SOURCE_DIR) / "fuzz" / "corpus" / "images" / "gif-unnamed-error.gif");
    ASSERT_EQ(whole.size(), 159u);
    std::vector<std::string> refusals;
    for (const std::string_view bytes : {std::string_view(whole), std::string_view(whole).substr(0, whole.size() / 2)}) {
        Result<Image> decoded = fail("not decoded");
        EXPECT_NO_THROW(decoded = decode_bytes(bytes, "gif"));
        if (!decoded) refusals.push_back(decoded.error());
    }
    ASSERT_FALSE(refusals.empty());
    for (const auto& text : refusals) EXPECT_TRUE(text.starts_with("Format error decoding Gif: ")) << text;
    EXPECT_NE(std::find(refusals.begin(), refusals.end(), "Format error decoding Gif: error 0"), refusals.end())
        << ::testing::PrintToString(refusals);
}

TEST(ImageJobDeadline, StopsTheDecoderFreesTheSlotAndSaysSo) {
    const auto png = encode_png(pattern(64, 48));
    ASSERT_TRUE(png);
    const auto jpeg = encode_jpeg(pattern(64, 48), 90);
    ASSERT_TRUE(jpeg);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"png", *png}, {"jpg", *jpeg}, {"hdr", radiance(64)}, {"bmp", bmp_file(7, 5, 8, 1, kPalette, rle_cases()[0].codes)}};
    for (const auto& [extension, bytes] : files) {
        SCOPED_TRACE(extension);
        ASSERT_TRUE(run_image_job([&] { return decode_bytes(bytes, extension); })) << "decodes in its time";
        // A job whose time is up by its first row: the decoder stops, the caller is told.
        const auto late = run_image_job([&] { return decode_bytes(bytes, extension); }, kImageQueueWait,
                                        std::chrono::milliseconds(0));
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error(), image_job_time_text(std::chrono::milliseconds(0)));
        // Both slots are free again.
        const ImageJobSlot one(std::chrono::milliseconds(0)), two(std::chrono::milliseconds(0));
        EXPECT_TRUE(one.ok());
        EXPECT_TRUE(two.ok());
    }
    EXPECT_EQ(image_job_time_text(kImageJobTime),
              "Image work stopped: the job was still running after 120 s (the file may be damaged); try again with "
              "another file");
    // Outside a job nothing stops.
    EXPECT_FALSE(image_job_stopped());
}

// Quitting stops the jobs that run then, with their text; a job started afterwards runs as usual.
TEST(ImageJobDeadline, QuittingStopsTheJobsThatRun) {
    std::promise<void> started;
    auto running = std::async(std::launch::async, [&] {
        return run_image_job([&]() -> Result<int> {
            started.set_value();
            while (!image_job_stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return fail("the decoder saw the stop");
        });
    });
    started.get_future().wait();
    stop_image_work();
    const auto stopped = within_a_minute([&] { return running.get(); });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), kImageWorkStopped);
    const auto png = encode_png(pattern(8, 8));
    ASSERT_TRUE(png);
    const auto after = run_image_job([&] { return decode_bytes(*png, "png"); });
    EXPECT_TRUE(after) << after.error();
}

// Once the program quits, a job whose command arrived after the quit began never starts: it answers
// the stop's text at once instead of holding the quit for its whole run. Run in a child process of
// its own, since the quit is for good.
TEST(ImageJobDeadlineDeathTest, AJobThatStartsAfterTheQuitIsStoppedAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            end_image_work();
            bool ran = false;
            const auto after = run_image_job([&]() -> Result<int> {
                ran = true;
                return 1;
            });
            const bool refused = !after && after.error() == kImageWorkStopped && !ran;
            std::fprintf(stderr, refused ? "refused\n" : "ran\n");
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "refused");
}

// ---- JPEGs of many scans -------------------------------------------------------------------------

constexpr std::string_view kTooManyScans =
    "Format error decoding Jpeg: the image is stored in more than 100 scans, far more than any encoder writes";

// A progressive JPEG whose DC refinement scan is repeated 10,000 times (a few hundred KB; libjpeg
// takes in every scan, a pass over all the frame's coefficients each, before its first row, for
// minutes at 9000 x 9000): refused from the scans its header reader counts, at once, by the job's
// admission, by the probe and by every decoding; its decoder refuses it by itself too (as it does
// where the scans lie past that reader's bound). The same with 95 scans in all decodes.
TEST(JpegScans, AFileOfMoreScansThanAnyEncoderWritesIsRefused) {
    const auto rgb = test_support::gradient_rgb(64, 64);
    const auto endless = test_support::jpeg_dc_refined(rgb, 64, 64, 10'000);
    const auto many = test_support::jpeg_dc_refined(rgb, 64, 64, 91);
    ASSERT_TRUE(endless && many);
    corvexa::testing::TempDir dir;
    const fs::path large = dir.path() / "large.jpg";
    write_bytes(large, test_support::jpeg_frame_saying(*endless, 9000, 9000));
    const auto sized = read_dimensions(read_bytes(large), ImageKind::Jpeg);
    ASSERT_FALSE(sized);
    EXPECT_EQ(sized.error(), kTooManyScans);
    const auto admitted = admit_image_file(ImageWork::Convert, large.string(), ImageCodec::Png);
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error(), fmt::format("Cannot decode {}: {}", large.string(), kTooManyScans));
    const auto opened = open_image(large.string());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), fmt::format("Cannot decode {}: {}", large.string(), kTooManyScans));

    const auto small = read_dimensions(*many, ImageKind::Jpeg);
    ASSERT_TRUE(small) << small.error();
    ASSERT_TRUE(decode_bytes(*many, "jpg"));
    const Result<Image> decoded = image_format(ImageKind::Jpeg).decode(*endless, *small);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), kTooManyScans);
}

// A progressive file under the limit, 50 refinement scans and then a damaged one (naming a component
// its frame does not have): decoded in time, it fails with the library's text at that scan. In a job
// whose time is up from its start, each of the JPEG decoders (the whole image, its rows handed over
// as they come, its planes of Y, Cb and Cr) stops at the library's first look between the scans it
// takes in, before the damaged one, and the job answers with its deadline's text.
TEST(JpegScans, AJobStoppedWhileItsScansAreTakenInStopsBetweenThem) {
    const auto jpeg = test_support::jpeg_dc_refined(test_support::gradient_rgb(256, 192), 256, 192, 50, true);
    ASSERT_TRUE(jpeg);
    corvexa::testing::TempDir dir;
    const fs::path path = dir.path() / "scans.jpg";
    write_bytes(path, *jpeg);
    const auto whole = [&] { return decode_bytes(*jpeg, "jpg"); };
    const auto rows = [&] {
        return open_image_rows(path.string(), [](Image& image, const RowsReady& ready) -> Result<std::string> {
            if (!ready(image.height)) return fail("no rows");
            return std::string("rows");
        });
    };
    const auto planes = [&] {
        return open_image_ycc(
            path.string(),
            [](const YccSource& ycc) -> Result<std::string> {
                std::vector<std::uint8_t> plane[3];
                YccPlanes into;
                for (int c = 0; c < 3; ++c) {
                    plane[c].resize(std::size_t(ycc.width) * ycc.height);
                    into.data[c] = plane[c].data();
                    into.stride[c] = ycc.width;
                }
                if (!ycc.fill(into)) return fail("not filled");
                return std::string("planes");
            },
            [](Image&, const RowsReady&) -> Result<std::string> { return fail("decoded through RGB"); });
    };
    const std::string damaged = "Format error decoding Jpeg: Invalid component ID 119 in SOS";
    const auto in_time = run_image_job(whole);
    ASSERT_FALSE(in_time);
    EXPECT_EQ(in_time.error(), damaged);
    const auto stopped = run_image_job(whole, kImageQueueWait, std::chrono::milliseconds(0));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), image_job_time_text(std::chrono::milliseconds(0)));
    for (const auto& [name, decode] : {std::pair{"rows", std::function<Result<std::string>()>(rows)},
                                       std::pair{"planes", std::function<Result<std::string>()>(planes)}}) {
        SCOPED_TRACE(name);
        const auto failed = run_image_job(decode);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), fmt::format("Cannot decode {}: {}", path.string(), damaged));
        const auto late = run_image_job(decode, kImageQueueWait, std::chrono::milliseconds(0));
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error(), image_job_time_text(std::chrono::milliseconds(0)));
    }
}

}  // namespace
}  // namespace corvexa::images
