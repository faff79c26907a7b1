#pragma once

// What one image job takes at its peak, estimated before it starts from the source's header, and
// the job's admission to the image budget (budget.h) for that much: a job that fits waits until the
// jobs that run beside it leave it room, one that could not fit even with the budget to itself is
// refused at once with a text that names the image's size and the memory limit.
//
// The estimate is the measured peak of the kind of job (bench/images, bench_job_memory: the rise of
// a process's resident memory over the job, on photos with a camera photo's detail, as a JPEG and
// as a PNG, at 2 to 48 MP), not the sum of what the buffers take: the encoders' working memory grows
// with the detail they code (lossy WebP keeps every token of the image until it writes them, about
// 15 bytes per pixel of such a photo at quality 80 where a smooth image takes 2), which a budget of
// buffers alone does not see.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace corvexa::images {

// The kinds of job that decode an image (or read an image file) in the process.
enum class ImageWork { Probe, Thumbnail, Convert, Resize, Compress, StripMetadata, Exif, Palette, Qr, Icons, Count };
// The encoder a job ends in; PngOptimised is the lossless optimisation of compression.
enum class ImageCodec { Png, Jpeg, WebpLossy, WebpLossless, Avif, PngOptimised, Count };

struct ImageJob {
    ImageWork work = ImageWork::Convert;
    std::optional<ImageCodec> codec;  // none: the job encodes nothing of the image's size
    int quality = 100;                // 1..100, of a lossy codec
    std::uint32_t width = 0, height = 0;
    int bytes_per_pixel = 4;          // of the decoded source
    std::uint64_t file_bytes = 0;     // of the source, which is read whole
    // Of what is encoded: resizing's new size, else the source's.
    std::uint32_t output_width = 0, output_height = 0;
    // Whether the source decodes to 8-bit RGB or RGBA; any other layout is copied to that for the
    // JPEG, WebP and AVIF encoders, beside the decoded image.
    bool rgb8_source = false;
    // What the source's decoder makes beside the image it decodes (format.h: a tile or strip
    // buffer, a JPEG's coefficients, a lossless WebP's own image).
    std::uint64_t decoder_working_bytes = 0;
    // Whether the source's decoder hands its rows over while it decodes (a JPEG of grey or colour, a
    // PNG), so that an encoder that takes them as they come works beside the decoder's working
    // memory; otherwise the source is decoded whole, and that memory is gone, before any encoder
    // starts. Unknown sources are taken to.
    bool rows_while_decoding = true;
    // Whether the decoded source may carry alpha, which lossy WebP codes beside the colour: a layout
    // with an alpha channel that the header says is stored (a PNG's or WebP's, a TIFF's extra sample).
    // The kinds whose decoders always give RGBA (GIF, QOI, BMP, TGA, DDS) are taken as opaque, as
    // photos in them are; one that outgrows its admission runs again alone (jobs.h).
    bool alpha = false;
};

// The job's peak in bytes: that of its largest phase, decoding or the work and encoding after it,
// which overlap only where the JPEG encoder takes the rows of a source still being decoded. Every
// work and codec has a figure (a table test checks that).
[[nodiscard]] std::uint64_t estimated_peak(const ImageJob& job);
// Bytes per pixel that `codec` takes at `quality`, the image it is handed included; none for a codec
// without a row.
[[nodiscard]] std::optional<double> encoder_bytes_per_pixel(ImageCodec codec, int quality);
// Bytes per decoded source byte, and a fixed part, that `work` takes beside its encoder; none for a
// work without a row.
struct WorkFigures {
    double per_source_byte;  // of the decoded source
    double per_file_byte;    // of the source file
    std::uint64_t fixed;
};
[[nodiscard]] std::optional<WorkFigures> work_figures(ImageWork work);

// The job on the image file at `path`, from its header as the decoder reads it (only the bytes it
// needs, wherever they lie, none past the first 16 MiB); none when the file is no image the
// decoders take, or its header does not tell its size.
[[nodiscard]] std::optional<ImageJob> image_job_for(ImageWork work, const std::string& path,
                                                    std::optional<ImageCodec> codec = std::nullopt, int quality = 100);

// Admits the calling image job (which holds nothing yet) for its whole estimated peak: returns once
// the budget has room for it, or fails at once with the refusal text when it could never have it.
[[nodiscard]] Result<void> admit_image_job(const ImageJob& job);
// Where a job's admission is decided when the job runs in a helper process: the application that
// started the helper admits it among its own jobs (its slots, its budget, its refusal texts) and
// gives the helper the room it was admitted for. Set, it is asked first, and a job it admits is then
// admitted here as well (against the room it gave); unset, jobs are admitted here alone.
using ImageJobAdmitter = std::function<Result<void>(const ImageJob& job)>;
void set_image_job_admitter(ImageJobAdmitter admitter);
// The same for the job on the file at `path`. A file of a kind the decoders take whose size its
// header does not tell is refused at once, as its decoding would refuse it (a header that does not
// end within the first 16 MiB: "Cannot read the size of {path}: its header does not end within the
// first 16 MiB"): no job runs without an estimate. Reading a header or metadata decodes no pixels
// and is not refused here; a file no decoder takes is refused by the decoders before they take any
// memory.
[[nodiscard]] Result<void> admit_image_file(ImageWork work, const std::string& path,
                                            std::optional<ImageCodec> codec = std::nullopt, int quality = 100);

// The codec a format text of the encoders picks ("png", "jpg", "jpeg", "webp", "avif"), if any.
[[nodiscard]] std::optional<ImageCodec> codec_for_format(std::string_view format, bool lossless);

}  // namespace corvexa::images
