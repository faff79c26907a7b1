#include "images/encode.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <avif/avif.h>
#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include "images/jobs.h"
#include "os/helper_process.h"

namespace corvexa::images {

namespace {

std::string_view layout_name(Layout layout) {
    switch (layout) {
        case Layout::Grey8: return "L8";
        case Layout::GreyA8: return "La8";
        case Layout::Rgb8: return "Rgb8";
        case Layout::Rgba8: return "Rgba8";
        case Layout::Grey16: return "L16";
        case Layout::GreyA16: return "La16";
        case Layout::Rgb16: return "Rgb16";
        case Layout::Rgba16: return "Rgba16";
        case Layout::Rgb32F: return "Rgb32F";
        case Layout::Rgba32F: return "Rgba32F";
    }
    return "";
}

struct PngWriter {
    std::string out;
    char message[200] = {};
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
    static_cast<PngWriter*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), length);
}
void png_flush_nothing(png_structp) {}
void png_write_fail(png_structp png, png_const_charp message) {
    auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
    std::snprintf(writer->message, sizeof writer->message, "%s", message);
    png_longjmp(png, 1);
}
void png_write_quiet(png_structp, png_const_charp) {}

struct JpegWriteError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
void jpeg_write_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegWriteError*>(info->err)->jump, 1); }
void jpeg_write_quiet(j_common_ptr, int) {}
// Called with every band written and every row of each pass over the coefficients: an encode whose
// job is to stop leaves through the library's error exit.
void jpeg_write_progress(j_common_ptr info) {
    if (image_encode_stopped()) jpeg_write_fail(info);
}

// The working memory of each encoder, output included: a fixed part and a rate per pixel of the
// image it encodes, from the rise of a process's peak resident memory over the image while the
// encoder ran (bench/images, bench_encoder_memory). Measured at 0.25, 2, 8 and 24 MP (JPEG, WebP and
// PNG also at 48 MP) on photo-like images with fine noise, which took the most; flat images took
// about half. MiB, photo-like (flat):
//              0.25 MP   2 MP         8 MP           24 MP       48 MP
//   JPEG        1.4      7 (7)        24 (24)        71 (71)     140 (139)
//   WebP lossy  1.5      4.5 (4.5)    16 (15)        44 (42)     87 (83)
//   lossless    17       73 (25)      261 (108)      674 (305)
//   AVIF        16       58 (36)      211 (120)      614 (336)
//   PNG         1.5      8 (0.3)      17 (1)         65 (1)      130 (1)
// JPEG (progressive with optimised tables: every coefficient of the image is kept until the last
// scan) takes 3.0-3.5 B/px; lossy WebP 1.8-2.4 (its YUV planes, imported straight from the rows,
// and the encoder's own); lossless WebP 30-34 beyond 9 MiB; AVIF (its 4:4:4 planes and the AV1
// encoder's frame buffers) 27-28 beyond 7-16 MiB. The reservations lie a little above every figure.
// An encoder handed the image frees it, or the rows it has done, while it works: what it holds then
// stays within the same figures, so the reservation covers it once the image is gone too (measured
// from what the process held without the image: JPEG 3.1-3.7 B/px beyond 8 MP, lossy WebP 3.1-4.2
// with the image's 3 included, lossless WebP and AVIF as above). PNG's is its own: its output grows by
// doubling one buffer and noise hardly compresses (2.2-2.9 B/px of output for 3 of RGB), so it
// reserves 1.5 times the image's bytes.
struct Reservation {
    std::uint64_t fixed;
    double per_pixel;
};
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr Reservation kJpegScratch{1 * kMiB, 3.5};
constexpr Reservation kWebpScratch{2 * kMiB, 2.2};
constexpr Reservation kWebpLosslessScratch{10 * kMiB, 36};
constexpr Reservation kAvifScratch{16 * kMiB, 30};

std::uint64_t scratch_for(std::uint32_t width, std::uint32_t height, Reservation reservation) {
    return reservation.fixed + std::uint64_t(double(width) * double(height) * reservation.per_pixel);
}
std::uint64_t scratch_of(const Image& image, Reservation reservation) {
    return scratch_for(image.width, image.height, reservation);
}

// Gives the samples of an image the caller handed over back once an encoder holds its own copy.
void release(Samples* samples) {
    if (samples) Samples().swap(*samples);
}

// Hands the pages of the rows an encoder has already taken back to the system while the buffer
// lives on: the JPEG encoder keeps each row's coefficients, never the row, so an image it was given
// shrinks as its coefficients grow. Only whole pages inside the buffer go; they read as zero if
// touched again, and the buffer is still freed whole with its allocator.
class RowRelease {
public:
    RowRelease(Samples* samples) : m_samples(samples), m_page(std::size_t(::sysconf(_SC_PAGESIZE))) {
        if (m_samples) m_done = align_up(reinterpret_cast<std::uintptr_t>(m_samples->data()));
    }
    // The rows before byte `end` of the samples are not read again.
    void taken(std::size_t end) {
        if (!m_samples || end - m_last < kStep) return;
        m_last = end;
        // Whole steps only, so that a buffer in huge pages gives back whole ones.
        const std::uintptr_t upto = (reinterpret_cast<std::uintptr_t>(m_samples->data()) + end) & ~(kStep - 1);
        if (upto > m_done) {
            ::madvise(reinterpret_cast<void*>(m_done), upto - m_done, MADV_DONTNEED);
            m_done = upto;
        }
    }

private:
    static constexpr std::size_t kStep = 2 * 1024 * 1024;  // a huge page
    std::uintptr_t align_up(std::uintptr_t at) const { return (at + m_page - 1) & ~(m_page - 1); }
    Samples* m_samples;
    std::uintptr_t m_page;
    std::uintptr_t m_done = 0;
    std::size_t m_last = 0;
};

}  // namespace

Result<std::string> encode_png(const Image& image, int compression_level) {
    // Fixed before setjmp below, so that a longjmp back cannot find it clobbered.
    const int type = [&] {
        switch (channels(image.layout)) {
            case 1: return PNG_COLOR_TYPE_GRAY;
            case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
            case 3: return PNG_COLOR_TYPE_RGB;
            default: return PNG_COLOR_TYPE_RGBA;
        }
    }();
    if (bytes_per_sample(image.layout) == 4) {
        return fail(fmt::format("The encoder or decoder for Png does not support the color type `{}`",
                                layout_name(image.layout)));
    }
    const int depth = bytes_per_sample(image.layout) == 2 ? 16 : 8;
    // libpng keeps a few rows and its compressor's state; the output, as measured above.
    const ImageScratch scratch(4 * std::uint64_t(image.row_bytes()) + kMiB + image.samples.size() * 3 / 2);
    if (!scratch.ok()) return fail("Png encoding failed: out of memory");
    PngWriter* writer = new PngWriter();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, writer, png_write_fail, png_write_quiet);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::string message = writer->message;
        delete writer;
        return fail(fmt::format("Png encoding failed: {}", message));
    }
    png_set_write_fn(png, writer, png_append, png_flush_nothing);
    if (compression_level >= 0) png_set_compression_level(png, compression_level);
    // libpng's own limit of a million pixels a side, not PNG's: every side PNG allows is written,
    // as the decoder reads it.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_IHDR(png, info, image.width, image.height, depth, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (depth == 16) png_set_swap(png);
    const std::size_t stride = image.row_bytes();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (image_encode_stopped()) png_error(png, "stopped");
        png_write_row(png, const_cast<png_bytep>(image.samples.data() + y * stride));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::string out = std::move(writer->out);
    delete writer;
    return out;
}

namespace {

// The compressed bytes, in pieces of their own as the library hands them over: a buffer grown by
// copying would hold the old and the new at once, beside every coefficient of a progressive image.
// Pieces grow from 16 KiB to 1 MiB, so that a small image's output takes little more than itself.
struct JpegPieces {
    jpeg_destination_mgr manager;
    std::vector<std::string> pieces;
    std::size_t bytes = 0;  // in the pieces before the last

    void next_piece() {
        if (!pieces.empty()) bytes += pieces.back().size();
        pieces.emplace_back();
        pieces.back().resize(std::size_t(16 * 1024) << std::min<std::size_t>(pieces.size() - 1, 6));
        manager.next_output_byte = reinterpret_cast<JOCTET*>(pieces.back().data());
        manager.free_in_buffer = pieces.back().size();
    }
    std::string joined() const {
        std::string out;
        out.reserve(bytes + (pieces.empty() ? 0 : pieces.back().size()));
        for (const auto& piece : pieces) out += piece;
        return out;
    }
};
void jpeg_pieces_start(j_compress_ptr info) {
    auto* dest = reinterpret_cast<JpegPieces*>(info->dest);
    dest->pieces.clear();
    dest->bytes = 0;
    dest->next_piece();
}
boolean jpeg_pieces_full(j_compress_ptr info) {
    reinterpret_cast<JpegPieces*>(info->dest)->next_piece();
    return TRUE;
}
void jpeg_pieces_end(j_compress_ptr info) {
    auto* dest = reinterpret_cast<JpegPieces*>(info->dest);
    dest->pieces.back().resize(dest->pieces.back().size() - dest->manager.free_in_buffer);
}

// The compression itself, of 8-bit RGB or RGBA rows, each band once `ready` says it is there.
struct JpegCompression {
    const Image* rgb;
    const RowsReady* ready;
    RowRelease* given_back;
    int quality;
};

Result<std::string> compress_jpeg(const JpegCompression& request) {
    // Read through memory after the library's longjmp: neither the argument nor a register copy of
    // it is live across setjmp.
    const JpegCompression* volatile job = &request;
    jpeg_compress_struct info{};
    JpegWriteError error;
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = jpeg_write_fail;
    error.mgr.emit_message = jpeg_write_quiet;
    JpegPieces output;
    output.manager.init_destination = jpeg_pieces_start;
    output.manager.empty_output_buffer = jpeg_pieces_full;
    output.manager.term_destination = jpeg_pieces_end;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        return fail("JPEG encoder failed");
    }
    const Image& rgb = *job->rgb;
    jpeg_create_compress(&info);
    jpeg_progress_mgr progress{};
    progress.progress_monitor = jpeg_write_progress;
    info.progress = &progress;
    info.dest = &output.manager;
    info.image_width = rgb.width;
    info.image_height = rgb.height;
    info.input_components = rgb.layout == Layout::Rgba8 ? 4 : 3;
    info.in_color_space = rgb.layout == Layout::Rgba8 ? JCS_EXT_RGBX : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, job->quality, FALSE);
    info.optimize_coding = TRUE;
    jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = rgb.row_bytes();
    // Rows go in bands, which lets the library take a whole iMCU row at a time and a decoder that
    // fills them be waited for once per band.
    constexpr JDIMENSION kBand = 16;
    JSAMPROW band[kBand];
    while (info.next_scanline < info.image_height) {
        const JDIMENSION first = info.next_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(kBand, info.image_height - first);
        if (*job->ready && !(*job->ready)(first + count)) {
            jpeg_destroy_compress(&info);
            return fail(std::string(kRowsNeverCame));
        }
        for (JDIMENSION i = 0; i < count; ++i) {
            band[i] = const_cast<JSAMPROW>(rgb.samples.data() + std::size_t(first + i) * stride);
        }
        jpeg_write_scanlines(&info, band, count);
        job->given_back->taken(std::size_t(info.next_scanline) * stride);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return output.joined();
}

// `ready(n)` answers whether the first n rows of `source` are there, waiting for a decoder that is
// still filling them; `consumed`, when given, is the source's samples, which the encoder may give
// back as it goes.
Result<std::string> jpeg_from(const Image& source, Samples* consumed, const RowsReady& ready, int quality) {
    // 8-bit RGB and RGBA rows go to the library as they are (it skips the fourth byte itself);
    // other layouts are converted first.
    const bool direct = source.layout == Layout::Rgb8 || source.layout == Layout::Rgba8;
    if (!direct && ready && !ready(source.height)) return fail(std::string(kRowsNeverCame));
    Image converted = direct ? Image{} : to_rgb8(source);
    if (!direct) release(consumed);
    const Image& rgb = direct ? source : converted;
    const ImageScratch scratch(scratch_of(rgb, kJpegScratch));
    if (!scratch.ok()) return fail("JPEG encoder failed: out of memory");
    RowRelease given_back(direct ? consumed : &converted.samples);
    const RowsReady all_there;
    auto out = compress_jpeg({&rgb, direct ? &ready : &all_there, &given_back, quality});
    // An encoder that failed before its last band leaves a decoder still filling the rows: their
    // buffer goes only once the decoder is done with it.
    if (ready) ready(source.height);
    release(consumed);
    return out;
}

}  // namespace

Result<std::string> encode_jpeg(const Image& image, int quality) { return jpeg_from(image, nullptr, {}, quality); }

Result<std::string> encode_jpeg(Image&& image, int quality) { return jpeg_from(image, &image.samples, {}, quality); }

Result<std::string> encode_jpeg_as_decoded(Image& image, const RowsReady& ready, int quality) {
    return jpeg_from(image, &image.samples, ready, quality);
}

namespace {

// Lossy RGB rows into the picture's YUV planes a band at a time, each once `ready` says it is there,
// giving back the pages of the rows done. The import converts two rows at a time, each pair on its
// own, so bands of an even number of rows give the planes an import of the whole image gives.
bool import_rgb_in_bands(WebPPicture& picture, const Image& image, Samples* consumed, const RowsReady& ready) {
    if (!WebPPictureAlloc(&picture)) return false;
    constexpr std::uint32_t kBand = 64;
    const std::size_t stride = image.row_bytes();
    const std::size_t uv_width = (image.width + 1) / 2;
    RowRelease given_back(consumed);
    WebPPicture band;
    WebPPictureInit(&band);
    band.use_argb = 0;
    band.width = int(image.width);
    bool ok = true;
    for (std::uint32_t first = 0; ok && first < image.height; first += kBand) {
        const std::uint32_t count = std::min(kBand, image.height - first);
        if (ready && !ready(first + count)) {
            ok = false;
            break;
        }
        band.height = int(count);
        ok = WebPPictureImportRGB(&band, image.samples.data() + first * stride, int(stride));
        if (!ok) break;
        for (std::uint32_t row = 0; row < count; ++row) {
            std::memcpy(picture.y + std::size_t(first + row) * picture.y_stride, band.y + std::size_t(row) * band.y_stride,
                        image.width);
        }
        for (std::uint32_t row = 0; row < (count + 1) / 2; ++row) {
            const std::size_t to = std::size_t(first / 2 + row) * picture.uv_stride, from = std::size_t(row) * band.uv_stride;
            std::memcpy(picture.u + to, band.u + from, uv_width);
            std::memcpy(picture.v + to, band.v + from, uv_width);
        }
        given_back.taken((first + count) * stride);
    }
    WebPPictureFree(&band);
    return ok;
}

// `ready`, when given, says whether rows a decoder is still filling are there.
Result<std::string> webp_from(const Image& source, Samples* consumed, const RowsReady& ready, int quality, bool lossless) {
    if (source.width > WEBP_MAX_DIMENSION || source.height > WEBP_MAX_DIMENSION) {
        return fail(fmt::format("WebP encode: {}x{} is larger than WebP allows ({} pixels on a side)", source.width,
                                source.height, WEBP_MAX_DIMENSION));
    }
    // The library takes 8-bit RGB and RGBA rows as they are; grey, 16-bit and float images are
    // converted first, to RGBA when they carry alpha and to RGB otherwise.
    const bool direct = source.layout == Layout::Rgb8 || source.layout == Layout::Rgba8;
    if (!direct && ready && !ready(source.height)) return fail(std::string(kRowsNeverCame));
    Image converted = direct ? Image{} : has_alpha(source.layout) ? to_rgba8(source) : to_rgb8(source);
    if (!direct) {
        release(consumed);
        consumed = &converted.samples;
    }
    const Image& image = direct ? source : converted;
    const ImageScratch scratch(scratch_of(image, lossless ? kWebpLosslessScratch : kWebpScratch));
    if (!scratch.ok()) return fail("WebP encode: out of memory");
    WebPConfig config;
    if (!WebPConfigInit(&config)) return fail("WebP encode: version mismatch");
    if (lossless) {
        config.lossless = 1;
        config.quality = 75;
        config.alpha_compression = 0;
    } else {
        config.lossless = 0;
        config.quality = float(quality);
        config.alpha_compression = 1;
    }
    if (!WebPValidateConfig(&config)) return fail("WebP encode: invalid configuration");
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return fail("WebP encode: version mismatch");
    // Lossy encoding works on YUV planes, which the import then makes straight from the rows (as an
    // ARGB picture would be converted before encoding, by the same conversion); lossless works on ARGB.
    picture.use_argb = lossless ? 1 : 0;
    picture.width = int(image.width);
    picture.height = int(image.height);
    const int stride = int(image.row_bytes());
    const bool in_bands = !lossless && image.layout == Layout::Rgb8;
    if (!in_bands && ready && !ready(image.height)) return fail(std::string(kRowsNeverCame));
    const int imported = in_bands                         ? import_rgb_in_bands(picture, image, consumed, ready)
                         : image.layout == Layout::Rgba8 ? WebPPictureImportRGBA(&picture, image.samples.data(), stride)
                                                          : WebPPictureImportRGB(&picture, image.samples.data(), stride);
    if (!imported) {
        WebPPictureFree(&picture);
        return fail(ready && !ready(image.height) ? std::string(kRowsNeverCame) : "WebP encode: out of memory");
    }
    release(consumed);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    // Asked between the encoder's steps (rows of macroblocks, the passes of lossless coding): an
    // encode whose job is to stop is abandoned there.
    picture.progress_hook = [](int, const WebPPicture*) { return image_encode_stopped() ? 0 : 1; };
    const int ok = WebPEncode(&config, &picture);
    const auto code = picture.error_code;
    WebPPictureFree(&picture);
    if (!ok) {
        WebPMemoryWriterClear(&writer);
        return fail(fmt::format("WebP encode: error {}", int(code)));
    }
    std::string out(reinterpret_cast<const char*>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    return out;
}

std::string avif_failure(avifResult result) { return fmt::format("AVIF encode: {}", avifResultToString(result)); }

// A 4:4:4 image of 8-bit samples whose colours are tagged as what every decoder here gives: sRGB
// (BT.709 primaries, the sRGB transfer), and the BT.601 matrix its planes are converted by (which
// libavif also applies to an untagged image, and which a JPEG's Y, Cb and Cr are stored in).
avifImage* srgb_image(std::uint32_t width, std::uint32_t height) {
    avifImage* image = avifImageCreate(width, height, 8, AVIF_PIXEL_FORMAT_YUV444);
    if (image) {
        image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
        image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
        image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
    }
    return image;
}

// The rows of `rgb` into the image's planes, a band at a time, each once `ready` says it is there,
// on two threads that take the bands in turn (the caller's and one of its own): each row of a 4:4:4
// image is converted on its own, so the bands give what converting the whole image at once does.
// False from `ready` ends the conversion with `AVIF_RESULT_UNKNOWN_ERROR`.
avifResult rgb_to_yuv(avifImage* image, const avifRGBImage& rgb, const RowsReady& ready) {
    const avifResult made = avifImageAllocatePlanes(image, rgb.format == AVIF_RGB_FORMAT_RGBA ? AVIF_PLANES_ALL : AVIF_PLANES_YUV);
    if (made != AVIF_RESULT_OK) return made;
    // A view of rows `first` to `first + count` of the image and of the pixels: the same planes,
    // which the conversion finds there and fills.
    const auto convert = [&](std::uint32_t first, std::uint32_t count) {
        avifImage part = *image;
        part.height = count;
        for (int c = AVIF_CHAN_Y; c <= AVIF_CHAN_V; ++c) part.yuvPlanes[c] += std::size_t(first) * part.yuvRowBytes[c];
        if (part.alphaPlane) part.alphaPlane += std::size_t(first) * part.alphaRowBytes;
        part.imageOwnsYUVPlanes = AVIF_FALSE;
        part.imageOwnsAlphaPlane = AVIF_FALSE;
        avifRGBImage rows = rgb;
        rows.height = count;
        rows.pixels += std::size_t(first) * rgb.rowBytes;
        return avifImageRGBToYUV(&part, &rows);
    };
    constexpr std::uint32_t kBand = 64;
    const std::uint32_t bands = (image->height + kBand - 1) / kBand;
    std::atomic<std::uint32_t> next{0};
    std::atomic<int> failed{AVIF_RESULT_OK};
    const auto work = [&] {
        for (std::uint32_t band; failed == AVIF_RESULT_OK && (band = next++) < bands;) {
            const std::uint32_t first = band * kBand, count = std::min(kBand, image->height - first);
            const avifResult result =
                ready && !ready(first + count) ? AVIF_RESULT_UNKNOWN_ERROR : convert(first, count);
            if (result != AVIF_RESULT_OK) failed = result;
        }
    };
    std::thread other;
    if (bands > 1) {
        try {
            other = std::thread(work);
        } catch (const std::system_error&) {
            // no thread to be had: every band on this one
        }
    }
    work();
    if (other.joinable()) other.join();
    return avifResult(failed.load());
}

// Encodes `image` (which it destroys) at quality q for colour and alpha, speed 6, its frame cut into
// the tile columns of `avif_tile_columns_log2`, in this process.
Result<std::string> encode_avif_here(avifImage* image, int quality) {
    avifEncoder* encoder = avifEncoderCreate();
    if (!encoder) {
        avifImageDestroy(image);
        return fail(avif_failure(AVIF_RESULT_OUT_OF_MEMORY));
    }
    const int quantizer = ((100 - quality) * 63 + 50) / 100;
    encoder->minQuantizer = encoder->maxQuantizer = quantizer;
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = quantizer;
    encoder->speed = 6;
    encoder->tileColsLog2 = avif_tile_columns_log2(image->width, image->height);
    avifRWData output = AVIF_DATA_EMPTY;
    const avifResult result = avifEncoderWrite(encoder, image, &output);
    avifEncoderDestroy(encoder);
    avifImageDestroy(image);
    if (result != AVIF_RESULT_OK) {
        avifRWDataFree(&output);
        return fail(avif_failure(result));
    }
    std::string out(reinterpret_cast<const char*>(output.data), output.size);
    avifRWDataFree(&output);
    return out;
}

// The AV1 encoder is one long library call that nothing stops from outside, so the application
// encodes in a helper process (os/helper_process.h), which is killed when its job is to stop. A
// request is the line "{width} {height} {quality} {alpha} {range} {premultiplied} {memory}\n" and
// then the planes of a 4:4:4 8-bit image, row after row: Y, U, V and, when `alpha` is 1, alpha. The
// answer is "o" and the file, or "e" and the failure's text.
constexpr std::size_t kIdleAvifHelpers = 1;
// A helper whose footprint grew by more than this since it started ends after its answer.
constexpr std::uint64_t kAvifRetireGrowth = 64 * kMiB;

struct AvifProgram {
    std::mutex mutex;
    bool named = false;
};
AvifProgram& avif_program() {
    static auto* const instance = new AvifProgram;
    return *instance;
}

// Never destroyed: idle helpers end by themselves when this process ends and their socket closes.
os::HelperPool& avif_helpers() {
    static auto* const instance = new os::HelperPool(std::string(kAvifWorkerMode), kIdleAvifHelpers, [] {
        // The allocator's arenas held to one, since each reserves address space the helper's cap counts.
        std::vector<std::string> entries;
        for (std::string& entry : os::environment_entries()) {
            if (!entry.starts_with("MALLOC_ARENA_MAX=")) entries.push_back(std::move(entry));
        }
        entries.push_back("MALLOC_ARENA_MAX=1");
        return entries;
    });
    return *instance;
}

bool avif_helper_named() {
    AvifProgram& program = avif_program();
    std::lock_guard lock(program.mutex);
    return program.named;
}

// The plane `c` of `image` (3: its alpha plane, after the three colour planes) and its row stride.
std::pair<const std::uint8_t*, std::size_t> avif_plane(const avifImage* image, int c) {
    if (c == 3) return {image->alphaPlane, image->alphaRowBytes};
    return {image->yuvPlanes[c], image->yuvRowBytes[c]};
}

// Encodes `image` (which it destroys once the helper holds its planes) in a helper, within the
// calling job's encoding deadline; a helper still encoding then, or when the program quits, is
// killed. `memory` is what the caller counted for the encoder, and what the helper may take.
Result<std::string> encode_avif_in_helper(avifImage* image, int quality, std::uint64_t memory) {
    const std::uint64_t helper_memory = std::max(largest_image_budget(), memory);
    auto helper = avif_helpers().take(helper_memory);
    if (!helper) {
        avifImageDestroy(image);
        return fail("AVIF encode: the encoder could not start");
    }
    const auto job = image_job_deadline();
    const os::Deadline deadline = job ? job->encode_deadline : std::chrono::steady_clock::now() + std::chrono::hours(24);
    const os::GiveUp give_up = [] { return image_encode_stopped(); };
    const bool alpha = image->alphaPlane != nullptr;
    using os::HelperIo;
    HelperIo io = os::send_request(*helper,
                                   fmt::format("{} {} {} {} {} {} {}\n", image->width, image->height, quality, alpha ? 1 : 0,
                                               int(image->yuvRange), image->alphaPremultiplied ? 1 : 0, memory),
                                   deadline, give_up);
    for (int c = AVIF_CHAN_Y; io == HelperIo::Done && c <= (alpha ? 3 : int(AVIF_CHAN_V)); ++c) {
        const auto [plane, stride] = avif_plane(image, c);
        if (stride == image->width) {
            io = os::send_request(*helper, {reinterpret_cast<const char*>(plane), std::size_t(image->width) * image->height},
                                  deadline, give_up);
            continue;
        }
        for (std::uint32_t y = 0; io == HelperIo::Done && y < image->height; ++y) {
            io = os::send_request(*helper, {reinterpret_cast<const char*>(plane) + y * stride, image->width}, deadline,
                                  give_up);
        }
    }
    avifImageDestroy(image);
    std::string answer;
    // A helper that stopped reading (it ran out of memory on the way) may still have answered.
    if (io != HelperIo::TimedOut) io = os::receive_answer(*helper, answer, deadline, give_up);
    if (io == HelperIo::TimedOut) {
        os::discard(*helper);
        // The wait may have ended at the deadline itself: the job learns that it was stopped there.
        (void)image_encode_stopped();
        return fail("AVIF encode: stopped");
    }
    const auto framed = io == HelperIo::Done ? os::unframe_answer(answer) : std::nullopt;
    if (!framed || framed->body.empty() || (framed->body[0] != 'o' && framed->body[0] != 'e')) {
        // The helper ended without an answer: killed from outside, or else the encoder ran out of
        // the memory it may take.
        if (const auto signal = os::killed_from_outside(os::discard(*helper)))
            return fail(fmt::format("AVIF encode: the encoder ended (killed by signal {})", *signal));
        return fail(avif_failure(AVIF_RESULT_OUT_OF_MEMORY));
    }
    const bool ok = framed->body[0] == 'o';
    std::string body(framed->body.substr(1));
    if (framed->warm) avif_helpers().give(std::move(*helper));
    else os::discard(*helper);
    if (!ok) return fail(std::move(body));
    return body;
}

// Encodes `image` (which it destroys) at quality q for colour and alpha, speed 6: in a helper once
// the program that serves them is named, else here.
Result<std::string> encode_avif_image(avifImage* image, int quality) {
    if (!avif_helper_named()) return encode_avif_here(image, quality);
    return encode_avif_in_helper(image, quality, scratch_for(image->width, image->height, kAvifScratch));
}

// `ready`, when given, says whether rows a decoder is still filling are there.
Result<std::string> avif_from(const Image& source, Samples* consumed, const RowsReady& ready, int quality) {
    // 8-bit RGB and RGBA rows go to the colour conversion as they are; an opaque image gets no alpha
    // plane either way. Other layouts are converted to RGBA first.
    const bool direct = source.layout == Layout::Rgb8 || source.layout == Layout::Rgba8;
    if (!direct && ready && !ready(source.height)) return fail(std::string(kRowsNeverCame));
    Image converted = direct ? Image{} : to_rgba8(source);
    if (!direct) release(consumed);
    const Image& rgba = direct ? source : converted;
    const ImageScratch scratch(scratch_of(rgba, kAvifScratch));
    if (!scratch.ok()) return fail(avif_failure(AVIF_RESULT_OUT_OF_MEMORY));
    avifImage* image = srgb_image(rgba.width, rgba.height);
    if (!image) return fail("AVIF encode: out of memory");
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = rgba.layout == Layout::Rgb8 ? AVIF_RGB_FORMAT_RGB : AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.pixels = const_cast<std::uint8_t*>(rgba.samples.data());
    rgb.rowBytes = std::uint32_t(rgba.row_bytes());
    const avifResult result = rgb_to_yuv(image, rgb, direct ? ready : RowsReady());
    // A conversion that failed before its last band leaves a decoder still filling the rows: their
    // buffer goes only once the decoder is done with it.
    const bool all_there = !ready || ready(source.height);
    if (result != AVIF_RESULT_OK) {
        avifImageDestroy(image);
        return fail(all_there ? avif_failure(result) : std::string(kRowsNeverCame));
    }
    release(direct ? consumed : &converted.samples);
    return encode_avif_image(image, quality);
}

// `consumed`: the samples of `image` when the caller handed it over.
Result<Encoded> encode_from(const Image& image, Samples* consumed, std::string_view format, int quality, bool lossless) {
    Result<std::string> bytes;
    std::string extension;
    if (format == "png") {
        bytes = encode_png(image);
        extension = "png";
    } else if (format == "jpg" || format == "jpeg") {
        bytes = jpeg_from(image, consumed, {}, quality);
        extension = "jpg";
    } else if (format == "webp") {
        bytes = webp_from(image, consumed, {}, quality, lossless);
        extension = "webp";
    } else if (format == "avif") {
        bytes = avif_from(image, consumed, {}, quality);
        extension = "avif";
    } else {
        return fail(fmt::format("Unsupported output format: {}", format));
    }
    if (!bytes) return fail(std::move(bytes.error()));
    return Encoded{std::move(*bytes), std::move(extension)};
}

}  // namespace

Result<std::string> encode_webp(const Image& image, int quality, bool lossless) {
    return webp_from(image, nullptr, {}, quality, lossless);
}
Result<std::string> encode_webp(Image&& image, int quality, bool lossless) {
    return webp_from(image, &image.samples, {}, quality, lossless);
}
Result<std::string> encode_webp_as_decoded(Image& image, const RowsReady& ready, int quality, bool lossless) {
    return webp_from(image, &image.samples, ready, quality, lossless);
}
Result<std::string> encode_avif(const Image& image, int quality) { return avif_from(image, nullptr, {}, quality); }
Result<std::string> encode_avif(Image&& image, int quality) { return avif_from(image, &image.samples, {}, quality); }
Result<std::string> encode_avif_as_decoded(Image& image, const RowsReady& ready, int quality) {
    return avif_from(image, &image.samples, ready, quality);
}

Result<std::string> encode_avif_ycc(std::uint32_t width, std::uint32_t height, const YccFill& fill, int quality) {
    const ImageScratch scratch(scratch_for(width, height, kAvifScratch));
    if (!scratch.ok()) return fail(avif_failure(AVIF_RESULT_OUT_OF_MEMORY));
    avifImage* image = srgb_image(width, height);
    if (!image) return fail(avif_failure(AVIF_RESULT_OUT_OF_MEMORY));
    if (const avifResult made = avifImageAllocatePlanes(image, AVIF_PLANES_YUV); made != AVIF_RESULT_OK) {
        avifImageDestroy(image);
        return fail(avif_failure(made));
    }
    YccPlanes planes;
    for (int c = AVIF_CHAN_Y; c <= AVIF_CHAN_V; ++c) {
        planes.data[c] = image->yuvPlanes[c];
        planes.stride[c] = image->yuvRowBytes[c];
    }
    if (!fill(planes)) {
        avifImageDestroy(image);
        return fail(std::string(kRowsNeverCame));
    }
    return encode_avif_image(image, quality);
}

Result<Encoded> encode_image(const Image& image, std::string_view format, int quality, bool lossless) {
    return encode_from(image, nullptr, format, quality, lossless);
}
Result<Encoded> encode_image(Image&& image, std::string_view format, int quality, bool lossless) {
    return encode_from(image, &image.samples, format, quality, lossless);
}

int avif_tile_columns_log2(std::uint32_t width, std::uint32_t height) {
    // AV1's largest tile, and the most tile columns a frame may have (2^6). The encoder picks its
    // superblocks of 64 or 128 pixels itself; tiles are whole superblocks, so both are tried.
    constexpr std::uint64_t kTileWidth = 4096, kTileArea = 4096 * 2304;
    constexpr int kMostLog2 = 6;
    int needed = 0;
    for (const std::uint64_t superblock : {64u, 128u}) {
        const std::uint64_t columns = (width + superblock - 1) / superblock;
        const std::uint64_t tall = (height + superblock - 1) / superblock * superblock;
        int log2 = 0;
        for (;; ++log2) {
            const std::uint64_t tile_width = ((columns + (1u << log2) - 1) >> log2) * superblock;
            // A frame only so many superblocks wide cannot be cut into more columns.
            if ((tile_width <= kTileWidth && tile_width * tall <= kTileArea) || log2 == kMostLog2 ||
                (1u << log2) >= columns)
                break;
        }
        needed = std::max(needed, log2);
    }
    return needed;
}

void set_avif_worker_program(std::string program) {
    {
        AvifProgram& named = avif_program();
        std::lock_guard lock(named.mutex);
        named.named = !program.empty();
    }
    avif_helpers().set_program(std::move(program));
}

int run_avif_worker(std::string_view memory_limit, std::string_view parent) {
    if (!os::bind_to_parent(parent)) return 2;
    (void)os::prefer_for_oom_kill();
    const auto limit = os::memory_limit_argument(memory_limit);
    if (!limit) return 2;
    const os::Footprint resting = os::current_footprint();
    os::RequestReader reader;
    for (;;) {
        std::string& request = reader.bytes();
        if (!reader.fill_line()) return request.empty() ? 0 : 2;
        std::size_t at = 0;
        const auto width = os::read_length(request, at, ' ');
        const auto height = os::read_length(request, at, ' ');
        const auto quality = os::read_length(request, at, ' ');
        const auto alpha = os::read_length(request, at, ' ');
        const auto range = os::read_length(request, at, ' ');
        const auto premultiplied = os::read_length(request, at, ' ');
        const auto memory = os::read_length(request, at, '\n');
        // AV1 frames are at most 65536 pixels a side.
        if (!width || !height || !quality || !alpha || !range || !premultiplied || !memory ||
            at != request.find('\n') + 1 || *width == 0 || *width > 65536 || *height == 0 || *height > 65536 ||
            *quality < 1 || *quality > 100 || *alpha > 1 || *range > 1 || *premultiplied > 1 || *memory > *limit)
            return 2;
        const std::size_t plane = *width * *height;
        const std::size_t planes = *alpha ? 4 : 3;
        if (plane > (std::numeric_limits<std::size_t>::max() - at) / planes) return 2;
        if (!reader.fill(at + planes * plane)) return 2;
        // The cap bounds address space, which the encoder reserves well beyond what it touches (for a
        // 12 MP image of noise at quality 100: 963 MB mapped at the peak, 475 MB resident): it is twice
        // what was counted.
        if (!os::cap_address_space(2 * *memory)) return 2;
        std::string body;
        {
            avifImage* image = srgb_image(std::uint32_t(*width), std::uint32_t(*height));
            if (!image) return 2;
            image->yuvRange = avifRange(*range);
            image->alphaPremultiplied = *premultiplied ? AVIF_TRUE : AVIF_FALSE;
            auto* pixels = reinterpret_cast<std::uint8_t*>(request.data() + at);
            for (int c = AVIF_CHAN_Y; c <= AVIF_CHAN_V; ++c) {
                image->yuvPlanes[c] = pixels + std::size_t(c) * plane;
                image->yuvRowBytes[c] = std::uint32_t(*width);
            }
            image->imageOwnsYUVPlanes = AVIF_FALSE;
            if (*alpha) {
                image->alphaPlane = pixels + 3 * plane;
                image->alphaRowBytes = std::uint32_t(*width);
                image->imageOwnsAlphaPlane = AVIF_FALSE;
            }
            auto encoded = encode_avif_here(image, int(*quality));
            body = encoded ? "o" + *encoded : "e" + encoded.error();
        }
        request.clear();
        request.shrink_to_fit();
        const bool warm = os::grown_at_most(resting, kAvifRetireGrowth + body.capacity());
        if (!os::write_answer(body, warm)) return 2;
        if (!warm) return 0;
    }
}

}  // namespace corvexa::images
