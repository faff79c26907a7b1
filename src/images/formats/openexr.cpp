#include "images/formats/openexr.h"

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

#include "images/byte_order.h"
#include "images/formats/formats.h"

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

// The data window from the header's attributes (name, type, size and value each), up to the null
// byte that ends them; none while the attributes go past `b` (the rest of the header is not read
// yet). The library reads the same header, so a header that says its window twice is refused rather
// than read one way here and another there; tiles whose buffer alone would pass the budget are
// refused too.
std::optional<Result<Dimensions>> openexr_window(std::string_view b) {
    std::optional<Dimensions> window;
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
        if (name == "tiles" && size >= 8 &&
            !fits_budget(read_le32(byte_data(b) + value), read_le32(byte_data(b) + value + 4), 16)) {
            return fail(failure("tiles exceed the decoding limit of 512 MiB"));
        }
        i = value + size;
    }
    if (window) return Result<Dimensions>(*window);
    return fail(failure("no data window"));
}

// The attributes, however long they are, up to the bound: a header that goes past it is not read
// (the library would hold all of it in memory).
Result<Dimensions> openexr_size(const ByteSource& source, std::size_t bound) {
    return read_growing_header(source, bound, ImageKind::OpenExr,
                               [](std::string_view head, bool whole) -> std::optional<Result<Dimensions>> {
                                   auto window = openexr_window(head);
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

// Colour channels, each read into its place as float whatever the file stores.
Result<Image> read_colour(Imf::InputFile& file, bool alpha) {
    const Imf::Header& header = file.header();
    for (const char* name : {"R", "G", "B", "A"}) {
        const Imf::Channel* channel = header.channels().findChannel(name);
        if (channel && (channel->xSampling != 1 || channel->ySampling != 1)) {
            return fail(failure("subsampled colour channels are not supported"));
        }
    }
    auto image = blank_for(header.dataWindow(), alpha);
    if (!image) return image;
    const int n = alpha ? 4 : 3;
    const std::size_t x_stride = sizeof(float) * std::size_t(n);
    const std::size_t y_stride = x_stride * image->width;
    Imf::FrameBuffer frame;
    static constexpr const char* kNames[] = {"R", "G", "B", "A"};
    for (int c = 0; c < n; ++c) {
        frame.insert(kNames[c], Imf::Slice::Make(Imf::FLOAT, image->samples.data() + sizeof(float) * std::size_t(c),
                                                 header.dataWindow(), x_stride, y_stride, 1, 1, c == 3 ? 1.0 : 0.0));
    }
    file.setFrameBuffer(frame);
    file.readPixels(header.dataWindow().min.y, header.dataWindow().max.y);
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

}  // namespace

Result<Image> decode_openexr(std::string_view bytes, const Dimensions& dims) {
    try {
        MemoryStream stream(bytes);
        Imf::InputFile file(stream, 0);
        const Imath::Box2i& window = file.header().dataWindow();
        const std::int64_t w = std::int64_t(window.max.x) - window.min.x + 1;
        const std::int64_t h = std::int64_t(window.max.y) - window.min.y + 1;
        if (w != dims.width || h != dims.height) {
            return fail(not_the_sized_image_text(ImageKind::OpenExr, std::uint64_t(std::max<std::int64_t>(w, 0)),
                                                 std::uint64_t(std::max<std::int64_t>(h, 0)), dims));
        }
        const Imf::ChannelList& list = file.header().channels();
        const bool colour = list.findChannel("R") || list.findChannel("G") || list.findChannel("B");
        const bool alpha = list.findChannel("A") != nullptr;
        if (colour) return read_colour(file, alpha);
        if (!list.findChannel("Y")) return fail(failure("the file has no colour or luminance channels"));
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
