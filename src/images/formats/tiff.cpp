// TIFF through libtiff. The library is opened with deferred loading of the strip and tile tables
// and a cap on any one allocation, so that reading a header costs what the header itself holds: a
// table of strips is read only when the pixels are, and refused before that when it would be larger
// than the image it points into.

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <tiffio.h>

#include "images/formats/formats.h"
#include "images/jobs.h"

namespace corvexa::images {

namespace {

bool tiff_signature(std::string_view head) {
    return head.starts_with(std::string_view("MM\x00\x2a", 4)) || head.starts_with(std::string_view("II\x2a\x00", 4));
}

// The bytes libtiff reads, through a source, with the sum of what it read held to `bound`.
struct TiffSource {
    const ByteSource& bytes;
    std::uint64_t bound;
    toff_t offset = 0;
    std::uint64_t read = 0;
    bool past_bound = false;
    // Whether the library asked for bytes past the file's end: a tag's values or a strip that the
    // file was cut inside (the library goes on without a tag it could not read).
    bool past_end = false;
    std::string buffer;
    std::string error;
};

tsize_t tiff_read(thandle_t h, tdata_t out, tsize_t n) {
    auto* s = static_cast<TiffSource*>(h);
    if (n <= 0 || image_job_stopped()) return 0;
    if (std::uint64_t(n) > s->bound - std::min(s->bound, s->read)) {
        s->past_bound = true;
        return -1;
    }
    const auto got = s->bytes.view(s->offset, std::size_t(n), s->buffer);
    if (!got) return -1;
    if (!got->empty()) std::memcpy(out, got->data(), got->size());
    if (got->size() < std::size_t(n)) s->past_end = true;
    s->offset += got->size();
    s->read += got->size();
    return tsize_t(got->size());
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<TiffSource*>(h);
    if (whence == SEEK_SET) s->offset = off;
    else if (whence == SEEK_CUR) s->offset += off;
    else s->offset = s->bytes.size() + off;
    return s->offset;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->bytes.size(); }
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

int tiff_error(TIFF*, void* user, const char*, const char* format, va_list args) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<TiffSource*>(user)->error = text;
    return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A file open in libtiff, reading no more than `bound` bytes in all and allocating no more than
// `most_allocation` at once.
struct TiffHandle {
    TiffSource source;
    TIFF* tiff = nullptr;
    TiffHandle(const ByteSource& bytes, std::uint64_t bound, std::uint64_t most_allocation)
        : source{bytes, bound, 0, 0, false, false, {}, {}} {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(most_allocation));
        TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &source);
        TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, &source);
        // "m": no memory mapping; "O": the strip and tile tables read when and as far as they are needed.
        tiff = TIFFClientOpenExt("image", "rmO", &source, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                 tiff_map, tiff_unmap, options);
        TIFFOpenOptionsFree(options);
    }
    ~TiffHandle() {
        if (tiff) TIFFClose(tiff);
    }
    TiffHandle(const TiffHandle&) = delete;
    TiffHandle& operator=(const TiffHandle&) = delete;
    std::string error() const {
        if (source.past_bound) return header_past_bound_text(ImageKind::Tiff, source.bound);
        return fmt::format("Format error decoding Tiff: {}", source.error.empty() ? "invalid file" : source.error);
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

// The strips or tiles the image's rows and columns need, as libtiff counts them from the tags; a
// table beyond what a picture of this size could use is refused before it is read: each entry
// takes 16 bytes of memory (an offset and a count), which no pixel pays for.
Result<void> tiff_tables_fit(TIFF* tiff, std::uint64_t image_bytes) {
    std::uint16_t samples = 1, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
    const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? std::max<std::uint16_t>(samples, 1) : 1;
    const std::uint64_t entries = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const std::uint64_t most = TIFFIsTiled(tiff) ? std::uint64_t(w) * h * planes : std::uint64_t(h) * planes;
    const auto* what = TIFFIsTiled(tiff) ? "tiles" : "strips";
    if (entries > most) return fail(fmt::format("Format error decoding Tiff: {} {} for an image of {}x{} pixels", entries, what, w, h));
    if (entries * 16 > image_bytes + (1u << 20)) {
        return fail(fmt::format("Format error decoding Tiff: {} {} for an image of {}x{} pixels: their table takes {} MiB, more "
                                "than an image of this size can use",
                                entries, what, w, h, (entries * 16 + (1u << 20) - 1) >> 20));
    }
    return {};
}

// What libtiff's buffer of one block's stored bytes takes: it grows the buffer as it reads them (to
// 1 MiB, then 11, then 111, then the rest), so that a byte count past the file's end costs no more
// than the file, and its last growth holds the buffer before it beside the one after it wherever
// the allocator copies them.
std::uint64_t stored_block_buffer(std::uint64_t stored) {
    std::uint64_t before = 0;
    for (std::uint64_t step = 1u << 20, read = step; read < stored && step < (1000u << 20); step *= 10, read += step) {
        before = read;
    }
    return stored + before;
}

// The most stored bytes of any one strip or tile, which libtiff reads whole into a buffer of its own
// before it decodes the block's first row (one deflate strip of a whole image is read whole before its
// first row comes out), and no more than the file holds, with what reading them takes
// (`stored_block_buffer`). A table of more than a million blocks, whose walk would read megabytes of
// it, or one that could not be read whole within the reader's bound, is counted at the file's size
// instead.
std::uint64_t largest_stored_block(TIFF* tiff, std::uint64_t file_bytes) {
    constexpr std::uint32_t kMostWalked = 1u << 20;
    const std::uint32_t blocks = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    if (blocks > kMostWalked) return stored_block_buffer(file_bytes);
    std::uint64_t largest = 0;
    for (std::uint32_t block = 0; block < blocks && largest < file_bytes; ++block) {
        largest = std::max(largest, TIFFGetStrileByteCount(tiff, block));
    }
    if (static_cast<const TiffSource*>(TIFFClientdata(tiff))->past_bound) return stored_block_buffer(file_bytes);
    return stored_block_buffer(std::min(largest, file_bytes));
}

// What the decoding makes beside the image: a tile's decoded samples (for libtiff's RGBA reader,
// which reads strips whole, a strip's; one a plane where it reads every plane of a block at once),
// and the library's copy of the largest block's stored bytes; reading strips a row at a time, the
// copy alone. A tile larger than the image it tiles by more than a MiB is refused before anything is
// made of it, as an oversized table is: its padding would take memory no pixel needs.
Result<std::uint64_t> tiff_working_bytes(TIFF* tiff, bool native, std::uint64_t file_bytes) {
    std::uint16_t samples = 1, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? std::max<std::uint16_t>(samples, 1) : 1;
    if (TIFFIsTiled(tiff)) {
        std::uint32_t w = 0, h = 0, tw = 0, th = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &th);
        const std::uint64_t tile = TIFFTileSize64(tiff);
        const std::uint64_t plane = TIFFScanlineSize64(tiff) * h;
        if (tile > plane + (1u << 20)) {
            return fail(fmt::format("Format error decoding Tiff: tiles of {}x{} pixels for an image of {}x{} pixels: one "
                                    "takes {} MiB, more than an image of this size can use",
                                    tw, th, w, h, (tile + (1u << 20) - 1) >> 20));
        }
        return tile * (native ? 1 : planes) + largest_stored_block(tiff, file_bytes);
    }
    const std::uint64_t stored = largest_stored_block(tiff, file_bytes);
    if (native) return stored;
    return TIFFStripSize64(tiff) * planes + stored;
}

// From the first directory, at the offset the header names (often after the pixels): libtiff reads
// the header and the directory alone, no more than `bound` bytes of them.
Result<Dimensions> tiff_size(const ByteSource& source, std::size_t bound) {
    TiffHandle handle(source, bound, bound);
    if (!handle.tiff) return fail(handle.error());
    std::uint32_t w = 0, h = 0;
    TIFFGetField(handle.tiff, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(handle.tiff, TIFFTAG_IMAGELENGTH, &h);
    const auto native = tiff_native(handle.tiff);
    const int bpp = native ? bytes_per_pixel(native->layout) : 4;
    if (auto fit = tiff_tables_fit(handle.tiff, std::uint64_t(w) * h * std::uint64_t(bpp)); !fit) return fail(fit.error());
    const auto working = tiff_working_bytes(handle.tiff, native.has_value(), source.size());
    if (!working) return fail(working.error());
    if (native && swaps_sides(native->orientation)) std::swap(w, h);
    auto dims = sized(w, h, bpp, !native || native->layout == Layout::Rgb8 || native->layout == Layout::Rgba8);
    if (dims) dims->working_bytes = *working;
    return dims;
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

Result<Image> decode_tiff(std::string_view bytes, const Dimensions& dims) {
    const MemoryBytes source(bytes);
    // The pixels are read whole, but no one allocation of the library's (a strip, a tile, a table)
    // may take more than the image it makes, and a little more.
    const std::uint64_t image_bytes = std::uint64_t(dims.width) * dims.height * std::uint64_t(dims.bytes_per_pixel);
    TiffHandle handle(source, UINT64_MAX, image_bytes + kHeaderReadBound);
    if (!handle.tiff) return fail(handle.error());
    std::uint32_t w = 0, h = 0;
    TIFFGetField(handle.tiff, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(handle.tiff, TIFFTAG_IMAGELENGTH, &h);
    const auto native = tiff_native(handle.tiff);
    const bool swap = native && swaps_sides(native->orientation);
    if ((swap ? h : w) != dims.width || (swap ? w : h) != dims.height) {
        return fail(not_the_sized_image_text(ImageKind::Tiff, swap ? h : w, swap ? w : h, dims));
    }
    if (auto fit = tiff_tables_fit(handle.tiff, image_bytes); !fit) return fail(fit.error());
    if (auto working = tiff_working_bytes(handle.tiff, native.has_value(), bytes.size()); !working) {
        return fail(working.error());
    }
    const auto ends_inside = [] { return fail(std::string("Format error decoding Tiff: the file ends inside its data")); };
    if (handle.source.past_end) return ends_inside();
    if (native) {
        auto image = make_image(w, h, native->layout);
        if (!image) return fail("Format error decoding Tiff: image exceeds the decoding limit");
        if (auto read = read_tiff_samples(handle, *native, *image); !read) return fail(std::move(read.error()));
        if (handle.source.past_end) return ends_inside();
        return oriented(std::move(*image), native->orientation);
    }
    auto image = make_image(w, h, Layout::Rgba8);
    if (!image) return fail("Format error decoding Tiff: image exceeds the decoding limit");
    // Stopping at the first strip that fails to read: the reader would otherwise go on and leave the
    // rows of a cut file blank.
    if (!TIFFReadRGBAImageOriented(handle.tiff, w, h, reinterpret_cast<std::uint32_t*>(image->samples.data()),
                                   ORIENTATION_TOPLEFT, 1)) {
        return fail(handle.error());
    }
    if (handle.source.past_end) return ends_inside();
    return std::move(*image);  // ABGR words in memory are R, G, B, A bytes on little-endian machines
}

}  // namespace

ImageFormat tiff_format() { return {ImageKind::Tiff, tiff_signature, tiff_size, decode_tiff}; }

}  // namespace corvexa::images
