/*
 * Ties the image kinds to their codecs and builds the failure texts that the header readers and
 * decoders share. Lookups by kind walk the same table that callers get as a span. The size and
 * header helpers refuse bad input with a text instead of returning a partial result, so a caller
 * that holds a value can use it unchecked.
 */
#include "images/format.h"

#include <array>

#include <fmt/format.h>

#include "images/formats/formats.h"

namespace corvexa::images {

namespace {

// Shared by the function that writes the text and the one that recognises it, so the wording can
// change here without the two drifting apart.
constexpr std::string_view kPastBound = "the header does not end within the first ";

}  // namespace

std::span<const ImageFormat> image_formats() {
    // Static because the returned span only points at the rows, which must outlive the call.
    static const std::array<ImageFormat, 16> kFormats = {
        png_format(),      jpeg_format(),    gif_format(),      webp_format(), pnm_format(),  tiff_format(),
        tga_format(),      dds_format(),     bmp_format(),      ico_format(),  radiance_format(),
        openexr_format(),  farbfeld_format(), avif_format(),    qoi_format(),  pcx_format(),
    };
    return kFormats;
}

const ImageFormat& image_format(ImageKind kind) {
    for (const ImageFormat& format : image_formats()) {
        if (format.kind == kind) return format;
    }
    // Every kind has its row (a test walks them); a kind without one reads as one that is not decoded.
    static const ImageFormat kNone{kind};
    return kNone;
}

Result<Dimensions> sized(std::uint64_t w, std::uint64_t h, int bpp, bool rgb8) {
    if (w == 0 || h == 0) return fail(fmt::format("Invalid image dimensions {}x{}", w, h));
    // A side of 0xffffffff still passes, and the narrowing casts below lose nothing.
    if (w > 0xffffffffull || h > 0xffffffffull) return fail("Image dimensions out of range");
    return Dimensions{std::uint32_t(w), std::uint32_t(h), bpp, rgb8};
}

std::string header_read_failure(ImageKind kind, std::string_view why) {
    return fmt::format("Format error decoding {}: {}", display_name(kind), why);
}

Result<std::string> read_fixed_header(const ByteSource& source, ImageKind kind, std::size_t count) {
    auto head = source.read(0, count);
    if (!head) return fail(header_read_failure(kind, head.error()));
    // A short read at the end of the source is not an error to `read`, so the length is checked
    // here.
    if (head->size() < count) return fail(header_read_failure(kind, "truncated header"));
    return head;
}

std::string header_past_bound_text(ImageKind kind, std::size_t bound) {
    // A bound of 16777216 reads as "16 MiB", one of 65536 as "65536 bytes".
    const std::string size = bound % (1u << 20) == 0 ? fmt::format("{} MiB", bound >> 20) : fmt::format("{} bytes", bound);
    return header_read_failure(kind, fmt::format("{}{}", kPastBound, size));
}

bool is_header_past_bound(std::string_view text) { return text.find(kPastBound) != std::string_view::npos; }

std::string not_the_sized_image_text(ImageKind kind, std::uint64_t width, std::uint64_t height, const Dimensions& sized) {
    return header_read_failure(kind, fmt::format("the image data holds {}x{} pixels where its header says {}x{}", width,
                                                 height, sized.width, sized.height));
}

}  // namespace corvexa::images
