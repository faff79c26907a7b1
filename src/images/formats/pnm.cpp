/*
 * Decodes the Netpbm forms P1 to P7 into 8-bit or 16-bit samples. The header reader turns either
 * the bare numbers of P1 to P6 or the keyed lines of PAM into one `PnmHeader`, whose form, maximum
 * and data offset then steer the reading of the pixels. Sizing works on a growing head of the file
 * and asks for more bytes where a header merely breaks off; decoding reads the header afresh from
 * the bytes it is given. The layout tables and the sample scaling rely on the ranges checked while
 * the header is read.
 */
#include "images/formats/pnm.h"

#include <fmt/format.h>

#include "images/formats/formats.h"

namespace corvexa::images {

namespace {

constexpr std::string_view kPnmFail = "Format error decoding Pnm: ";

// A fixed set of characters, so the answer does not hang on the locale as `std::isspace` would.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the header and plain-form samples: numbers separated by white space and "#" comments.
struct Cursor {
    std::string_view bytes;
    std::size_t at = 0;

    // Stops at the end of the bytes or on the first byte that belongs to neither. A comment runs
    // up to its line end, which the next turn of the loop takes as white space.
    void skip_space_and_comments() {
        while (at < bytes.size()) {
            if (is_space(bytes[at])) {
                ++at;
            } else if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n' && bytes[at] != '\r') ++at;
            } else {
                break;
            }
        }
    }

    // Leaves `at` on the first byte after the digits, which the callers use to find where the
    // header ends. A sign is not a digit, so a negative number counts as missing.
    Result<std::uint32_t> number(std::string_view what) {
        skip_space_and_comments();
        if (at >= bytes.size() || !is_digit(bytes[at])) return fail(fmt::format("{}missing {}", kPnmFail, what));
        std::uint64_t value = 0;
        while (at < bytes.size() && is_digit(bytes[at])) {
            value = value * 10 + std::uint64_t(bytes[at++] - '0');
            // Checked after every digit: `value` is then at most 4294967295 before the next
            // multiplication by ten, so the 64-bit sum cannot wrap however many digits follow.
            if (value > 0xffffffffull) return fail(fmt::format("{}{} out of range", kPnmFail, what));
        }
        return std::uint32_t(value);
    }
};

// PAM's header: "KEY value" lines up to ENDHDR.
Result<PnmHeader> read_pam_header(std::string_view bytes) {
    PnmHeader header;
    header.form = '7';
    // The caller has already checked these three bytes: "P7" and a white-space character.
    std::size_t at = 3;
    bool width = false, height = false, depth = false, maxval = false;
    std::string tuple_type;
    for (;;) {
        if (at >= bytes.size()) return fail(fmt::format("{}missing ENDHDR", kPnmFail));
        std::size_t end = bytes.find('\n', at);
        // The line of ENDHDR needs its own newline too, since the samples start right behind it.
        if (end == std::string_view::npos) return fail(fmt::format("{}missing ENDHDR", kPnmFail));
        std::string_view line = bytes.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
        while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line == "ENDHDR") break;
        const std::size_t gap = line.find_first_of(" \t");
        const std::string_view key = line.substr(0, gap);
        std::string_view value = gap == std::string_view::npos ? std::string_view{} : line.substr(gap + 1);
        while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
        if (key == "TUPLTYPE") {
            tuple_type = std::string(value);
            continue;
        }
        // The number is read before the key is known to be valid, so an unknown key without a
        // number fails as missing. Where a key is repeated, the last value stands.
        Cursor cursor{value};
        auto parsed = cursor.number(key);
        if (!parsed) return fail(std::move(parsed.error()));
        if (key == "WIDTH") header.width = *parsed, width = true;
        else if (key == "HEIGHT") header.height = *parsed, height = true;
        else if (key == "DEPTH") header.depth = *parsed, depth = true;
        else if (key == "MAXVAL") header.maxval = *parsed, maxval = true;
        else return fail(fmt::format("{}unknown header field {}", kPnmFail, key));
    }
    if (!width || !height || !depth || !maxval) return fail(fmt::format("{}incomplete PAM header", kPnmFail));
    // `layout` indexes its tables with depth - 1, so a depth outside 1 to 4 must not get past
    // here. The dimensions and the maximum are checked by `read_pnm_header`, for all forms alike.
    if (header.depth < 1 || header.depth > 4) return fail(fmt::format("{}PAM depth {} is not supported", kPnmFail, header.depth));
    header.data_offset = at;
    return header;
}

}  // namespace

Layout PnmHeader::layout() const {
    // Indexed by channel count less one: depth 3 with a maximum of 255 gives Rgb8, with 256 Rgb16.
    static constexpr Layout k8[] = {Layout::Grey8, Layout::GreyA8, Layout::Rgb8, Layout::Rgba8};
    static constexpr Layout k16[] = {Layout::Grey16, Layout::GreyA16, Layout::Rgb16, Layout::Rgba16};
    return maxval > 255 ? k16[depth - 1] : k8[depth - 1];
}

Result<PnmHeader> read_pnm_header(std::string_view bytes) {
    if (bytes.size() < 3 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '7' || !is_space(bytes[2])) {
        return fail(fmt::format("{}not a Netpbm file", kPnmFail));
    }
    Result<PnmHeader> header = PnmHeader{};
    if (bytes[1] == '7') {
        header = read_pam_header(bytes);
        if (!header) return header;
    } else {
        // The form stays a character and its order matters below: '1' to '3' hold text samples,
        // '4' to '6' raw bytes, each run being bitmap, grey, RGB.
        header->form = bytes[1];
        Cursor cursor{bytes, 2};
        auto width = cursor.number("width");
        if (!width) return fail(std::move(width.error()));
        auto height = cursor.number("height");
        if (!height) return fail(std::move(height.error()));
        header->width = *width;
        header->height = *height;
        const bool bitmap = header->form == '1' || header->form == '4';
        header->depth = (header->form == '3' || header->form == '6') ? 3 : 1;
        // Bitmaps carry no maximum in their header; 1 selects the 8-bit layout for them.
        header->maxval = 1;
        if (!bitmap) {
            auto maxval = cursor.number("maximum value");
            if (!maxval) return fail(std::move(maxval.error()));
            header->maxval = *maxval;
        }
        // One white-space character ends the header of the raw forms.
        if (cursor.at >= bytes.size() && header->form >= '4') return fail(fmt::format("{}truncated header", kPnmFail));
        // In "P5 2 2 255" and a newline, the cursor stops at 10, on the newline, and the samples
        // start at 11. Skipping more white space would eat samples whose bytes happen to look like
        // it.
        header->data_offset = cursor.at + 1;
        if (header->form <= '3') header->data_offset = cursor.at;
    }
    if (header->width == 0 || header->height == 0) {
        return fail(fmt::format("{}invalid dimensions {}x{}", kPnmFail, header->width, header->height));
    }
    // Zero would make the scaling in `decode_pnm` divide by zero, and more than 65535 would not
    // fit a 16-bit sample.
    if (header->maxval < 1 || header->maxval > 65535) return fail(fmt::format("{}maximum value {} out of range", kPnmFail, header->maxval));
    return header;
}

// Tells a header that may go on past `bytes` from one that is wrong whatever follows. Fewer than
// three bytes are too few to judge, so they count as cut.
bool pnm_header_cut(std::string_view bytes) {
    if (bytes.size() < 3 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '7') return bytes.size() < 3;
    if (bytes[1] == '7') return bytes.find("\nENDHDR") == std::string_view::npos;
    const char form = bytes[1];
    const int numbers = form == '1' || form == '4' ? 2 : 3;
    Cursor cursor{bytes, 2};
    for (int i = 0; i < numbers; ++i) {
        cursor.skip_space_and_comments();
        if (cursor.at >= bytes.size()) return true;
        if (!is_digit(bytes[cursor.at])) return false;
        while (cursor.at < bytes.size() && is_digit(bytes[cursor.at])) ++cursor.at;
        // A number that touches the end may have more digits to come: "P5 640 480 25" may yet
        // become 255.
        if (cursor.at >= bytes.size()) return true;
    }
    return false;
}

Result<Image> decode_pnm(std::string_view bytes) {
    auto header = read_pnm_header(bytes);
    if (!header) return fail(std::move(header.error()));
    auto image = make_image(header->width, header->height, header->layout());
    if (!image) return fail(fmt::format("{}{}", kPnmFail, image.error()));
    const std::uint32_t maxval = header->maxval;
    const bool wide = maxval > 255;
    const std::uint32_t full = wide ? 65535 : 255;
    const std::size_t count = std::size_t(header->width) * header->height * header->depth;
    // `i` counts samples, not bytes. Values are stretched to the full range and rounded to
    // nearest: with a maximum of 100, 1 becomes (255 + 50) / 100 = 3. The callers refuse values
    // above the maximum first, so the result never exceeds `full`.
    auto store = [&](std::size_t i, std::uint32_t value) {
        const std::uint32_t scaled = maxval == full ? value : std::uint32_t((std::uint64_t(value) * full + maxval / 2) / maxval);
        if (wide) reinterpret_cast<std::uint16_t*>(image->samples.data())[i] = std::uint16_t(scaled);
        else image->samples[i] = std::uint8_t(scaled);
    };
    const std::string_view data = bytes.substr(std::min(header->data_offset, bytes.size()));
    switch (header->form) {
        case '1': {
            // Digits need no separators in a plain bitmap.
            Cursor cursor{data};
            for (std::size_t i = 0; i < count; ++i) {
                cursor.skip_space_and_comments();
                if (cursor.at >= data.size()) return fail(fmt::format("{}truncated pixel data", kPnmFail));
                const char c = data[cursor.at++];
                if (c != '0' && c != '1') return fail(fmt::format("{}invalid bitmap digit", kPnmFail));
                // A set bit is black in a bitmap, the reverse of a grey sample.
                image->samples[i] = c == '1' ? 0 : 255;
            }
            break;
        }
        case '2':
        case '3': {
            Cursor cursor{data};
            for (std::size_t i = 0; i < count; ++i) {
                auto value = cursor.number("sample");
                if (!value) return fail(fmt::format("{}truncated pixel data", kPnmFail));
                if (*value > maxval) return fail(fmt::format("{}sample {} above the maximum {}", kPnmFail, *value, maxval));
                store(i, *value);
            }
            break;
        }
        case '4': {
            // Each row is padded to whole bytes: a width of 10 takes 2. The leftmost pixel is the
            // highest bit, so x = 9 is bit 6 of the second byte.
            const std::size_t row = (std::size_t(header->width) + 7) / 8;
            if (data.size() < row * header->height) return fail(fmt::format("{}truncated pixel data", kPnmFail));
            for (std::uint32_t y = 0; y < header->height; ++y) {
                for (std::uint32_t x = 0; x < header->width; ++x) {
                    const auto byte = std::uint8_t(data[y * row + x / 8]);
                    const bool black = (byte >> (7 - x % 8)) & 1;
                    image->samples[std::size_t(y) * header->width + x] = black ? 0 : 255;
                }
            }
            break;
        }
        default: {
            const std::size_t size = wide ? 2 : 1;
            // This one check covers every read in the loop below; bytes beyond the last sample are
            // ignored.
            if (data.size() < count * size) return fail(fmt::format("{}truncated pixel data", kPnmFail));
            for (std::size_t i = 0; i < count; ++i) {
                const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + i * size;
                // Two-byte samples come high byte first, so 0x01 0x02 is 258; `store` then writes
                // them in the machine's own order.
                const std::uint32_t value = wide ? (std::uint32_t(p[0]) << 8 | p[1]) : p[0];
                if (value > maxval) return fail(fmt::format("{}sample {} above the maximum {}", kPnmFail, value, maxval));
                store(i, value);
            }
            break;
        }
    }
    return std::move(*image);
}

namespace {

// Looks at two bytes only; `read_pnm_header` also demands white space after them.
bool pnm_signature(std::string_view head) { return head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7'; }

// The header with its comments, however long they are, up to the bound.
Result<Dimensions> pnm_size(const ByteSource& source, std::size_t bound) {
    return read_growing_header(source, bound, ImageKind::Pnm,
                               [](std::string_view head, bool whole) -> std::optional<Result<Dimensions>> {
                                   auto header = read_pnm_header(head);
                                   if (!header) {
                                       // Once the head is whole there is nothing more to wait for,
                                       // and the reader's own error is the answer.
                                       if (!whole && pnm_header_cut(head)) return std::nullopt;
                                       return fail(std::move(header.error()));
                                   }
                                   const Layout layout = header->layout();
                                   return sized(header->width, header->height, bytes_per_pixel(layout),
                                                layout == Layout::Rgb8 || layout == Layout::Rgba8);
                               });
}

// The dimensions go unused because `decode_pnm` takes them from the header in `bytes` again.
Result<Image> decode_pnm_sized(std::string_view bytes, const Dimensions&) { return decode_pnm(bytes); }

}  // namespace

ImageFormat pnm_format() { return {ImageKind::Pnm, pnm_signature, pnm_size, decode_pnm_sized}; }

}  // namespace corvexa::images
