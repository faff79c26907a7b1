#include "images/operations.h"

#include <array>
#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <avif/avif.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <fmt/format.h>

#include "common/base64.h"
#include "image_test_support.h"
#include "images/codecs.h"
#include "images/encode.h"
#include "images/exif.h"
#include "images/files.h"
#include "support/app_fixture.h"

namespace corvexa::images {
namespace {

using corvexa::testing::TempDir;
using namespace test;

// A PNG of the given size and layout written into `dir`.
fs::path png_file(const fs::path& dir, const std::string& name, std::uint32_t w, std::uint32_t h,
                  Layout layout = Layout::Rgb8) {
    auto png = encode_png(pattern(w, h, layout));
    write_bytes(dir / name, *png);
    return dir / name;
}

Image decoded(const std::string& path) {
    auto image = open_image(path);
    EXPECT_TRUE(image) << image.error();
    return image ? *image : Image{};
}

TEST(OutputNames, FirstFreeNameAndExclusiveClaims) {
    TempDir dir;
    const std::string d = dir.path().string();
    EXPECT_EQ(unique_output_path(d, "photo-clean", "jpg"), d + "/photo-clean.jpg");
    write_bytes(dir.path() / "photo-clean.jpg", "x");
    write_bytes(dir.path() / "photo-clean-1.jpg", "x");
    EXPECT_EQ(unique_output_path(d, "photo-clean", "jpg"), d + "/photo-clean-2.jpg");
    fs::create_directory(dir.path() / "folder.png");
    EXPECT_EQ(unique_output_path(d, "folder", "png"), d + "/folder-1.png");
    EXPECT_EQ(unique_output_path("", "a", "png"), "a.png");
    EXPECT_EQ(unique_output_path(d + "/", "a", "png"), d + "/a.png");

    // Claimed names are never shared, however many writers race for them.
    std::vector<std::future<Result<std::string>>> writers;
    for (int i = 0; i < 8; ++i) {
        writers.push_back(std::async(std::launch::async, [&, i] {
            return write_new_output(d, "race", "bin", std::string(1000 + i, char('a' + i)));
        }));
    }
    std::set<std::string> paths;
    for (auto& writer : writers) {
        auto path = writer.get();
        ASSERT_TRUE(path) << path.error();
        paths.insert(*path);
        EXPECT_EQ(read_bytes(*path).size() >= 1000, true);
    }
    EXPECT_EQ(paths.size(), 8u);
    for (const auto& path : paths) {
        const std::string bytes = read_bytes(path);
        EXPECT_EQ(bytes, std::string(bytes.size(), bytes[0]));  // each file holds one writer's bytes whole
    }
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".corvexa-image-"), std::string::npos);
    }
}

TEST(OutputNames, StemsComeFromTheFileNameOnly) {
    EXPECT_EQ(source_stem("/a/b/photo.final.jpeg"), "photo.final");
    EXPECT_EQ(source_stem("/a/.."), "image");
    EXPECT_EQ(source_stem("/"), "image");
    EXPECT_EQ(output_folder("/a/b/photo.png", std::nullopt), "/a/b");
    EXPECT_EQ(output_folder("photo.png", std::nullopt), ".");
    EXPECT_EQ(output_folder("/a/photo.png", std::string("/out")), "/out");
}

template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string() : result.error();
}

// A source past 512 MiB is refused by every call that reads it whole, before any of it is read.
// The file is sparse, so it takes no disk space.
TEST(SourceCap, FilesPastTheCapAreRefusedByEveryReader) {
    TempDir dir;
    const fs::path big = dir.path() / "big.png";
    write_bytes(big, "");
    fs::resize_file(big, kSourceFileCap + 1);
    const std::string path = big.string();
    const std::string too_large = "File too large: 536870913 bytes (the limit is 536870912 bytes)";
    const std::vector<std::pair<const char*, std::string>> outcomes = {
        {"open", error_of(open_image(path))},
        {"probe", error_of(probe_image(path))},
        {"exif", error_of(read_exif(path))},
        {"strip", error_of(strip_metadata(path, std::nullopt))},
        {"compress", error_of(compress_image({path, std::nullopt, 80, 2}))},
        {"convert", error_of(convert_image({path, std::nullopt, "webp", 80, false}))},
        {"thumbnail", error_of(make_thumbnail(path, 64))},
    };
    for (const auto& [call, error] : outcomes) {
        SCOPED_TRACE(call);
        EXPECT_NE(error.find(too_large), std::string::npos) << error;
    }
    EXPECT_EQ(entries_in(dir.path()), 1u);

    // The limit itself is inclusive.
    const fs::path small = dir.path() / "ten";
    write_bytes(small, "0123456789");
    EXPECT_EQ(read_file(small.string(), 10).value_or(""), "0123456789");
    EXPECT_EQ(error_of(read_file(small.string(), 9)), "File too large: 10 bytes (the limit is 9 bytes)");
}

TEST(Probe, ReportsKindSizeAndFileName) {
    TempDir dir;
    fs::copy_file(fixture("grey.jpg"), dir.path() / "photo.png");
    auto info = probe_image((dir.path() / "photo.png").string());
    ASSERT_TRUE(info) << info.error();
    nlohmann::ordered_json json = *info;
    EXPECT_EQ(json.dump(), fmt::format(R"({{"path":"{}","file_name":"photo.png","format":"jpeg","width":24,"height":16,"size_bytes":{}}})",
                                       (dir.path() / "photo.png").string(), fs::file_size(fixture("grey.jpg"))));
    EXPECT_EQ(probe_image((dir.path() / "none.png").string()).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(probe_image(dir.path().string()).error(), "Is a directory (os error 21)");
    write_bytes(dir.path() / "blob", "hello");
    EXPECT_EQ(probe_image((dir.path() / "blob").string()).error(), "The image format could not be determined");
}

TEST(Thumbnail, SizesAndLayouts) {
    TempDir dir;
    struct Case {
        std::uint32_t w, h, max;
        std::uint32_t tw, th;
        Layout layout;
    };
    const std::vector<Case> cases = {
        {400, 300, 96, 96, 72, Layout::Rgb8},  {300, 400, 96, 72, 96, Layout::Rgb8},
        {10, 5, 96, 96, 48, Layout::Rgb8},     {1000, 10, 96, 96, 1, Layout::Rgb8},
        {10, 5, 0, 1, 1, Layout::Rgb8},        {40, 40, 16, 16, 16, Layout::Rgb16},
        {40, 40, 16, 16, 16, Layout::GreyA8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{} into {}", c.w, c.h, c.max));
        const auto path = png_file(dir.path(), "t.png", c.w, c.h, c.layout);
        auto uri = make_thumbnail(path.string(), c.max);
        ASSERT_TRUE(uri) << uri.error();
        const std::string prefix = "data:image/png;base64,";
        ASSERT_EQ(uri->substr(0, prefix.size()), prefix);
        auto png = common::base64_decode(uri->substr(prefix.size()));
        ASSERT_TRUE(png);
        auto thumb = decode_bytes(*png, "");
        ASSERT_TRUE(thumb);
        EXPECT_EQ(thumb->width, c.tw);
        EXPECT_EQ(thumb->height, c.th);
        EXPECT_EQ(thumb->layout, c.layout);
    }
    const auto small = png_file(dir.path(), "s.png", 2, 2);
    EXPECT_EQ(make_thumbnail(small.string(), 4000000000u).error(), "Output image too large: 4000000000x4000000000");
}

// How a written TIFF stores its samples: in strips or 16 x 16 tiles, interleaved or one plane per
// sample, and the orientation it names (the samples are written as given whatever it says).
struct TiffShape {
    bool tiled = false;
    bool planar = false;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    std::uint32_t rows_per_strip = 2;
};

// A TIFF of unsigned samples, written with libtiff from an image of that layout.
fs::path tiff_file(const fs::path& dir, const std::string& name, const Image& image, const TiffShape& shape = {}) {
    const fs::path path = dir / name;
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    const int n = channels(image.layout);
    const bool grey = n <= 2;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, n);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bytes_per_sample(image.layout) * 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, shape.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, shape.orientation);
    constexpr std::uint32_t kTile = 16;
    if (shape.tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, kTile);
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, shape.rows_per_strip);
    }
    if (has_alpha(image.layout)) {
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    const std::size_t sample = std::size_t(bytes_per_sample(image.layout));
    const std::size_t pixel = sample * std::size_t(n);
    const std::size_t unit = shape.planar ? sample : pixel;  // bytes of one stored pixel
    // Stored pixel (x, y) of plane s (all samples when interleaved), or zeros outside the image.
    auto copy_pixel = [&](std::uint8_t* to, std::uint32_t x, std::uint32_t y, int s) {
        if (x >= image.width || y >= image.height) return;
        const std::uint8_t* from = image.samples.data() + y * image.row_bytes() + x * pixel;
        std::memcpy(to, shape.planar ? from + std::size_t(s) * sample : from, unit);
    };
    for (int s = 0; s < (shape.planar ? n : 1); ++s) {
        if (shape.tiled) {
            std::vector<std::uint8_t> tile(kTile * kTile * unit);
            for (std::uint32_t ty = 0; ty < image.height; ty += kTile) {
                for (std::uint32_t tx = 0; tx < image.width; tx += kTile) {
                    std::fill(tile.begin(), tile.end(), 0);
                    for (std::uint32_t y = 0; y < kTile; ++y) {
                        for (std::uint32_t x = 0; x < kTile; ++x) copy_pixel(&tile[(y * kTile + x) * unit], tx + x, ty + y, s);
                    }
                    TIFFWriteTile(tiff, tile.data(), tx, ty, 0, std::uint16_t(s));
                }
            }
            continue;
        }
        std::vector<std::uint8_t> row(image.width * unit);
        for (std::uint32_t y = 0; y < image.height; ++y) {
            if (shape.planar) {
                for (std::uint32_t x = 0; x < image.width; ++x) copy_pixel(&row[x * unit], x, y, s);
            } else {
                std::memcpy(row.data(), image.samples.data() + y * image.row_bytes(), row.size());
            }
            TIFFWriteScanline(tiff, row.data(), y, std::uint16_t(s));
        }
    }
    TIFFClose(tiff);
    return path;
}

// Nothing is converted on decoding: a TIFF keeps its channels and depth, through probe and
// conversion to PNG; the WebP encoder is handed what it takes, 8-bit RGB.
TEST(Convert, TiffKeepsItsLayout) {
    TempDir dir;
    for (const Layout layout : {Layout::Grey8, Layout::GreyA8, Layout::Rgb8, Layout::Rgba8, Layout::Grey16,
                                Layout::GreyA16, Layout::Rgb16, Layout::Rgba16}) {
        const Image source = pattern(7, 5, layout);
        const auto path = tiff_file(dir.path(), fmt::format("t{}.tiff", int(layout)), source);
        const Image back = decoded(path.string());
        EXPECT_EQ(back.layout, layout) << path;
        EXPECT_EQ(back.samples, source.samples) << path;
        auto info = probe_image(path.string());
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->format, "tiff");
        EXPECT_EQ(info->width, 7u);
        auto png = convert_image({path.string(), std::nullopt, "png", 80, false});
        ASSERT_TRUE(png) << png.error();
        const Image converted = decoded(png->output_path);
        EXPECT_EQ(converted.layout, layout) << png->output_path;
        EXPECT_EQ(converted.samples, source.samples) << png->output_path;
    }
    for (const Layout layout : {Layout::Grey8, Layout::Rgb16}) {
        const auto path = tiff_file(dir.path(), fmt::format("w{}.tiff", int(layout)), pattern(4, 4, layout));
        auto webp = convert_image({path.string(), std::nullopt, "webp", 80, true});
        ASSERT_TRUE(webp) << webp.error();
        EXPECT_EQ(decoded(webp->output_path).samples, to_rgb8(decoded(path.string())).samples);
    }
}

// Tiles and sample planes are read as they are: the decoded image has the file's own layout and
// samples, and so has a PNG converted from it.
TEST(Convert, TiffTilesAndPlanesKeepTheirLayout) {
    TempDir dir;
    const std::vector<std::pair<const char*, TiffShape>> shapes = {
        {"tiled", {.tiled = true}}, {"planar", {.planar = true}}, {"tiled planar", {.tiled = true, .planar = true}}};
    for (const Layout layout : {Layout::Grey8, Layout::GreyA8, Layout::Rgb8, Layout::Rgba8, Layout::Grey16,
                                Layout::GreyA16, Layout::Rgb16, Layout::Rgba16}) {
        for (const auto& [name, shape] : shapes) {
            SCOPED_TRACE(fmt::format("{} layout {}", name, int(layout)));
            const Image source = pattern(37, 21, layout);  // tiles cut at both edges
            const auto path = tiff_file(dir.path(), fmt::format("{}-{}.tiff", name, int(layout)), source, shape);
            const Image back = decoded(path.string());
            EXPECT_EQ(back.layout, layout);
            EXPECT_EQ(back.width, 37u);
            EXPECT_EQ(back.samples, source.samples);
            auto png = convert_image({path.string(), std::nullopt, "png", 80, false});
            ASSERT_TRUE(png) << png.error();
            EXPECT_EQ(decoded(png->output_path).layout, layout);
        }
    }
    const auto grey = tiff_file(dir.path(), "grey-tiled.tiff", pattern(20, 20, Layout::Grey8), {.tiled = true});
    auto webp = convert_image({grey.string(), std::nullopt, "webp", 80, true});
    ASSERT_TRUE(webp) << webp.error();
    EXPECT_EQ(decoded(webp->output_path).samples, to_rgb8(decoded(grey.string())).samples);
}

// An image taller than libpng's own limit of a million rows (PNG's is 2^31 - 1): a grey TIFF of
// 16 x 1,048,576 converts to a PNG of that size, which reads back as it was written.
TEST(Convert, AnImageTallerThanAMillionRowsIsWrittenAsPng) {
    TempDir dir;
    constexpr std::uint32_t kTall = 1u << 20;
    Image tall = make_image(16, kTall, Layout::Grey8).value();
    for (std::size_t i = 0; i < tall.samples.size(); ++i) tall.samples[i] = std::uint8_t(i / 16 * 7 + i % 16);
    const auto path = tiff_file(dir.path(), "tall.tiff", tall, {.rows_per_strip = 65536});
    auto png = convert_image({path.string(), std::nullopt, "png", 80, false});
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->width, 16u);
    EXPECT_EQ(png->height, kTall);
    const Image back = decoded(png->output_path);
    EXPECT_EQ(back.height, kTall);
    EXPECT_EQ(back.layout, Layout::Grey8);
    EXPECT_TRUE(back.samples == tall.samples);
}

// The orientation a TIFF names is applied after decoding, in the file's own layout; the probe
// reports the sides as they are seen.
TEST(Convert, TiffOrientationIsApplied) {
    TempDir dir;
    Image stored{3, 2, Layout::Grey8, {1, 2, 3, 4, 5, 6}};
    struct Case {
        std::uint16_t orientation;
        std::uint32_t width, height;
        std::vector<std::uint8_t> seen;
    };
    const std::vector<Case> cases = {
        {ORIENTATION_TOPLEFT, 3, 2, {1, 2, 3, 4, 5, 6}},  {ORIENTATION_TOPRIGHT, 3, 2, {3, 2, 1, 6, 5, 4}},
        {ORIENTATION_BOTRIGHT, 3, 2, {6, 5, 4, 3, 2, 1}}, {ORIENTATION_BOTLEFT, 3, 2, {4, 5, 6, 1, 2, 3}},
        {ORIENTATION_LEFTTOP, 2, 3, {1, 4, 2, 5, 3, 6}},  {ORIENTATION_RIGHTTOP, 2, 3, {4, 1, 5, 2, 6, 3}},
        {ORIENTATION_RIGHTBOT, 2, 3, {6, 3, 5, 2, 4, 1}}, {ORIENTATION_LEFTBOT, 2, 3, {3, 6, 2, 5, 1, 4}},
    };
    for (const auto& c : cases) {
        for (const bool tiled : {false, true}) {
            SCOPED_TRACE(fmt::format("orientation {} tiled {}", c.orientation, tiled));
            const auto path = tiff_file(dir.path(), fmt::format("o{}-{}.tiff", c.orientation, tiled), stored,
                                        {.tiled = tiled, .orientation = c.orientation});
            const Image back = decoded(path.string());
            EXPECT_EQ(back.layout, Layout::Grey8);
            EXPECT_EQ(back.width, c.width);
            EXPECT_EQ(back.height, c.height);
            EXPECT_EQ(std::vector<std::uint8_t>(back.samples.begin(), back.samples.end()), c.seen);
            auto info = probe_image(path.string());
            ASSERT_TRUE(info) << info.error();
            EXPECT_EQ(info->width, c.width);
            EXPECT_EQ(info->height, c.height);
        }
    }
    // A 16-bit RGB picture keeps its depth when it is turned.
    const Image wide = pattern(5, 3, Layout::Rgb16);
    const Image turned = decoded(tiff_file(dir.path(), "wide.tiff", wide, {.orientation = ORIENTATION_BOTRIGHT}).string());
    EXPECT_EQ(turned.layout, Layout::Rgb16);
    ASSERT_EQ(turned.samples.size(), wide.samples.size());
    EXPECT_TRUE(std::equal(turned.samples.begin(), turned.samples.begin() + 6, wide.samples.end() - 6));
}

// Files that ImageMagick writes: tiled and planar ones read in their own layout, like the same
// picture in strips; palettes and CMYK still come out as 8-bit RGBA.
TEST(Convert, TiffLayoutsWrittenByImageMagick) {
    TempDir dir;
    struct Case {
        std::vector<std::string> make;  // ImageMagick's arguments before the output file
        std::vector<std::string> plain; // the same picture in interleaved strips, if compared
        Layout layout;
    };
    const std::vector<std::string> gradient = {"-size", "64x48", "gradient:black-white", "-depth", "16"};
    auto and_then = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
        args.insert(args.end(), more);
        return args;
    };
    const std::vector<Case> cases = {
        {and_then(gradient, {"-define", "tiff:tile-geometry=16x16"}), gradient, Layout::Grey16},
        {{"rose:", "-define", "tiff:tile-geometry=16x16"}, {"rose:"}, Layout::Rgb8},
        {{"rose:", "-interlace", "plane"}, {"rose:"}, Layout::Rgb8},
        {{"rose:", "-alpha", "set", "-depth", "16", "-interlace", "plane", "-define", "tiff:tile-geometry=32x32"},
         {"rose:", "-alpha", "set", "-depth", "16"}, Layout::Rgba16},
        {{"rose:", "-type", "Palette"}, {}, Layout::Rgba8},
        {{"rose:", "-colorspace", "CMYK", "-define", "tiff:tile-geometry=16x16"}, {}, Layout::Rgba8},
    };
    // ImageMagick writes `args` to the file `path`; what it wrote is decoded.
    auto made = [&](std::vector<std::string> args, const std::string& path) {
        args.insert(args.begin(), "convert");
        args.push_back(path);
        run_tool(args);
        EXPECT_TRUE(fs::exists(path)) << "ImageMagick wrote nothing";
        return decoded(path);
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = (dir.path() / fmt::format("magick-{}.tif", n++)).string();
        SCOPED_TRACE(path + ": " + c.make.front() + " " + c.make[1]);
        const Image back = made(c.make, path);
        EXPECT_EQ(back.layout, c.layout);
        if (c.plain.empty()) continue;
        const Image reference = made(c.plain, path + ".plain.tif");
        EXPECT_EQ(reference.layout, c.layout);
        EXPECT_EQ(back.width, reference.width);
        EXPECT_EQ(back.samples, reference.samples);
    }
}

TEST(Convert, FormatsNamesAndQuality) {
    TempDir dir;
    const auto source = png_file(dir.path(), "a.png", 30, 20, Layout::Rgba8);
    const auto grey = png_file(dir.path(), "g.png", 8, 8, Layout::Grey8);
    auto convert = [&](const fs::path& input, std::string format, int quality = 80, bool lossless = false,
                       std::optional<std::string> out = std::nullopt) {
        return convert_image({input.string(), out, std::move(format), std::uint8_t(quality), lossless});
    };
    auto png = convert(source, "png");
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->output_path, (dir.path() / "a-1.png").string());
    EXPECT_EQ(convert(source, "png")->output_path, (dir.path() / "a-2.png").string());
    EXPECT_EQ(decoded(png->output_path).samples, decoded(source.string()).samples);
    EXPECT_EQ(png->bytes_before, fs::file_size(source));
    EXPECT_EQ(png->bytes_after, fs::file_size(png->output_path));
    EXPECT_EQ(png->width, 30u);

    for (const char* format : {"jpg", "jpeg"}) {
        auto jpg = convert(source, format);
        ASSERT_TRUE(jpg) << jpg.error();
        EXPECT_EQ(fs::path(jpg->output_path).extension(), ".jpg");
        EXPECT_EQ(decoded(jpg->output_path).layout, Layout::Rgb8);
        // Progressive: a start-of-frame marker of the progressive kind.
        EXPECT_NE(read_bytes(jpg->output_path).find("\xff\xc2"), std::string::npos);
    }
    const auto opaque = png_file(dir.path(), "o.png", 30, 20, Layout::Rgb8);
    auto webp = convert(opaque, "webp", 80, true);
    ASSERT_TRUE(webp) << webp.error();
    EXPECT_EQ(decoded(webp->output_path).samples, decoded(opaque.string()).samples);  // lossless keeps pixels
    auto avif = convert(source, "avif", 60);
    ASSERT_TRUE(avif) << avif.error();
    EXPECT_EQ(kind_from_signature(read_bytes(avif->output_path).substr(0, 16)), ImageKind::Avif);

    EXPECT_EQ(convert(source, "PNG").error(), "Unsupported output format: PNG");
    EXPECT_EQ(convert(source, "Jpg").error(), "Unsupported output format: Jpg");
    EXPECT_TRUE(convert(grey, "webp"));
    EXPECT_TRUE(convert(grey, "avif"));
    EXPECT_TRUE(convert(grey, "jpg"));

    // Quality is clamped: 0 encodes as 1 and 250 as 100.
    auto q0 = convert(source, "jpg", 0), q1 = convert(source, "jpg", 1);
    auto q250 = convert(source, "jpg", 250), q100 = convert(source, "jpg", 100);
    EXPECT_EQ(read_bytes(q0->output_path), read_bytes(q1->output_path));
    EXPECT_EQ(read_bytes(q250->output_path), read_bytes(q100->output_path));

    auto nested = convert(source, "png", 80, false, (dir.path() / "x" / "y").string());
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_EQ(nested->output_path, (dir.path() / "x" / "y" / "a.png").string());

    EXPECT_EQ(convert(dir.path() / "missing.png", "png").error(), "No such file or directory (os error 2)");
}

// An RGB image with fine noise over a gradient, which the encoders cannot make much of.
Image noisy(std::uint32_t w, std::uint32_t h, Layout layout = Layout::Rgb8) {
    Image image = pattern(w, h, layout);
    std::uint32_t state = 2463534242u;
    for (auto& sample : image.samples) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        sample = std::uint8_t(sample / 2 + state % 64);
    }
    return image;
}

// Lossy WebP as an ARGB picture imported from the rows would give it: the YUV planes the encoder
// imports straight from the rows must be the ones it would convert that picture to.
std::string webp_through_argb(const Image& image, int quality) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.quality = float(quality);
    config.alpha_compression = 1;
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = 1;
    picture.width = int(image.width);
    picture.height = int(image.height);
    const int stride = int(image.row_bytes());
    if (image.layout == Layout::Rgba8) WebPPictureImportRGBA(&picture, image.samples.data(), stride);
    else WebPPictureImportRGB(&picture, image.samples.data(), stride);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    EXPECT_TRUE(WebPEncode(&config, &picture));
    WebPPictureFree(&picture);
    std::string out(reinterpret_cast<const char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    return out;
}

// An encoder handed the image gives its samples back early (JPEG page by page as it compresses,
// hence an image of several MiB) and writes the same bytes as from an image it only reads.
TEST(Convert, AnImageHandedToTheEncoderGivesTheSameBytes) {
    struct Case {
        std::string what;
        Image image;
        std::function<Result<std::string>(const Image&)> read;
        std::function<Result<std::string>(Image&&)> handed;
    };
    const std::vector<Case> cases = {
        {"jpeg", noisy(1400, 1000), [](const Image& i) { return encode_jpeg(i, 80); },
         [](Image&& i) { return encode_jpeg(std::move(i), 80); }},
        {"jpeg from grey", noisy(300, 200, Layout::Grey8), [](const Image& i) { return encode_jpeg(i, 80); },
         [](Image&& i) { return encode_jpeg(std::move(i), 80); }},
        {"webp", noisy(301, 203), [](const Image& i) { return encode_webp(i, 80, false); },
         [](Image&& i) { return encode_webp(std::move(i), 80, false); }},
        {"webp rgba", noisy(300, 200, Layout::Rgba8), [](const Image& i) { return encode_webp(i, 70, false); },
         [](Image&& i) { return encode_webp(std::move(i), 70, false); }},
        {"webp lossless", noisy(120, 90), [](const Image& i) { return encode_webp(i, 80, true); },
         [](Image&& i) { return encode_webp(std::move(i), 80, true); }},
        {"avif", noisy(96, 64), [](const Image& i) { return encode_avif(i, 60); },
         [](Image&& i) { return encode_avif(std::move(i), 60); }},
        {"avif from 16-bit", noisy(64, 48, Layout::Rgb16), [](const Image& i) { return encode_avif(i, 60); },
         [](Image&& i) { return encode_avif(std::move(i), 60); }},
        {"image as webp", noisy(64, 48), [](const Image& i) { return encode_image(i, "webp", 80, false)->bytes; },
         [](Image&& i) { return encode_image(std::move(i), "webp", 80, false)->bytes; }},
    };
    for (const auto& c : cases) {
        const auto read = c.read(c.image);
        ASSERT_TRUE(read) << c.what << ": " << read.error();
        Image copy = c.image;
        const auto handed = c.handed(std::move(copy));
        ASSERT_TRUE(handed) << c.what << ": " << handed.error();
        EXPECT_EQ(*handed, *read) << c.what;
        EXPECT_TRUE(copy.samples.empty()) << c.what;
        EXPECT_EQ(copy.width, c.image.width) << c.what;
        if (c.what.starts_with("webp") && c.what != "webp lossless") {
            EXPECT_EQ(*read, webp_through_argb(c.image, c.what == "webp" ? 80 : 70)) << c.what;
        }
    }
}

// Converts `source` into `out` to each of `formats` ("webp lossless" for lossless WebP) and expects
// what encoding its whole decoding gives: the same bytes, or the same failure. Answers how many files
// it wrote.
std::size_t converted_as_decoded_first(const fs::path& source, const std::string& out, const std::vector<std::string>& formats) {
    auto image = open_image(source.string());
    EXPECT_TRUE(image) << image.error();
    if (!image) return 0;
    std::size_t written = 0;
    for (const auto& name : formats) {
        const bool lossless = name == "webp lossless";
        const std::string format = lossless ? "webp" : name;
        const auto expected = encode_image(*image, format, 80, lossless);
        auto converted = convert_image({source.string(), out, format, 80, lossless});
        EXPECT_EQ(bool(converted), bool(expected)) << source << " " << name;
        if (!expected || !converted) {
            if (!expected && !converted) {
                EXPECT_EQ(converted.error(), expected.error());
            }
            continue;
        }
        ++written;
        EXPECT_EQ(read_bytes(converted->output_path), expected->bytes) << source << " " << name;
        EXPECT_EQ(converted->width, image->width);
        EXPECT_EQ(converted->height, image->height);
    }
    return written;
}

// A JPEG converted to JPEG or WebP is encoded while it is still being decoded: the same bytes as
// decoding it whole first, for RGB (of an odd size, so that the last band of rows is short and odd)
// and grey files, and the decoder's failure, even when it comes from the decoding thread part way
// through the file, with the text the whole decoding gives.
TEST(Convert, JpegConvertedWhileDecodingGivesWhatDecodingFirstGives) {
    TempDir dir;
    const auto jpeg_file = [&](const std::string& name, const Image& image) {
        write_bytes(dir.path() / name, *encode_jpeg(image, 95));
        return dir.path() / name;
    };
    const auto rgb = jpeg_file("rgb.jpg", noisy(801, 601));
    const auto grey = fixture("grey.jpg");  // one component, as the encoder never writes
    // A progressive file (every file the encoder writes is one) whose second Huffman table segment,
    // after the first scan, names a table that does not exist: the header reads, the decoding fails.
    std::string bad_bytes = read_bytes(jpeg_file("bad.jpg", noisy(64, 64)));
    const auto scan = bad_bytes.find("\xff\xda");
    const auto table = bad_bytes.find("\xff\xc4", scan);
    ASSERT_NE(table, std::string::npos);
    bad_bytes[table + 4] = '\x0f';
    write_bytes(dir.path() / "bad.jpg", bad_bytes);
    const auto bad = dir.path() / "bad.jpg";
    const std::string out = (dir.path() / "out").string();
    std::size_t written = 0;
    for (const auto& source : {rgb, grey}) written += converted_as_decoded_first(source, out, {"jpg", "webp", "webp lossless"});
    EXPECT_EQ(written, 6u);
    const auto whole = open_image(bad.string());
    ASSERT_FALSE(whole);
    EXPECT_NE(whole.error().find("Bogus DHT index 15"), std::string::npos) << whole.error();
    for (const char* format : {"jpeg", "webp"}) {
        EXPECT_EQ(convert_image({bad.string(), out, format, 80, false}).error(), whole.error()) << format;
    }
    EXPECT_EQ(entries_in(out), written);
}

// A PNG that stores its rows in order, converted to JPEG, WebP or AVIF, is encoded while it is
// still being decoded: the same bytes as decoding it whole first, for RGB of an odd size, RGBA,
// 16-bit, palette with transparency, grey with alpha and interlaced files (which are decoded whole),
// and the decoder's failure, part way through the file on the decoding thread (a damaged last data
// chunk) or at its end (a file cut short), with the text the whole decoding gives.
TEST(Convert, PngConvertedWhileDecodingGivesWhatDecodingFirstGives) {
    TempDir dir;
    const auto png_of = [&](const std::string& name, const Image& image) {
        write_bytes(dir.path() / name, *encode_png(image));
        return dir.path() / name;
    };
    const std::vector<fs::path> sources = {png_of("rgb.png", noisy(801, 601)), png_of("rgba.png", noisy(300, 203, Layout::Rgba8)),
                                           fixture("rgb16.png"), fixture("palette-trns.png"), fixture("grey-alpha.png"),
                                           fixture("interlaced.png")};
    const std::string out = (dir.path() / "out").string();
    std::size_t written = 0;
    for (const auto& source : sources) written += converted_as_decoded_first(source, out, {"jpg", "webp", "webp lossless", "avif"});
    const std::string good = read_bytes(png_of("bad.png", noisy(300, 200)));
    std::string damaged = good;
    const auto last_data = damaged.rfind("IDAT");
    ASSERT_NE(last_data, std::string::npos);
    ASSERT_GT(last_data, damaged.size() / 2);  // the rows before it decode first
    damaged[last_data + 8] ^= 0x55;
    write_bytes(dir.path() / "damaged.png", damaged);
    write_bytes(dir.path() / "short.png", good.substr(0, good.size() * 3 / 4));
    for (const char* name : {"damaged.png", "short.png"}) {
        const std::string path = (dir.path() / name).string();
        const auto whole = open_image(path);
        ASSERT_FALSE(whole) << name;
        for (const char* format : {"jpeg", "webp", "avif"}) {
            EXPECT_EQ(convert_image({path, out, format, 80, false}).error(), whole.error()) << name << " " << format;
        }
    }
    EXPECT_EQ(entries_in(out), written);
}

// A smooth photo-like image whose colours all lie well inside RGB, so that no conversion clips them.
Image in_gamut(std::uint32_t w, std::uint32_t h) {
    Image image{w, h, Layout::Rgb8, {}};
    image.samples.resize(std::size_t(w) * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &image.samples[(std::size_t(y) * w + x) * 3];
            p[0] = std::uint8_t(110 + 60 * std::sin(x / 9.0) + 10 * std::cos(y / 5.0));
            p[1] = std::uint8_t(120 + 50 * std::cos(y / 7.0));
            p[2] = std::uint8_t(125 + 45 * std::sin((x + y) / 11.0));
        }
    }
    return image;
}

using Planes = std::array<std::vector<std::uint8_t>, 4>;  // Y, U, V and alpha, rows without padding

Planes planes_of(const avifImage& image) {
    Planes planes;
    const std::size_t w = image.width;
    for (int c = 0; c < 4; ++c) {
        const std::uint8_t* data = c < 3 ? image.yuvPlanes[c] : image.alphaPlane;
        const std::size_t stride = c < 3 ? image.yuvRowBytes[c] : image.alphaRowBytes;
        if (!data) continue;
        for (std::uint32_t y = 0; y < image.height; ++y) planes[c].insert(planes[c].end(), data + y * stride, data + y * stride + w);
    }
    return planes;
}

// libavif's own conversion of 8-bit RGB or RGBA into the planes of a 4:4:4 image tagged sRGB, all
// rows at once, encoded as the AVIF encoder encodes when asked.
struct WholeConversion {
    Planes planes;
    std::string encoded;
};
WholeConversion convert_whole(const Image& rgba, int quality) {
    avifImage* image = avifImageCreate(rgba.width, rgba.height, 8, AVIF_PIXEL_FORMAT_YUV444);
    image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = rgba.layout == Layout::Rgb8 ? AVIF_RGB_FORMAT_RGB : AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.pixels = const_cast<std::uint8_t*>(rgba.samples.data());
    rgb.rowBytes = std::uint32_t(rgba.row_bytes());
    EXPECT_EQ(avifImageRGBToYUV(image, &rgb), AVIF_RESULT_OK);
    WholeConversion out{planes_of(*image), {}};
    if (quality > 0) {
        avifEncoder* encoder = avifEncoderCreate();
        const int quantizer = ((100 - quality) * 63 + 50) / 100;
        encoder->minQuantizer = encoder->maxQuantizer = encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = quantizer;
        encoder->speed = 6;
        avifRWData output = AVIF_DATA_EMPTY;
        EXPECT_EQ(avifEncoderWrite(encoder, image, &output), AVIF_RESULT_OK);
        out.encoded.assign(reinterpret_cast<const char*>(output.data), output.size);
        avifRWDataFree(&output);
        avifEncoderDestroy(encoder);
    }
    avifImageDestroy(image);
    return out;
}

// The 8-bit RGB an AVIF file decodes to.
Image avif_rgb(const std::string& bytes) {
    avifImage* image = avifImageCreateEmpty();
    avifDecoder* decoder = avifDecoderCreate();
    Image out;
    if (avifDecoderReadMemory(decoder, image, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) ==
        AVIF_RESULT_OK) {
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image);
        rgb.format = AVIF_RGB_FORMAT_RGB;
        rgb.depth = 8;
        out = Image{image->width, image->height, Layout::Rgb8, {}};
        out.samples.resize(out.row_bytes() * out.height);
        rgb.pixels = out.samples.data();
        rgb.rowBytes = std::uint32_t(out.row_bytes());
        EXPECT_EQ(avifImageYUVToRGB(image, &rgb), AVIF_RESULT_OK);
    }
    avifDecoderDestroy(decoder);
    avifImageDestroy(image);
    return out;
}

// The encoder converts RGB and RGBA rows in two halves side by side (an image of 64 rows or more):
// the planes, and so the bytes, of the conversion of the whole image at once, for odd sizes too.
TEST(Convert, AvifFromRgbRowsGivesTheWholeConversionsBytes) {
    for (const auto& image : {noisy(96, 64), noisy(75, 131), noisy(80, 67, Layout::Rgba8), in_gamut(33, 20)}) {
        const auto ours = encode_avif(image, 60);
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(*ours, convert_whole(image, 60).encoded) << image.width << "x" << image.height;
    }
}

// A JPEG converted to AVIF gives the encoder its stored Y, Cb and Cr, unconverted: the planes that
// converting its decoded RGB would give, to within the two conversions' rounding (no sample off by
// more than 2, hardly any by more than 1), on an image whose colours no conversion clips. Its file
// decodes to what the file made from the RGB decodes to, to within the encoder's loss, at about its
// size. A file that is not stored as Y, Cb and Cr (grey) goes through RGB as before: the same bytes
// as the RGB encoder's. A decoding that fails part-way, or a file cut short, fails the conversion
// with the text of decoding it whole; a file that decodes converts once.
TEST(Convert, AvifFromJpegTakesItsStoredComponents) {
    TempDir dir;
    const auto source = dir.path() / "smooth.jpg";
    write_bytes(source, *encode_jpeg(in_gamut(203, 157), 95));
    auto rgb = open_image(source.string());
    ASSERT_TRUE(rgb) << rgb.error();
    const Planes expected = convert_whole(*rgb, 0).planes;

    Planes stored;
    auto taken = open_image_ycc(
        source.string(),
        [&](const YccSource& ycc) -> Result<std::string> {
            EXPECT_EQ(ycc.width, 203u);
            EXPECT_EQ(ycc.height, 157u);
            YccPlanes planes;
            for (int c = 0; c < 3; ++c) {
                stored[c].assign(std::size_t(ycc.width + 5) * ycc.height, 0);  // rows with padding
                planes.data[c] = stored[c].data();
                planes.stride[c] = ycc.width + 5;
            }
            if (!ycc.fill(planes)) return fail("not filled");
            for (int c = 0; c < 3; ++c) {
                auto& plane = stored[c];
                std::vector<std::uint8_t> rows;
                for (std::uint32_t y = 0; y < ycc.height; ++y) {
                    rows.insert(rows.end(), plane.begin() + y * (ycc.width + 5), plane.begin() + y * (ycc.width + 5) + ycc.width);
                }
                plane = std::move(rows);
            }
            return std::string("stored");
        },
        [](Image&, const RowsReady&) -> Result<std::string> { return fail("decoded through RGB"); });
    ASSERT_TRUE(taken) << taken.error();
    for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(stored[c].size(), expected[c].size()) << c;
        int most = 0;
        std::size_t off_by_more_than_one = 0;
        for (std::size_t i = 0; i < stored[c].size(); ++i) {
            const int off = std::abs(int(stored[c][i]) - int(expected[c][i]));
            most = std::max(most, off);
            off_by_more_than_one += off > 1;
        }
        EXPECT_LE(most, 2) << "plane " << c;
        EXPECT_LT(off_by_more_than_one, stored[c].size() / 100) << "plane " << c;
    }

    const std::string out = (dir.path() / "out").string();
    auto converted = convert_image({source.string(), out, "avif", 60, false});
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->width, 203u);
    EXPECT_EQ(converted->height, 157u);
    const std::string ours = read_bytes(converted->output_path);
    const std::string through_rgb = *encode_avif(*rgb, 60);
    EXPECT_NEAR(double(ours.size()), double(through_rgb.size()), through_rgb.size() * 0.05);
    const Image a = avif_rgb(ours), b = avif_rgb(through_rgb);
    ASSERT_EQ(a.samples.size(), rgb->samples.size());
    ASSERT_EQ(b.samples.size(), rgb->samples.size());
    double off_ours = 0, off_rgb = 0;
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        off_ours += std::abs(int(a.samples[i]) - int(rgb->samples[i]));
        off_rgb += std::abs(int(b.samples[i]) - int(rgb->samples[i]));
    }
    off_ours /= double(a.samples.size()), off_rgb /= double(a.samples.size());
    EXPECT_LT(off_ours, 2.0);
    EXPECT_LT(off_ours, off_rgb + 0.25) << off_ours << " against " << off_rgb;

    const auto grey = fixture("grey.jpg");
    auto grey_image = open_image(grey.string());
    ASSERT_TRUE(grey_image);
    auto grey_avif = convert_image({grey.string(), out, "avif", 60, false});
    ASSERT_TRUE(grey_avif) << grey_avif.error();
    EXPECT_EQ(read_bytes(grey_avif->output_path), *encode_avif(*grey_image, 60));

    std::string bad_bytes = read_bytes(source);
    const auto scan = bad_bytes.find("\xff\xda");
    const auto table = bad_bytes.find("\xff\xc4", scan);
    ASSERT_NE(table, std::string::npos);
    bad_bytes[table + 4] = '\x0f';  // a Huffman table that does not exist, named after the first scan
    write_bytes(dir.path() / "bad.jpg", bad_bytes);
    write_bytes(dir.path() / "short.jpg", read_bytes(source).substr(0, read_bytes(source).size() * 2 / 3));
    for (const char* name : {"bad.jpg", "short.jpg"}) {
        const std::string path = (dir.path() / name).string();
        const auto whole = open_image(path);
        ASSERT_FALSE(whole) << name;
        EXPECT_EQ(convert_image({path, out, "avif", 60, false}).error(), whole.error()) << name;
    }
    EXPECT_EQ(entries_in(out), 2u);
}

TEST(Convert, ConcurrentJobsIntoOneFolderNeverShareAName) {
    TempDir dir;
    const auto a = png_file(dir.path(), "shot.png", 20, 20);
    fs::create_directory(dir.path() / "b");
    fs::create_directory(dir.path() / "c");
    const auto b = png_file(dir.path() / "b", "shot.png", 21, 20);
    const auto c = png_file(dir.path() / "c", "shot.png", 22, 20);
    const std::string out = (dir.path() / "out").string();
    std::vector<std::future<Result<ImageOpResult>>> jobs;
    for (const auto& source : {a, b, c}) {
        jobs.push_back(std::async(std::launch::async, [&, source] {
            return convert_image({source.string(), out, "webp", 80, false});
        }));
    }
    std::set<std::string> paths;
    std::set<std::uint32_t> widths;
    for (auto& job : jobs) {
        auto result = job.get();
        ASSERT_TRUE(result) << result.error();
        paths.insert(result->output_path);
        widths.insert(decoded(result->output_path).width);  // each path holds its own job's image
    }
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_EQ(widths, (std::set<std::uint32_t>{20, 21, 22}));
    EXPECT_EQ(entries_in(out), 3u);
}

TEST(Resize, ModesSizesAndNames) {
    TempDir dir;
    const auto wide = png_file(dir.path(), "photo.png", 400, 300);
    const auto square = png_file(dir.path(), "sq.png", 100, 100);
    const auto line = png_file(dir.path(), "line.png", 1001, 1);
    struct Case {
        fs::path input;
        std::string mode;
        std::optional<std::uint32_t> w, h;
        std::optional<float> percent;
        std::uint32_t ow, oh;
    };
    const std::vector<Case> cases = {
        {wide, "fit", 120, 63, {}, 84, 63},        {wide, "fill", 120, 63, {}, 120, 63},
        {square, "fit", 1200, 630, {}, 630, 630},  {wide, "fit", {}, 1000, {}, 400, 300},
        {wide, "exact", 50, {}, {}, 50, 300},       {line, "percent", {}, {}, 50.0f, 501, 1},
        {square, "percent", {}, {}, 0.5f, 1, 1},    {square, "exact", 0, 0, {}, 1, 1},
        {square, "fit", 50, 50, 900.0f, 50, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.mode, c.input.filename().string()));
        auto result = resize_image({c.input.string(), std::nullopt, c.mode, c.w, c.h, c.percent, std::nullopt, 80, std::nullopt});
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->width, c.ow);
        EXPECT_EQ(result->height, c.oh);
        const Image out = decoded(result->output_path);
        EXPECT_EQ(out.width, c.ow);
        EXPECT_EQ(out.height, c.oh);
        EXPECT_EQ(fs::path(result->output_path).filename().string().substr(0, c.input.stem().string().size() + 1),
                  c.input.stem().string() + "-");
    }
    // Twice the same size: the second copy is numbered.
    model::ResizeOptions twice{square.string(), std::nullopt, "exact", 16, 16, std::nullopt, std::nullopt, 80, std::nullopt};
    EXPECT_EQ(resize_image(twice)->output_path, (dir.path() / "sq-16x16.png").string());
    EXPECT_EQ(resize_image(twice)->output_path, (dir.path() / "sq-16x16-1.png").string());
}

TEST(Resize, CropFailuresAndDefaults) {
    TempDir dir;
    const auto source = png_file(dir.path(), "c.png", 40, 30);
    auto resize = [&](std::string mode, std::optional<model::CropRect> crop, std::optional<std::string> format = {},
                      std::optional<std::uint32_t> w = {}, std::optional<std::uint32_t> h = {}) {
        return resize_image({source.string(), std::nullopt, std::move(mode), w, h, std::nullopt, std::move(format), 80, crop});
    };
    auto cropped = resize("percent", model::CropRect{10, 5, 30, 25});
    ASSERT_TRUE(cropped) << cropped.error();
    EXPECT_EQ(cropped->width, 30u);
    // The copy holds exactly the cut region.
    const Image whole = decoded(source.string());
    const Image cut = decoded(cropped->output_path);
    EXPECT_EQ(cut.samples, crop(whole, 10, 5, 30, 25).samples);
    EXPECT_EQ(resize("percent", model::CropRect{11, 5, 30, 25}).error(), "Crop 30x25+11+5 outside image bounds 40x30");
    EXPECT_EQ(resize("percent", model::CropRect{0, 0, 0, 5}).error(), "Crop 0x5+0+0 outside image bounds 40x30");
    EXPECT_EQ(resize("percent", model::CropRect{4294967295u, 0, 2, 5}).error(),
              "Crop 2x5+4294967295+0 outside image bounds 40x30");
    EXPECT_EQ(resize("Fit", std::nullopt).error(), "Unknown resize mode: Fit");
    EXPECT_EQ(resize("fit", std::nullopt, "PNG").error(), "Unsupported output format: PNG");

    // Without a format: JPEG sources stay JPEG (as .jpg), others become PNG.
    fs::copy_file(fixture("grey.jpg"), dir.path() / "p.jpeg");
    auto jpeg = resize_image({(dir.path() / "p.jpeg").string(), std::nullopt, "exact", 12, 8, std::nullopt, std::nullopt,
                              80, std::nullopt});
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(fs::path(jpeg->output_path).filename(), "p-12x8.jpg");
    auto gif = resize_image({fixture("tiny.gif").string(), dir.path().string(), "exact", 6, 5, std::nullopt, std::nullopt,
                             80, std::nullopt});
    ASSERT_TRUE(gif) << gif.error();
    EXPECT_EQ(fs::path(gif->output_path).filename(), "tiny-6x5.png");

    // A huge request fails the call and allocates nothing.
    EXPECT_EQ(resize("exact", std::nullopt, std::nullopt, 100000, 100000).error(), "Output image too large: 100000x100000");
    EXPECT_EQ(resize("fill", std::nullopt, std::nullopt, 100000, 1).error(), "Output image too large: 100000x75000");
    // Sources, the three copies written above; the failed calls left nothing.
    EXPECT_EQ(entries_in(dir.path()), 5u);
}

TEST(Compress, PerFormatTreatment) {
    TempDir dir;
    const auto png = png_file(dir.path(), "photo.png", 64, 48);
    fs::copy_file(fixture("grey.jpg"), dir.path() / "picture.png");
    fs::copy_file(fixture("camera.webp"), dir.path() / "cam.webp");
    auto compress = [&](const fs::path& input, int quality = 70, int effort = 2) {
        return compress_image({input.string(), std::nullopt, std::uint8_t(quality), std::uint8_t(effort)});
    };
    auto small = compress(png);
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(fs::path(small->output_path).filename(), "photo-min.png");
    EXPECT_LE(small->bytes_after, small->bytes_before);
    EXPECT_EQ(decoded(small->output_path).samples, decoded(png.string()).samples);
    EXPECT_EQ(fs::path(compress(png)->output_path).filename(), "photo-min-1.png");

    auto jpeg = compress(dir.path() / "picture.png");
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(fs::path(jpeg->output_path).filename(), "picture-min.jpg");
    auto webp = compress(dir.path() / "cam.webp");
    ASSERT_TRUE(webp) << webp.error();
    EXPECT_EQ(fs::path(webp->output_path).filename(), "cam-min.webp");
    EXPECT_EQ(webp->width, 16u);

    EXPECT_EQ(compress(fixture("tiny.gif")).error(),
              "Compression supports PNG, JPEG and WebP (got Some(Gif)). Use the converter for other formats.");
    // A PCX file (4 x 3 pixels) is recognised by its header and refused.
    std::string pcx("\x0a\x05\x01\x08\0\0\0\0\x03\0\x02\0", 12);
    pcx.resize(128, '\0');
    write_bytes(dir.path() / "red.png", pcx + std::string("\xc4\xff\xc4\0\xc4\0", 6));
    EXPECT_EQ(compress(dir.path() / "red.png").error(),
              "Compression supports PNG, JPEG and WebP (got Some(Pcx)). Use the converter for other formats.");
    write_bytes(dir.path() / "noise.png", "\x01\x02\x03 random bytes");
    EXPECT_EQ(compress(dir.path() / "noise.png").error(),
              "Compression supports PNG, JPEG and WebP (got None). Use the converter for other formats.");
}

}  // namespace
}  // namespace corvexa::images
