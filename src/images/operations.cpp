/*
 * Probes, thumbnails, converts, resizes and compresses one image file per call. Each operation
 * asks for admission before it decodes pixels, and the first failing step ends it with that step's
 * error text. The operations that produce a file share one writer, which makes the folder, writes
 * the new file and takes it back when the program is quitting. Resizing works out its geometry in
 * one planner, used both for the admission estimate and for the real work, so the two agree on the
 * size. Qualities are brought into 1..100 before an estimate or an encoder sees them.
 */
#include "images/operations.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <unistd.h>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/utf8.h"
#include "images/codecs.h"
#include "images/encode.h"
#include "images/files.h"
#include "images/job_memory.h"
#include "images/jobs.h"
#include "images/png_optimize.h"
#include "images/resample.h"

namespace corvexa::images {

void to_json(nlohmann::ordered_json& out, const ImageInfo& info) {
    out = nlohmann::ordered_json{{"path", info.path},     {"file_name", info.file_name}, {"format", info.format},
                                 {"width", info.width},   {"height", info.height},       {"size_bytes", info.size_bytes}};
}

// Keys are camelCase here, unlike those of the probe's record. The path goes through utf8_lossy
// because a file name may hold arbitrary bytes, and the JSON library by default throws when it
// dumps a string that is not valid UTF-8.
void to_json(nlohmann::ordered_json& out, const ImageOpResult& result) {
    out = nlohmann::ordered_json{{"outputPath", common::utf8_lossy(result.output_path)},
                                 {"bytesBefore", result.bytes_before},
                                 {"bytesAfter", result.bytes_after},
                                 {"width", result.width},
                                 {"height", result.height}};
}

namespace {

// Zero becomes 1 and 255 becomes 100. The admission and the encoding must both use this value, or
// the estimate would be for another quality.
int clamp_quality(std::uint8_t quality) { return std::clamp<int>(quality, 1, 100); }

// Rounds half away from zero into 0..2^32-1.
std::uint64_t round_u32(double value) {
    const double r = std::round(value);
    // The negated test also catches NaN, which compares false with everything; casting a NaN or a
    // negative double to an unsigned type would be undefined.
    if (!(r > 0)) return 0;
    return std::uint64_t(std::min(r, 4294967295.0));
}

// The last step of conversion, resizing and compression. The width and height are taken on the
// caller's word, and the size reported afterwards is that of the encoded bytes, not one read back
// from the disk.
Result<ImageOpResult> write_result(const std::string& input, const std::optional<std::string>& output_dir,
                                   const std::string& stem, const Encoded& encoded, std::uint64_t bytes_before,
                                   std::uint32_t width, std::uint32_t height) {
    // A job stopped by the program's quit leaves no output, even one it finished writing meanwhile.
    if (image_job_stopped_by_quit()) return fail(std::string(kImageWorkStopped));
    const std::string folder = output_folder(input, output_dir);
    if (auto made = ensure_dir(folder); !made) return fail(std::move(made.error()));
    auto path = write_new_output(folder, stem, encoded.extension, encoded.bytes);
    if (!path) return fail(std::move(path.error()));
    // The quit can arrive while the file is being written, so the flag is read again here. The job
    // answers with the stop text whether or not the unlink succeeds.
    if (image_job_stopped_by_quit()) {
        ::unlink(path->c_str());
        return fail(std::string(kImageWorkStopped));
    }
    return ImageOpResult{*path, bytes_before, encoded.bytes.size(), width, height};
}

}  // namespace

// Describes the file without decoding its pixels. The size is asked for first, so a file whose
// size cannot be read fails before the admission.
Result<ImageInfo> probe_image(const std::string& path) {
    auto size = file_size(path);
    if (!size) return fail(std::move(size.error()));
    if (auto admitted = admit_image_file(ImageWork::Probe, path); !admitted) return fail(std::move(admitted.error()));
    // The header is read where it lies (a TIFF's directory after its pixels, a JPEG's frame header
    // after large segments), without the rest of the file.
    auto file = FileBytes::open(path);
    if (!file) return fail(std::move(file.error()));
    auto head = file->read(0, 16);
    if (!head) return fail(std::move(head.error()));
    // The kind is decided from the first 16 bytes together with the extension, and it then selects
    // how the dimensions are read.
    auto kind = detect_kind(*head, extension_of(path));
    if (!kind) return fail(unknown_format_text(extension_of(path)));
    auto dims = read_dimensions(*file, *kind);
    if (!dims) return fail(std::move(dims.error()));
    return ImageInfo{path, common::utf8_lossy(file_name_of(path)), std::string(lower_name(*kind)), dims->width,
                     dims->height, *size};
}

// Works wholly in memory: the decoded image is shrunk, encoded as PNG and returned as text, with
// no file written. Base64 makes four characters of every three bytes, so 30,000 bytes of PNG give
// 40,000 characters after the prefix.
Result<std::string> make_thumbnail(const std::string& path, std::uint32_t max_dim) {
    if (auto admitted = admit_image_file(ImageWork::Thumbnail, path); !admitted) return fail(std::move(admitted.error()));
    auto image = open_image(path);
    if (!image) return fail(std::move(image.error()));
    const Size target = fit_size(image->width, image->height, max_dim, max_dim);
    // Tested before the sizes are cast to 32 bits and before the resize needs room for its output.
    if (!fits_budget(target.width, target.height, bytes_per_pixel(image->layout))) {
        return fail(fmt::format("Output image too large: {}x{}", target.width, target.height));
    }
    auto small = resize_area(*image, std::uint32_t(target.width), std::uint32_t(target.height));
    if (!small) return fail(std::move(small.error()));
    auto png = encode_png(*small);
    if (!png) return fail(std::move(png.error()));
    return "data:image/png;base64," + common::base64_encode(*png);
}

// The codec and quality given here must stay those convert_image encodes with, since the estimate
// is made for them. convert_image takes this admission itself, even when its caller has already
// done so.
Result<void> admit_conversion(const model::ConvertOptions& options) {
    return admit_image_file(ImageWork::Convert, options.input, codec_for_format(options.format, options.lossless),
                            clamp_quality(options.quality));
}

// Takes one of three ways by output format: JPEG and WebP are encoded from rows, AVIF from
// component planes or rows, and other formats from a fully decoded image. The first two hand back
// only bytes, so their callbacks also note the image's size for the result.
Result<ImageOpResult> convert_image(const model::ConvertOptions& options) {
    auto before = file_size(options.input);
    if (!before) return fail(std::move(before.error()));
    const int quality = clamp_quality(options.quality);
    if (auto admitted = admit_conversion(options); !admitted) return fail(std::move(admitted.error()));
    std::uint32_t width = 0, height = 0;
    Result<Encoded> encoded;
    const bool jpeg = options.format == "jpg" || options.format == "jpeg";
    if (jpeg || options.format == "webp") {
        // The encoder takes the rows while later ones are still decoded, as a decoder piped into an
        // encoder would, and gives back the rows it has done.
        auto bytes = open_image_rows(options.input, [&](Image& image, const RowsReady& ready) {
            width = image.width, height = image.height;
            // Without `ready` there are no rows to wait for, so the image can be moved into the
            // encoder. With it the decoder is still filling the image, which is therefore passed
            // by reference and must not be moved from.
            if (!ready) {
                return jpeg ? encode_jpeg(std::move(image), quality)
                            : encode_webp(std::move(image), quality, options.lossless);
            }
            return jpeg ? encode_jpeg_as_decoded(image, ready, quality)
                        : encode_webp_as_decoded(image, ready, quality, options.lossless);
        });
        // Both "jpg" and "jpeg" end up with the extension "jpg".
        if (bytes) encoded = Encoded{std::move(*bytes), jpeg ? "jpg" : "webp"};
        else encoded = fail(std::move(bytes.error()));
    } else if (options.format == "avif") {
        // A JPEG's stored components go to the encoder's planes as they are: converting them to RGB
        // and back would give the same planes, to within the conversions' rounding.
        auto bytes = open_image_ycc(
            options.input,
            [&](const YccSource& source) {
                // Either callback may be the one that runs, so each records the size; otherwise
                // the result could report 0 x 0.
                width = source.width, height = source.height;
                return encode_avif_ycc(source.width, source.height, source.fill, quality);
            },
            [&](Image& image, const RowsReady& ready) {
                width = image.width, height = image.height;
                return ready ? encode_avif_as_decoded(image, ready, quality) : encode_avif(std::move(image), quality);
            });
        if (bytes) encoded = Encoded{std::move(*bytes), "avif"};
        else encoded = fail(std::move(bytes.error()));
    } else {
        auto image = open_image(options.input);
        if (!image) return fail(std::move(image.error()));
        // Copied out before the image is moved into the encoder on the next line.
        width = image->width, height = image->height;
        encoded = encode_image(std::move(*image), options.format, quality, options.lossless);
    }
    if (!encoded) return fail(std::move(encoded.error()));
    return write_result(options.input, options.output_dir, source_stem(options.input), *encoded, *before, width,
                        height);
}

namespace {

// The size a resize scales a `w0` x `h0` image (after its crop) to, and the window "fill" cuts of it.
struct ResizePlan {
    std::uint64_t width = 0, height = 0;
    std::optional<std::array<std::uint64_t, 4>> window;  // x, y, w, h cut after scaling ("fill")
};

// For a 400x300 source and a 200x200 box, "fit" takes the smaller ratio, 0.5, and gives 200x150.
// "fill" takes the larger, 0.667, giving 267x200 and a window 200 wide starting at x = 33. "exact"
// gives 200x200 and ignores the proportions.
Result<ResizePlan> plan_resize(const model::ResizeOptions& options, std::uint32_t w0, std::uint32_t h0) {
    std::uint64_t new_w = 0, new_h = 0;
    std::optional<std::array<std::uint64_t, 4>> window;
    if (options.mode == "percent") {
        const float p = std::clamp(options.percent.value_or(100.0f), 1.0f, 1000.0f);
        const float f = p / 100.0f;
        // 50 percent of 333 is 166.5 and rounds to 167; 1 percent of 40 rounds to 0 and is raised
        // to 1, so no side vanishes.
        new_w = std::max<std::uint64_t>(1, round_u32(double(float(w0) * f)));
        new_h = std::max<std::uint64_t>(1, round_u32(double(float(h0) * f)));
    } else if (options.mode == "fit" || options.mode == "fill" || options.mode == "exact") {
        // A side that is not given takes the source's own length, and a zero becomes 1. With only
        // a width of 200 for a 400x300 source, "fit" compares the ratios 0.5 and 1 and still gives
        // 200x150.
        const std::uint64_t W = std::max<std::uint32_t>(1, options.width.value_or(w0));
        const std::uint64_t H = std::max<std::uint32_t>(1, options.height.value_or(h0));
        if (options.mode == "exact") {
            new_w = W, new_h = H;
        } else {
            const double rw = double(W) / w0, rh = double(H) / h0;
            const double r = options.mode == "fit" ? std::min(rw, rh) : std::max(rw, rh);
            double sw = w0 * r, sh = h0 * r;
            // A side past the 32-bit range is cut back and the other shrinks by the same factor,
            // which keeps the proportions. The other side must be rescaled first, while the old
            // length is still there to divide by.
            if (sw > 4294967295.0) sh = sh * (4294967295.0 / sw), sw = 4294967295.0;
            if (sh > 4294967295.0) sw = sw * (4294967295.0 / sh), sh = 4294967295.0;
            new_w = std::max<std::uint64_t>(1, round_u32(sw));
            new_h = std::max<std::uint64_t>(1, round_u32(sh));
            if (options.mode == "fill") {
                const std::uint64_t iw = new_w, ih = new_h;
                // Compares the proportions by cross-multiplying, without division: if the scaled
                // image is narrower for its height than the box, rows are cut, otherwise columns.
                // Each factor is below 2^32, so the products fit in 64 bits. The std::min calls
                // keep the subtractions from wrapping when rounding or the cap above leaves a side
                // shorter than the box.
                if (H * iw < W * ih) {
                    window = std::array<std::uint64_t, 4>{0, (ih - std::min(ih, H)) / 2, std::min(iw, W), std::min(ih, H)};
                } else {
                    window = std::array<std::uint64_t, 4>{(iw - std::min(iw, W)) / 2, 0, std::min(iw, W), std::min(ih, H)};
                }
            }
        }
    } else {
        return fail(fmt::format("Unknown resize mode: {}", options.mode));
    }
    return ResizePlan{new_w, new_h, window};
}

// The format a resize writes: the one asked for, else the source's own (JPEG and WebP), else PNG.
std::string resize_format(const model::ResizeOptions& options) {
    if (options.format) return *options.format;
    // A failed read is not reported here: the kind stays empty and "png" is returned, leaving the
    // error to the steps that open the file.
    auto head = read_prefix(options.input, 16);
    std::optional<ImageKind> kind;
    if (head) kind = detect_kind(std::string_view(*head).substr(0, 16), extension_of(options.input));
    return kind == ImageKind::Jpeg ? "jpeg" : kind == ImageKind::WebP ? "webp" : "png";
}

// The resize as the header of its source tells it, for its admission; none when the header or the
// options do not tell the output's size (the job then fails, or finds its room, as it goes).
std::optional<ImageJob> resize_job(const model::ResizeOptions& options, const std::string& format) {
    auto job = image_job_for(ImageWork::Resize, options.input, codec_for_format(format, false),
                             clamp_quality(options.quality));
    if (!job) return std::nullopt;
    std::uint32_t w0 = job->width, h0 = job->height;
    if (const auto& c = options.crop) {
        // The same bounds test as in resize_image, but a bad crop only means no estimate here; the
        // error text comes from there. The sums are made in 64 bits because x = 4294967295 plus a
        // width of 2 would wrap to 1 in 32 bits and pass.
        if (c->width < 1 || c->height < 1 || std::uint64_t(c->x) + c->width > w0 || std::uint64_t(c->y) + c->height > h0) {
            return std::nullopt;
        }
        w0 = c->width, h0 = c->height;
    }
    const auto plan = plan_resize(options, w0, h0);
    if (!plan || !fits_budget(plan->width, plan->height, job->bytes_per_pixel)) return std::nullopt;
    // For "fill" this is the size before the window is cut, 267x200 in place of 200x200, because
    // the whole scaled image has to be held before the cut.
    job->output_width = std::uint32_t(plan->width);
    job->output_height = std::uint32_t(plan->height);
    return job;
}

}  // namespace

Result<void> admit_resize(const model::ResizeOptions& options) {
    const std::string format = resize_format(options);
    // Options that do not tell the new size are admitted as a job at the source's size (they fail
    // once the source is decoded).
    const auto job = resize_job(options, format);
    return job ? admit_image_job(*job)
               : admit_image_file(ImageWork::Resize, options.input, codec_for_format(format, false),
                                  clamp_quality(options.quality));
}

// The steps run in the order crop, plan, scale, window, encode. The crop is given in source pixels
// and comes first, so a percentage or a box applies to the cropped area and not to the whole
// source.
Result<ImageOpResult> resize_image(const model::ResizeOptions& options) {
    auto before = file_size(options.input);
    if (!before) return fail(std::move(before.error()));
    const std::string format = resize_format(options);
    if (auto admitted = admit_resize(options); !admitted) return fail(std::move(admitted.error()));
    auto decoded = open_image(options.input);
    if (!decoded) return fail(std::move(decoded.error()));
    Image image = std::move(*decoded);
    if (const auto& c = options.crop) {
        const std::uint64_t right = std::uint64_t(c->x) + c->width, bottom = std::uint64_t(c->y) + c->height;
        if (c->width < 1 || c->height < 1 || right > image.width || bottom > image.height) {
            return fail(fmt::format("Crop {}x{}+{}+{} outside image bounds {}x{}", c->width, c->height, c->x, c->y,
                                    image.width, image.height));
        }
        image = crop(image, c->x, c->y, c->width, c->height);
    }
    // The image now has its cropped size, as resize_job assumed when it planned from the header.
    auto plan = plan_resize(options, image.width, image.height);
    if (!plan) return fail(std::move(plan.error()));
    const std::uint64_t new_w = plan->width, new_h = plan->height;
    const auto& window = plan->window;
    // Repeated on the decoded image because the admission may have had no plan to test, and
    // because the real pixel layout is known only now.
    if (!fits_budget(new_w, new_h, bytes_per_pixel(image.layout))) {
        return fail(fmt::format("Output image too large: {}x{}", new_w, new_h));
    }
    auto scaled = resize_lanczos3(image, std::uint32_t(new_w), std::uint32_t(new_h));
    if (!scaled) return fail(std::move(scaled.error()));
    if (window) {
        const auto& [x, y, w, h] = *window;
        *scaled = crop(*scaled, std::uint32_t(x), std::uint32_t(y), std::uint32_t(w), std::uint32_t(h));
    }
    // The source is not needed any more: the encoder finds its room beside the scaled image alone.
    image = Image{};
    // Lossless is off here, matching the codec resize_job and admit_resize name for the estimate;
    // the three must change together.
    auto encoded = encode_image(std::move(*scaled), format, clamp_quality(options.quality), false);
    if (!encoded) return fail(std::move(encoded.error()));
    const std::string stem = fmt::format("{}-{}x{}", source_stem(options.input), scaled->width, scaled->height);
    return write_result(options.input, options.output_dir, stem, *encoded, *before, scaled->width, scaled->height);
}

Result<void> admit_compression(const model::CompressOptions& options) {
    // Admitted from the file's header before the file is read whole: the file counts in its estimate.
    auto head = read_prefix(options.input, 16);
    if (!head) return fail(std::move(head.error()));
    if (auto size = file_size(options.input); size && *size > kSourceFileCap) return fail(read_file(options.input).error());
    // Only the signature counts here, not the extension, so a PNG named .jpg is handled as a PNG.
    // An unrecognised signature gives an empty kind, which differs from all three and so meets the
    // same refusal.
    const auto kind = kind_from_signature(*head);
    if (kind != ImageKind::Png && kind != ImageKind::Jpeg && kind != ImageKind::WebP) {
        return fail(fmt::format("Compression supports PNG, JPEG and WebP (got {}). Use the converter for other formats.",
                                kind_option_text(kind)));
    }
    // WebP is estimated as lossy because compress_image encodes it with lossless off.
    const ImageCodec codec = kind == ImageKind::Png    ? ImageCodec::PngOptimised
                             : kind == ImageKind::Jpeg ? ImageCodec::Jpeg
                                                       : ImageCodec::WebpLossy;
    // A header that does not tell the size is refused once the file is read, with the reader's text.
    const auto job = image_job_for(ImageWork::Compress, options.input, codec, clamp_quality(options.quality));
    return job ? admit_image_job(*job) : Result<void>{};
}

Result<ImageOpResult> compress_image(const model::CompressOptions& options) {
    if (auto admitted = admit_compression(options); !admitted) return fail(std::move(admitted.error()));
    auto bytes = read_file(options.input);
    if (!bytes) return fail(std::move(bytes.error()));
    // The admission read the file separately, so the kind is taken again from the very bytes that
    // are about to be decoded.
    const auto kind = kind_from_signature(std::string_view(*bytes).substr(0, 16));
    if (kind != ImageKind::Png && kind != ImageKind::Jpeg && kind != ImageKind::WebP) {
        return fail(fmt::format("Compression supports PNG, JPEG and WebP (got {}). Use the converter for other formats.",
                                kind_option_text(kind)));
    }
    // Only the failure matters here; the width and height in the result come from the decoded
    // image.
    if (auto dims = read_dimensions(*bytes, *kind); !dims) return fail(std::move(dims.error()));
    Encoded encoded;
    std::uint32_t width = 0, height = 0;
    const int q = clamp_quality(options.quality);
    if (kind == ImageKind::Png) {
        {
            // The PNG is decoded for its size and to make sure that its pixels can be read. The
            // optimiser works from the file's bytes, so the inner block frees this image before
            // the optimiser needs memory of its own.
            auto image = decode_image(*bytes, *kind);
            if (!image) return fail(std::move(image.error()));
            width = image->width, height = image->height;
        }
        auto optimised = optimize_png(*bytes, std::min<int>(options.png_effort, 6));
        if (!optimised) return fail(std::move(optimised.error()));
        encoded = {std::move(*optimised), "png"};
    } else {
        auto image = decode_image(*bytes, *kind);
        if (!image) return fail(std::move(image.error()));
        width = image->width, height = image->height;
        // The re-encoded bytes are not compared with the source, so the reported size can grow.
        // The PNG branch differs: optimize_png returns the source bytes when it cannot make them
        // smaller.
        auto out = kind == ImageKind::Jpeg ? encode_jpeg(std::move(*image), q) : encode_webp(std::move(*image), q, false);
        if (!out) return fail(std::move(out.error()));
        encoded = {std::move(*out), kind == ImageKind::Jpeg ? "jpg" : "webp"};
    }
    return write_result(options.input, options.output_dir, source_stem(options.input) + "-min", encoded, bytes->size(),
                        width, height);
}

}  // namespace corvexa::images
