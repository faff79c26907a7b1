// Headers read within their bound: a header that does not end within the first 16 MiB refuses the
// job at once with a text that says so, a long one that does end gives its size, a TIFF whose strip
// table outgrows its image is refused before the table is read, a JPEG's segment walk is bounded by
// what it reads rather than by a count of segments, a GIF frame is decoded no further than its
// screen, and a BMP or TGA cut inside its pixels is refused instead of filled with black.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gif_lib.h>
#include <gtest/gtest.h>

#include "image_test_support.h"
#include "images/budget.h"
#include "images/codecs.h"
#include "images/encode.h"
#include "images/files.h"
#include "images/job_memory.h"
#include "images/operations.h"
#include "support/app_fixture.h"
#include "support/decoder_buffers.h"
#include "support/photo_shapes.h"

namespace corvexa::images {
namespace {

using corvexa::testing::TempDir;
using namespace test;

void put_le_bytes(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xff);
}

// `head`, then zeros up to `size` bytes: a file the system stores sparsely, however long.
fs::path sparse_bounds_file(const fs::path& path, const std::string& head, std::uint64_t size) {
    write_bytes(path, head);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
    ::close(fd);
    return path;
}

Result<ImageOpResult> bounds_convert_to_png(const fs::path& source, const fs::path& out) {
    return convert_image({source.string(), out.string(), "png", 90, false});
}

constexpr std::uint64_t kBoundMiB = 1u << 20;

// An OpenEXR header of its magic and version, the given attributes and the null byte that ends them.
std::string bounds_exr_header(const std::vector<std::pair<std::string, std::string>>& attributes) {
    std::string out("\x76\x2f\x31\x01\x02\x00\x00\x00", 8);
    for (const auto& [name_and_type, value] : attributes) {
        out += name_and_type;
        put_le_bytes(out, value.size(), 4);
        out += value;
    }
    return out + '\0';
}
std::string bounds_exr_window(std::int32_t w, std::int32_t h) {
    std::string box;
    put_le_bytes(box, 0, 4), put_le_bytes(box, 0, 4), put_le_bytes(box, std::uint32_t(w - 1), 4), put_le_bytes(box, std::uint32_t(h - 1), 4);
    return box;
}

// Bytes in memory are handed to the header readers as views of themselves, a file's through one
// buffer: a header read from memory copies nothing.
TEST(HeaderBounds, BytesInMemoryAreViewedAndAFilesAreReadIntoOneBuffer) {
    const std::string bytes = "P5\n# a comment\n3 2\n255\nabcdef";
    std::string buffer;
    const auto view = MemoryBytes(bytes).view(3, 12, buffer);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->data(), bytes.data() + 3);
    EXPECT_EQ(*view, "# a comment\n");
    EXPECT_TRUE(buffer.empty());
    TempDir dir;
    write_bytes(dir.path() / "f.pgm", bytes);
    auto file = FileBytes::open((dir.path() / "f.pgm").string());
    ASSERT_TRUE(file) << file.error();
    const auto read = file->view(3, 12, buffer);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data(), buffer.data());
    EXPECT_EQ(*read, "# a comment\n");
    EXPECT_EQ(file->view(30, 12, buffer)->size(), 0u);
}

TEST(HeaderBounds, AHeaderThatDoesNotEndWithinSixteenMebibytesIsRefusedAtOnce) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* kind;
        std::string head;
        std::uint64_t size;  // zeros after the head up to this length, else the head is the file
    };
    std::string fill("\xff\xd8", 2);
    fill.append(17 * kBoundMiB, '\xff');  // fill bytes before a marker that never comes
    // An attribute of 32 MiB: the library would hold it whole in memory.
    std::string exr("\x76\x2f\x31\x01\x02\x00\x00\x00", 8);
    exr += std::string("comments\0string\0", 16);
    put_le_bytes(exr, 32 * kBoundMiB, 4);
    const std::vector<Case> cases = {
        {"ppm whose comment never ends", "Pnm", "P6\n#", 40 * kBoundMiB},
        {"radiance header without its blank line", "Hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", 40 * kBoundMiB},
        {"openexr attribute past the bound", "OpenExr", exr, 40 * kBoundMiB},
        {"jpeg fill bytes past the bound", "Jpeg", fill, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / fmt::format("{}.img", c.kind);
        if (c.size) sparse_bounds_file(path, c.head, c.size);
        else write_bytes(path, c.head);
        const auto converted = bounds_convert_to_png(path, dir.path() / "out");
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error(), fmt::format("Cannot read the size of {}: its header does not end within the first "
                                                 "16 MiB",
                                                 path.string()));
        const auto probed = probe_image(path.string());
        ASSERT_FALSE(probed);
        EXPECT_EQ(probed.error(), fmt::format("Format error decoding {}: the header does not end within the first 16 MiB",
                                              c.kind));
    }
}

// A header of more than a MiB that ends within the bound gives its size to the probe and to the
// job's admission, which then refuses what the budget cannot hold with its own text.
TEST(HeaderBounds, AHeaderLongerThanAMebibyteGivesItsSize) {
    TempDir dir;
    std::string radiance = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n";
    for (int line = 0; line < 11'000; ++line) radiance += "#" + std::string(100, 'c') + "\n";
    radiance += "\n-Y 4600 +X 7000\n";
    const std::string exr = bounds_exr_header({{std::string("comments\0string\0", 16), std::string(1'100'000, 'c')},
                                        {std::string("dataWindow\0box2i\0", 17), bounds_exr_window(7000, 4600)}});
    for (const auto& [name, bytes] : {std::pair{"long.hdr", radiance}, std::pair{"long.exr", exr}}) {
        SCOPED_TRACE(name);
        const fs::path path = dir.path() / name;
        write_bytes(path, bytes);
        const auto probed = probe_image(path.string());
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_EQ(probed->width, 7000u);
        EXPECT_EQ(probed->height, 4600u);
        ScopedImageBudget budget(64 * kBoundMiB);
        const auto converted = bounds_convert_to_png(path, dir.path() / "out");
        ASSERT_FALSE(converted);
        EXPECT_TRUE(converted.error().starts_with("Not enough memory: converting an image of 7000x4600 pixels to PNG "
                                                  "takes about "))
            << converted.error();
    }
    // Whole files of the same shapes, small, are carried out.
    std::vector<std::uint8_t> rgb(64 * 48 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t(i * 7);
    const auto openexr = test_support::openexr_of(rgb, 64, 48, 1'100'000);
    const auto hdr = test_support::radiance_of(rgb, 64, 48, 1'100'000);
    for (const auto& [name, bytes] : {std::pair{"small.exr", openexr}, std::pair{"small.hdr", hdr}}) {
        SCOPED_TRACE(name);
        const fs::path path = dir.path() / name;
        write_bytes(path, bytes);
        const auto converted = convert_image({path.string(), (dir.path() / "out").string(), "jpg", 90, false});
        ASSERT_TRUE(converted) << converted.error();
        EXPECT_EQ(converted->width, 64u);
        EXPECT_EQ(converted->height, 48u);
    }
}

// A grey TIFF one pixel wide in strips of one row: its strip table (an offset and a count per
// strip, 16 bytes each in memory) is far larger than its pixels.
std::string bounds_tiff_of_strips(std::uint32_t rows) {
    std::string out = "II*";
    out += '\0';
    constexpr int kEntries = 9;
    const std::uint64_t directory = 8 + rows, offsets = directory + 2 + 12 * kEntries + 4, counts = offsets + 4ull * rows;
    put_le_bytes(out, directory, 4);
    out.append(rows, '\x80');
    put_le_bytes(out, kEntries, 2);
    const auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint64_t value) {
        put_le_bytes(out, tag, 2), put_le_bytes(out, type, 2), put_le_bytes(out, count, 4), put_le_bytes(out, value, 4);
    };
    entry(256, 4, 1, 1), entry(257, 4, 1, rows), entry(258, 3, 1, 8), entry(259, 3, 1, 1), entry(262, 3, 1, 1);
    entry(273, 4, rows, offsets), entry(277, 3, 1, 1), entry(278, 4, 1, 1), entry(279, 4, rows, counts);
    put_le_bytes(out, 0, 4);
    for (std::uint32_t i = 0; i < rows; ++i) put_le_bytes(out, 8 + i, 4);
    for (std::uint32_t i = 0; i < rows; ++i) put_le_bytes(out, 1, 4);
    return out;
}

TEST(HeaderBounds, ATiffWhoseStripTableOutgrowsItsImageIsRefusedBeforeTheTableIsRead) {
    TempDir dir;
    const fs::path many = dir.path() / "strips.tiff";
    write_bytes(many, bounds_tiff_of_strips(200'000));
    const std::string text = "Format error decoding Tiff: 200000 strips for an image of 1x200000 pixels: their table takes 4 MiB, "
                             "more than an image of this size can use";
    const auto probed = probe_image(many.string());
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error(), text);
    const auto converted = bounds_convert_to_png(many, dir.path() / "out");
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(), fmt::format("Cannot decode {}: {}", many.string(), text));
    // A table of the size its image's rows take is read as ever.
    const fs::path few = dir.path() / "few.tiff";
    write_bytes(few, bounds_tiff_of_strips(2000));
    const auto small = bounds_convert_to_png(few, dir.path() / "out");
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->height, 2000u);
}

// A TIFF of 97 x 61 pixels in tiles: tiles that pad the image a little are read as ever, with the
// tile counted in the job's admission beside the image; a tile far larger than the image is refused
// before it is made (whatever its stored bytes: the tile is made before they are read), by its
// probe, its admission and its decoding alike.
TEST(HeaderBounds, ATiffTileFarLargerThanItsImageIsRefusedBeforeItIsMade) {
    TempDir dir;
    constexpr std::uint32_t kW = 97, kH = 61;
    const Image image = pattern(kW, kH);
    const std::vector<std::uint8_t> rgb(image.samples.begin(), image.samples.end());
    struct Row {
        std::uint32_t tile_w, tile_h;
        bool refused;
    };
    for (const Row& row : std::vector<Row>{{16, 16, false}, {128, 64, false}, {256, 256, false}, {4096, 4096, true},
                                           {32768, 32768, true}, {16, 65520, true}}) {
        SCOPED_TRACE(fmt::format("tiles of {}x{}", row.tile_w, row.tile_h));
        const fs::path path = dir.path() / fmt::format("tiled-{}x{}.tiff", row.tile_w, row.tile_h);
        write_bytes(path, test_support::tiled_tiff(row.refused ? std::vector<std::uint8_t>() : rgb, kW, kH, row.tile_w,
                                                   row.tile_h));
        const std::uint64_t tile = std::uint64_t(row.tile_w) * row.tile_h * 3;
        if (!row.refused) {
            const auto job = image_job_for(ImageWork::Convert, path.string(), ImageCodec::Png);
            ASSERT_TRUE(job);
            EXPECT_GE(job->decoder_working_bytes, tile);
            const auto converted = bounds_convert_to_png(path, dir.path() / "out");
            ASSERT_TRUE(converted) << converted.error();
            EXPECT_EQ(converted->width, kW);
            const auto decoded = open_image(path.string());
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(decoded->samples, image.samples);
            continue;
        }
        const std::string text = fmt::format("Format error decoding Tiff: tiles of {}x{} pixels for an image of 97x61 pixels: "
                                             "one takes {} MiB, more than an image of this size can use",
                                             row.tile_w, row.tile_h, (tile + kBoundMiB - 1) / kBoundMiB);
        const auto probed = probe_image(path.string());
        ASSERT_FALSE(probed);
        EXPECT_EQ(probed.error(), text);
        const auto admitted = admit_image_file(ImageWork::Convert, path.string(), ImageCodec::Png);
        ASSERT_FALSE(admitted);
        EXPECT_EQ(admitted.error(), fmt::format("Cannot decode {}: {}", path.string(), text));
        ScopedImageBudget budget(1ull << 30);
        const auto decoded = decode_bytes(read_bytes(path), "tiff");
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), text);
    }
}

// A palette TIFF of 4 x 2 pixels with its colour map last, after its directory.
std::string bounds_palette_tiff() {
    std::string out = "II*";
    out += '\0';
    constexpr int kEntries = 10;
    const std::uint64_t directory = 8 + 8, colour_map = directory + 2 + 12 * kEntries + 4;
    put_le_bytes(out, directory, 4);
    out += std::string("\x00\x01\x02\x03\x03\x02\x01\x00", 8);
    put_le_bytes(out, kEntries, 2);
    const auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint64_t value) {
        put_le_bytes(out, tag, 2), put_le_bytes(out, type, 2), put_le_bytes(out, count, 4), put_le_bytes(out, value, 4);
    };
    entry(256, 3, 1, 4), entry(257, 3, 1, 2), entry(258, 3, 1, 8), entry(259, 3, 1, 1), entry(262, 3, 1, 3);
    entry(273, 4, 1, 8), entry(277, 3, 1, 1), entry(278, 3, 1, 2), entry(279, 4, 1, 8), entry(320, 3, 768, colour_map);
    put_le_bytes(out, 0, 4);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i) put_le_bytes(out, std::uint32_t(i * 60 % 256) * 257, 2);
    }
    return out;
}

TEST(HeaderBounds, ATiffCutInsideItsTagsIsRefused) {
    TempDir dir;
    const std::string whole = bounds_palette_tiff();
    const fs::path path = dir.path() / "palette.tiff";
    write_bytes(path, whole);
    ASSERT_TRUE(bounds_convert_to_png(path, dir.path() / "out"));
    // The colour map cut in half: the library would go on without it.
    write_bytes(path, whole.substr(0, whole.size() - 768));
    const auto cut = bounds_convert_to_png(path, dir.path() / "out");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), fmt::format("Cannot decode {}: Format error decoding Tiff: the file ends inside its data",
                                       path.string()));
}

TEST(HeaderBounds, AJpegSegmentWalkIsBoundedByWhatItReadsNotByItsSegments) {
    TempDir dir;
    auto jpeg = encode_jpeg(pattern(97, 61), 90);
    ASSERT_TRUE(jpeg) << jpeg.error();
    std::string comments;
    for (int i = 0; i < 65'537; ++i) comments += std::string("\xff\xfe\x00\x02", 4);  // empty comments
    const fs::path path = dir.path() / "comments.jpg";
    write_bytes(path, jpeg->substr(0, 2) + comments + jpeg->substr(2));
    const auto converted = bounds_convert_to_png(path, dir.path() / "out");
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->width, 97u);
    EXPECT_EQ(converted->height, 61u);
}

// A progressive file with a second frame header after its scans, its own of 24 x 16 once more: libjpeg
// refuses it with its text, and so does the size reader, whatever the first says (here 9000 x 9000,
// which the scans of a 24 x 16 image do not fill), so the probe and the job's admission never take it
// for the smaller image.
TEST(HeaderBounds, AJpegWithASecondFrameHeaderIsRefusedAsItsDecoderRefusesIt) {
    const auto small = test_support::jpeg_in_scans(test_support::gradient_rgb(24, 16), 24, 16,
                                                   test_support::JpegScans::Progressive420);
    ASSERT_TRUE(small);
    std::size_t at = 2;
    while ((*small)[at + 1] != '\xc2') at += 2 + (std::size_t(std::uint8_t((*small)[at + 2])) << 8 | std::uint8_t((*small)[at + 3]));
    const std::string frame = small->substr(at, 2 + (std::size_t(std::uint8_t((*small)[at + 2])) << 8 | std::uint8_t((*small)[at + 3])));
    ASSERT_TRUE(small->ends_with("\xff\xd9"));
    const auto with_second_frame = [&](std::string jpeg) { return jpeg.insert(jpeg.size() - 2, frame); };
    const std::string twice = with_second_frame(*small);
    const std::string large_first = with_second_frame(test_support::jpeg_frame_saying(*small, 9000, 9000));
    constexpr std::string_view kTwoFrames = "Format error decoding Jpeg: Invalid JPEG file structure: two SOF markers";

    const Result<Image> decoded = image_format(ImageKind::Jpeg).decode(twice, {24, 16, 3});
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), kTwoFrames);
    TempDir dir;
    for (const auto& [name, bytes] : {std::pair{"twice.jpg", &twice}, std::pair{"large-first.jpg", &large_first}}) {
        SCOPED_TRACE(name);
        const auto sized = read_dimensions(*bytes, ImageKind::Jpeg);
        ASSERT_FALSE(sized) << sized->width << "x" << sized->height;
        EXPECT_EQ(sized.error(), kTwoFrames);
        const fs::path path = dir.path() / name;
        write_bytes(path, *bytes);
        const auto probed = probe_image(path.string());
        ASSERT_FALSE(probed) << probed->width << "x" << probed->height;
        EXPECT_EQ(probed.error(), kTwoFrames);
        const auto admitted = admit_image_file(ImageWork::Convert, path.string(), ImageCodec::Png);
        ASSERT_FALSE(admitted);
        EXPECT_EQ(admitted.error(), fmt::format("Cannot decode {}: {}", path.string(), kTwoFrames));
    }
}

// A GIF whose one frame is 4000 pixels wide and one row high on a screen as wide, its screen then
// made 1 x 1 and its frame 4000 rows high: the data holds the first row only.
std::string gif_frame_beyond_its_screen(bool interlaced) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out,
                                [](GifFileType* g, const GifByteType* data, int n) {
                                    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data),
                                                                                   std::size_t(n));
                                    return n;
                                },
                                &error);
    GifColorType colours[2] = {{0, 0, 0}, {250, 120, 10}};
    ColorMapObject* map = GifMakeMapObject(2, colours);
    EGifPutScreenDesc(gif, 4000, 1, 1, 0, map);
    EGifPutImageDesc(gif, 0, 0, 4000, 1, false, nullptr);
    std::vector<GifPixelType> line(4000, 1);
    EGifPutLine(gif, line.data(), 4000);
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    out[6] = 1, out[7] = 0;  // the screen's width
    const std::size_t descriptor = out.find(',', 13 + 6);  // after the header, the screen and its colours
    out[descriptor + 7] = char(4000 & 0xff), out[descriptor + 8] = char(4000 >> 8);
    if (interlaced) out[descriptor + 9] = char(out[descriptor + 9] | 0x40);
    return out;
}

TEST(HeaderBounds, AGifFrameIsDecodedNoFurtherThanItsScreen) {
    TempDir dir;
    const fs::path plain = dir.path() / "plain.gif";
    write_bytes(plain, gif_frame_beyond_its_screen(false));
    const auto converted = bounds_convert_to_png(plain, dir.path() / "out");
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->width, 1u);
    EXPECT_EQ(converted->height, 1u);
    auto pixel = open_image(converted->output_path);
    ASSERT_TRUE(pixel) << pixel.error();
    EXPECT_EQ(pixel->samples[0], 250);
    // An interlaced frame is decoded whole, since its last pass holds rows of the top: one far
    // larger than its screen is refused.
    const fs::path interlaced = dir.path() / "interlaced.gif";
    write_bytes(interlaced, gif_frame_beyond_its_screen(true));
    const auto refused = bounds_convert_to_png(interlaced, dir.path() / "out");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("Cannot decode {}: Format error decoding Gif: the frame is far larger than its "
                                           "screen",
                                           interlaced.string()));
}

// Uncompressed BMPs of 24 and 32 bits and TGAs stored and run-length encoded, 40 x 30 pixels of a
// pattern (TGA's run-length packets a literal of each row's first pixel and a run of the rest).
std::string plain_bmp_of(int bits) {
    const std::uint32_t w = 40, h = 30, stride = (w * std::uint32_t(bits) + 31) / 32 * 4;
    std::string out = "BM";
    put_le_bytes(out, 54 + stride * h, 4), put_le_bytes(out, 0, 4), put_le_bytes(out, 54, 4);
    put_le_bytes(out, 40, 4), put_le_bytes(out, w, 4), put_le_bytes(out, h, 4), put_le_bytes(out, 1, 2), put_le_bytes(out, std::uint32_t(bits), 2);
    put_le_bytes(out, 0, 4), put_le_bytes(out, stride * h, 4), put_le_bytes(out, 2835, 4), put_le_bytes(out, 2835, 4), put_le_bytes(out, 0, 4), put_le_bytes(out, 0, 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        std::string row;
        for (std::uint32_t x = 0; x < w; ++x) {
            row += char(x * 6), row += char(y * 8), row += char(200);
            if (bits == 32) row += char(255);
        }
        row.resize(stride, '\0');
        out += row;
    }
    return out;
}
std::string plain_tga_of(bool rle) {
    const std::uint32_t w = 40, h = 30;
    std::string out(18, '\0');
    out[2] = char(rle ? 10 : 2);
    out[12] = char(w), out[14] = char(h), out[16] = 24, out[17] = 0x20;
    for (std::uint32_t y = 0; y < h; ++y) {
        const auto pixel = [&](std::uint32_t x) { return std::string{char(200), char(y * 8), char(x * 6)}; };
        if (!rle) {
            for (std::uint32_t x = 0; x < w; ++x) out += pixel(x);
            continue;
        }
        out += char(0), out += pixel(0);                   // a literal of one pixel
        out += char(0x80 | (w - 2)), out += pixel(1);      // a run of the other 39
    }
    return out;
}

TEST(HeaderBounds, ABmpOrTgaCutInsideItsPixelsIsRefusedByEveryCommand) {
    TempDir dir;
    const std::vector<std::tuple<std::string, std::string, std::string>> files = {
        {"bmp 24-bit", "bmp", plain_bmp_of(24)}, {"bmp 32-bit", "bmp", plain_bmp_of(32)},
        {"tga", "tga", plain_tga_of(false)},     {"tga run-length", "tga", plain_tga_of(true)},
    };
    const std::vector<std::pair<std::string, std::function<Result<std::string>(const std::string&)>>> commands = {
        {"convert",
         [&](const std::string& source) -> Result<std::string> {
             auto done = bounds_convert_to_png(source, dir.path() / "out");
             if (!done) return fail(std::move(done.error()));
             return done->output_path;
         }},
        {"resize",
         [&](const std::string& source) -> Result<std::string> {
             model::ResizeOptions options;
             options.input = source, options.output_dir = (dir.path() / "out").string();
             options.mode = "fit", options.width = 20, options.height = 20, options.quality = 90;
             auto done = resize_image(options);
             if (!done) return fail(std::move(done.error()));
             return done->output_path;
         }},
        {"thumbnail", [](const std::string& source) { return make_thumbnail(source, 16); }},
    };
    for (const auto& [name, extension, bytes] : files) {
        SCOPED_TRACE(name);
        const fs::path whole = dir.path() / ("whole." + extension);
        write_bytes(whole, bytes);
        for (const auto& [command, run] : commands) ASSERT_TRUE(run(whole.string())) << command;
        for (const int percent : {10, 50, 90}) {
            SCOPED_TRACE(percent);
            const fs::path cut = dir.path() / fmt::format("cut{}.{}", percent, extension);
            write_bytes(cut, bytes.substr(0, bytes.size() * std::size_t(percent) / 100));
            for (const auto& [command, run] : commands) {
                SCOPED_TRACE(command);
                const auto done = run(cut.string());
                ASSERT_FALSE(done);
                EXPECT_EQ(done.error(), fmt::format("Cannot decode {}: Format error decoding {}: the file ends inside the "
                                                    "pixels",
                                                    cut.string(), extension == "bmp" ? "Bmp" : "Tga"));
            }
        }
    }
}

}  // namespace
}  // namespace corvexa::images
