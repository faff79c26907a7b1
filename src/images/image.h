#pragma once

// Decoded images and the kinds of image file the image tools recognise.
//
// An `Image` keeps the sample layout its decoder produced (a 16-bit PNG stays 16-bit, a grey JPEG
// stays grey); conversions happen only where an encoder or an operation asks for them. Samples are
// interleaved, rows top to bottom, 16-bit and float samples in the machine's byte order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "images/budget.h"

namespace corvexa::images {

enum class Layout { Grey8, GreyA8, Rgb8, Rgba8, Grey16, GreyA16, Rgb16, Rgba16, Rgb32F, Rgba32F };

[[nodiscard]] int channels(Layout layout);
[[nodiscard]] int bytes_per_sample(Layout layout);
[[nodiscard]] inline int bytes_per_pixel(Layout layout) { return channels(layout) * bytes_per_sample(layout); }
[[nodiscard]] bool has_alpha(Layout layout);

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Layout layout = Layout::Rgba8;
    Samples samples;  // counted against the process's image budget

    [[nodiscard]] std::size_t row_bytes() const { return std::size_t(width) * bytes_per_pixel(layout); }
};

// Whether the first n rows of an image that a decoder is still filling are there, waiting for them;
// false when they never will be.
using RowsReady = std::function<bool(std::uint32_t rows)>;

// Three planes of one byte a sample at an image's full size, as the AVIF encoder holds them: luma
// and the two chroma components (full-range BT.601 Y, Cb and Cr, as a JPEG stores them).
struct YccPlanes {
    std::uint8_t* data[3] = {};
    std::size_t stride[3] = {};
};
// Writes an image's samples into `planes`; false when it could not (the caller knows why).
using YccFill = std::function<bool(const YccPlanes& planes)>;

// Asks for the samples' memory (allocated, maybe not yet touched) in huge pages where the system
// gives them on request: a large image is then faulted in a page of 2 MiB at a time, not 4 KiB.
void advise_huge_pages(const Samples& samples);

// The most one image may take in memory (decoded or about to be made): 512 MiB.
inline constexpr std::uint64_t kImageByteBudget = 512ull * 1024 * 1024;

// A blank image of the given size, or "Output image too large: {w}x{h}" when its samples would pass
// `most` (the budget of one image unless given) or find no room in the process's image budget
// (checked before anything is allocated).
[[nodiscard]] Result<Image> make_image(std::uint64_t width, std::uint64_t height, Layout layout,
                                       std::uint64_t most = kImageByteBudget);

// Whether an image of this size and layout fits the budget of one image (or `most` bytes).
[[nodiscard]] bool fits_budget(std::uint64_t width, std::uint64_t height, int bytes_per_pixel,
                               std::uint64_t most = kImageByteBudget);

// Sample conversions (16-bit and float samples are scaled to 8 bits; alpha is dropped, not blended).
[[nodiscard]] Image to_rgba8(const Image& image);
[[nodiscard]] Image to_rgb8(const Image& image);
[[nodiscard]] Image to_grey8(const Image& image);  // luma 0.2126 R + 0.7152 G + 0.0722 B

// The region x, y, w, h (which the caller has checked lies inside the image).
[[nodiscard]] Image crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h);

enum class ImageKind { Png, Jpeg, Gif, WebP, Pnm, Tiff, Tga, Dds, Bmp, Ico, Hdr, OpenExr, Farbfeld, Avif, Qoi, Pcx };

// Every kind, in the order above.
[[nodiscard]] std::vector<ImageKind> all_kinds();

[[nodiscard]] std::string_view display_name(ImageKind kind);  // "Png", "WebP", "OpenExr", ...
[[nodiscard]] std::string_view lower_name(ImageKind kind);    // "png", "webp", "openexr", ...

// The kind whose signature the first bytes carry, if any (TGA has none).
[[nodiscard]] std::optional<ImageKind> kind_from_signature(std::string_view head);
// The kind an extension (without dot, any case) selects, if any.
[[nodiscard]] std::optional<ImageKind> kind_from_extension(std::string_view extension);
// Signature first, then the extension.
[[nodiscard]] std::optional<ImageKind> detect_kind(std::string_view head, std::string_view extension);

// "Some(Png)" or "None", as the compression and stripping messages name a kind.
[[nodiscard]] std::string kind_option_text(std::optional<ImageKind> kind);

}  // namespace corvexa::images
