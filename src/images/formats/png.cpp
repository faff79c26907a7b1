#include "images/formats/png.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "images/byte_order.h"
#include "images/formats/formats.h"
#include "images/jobs.h"

namespace corvexa::images {

namespace {

void png_read_from(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
    if (length > reader->bytes.size() - reader->offset) png_error(png, "unexpected end of file");
    if (image_job_stopped()) png_error(png, "stopped");
    std::memcpy(out, reader->bytes.data() + reader->offset, length);
    reader->offset += length;
}

// Whether a tRNS chunk comes before the image data, or the bytes end (or the chunks before the data
// are too many to walk) before it could be known. One chunk header read at a time.
bool png_has_transparency(const ByteSource& source) {
    constexpr int kMostChunks = 4096;
    std::uint64_t at = 8;  // the signature
    for (int chunk = 0; chunk < kMostChunks; ++chunk) {
        const auto head = source.read(at, 8);
        if (!head || head->size() < 8) return true;
        const std::string_view type = std::string_view(*head).substr(4, 4);
        if (type == "tRNS") return true;
        if (type == "IDAT" || type == "IEND") return false;
        at += 12 + std::uint64_t(read_be32(byte_data(*head)));  // length, type, data, CRC
    }
    return true;
}

bool png_signature(std::string_view head) { return head.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)); }

Result<Dimensions> png_size(const ByteSource& source, std::size_t bound) { return png_dimensions(source, bound); }

Result<Image> decode_png(std::string_view bytes, const Dimensions& sized) {
    PngReader reader{bytes};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, png_fail, png_quiet);
    if (!png) return fail("Format error decoding Png: out of memory");
    png_infop info = png_create_info_struct(png);
    Image* image = new Image();
    std::vector<png_bytep>* rows = new std::vector<png_bytep>();
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        delete image;
        delete rows;
        return fail(fmt::format("Format error decoding Png: {}", reader.message));
    }
    png_start(png, info, reader);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const Layout layout = png_layout(png, info);
    const std::uint32_t w = png_get_image_width(png, info);
    const std::uint32_t h = png_get_image_height(png, info);
    if (w != sized.width || h != sized.height || bytes_per_pixel(layout) > sized.bytes_per_pixel) {
        std::snprintf(reader.message, sizeof reader.message, "the image is not the size its header chunk gives");
        png_longjmp(png, 1);
    }
    image->width = w;
    image->height = h;
    image->layout = layout;
    try {
        image->samples.resize(std::size_t(w) * h * bytes_per_pixel(layout));
        rows->resize(h);
    } catch (...) {  // the image budget refused the rows: free what the decoder holds, then pass it on
        png_destroy_read_struct(&png, &info, nullptr);
        delete image;
        delete rows;
        throw;
    }
    for (std::uint32_t y = 0; y < h; ++y) (*rows)[y] = image->samples.data() + y * image->row_bytes();
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    Image out = std::move(*image);
    delete image;
    delete rows;
    return out;
}

}  // namespace

void png_fail(png_structp png, png_const_charp message) {
    auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
    std::snprintf(reader->message, sizeof reader->message, "%s", message);
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_start(png_structp png, png_infop info, PngReader& reader) {
    png_set_read_fn(png, &reader, png_read_from);
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    png_set_expand(png);
    if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
}

Layout png_layout(png_structp png, png_infop info) {
    const bool wide = png_get_bit_depth(png, info) == 16;
    switch (png_get_color_type(png, info)) {
        case PNG_COLOR_TYPE_GRAY: return wide ? Layout::Grey16 : Layout::Grey8;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return wide ? Layout::GreyA16 : Layout::GreyA8;
        case PNG_COLOR_TYPE_RGB: return wide ? Layout::Rgb16 : Layout::Rgb8;
        default: return wide ? Layout::Rgba16 : Layout::Rgba8;
    }
}

Result<Dimensions> png_dimensions(const ByteSource& source, std::size_t) {
    const auto head = source.read(0, 33);
    if (!head) return fail(fmt::format("Format error decoding Png: {}", head.error()));
    const std::string_view b = *head;
    if (b.size() < 33 || b.substr(12, 4) != "IHDR") return fail("Format error decoding Png: missing IHDR chunk");
    const unsigned char* p = byte_data(b);
    const int depth = p[24];
    const int type = p[25];
    // The decoder expands palettes to RGB and a tRNS chunk to an alpha channel, so the channels it
    // produces depend on whether the file has one. tRNS must come before the first IDAT; when the
    // bytes end before either is found (a header read alone), the alpha channel is counted.
    const bool alpha = (type == 0 || type == 2 || type == 3) && png_has_transparency(source);
    int n = 3;
    if (type == 0) n = 1;
    else if (type == 4) n = 2;
    else if (type == 6) n = 4;
    if (alpha) n += 1;
    return sized(read_be32(p + 16), read_be32(p + 20), n * (depth == 16 ? 2 : 1),
                 (type == 2 || type == 3 || type == 6) && depth != 16);
}

ImageFormat png_format() { return {ImageKind::Png, png_signature, png_size, decode_png}; }

}  // namespace corvexa::images
