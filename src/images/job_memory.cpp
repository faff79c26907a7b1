#include "images/job_memory.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "images/budget.h"
#include "images/codecs.h"
#include "images/files.h"
#include "images/image.h"
#include "images/jobs.h"

namespace corvexa::images {

namespace {

constexpr std::uint64_t kJobMiB = 1024 * 1024;
constexpr std::uint32_t kWebpMostSide = 16383;  // the WebP format's own limit

// Bytes per pixel of each encoder at qualities 50 (and below), 80, 92 and 100, the image it is
// handed and its output included: the most any source gave (bench_job_memory at 12 and 48 MP, from a
// JPEG and from a PNG of a photo with a camera photo's detail at base sensitivity, and from
// progressive JPEGs of it with 4:2:0 and 4:4:4 chroma, whose finer chroma gives the lossy encoders
// more to code; image_convert less the source file), and about 5 % more, beside a fixed part that
// the smallest photos (2 MP) show. A photo's grain at a high sensitivity, or noise, takes the lossy
// encoders up to twice this: such a job is admitted for a photo's peak, and one that outgrows it is
// run again alone (jobs.h). Measured, bytes per pixel:
//                  q50    q80    q92    q100
//   JPEG           3.3    3.3    3.45   3.6    (its coefficients, every one kept for the progressive scans)
//   WebP lossy     4.7    7.6    11.3   17     (the tokens of the whole image, which grow with detail and quality)
//   WebP lossless  33.2                        (the encoder's search state)
//   AVIF           28.5   29.3   31.2   32.9   (4:4:4 planes and the AV1 encoder's frames)
//   PNG            7.6                         (the image, and an output that grows by doubling one buffer)
//   PNG optimised  25                          (the image, its reductions and every trial's output)
// Between the measured qualities the figure is interpolated.
struct EncoderRow {
    ImageCodec codec;
    std::uint64_t fixed;              // the encoder's own buffers, whatever the size (at 2 MP)
    std::array<double, 4> per_pixel;  // at kQualities
};
constexpr std::array<int, 4> kQualities = {50, 80, 92, 100};
constexpr std::array<EncoderRow, 6> kEncoders = {{
    {ImageCodec::Png, 2 * kJobMiB, {8, 8, 8, 8}},
    {ImageCodec::Jpeg, 2 * kJobMiB, {3.45, 3.45, 3.6, 3.75}},
    {ImageCodec::WebpLossy, 2 * kJobMiB, {4.9, 8.0, 11.9, 17.8}},
    {ImageCodec::WebpLossless, 16 * kJobMiB, {34.5, 34.5, 34.5, 34.5}},
    {ImageCodec::Avif, 16 * kJobMiB, {29.6, 30.5, 32.4, 34.2}},
    {ImageCodec::PngOptimised, 24 * kJobMiB, {26, 26, 26, 26}},
}};

// Lossy WebP codes an image's alpha beside its colour, as a lossless stream of the alpha plane: the
// lossless encoder's search state for a picture of the whole size (bench_job_memory --sources
// png-alpha, a cut-out's soft-edged alpha: 9.7 at 12 MP; png-noise-alpha, an alpha of noise: 16.5),
// counted at the noise's figure: a header cannot tell them apart, the cut-out stays within half again
// of its peak, and an alpha of noise is admitted for what it takes, so that a job that could never
// fit is refused at once rather than killed by the kernel twice (once beside others, once alone).
// Counted where the source carries alpha (`ImageJob::alpha`).
constexpr double kWebpAlphaPerPixel = 17;


// What each work takes beside its encoder, from the same runs (the decoded source is RGB, 3 bytes a
// pixel): conversions decode while they encode and hand the image over, which the encoder's figure
// holds; resizing holds the source beside the resampler and the scaled image; compression holds the
// file and a fifth of the image while its encoder starts; the readers hold the file and the image,
// QR decoding a grey copy too, icon sets a square crop and their masters, stripping the file, its
// copy without the metadata and the image decoded to check it.
struct WorkRow {
    ImageWork work;
    WorkFigures figures;
};
constexpr std::array<WorkRow, 10> kWorks = {{
    {ImageWork::Probe, {0, 1, 1 * kJobMiB}},
    {ImageWork::Thumbnail, {1.15, 1, 8 * kJobMiB}},
    {ImageWork::Convert, {0, 1, 8 * kJobMiB}},
    {ImageWork::Resize, {1.15, 1, 8 * kJobMiB}},
    {ImageWork::Compress, {0.2, 1, 8 * kJobMiB}},
    {ImageWork::StripMetadata, {1.15, 3, 8 * kJobMiB}},
    {ImageWork::Exif, {0, 1, 1 * kJobMiB}},
    {ImageWork::Palette, {1.15, 1, 8 * kJobMiB}},
    {ImageWork::Qr, {1.4, 1, 8 * kJobMiB}},
    {ImageWork::Icons, {1.3, 1, 18 * kJobMiB}},
}};

// What a decoder makes beside its image (format.h) is what its library allocates, read from the
// header; the peaks show it whole, beside the image and the file, and no more (bench_job_memory
// --sources jpeg-prog444,jpeg-prog420,webp-lossless at 12 and 48 MP: thumbnails, QR decoding and
// metadata stripping of a progressive JPEG peak at the file, the image and the coefficients to
// within 1 %). Counted with 4 % more, as the encoders' figures are.
constexpr double kDecoderWorkingMargin = 1.04;

std::string_view job_verb(ImageWork work) {
    switch (work) {
        case ImageWork::Convert: return "converting";
        case ImageWork::Resize: return "resizing";
        case ImageWork::Compress: return "compressing";
        case ImageWork::StripMetadata: return "stripping the metadata of";
        case ImageWork::Icons: return "making icons from";
        default: return "reading";
    }
}

std::string_view job_codec_name(ImageCodec codec) {
    switch (codec) {
        case ImageCodec::Png:
        case ImageCodec::PngOptimised: return "PNG";
        case ImageCodec::Jpeg: return "JPEG";
        case ImageCodec::WebpLossy: return "WebP";
        case ImageCodec::WebpLossless: return "lossless WebP";
        case ImageCodec::Avif: return "AVIF";
        case ImageCodec::Count: break;
    }
    return "";
}

std::uint64_t job_mib_up(std::uint64_t bytes) { return (bytes + kJobMiB - 1) / kJobMiB; }

// A float source (OpenEXR, Radiance: 12 or 16 bytes a pixel) bound for an encoder that takes 8-bit
// RGB or RGBA is converted to that once decoded (and scaled), and given back before the encoder
// starts: the job peaks in one of its steps, never in all of them at once. Decoding holds the file
// and the image; resizing the image beside the resampler and the scaled image; converting the
// image to be encoded and its 8-bit copy; encoding what the encoder's figure gives. A conversion
// holds its file to the end (the decoder reads it while the encoder works). Measured with
// bench_job_memory --sources exr,hdr at 12 and 24 MP (a random-noise photo's detail): the largest
// step, and 6 % more, lies 2 to 15 % above the peak, where the sum of the steps lay 40 to 100 %
// above it.
constexpr double kFloatStepMargin = 1.06;

double float_source_peak(const ImageJob& job, const WorkFigures& figures, double encoder_fixed, double encoder_per_pixel) {
    const double pixels = double(job.width) * double(job.height);
    const double out = double(job.output_width) * double(job.output_height);
    const double fixed = double(figures.fixed), file = figures.per_file_byte * double(job.file_bytes);
    const double held_file = job.work == ImageWork::Convert ? file : 0;
    const double decoded = pixels * job.bytes_per_pixel, scaled = out * job.bytes_per_pixel;
    const double copy = out * (job.bytes_per_pixel >= 16 ? 4 : 3);
    const double decoding = fixed + file + decoded + kDecoderWorkingMargin * double(job.decoder_working_bytes) +
                            (job.work == ImageWork::Convert ? copy : 0);
    const double resizing = fixed + held_file + figures.per_source_byte * decoded + scaled;
    const double converting = fixed + held_file + scaled + copy;
    const double encoding = fixed + held_file + encoder_fixed + out * encoder_per_pixel;
    return kFloatStepMargin * std::max({decoding, resizing, converting, encoding});
}

}  // namespace

std::optional<double> encoder_bytes_per_pixel(ImageCodec codec, int quality) {
    const auto row = std::ranges::find(kEncoders, codec, &EncoderRow::codec);
    if (row == kEncoders.end()) return std::nullopt;
    const int q = std::clamp(quality, kQualities.front(), kQualities.back());
    for (std::size_t i = 1; i < kQualities.size(); ++i) {
        if (q > kQualities[i]) continue;
        const double t = double(q - kQualities[i - 1]) / double(kQualities[i] - kQualities[i - 1]);
        return row->per_pixel[i - 1] + t * (row->per_pixel[i] - row->per_pixel[i - 1]);
    }
    return row->per_pixel.back();
}

std::optional<WorkFigures> work_figures(ImageWork work) {
    const auto row = std::ranges::find(kWorks, work, &WorkRow::work);
    if (row == kWorks.end()) return std::nullopt;
    return row->figures;
}

std::uint64_t estimated_peak(const ImageJob& job) {
    const WorkFigures figures = work_figures(job.work).value_or(WorkFigures{2, 2, 24 * kJobMiB});
    const double pixels = double(job.width) * double(job.height);
    const double decoded = pixels * job.bytes_per_pixel;
    // The encoders' figures are for 8-bit RGB: a source decoded wider is held beside the copy they take.
    double beside = pixels * std::max(0, job.bytes_per_pixel - 3);
    // JPEG, WebP and AVIF take 8-bit RGB or RGBA: any other source (grey, grey with alpha, 16-bit,
    // float), or the scaled image made of it, is held whole beside the copy made for them.
    const bool takes_rgb8 = job.codec == ImageCodec::Jpeg || job.codec == ImageCodec::WebpLossy ||
                            job.codec == ImageCodec::WebpLossless || job.codec == ImageCodec::Avif;
    if (takes_rgb8 && !job.rgb8_source) {
        beside = std::max(beside, double(job.output_width) * double(job.output_height) * job.bytes_per_pixel);
    }
    const auto encoder = job.codec ? std::ranges::find(kEncoders, *job.codec, &EncoderRow::codec) : kEncoders.end();
    const double encoder_fixed = encoder == kEncoders.end() ? 24 * kJobMiB : double(encoder->fixed);
    const double encoder_per_pixel = job.codec ? encoder_bytes_per_pixel(*job.codec, job.quality).value_or(40.0) +
                                                     (job.codec == ImageCodec::WebpLossy && job.alpha ? kWebpAlphaPerPixel : 0)
                                               : 0;
    if (takes_rgb8 && job.bytes_per_pixel >= 12) {
        const double peak = float_source_peak(job, figures, encoder_fixed, encoder_per_pixel);
        return peak >= 1.8e19 ? UINT64_MAX : std::uint64_t(peak);
    }
    // A job peaks in its largest phase: decoding (the file, the image and what the decoder's library
    // makes beside it), then the work and the encoding (the file, what the work holds beside the
    // image, the encoder's figure, which holds the image it is handed). The decoder's working memory
    // goes when its last row is out (libjpeg frees a progressive file's coefficients as it finishes):
    // before the encoding's own peak, unless the encoder works while the source is still decoded.
    // Only JPEG's does, on a source that hands its rows over as they are decoded: its coefficients
    // grow beside the decoder's until the last row. The WebP and AVIF encoders take the rows into
    // their planes while they are decoded too, but reach their peak only once they have them all;
    // every other source is decoded whole before any encoder starts.
    const double file = figures.per_file_byte * double(job.file_bytes);
    const double working = kDecoderWorkingMargin * double(job.decoder_working_bytes);
    const double out = double(job.output_width) * double(job.output_height);
    double peak = 0;
    if (job.work == ImageWork::Resize) {
        // Resizing decodes the file whole, resamples the image beside the scaled one with the file
        // still held (a PNG resized to 150 % peaks its file above the same photo's JPEG), lets both
        // go, and encodes the scaled image: each step at its own peak (before, their sum gave a
        // halving twice its peak).
        const double fixed = double(figures.fixed);
        const double resampling = fixed + file + figures.per_source_byte * decoded + out * job.bytes_per_pixel;
        double scaled_beside = out * std::max(0, job.bytes_per_pixel - 3);
        if (takes_rgb8 && !job.rgb8_source) scaled_beside = out * job.bytes_per_pixel;
        const double encoding = job.codec ? fixed + scaled_beside + encoder_fixed + out * encoder_per_pixel : 0;
        peak = std::max({fixed + file + decoded + working, resampling, encoding});
        return peak >= 1.8e19 ? UINT64_MAX : std::uint64_t(peak);
    }
    peak = double(figures.fixed) + file + figures.per_source_byte * decoded + beside;
    if (job.codec) peak += encoder_fixed + out * encoder_per_pixel;
    if (job.work == ImageWork::Convert && job.codec == ImageCodec::Jpeg && job.rows_while_decoding) peak += working;
    // Whatever else a job that decodes holds, it holds its decoded source and what its decoder makes
    // beside it, which the decoder takes from the room it was admitted for.
    if (job.work != ImageWork::Probe && job.work != ImageWork::Exif) {
        peak = std::max(peak, double(figures.fixed) + file + decoded + working);
    }
    return peak >= 1.8e19 ? UINT64_MAX : std::uint64_t(peak);
}

std::optional<ImageCodec> codec_for_format(std::string_view format, bool lossless) {
    if (format == "png") return ImageCodec::Png;
    if (format == "jpg" || format == "jpeg") return ImageCodec::Jpeg;
    if (format == "webp") return lossless ? ImageCodec::WebpLossless : ImageCodec::WebpLossy;
    if (format == "avif") return ImageCodec::Avif;
    return std::nullopt;
}

namespace {

// A file's kind, when a decoder takes it, and its job when its header tells the size (else why not).
struct SizedFile {
    std::optional<ImageKind> kind;
    std::optional<ImageJob> job;
    std::string failure;
};

SizedFile size_file(ImageWork work, const std::string& path, std::optional<ImageCodec> codec, int quality) {
    const auto file = FileBytes::open(path);
    if (!file) return {};
    const auto head = file->read(0, 16);
    if (!head) return {};
    const auto kind = detect_kind(*head, extension_of(path));
    if (!kind || !image_format(*kind).decode) return {};
    auto dims = read_dimensions(*file, *kind);
    if (!dims) return {kind, std::nullopt, std::move(dims.error())};
    ImageJob job;
    job.work = work;
    job.codec = codec;
    job.quality = quality;
    job.width = dims->width;
    job.height = dims->height;
    job.bytes_per_pixel = dims->bytes_per_pixel;
    job.file_bytes = file->size();
    job.output_width = dims->width;
    job.output_height = dims->height;
    job.rgb8_source = dims->rgb8;
    job.decoder_working_bytes = dims->working_bytes;
    // A JPEG of four components (CMYK, YCCK) and every kind but JPEG and PNG is decoded whole first.
    job.rows_while_decoding = *kind == ImageKind::Png || (*kind == ImageKind::Jpeg && dims->bytes_per_pixel < 4);
    // The layouts with alpha (grey with alpha, or 16-bit grey; RGBA of 8 or 16 bits or floats), of the
    // kinds whose decoded layout follows what the file stores.
    const bool rgba_always = *kind == ImageKind::Gif || *kind == ImageKind::Qoi || *kind == ImageKind::Bmp ||
                             *kind == ImageKind::Tga || *kind == ImageKind::Dds;
    const int bpp = dims->bytes_per_pixel;
    job.alpha = !rgba_always && *kind != ImageKind::Jpeg && (bpp == 2 || bpp == 4 || bpp == 8 || bpp == 16);
    return {kind, job, {}};
}

}  // namespace

std::optional<ImageJob> image_job_for(ImageWork work, const std::string& path, std::optional<ImageCodec> codec,
                                      int quality) {
    return size_file(work, path, codec, quality).job;
}

namespace {

// How soon the job ends, for its slot and its encoding deadline.
ImageJobPace job_pace(const ImageJob& job) {
    const std::uint64_t source = std::uint64_t(job.width) * job.height;
    const std::uint64_t output = std::uint64_t(job.output_width) * job.output_height;
    const bool decodes = job.work != ImageWork::Probe && job.work != ImageWork::Exif;
    return {!decodes || std::max(source, output) <= kQuickImagePixels,
            job.codec ? image_encoding_time(output) : std::chrono::milliseconds(0)};
}

ImageJobAdmitter& job_admitter() {
    static auto* const instance = new ImageJobAdmitter;
    return *instance;
}

Result<void> admit_here(const ImageJob& job);

}  // namespace

void set_image_job_admitter(ImageJobAdmitter admitter) { job_admitter() = std::move(admitter); }

Result<void> admit_image_job(const ImageJob& job) {
    if (const ImageJobAdmitter& admitter = job_admitter()) {
        if (auto admitted = admitter(job); !admitted) return admitted;
    }
    return admit_here(job);
}

namespace {

Result<void> admit_here(const ImageJob& job) {
    if (auto placed = image_job_sized(job_pace(job)); !placed) return placed;
    // An image past the decoding limit, or past what WebP can hold, is refused by the decoder or the
    // encoder with its own text before it takes memory.
    if (!fits_budget(job.width, job.height, job.bytes_per_pixel)) return {};
    const bool webp = job.codec == ImageCodec::WebpLossy || job.codec == ImageCodec::WebpLossless;
    if (webp && std::max(job.output_width, job.output_height) > kWebpMostSide) {
        // The encoder refuses it before it takes memory: the job takes what its decoding does.
        ImageJob decoding = job;
        decoding.codec.reset();
        return admit_here(decoding);
    }
    const std::uint64_t peak = estimated_peak(job);
    const ImageAdmission admission = admit_image_work(peak);
    if (admission.ok) return {};
    const std::string target = job.codec ? fmt::format(" to {}", job_codec_name(*job.codec)) : std::string();
    const std::string limit = admission.under_cgroup
                                  ? fmt::format("this program's memory limit of {} MiB", admission.limit / kJobMiB)
                                  : fmt::format("this machine's {} MiB of memory", admission.limit / kJobMiB);
    return fail(fmt::format("Not enough memory: {} an image of {}x{} pixels{} takes about {} MiB, and {} leaves {} MiB "
                            "for image work",
                            job_verb(job.work), job.width, job.height, target, job_mib_up(peak), limit, admission.most / kJobMiB));
}

}  // namespace

Result<void> admit_image_file(ImageWork work, const std::string& path, std::optional<ImageCodec> codec, int quality) {
    const auto sized = size_file(work, path, codec, quality);
    if (sized.job) return admit_image_job(*sized.job);
    // Reading a file's header or its metadata decodes no pixels.
    if (!sized.kind || work == ImageWork::Probe || work == ImageWork::Exif) return {};
    if (is_header_past_bound(sized.failure)) {
        return fail(fmt::format("Cannot read the size of {}: its header does not end within the first {} MiB", path,
                                kHeaderReadBound >> 20));
    }
    return fail(fmt::format("Cannot decode {}: {}", path, sized.failure));
}

}  // namespace corvexa::images
