/*
 * Works out pixel sizes per layout, makes blank images within a memory budget, reduces samples of
 * any layout to 8 bits, cuts out regions, and tells which kind of file some bytes or an extension
 * stand for. The two layout switches, channels and bytes per sample, underlie the size and offset
 * arithmetic here. The conversions to 8 bits run pixel by pixel through one common RGBA form, from
 * which each target picks its bytes. Names and extensions come from one constant table indexed by
 * the enum, while signatures are asked of the registered formats.
 */
#include "images/image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <sys/mman.h>

#include "images/format.h"

namespace corvexa::images {

int channels(Layout layout) {
    switch (layout) {
        case Layout::Grey8:
        case Layout::Grey16: return 1;
        case Layout::GreyA8:
        case Layout::GreyA16: return 2;
        case Layout::Rgb8:
        case Layout::Rgb16:
        case Layout::Rgb32F: return 3;
        case Layout::Rgba8:
        case Layout::Rgba16:
        case Layout::Rgba32F: return 4;
    }
    // The switch has no default, so a compiler can warn when a new layout lacks a case; this line
    // serves only a value outside the enum.
    return 4;
}

int bytes_per_sample(Layout layout) {
    switch (layout) {
        case Layout::Grey8:
        case Layout::GreyA8:
        case Layout::Rgb8:
        case Layout::Rgba8: return 1;
        case Layout::Grey16:
        case Layout::GreyA16:
        case Layout::Rgb16:
        case Layout::Rgba16: return 2;
        case Layout::Rgb32F:
        case Layout::Rgba32F: return 4;
    }
    return 1;
}

void advise_huge_pages(const Samples& samples) {
    constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
    const auto begin = reinterpret_cast<std::uintptr_t>(samples.data());
    // The start is rounded up and the end down to 2 MiB, so that only huge pages lying wholly
    // inside the buffer are advised. A buffer at 3 MiB with 6 MiB of capacity gives 4 to 8 MiB;
    // one that holds no whole huge page gives an empty range and no call.
    const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1), to = (begin + samples.capacity()) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

bool has_alpha(Layout layout) { return channels(layout) == 2 || channels(layout) == 4; }

// Compares in pixels by dividing the budget, so that no product can wrap. With 4 bytes a pixel and
// 512 MiB the limit is 134217728 pixels: 16384 x 8192 just fits, 16385 x 8192 does not.
bool fits_budget(std::uint64_t width, std::uint64_t height, int bpp, std::uint64_t most) {
    if (width == 0 || height == 0) return true;
    if (width > most / std::uint64_t(bpp) || height > most / std::uint64_t(bpp)) return false;
    // The height is not zero here, so the division is defined; past this check the product below
    // cannot overflow.
    if (width > UINT64_MAX / height) return false;
    return width * height <= most / std::uint64_t(bpp);
}

Result<Image> make_image(std::uint64_t width, std::uint64_t height, Layout layout, std::uint64_t most) {
    // The order matters: the size check comes first, so the byte count passed on to the process's
    // budget is known not to overflow. Both refusals give the same message.
    if (!fits_budget(width, height, bytes_per_pixel(layout), most) ||
        !make_image_room(width * height * std::uint64_t(bytes_per_pixel(layout)))) {
        return fail(fmt::format("Output image too large: {}x{}", width, height));
    }
    Image image;
    image.width = std::uint32_t(width);
    image.height = std::uint32_t(height);
    image.layout = layout;
    // Zeroed samples mean black, and fully transparent where the layout has alpha.
    image.samples.assign(std::size_t(width * height) * bytes_per_pixel(layout), 0);
    return image;
}

namespace {

// Sample i of the image as 0..1 (floats clamped).
double unit_sample(const Image& image, std::size_t i) {
    switch (bytes_per_sample(image.layout)) {
        case 1: return image.samples[i] / 255.0;
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, &image.samples[i * 2], 2);
            return v / 65535.0;
        }
        default: {
            float v;
            std::memcpy(&v, &image.samples[i * 4], 4);
            // Written as a negated comparison so that NaN, for which every comparison is false,
            // becomes 0 along with the negatives.
            if (!(v > 0.0f)) return 0.0;
            return std::min(1.0, double(v));
        }
    }
}

// Expects 0..1, which unit_sample guarantees; a 16-bit 32768 becomes 127.502 and rounds to 128.
std::uint8_t to8(double unit) { return std::uint8_t(std::lround(unit * 255.0)); }

// Pixel p as 8-bit R, G, B, A.
std::array<std::uint8_t, 4> rgba_at(const Image& image, std::size_t p) {
    const int n = channels(image.layout);
    const std::size_t base = p * n;
    // 8-bit samples are taken as they are, without a detour through floating point.
    if (bytes_per_sample(image.layout) == 1) {
        const std::uint8_t* s = &image.samples[base];
        switch (n) {
            case 1: return {s[0], s[0], s[0], 255};
            case 2: return {s[0], s[0], s[0], s[1]};
            case 3: return {s[0], s[1], s[2], 255};
            default: return {s[0], s[1], s[2], s[3]};
        }
    }
    switch (n) {
        case 1: {
            auto g = to8(unit_sample(image, base));
            return {g, g, g, 255};
        }
        case 2: {
            auto g = to8(unit_sample(image, base));
            return {g, g, g, to8(unit_sample(image, base + 1))};
        }
        case 3:
            return {to8(unit_sample(image, base)), to8(unit_sample(image, base + 1)), to8(unit_sample(image, base + 2)),
                    255};
        default:
            return {to8(unit_sample(image, base)), to8(unit_sample(image, base + 1)), to8(unit_sample(image, base + 2)),
                    to8(unit_sample(image, base + 3))};
    }
}

// N must be the channel count of the 8-bit target layout: it sets both the buffer size and the
// step between pixels, and pick must write exactly N bytes.
template <int N, class Pick>
Image convert(const Image& image, Layout layout, Pick pick) {
    Image out;
    out.width = image.width;
    out.height = image.height;
    out.layout = layout;
    const std::size_t pixels = std::size_t(image.width) * image.height;
    out.samples.resize(pixels * N);
    for (std::size_t p = 0; p < pixels; ++p) pick(rgba_at(image, p), &out.samples[p * N]);
    return out;
}

}  // namespace

Image to_rgba8(const Image& image) {
    if (image.layout == Layout::Rgba8) return image;
    return convert<4>(image, Layout::Rgba8, [](const auto& c, std::uint8_t* o) { std::memcpy(o, c.data(), 4); });
}

Image to_rgb8(const Image& image) {
    if (image.layout == Layout::Rgb8) return image;
    return convert<3>(image, Layout::Rgb8, [](const auto& c, std::uint8_t* o) { std::memcpy(o, c.data(), 3); });
}

Image to_grey8(const Image& image) {
    if (image.layout == Layout::Grey8) return image;
    // A grey source already has R, G and B equal, so its value is taken directly and not weighted.
    const bool grey = channels(image.layout) <= 2;
    return convert<1>(image, Layout::Grey8, [grey](const auto& c, std::uint8_t* o) {
        if (grey) {
            o[0] = c[0];
        } else {
            const double luma = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
            // The weights sum to 1, so pure red gives 54.213 and is stored as 54; the clamp guards
            // the narrowing to a byte.
            o[0] = std::uint8_t(std::clamp(std::lround(luma), 0l, 255l));
        }
    });
}

// Copies whole row pieces as bytes, so the layout and sample depth stay as they were. In an Rgb8
// image 100 wide, a region at x 10, y 2 starts at byte (2 * 100 + 10) * 3 = 630.
Image crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    Image out;
    out.width = w;
    out.height = h;
    out.layout = image.layout;
    const std::size_t bpp = bytes_per_pixel(image.layout);
    out.samples.resize(std::size_t(w) * h * bpp);
    for (std::uint32_t row = 0; row < h; ++row) {
        std::memcpy(&out.samples[row * w * bpp], &image.samples[((std::size_t(y) + row) * image.width + x) * bpp],
                    w * bpp);
    }
    return out;
}

namespace {

struct KindRow {
    ImageKind kind;
    std::string_view display;
    std::string_view lower;
    // Unused places stay empty, and the lookup skips them.
    std::array<std::string_view, 5> extensions;
};

// Rows must stand in the order of ImageKind, since row_of uses the enum value as the index.
constexpr std::array<KindRow, 16> kKinds = {{
    {ImageKind::Png, "Png", "png", {"png", "apng"}},
    {ImageKind::Jpeg, "Jpeg", "jpeg", {"jpg", "jpeg", "jfif"}},
    {ImageKind::Gif, "Gif", "gif", {"gif"}},
    {ImageKind::WebP, "WebP", "webp", {"webp"}},
    {ImageKind::Pnm, "Pnm", "pnm", {"pbm", "pgm", "ppm", "pam", "pnm"}},
    {ImageKind::Tiff, "Tiff", "tiff", {"tif", "tiff"}},
    {ImageKind::Tga, "Tga", "tga", {"tga"}},
    {ImageKind::Dds, "Dds", "dds", {"dds"}},
    {ImageKind::Bmp, "Bmp", "bmp", {"bmp"}},
    {ImageKind::Ico, "Ico", "ico", {"ico"}},
    {ImageKind::Hdr, "Hdr", "hdr", {"hdr"}},
    {ImageKind::OpenExr, "OpenExr", "openexr", {"exr"}},
    {ImageKind::Farbfeld, "Farbfeld", "farbfeld", {"ff"}},
    {ImageKind::Avif, "Avif", "avif", {"avif"}},
    {ImageKind::Qoi, "Qoi", "qoi", {"qoi"}},
    // Recognised by its signature alone, and not decoded.
    {ImageKind::Pcx, "Pcx", "pcx", {}},
}};

const KindRow& row_of(ImageKind kind) { return kKinds[std::size_t(kind)]; }

}  // namespace

std::vector<ImageKind> all_kinds() {
    std::vector<ImageKind> kinds;
    for (const auto& row : kKinds) kinds.push_back(row.kind);
    return kinds;
}

std::string_view display_name(ImageKind kind) { return row_of(kind).display; }
std::string_view lower_name(ImageKind kind) { return row_of(kind).lower; }

std::optional<ImageKind> kind_from_signature(std::string_view head) {
    for (const ImageFormat& format : image_formats()) {
        // A format without a signature test is passed over, and the first match wins.
        if (format.signature && format.signature(head)) return format.kind;
    }
    return std::nullopt;
}

std::optional<ImageKind> kind_from_extension(std::string_view extension) {
    std::string lower(extension);
    // Lowers ASCII letters only, whatever the locale, so "JFIF" finds Jpeg.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    for (const auto& row : kKinds) {
        for (auto ext : row.extensions) {
            // Without the empty check, a file with no extension would match the first unused place
            // in the table.
            if (!ext.empty() && ext == lower) return row.kind;
        }
    }
    return std::nullopt;
}

std::optional<ImageKind> detect_kind(std::string_view head, std::string_view extension) {
    // Content outranks the name: a PNG signature in a file named .jpg gives Png.
    if (auto kind = kind_from_signature(head)) return kind;
    return kind_from_extension(extension);
}

std::string kind_option_text(std::optional<ImageKind> kind) {
    if (!kind) return "None";
    return fmt::format("Some({})", display_name(*kind));
}

}  // namespace corvexa::images
