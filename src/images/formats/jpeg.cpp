#include "images/formats/jpeg.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <jerror.h>

#include "images/byte_order.h"
#include "images/formats/formats.h"
#include "images/jobs.h"

namespace corvexa::images {

namespace {

bool jpeg_signature(std::string_view head) { return head.starts_with(std::string_view("\xff\xd8\xff", 3)); }

// The file read through windows of a few KiB, the bytes read counted against the header's bound:
// segments are skipped by their lengths, so the frame header may lie far into the file, but a walk
// through many small segments ends once it has read as much as a header may hold.
class JpegWalk {
public:
    JpegWalk(const ByteSource& source, std::size_t bound) : m_source(source), m_bound(bound) {}

    // At least `need` bytes at `at` (fewer at the file's end); none once the bound is spent.
    Result<std::optional<std::string_view>> at(std::uint64_t at, std::size_t need) {
        const std::uint64_t end = m_start + m_window.size();
        if (at >= m_start && at <= end && (at + need <= end || end >= m_source.size())) {
            return std::optional(m_window.substr(std::size_t(at - m_start), need));
        }
        if (m_read >= m_bound) return std::optional<std::string_view>();
        auto got = m_source.view(at, std::min(std::max(kWindow, need), m_bound - m_read), m_buffer);
        if (!got) return fail(std::move(got.error()));
        m_read += std::max<std::size_t>(got->size(), 1);
        m_window = *got;
        m_start = at;
        return std::optional(m_window.substr(0, need));
    }

    // Where the entropy-coded data that starts at `from` ends: the first marker that is neither a
    // stuffed 0xff nor a restart marker (a fill byte before a marker counts as the marker's start).
    // None once the file or the bound ends first.
    Result<std::optional<std::uint64_t>> data_end(std::uint64_t from) {
        for (std::uint64_t start = from;;) {
            auto got = at(start, kDataWindow);
            if (!got) return fail(std::move(got.error()));
            if (!*got || (*got)->size() < 2) return std::optional<std::uint64_t>();
            const std::string_view data = **got;
            for (std::size_t k = data.find('\xff'); k != std::string_view::npos && k + 1 < data.size();
                 k = data.find('\xff', k + 1)) {
                const auto next = std::uint8_t(data[k + 1]);
                if (next != 0 && (next < 0xd0 || next > 0xd7)) return std::optional(start + k);
            }
            start += data.size() - 1;  // the last byte again, with what follows it
        }
    }

private:
    static constexpr std::size_t kWindow = 4096;
    static constexpr std::size_t kDataWindow = 64u << 10;
    const ByteSource& m_source;
    std::size_t m_bound;
    std::size_t m_read = 0;
    std::string m_buffer;
    std::string_view m_window;
    std::uint64_t m_start = 0;
};

// What libjpeg keeps of an image stored in several scans (progressive, or one scan per component):
// every coefficient of every component, 64 of 2 bytes a block, the blocks of each component padded
// to whole units of its sampling factors. A single interleaved scan is decoded a row of blocks at a
// time and keeps none of them.
std::uint64_t jpeg_coefficient_bytes(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> factors) {
    int most_h = 1, most_v = 1;
    for (const std::uint8_t f : factors) most_h = std::max(most_h, f >> 4), most_v = std::max(most_v, f & 15);
    const auto up = [](std::uint64_t n, std::uint64_t by) { return (n + by - 1) / by; };
    std::uint64_t blocks = 0;
    for (const std::uint8_t f : factors) {
        const std::uint64_t fh = std::max(1, f >> 4), fv = std::max(1, f & 15);
        const std::uint64_t across = up(std::uint64_t(w) * fh, std::uint64_t(most_h) * 8);
        const std::uint64_t down = up(std::uint64_t(h) * fv, std::uint64_t(most_v) * 8);
        blocks += up(across, fh) * fh * up(down, fv) * fv;
    }
    return blocks * 64 * 2;
}

// The frame header, after whatever segments come before it (metadata, depth maps, extended XMP),
// each skipped by its length, and the first scan's header after it: a progressive frame, or a
// first scan that holds fewer components than the frame, is stored in several scans. Where no scan
// header is found within the bound, the image is taken as one of several scans. The scans of such a
// file are counted as far as the bound reaches, each one's data walked to the marker that ends it,
// and a file of more than `kJpegMostScans`, or with a second frame header among them, is refused.
Result<Dimensions> jpeg_size(const ByteSource& source, std::size_t bound) {
    JpegWalk walk(source, bound);
    std::uint64_t i = 2;
    std::optional<Dimensions> frame;
    std::vector<std::uint8_t> factors;
    bool progressive = false;
    int scans = 0;
    const auto with_scans = [&](bool several) {
        if (several) frame->working_bytes = jpeg_coefficient_bytes(frame->width, frame->height, factors);
        return Result<Dimensions>(*frame);
    };
    for (;;) {
        auto head = walk.at(i, 10);  // a marker, its length and a frame or scan header's first fields
        if (!head) return fail(fmt::format("Format error decoding Jpeg: {}", head.error()));
        if (!*head) {
            if (frame) return with_scans(true);
            return fail(header_past_bound_text(ImageKind::Jpeg, bound));
        }
        const std::string_view b = **head;
        if (b.size() < 4) break;
        const unsigned char* p = byte_data(b);
        if (p[0] != 0xff) {
            if (frame) return with_scans(true);
            return fail("Format error decoding Jpeg: invalid marker");
        }
        const unsigned char marker = p[1];
        if (marker == 0xff) {  // fill bytes before a marker
            ++i;
            continue;
        }
        if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
            i += 2;
            continue;
        }
        const std::size_t length = (std::size_t(p[2]) << 8) | p[3];
        const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        // The image is the first frame's: libjpeg refuses a file with a second one, with this text.
        if (sof && frame) return fail("Format error decoding Jpeg: Invalid JPEG file structure: two SOF markers");
        if (sof) {
            if (b.size() < 9) break;
            const std::uint32_t h = (p[5] << 8) | p[6];
            const std::uint32_t w = (p[7] << 8) | p[8];
            const int components = b.size() > 9 ? p[9] : 3;
            // CMYK is made RGB row by row as the rows come out.
            auto dims = sized(w, h, components == 4 ? 3 : std::max(3, components), components == 3 || components == 4);
            if (!dims) return dims;
            frame = *dims;
            progressive = marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
            // Each component's sampling factors, three bytes a component after the count.
            auto whole = walk.at(i, 10 + 3 * std::size_t(components));
            if (!whole) return fail(fmt::format("Format error decoding Jpeg: {}", whole.error()));
            if (!*whole || (*whole)->size() < 10 + 3 * std::size_t(components)) return with_scans(true);
            for (int c = 0; c < components; ++c) factors.push_back(std::uint8_t((**whole)[10 + 3 * std::size_t(c) + 1]));
        } else if (marker == 0xda) {
            if (!frame) break;
            if (!progressive && scans == 0 && b.size() >= 5 && p[4] >= factors.size()) return with_scans(false);
            if (++scans > kJpegMostScans) return fail(fmt::format("Format error decoding Jpeg: {}", jpeg_too_many_scans()));
            auto end = walk.data_end(i + 2 + length);
            if (!end) return fail(fmt::format("Format error decoding Jpeg: {}", end.error()));
            if (!*end) return with_scans(true);
            i = **end;
            continue;
        }
        if (marker == 0xd9) break;
        i += 2 + length;
    }
    if (frame) return with_scans(true);
    return fail("Format error decoding Jpeg: no frame header");
}

// One row of CMYK samples as RGB. An Adobe file stores the inks inverted (255 is none), as the
// library hands them over; any other stores 0 as none.
void cmyk_row_to_rgb(const JSAMPLE* cmyk, std::uint8_t* rgb, std::uint32_t width, bool adobe_inverted) {
    for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!adobe_inverted) {
            c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        }
        rgb[0] = std::uint8_t(c * k / 255);
        rgb[1] = std::uint8_t(m * k / 255);
        rgb[2] = std::uint8_t(y * k / 255);
    }
}

Result<Image> decode_jpeg(std::string_view bytes, const Dimensions& dims) {
    jpeg_decompress_struct info{};
    JpegReadError error;
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = jpeg_fail;
    error.mgr.emit_message = jpeg_warning;
    Image* image = new Image();
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        delete image;
        return fail(fmt::format("Format error decoding Jpeg: {}", error.message));
    }
    jpeg_create_decompress(&info);
    jpeg_watch_scans(info, error);
    jpeg_mem_src(&info, byte_data(bytes), bytes.size());
    jpeg_read_header(&info, TRUE);
    const bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    if (info.image_width != dims.width || info.image_height != dims.height) {
        std::snprintf(error.message, sizeof error.message, "the image is not the size its frame header gives");
        std::longjmp(error.jump, 1);
    }
    jpeg_start_decompress(&info);
    // CMYK comes out of the library a row at a time into a row of its own (freed with the decoder),
    // and goes into the image as RGB: the image is never held in four bytes a pixel beside three.
    const int n = cmyk ? 3 : info.output_components;
    const JSAMPARRAY cmyk_row =
        cmyk ? (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, info.output_width * 4, 1)
             : nullptr;
    const bool adobe_inverted = info.saw_Adobe_marker;
    auto& raw = image->samples;
    try {
        raw.resize(std::size_t(info.output_width) * info.output_height * n);
    } catch (...) {  // the image budget refused the rows: free what the decoder holds, then pass it on
        jpeg_destroy_decompress(&info);
        delete image;
        throw;
    }
    // Rows past the point where the file ended would only be made up: the decoding stops there.
    while (info.output_scanline < info.output_height && !error.cut_short()) {
        if (image_job_stopped()) {
            std::snprintf(error.message, sizeof error.message, "stopped");
            std::longjmp(error.jump, 1);
        }
        std::uint8_t* into = raw.data() + std::size_t(info.output_scanline) * info.output_width * n;
        if (!cmyk) {
            JSAMPROW row = into;
            jpeg_read_scanlines(&info, &row, 1);
        } else if (jpeg_read_scanlines(&info, cmyk_row, 1) == 1) {
            cmyk_row_to_rgb(cmyk_row[0], into, info.output_width, adobe_inverted);
        }
    }
    image->width = info.output_width;
    image->height = info.output_height;
    if (!error.cut_short()) jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    if (error.cut_short()) {
        delete image;
        return fail(std::string(kJpegCutShort));
    }
    Image out = std::move(*image);
    delete image;
    out.layout = grey ? Layout::Grey8 : Layout::Rgb8;
    return out;
}

// Between the library's steps: the job's stop, and a scan past the most a file may hold.
void jpeg_look_between_steps(j_common_ptr common) {
    auto* error = reinterpret_cast<JpegReadError*>(common->err);
    if (reinterpret_cast<j_decompress_ptr>(common)->input_scan_number > kJpegMostScans) {
        std::snprintf(error->message, sizeof error->message, "%s", jpeg_too_many_scans().c_str());
        std::longjmp(error->jump, 1);
    }
    if (image_job_stopped()) {
        std::snprintf(error->message, sizeof error->message, "stopped");
        std::longjmp(error->jump, 1);
    }
}

}  // namespace

std::string jpeg_too_many_scans() {
    return fmt::format("the image is stored in more than {} scans, far more than any encoder writes", kJpegMostScans);
}

void jpeg_watch_scans(jpeg_decompress_struct& info, JpegReadError& error) {
    error.progress.progress_monitor = jpeg_look_between_steps;
    info.progress = &error.progress;
}

void jpeg_fail(j_common_ptr info) {
    auto* error = reinterpret_cast<JpegReadError*>(info->err);
    info->err->format_message(info, error->message);
    std::longjmp(error->jump, 1);
}

void jpeg_warning(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    auto* error = reinterpret_cast<JpegReadError*>(info->err);
    if (info->err->msg_code == JWRN_JPEG_EOF) error->file_ended = true;
    if (info->err->msg_code == JWRN_HIT_MARKER) error->data_ran_short = true;
}

ImageFormat jpeg_format() { return {ImageKind::Jpeg, jpeg_signature, jpeg_size, decode_jpeg}; }

}  // namespace corvexa::images
