#include "images/formats/openexr.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfRgbaFile.h>
#include <ImfTiledInputFile.h>

#include "images/byte_order.h"
#include "images/formats/formats.h"
#include "images/jobs.h"

namespace corvexa::images {

namespace {

// The file's bytes as the library's input stream: reads past the end fail, nothing is opened.
class MemoryStream final : public Imf::IStream {
public:
    explicit MemoryStream(std::string_view bytes) : Imf::IStream("image"), bytes_(bytes) {}

    bool read(char c[], int n) override {
        if (n < 0 || position_ > bytes_.size() || std::size_t(n) > bytes_.size() - position_) {
            throw Iex::InputExc("unexpected end of file");
        }
        std::memcpy(c, bytes_.data() + position_, std::size_t(n));
        position_ += std::size_t(n);
        return position_ < bytes_.size();
    }
    std::uint64_t tellg() override { return position_; }
    void seekg(std::uint64_t position) override { position_ = position; }

private:
    std::string_view bytes_;
    std::uint64_t position_ = 0;
};

std::string failure(std::string_view text) { return fmt::format("Format error decoding OpenExr: {}", text); }

bool openexr_signature(std::string_view head) { return head.starts_with(std::string_view("\x76\x2f\x31\x01", 4)); }

// Whether the file is one tiled part (its version's flags), which the tiled interface reads.
bool single_part_tiled(std::string_view bytes) {
    constexpr std::uint32_t kSinglePartTiled = 0x200, kMultiPart = 0x1000;
    const std::uint32_t version = bytes.size() >= 8 ? read_le32(byte_data(bytes) + 4) : 0;
    return (version & kSinglePartTiled) && !(version & kMultiPart);
}

// What the library makes beside the image reading a tiled file, from the header's tile description,
// compression and channels: the tile's stored bytes (no more than the file holds) read into a buffer
// of its own, the decompressor's own buffers of the tile's size (two for most methods, three where
// its output buffer is half as large again or it works in wider samples; none for a file stored as it
// is), and the table of every tile's offset (8 bytes a tile, each level of a mipmap or ripmap's tiles
// too). A file read through the library's scanline interface (luminance, or a tiled part of a
// multi-part file) keeps a row of tiles besides, in the frame buffer's type (up to four channels of 4
// bytes).
struct ExrTiles {
    std::uint32_t width = 0, height = 0;
    int levels = 0;  // 0 one level, 1 mipmap, 2 ripmap
};
struct ExrChannels {
    std::uint64_t bytes_per_pixel = 0;  // as the file stores them
    bool colour = false;
};
std::uint64_t exr_tiled_working_bytes(const Dimensions& window, const ExrTiles& tiles, int compression,
                                      const ExrChannels& channels, bool read_as_scanlines, std::uint64_t file_bytes) {
    const std::uint64_t tile = std::uint64_t(tiles.width) * tiles.height * channels.bytes_per_pixel;
    constexpr int kNone = 0, kZips = 2, kZip = 3, kPiz = 4, kPxr24 = 5;
    const bool two = compression == kZips || compression == kZip || compression == kPiz || compression == kPxr24;
    const std::uint64_t buffers = compression == kNone ? 0 : two ? 2 : 3;
    const auto up = [](std::uint64_t n, std::uint64_t by) { return by == 0 ? 0 : (n + by - 1) / by; };
    const std::uint64_t level_tiles = up(window.width, tiles.width) * up(window.height, tiles.height);
    const std::uint64_t offsets = 8 * level_tiles * (tiles.levels == 0 ? 1 : tiles.levels == 1 ? 2 : 4);
    const std::uint64_t row = read_as_scanlines ? std::uint64_t(window.width) * tiles.height * 16 : 0;
    return std::min(tile, file_bytes) + tile * buffers + offsets + row;
}

// The bytes each pixel of the channel list takes as the file stores it (uint and float 4, half 2), and
// whether it holds a colour channel; none where the list goes past its value.
std::optional<ExrChannels> exr_channels(std::string_view list) {
    ExrChannels channels;
    for (std::size_t i = 0; i < list.size() && list[i] != '\0';) {
        const std::size_t name_end = list.find('\0', i);
        if (name_end == std::string_view::npos || name_end + 17 > list.size()) return std::nullopt;
        const std::string_view name = list.substr(i, name_end - i);
        channels.colour = channels.colour || name == "R" || name == "G" || name == "B";
        channels.bytes_per_pixel += read_le32(byte_data(list) + name_end + 1) == 1 ? 2 : 4;
        i = name_end + 17;  // type, linear flag and three reserved bytes, x and y sampling
    }
    return channels;
}

// The data window from the header's attributes (name, type, size and value each), up to the null
// byte that ends them; none while the attributes go past `b` (the rest of the header is not read
// yet). The library reads the same header, so a header that says its window twice is refused rather
// than read one way here and another there; tiles whose buffer alone would pass the budget are
// refused too, and a tiled file's window carries what the library makes beside it.
std::optional<Result<Dimensions>> openexr_window(std::string_view b, std::uint64_t file_bytes) {
    std::optional<Dimensions> window;
    std::optional<ExrTiles> tiles;
    ExrChannels channels;
    int compression = 0;
    std::size_t i = 8;
    for (;;) {
        if (i >= b.size()) return std::nullopt;
        if (b[i] == '\0') break;
        const std::size_t name_end = b.find('\0', i);
        if (name_end == std::string_view::npos) return std::nullopt;
        const std::size_t type_end = b.find('\0', name_end + 1);
        if (type_end == std::string_view::npos || type_end + 5 > b.size()) return std::nullopt;
        const std::uint32_t size = read_le32(byte_data(b) + type_end + 1);
        const std::size_t value = type_end + 5;
        if (size > b.size() - value) return std::nullopt;
        const std::string_view name = b.substr(i, name_end - i);
        if (name == "dataWindow") {
            if (window) return fail(failure("the data window is given twice"));
            if (size != 16) return fail(failure("no data window"));
            const auto* v = byte_data(b) + value;
            const std::int64_t x0 = std::int32_t(read_le32(v)), y0 = std::int32_t(read_le32(v + 4));
            const std::int64_t x1 = std::int32_t(read_le32(v + 8)), y1 = std::int32_t(read_le32(v + 12));
            if (x1 < x0 || y1 < y0) return fail(failure("no data window"));
            auto d = sized(std::uint64_t(x1 - x0 + 1), std::uint64_t(y1 - y0 + 1), 16);
            if (!d) return std::optional(d);
            window = *d;
        }
        if (name == "tiles" && size >= 8) {
            const std::uint32_t tw = read_le32(byte_data(b) + value), th = read_le32(byte_data(b) + value + 4);
            if (!fits_budget(tw, th, 16)) return fail(failure("tiles exceed the decoding limit of 512 MiB"));
            tiles = ExrTiles{tw, th, size > 8 ? b[value + 8] & 0x0f : 0};
        }
        if (name == "compression" && size >= 1) compression = std::uint8_t(b[value]);
        if (name == "channels") {
            if (const auto listed = exr_channels(b.substr(value, size))) channels = *listed;
        }
        i = value + size;
    }
    if (!window) return fail(failure("no data window"));
    if (tiles) {
        const bool read_as_scanlines = !channels.colour || !single_part_tiled(b);
        window->working_bytes = exr_tiled_working_bytes(*window, *tiles, compression, channels, read_as_scanlines, file_bytes);
    }
    return Result<Dimensions>(*window);
}

// The attributes, however long they are, up to the bound: a header that goes past it is not read
// (the library would hold all of it in memory).
Result<Dimensions> openexr_size(const ByteSource& source, std::size_t bound) {
    return read_growing_header(source, bound, ImageKind::OpenExr,
                               [&](std::string_view head, bool whole) -> std::optional<Result<Dimensions>> {
                                   auto window = openexr_window(head, source.size());
                                   if (!window && whole) return fail(failure("no data window"));
                                   return window;
                               });
}

// The data window's size, refused when the samples would pass the budget.
Result<Image> blank_for(const Imath::Box2i& window, bool alpha) {
    const std::int64_t w = std::int64_t(window.max.x) - window.min.x + 1;
    const std::int64_t h = std::int64_t(window.max.y) - window.min.y + 1;
    if (w <= 0 || h <= 0) return fail(failure("no data window"));
    const Layout layout = alpha ? Layout::Rgba32F : Layout::Rgb32F;
    if (!fits_budget(std::uint64_t(w), std::uint64_t(h), bytes_per_pixel(layout))) {
        return fail(failure("image exceeds the decoding limit of 512 MiB"));
    }
    return make_image(std::uint64_t(w), std::uint64_t(h), layout);
}

// The image of the header's data window, for its colour channels: none are subsampled.
Result<Image> blank_for_colour(const Imf::Header& header, bool alpha) {
    for (const char* name : {"R", "G", "B", "A"}) {
        const Imf::Channel* channel = header.channels().findChannel(name);
        if (channel && (channel->xSampling != 1 || channel->ySampling != 1)) {
            return fail(failure("subsampled colour channels are not supported"));
        }
    }
    return blank_for(header.dataWindow(), alpha);
}

// The colour channels' places in `image`, each read as float whatever the file stores.
Imf::FrameBuffer colour_frame(const Imf::Header& header, Image& image, bool alpha) {
    const int n = alpha ? 4 : 3;
    const std::size_t x_stride = sizeof(float) * std::size_t(n);
    const std::size_t y_stride = x_stride * image.width;
    Imf::FrameBuffer frame;
    static constexpr const char* kNames[] = {"R", "G", "B", "A"};
    for (int c = 0; c < n; ++c) {
        frame.insert(kNames[c], Imf::Slice::Make(Imf::FLOAT, image.samples.data() + sizeof(float) * std::size_t(c),
                                                 header.dataWindow(), x_stride, y_stride, 1, 1, c == 3 ? 1.0 : 0.0));
    }
    return frame;
}

// Colour channels of a file of scanlines.
Result<Image> read_colour(Imf::InputFile& file, bool alpha) {
    auto image = blank_for_colour(file.header(), alpha);
    if (!image) return image;
    file.setFrameBuffer(colour_frame(file.header(), *image, alpha));
    file.readPixels(file.header().dataWindow().min.y, file.header().dataWindow().max.y);
    return image;
}

// Colour channels of a tiled file, its first level's tiles read straight into their places a row of
// tiles at a time (the scanline interface would keep a whole row of tiles as floats beside the image).
Result<Image> read_colour_tiles(Imf::TiledInputFile& file, bool alpha) {
    auto image = blank_for_colour(file.header(), alpha);
    if (!image) return image;
    file.setFrameBuffer(colour_frame(file.header(), *image, alpha));
    for (int row = 0; row < file.numYTiles(0); ++row) {
        if (image_job_stopped()) return fail(failure("stopped"));
        file.readTiles(0, file.numXTiles(0) - 1, row, row, 0, 0);
    }
    return image;
}

// Luminance with or without chroma: the library's RGBA interface turns it into half-float RGB.
Result<Image> read_luminance(Imf::RgbaInputFile& file) {
    const bool alpha = (file.channels() & Imf::WRITE_A) != 0;
    const Imath::Box2i window = file.dataWindow();
    auto image = blank_for(window, alpha);
    if (!image) return image;
    std::vector<Imf::Rgba> row(image->width);
    const int n = alpha ? 4 : 3;
    for (std::uint32_t y = 0; y < image->height; ++y) {
        const int line = window.min.y + int(y);
        // One line at a time: with no row stride, the library's pixel (x, line) lands in row[x - min.x].
        // The base is computed on integers, as the library's own slice helper does, since it may lie
        // far outside the row.
        const auto base = reinterpret_cast<std::uintptr_t>(row.data()) -
                          std::uintptr_t(std::intptr_t(window.min.x)) * sizeof(Imf::Rgba);
        file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(base), 1, 0);
        file.readPixels(line);
        auto* out = reinterpret_cast<float*>(image->samples.data()) + std::size_t(y) * image->width * n;
        for (std::uint32_t x = 0; x < image->width; ++x) {
            out[x * n] = row[x].r, out[x * n + 1] = row[x].g, out[x * n + 2] = row[x].b;
            if (alpha) out[x * n + 3] = row[x].a;
        }
    }
    return image;
}

// The library's data window, refused where it is not the one the header reader sized.
Result<void> same_window(const Imath::Box2i& window, const Dimensions& dims) {
    const std::int64_t w = std::int64_t(window.max.x) - window.min.x + 1;
    const std::int64_t h = std::int64_t(window.max.y) - window.min.y + 1;
    if (w == dims.width && h == dims.height) return {};
    return fail(not_the_sized_image_text(ImageKind::OpenExr, std::uint64_t(std::max<std::int64_t>(w, 0)),
                                         std::uint64_t(std::max<std::int64_t>(h, 0)), dims));
}

}  // namespace

Result<Image> decode_openexr(std::string_view bytes, const Dimensions& dims) {
    try {
        MemoryStream stream(bytes);
        if (single_part_tiled(bytes)) {
            Imf::TiledInputFile tiled(stream, 0);
            const Imf::ChannelList& list = tiled.header().channels();
            if (list.findChannel("R") || list.findChannel("G") || list.findChannel("B")) {
                if (auto sized = same_window(tiled.header().dataWindow(), dims); !sized) return fail(std::move(sized.error()));
                return read_colour_tiles(tiled, list.findChannel("A") != nullptr);
            }
        }
        stream.seekg(0);
        {
            // Closed before luminance is read through an interface of its own, which keeps buffers of its own.
            Imf::InputFile file(stream, 0);
            if (auto sized = same_window(file.header().dataWindow(), dims); !sized) return fail(std::move(sized.error()));
            const Imf::ChannelList& list = file.header().channels();
            const bool colour = list.findChannel("R") || list.findChannel("G") || list.findChannel("B");
            if (colour) return read_colour(file, list.findChannel("A") != nullptr);
            if (!list.findChannel("Y")) return fail(failure("the file has no colour or luminance channels"));
        }
        MemoryStream again(bytes);
        Imf::RgbaInputFile luminance(again, 0);
        return read_luminance(luminance);
    } catch (const std::exception& error) {
        return fail(failure(error.what()));
    } catch (...) {
        return fail(failure("unknown library failure"));
    }
}

Result<Image> decode_openexr(std::string_view bytes) {
    const MemoryBytes source(bytes);
    auto dims = openexr_size(source, kHeaderReadBound);
    if (!dims) return fail(std::move(dims.error()));
    return decode_openexr(bytes, *dims);
}

ImageFormat openexr_format() {
    return {ImageKind::OpenExr, openexr_signature, openexr_size,
            static_cast<Result<Image> (*)(std::string_view, const Dimensions&)>(decode_openexr)};
}

}  // namespace corvexa::images
