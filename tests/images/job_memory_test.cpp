// The estimated peak of each kind of image job: every work and every encoder has its measured
// figure, and what the figures make of a job follows its size, its source and its quality.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "images/job_memory.h"
#include "images/encode.h"
#include "support/app_fixture.h"
#include "support/decoder_buffers.h"
#include "support/detailed_photo.h"
#include "support/test_files.h"

namespace corvexa::images {
namespace {

constexpr std::uint64_t kJobTestMiB = 1024 * 1024;

// A work or an encoder added without its figure would be admitted on a guess: each has a row.
TEST(ImageJobMemory, EveryWorkAndEveryEncoderHasItsRow) {
    for (int w = 0; w < int(ImageWork::Count); ++w) {
        SCOPED_TRACE(w);
        const auto figures = work_figures(ImageWork(w));
        ASSERT_TRUE(figures);
        EXPECT_GT(figures->fixed, 0u);
        EXPECT_GE(figures->per_file_byte, 1.0);  // every work reads the file whole
    }
    EXPECT_FALSE(work_figures(ImageWork::Count));
    for (int c = 0; c < int(ImageCodec::Count); ++c) {
        SCOPED_TRACE(c);
        // More detail is kept at a higher quality: never less memory.
        double before = 0;
        for (const int quality : {1, 50, 65, 80, 86, 92, 96, 100}) {
            const auto per_pixel = encoder_bytes_per_pixel(ImageCodec(c), quality);
            ASSERT_TRUE(per_pixel);
            EXPECT_GE(*per_pixel, before) << quality;
            EXPECT_GE(*per_pixel, 3.0) << quality;  // at least the 8-bit RGB image handed over
            before = *per_pixel;
        }
    }
    EXPECT_FALSE(encoder_bytes_per_pixel(ImageCodec::Count, 80));
    // Every format text the encoders take has its codec.
    const std::vector<std::pair<std::string, ImageCodec>> formats = {
        {"png", ImageCodec::Png}, {"jpg", ImageCodec::Jpeg}, {"jpeg", ImageCodec::Jpeg}, {"webp", ImageCodec::WebpLossy}, {"avif", ImageCodec::Avif}};
    for (const auto& [format, codec] : formats) EXPECT_EQ(codec_for_format(format, false), codec) << format;
    EXPECT_EQ(codec_for_format("webp", true), ImageCodec::WebpLossless);
    EXPECT_EQ(codec_for_format("PNG", false), std::nullopt);
}

// Lossy WebP codes a source's alpha as a lossless stream beside its colour: a PNG with alpha is
// estimated, to lossy WebP, at that stream's figure per pixel more than its opaque twin (beside its
// larger decoded image and file); to the other encoders only at those.
TEST(ImageJobMemory, LossyWebpCountsTheAlphaPlaneItCodesBesideTheColour) {
    testing::TempDir dir;
    constexpr std::uint32_t kW = 400, kH = 300;
    std::map<bool, std::string> files;
    for (const bool alpha : {false, true}) {
        Image image{kW, kH, alpha ? Layout::Rgba8 : Layout::Rgb8, {}};
        image.samples.assign(std::size_t(kW) * kH * (alpha ? 4 : 3), 0x80);
        const auto png = encode_png(image, 1);
        ASSERT_TRUE(png);
        files[alpha] = (dir.path() / (alpha ? "alpha.png" : "opaque.png")).string();
        testing::write_file(files[alpha], *png);
    }
    const double pixels = double(kW) * kH;
    for (const auto& [codec, least, most] : {std::tuple{ImageCodec::WebpLossy, 15.0, 20.0}, std::tuple{ImageCodec::Png, 1.0, 2.0},
                                             std::tuple{ImageCodec::Avif, 1.0, 2.0}}) {
        SCOPED_TRACE(int(codec));
        const auto opaque = image_job_for(ImageWork::Convert, files[false], codec, 80);
        const auto alpha = image_job_for(ImageWork::Convert, files[true], codec, 80);
        ASSERT_TRUE(opaque && alpha);
        const double more = double(estimated_peak(*alpha)) - double(estimated_peak(*opaque));
        EXPECT_GE(more / pixels, least);
        EXPECT_LE(more / pixels, most);
    }
}

// The estimate of a job grows with its pixels, its file, its quality and what its source decodes to;
// a resize is estimated at its new size.
TEST(ImageJobMemory, TheEstimateFollowsTheJob) {
    const ImageJob base{ImageWork::Convert, ImageCodec::WebpLossy, 80, 4000, 3000, 3, 10'000'000, 4000, 3000};
    const std::uint64_t at_base = estimated_peak(base);
    struct Row {
        const char* what;
        ImageJob job;
    };
    ImageJob bigger = base;
    bigger.width = bigger.output_width = 8000;
    bigger.height = bigger.output_height = 6000;
    ImageJob larger_file = base;
    larger_file.file_bytes *= 3;
    ImageJob finer = base;
    finer.quality = 95;
    ImageJob wider = base;
    wider.bytes_per_pixel = 8;  // 16-bit RGBA
    ImageJob lossless = base;
    lossless.codec = ImageCodec::WebpLossless;
    ImageJob enlarged = base;
    enlarged.work = ImageWork::Resize;
    enlarged.output_width = 6000, enlarged.output_height = 4500;
    for (const auto& row : std::vector<Row>{{"four times the pixels", bigger}, {"a larger file", larger_file},
                                            {"a higher quality", finer}, {"a 16-bit source", wider},
                                            {"lossless", lossless}, {"enlarged", enlarged}}) {
        EXPECT_GT(estimated_peak(row.job), at_base) << row.what;
    }
    EXPECT_GT(estimated_peak(bigger), 3 * at_base);
    ImageJob reduced = enlarged;
    reduced.output_width = 400, reduced.output_height = 300;
    EXPECT_LT(estimated_peak(reduced), at_base);
}

// A job on a file is sized from its header, as its admission reads it; a file whose header does not
// tell its size gives no job (it then finds its room, or its error, as it decodes).
TEST(ImageJobMemory, AJobIsSizedFromItsFilesHeader) {
    testing::TempDir dir;
    const auto photo = dir.path() / "photo.jpg";
    const auto bytes = test_support::detailed_photo_jpeg(640, 480);
    ASSERT_TRUE(bytes);
    testing::write_file(photo, *bytes);
    const auto job = image_job_for(ImageWork::Convert, photo.string(), ImageCodec::Avif, 60);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->width, 640u);
    EXPECT_EQ(job->height, 480u);
    EXPECT_EQ(job->output_width, 640u);
    EXPECT_EQ(job->output_height, 480u);
    EXPECT_EQ(job->bytes_per_pixel, 3);
    EXPECT_EQ(job->file_bytes, bytes->size());
    EXPECT_GT(estimated_peak(*job), 640u * 480 * 28);
    EXPECT_LT(estimated_peak(*job), 640u * 480 * 40 + 32 * kJobTestMiB);  // the encoder's own buffers and the file
    testing::write_file(dir.path() / "notes.jpg", "not an image");
    EXPECT_FALSE(image_job_for(ImageWork::Convert, (dir.path() / "notes.jpg").string(), ImageCodec::Png));
    EXPECT_FALSE(image_job_for(ImageWork::Convert, (dir.path() / "missing.jpg").string(), ImageCodec::Png));
    EXPECT_TRUE(admit_image_file(ImageWork::Convert, (dir.path() / "missing.jpg").string(), ImageCodec::Png));
}

// JPEG, WebP and AVIF take 8-bit RGB or RGBA: a source decoded to anything else (grey, grey with
// alpha, 16-bit) is held whole beside the copy made for them, and its job is estimated with both. An
// 8-bit RGB source is handed over as it is, and PNG takes any source as it is.
TEST(ImageJobMemory, ASourceWidenedForItsEncoderIsCountedBesideItsCopy) {
    const ImageJob grey{ImageWork::Convert, ImageCodec::Jpeg, 80, 16000, 16000, 1, 249'000, 16000, 16000, false};
    const double pixels = 16000.0 * 16000.0;
    const double jpeg = *encoder_bytes_per_pixel(ImageCodec::Jpeg, 80);
    EXPECT_GE(double(estimated_peak(grey)), pixels * (1 + jpeg));
    ImageJob rgb = grey;
    rgb.bytes_per_pixel = 3;
    rgb.rgb8_source = true;
    EXPECT_LT(double(estimated_peak(rgb)), pixels * (1 + jpeg));
    for (const ImageCodec codec : {ImageCodec::WebpLossy, ImageCodec::Avif}) {
        ImageJob widened = grey, direct = rgb;
        widened.codec = direct.codec = codec;
        EXPECT_GE(double(estimated_peak(widened)), double(estimated_peak(direct)) + pixels * 1) << int(codec);
    }
    ImageJob png = grey;
    png.codec = ImageCodec::Png;
    EXPECT_LT(double(estimated_peak(png)), pixels * (1 + *encoder_bytes_per_pixel(ImageCodec::Png, 80)));
}

// What a source's decoder makes beside its image is read from its header and counted for every
// work that decodes it: a progressive or multi-scan JPEG's coefficients (2 bytes a sample of each
// component, its blocks padded to the sampling factors), a lossless WebP's own ARGB image, a tiled
// TIFF's tile; a baseline JPEG of one scan and a lossy WebP make none. A conversion of a JPEG to JPEG
// encodes the rows as they are decoded, with the decoder's memory held beside its encoder; any other
// job holds it beside the decoded image while it decodes, and has given it back before its encoder
// peaks.
TEST(ImageJobMemory, WhatTheDecoderMakesBesideTheImageIsCountedForEveryWorkThatDecodes) {
    testing::TempDir dir;
    constexpr std::uint32_t kW = 640, kH = 480;
    const auto rgb = test_support::detailed_photo_rgb(kW, kH);
    using test_support::JpegScans;
    const auto jpeg = [&](JpegScans scans) { return test_support::jpeg_in_scans(rgb, kW, kH, scans).value_or(""); };
    Image image{kW, kH, Layout::Rgb8, {}};
    image.samples.assign(rgb.begin(), rgb.end());
    const auto lossy = encode_webp(image, 80, false);
    ASSERT_TRUE(lossy);
    constexpr std::uint64_t kBlock = 64 * 2, kLuma = (kW / 8) * (kH / 8), kHalved = (kW / 16) * (kH / 16);
    struct Row {
        const char* name;
        std::string bytes;
        std::uint64_t working;
    };
    const std::vector<Row> rows = {
        {"progressive.jpg", jpeg(JpegScans::Progressive444), 3 * kLuma * kBlock},
        {"progressive-420.jpg", jpeg(JpegScans::Progressive420), (kLuma + 2 * kHalved) * kBlock},
        {"component-scans.jpg", jpeg(JpegScans::ComponentScans), (kLuma + 2 * kHalved) * kBlock},
        {"baseline.jpg", test_support::detailed_photo_jpeg(kW, kH).value_or(""), 0},
        {"lossless.webp", test_support::lossless_webp(rgb, kW, kH).value_or(""), 4 * (std::uint64_t(kW) * kH + 17 * kW)},
        {"lossy.webp", *lossy, 0},
        {"tiled.tiff", test_support::tiled_tiff(rgb, kW, kH, 256, 256), 2 * 256 * 256 * 3},
    };
    const std::vector<std::pair<ImageWork, std::optional<ImageCodec>>> works = {
        {ImageWork::Thumbnail, std::nullopt},       {ImageWork::Convert, ImageCodec::Png},
        {ImageWork::Convert, ImageCodec::Jpeg},     {ImageWork::Convert, ImageCodec::WebpLossy},
        {ImageWork::Convert, ImageCodec::Avif},     {ImageWork::Resize, ImageCodec::Jpeg},
        {ImageWork::Compress, ImageCodec::Jpeg},    {ImageWork::StripMetadata, std::nullopt},
        {ImageWork::Palette, std::nullopt},         {ImageWork::Qr, std::nullopt},
        {ImageWork::Icons, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.bytes.empty());
        const auto path = dir.path() / row.name;
        testing::write_file(path, row.bytes);
        for (const auto& [work, codec] : works) {
            SCOPED_TRACE(fmt::format("work {} codec {}", int(work), codec ? int(*codec) : -1));
            const auto job = image_job_for(work, path.string(), codec, 80);
            ASSERT_TRUE(job);
            EXPECT_EQ(job->decoder_working_bytes, row.working);
            ImageJob without = *job;
            without.decoder_working_bytes = 0;
            const double decoding = double(work_figures(work)->fixed) + double(job->file_bytes) +
                                    double(kW) * kH * job->bytes_per_pixel + double(row.working);
            EXPECT_GE(double(estimated_peak(*job)), decoding);
            // Only the JPEG encoder works while a JPEG or PNG source is still decoded; any other
            // encoder, and any source decoded whole, peaks once the decoder's memory is gone.
            const bool streamed = std::string_view(row.name).ends_with(".jpg");
            const bool beside_encoder = work == ImageWork::Convert && codec == ImageCodec::Jpeg && streamed;
            EXPECT_EQ(job->rows_while_decoding, streamed);
            if (beside_encoder) {
                EXPECT_GE(double(estimated_peak(*job)), double(estimated_peak(without)) + double(row.working));
            } else {
                const double decoding_phase = double(work_figures(work)->fixed) +
                                              work_figures(work)->per_file_byte * double(job->file_bytes) +
                                              double(kW) * kH * job->bytes_per_pixel + 1.04 * double(row.working);
                EXPECT_LE(double(estimated_peak(*job)), std::max(double(estimated_peak(without)), decoding_phase) + 1);
            }
        }
    }
}

// A job peaks in its largest phase: what the decoder makes beside the image is added to the
// encoder's peak only where the two work at once (a JPEG or PNG source handing its rows to the JPEG
// encoder as they are decoded); elsewhere the decoder has given it back (libjpeg frees a progressive
// file's coefficients with its last row) before the encoder takes its own memory, and the job takes
// the larger of the two phases. Before, every conversion to WebP or AVIF added them up: a 9600x7200
// progressive photo to WebP was refused under a 1.5 GiB limit that its baseline twin converts in.
TEST(ImageJobMemory, EachPhaseIsCountedAtItsOwnPeak) {
    constexpr std::uint32_t kW = 9600, kH = 7200;
    const double pixels = double(kW) * kH;
    // Its coefficients, 4:2:0 and 4:4:4, as the JPEG size reader counts them.
    constexpr std::uint64_t kLuma = (kW / 8) * (kH / 8);
    const std::uint64_t coefficients420 = (kLuma + 2 * kLuma / 4) * 128, coefficients444 = 3 * kLuma * 128;
    const auto job = [&](ImageWork work, ImageCodec codec, std::uint64_t working, bool streamed) {
        ImageJob j{work, codec, 90, kW, kH, 3, 26'300'000, kW, kH, true, working};
        j.rows_while_decoding = streamed;
        return j;
    };
    struct Row {
        const char* what;
        ImageWork work;
        ImageCodec codec;
        bool streamed;
        bool overlap;  // the decoder's memory beside the encoder's peak
    };
    const std::vector<Row> rows = {
        {"a JPEG to JPEG: encoded as it is decoded", ImageWork::Convert, ImageCodec::Jpeg, true, true},
        {"a source decoded whole to JPEG", ImageWork::Convert, ImageCodec::Jpeg, false, false},
        {"to lossy WebP: encoded once every row is in", ImageWork::Convert, ImageCodec::WebpLossy, true, false},
        {"to lossless WebP", ImageWork::Convert, ImageCodec::WebpLossless, true, false},
        {"to AVIF", ImageWork::Convert, ImageCodec::Avif, true, false},
        {"to PNG: decoded whole first", ImageWork::Convert, ImageCodec::Png, true, false},
        {"resized to JPEG: decoded whole first", ImageWork::Resize, ImageCodec::Jpeg, true, false},
        {"compressed", ImageWork::Compress, ImageCodec::Jpeg, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const std::uint64_t working : {coefficients420, coefficients444}) {
            const ImageJob with = job(row.work, row.codec, working, row.streamed);
            const ImageJob without = job(row.work, row.codec, 0, row.streamed);
            const double decoding = double(work_figures(row.work)->fixed) + 26'300'000.0 + pixels * 3 + 1.04 * double(working);
            const auto peak = double(estimated_peak(with));
            EXPECT_GE(peak, decoding);
            if (row.overlap) {
                EXPECT_GE(peak, double(estimated_peak(without)) + double(working));
            } else {
                EXPECT_NEAR(peak, std::max(double(estimated_peak(without)), decoding), 2.0);
            }
        }
    }
    // A resize lets the source go before it encodes the scaled image: a halving peaks in its
    // decoding or its resampling (the file still held), not with the encoder's memory on top of the
    // source (before, its estimate was twice its peak). An enlargement peaks in its encoding, without
    // the source.
    for (const ImageCodec codec : {ImageCodec::WebpLossy, ImageCodec::Avif, ImageCodec::Png}) {
        SCOPED_TRACE(int(codec));
        ImageJob halved = job(ImageWork::Resize, codec, 0, true);
        halved.output_width = kW / 2, halved.output_height = kH / 2;
        const double resampling = double(work_figures(ImageWork::Resize)->fixed) + 26'300'000.0 +
                                  work_figures(ImageWork::Resize)->per_source_byte * pixels * 3 + pixels / 4 * 3;
        const double decoding = double(work_figures(ImageWork::Resize)->fixed) + 26'300'000.0 + pixels * 3;
        const double encoding = pixels / 4 * *encoder_bytes_per_pixel(codec, 90);
        EXPECT_LE(double(estimated_peak(halved)), std::max({resampling, decoding, encoding + 32 * kJobTestMiB}));
        EXPECT_GE(double(estimated_peak(halved)), std::max({resampling, decoding, encoding}));
        ImageJob enlarged = halved;
        enlarged.output_width = kW * 3 / 2, enlarged.output_height = kH * 3 / 2;
        EXPECT_LT(double(estimated_peak(enlarged)), pixels * 9 / 4 * *encoder_bytes_per_pixel(codec, 90) + pixels * 3);
    }
}

}  // namespace
}  // namespace corvexa::images
