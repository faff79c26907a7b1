#pragma once

// One kind of image file as the codecs take it: its signature, the size its header gives and its
// decoder, one file of formats/ each, and the table of them that the kind's detection, a job's
// admission and the decoding all walk, so that nothing is decoded by a path that did not size it.
//
// A size reader reads the file from its start as far as its header goes and no further than a
// bound (16 MiB, far beyond a real header), and allocates nothing its header would make larger than
// the image: where the header does not end within the bound, the size is not known, and the job is
// refused rather than run on a guess. A decoder decodes the image the reader sized and refuses one
// that turns out larger.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "images/files.h"
#include "images/image.h"

namespace corvexa::images {

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bytes_per_pixel = 4;  // what the decoder will allocate per pixel
    // Whether it decodes to 8-bit RGB or RGBA, which the lossy encoders take as it is (any other
    // layout is widened or narrowed to it first, a copy beside the decoded image).
    bool rgb8 = false;
    // What the decoder's library makes beside the image while it decodes, in bytes, as the header
    // tells it: a TIFF's tile or strip buffer and its largest block's stored bytes, every coefficient
    // of a JPEG stored in several scans (held until its last row is out), a lossless WebP's own ARGB
    // image, a lossy WebP's alpha plane (and the ARGB image of an alpha stored losslessly), a tiled
    // OpenEXR's tile buffers.
    std::uint64_t working_bytes = 0;
};

// How far into a file a header may reach: 16 MiB.
inline constexpr std::size_t kHeaderReadBound = 16u << 20;

struct ImageFormat {
    ImageKind kind;
    // Whether the first bytes (up to 16) carry the kind's signature; null for a kind that has none
    // (TGA, known by its extension alone).
    bool (*signature)(std::string_view head) = nullptr;
    // The size the decoder will make, from the header read at most `bound` bytes into `source`.
    // Failure: the codec text. Null for a kind that is recognised and not decoded.
    Result<Dimensions> (*size)(const ByteSource& source, std::size_t bound) = nullptr;
    // The whole file decoded, once its header gave `sized` and the job has the room for that.
    Result<Image> (*decode)(std::string_view bytes, const Dimensions& sized) = nullptr;
};

// Every kind, in `ImageKind`'s order, which is also the order the signatures are tried in.
[[nodiscard]] std::span<const ImageFormat> image_formats();
[[nodiscard]] const ImageFormat& image_format(ImageKind kind);

// A size of w x h, refused when it is empty or beyond 32 bits a side.
[[nodiscard]] Result<Dimensions> sized(std::uint64_t width, std::uint64_t height, int bytes_per_pixel, bool rgb8 = false);

// "Format error decoding {Kind}: {why}", the codec text of every format.
[[nodiscard]] std::string header_read_failure(ImageKind kind, std::string_view why);

// The first `count` bytes of a header that lies at a fixed place in its file; "truncated header"
// when the file is shorter.
[[nodiscard]] Result<std::string> read_fixed_header(const ByteSource& source, ImageKind kind, std::size_t count);

// The codec text of a header that does not end within the bound, and whether a text is that one.
[[nodiscard]] std::string header_past_bound_text(ImageKind kind, std::size_t bound);
[[nodiscard]] bool is_header_past_bound(std::string_view text);

// A decoder's refusal of an image whose library reads another size than the header reader did.
[[nodiscard]] std::string not_the_sized_image_text(ImageKind kind, std::uint64_t width, std::uint64_t height,
                                                   const Dimensions& sized);

// The start of `source` read in growing pieces (64 KiB, doubled each time) until `parse` can tell the
// header from the piece, `parse(head, whole)` answering none while the header goes past `head` and
// `head` is not the `whole` file; once a piece of `bound` bytes still does not hold the header, the
// header-past-bound text. A memory source hands out views of itself, a file a buffer that is reused.
template <class Parse>
Result<Dimensions> read_growing_header(const ByteSource& source, std::size_t bound, ImageKind kind, Parse parse) {
    std::string buffer;
    for (std::size_t want = std::min<std::size_t>(64u << 10, bound);; want = std::min(want * 2, bound)) {
        auto head = source.view(0, want, buffer);
        if (!head) return fail(header_read_failure(kind, head.error()));
        const bool whole = head->size() >= source.size();
        if (std::optional<Result<Dimensions>> parsed = parse(*head, whole)) return std::move(*parsed);
        if (whole) return fail(header_read_failure(kind, "the header has no end"));
        if (want >= bound) return fail(header_past_bound_text(kind, bound));
    }
}

}  // namespace corvexa::images
