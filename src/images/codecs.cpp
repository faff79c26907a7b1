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
#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>

#include "images/bmp.h"
#include "images/byte_order.h"
#include "images/dds.h"
#include "images/files.h"
#include "images/jobs.h"
#include "images/openexr.h"
#include "images/pnm.h"
#include "images/radiance.h"

namespace corvexa::images {

namespace {


Result<Dimensions> sized(std::uint64_t w, std::uint64_t h, int bpp) {
    if (w == 0 || h == 0) return fail(fmt::format("Invalid image dimensions {}x{}", w, h));
    if (w > 0xffffffffull || h > 0xffffffffull) return fail("Image dimensions out of range");
    return Dimensions{std::uint32_t(w), std::uint32_t(h), bpp};
}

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
    // would take more was not what the job was admitted for, and is not decoded.
    if (const auto admitted = admitted_image_room()) {
        if (image <= *admitted) return {};
        return fail(fmt::format("Image of {}x{} pixels exceeds the decoding limit: it takes {} MiB, more than the {} MiB "
                                "its job was admitted for",
                                d.width, d.height, (image + (1u << 20) - 1) >> 20, *admitted >> 20));
    }
    // The room is made before any pixel memory is taken: a job may wait for it only while it holds
    // nothing, so every decode asks here, from the header, rather than when its buffer is made. It
    // asks for twice the image where it can, since most jobs make one more image from what they
    // decoded (a converted, resized or grey copy): without that room, another job could take the
    // memory in between and the copy would find none.
    if (!make_image_room(2 * image) && !make_image_room(image)) {
        return fail(no_room_text(d));
    }
    return {};
}

// ---- PNG ----------------------------------------------------------------------------------

struct PngReader {
    std::string_view bytes;
    std::size_t offset = 0;
    char message[200] = {};
};

void png_read_from(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
    if (length > reader->bytes.size() - reader->offset) png_error(png, "unexpected end of file");
    if (image_job_stopped()) png_error(png, "stopped");
    std::memcpy(out, reader->bytes.data() + reader->offset, length);
    reader->offset += length;
}

void png_fail(png_structp png, png_const_charp message) {
    auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
    std::snprintf(reader->message, sizeof reader->message, "%s", message);
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

// Whether a tRNS chunk comes before the image data, or the bytes end (or the chunks before the data
// are too many to walk) before it could be known.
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

Result<Dimensions> png_dimensions(const ByteSource& source) {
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
    auto d = sized(read_be32(p + 16), read_be32(p + 20), n * (depth == 16 ? 2 : 1));
    if (d) d->rgb8 = (type == 2 || type == 3 || type == 6) && depth != 16;
    return d;
}

// Reads the file's header and sets the transforms of every decoding: palettes, grey below 8 bits and
// transparency expanded, 16-bit samples in the machine's order.
void png_start(png_structp png, png_infop info, PngReader& reader) {
    png_set_read_fn(png, &reader, png_read_from);
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    png_set_expand(png);
    if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
}

// The layout of the rows, once the transforms are set and the information updated.
Layout png_layout(png_structp png, png_infop info) {
    const bool wide = png_get_bit_depth(png, info) == 16;
    switch (png_get_color_type(png, info)) {
        case PNG_COLOR_TYPE_GRAY: return wide ? Layout::Grey16 : Layout::Grey8;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return wide ? Layout::GreyA16 : Layout::GreyA8;
        case PNG_COLOR_TYPE_RGB: return wide ? Layout::Rgb16 : Layout::Rgb8;
        default: return wide ? Layout::Rgba16 : Layout::Rgba8;
    }
}

Result<Image> decode_png(std::string_view bytes) {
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
    if (!fits_budget(w, h, bytes_per_pixel(layout))) png_error(png, "image exceeds the decoding limit of 512 MiB");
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

// ---- JPEG ---------------------------------------------------------------------------------

struct JpegReadError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
    // The library's warnings are not shown, but two of them together say that the file ended inside
    // the image's data: the file ran out (the library then makes up an end marker) and the entropy
    // decoder needed more of it. The library goes on with grey rows; the decoding fails instead. (The
    // end alone, from a file that only lacks its end marker, is harmless.)
    bool file_ended = false;
    bool data_ran_short = false;
    [[nodiscard]] bool cut_short() const { return file_ended && data_ran_short; }
};

constexpr std::string_view kJpegCutShort = "Format error decoding Jpeg: Premature end of JPEG file";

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

// The frame header, after whatever segments come before it (metadata, depth maps, extended XMP),
// each skipped by its length: one read per segment.
Result<Dimensions> jpeg_dimensions(const ByteSource& source) {
    // Fill bytes before a marker are allowed, a few of them; a run that long is no JPEG.
    constexpr int kMostSteps = 1 << 16;
    std::uint64_t i = 2;
    for (int step = 0; step < kMostSteps; ++step) {
        const auto head = source.read(i, 10);  // a marker, its length and a frame header's first fields
        if (!head) return fail(fmt::format("Format error decoding Jpeg: {}", head.error()));
        const std::string_view b = *head;
        if (b.size() < 4) break;
        const unsigned char* p = byte_data(b);
        if (p[0] != 0xff) return fail("Format error decoding Jpeg: invalid marker");
        const unsigned char marker = p[1];
        if (marker == 0xff) {
            ++i;
            continue;
        }
        if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
            i += 2;
            continue;
        }
        const std::size_t length = (std::size_t(p[2]) << 8) | p[3];
        const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (sof) {
            if (b.size() < 9) break;
            const std::uint32_t h = (p[5] << 8) | p[6];
            const std::uint32_t w = (p[7] << 8) | p[8];
            const int components = b.size() > 9 ? p[9] : 3;
            auto d = sized(w, h, std::max(3, components));
            if (d) d->rgb8 = components == 3;
            return d;
        }
        if (marker == 0xd9 || marker == 0xda) break;
        i += 2 + length;
    }
    return fail("Format error decoding Jpeg: no frame header");
}

Result<Image> decode_jpeg(std::string_view bytes) {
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
    jpeg_mem_src(&info, byte_data(bytes), bytes.size());
    jpeg_read_header(&info, TRUE);
    const bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    if (!fits_budget(info.image_width, info.image_height, 4)) {
        std::snprintf(error.message, sizeof error.message, "image exceeds the decoding limit of 512 MiB");
        std::longjmp(error.jump, 1);
    }
    jpeg_start_decompress(&info);
    const int n = info.output_components;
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
        JSAMPROW row = raw.data() + std::size_t(info.output_scanline) * info.output_width * n;
        jpeg_read_scanlines(&info, &row, 1);
    }
    image->width = info.output_width;
    image->height = info.output_height;
    const bool adobe_inverted = info.saw_Adobe_marker;
    if (!error.cut_short()) jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    if (error.cut_short()) {
        delete image;
        return fail(std::string(kJpegCutShort));
    }
    Image out = std::move(*image);
    delete image;
    if (grey) {
        out.layout = Layout::Grey8;
    } else if (n == 4) {
        Samples rgb(std::size_t(out.width) * out.height * 3);
        for (std::size_t p = 0, q = 0; p < out.samples.size(); p += 4, q += 3) {
            int c = out.samples[p], m = out.samples[p + 1], y = out.samples[p + 2], k = out.samples[p + 3];
            if (!adobe_inverted) {
                c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
            }
            rgb[q] = std::uint8_t(c * k / 255);
            rgb[q + 1] = std::uint8_t(m * k / 255);
            rgb[q + 2] = std::uint8_t(y * k / 255);
        }
        out.samples = std::move(rgb);
        out.layout = Layout::Rgb8;
    } else {
        out.layout = Layout::Rgb8;
    }
    return out;
}

// ---- GIF (first frame, composed on its logical screen) ------------------------------------

struct GifSource {
    std::string_view bytes;
    std::size_t offset = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int length) {
    auto* source = static_cast<GifSource*>(gif->UserData);
    if (image_job_stopped()) return 0;  // read as the file's end, which fails the decoding
    const std::size_t n = std::min<std::size_t>(std::size_t(length), source->bytes.size() - source->offset);
    std::memcpy(out, source->bytes.data() + source->offset, n);
    source->offset += n;
    return int(n);
}

// The library has no text for some codes (0 among them, which a failed read can leave).
std::string gif_failure(int code) {
    const char* text = GifErrorString(code);
    if (!text) return fmt::format("Format error decoding Gif: error {}", code);
    return fmt::format("Format error decoding Gif: {}", text);
}

Result<Image> decode_gif(std::string_view bytes) {
    GifSource source{bytes};
    int error = 0;
    GifFileType* gif = DGifOpen(&source, gif_read, &error);
    if (!gif) return fail(gif_failure(error));
    struct Closer {
        GifFileType* gif;
        ~Closer() {
            int e = 0;
            DGifCloseFile(gif, &e);
        }
    } closer{gif};
    auto failed = [&]() { return fail(gif_failure(gif->Error)); };
    const std::uint32_t sw = std::max(1, gif->SWidth), sh = std::max(1, gif->SHeight);
    auto canvas = make_image(sw, sh, Layout::Rgba8);
    if (!canvas) return fail(fmt::format("Format error decoding Gif: {}", canvas.error()));
    int transparent = -1;
    for (;;) {
        GifRecordType record;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) return failed();
        if (record == TERMINATE_RECORD_TYPE) return fail("Format error decoding Gif: no image in the file");
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return failed();
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 1)) transparent = block[4];
            while (block) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return failed();
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return failed();
        const GifImageDesc& desc = gif->Image;
        if (desc.Width <= 0 || desc.Height <= 0 || std::uint64_t(desc.Width) > sw * 4ull + 65536) {
            return fail("Format error decoding Gif: invalid frame size");
        }
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (!map) return fail("Format error decoding Gif: no colour table");
        std::vector<GifPixelType> line(std::size_t(desc.Width));
        auto put_row = [&](int y) {
            if (y + desc.Top < 0 || std::uint32_t(y + desc.Top) >= sh) return;
            for (int x = 0; x < desc.Width; ++x) {
                const int cx = x + desc.Left;
                if (cx < 0 || std::uint32_t(cx) >= sw) continue;
                const int index = line[std::size_t(x)];
                if (index == transparent || index >= map->ColorCount) continue;
                std::uint8_t* px = &canvas->samples[(std::size_t(y + desc.Top) * sw + cx) * 4];
                px[0] = map->Colors[index].Red;
                px[1] = map->Colors[index].Green;
                px[2] = map->Colors[index].Blue;
                px[3] = 255;
            }
        };
        if (desc.Interlace) {
            static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass) {
                for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
                    if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return failed();
                    put_row(y);
                }
            }
        } else {
            for (int y = 0; y < desc.Height; ++y) {
                if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return failed();
                put_row(y);
            }
        }
        return std::move(*canvas);
    }
}

// ---- WebP -----------------------------------------------------------------------------------

Result<Dimensions> webp_dimensions(std::string_view b) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(byte_data(b), b.size(), &features) != VP8_STATUS_OK) {
        return fail("Format error decoding WebP: invalid header");
    }
    return sized(std::uint32_t(features.width), std::uint32_t(features.height), features.has_alpha ? 4 : 3);
}

Result<Image> decode_webp(std::string_view bytes) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(byte_data(bytes), bytes.size(), &features) != VP8_STATUS_OK) {
        return fail("Format error decoding WebP: invalid header");
    }
    if (features.has_animation) return fail("Format error decoding WebP: animated WebP files are not supported");
    auto image = make_image(std::uint32_t(features.width), std::uint32_t(features.height),
                            features.has_alpha ? Layout::Rgba8 : Layout::Rgb8);
    if (!image) return fail(fmt::format("Format error decoding WebP: {}", image.error()));
    const int stride = int(image->row_bytes());
    const bool ok = features.has_alpha
                        ? WebPDecodeRGBAInto(byte_data(bytes), bytes.size(), image->samples.data(), image->samples.size(),
                                             stride) != nullptr
                        : WebPDecodeRGBInto(byte_data(bytes), bytes.size(), image->samples.data(), image->samples.size(),
                                            stride) != nullptr;
    if (!ok) return fail("Format error decoding WebP: the image data is damaged");
    return std::move(*image);
}

// ---- TIFF -----------------------------------------------------------------------------------

struct TiffSource {
    std::string_view bytes;
    toff_t offset = 0;
    const ByteSource* file = nullptr;  // read by offset instead of `bytes`, for a header alone
};

tsize_t tiff_read_file(TiffSource& s, tdata_t out, tsize_t n) {
    const auto got = s.file->read(s.offset, std::size_t(n));
    if (!got) return -1;
    std::memcpy(out, got->data(), got->size());
    s.offset += got->size();
    return tsize_t(got->size());
}

thread_local std::string t_tiff_error;

void tiff_error(const char*, const char* format, va_list args) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    t_tiff_error = text;
}
void tiff_warning(const char*, const char*, va_list) {}

tsize_t tiff_read(thandle_t h, tdata_t out, tsize_t n) {
    auto* s = static_cast<TiffSource*>(h);
    if (s->file) return tiff_read_file(*s, out, n);
    if (s->offset >= s->bytes.size() || image_job_stopped()) return 0;
    const std::size_t take = std::min<std::size_t>(std::size_t(n), s->bytes.size() - s->offset);
    std::memcpy(out, s->bytes.data() + s->offset, take);
    s->offset += take;
    return tsize_t(take);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<TiffSource*>(h);
    if (whence == SEEK_SET) s->offset = off;
    else if (whence == SEEK_CUR) s->offset += off;
    else s->offset = (s->file ? s->file->size() : s->bytes.size()) + off;
    return s->offset;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) {
    const auto* s = static_cast<TiffSource*>(h);
    return s->file ? s->file->size() : s->bytes.size();
}
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

struct TiffHandle {
    TiffSource source;
    TIFF* tiff = nullptr;
    explicit TiffHandle(std::string_view bytes) : TiffHandle(TiffSource{bytes}) {}
    explicit TiffHandle(const ByteSource& file) : TiffHandle(TiffSource{{}, 0, &file}) {}
    explicit TiffHandle(TiffSource from) : source(from) {
        TIFFSetErrorHandler(tiff_error);
        TIFFSetWarningHandler(tiff_warning);
        t_tiff_error.clear();
        tiff = TIFFClientOpen("image", "rm", &source, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                              tiff_map, tiff_unmap);
    }
    ~TiffHandle() {
        if (tiff) TIFFClose(tiff);
    }
    std::string error() const {
        return fmt::format("Format error decoding Tiff: {}", t_tiff_error.empty() ? "invalid file" : t_tiff_error);
    }
};

// How a TIFF holding grey, grey+alpha, RGB or RGBA as unsigned 8- or 16-bit samples stores them:
// in strips or tiles, interleaved or one plane per sample, in any orientation. Such a file is read
// as it is (the orientation applied afterwards). Anything else (palettes, CMYK, YCbCr, other
// depths, premultiplied alpha) goes through libtiff's RGBA reader.
struct TiffNative {
    Layout layout;
    bool tiled = false;
    bool planar = false;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
};

std::optional<TiffNative> tiff_native(TIFF* tiff) {
    std::uint16_t samples = 1, bits = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
    if ((planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE) || format != SAMPLEFORMAT_UINT ||
        orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT || (bits != 8 && bits != 16))
        return std::nullopt;
    const int colours = photometric == PHOTOMETRIC_MINISBLACK ? 1 : photometric == PHOTOMETRIC_RGB ? 3 : 0;
    if (colours == 0 || samples < colours || samples > colours + 1) return std::nullopt;
    if (samples == colours + 1) {
        std::uint16_t extra_count = 0;
        std::uint16_t* extra = nullptr;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
        if (extra_count != 1 || extra == nullptr || extra[0] == EXTRASAMPLE_ASSOCALPHA) return std::nullopt;
    }
    const bool alpha = samples > colours;
    const bool wide = bits == 16;
    TiffNative native{colours == 1 ? (alpha ? (wide ? Layout::GreyA16 : Layout::GreyA8) : (wide ? Layout::Grey16 : Layout::Grey8))
                                   : (alpha ? (wide ? Layout::Rgba16 : Layout::Rgba8) : (wide ? Layout::Rgb16 : Layout::Rgb8))};
    native.tiled = TIFFIsTiled(tiff) != 0;
    native.planar = planar == PLANARCONFIG_SEPARATE && samples > 1;
    native.orientation = orientation;
    return native;
}

// Orientations 5 to 8 store the picture's columns as rows.
bool swaps_sides(std::uint16_t orientation) { return orientation >= ORIENTATION_LEFTTOP; }

// From the first directory, at the offset the header names (often after the pixels): libtiff reads
// the header and the directory alone.
Result<Dimensions> tiff_dimensions(const ByteSource& source) {
    TiffHandle handle(source);
    if (!handle.tiff) return fail(handle.error());
    std::uint32_t w = 0, h = 0;
    TIFFGetField(handle.tiff, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(handle.tiff, TIFFTAG_IMAGELENGTH, &h);
    const auto native = tiff_native(handle.tiff);
    if (native && swaps_sides(native->orientation)) std::swap(w, h);
    auto d = sized(w, h, native ? bytes_per_pixel(native->layout) : 4);
    if (d) d->rgb8 = !native || native->layout == Layout::Rgb8 || native->layout == Layout::Rgba8;
    return d;
}

// Copies one sample plane (or, with `plane` absent, whole interleaved pixels) of a block of
// `block_w` x `rows` stored samples into the image at column x0, row y0, clipped at its edges.
void place_block(Image& image, const std::uint8_t* block, std::uint32_t block_w, std::uint32_t rows, std::uint32_t x0,
                 std::uint32_t y0, std::optional<int> plane) {
    const std::size_t pixel = std::size_t(bytes_per_pixel(image.layout));
    const std::size_t sample = std::size_t(bytes_per_sample(image.layout));
    const std::size_t unit = plane ? sample : pixel;  // bytes per stored pixel in the block
    const std::uint32_t width = std::min(block_w, image.width - x0);
    const std::uint32_t height = std::min(rows, image.height - y0);
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* from = block + std::size_t(r) * block_w * unit;
        std::uint8_t* to = image.samples.data() + (std::size_t(y0) + r) * image.row_bytes() + std::size_t(x0) * pixel;
        if (!plane) {
            std::memcpy(to, from, std::size_t(width) * pixel);
            continue;
        }
        to += std::size_t(*plane) * sample;
        for (std::uint32_t x = 0; x < width; ++x, to += pixel, from += sample) std::memcpy(to, from, sample);
    }
}

// Reads the stored samples, rows and columns as the file holds them.
Result<void> read_tiff_samples(TiffHandle& handle, const TiffNative& native, Image& image) {
    TIFF* const tiff = handle.tiff;
    const int planes = native.planar ? channels(image.layout) : 1;
    const std::size_t unit = std::size_t(native.planar ? bytes_per_sample(image.layout) : bytes_per_pixel(image.layout));
    auto plane_of = [&](int s) { return native.planar ? std::optional<int>(s) : std::nullopt; };
    if (native.tiled) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &th);
        if (tw == 0 || th == 0 || std::size_t(TIFFTileSize(tiff)) != std::size_t(tw) * th * unit) return fail(handle.error());
        std::vector<std::uint8_t> tile(std::size_t(tw) * th * unit);
        for (int s = 0; s < planes; ++s) {
            for (std::uint32_t y = 0; y < image.height; y += th) {
                for (std::uint32_t x = 0; x < image.width; x += tw) {
                    if (TIFFReadTile(tiff, tile.data(), x, y, 0, std::uint16_t(s)) < 0) return fail(handle.error());
                    place_block(image, tile.data(), tw, th, x, y, plane_of(s));
                }
            }
        }
        return {};
    }
    if (std::size_t(TIFFScanlineSize(tiff)) != std::size_t(image.width) * unit) return fail(handle.error());
    std::vector<std::uint8_t> row(std::size_t(image.width) * unit);
    for (int s = 0; s < planes; ++s) {
        for (std::uint32_t y = 0; y < image.height; ++y) {
            std::uint8_t* into = native.planar ? row.data() : image.samples.data() + std::size_t(y) * image.row_bytes();
            if (TIFFReadScanline(tiff, into, y, std::uint16_t(s)) < 0) return fail(handle.error());
            if (native.planar) place_block(image, row.data(), image.width, 1, 0, y, s);
        }
    }
    return {};
}

// The stored image turned to the orientation the file names, so that rows run top to bottom and
// columns left to right as the picture is meant to be seen.
Result<Image> oriented(Image stored, std::uint16_t orientation) {
    if (orientation == ORIENTATION_TOPLEFT) return stored;
    const std::uint32_t w = stored.width, h = stored.height;
    const bool swap = swaps_sides(orientation);
    auto out = make_image(swap ? h : w, swap ? w : h, stored.layout);
    if (!out) return fail("Format error decoding Tiff: image exceeds the decoding limit");
    const std::size_t pixel = std::size_t(bytes_per_pixel(stored.layout));
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t X = x, Y = y;
            switch (orientation) {
                case ORIENTATION_TOPRIGHT: X = w - 1 - x; break;
                case ORIENTATION_BOTRIGHT: X = w - 1 - x, Y = h - 1 - y; break;
                case ORIENTATION_BOTLEFT: Y = h - 1 - y; break;
                case ORIENTATION_LEFTTOP: X = y, Y = x; break;
                case ORIENTATION_RIGHTTOP: X = h - 1 - y, Y = x; break;
                case ORIENTATION_RIGHTBOT: X = h - 1 - y, Y = w - 1 - x; break;
                case ORIENTATION_LEFTBOT: X = y, Y = w - 1 - x; break;
                default: break;
            }
            std::memcpy(out->samples.data() + std::size_t(Y) * out->row_bytes() + std::size_t(X) * pixel,
                        stored.samples.data() + std::size_t(y) * stored.row_bytes() + std::size_t(x) * pixel, pixel);
        }
    }
    return std::move(*out);
}

Result<Image> decode_tiff(std::string_view bytes) {
    TiffHandle handle(bytes);
    if (!handle.tiff) return fail(handle.error());
    std::uint32_t w = 0, h = 0;
    TIFFGetField(handle.tiff, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(handle.tiff, TIFFTAG_IMAGELENGTH, &h);
    if (const auto native = tiff_native(handle.tiff)) {
        auto image = make_image(w, h, native->layout);
        if (!image || w == 0 || h == 0) return fail("Format error decoding Tiff: image exceeds the decoding limit");
        if (auto read = read_tiff_samples(handle, *native, *image); !read) return fail(std::move(read.error()));
        return oriented(std::move(*image), native->orientation);
    }
    auto image = make_image(w, h, Layout::Rgba8);
    if (!image || w == 0 || h == 0) return fail("Format error decoding Tiff: image exceeds the decoding limit");
    if (!TIFFReadRGBAImageOriented(handle.tiff, w, h, reinterpret_cast<std::uint32_t*>(image->samples.data()),
                                   ORIENTATION_TOPLEFT, 0)) {
        return fail(handle.error());
    }
    return std::move(*image);  // ABGR words in memory are R, G, B, A bytes on little-endian machines
}

// ---- stb: BMP (but run-length encoded ones), TGA ------------------------------------------

Result<Dimensions> stb_dimensions(std::string_view b, ImageKind kind) {
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(byte_data(b), int(std::min<std::size_t>(b.size(), 0x7fffffff)), &w, &h, &n)) {
        return fail(fmt::format("Format error decoding {}: {}", display_name(kind), stbi_failure_reason()));
    }
    return sized(std::uint32_t(w), std::uint32_t(h), 4);
}

Result<Image> decode_stb(std::string_view bytes, ImageKind kind) {
    int w = 0, h = 0, n = 0;
    const int size = int(bytes.size());
    Image image;
    stbi_uc* data = stbi_load_from_memory(byte_data(bytes), size, &w, &h, &n, 0);
    if (!data) return fail(fmt::format("Format error decoding {}: {}", display_name(kind), stbi_failure_reason()));
    static constexpr Layout kLayouts[] = {Layout::Grey8, Layout::GreyA8, Layout::Rgb8, Layout::Rgba8};
    image.layout = kLayouts[std::clamp(n, 1, 4) - 1];
    image.samples.assign(data, data + std::size_t(w) * h * n);
    stbi_image_free(data);
    image.width = std::uint32_t(w);
    image.height = std::uint32_t(h);
    return image;
}

// ---- Farbfeld, QOI ------------------------------------------------------------------------

Result<Image> decode_farbfeld(std::string_view bytes) {
    if (bytes.size() < 16) return fail("Format error decoding Farbfeld: truncated header");
    const std::uint32_t w = read_be32(byte_data(bytes) + 8), h = read_be32(byte_data(bytes) + 12);
    auto image = make_image(w, h, Layout::Rgba16);
    if (!image) return fail(fmt::format("Format error decoding Farbfeld: {}", image.error()));
    if (bytes.size() - 16 < image->samples.size()) return fail("Format error decoding Farbfeld: truncated pixel data");
    const unsigned char* p = byte_data(bytes) + 16;
    for (std::size_t i = 0; i < image->samples.size(); i += 2) {
        const std::uint16_t v = std::uint16_t((p[i] << 8) | p[i + 1]);
        std::memcpy(&image->samples[i], &v, 2);
    }
    return std::move(*image);
}

Result<Image> decode_qoi(std::string_view bytes) {
    if (bytes.size() < 22) return fail("Format error decoding Qoi: truncated header");
    const unsigned char* p = byte_data(bytes);
    const std::uint32_t w = read_be32(p + 4), h = read_be32(p + 8);
    const int n = p[12] == 4 ? 4 : 3;
    auto image = make_image(w, h, n == 4 ? Layout::Rgba8 : Layout::Rgb8);
    if (!image) return fail(fmt::format("Format error decoding Qoi: {}", image.error()));
    std::uint8_t index[64][4] = {};
    std::uint8_t px[4] = {0, 0, 0, 255};
    std::size_t i = 14;
    const std::size_t end = bytes.size() - 8;
    int run = 0;
    const std::size_t pixels = std::size_t(w) * h;
    for (std::size_t k = 0; k < pixels; ++k) {
        if (run > 0) {
            --run;
        } else if (i < end) {
            const std::uint8_t b = p[i++];
            if (b == 0xfe && i + 3 <= end) {
                px[0] = p[i], px[1] = p[i + 1], px[2] = p[i + 2];
                i += 3;
            } else if (b == 0xff && i + 4 <= end) {
                px[0] = p[i], px[1] = p[i + 1], px[2] = p[i + 2], px[3] = p[i + 3];
                i += 4;
            } else if ((b & 0xc0) == 0x00) {
                std::memcpy(px, index[b], 4);
            } else if ((b & 0xc0) == 0x40) {
                px[0] += ((b >> 4) & 3) - 2, px[1] += ((b >> 2) & 3) - 2, px[2] += (b & 3) - 2;
            } else if ((b & 0xc0) == 0x80 && i < end) {
                const int dg = (b & 0x3f) - 32;
                const std::uint8_t b2 = p[i++];
                px[0] += dg - 8 + ((b2 >> 4) & 0x0f), px[1] += dg, px[2] += dg - 8 + (b2 & 0x0f);
            } else if ((b & 0xc0) == 0xc0) {
                run = b & 0x3f;
            } else {
                return fail("Format error decoding Qoi: truncated pixel data");
            }
            std::memcpy(index[(px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64], px, 4);
        } else {
            return fail("Format error decoding Qoi: truncated pixel data");
        }
        std::memcpy(&image->samples[k * n], px, std::size_t(n));
    }
    return std::move(*image);
}

// ---- ICO (the largest entry: PNG data, or a BMP image with its mask) ---------------------

struct IcoEntry {
    std::uint32_t width, height, offset, size, bits;
};

Result<IcoEntry> ico_largest(const ByteSource& source) {
    auto head = source.read(0, 6);
    if (!head) return fail(fmt::format("Format error decoding Ico: {}", head.error()));
    if (head->size() < 6) return fail("Format error decoding Ico: truncated header");
    const std::size_t count = read_le16(byte_data(*head) + 4);
    auto directory = source.read(0, 6 + count * 16);
    if (!directory) return fail(fmt::format("Format error decoding Ico: {}", directory.error()));
    const std::string_view bytes = *directory;
    const unsigned char* p = byte_data(bytes);
    if (count == 0 || bytes.size() < 6 + count * 16) return fail("Format error decoding Ico: truncated directory");
    IcoEntry best{};
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* e = p + 6 + i * 16;
        IcoEntry entry{e[0] ? e[0] : 256u, e[1] ? e[1] : 256u, read_le32(e + 12), read_le32(e + 8), read_le16(e + 6)};
        if (std::uint64_t(entry.width) * entry.height > std::uint64_t(best.width) * best.height ||
            (entry.width == best.width && entry.height == best.height && entry.bits > best.bits)) {
            best = entry;
        }
    }
    if (std::uint64_t(best.offset) + best.size > source.size()) return fail("Format error decoding Ico: entry outside the file");
    return best;
}

// The bytes of one entry, as a source of their own.
class EntryBytes final : public ByteSource {
public:
    EntryBytes(const ByteSource& file, const IcoEntry& entry) : m_file(file), m_offset(entry.offset), m_size(entry.size) {}
    [[nodiscard]] std::uint64_t size() const override { return m_size; }
    [[nodiscard]] Result<std::string> read(std::uint64_t offset, std::size_t count) const override {
        if (offset >= m_size) return std::string();
        return m_file.read(m_offset + offset, std::size_t(std::min<std::uint64_t>(count, m_size - offset)));
    }

private:
    const ByteSource& m_file;
    std::uint64_t m_offset, m_size;
};

// An entry's size from its own header (a PNG's, or a bitmap's with the mask's rows counted in its
// height), refused where it disagrees with the directory's one-byte sizes beyond what the format
// allows: a side of 256 or more is written there as 0 (read as 256), any other as it is.
Result<Dimensions> ico_entry_dimensions(const ByteSource& file, const IcoEntry& entry) {
    const EntryBytes data(file, entry);
    auto head = data.read(0, 40);
    if (!head) return fail(fmt::format("Format error decoding Ico: {}", head.error()));
    Result<Dimensions> d = Dimensions{};
    if (kind_from_signature(*head) == ImageKind::Png) {
        d = png_dimensions(data);
        if (!d) return d;
    } else {
        if (head->size() < 40) return fail("Format error decoding Ico: truncated bitmap");
        const unsigned char* h = byte_data(*head);
        const std::int32_t w = std::int32_t(read_le32(h + 4));
        const std::int32_t h2 = std::int32_t(read_le32(h + 8));
        if (w <= 0 || h2 <= 1 || w > 4096 || h2 > 8192) return fail("Format error decoding Ico: invalid bitmap header");
        // The bitmap's own decoding and its RGBA copy, which the entry becomes.
        d = sized(std::uint32_t(w), std::uint32_t(h2 / 2), 8);
        if (d) d->rgb8 = true;
        if (!d) return d;
    }
    const auto agrees = [](std::uint32_t listed, std::uint32_t actual) { return listed == 256 ? actual >= 256 : actual == listed; };
    if (!agrees(entry.width, d->width) || !agrees(entry.height, d->height)) {
        return fail(fmt::format("Format error decoding Ico: the entry holds an image of {}x{} pixels where the directory "
                                "says {}x{}",
                                d->width, d->height, entry.width, entry.height));
    }
    return d;
}

Result<Image> decode_ico(std::string_view bytes) {
    const MemoryBytes source(bytes);
    auto entry = ico_largest(source);
    if (!entry) return fail(entry.error());
    if (auto d = ico_entry_dimensions(source, *entry); !d) return fail(std::move(d.error()));
    std::string_view data = bytes.substr(entry->offset, entry->size);
    if (kind_from_signature(data) == ImageKind::Png) return decode_png(data);
    if (data.size() < 40) return fail("Format error decoding Ico: truncated bitmap");
    const unsigned char* d = byte_data(data);
    const std::uint32_t header = read_le32(d);
    const std::int32_t w = std::int32_t(read_le32(d + 4));
    const std::int32_t h2 = std::int32_t(read_le32(d + 8));
    const int bits = read_le16(d + 14);
    std::uint32_t colours = read_le32(d + 32);
    if (bits <= 8 && colours == 0) colours = 1u << bits;
    if (w <= 0 || h2 <= 1 || w > 4096 || h2 > 8192 || header < 40 || header > data.size()) {
        return fail("Format error decoding Ico: invalid bitmap header");
    }
    const std::int32_t h = h2 / 2;
    std::string bmp(14, '\0');
    bmp[0] = 'B', bmp[1] = 'M';
    const std::uint32_t pixel_offset = 14 + header + (bits <= 8 ? colours * 4 : 0);
    const std::uint32_t file_size = std::uint32_t(14 + data.size());
    std::memcpy(&bmp[2], &file_size, 4);
    std::memcpy(&bmp[10], &pixel_offset, 4);
    bmp.append(data);
    std::memcpy(&bmp[14 + 8], &h, 4);
    auto image = decode_stb(bmp, ImageKind::Bmp);
    if (!image) return fail(fmt::format("Format error decoding Ico: {}", image.error()));
    Image rgba = to_rgba8(*image);
    // The AND mask follows the colour bits: one bit per pixel, rows padded to 32 bits, bottom up.
    const std::size_t colour_row = ((std::size_t(w) * bits + 31) / 32) * 4;
    const std::size_t mask_offset = pixel_offset - 14 + colour_row * std::size_t(h);
    const std::size_t mask_row = ((std::size_t(w) + 31) / 32) * 4;
    if (bits < 32 && mask_offset + mask_row * std::size_t(h) <= data.size()) {
        for (std::int32_t y = 0; y < h; ++y) {
            const unsigned char* row = d + mask_offset + mask_row * std::size_t(h - 1 - y);
            for (std::int32_t x = 0; x < w; ++x) {
                if (row[x / 8] & (0x80 >> (x % 8))) rgba.samples[(std::size_t(y) * w + x) * 4 + 3] = 0;
            }
        }
    }
    return rgba;
}

// ---- size readers of the remaining kinds ---------------------------------------------------

// The data window from the header's attributes. The library reads the same header, so a header
// that says its window twice is refused rather than read one way here and another there; tiles
// whose buffer alone would pass the budget are refused too.
Result<Dimensions> openexr_dimensions(std::string_view b) {
    std::optional<Dimensions> window;
    std::size_t i = 8;
    while (i < b.size() && b[i] != '\0') {
        const std::size_t name_end = b.find('\0', i);
        if (name_end == std::string_view::npos) break;
        const std::size_t type_end = b.find('\0', name_end + 1);
        if (type_end == std::string_view::npos || type_end + 5 > b.size()) break;
        const std::uint32_t size = read_le32(byte_data(b) + type_end + 1);
        const std::size_t value = type_end + 5;
        const std::string_view name = b.substr(i, name_end - i);
        if (name == "dataWindow") {
            if (window) return fail("Format error decoding OpenExr: the data window is given twice");
            if (size != 16 || value + 16 > b.size()) break;
            const auto* v = byte_data(b) + value;
            const std::int64_t x0 = std::int32_t(read_le32(v)), y0 = std::int32_t(read_le32(v + 4));
            const std::int64_t x1 = std::int32_t(read_le32(v + 8)), y1 = std::int32_t(read_le32(v + 12));
            if (x1 < x0 || y1 < y0) break;
            auto d = sized(std::uint64_t(x1 - x0 + 1), std::uint64_t(y1 - y0 + 1), 16);
            if (!d) return d;
            window = *d;
        }
        if (name == "tiles" && size >= 8 && value + 8 <= b.size() &&
            !fits_budget(read_le32(byte_data(b) + value), read_le32(byte_data(b) + value + 4), 16)) {
            return fail("Format error decoding OpenExr: tiles exceed the decoding limit of 512 MiB");
        }
        if (size > b.size() - value) break;
        i = value + size;
    }
    if (window) return *window;
    return fail("Format error decoding OpenExr: no data window");
}

}  // namespace

std::string unknown_format_text(std::string_view extension) {
    if (extension.empty()) return "The image format could not be determined";
    return fmt::format("The file extension `.{}` was not recognized as an image format", extension);
}

namespace {

// A PNM header with its comments, read from the start in ever longer pieces until it ends.
Result<Dimensions> pnm_dimensions(const ByteSource& source) {
    for (std::size_t want = 64 * 1024;; want *= 2) {
        const auto head = source.read(0, want);
        if (!head) return fail(fmt::format("Format error decoding Pnm: {}", head.error()));
        auto header = read_pnm_header(*head);
        if (header) {
            const Layout layout = header->layout();
            auto d = sized(header->width, header->height, bytes_per_pixel(layout));
            if (d) d->rgb8 = layout == Layout::Rgb8 || layout == Layout::Rgba8;
            return d;
        }
        if (head->size() < want || !pnm_header_cut(*head)) return fail(std::move(header.error()));
    }
}

// Every other kind keeps its size within its first bytes.
constexpr std::size_t kHeaderPrefix = 1u << 20;

Result<Dimensions> prefix_kind_dimensions(std::string_view b, ImageKind kind) {
    const unsigned char* p = byte_data(b);
    switch (kind) {
        case ImageKind::Gif:
            if (b.size() < 10) return fail("Format error decoding Gif: truncated header");
            return sized(read_le16(p + 6), read_le16(p + 8), 4);
        case ImageKind::WebP: return webp_dimensions(b);
        case ImageKind::Bmp: {
            auto rle = read_bmp_rle_header(b);
            if (!rle) return fail(std::move(rle.error()));
            if (*rle) return sized((*rle)->width, (*rle)->height, 3);
            return stb_dimensions(b, kind);
        }
        case ImageKind::Tga: return stb_dimensions(b, kind);
        case ImageKind::Hdr: {
            auto header = read_radiance_header(b);
            if (!header) return fail(std::move(header.error()));
            return sized(header->width, header->height, 12);
        }
        case ImageKind::Farbfeld:
            if (b.size() < 16) return fail("Format error decoding Farbfeld: truncated header");
            return sized(read_be32(p + 8), read_be32(p + 12), 8);
        case ImageKind::Qoi:
            if (b.size() < 14) return fail("Format error decoding Qoi: truncated header");
            return sized(read_be32(p + 4), read_be32(p + 8), 4);
        case ImageKind::Dds:
            if (b.size() < 20) return fail("Format error decoding Dds: truncated header");
            return sized(read_le32(p + 16), read_le32(p + 12), 4);
        case ImageKind::OpenExr: return openexr_dimensions(b);
        default: break;
    }
    return fail(fmt::format("The image format {} is not supported", display_name(kind)));
}

// What these decode to: GIF, WebP, QOI and DDS to 8-bit RGB or RGBA, the rest to grey, 16-bit or
// float layouts as their files hold them (or as the bitmap reader keeps their channels).
Result<Dimensions> prefix_dimensions(std::string_view b, ImageKind kind) {
    auto d = prefix_kind_dimensions(b, kind);
    if (d) d->rgb8 = kind == ImageKind::Gif || kind == ImageKind::WebP || kind == ImageKind::Qoi || kind == ImageKind::Dds;
    return d;
}

}  // namespace

Result<Dimensions> read_dimensions(const ByteSource& source, ImageKind kind) {
    switch (kind) {
        case ImageKind::Png: return png_dimensions(source);
        case ImageKind::Jpeg: return jpeg_dimensions(source);
        case ImageKind::Tiff: return tiff_dimensions(source);
        case ImageKind::Pnm: return pnm_dimensions(source);
        case ImageKind::Ico: {
            auto entry = ico_largest(source);
            if (!entry) return fail(entry.error());
            return ico_entry_dimensions(source, *entry);
        }
        default: break;
    }
    const auto head = source.read(0, kHeaderPrefix);
    if (!head) return fail(head.error());
    return prefix_dimensions(*head, kind);
}

Result<Dimensions> read_dimensions(std::string_view bytes, ImageKind kind) {
    const MemoryBytes source(bytes);
    if (kind == ImageKind::Png || kind == ImageKind::Jpeg || kind == ImageKind::Tiff || kind == ImageKind::Pnm ||
        kind == ImageKind::Ico) {
        return read_dimensions(source, kind);
    }
    // A file in memory is read whole, as its decoder reads it.
    return prefix_dimensions(bytes, kind);
}

namespace {

Result<Image> decode_kind(std::string_view bytes, ImageKind kind) {
    switch (kind) {
        case ImageKind::Png: return decode_png(bytes);
        case ImageKind::Jpeg: return decode_jpeg(bytes);
        case ImageKind::Gif: return decode_gif(bytes);
        case ImageKind::WebP: return decode_webp(bytes);
        case ImageKind::Tiff: return decode_tiff(bytes);
        case ImageKind::Farbfeld: return decode_farbfeld(bytes);
        case ImageKind::Qoi: return decode_qoi(bytes);
        case ImageKind::Ico: return decode_ico(bytes);
        case ImageKind::Pnm: return decode_pnm(bytes);
        case ImageKind::Dds: return decode_dds(bytes);
        case ImageKind::OpenExr: return decode_openexr(bytes);
        // The library's reader of Radiance files loops for ever at the end of a cut one.
        case ImageKind::Hdr: return decode_radiance(bytes);
        case ImageKind::Bmp: {
            auto rle = read_bmp_rle_header(bytes);
            if (!rle) return fail(std::move(rle.error()));
            if (*rle) return decode_bmp_rle(bytes, **rle);
            return decode_stb(bytes, kind);
        }
        default: return decode_stb(bytes, kind);
    }
}

}  // namespace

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
        {Pnm, "pbm", Layout::Grey8},
        {Pnm, "pgm", Layout::Grey8},
        {Pnm, "ppm", Layout::Rgb8},
        {Pnm, "ppm 16-bit", Layout::Rgb16},
        {Pnm, "pam grey+alpha", Layout::GreyA8},
        {Tiff, "grey", Layout::Grey8},
        {Tiff, "rgba 16-bit planar", Layout::Rgba16},
        {Tiff, "palette (RGBA reader)", Layout::Rgba8},
        {Tga, "rgb", Layout::Rgb8},
        {Dds, "uncompressed", Layout::Rgba8},
        {Dds, "bc1", Layout::Rgba8},
        {Bmp, "rgb", Layout::Rgb8},
        {Bmp, "rle8", Layout::Rgb8},
        {Bmp, "rle4", Layout::Rgb8},
        {Ico, "png entry", Layout::Rgba8},
        {Ico, "bmp entry with mask", Layout::Rgba8},
        {Hdr, "rgbe", Layout::Rgb32F},
        {Hdr, "rgbe run-length", Layout::Rgb32F},
        {OpenExr, "rgb", Layout::Rgb32F},
        {OpenExr, "rgba", Layout::Rgba32F},
        {Farbfeld, "rgba 16-bit", Layout::Rgba16},
        {Qoi, "rgb", Layout::Rgb8},
        {Qoi, "rgba", Layout::Rgba8},
    };
    return kForms;
}

Result<Image> decode_image(std::string_view bytes, ImageKind kind) {
    if (kind == ImageKind::Avif || kind == ImageKind::Pcx) {
        return fail(fmt::format("The image format {} is not supported", display_name(kind)));
    }
    auto dims = read_dimensions(bytes, kind);
    if (!dims) return fail(std::move(dims.error()));
    if (auto ok = within_budget(*dims); !ok) return fail(std::move(ok.error()));
    try {
        return decode_kind(bytes, kind);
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
    std::thread decoder;
    try {
        decoder = std::thread([&, deadline = image_job_deadline()] {
            const ImageJobDeadline job(deadline);  // the decoding stops with the job that waits for it
            rows->run(image);
        });
    } catch (const std::system_error&) {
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
    std::string failure;
    auto answer = ycc({decoder->width(), decoder->height(), [&](const YccPlanes& planes) {
                           auto filled = decoder->fill(planes);
                           if (!filled) failure = std::move(filled.error());
                           return bool(filled);
                       }});
    if (!failure.empty()) return decode_failed(failure);
    return answer;
}

}  // namespace corvexa::images
