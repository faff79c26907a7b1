#pragma once

// The encoders behind conversion, resizing and compression: PNG (libpng, the image's own layout),
// JPEG (libjpeg-turbo: progressive, optimised Huffman tables), WebP (libwebp) and AVIF (libavif).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "images/image.h"

namespace corvexa::images {

struct Encoded {
    std::string bytes;
    std::string extension;
};

// PNG in the image's own layout with libpng's default settings. Float samples fail with the text
// that the PNG encoder does not support that colour type.
[[nodiscard]] Result<std::string> encode_png(const Image& image, int compression_level = -1);

// Each lossy encoder also takes an image handed over to it (an rvalue), for the same bytes: it gives
// the image's samples back as soon as it holds its own copy of the pixels (WebP once they are in its
// picture, AVIF once they are in YUV planes) or, for JPEG, the pages of the rows it has compressed as
// it goes, so that the image and the encoder's copy are not held side by side. The image keeps its
// size; its samples are gone.

// JPEG at quality 1..100 from 8-bit RGB (alpha dropped). A library abort gives "JPEG encoder failed",
// too little image memory for the encoder's working memory "JPEG encoder failed: out of memory".
[[nodiscard]] Result<std::string> encode_jpeg(const Image& image, int quality);
[[nodiscard]] Result<std::string> encode_jpeg(Image&& image, int quality);

// What the JPEG and WebP encoders answer when `ready` said that rows never will be: the caller has the reason.
inline constexpr std::string_view kRowsNeverCame = "Encoding stopped: the decoder failed";
// JPEG from an image another thread is still decoding into (of its final size and layout), taking
// each band of rows once `ready` says it is there and giving back the pages of the rows it has
// compressed, as the rvalue form does.
[[nodiscard]] Result<std::string> encode_jpeg_as_decoded(Image& image, const RowsReady& ready, int quality);

// WebP from 8-bit RGB or RGBA; any other layout is converted to 8-bit RGBA when it carries alpha and
// to 8-bit RGB otherwise (16-bit and float samples scaled to 8 bits). Images over 16383 pixels on a
// side are refused before encoding.
[[nodiscard]] Result<std::string> encode_webp(const Image& image, int quality, bool lossless);
[[nodiscard]] Result<std::string> encode_webp(Image&& image, int quality, bool lossless);
// WebP from an image another thread is still decoding into, as `encode_jpeg_as_decoded` takes it:
// lossy RGB is imported band by band as it comes, anything else once all its rows are there.
[[nodiscard]] Result<std::string> encode_webp_as_decoded(Image& image, const RowsReady& ready, int quality,
                                                         bool lossless);

// AVIF from 8-bit RGBA at quality q for colour and alpha, speed 6. The AV1 encoder cannot be stopped
// from outside, so once `set_avif_worker_program` has named the executable every AVIF encode runs in
// a helper process of it (os/helper_process.h), which is killed when the job's encoding deadline
// passes or the program quits (jobs.h); the encode then fails and the job answers with the text of
// its stop. Until a program is named (tests of the encoder itself, the benchmarks) it runs here.
[[nodiscard]] Result<std::string> encode_avif(const Image& image, int quality);
[[nodiscard]] Result<std::string> encode_avif(Image&& image, int quality);
// AVIF from an image another thread is still decoding into, as `encode_jpeg_as_decoded` takes it:
// 8-bit RGB and RGBA rows are converted band by band as they come, anything else once all its rows
// are there.
[[nodiscard]] Result<std::string> encode_avif_as_decoded(Image& image, const RowsReady& ready, int quality);
// AVIF, as `encode_avif` writes it, from the Y, Cb and Cr that `fill` writes into the encoder's
// planes (a JPEG's components as it stores them, which are what the conversion of its RGB would
// give). When `fill` answers false, so does the encode, with `kRowsNeverCame`.
[[nodiscard]] Result<std::string> encode_avif_ycc(std::uint32_t width, std::uint32_t height, const YccFill& fill,
                                                  int quality);

// How many tile columns (as a power of two) the AV1 frame of a width x height image is cut into: the
// fewest that keep each tile within AV1's largest (4096 pixels wide, 4096 x 2304 in area), in one row
// of tiles, which every AV1 decoder here reads (dav1d 1.0 fails on the encoder's own layout of a frame
// above about 38 MP, which adds rows of tiles); 0 for a frame that one tile holds.
[[nodiscard]] int avif_tile_columns_log2(std::uint32_t width, std::uint32_t height);

// The format text ("png", "jpg", "jpeg", "webp", "avif", exactly) picks the encoder; any other text
// fails with "Unsupported output format: {text}". `quality` is already clamped to 1..100.
[[nodiscard]] Result<Encoded> encode_image(const Image& image, std::string_view format, int quality, bool lossless);
[[nodiscard]] Result<Encoded> encode_image(Image&& image, std::string_view format, int quality, bool lossless);

// The executable AVIF encodes start as their helper with the arguments {kAvifWorkerMode, memory limit
// in bytes, this process's pid}: an entry point that serves the mode names itself ("/proc/self/exe");
// an empty name encodes in this process again.
inline constexpr std::string_view kAvifWorkerMode = "avif-worker";
void set_avif_worker_program(std::string program);
// The body of the helper mode, bound to the life of the process `parent` names: reads requests from
// standard input and writes each answer to standard output. Returns the exit code (2 for a malformed
// request or limit, or a parent that has ended).
[[nodiscard]] int run_avif_worker(std::string_view memory_limit, std::string_view parent);

}  // namespace corvexa::images
