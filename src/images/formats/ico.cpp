// ICO: the largest entry of the directory, stored as PNG data or as a bitmap with its mask.

#include <cstring>

#include <fmt/format.h>

#include "images/byte_order.h"
#include "images/formats/bmp.h"
#include "images/formats/formats.h"
#include "images/formats/png.h"

namespace corvexa::images {

namespace {

// The length is given because the text starts with a zero byte: without it the view would be
// empty, and every file would match.
bool ico_signature(std::string_view head) { return head.starts_with(std::string_view("\x00\x00\x01\x00", 4)); }

// The sides are as the directory lists them, from 1 to 256, and the offset counts from the start
// of the file. The order of the fields matters, as ico_largest fills them by position.
struct IcoEntry {
    std::uint32_t width, height, offset, size, bits;
};

// Both the sizing and the decoding pick their entry here, so they settle on the same one for the
// same file.
Result<IcoEntry> ico_largest(const ByteSource& source) {
    auto head = source.read(0, 6);
    if (!head) return fail(fmt::format("Format error decoding Ico: {}", head.error()));
    if (head->size() < 6) return fail("Format error decoding Ico: truncated header");
    const std::size_t count = read_le16(byte_data(*head) + 4);
    // Declared outside the call because the view that comes back may point into it, and the
    // entries are read from that view below.
    std::string buffer;
    auto directory = source.view(0, 6 + count * 16, buffer);
    if (!directory) return fail(fmt::format("Format error decoding Ico: {}", directory.error()));
    const std::string_view bytes = *directory;
    const unsigned char* p = byte_data(bytes);
    if (count == 0 || bytes.size() < 6 + count * 16) return fail("Format error decoding Ico: truncated directory");
    IcoEntry best{};
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* e = p + 6 + i * 16;
        // A side stored as 0 means 256. The offset at byte 12 is read before the size at byte 8,
        // to follow the order of the fields in IcoEntry.
        IcoEntry entry{e[0] ? e[0] : 256u, e[1] ? e[1] : 256u, read_le32(e + 12), read_le32(e + 8), read_le16(e + 6)};
        // The largest area wins, and between equal sides the greater bit depth: 32x32 at 32 bits
        // replaces 32x32 at 8. On a full tie, or for equal areas of different shape such as 16x64
        // and 32x32, the earlier entry stays.
        if (std::uint64_t(entry.width) * entry.height > std::uint64_t(best.width) * best.height ||
            (entry.width == best.width && entry.height == best.height && entry.bits > best.bits)) {
            best = entry;
        }
    }
    // Added in 64 bits, as a 32-bit sum could wrap round to a small number and pass. Only the
    // chosen entry is checked, and decode_ico relies on this when it cuts the entry out of the
    // file.
    if (std::uint64_t(best.offset) + best.size > source.size()) return fail("Format error decoding Ico: entry outside the file");
    return best;
}

// The bytes of one entry, as a source of their own.
class EntryBytes final : public ByteSource {
public:
    // Keeps a reference to the file, which must outlive this object.
    EntryBytes(const ByteSource& file, const IcoEntry& entry) : m_file(file), m_offset(entry.offset), m_size(entry.size) {}
    [[nodiscard]] std::uint64_t size() const override { return m_size; }
    [[nodiscard]] Result<std::string_view> view(std::uint64_t offset, std::size_t count,
                                                std::string& buffer) const override {
        // Also keeps the subtraction below from wrapping. In an entry of 100 bytes, a view of 40
        // at offset 90 is cut to 10, so a reader can't run on into the next entry.
        if (offset >= m_size) return std::string_view();
        return m_file.view(m_offset + offset, std::size_t(std::min<std::uint64_t>(count, m_size - offset)), buffer);
    }

private:
    const ByteSource& m_file;
    std::uint64_t m_offset, m_size;
};

// An entry's size from its own header (a PNG's, or a bitmap's with the mask's rows counted in its
// height), refused where it disagrees with the directory's one-byte sizes beyond what the format
// allows: a side of 256 or more is written there as 0 (read as 256), any other as it is.
Result<Dimensions> ico_entry_dimensions(const ByteSource& file, const IcoEntry& entry, std::size_t bound) {
    const EntryBytes data(file, entry);
    auto head = data.read(0, 40);
    if (!head) return fail(fmt::format("Format error decoding Ico: {}", head.error()));
    Result<Dimensions> d = Dimensions{};
    // The PNG test comes before the length test, since the 40 bytes are the least a bitmap header
    // takes and say nothing about a PNG.
    if (png_format().signature(*head)) {
        d = png_dimensions(data, bound);
        if (!d) return d;
    } else {
        if (head->size() < 40) return fail("Format error decoding Ico: truncated bitmap");
        const unsigned char* h = byte_data(*head);
        const std::int32_t w = std::int32_t(read_le32(h + 4));
        // The stored height counts the colour rows and the mask rows, so a 32x32 icon has 64 here.
        // A height of 1 would halve to 0, and negative heights are refused too.
        const std::int32_t h2 = std::int32_t(read_le32(h + 8));
        if (w <= 0 || h2 <= 1 || w > 4096 || h2 > 8192) return fail("Format error decoding Ico: invalid bitmap header");
        // The bitmap's own decoding and its RGBA copy, which the entry becomes.
        d = sized(std::uint32_t(w), std::uint32_t(h2 / 2), 8, true);
        if (!d) return d;
    }
    // A listed 256 accepts 256 or anything above it, such as a PNG 512 wide, while a listed 48
    // accepts only 48.
    const auto agrees = [](std::uint32_t listed, std::uint32_t actual) { return listed == 256 ? actual >= 256 : actual == listed; };
    if (!agrees(entry.width, d->width) || !agrees(entry.height, d->height)) {
        return fail(fmt::format("Format error decoding Ico: the entry holds an image of {}x{} pixels where the directory "
                                "says {}x{}",
                                d->width, d->height, entry.width, entry.height));
    }
    return d;
}

Result<Dimensions> ico_size(const ByteSource& source, std::size_t bound) {
    auto entry = ico_largest(source);
    if (!entry) return fail(entry.error());
    return ico_entry_dimensions(source, *entry, bound);
}

// A PNG entry goes to the PNG decoder as it is. A bitmap entry is rebuilt as a BMP file, decoded,
// turned into RGBA and then cut out with its mask. Either way the image must have the dimensions
// passed in, or it is refused.
Result<Image> decode_ico(std::string_view bytes, const Dimensions& dims) {
    const MemoryBytes source(bytes);
    auto entry = ico_largest(source);
    if (!entry) return fail(entry.error());
    std::string_view data = bytes.substr(entry->offset, entry->size);
    if (png_format().signature(data)) {
        auto png = png_dimensions(MemoryBytes(data), kHeaderReadBound);
        if (!png) return fail(std::move(png.error()));
        if (png->width != dims.width || png->height != dims.height) {
            return fail(not_the_sized_image_text(ImageKind::Ico, png->width, png->height, dims));
        }
        return png_format().decode(data, *png);
    }
    if (data.size() < 40) return fail("Format error decoding Ico: truncated bitmap");
    const unsigned char* d = byte_data(data);
    const std::uint32_t header = read_le32(d);
    const std::int32_t w = std::int32_t(read_le32(d + 4));
    const std::int32_t h2 = std::int32_t(read_le32(d + 8));
    const int bits = read_le16(d + 14);
    std::uint32_t colours = read_le32(d + 32);
    // A colour count of 0 stands for the full palette of the depth: 256 colours at 8 bits, 16 at
    // 4.
    if (bits <= 8 && colours == 0) colours = 1u << bits;
    if (w <= 0 || h2 <= 1 || w > 4096 || h2 > 8192 || header < 40 || header > data.size()) {
        return fail("Format error decoding Ico: invalid bitmap header");
    }
    const std::int32_t h = h2 / 2;
    if (std::uint32_t(w) != dims.width || std::uint32_t(h) != dims.height) {
        return fail(not_the_sized_image_text(ImageKind::Ico, std::uint32_t(w), std::uint32_t(h), dims));
    }
    // An icon's bitmap lacks the 14-byte file header that a BMP starts with, so one is made here
    // with the file size at byte 2 and the pixel offset at byte 10.
    std::string bmp(14, '\0');
    bmp[0] = 'B', bmp[1] = 'M';
    // The pixels follow both headers and the palette: with a 40-byte header and 256 colours, 14 +
    // 40 + 1024 = 1078.
    const std::uint32_t pixel_offset = 14 + header + (bits <= 8 ? colours * 4 : 0);
    const std::uint32_t file_size = std::uint32_t(14 + data.size());
    std::memcpy(&bmp[2], &file_size, 4);
    std::memcpy(&bmp[10], &pixel_offset, 4);
    bmp.append(data);
    // Puts the halved height over the doubled one, so that the BMP decoder takes the colour rows
    // alone. It has to follow the append, which brings in the field it overwrites.
    std::memcpy(&bmp[14 + 8], &h, 4);
    auto image = decode_bmp_file(bmp);
    if (!image) return fail(fmt::format("Format error decoding Ico: {}", image.error()));
    Image rgba = to_rgba8(*image);
    // The AND mask follows the colour bits: one bit per pixel, rows padded to 32 bits, bottom up.
    const std::size_t colour_row = ((std::size_t(w) * bits + 31) / 32) * 4;
    // Taking off the 14 bytes turns the BMP offset back into one within the entry. For 32x32 at 8
    // bits that is 1064 + 32 * 32 = 2088, and the mask takes 4 * 32 = 128 bytes more.
    const std::size_t mask_offset = pixel_offset - 14 + colour_row * std::size_t(h);
    const std::size_t mask_row = ((std::size_t(w) + 31) / 32) * 4;
    // At 32 bits the mask is not applied. A mask that doesn't fit in the entry is passed over
    // without an error, and the image stays as decoded.
    if (bits < 32 && mask_offset + mask_row * std::size_t(h) <= data.size()) {
        for (std::int32_t y = 0; y < h; ++y) {
            const unsigned char* row = d + mask_offset + mask_row * std::size_t(h - 1 - y);
            for (std::int32_t x = 0; x < w; ++x) {
                // The highest bit is the leftmost pixel: x = 10 tests 0x20 in byte 1. A set bit
                // makes the pixel transparent and leaves its colour alone.
                if (row[x / 8] & (0x80 >> (x % 8))) rgba.samples[(std::size_t(y) * w + x) * 4 + 3] = 0;
            }
        }
    }
    return rgba;
}

}  // namespace

ImageFormat ico_format() { return {ImageKind::Ico, ico_signature, ico_size, decode_ico}; }

}  // namespace corvexa::images
