#include "images/formats/stb_reader.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <stb_image.h>

#include "images/byte_order.h"

namespace corvexa::images {

Result<Image> decode_with_stb(std::string_view bytes, ImageKind kind, const Dimensions& dims) {
    int w = 0, h = 0, n = 0;
    const int size = int(std::min<std::size_t>(bytes.size(), 0x7fffffff));
    if (!stbi_info_from_memory(byte_data(bytes), size, &w, &h, &n)) {
        return fail(header_read_failure(kind, stbi_failure_reason()));
    }
    // The library's size query gives a BMP's height as its header stores it, negative for rows
    // stored top first (which it then reads the right way up all the same).
    const std::uint64_t width = std::uint64_t(w), height = std::uint64_t(std::abs(std::int64_t(h)));
    if (width != dims.width || height != dims.height) return fail(not_the_sized_image_text(kind, width, height, dims));
    stbi_uc* data = stbi_load_from_memory(byte_data(bytes), size, &w, &h, &n, 0);
    if (!data) return fail(header_read_failure(kind, stbi_failure_reason()));
    static constexpr Layout kLayouts[] = {Layout::Grey8, Layout::GreyA8, Layout::Rgb8, Layout::Rgba8};
    Image image;
    image.layout = kLayouts[std::clamp(n, 1, 4) - 1];
    try {
        image.samples.assign(data, data + std::size_t(w) * h * n);
    } catch (...) {
        stbi_image_free(data);
        throw;
    }
    stbi_image_free(data);
    image.width = std::uint32_t(w);
    image.height = std::uint32_t(h);
    return image;
}

std::string ends_inside_the_pixels(ImageKind kind) { return header_read_failure(kind, "the file ends inside the pixels"); }

}  // namespace corvexa::images
