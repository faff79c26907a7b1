// The AV1 frame of a large photo is cut into tile columns only, each within AV1's largest tile, so
// that every decoder here reads the file, dav1d among them (which fails on the encoder's own layout,
// rows of tiles, for frames above about 38 MP).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <avif/avif.h>

#include "images/encode.h"

namespace corvexa::images {
namespace {

TEST(AvifTiles, ColumnsKeepEveryTileWithinTheLargestAv1Tile) {
    struct Row {
        std::uint32_t width, height;
        int columns_log2;
    };
    const Row rows[] = {
        {64, 64, 0},
        {1920, 1080, 0},
        {4096, 2304, 0},     // one tile of the largest area
        {4097, 64, 1},       // one superblock wider than the largest tile
        {8192, 4608, 2},     // four columns of the largest area
        {9600, 4000, 3},     // four columns of 2432 would be over the area by their superblocks
        {8000, 6000, 3},
        {9600, 7200, 3},
        {4096, 9216, 2},     // tall: columns of a quarter of the width
        {65536, 65536, 6},   // no number of columns keeps within the area: the most there may be
    };
    for (const Row& row : rows) {
        EXPECT_EQ(avif_tile_columns_log2(row.width, row.height), row.columns_log2) << row.width << "x" << row.height;
    }
}

// A smooth 8000 x 6000 picture (a phone's 48 MP photo), whose frame the encoder alone lays out in
// rows of tiles too, decodes in dav1d.
TEST(AvifTiles, ALargePhotosFileReadsInDav1d) {
    ASSERT_NE(avifCodecName(AVIF_CODEC_CHOICE_DAV1D, AVIF_CODEC_FLAG_CAN_DECODE), nullptr) << "libavif has no dav1d";
    constexpr std::uint32_t kWidth = 8000, kHeight = 6000;
    Image image{kWidth, kHeight, Layout::Rgb8, {}};
    image.samples.resize(std::size_t(kWidth) * kHeight * 3);
    const auto sample = [](std::uint32_t x, std::uint32_t y, int c) {
        return std::uint8_t(c == 0 ? x * 255 / kWidth : c == 1 ? y * 255 / kHeight : (x + y) * 255 / (kWidth + kHeight));
    };
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        std::uint8_t* row = image.samples.data() + std::size_t(y) * kWidth * 3;
        for (std::uint32_t x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c) row[x * 3 + c] = sample(x, y, c);
    }
    const auto encoded = encode_avif(std::move(image), 60);
    ASSERT_TRUE(encoded) << encoded.error();

    avifDecoder* decoder = avifDecoderCreate();
    decoder->codecChoice = AVIF_CODEC_CHOICE_DAV1D;
    avifImage* decoded = avifImageCreateEmpty();
    const avifResult read = avifDecoderReadMemory(
        decoder, decoded, reinterpret_cast<const std::uint8_t*>(encoded->data()), encoded->size());
    EXPECT_EQ(read, AVIF_RESULT_OK) << avifResultToString(read) << ": " << decoder->diag.error;
    if (read == AVIF_RESULT_OK) {
        EXPECT_EQ(decoded->width, kWidth);
        EXPECT_EQ(decoded->height, kHeight);
        // The luma at points across the frame, every tile among them, is the picture's.
        for (std::uint32_t y = 3; y < kHeight; y += 997) {
            for (std::uint32_t x = 5; x < kWidth; x += 499) {
                const double luma = 0.299 * sample(x, y, 0) + 0.587 * sample(x, y, 1) + 0.114 * sample(x, y, 2);
                const int got = decoded->yuvPlanes[AVIF_CHAN_Y][std::size_t(y) * decoded->yuvRowBytes[AVIF_CHAN_Y] + x];
                EXPECT_NEAR(got, luma, 4.0) << "at " << x << "," << y;
            }
        }
    }
    avifImageDestroy(decoded);
    avifDecoderDestroy(decoder);
}

}  // namespace
}  // namespace corvexa::images
