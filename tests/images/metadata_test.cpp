/*
 * Checks strip_metadata by reading the files before and after it with two independent means: small
 * parsers that walk JPEG segments, PNG chunks and RIFF chunks by their length fields, and the
 * exiftool program. The parsers pull out the coded image, the colour profile and the chunk names,
 * so a test can compare raw bytes instead of decoded pixels. The tests first cover the four
 * metadata fixtures together, then go into each container's own rules, output naming and error
 * texts.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_test_support.h"
#include "images/codecs.h"
#include "images/operations.h"
#include "support/app_fixture.h"

namespace corvexa::images {
namespace {

using corvexa::testing::TempDir;
using namespace test;

// One header segment: the marker is the byte after 0xff, and the payload leaves out the two length
// bytes.
struct JpegSegment {
    unsigned char marker;
    std::string payload;
};

// Starts at 2 to skip the start-of-image marker. The big-endian length counts its own two bytes
// but not the marker: a length of 16 means 14 payload bytes and a next segment 18 bytes on.
std::vector<JpegSegment> segments(std::string_view jpeg) {
    std::vector<JpegSegment> out;
    for (std::size_t at = 2; at + 4 <= jpeg.size();) {
        const unsigned char marker = jpeg[at + 1];
        const std::size_t length = (std::size_t(std::uint8_t(jpeg[at + 2])) << 8) | std::uint8_t(jpeg[at + 3]);
        // Compressed data follows the start-of-scan segment without a length of its own, so the
        // walk has to end here.
        if (marker == 0xda) break;
        out.push_back({marker, std::string(jpeg.substr(at + 4, length - 2))});
        at += 2 + length;
    }
    return out;
}

// Runs from the first FF DA to the end of the file, so the scan header and whatever trails the
// scan are compared too. Without that pair, find gives npos and substr throws.
std::string scan_data(std::string_view jpeg) { return std::string(jpeg.substr(jpeg.find("\xff\xda"))); }

std::string icc_profile(std::string_view jpeg) {
    std::string profile;
    for (const auto& s : segments(jpeg)) {
        // The explicit 12 keeps the terminating NUL in the signature. Two more bytes, the part's
        // number and the part count, precede the data, hence 14. Parts are joined in file order.
        if (s.marker == 0xe2 && s.payload.rfind(std::string("ICC_PROFILE\0", 12), 0) == 0) profile += s.payload.substr(14);
    }
    return profile;
}

std::vector<std::string> riff_chunks(std::string_view webp) {
    std::vector<std::string> out;
    // The first chunk follows the 12 bytes of RIFF, file size and WEBP.
    for (std::size_t at = 12; at + 8 <= webp.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(webp.data() + at + 4);
        const std::size_t size = p[0] | (p[1] << 8) | (p[2] << 16) | (std::size_t(p[3]) << 24);
        out.emplace_back(webp.substr(at, 4));
        // RIFF pads odd payloads to an even length without counting the pad: a size of 5 advances
        // 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return out;
}

// The coded image of a file: a JPEG's scan, a PNG's IDAT contents, a WebP's VP8/VP8L chunk.
std::string image_data(std::string_view file) {
    if (file.substr(0, 2) == "\xff\xd8") return scan_data(file);
    std::string out;
    if (file.substr(0, 4) == "RIFF") {
        for (std::size_t at = 12; at + 8 <= file.size();) {
            const auto* p = reinterpret_cast<const unsigned char*>(file.data() + at + 4);
            const std::size_t size = p[0] | (p[1] << 8) | (p[2] << 16) | (std::size_t(p[3]) << 24);
            // The three-letter match takes both the lossy and the lossless chunk. VP8X is left out
            // because it holds header flags, which stripping may change.
            if (file.substr(at, 3) == "VP8" && file[at + 3] != 'X') out += file.substr(at + 8, size);
            at += 8 + size + (size & 1);
        }
        return out;
    }
    // PNG chunks start after the 8-byte signature. Length, type and CRC add 12 bytes around the
    // data, and the length is big-endian, unlike RIFF's.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(file.data() + at);
        const std::size_t size = (std::size_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        if (file.substr(at + 4, 4) == "IDAT") out += file.substr(at + 8, size);
        at += 12 + size;
    }
    return out;
}

// What exiftool finds that stripping must remove: tags of the EXIF, XMP and IPTC groups, and the
// segments and chunks that carry them or text (as its verbose listing names them).
std::vector<std::string> exiftool_metadata(const fs::path& file) {
    std::vector<std::string> found;
    // With exceptions turned off, unparsable output yields a discarded value, which is not an
    // array and so reaches the else branch.
    const auto tags = nlohmann::json::parse(run_tool({"exiftool", "-j", "-G0", "-a", "-u", file.string()}), nullptr, false);
    if (tags.is_array() && !tags.empty()) {
        for (const auto& [key, value] : tags[0].items()) {
            for (const char* group : {"EXIF:", "XMP:", "IPTC:", "Photoshop:"}) {
                if (key.rfind(group, 0) == 0) found.push_back(key);
            }
        }
    } else {
        // An entry here makes a missing listing fail the comparison with an empty list after
        // stripping.
        found.push_back("(exiftool gave no listing)");
    }
    // The second pass finds blocks by their container name, such as PNG text chunks, whose tags
    // fall outside the four groups above.
    std::istringstream verbose(run_tool({"exiftool", "-v", file.string()}));
    for (std::string line; std::getline(verbose, line);) {
        // The space after APP1 keeps the prefix from matching APP10 to APP15.
        for (const char* block : {"JPEG APP1 ", "JPEG APP13 ", "PNG tEXt", "PNG zTXt", "PNG iTXt", "PNG tIME", "PNG eXIf",
                                  "RIFF 'EXIF'", "RIFF 'XMP '"}) {
            if (line.rfind(block, 0) == 0) found.push_back(line);
        }
    }
    return found;
}

// After stripping, exiftool sees no EXIF, XMP, IPTC or text metadata, reads the same ICC profile
// as in the source, and the coded image is the source's byte for byte.
TEST(StripMetadata, ExiftoolSeesOnlyTheProfileAndTheImage) {
    TempDir dir;
    struct Case {
        const char* fixture;
        std::size_t profile_bytes;
    };
    const std::vector<Case> cases{{"exif-gps.jpg", 768}, {"chunks.png", 0}, {"camera.webp", 768}, {"camera-simple.webp", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const fs::path source = fixture(c.fixture);
        // Guards against an empty pass: a source without metadata would prove nothing about
        // stripping.
        EXPECT_FALSE(exiftool_metadata(source).empty()) << "the fixture carries metadata";
        auto result = strip_metadata(source.string(), dir.path().string());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(exiftool_metadata(result->output_path), std::vector<std::string>{});
        const std::string profile_before = run_tool({"exiftool", "-b", "-ICC_Profile", source.string()});
        // Pins the size, so that two equally empty outputs can't pass for a preserved profile
        // where 768 bytes are expected.
        EXPECT_EQ(profile_before.size(), c.profile_bytes);
        EXPECT_EQ(run_tool({"exiftool", "-b", "-ICC_Profile", result->output_path}), profile_before);
        const std::string data = image_data(read_bytes(source));
        EXPECT_FALSE(data.empty());
        EXPECT_EQ(image_data(read_bytes(result->output_path)), data);
    }
}

TEST(StripMetadata, JpegLosesExifXmpIptcAndKeepsProfileAndScan) {
    TempDir dir;
    fs::copy_file(fixture("exif-gps.jpg"), dir.path() / "photo.jpeg");
    const std::string source = read_bytes(dir.path() / "photo.jpeg");
    auto result = strip_metadata((dir.path() / "photo.jpeg").string(), std::nullopt);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->output_path, (dir.path() / "photo-clean.jpg").string());
    const std::string clean = read_bytes(result->output_path);
    for (const auto& s : segments(clean)) {
        // APP1 carries EXIF and XMP, APP13 carries Photoshop's IPTC block.
        EXPECT_NE(s.marker, 0xe1);
        EXPECT_NE(s.marker, 0xed);
    }
    EXPECT_EQ(icc_profile(clean), icc_profile(source));
    EXPECT_EQ(icc_profile(clean).size(), 768u);
    EXPECT_EQ(scan_data(clean), scan_data(source));
    EXPECT_EQ(result->bytes_before, source.size());
    EXPECT_EQ(result->bytes_after, clean.size());
    EXPECT_EQ(result->width, 16u);
    // The first result still occupies photo-clean.jpg, so a second run must pick a numbered name
    // instead of overwriting it.
    EXPECT_EQ(strip_metadata((dir.path() / "photo.jpeg").string(), std::nullopt)->output_path,
              (dir.path() / "photo-clean-1.jpg").string());
    // Stripping a clean file changes nothing.
    auto again = strip_metadata(result->output_path, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(read_bytes(again->output_path), clean);
}

TEST(StripMetadata, PngDropsTextAndTimeChunks) {
    TempDir dir;
    auto result = strip_metadata(fixture("chunks.png").string(), dir.path().string());
    ASSERT_TRUE(result) << result.error();
    const std::string clean = read_bytes(result->output_path);
    EXPECT_EQ(clean.find("tEXt"), std::string::npos);
    EXPECT_EQ(clean.find("tIME"), std::string::npos);
    // Background and gamma affect how the picture is shown, so they have to survive.
    EXPECT_NE(clean.find("bKGD"), std::string::npos);
    EXPECT_NE(clean.find("gAMA"), std::string::npos);
    EXPECT_EQ(open_image(result->output_path)->samples, open_image(fixture("chunks.png").string())->samples);

    std::string damaged = read_bytes(fixture("chunks.png"));
    // The signature takes bytes 0 to 7 and the IHDR chunk bytes 8 to 32, the last four being its
    // CRC. Byte 30 is therefore inside the stored CRC, and the header fields stay valid.
    damaged[30] = char(damaged[30] ^ 0x40);
    write_bytes(dir.path() / "bad.png", damaged);
    EXPECT_EQ(strip_metadata((dir.path() / "bad.png").string(), std::nullopt).error(),
              "the chunk CRC didn't match the expected calculated CRC");
    // Fifty bytes keep the signature and IHDR (33 bytes) plus 17 more, which end partway through a
    // chunk.
    write_bytes(dir.path() / "cut.png", read_bytes(fixture("chunks.png")).substr(0, 50));
    EXPECT_EQ(strip_metadata((dir.path() / "cut.png").string(), std::nullopt).error(), "a truncated chunk was read");
}

TEST(StripMetadata, WebpHeaderFollowsTheRemainingChunks) {
    TempDir dir;
    auto simple = strip_metadata(fixture("camera-simple.webp").string(), dir.path().string());
    ASSERT_TRUE(simple) << simple.error();
    // With no profile or metadata left, the extended header is not needed and the file is down to
    // its image chunk.
    EXPECT_EQ(riff_chunks(read_bytes(simple->output_path)), (std::vector<std::string>{"VP8 "}));
    EXPECT_EQ(simple->width, 16u);
    auto with_profile = strip_metadata(fixture("camera.webp").string(), dir.path().string());
    ASSERT_TRUE(with_profile) << with_profile.error();
    const std::string clean = read_bytes(with_profile->output_path);
    EXPECT_EQ(riff_chunks(clean), (std::vector<std::string>{"VP8X", "ICCP", "VP8 "}));
    // Byte 20 is the first payload byte of VP8X: 12 bytes of file header plus 8 of chunk header.
    EXPECT_EQ(std::uint8_t(clean[20]) & 0x0c, 0);     // EXIF and XMP flags cleared
    EXPECT_NE(std::uint8_t(clean[20]) & 0x20, 0);     // the ICC flag stays
    const auto* size = reinterpret_cast<const unsigned char*>(clean.data() + 4);
    // The RIFF size leaves out the first 8 bytes of the file. Three of its four bytes are enough
    // below 16 MiB.
    EXPECT_EQ(std::size_t(size[0] | (size[1] << 8) | (size[2] << 16)) + 8, clean.size());
}

TEST(StripMetadata, OtherContainersAreRefusedByContent) {
    TempDir dir;
    // JPEG content under a PNG name: the output's extension must follow the bytes, not the name.
    fs::copy_file(fixture("grey.jpg"), dir.path() / "picture.png");
    EXPECT_EQ(fs::path(strip_metadata((dir.path() / "picture.png").string(), std::nullopt)->output_path).filename(),
              "picture-clean.jpg");
    EXPECT_EQ(strip_metadata(fixture("tiny.gif").string(), std::nullopt).error(),
              "Metadata stripping supports JPEG, PNG and WebP (got Some(Gif))");
    // TGA has no leading signature to recognise, so the message reports None where the GIF above
    // is named.
    EXPECT_EQ(strip_metadata(fixture("tiny.tga").string(), std::nullopt).error(),
              "Metadata stripping supports JPEG, PNG and WebP (got None)");
    EXPECT_EQ(strip_metadata((dir.path() / "none.jpg").string(), std::nullopt).error(),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvexa::images
