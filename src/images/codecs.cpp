#include "images/codecs.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "images/byte_order.h"
#include "images/files.h"
#include "images/formats/jpeg.h"
#include "images/formats/png.h"
#include "images/jobs.h"
#include "os/allocator.h"

namespace corvexa::images {

namespace {

// The decoding limit's text when the image itself fits but other image work holds the memory.
std::string no_room_text(const Dimensions& d) {
    return fmt::format("Image of {}x{} pixels exceeds the decoding limit: other image work holds the rest of the {} MiB "
                       "that all image work may take",
                       d.width, d.height, process_image_budget() >> 20);
}

Result<void> within_budget(const Dimensions& d) {
    if (!fits_budget(d.width, d.height, d.bytes_per_pixel)) {
        return fail(fmt::format("Image of {}x{} pixels exceeds the decoding limit of 512 MiB", d.width, d.height));
    }
    const std::uint64_t image = std::uint64_t(d.width) * d.height * std::uint64_t(d.bytes_per_pixel);
    // A job admitted for its peak decodes within that room, read from the same header: an image that
    // would take more, with what its decoder makes beside it, was not what the job was admitted for,
    // and is not decoded.
    const std::uint64_t decoding = image + d.working_bytes;
    if (const auto admitted = admitted_image_room()) {
        if (decoding <= *admitted) return {};
        return fail(fmt::format("Image of {}x{} pixels exceeds the decoding limit: it takes {} MiB, more than the {} MiB "
                                "its job was admitted for",
                                d.width, d.height, (decoding + (1u << 20) - 1) >> 20, *admitted >> 20));
    }
    // The room is made before any pixel memory is taken: a job may wait for it only while it holds
    // nothing, so every decode asks here, from the header, rather than when its buffer is made. It
    // asks for twice the image where it can, since most jobs make one more image from what they
    // decoded (a converted, resized or grey copy): without that room, another job could take the
    // memory in between and the copy would find none.
    if (!make_image_room(2 * image + d.working_bytes) && !make_image_room(decoding)) {
        return fail(no_room_text(d));
    }
    return {};
}

DecodingEnded& decoding_ended() {
    static auto* const instance = new DecodingEnded;
    return *instance;
}

// Tells that a decoding ended as it leaves its scope, however the decoding ends.
struct DecodingEnd {
    DecodingEnd() = default;
    DecodingEnd(const DecodingEnd&) = delete;
    DecodingEnd& operator=(const DecodingEnd&) = delete;
    ~DecodingEnd() {
        if (const DecodingEnded& ended = decoding_ended()) ended();
    }
};

}  // namespace

void set_decoding_ended(DecodingEnded ended) { decoding_ended() = std::move(ended); }

std::string unknown_format_text(std::string_view extension) {
    if (extension.empty()) return "The image format could not be determined";
    return fmt::format("The file extension `.{}` was not recognized as an image format", extension);
}

Result<Dimensions> read_dimensions(const ByteSource& source, ImageKind kind, std::size_t bound) {
    const ImageFormat& format = image_format(kind);
    if (!format.size) return fail(fmt::format("The image format {} is not supported", display_name(kind)));
    return format.size(source, bound);
}

Result<Dimensions> read_dimensions(std::string_view bytes, ImageKind kind) {
    return read_dimensions(MemoryBytes(bytes), kind);
}

std::span<const DecoderForm> decoder_forms() {
    using enum ImageKind;
    static constexpr DecoderForm kForms[] = {
        {Png, "grey", Layout::Grey8},
        {Png, "grey 2-bit", Layout::Grey8},
        {Png, "grey+alpha", Layout::GreyA8},
        {Png, "palette", Layout::Rgb8},
        {Png, "palette+tRNS", Layout::Rgba8},
        {Png, "rgb", Layout::Rgb8},
        {Png, "rgba", Layout::Rgba8},
        {Png, "grey 16-bit", Layout::Grey16},
        {Png, "grey+alpha 16-bit", Layout::GreyA16},
        {Png, "rgb 16-bit", Layout::Rgb16},
        {Png, "rgba 16-bit", Layout::Rgba16},
        {Png, "interlaced", Layout::Rgba8},
        {Jpeg, "baseline", Layout::Rgb8},
        {Jpeg, "progressive", Layout::Rgb8},
        {Jpeg, "grey", Layout::Grey8},
        {Jpeg, "cmyk", Layout::Rgb8},
        {Gif, "transparent index", Layout::Rgba8},
        {WebP, "lossy", Layout::Rgb8},
        {WebP, "lossless alpha", Layout::Rgba8},
        {WebP, "lossy with alpha", Layout::Rgba8},
        {WebP, "lossy, alpha in a colour stream", Layout::Rgba8},
        {WebP, "animated, first frame", Layout::Rgba8},
        {WebP, "animated lossy, first frame", Layout::Rgba8},
        {Pnm, "pbm", Layout::Grey8},
        {Pnm, "pgm", Layout::Grey8},
        {Pnm, "ppm", Layout::Rgb8},
        {Pnm, "ppm 16-bit", Layout::Rgb16},
        {Pnm, "pam grey+alpha", Layout::GreyA8},
        {Tiff, "grey", Layout::Grey8},
        {Tiff, "rgba 16-bit planar", Layout::Rgba16},
        {Tiff, "palette (RGBA reader)", Layout::Rgba8},
        {Tiff, "rgb tiled", Layout::Rgb8},
        {Tiff, "rgb in one deflate strip", Layout::Rgb8},
        {Tga, "rgb", Layout::Rgb8},
        {Dds, "uncompressed", Layout::Rgba8},
        {Dds, "bc1", Layout::Rgba8},
        {Bmp, "rgb", Layout::Rgb8},
        {Bmp, "rle8", Layout::Rgb8},
        {Bmp, "rle4", Layout::Rgb8},
        {Bmp, "rgb top-down", Layout::Rgb8},
        {Bmp, "palette top-down", Layout::Rgb8},
        {Bmp, "rgba v5 top-down", Layout::Rgba8},
        {Ico, "png entry", Layout::Rgba8},
        {Ico, "bmp entry with mask", Layout::Rgba8},
        {Hdr, "rgbe", Layout::Rgb32F},
        {Hdr, "rgbe run-length", Layout::Rgb32F},
        {OpenExr, "rgb", Layout::Rgb32F},
        {OpenExr, "rgba", Layout::Rgba32F},
        {OpenExr, "rgb in one tile", Layout::Rgb32F},
        {OpenExr, "rgba tiled", Layout::Rgba32F},
        {Farbfeld, "rgba 16-bit", Layout::Rgba16},
        {Qoi, "rgb", Layout::Rgb8},
        {Qoi, "rgba", Layout::Rgba8},
    };
    return kForms;
}

namespace {

// What a decoder's library makes beside the image (a progressive JPEG's coefficients) is freed as
// its last row is out, but the pieces below the allocator's mapping threshold (a 48 MP photo's chroma
// coefficients, 24 MiB each) stay in the decoding thread's heap, where the cgroup counts them while
// the work after the decoding peaks (its large buffers mapped apart, on another thread, or in a
// helper): from this much on, they are given back there.
constexpr std::uint64_t kDecoderHeapGivenBack = 32ull << 20;

}  // namespace

Result<Image> decode_image(std::string_view bytes, ImageKind kind) {
    const DecodingEnd end;
    const ImageFormat& format = image_format(kind);
    if (!format.decode) return fail(fmt::format("The image format {} is not supported", display_name(kind)));
    auto dims = format.size(MemoryBytes(bytes), kHeaderReadBound);
    if (!dims) return fail(std::move(dims.error()));
    if (auto ok = within_budget(*dims); !ok) return fail(std::move(ok.error()));
    const ImageScratch working(dims->working_bytes);
    if (!working.ok()) return fail(no_room_text(*dims));
    try {
        auto image = format.decode(bytes, *dims);
        if (dims->working_bytes >= kDecoderHeapGivenBack) os::give_back_free_heap();
        // Every decoder checks its library's size against the header's before it takes memory;
        // this is what holds if one did not.
        if (image && (image->width != dims->width || image->height != dims->height)) {
            return fail(not_the_sized_image_text(kind, image->width, image->height, *dims));
        }
        return image;
    } catch (const ImageMemoryExhausted&) {
        return fail(no_room_text(*dims));
    }
}

Result<Image> decode_bytes(std::string_view bytes, std::string_view extension) {
    auto kind = detect_kind(bytes.substr(0, 16), extension);
    if (!kind) return fail(unknown_format_text(extension));
    return decode_image(bytes, *kind);
}

Result<Image> open_image(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) return fail(fmt::format("Cannot open {}: {}", path, bytes.error()));
    auto image = decode_bytes(*bytes, extension_of(path));
    if (!image) return fail(fmt::format("Cannot decode {}: {}", path, image.error()));
    return image;
}

namespace {

// A decoding band of rows by band of rows on one thread, publishing how many rows are there:
// `read_header` sizes the image on the calling thread, `run` decodes into it on whichever thread
// calls it, and `ready` waits for rows on any other.
class RowDecoder {
public:
    virtual ~RowDecoder() = default;
    // The image to decode into, of the size and layout the file decodes to; false when the file does
    // not decode straight into its rows (the caller decodes it whole), the codec text when its header
    // fails. Taken now (this may throw ImageMemoryExhausted), filled band by band by `run`: the
    // samples never move, and each page is first touched by the decoder, beside the work on earlier
    // rows.
    virtual Result<bool> read_header(Image& image) = 0;
    virtual void run(Image& image) = 0;
    // The file, for a decoding of it whole, when `read_header` answered false.
    std::string take_bytes() { return std::move(m_bytes); }

    bool ready(std::uint32_t rows) {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [&] { return m_rows >= rows || !m_failure.empty(); });
        return m_rows >= rows;
    }
    // The codec text of a decoding that failed, once `run` has returned.
    const std::string& failure() const { return m_failure; }

protected:
    // `bytes`: the file, which the decoder holds until it is done with it.
    explicit RowDecoder(std::string bytes) : m_bytes(std::move(bytes)) {}

    static void take_room(Image& image) {
        image.samples.reserve(image.row_bytes() * image.height);
        advise_huge_pages(image.samples);
    }

    // The file is not read again: it goes before the work on the rows ends (a decoder in a pipe holds
    // no more than a buffer of it).
    void drop_bytes() { std::string().swap(m_bytes); }

    void publish_rows(std::uint32_t rows) {
        {
            std::lock_guard lock(m_lock);
            m_rows = rows;
        }
        m_changed.notify_all();
    }

    void publish_failure(std::string failure) {
        {
            std::lock_guard lock(m_lock);
            m_failure = std::move(failure);
        }
        m_changed.notify_all();
    }

    std::string m_bytes;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::uint32_t m_rows = 0;
    std::string m_failure;
};

// A JPEG that decodes straight into its layout (grey or RGB, not CMYK).
class JpegRowDecoder final : public RowDecoder {
public:
    explicit JpegRowDecoder(std::string bytes) : RowDecoder(std::move(bytes)) {
        m_info.err = jpeg_std_error(&m_error.mgr);
        m_error.mgr.error_exit = jpeg_fail;
        m_error.mgr.emit_message = jpeg_warning;
        jpeg_create_decompress(&m_info);
        jpeg_watch_scans(m_info, m_error);
    }
    ~JpegRowDecoder() override { jpeg_destroy_decompress(&m_info); }
    JpegRowDecoder(const JpegRowDecoder&) = delete;
    JpegRowDecoder& operator=(const JpegRowDecoder&) = delete;

    Result<bool> read_header(Image& image) override {
        if (setjmp(m_error.jump)) return fail(fmt::format("Format error decoding Jpeg: {}", m_error.message));
        jpeg_mem_src(&m_info, byte_data(m_bytes), m_bytes.size());
        jpeg_read_header(&m_info, TRUE);
        if (m_info.jpeg_color_space == JCS_CMYK || m_info.jpeg_color_space == JCS_YCCK) return false;
        const bool grey = m_info.jpeg_color_space == JCS_GRAYSCALE;
        m_info.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
        if (!fits_budget(m_info.image_width, m_info.image_height, 4)) {
            return fail("Format error decoding Jpeg: image exceeds the decoding limit of 512 MiB");
        }
        jpeg_calc_output_dimensions(&m_info);
        image.width = m_info.output_width;
        image.height = m_info.output_height;
        image.layout = grey ? Layout::Grey8 : Layout::Rgb8;
        take_room(image);
        return true;
    }

    void run(Image& image) override {
        const bool decoded = decode_rows(image);
        drop_bytes();
        if (!decoded) {
            publish_failure(fmt::format("Format error decoding Jpeg: {}", m_error.message));
        } else if (m_error.cut_short()) {
            publish_failure(std::string(kJpegCutShort));
        } else {
            publish_rows(m_info.output_height);
        }
    }

private:
    // The library's decoding into the rows, false when it failed (its text in m_error.message). The
    // library's errors jump back into this frame: it holds nothing that has a destructor, and the
    // rows it has done are published through a plain count.
    bool decode_rows(Image& image) {
        if (setjmp(m_error.jump)) return false;
        jpeg_start_decompress(&m_info);
        constexpr JDIMENSION kBand = 16;
        JSAMPROW band[kBand];
        // Rows past the point where the file ended would only be made up: the decoding stops there.
        while (m_info.output_scanline < m_info.output_height && !m_error.cut_short()) {
            if (image_job_stopped()) {
                std::snprintf(m_error.message, sizeof m_error.message, "stopped");
                return false;
            }
            const JDIMENSION first = m_info.output_scanline;
            const JDIMENSION count = std::min<JDIMENSION>(kBand, m_info.output_height - first);
            image.samples.resize(std::size_t(first + count) * image.row_bytes());
            for (JDIMENSION i = 0; i < count; ++i) {
                band[i] = image.samples.data() + std::size_t(first + i) * image.row_bytes();
            }
            jpeg_read_scanlines(&m_info, band, count);
            if (!m_error.cut_short()) publish_rows(m_info.output_scanline);
        }
        if (!m_error.cut_short()) jpeg_finish_decompress(&m_info);
        return true;
    }

    jpeg_decompress_struct m_info{};
    JpegReadError m_error;
};

// A PNG whose rows are stored in order (not interlaced), in the layout `decode_png` gives it.
class PngRowDecoder final : public RowDecoder {
public:
    explicit PngRowDecoder(std::string bytes) : RowDecoder(std::move(bytes)), m_reader{m_bytes} {}
    ~PngRowDecoder() override {
        if (m_png) png_destroy_read_struct(&m_png, &m_info, nullptr);
    }
    PngRowDecoder(const PngRowDecoder&) = delete;
    PngRowDecoder& operator=(const PngRowDecoder&) = delete;

    Result<bool> read_header(Image& image) override {
        m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &m_reader, png_fail, png_quiet);
        if (!m_png) return fail("Format error decoding Png: out of memory");
        m_info = png_create_info_struct(m_png);
        if (setjmp(png_jmpbuf(m_png))) return fail(fmt::format("Format error decoding Png: {}", m_reader.message));
        png_start(m_png, m_info, m_reader);
        if (png_get_interlace_type(m_png, m_info) != PNG_INTERLACE_NONE) return false;
        png_read_update_info(m_png, m_info);
        image.width = png_get_image_width(m_png, m_info);
        image.height = png_get_image_height(m_png, m_info);
        image.layout = png_layout(m_png, m_info);
        if (!fits_budget(image.width, image.height, bytes_per_pixel(image.layout))) {
            png_error(m_png, "image exceeds the decoding limit of 512 MiB");
        }
        take_room(image);
        return true;
    }

    void run(Image& image) override {
        const bool decoded = decode_rows(image);
        drop_bytes();
        if (!decoded) publish_failure(fmt::format("Format error decoding Png: {}", m_reader.message));
        else publish_rows(image.height);
    }

private:
    // As the JPEG decoder's: libpng's errors jump back into this frame. The end of the file is read
    // too, so that a file the whole decoding refuses there fails here as well.
    bool decode_rows(Image& image) {
        if (setjmp(png_jmpbuf(m_png))) return false;
        constexpr std::uint32_t kBand = 16;
        const std::size_t stride = image.row_bytes();
        for (std::uint32_t first = 0; first < image.height; first += kBand) {
            const std::uint32_t count = std::min(kBand, image.height - first);
            image.samples.resize(std::size_t(first + count) * stride);
            for (std::uint32_t i = 0; i < count; ++i) png_read_row(m_png, image.samples.data() + (first + i) * stride, nullptr);
            if (first + count < image.height) publish_rows(first + count);
        }
        png_read_end(m_png, nullptr);
        return true;
    }

    PngReader m_reader;
    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
};

// The decoding of `bytes` (read from `path`, of `kind`) for `use`, as `open_image_rows` describes it.
Result<std::string> rows_from(const std::string& path, std::string& bytes, ImageKind kind, const RowUse& use) {
    const auto whole = [&]() -> Result<std::string> {
        auto image = decode_image(bytes, kind);
        if (!image) return fail(fmt::format("Cannot decode {}: {}", path, image.error()));
        return use(*image, {});
    };
    if (kind != ImageKind::Jpeg && kind != ImageKind::Png) return whole();
    const auto decode_failed = [&](const std::string& text) {
        return fail(fmt::format("Cannot decode {}: {}", path, text));
    };
    auto dims = read_dimensions(bytes, kind);
    if (!dims) return decode_failed(dims.error());
    if (auto ok = within_budget(*dims); !ok) return decode_failed(ok.error());
    Image image;
    std::unique_ptr<RowDecoder> rows;
    if (kind == ImageKind::Jpeg) rows = std::make_unique<JpegRowDecoder>(std::move(bytes));
    else rows = std::make_unique<PngRowDecoder>(std::move(bytes));
    Result<bool> direct = false;
    try {
        direct = rows->read_header(image);
    } catch (const ImageMemoryExhausted&) {
        return decode_failed(no_room_text(*dims));
    }
    if (!direct) return decode_failed(direct.error());
    if (!*direct) {
        bytes = rows->take_bytes();
        rows.reset();
        return whole();
    }
    // What the library makes beside the rows (a JPEG's coefficients) is made as the decoding starts.
    const ImageScratch working(dims->working_bytes);
    if (!working.ok()) return decode_failed(no_room_text(*dims));
    std::thread decoder;
    try {
        decoder = std::thread([&, deadline = image_job_deadline(), give_back = dims->working_bytes >= kDecoderHeapGivenBack] {
            const ImageJobDeadline job(deadline);  // the decoding stops with the job that waits for it
            const DecodingEnd end;
            rows->run(image);
            if (give_back) os::give_back_free_heap();
        });
    } catch (const std::system_error&) {
        const DecodingEnd end;
        rows->run(image);  // no thread to be had: decoded first, then used
    }
    Result<std::string> answer;
    try {
        answer = use(image, [&](std::uint32_t n) { return rows->ready(n); });
    } catch (...) {
        if (decoder.joinable()) decoder.join();
        throw;
    }
    if (decoder.joinable()) decoder.join();
    if (!rows->failure().empty()) return decode_failed(rows->failure());
    return answer;
}

}  // namespace

Result<std::string> open_image_rows(const std::string& path, const RowUse& use) {
    auto bytes = read_file(path);
    if (!bytes) return fail(fmt::format("Cannot open {}: {}", path, bytes.error()));
    const auto kind = detect_kind(std::string_view(*bytes).substr(0, 16), extension_of(path));
    if (!kind) return fail(fmt::format("Cannot decode {}: {}", path, unknown_format_text(extension_of(path))));
    return rows_from(path, *bytes, *kind, use);
}

namespace {

// A JPEG decoded into planes of its Y, Cb and Cr components, when it stores those: `read_header`
// says whether it does, `fill` decodes into the planes band by band.
class JpegPlaneDecoder {
public:
    // `bytes`: the file, which the decoder holds until it has decoded it.
    explicit JpegPlaneDecoder(std::string bytes) : m_bytes(std::move(bytes)) {
        m_info.err = jpeg_std_error(&m_error.mgr);
        m_error.mgr.error_exit = jpeg_fail;
        m_error.mgr.emit_message = jpeg_warning;
        jpeg_create_decompress(&m_info);
        jpeg_watch_scans(m_info, m_error);
    }
    ~JpegPlaneDecoder() { jpeg_destroy_decompress(&m_info); }
    JpegPlaneDecoder(const JpegPlaneDecoder&) = delete;
    JpegPlaneDecoder& operator=(const JpegPlaneDecoder&) = delete;

    std::string take_bytes() { return std::move(m_bytes); }

    // True when the file stores Y, Cb and Cr; the codec text when its header fails.
    Result<bool> read_header() {
        if (setjmp(m_error.jump)) return fail(fmt::format("Format error decoding Jpeg: {}", m_error.message));
        jpeg_mem_src(&m_info, byte_data(m_bytes), m_bytes.size());
        jpeg_read_header(&m_info, TRUE);
        if (m_info.jpeg_color_space != JCS_YCbCr || m_info.num_components != 3) return false;
        if (!fits_budget(m_info.image_width, m_info.image_height, 4)) {
            return fail("Format error decoding Jpeg: image exceeds the decoding limit of 512 MiB");
        }
        m_info.out_color_space = JCS_YCbCr;
        jpeg_calc_output_dimensions(&m_info);
        return true;
    }
    std::uint32_t width() const { return m_info.output_width; }
    std::uint32_t height() const { return m_info.output_height; }

    // The decoding into `planes`; the codec text when it fails.
    Result<void> fill(const YccPlanes& planes) {
        m_band.resize(std::size_t(kBand) * width() * 3);
        const bool decoded = decode_into(planes);
        std::string().swap(m_bytes);  // not read again
        std::vector<std::uint8_t>().swap(m_band);
        if (!decoded) return fail(fmt::format("Format error decoding Jpeg: {}", m_error.message));
        if (m_error.cut_short()) return fail(std::string(kJpegCutShort));
        return {};
    }

private:
    static constexpr JDIMENSION kBand = 16;

    // The library's errors jump back into this frame, which holds nothing that has a destructor.
    bool decode_into(const YccPlanes& planes) {
        if (setjmp(m_error.jump)) return false;
        jpeg_start_decompress(&m_info);
        const std::size_t w = m_info.output_width, row_bytes = w * 3;
        JSAMPROW band[kBand];
        for (JDIMENSION i = 0; i < kBand; ++i) band[i] = m_band.data() + i * row_bytes;
        // Rows past the point where the file ended would only be made up: the decoding stops there.
        while (m_info.output_scanline < m_info.output_height && !m_error.cut_short()) {
            if (image_job_stopped()) {
                std::snprintf(m_error.message, sizeof m_error.message, "stopped");
                return false;
            }
            const JDIMENSION first = m_info.output_scanline;
            const JDIMENSION rows =
                jpeg_read_scanlines(&m_info, band, std::min<JDIMENSION>(kBand, m_info.output_height - first));
            for (JDIMENSION r = 0; r < rows; ++r) {
                const std::uint8_t* from = band[r];
                std::uint8_t* y = planes.data[0] + std::size_t(first + r) * planes.stride[0];
                std::uint8_t* cb = planes.data[1] + std::size_t(first + r) * planes.stride[1];
                std::uint8_t* cr = planes.data[2] + std::size_t(first + r) * planes.stride[2];
                for (std::size_t x = 0; x < w; ++x, from += 3) y[x] = from[0], cb[x] = from[1], cr[x] = from[2];
            }
        }
        if (!m_error.cut_short()) jpeg_finish_decompress(&m_info);
        return true;
    }

    jpeg_decompress_struct m_info{};
    JpegReadError m_error;
    std::string m_bytes;
    std::vector<std::uint8_t> m_band;  // interleaved rows as the library gives them
};

}  // namespace

Result<std::string> open_image_ycc(const std::string& path, const YccUse& ycc, const RowUse& rows) {
    auto bytes = read_file(path);
    if (!bytes) return fail(fmt::format("Cannot open {}: {}", path, bytes.error()));
    const auto kind = detect_kind(std::string_view(*bytes).substr(0, 16), extension_of(path));
    if (!kind) return fail(fmt::format("Cannot decode {}: {}", path, unknown_format_text(extension_of(path))));
    if (*kind != ImageKind::Jpeg) return rows_from(path, *bytes, *kind, rows);
    const auto decode_failed = [&](const std::string& text) {
        return fail(fmt::format("Cannot decode {}: {}", path, text));
    };
    auto dims = read_dimensions(*bytes, ImageKind::Jpeg);
    if (!dims) return decode_failed(dims.error());
    // The same room as a decoding into RGB makes: the work's planes are taken from it.
    if (auto ok = within_budget(*dims); !ok) return decode_failed(ok.error());
    auto decoder = std::make_unique<JpegPlaneDecoder>(std::move(*bytes));
    auto stored = decoder->read_header();
    if (!stored) return decode_failed(stored.error());
    if (!*stored) {
        *bytes = decoder->take_bytes();
        decoder.reset();
        return rows_from(path, *bytes, ImageKind::Jpeg, rows);
    }
    const ImageScratch working(dims->working_bytes);
    if (!working.ok()) return decode_failed(no_room_text(*dims));
    std::string failure;
    auto answer = ycc({decoder->width(), decoder->height(), [&](const YccPlanes& planes) {
                           const DecodingEnd end;
                           auto filled = decoder->fill(planes);
                           if (dims->working_bytes >= kDecoderHeapGivenBack) os::give_back_free_heap();
                           if (!filled) failure = std::move(filled.error());
                           return bool(filled);
                       }});
    if (!failure.empty()) return decode_failed(failure);
    return answer;
}

}  // namespace corvexa::images
