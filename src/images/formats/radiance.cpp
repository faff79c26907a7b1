#include "images/formats/radiance.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "images/formats/formats.h"
#include "images/jobs.h"

namespace corvexa::images {

namespace {

constexpr std::string_view kHdrFail = "Format error decoding Hdr: ";
// As large as a side may be: the decoding limit bounds the area.
constexpr std::uint32_t kHdrMaxSide = 1u << 24;

Result<RadianceHeader> hdr_header_fail(std::string_view why) { return fail(fmt::format("{}{}", kHdrFail, why)); }

// The bytes of the file one at a time, or a run of them; past the end `ended` is set and nothing is
// read (a zero stands in), so every loop that reads can stop there.
struct HdrReader {
    std::string_view bytes;
    std::size_t at = 0;
    bool ended = false;

    std::uint8_t next() {
        if (at >= bytes.size()) {
            ended = true;
            return 0;
        }
        return std::uint8_t(bytes[at++]);
    }
    bool take(std::uint8_t* out, std::size_t n) {
        if (bytes.size() - at < n) {
            ended = true;
            at = bytes.size();
            return false;
        }
        std::memcpy(out, bytes.data() + at, n);
        at += n;
        return true;
    }
};

// One header line without its line feed; false at the end of the file.
bool hdr_line(std::string_view bytes, std::size_t& at, std::string_view& out) {
    if (at >= bytes.size()) return false;
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) return false;
    out = bytes.substr(at, end - at);
    at = end + 1;
    return true;
}

// A decimal number at the front of `text`, which it then leaves; false when there is none or it is
// beyond the largest side.
bool hdr_side(std::string_view& text, std::uint32_t& out) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + std::uint64_t(text[i] - '0');
        if (value > kHdrMaxSide) return false;
        ++i;
    }
    if (i == 0) return false;
    text.remove_prefix(i);
    out = std::uint32_t(value);
    return true;
}

// One pixel into its three floats at `out`.
void rgbe_to_floats(const std::uint8_t* rgbe, std::uint8_t* out) {
    float rgb[3] = {0, 0, 0};
    if (rgbe[3] != 0) {
        const float f = std::ldexp(1.0f, int(rgbe[3]) - (128 + 8));
        for (int c = 0; c < 3; ++c) rgb[c] = float(rgbe[c]) * f;
    }
    std::memcpy(out, rgb, sizeof rgb);
}

// One run-length encoded scanline after its four marker bytes: each component in turn as runs
// (a count above 128: one value repeated count - 128 times) and literals (a count of 1..128 values).
Result<void> hdr_rle_scanline(HdrReader& in, std::vector<std::uint8_t>& scanline, std::uint32_t width) {
    for (int k = 0; k < 4; ++k) {
        std::uint32_t i = 0;
        while (i < width) {
            const std::uint32_t code = in.next();
            const bool run = code > 128;
            const std::uint32_t count = run ? code - 128 : code;
            if (in.ended) return fail(fmt::format("{}the file ends inside the pixels", kHdrFail));
            if (count == 0 || count > width - i) return fail(fmt::format("{}bad run-length data", kHdrFail));
            if (run) {
                const std::uint8_t value = in.next();
                for (std::uint32_t z = 0; z < count; ++z) scanline[std::size_t(i++) * 4 + std::size_t(k)] = value;
            } else {
                for (std::uint32_t z = 0; z < count; ++z) scanline[std::size_t(i++) * 4 + std::size_t(k)] = in.next();
            }
            if (in.ended) return fail(fmt::format("{}the file ends inside the pixels", kHdrFail));
        }
    }
    return {};
}

}  // namespace

Result<RadianceHeader> read_radiance_header(std::string_view bytes) {
    std::size_t at = 0;
    std::string_view text;
    if (!hdr_line(bytes, at, text) || (text != "#?RADIANCE" && text != "#?RGBE")) return hdr_header_fail("not a Radiance file");
    bool rgbe = false;
    for (;;) {
        if (!hdr_line(bytes, at, text)) return hdr_header_fail("the header has no end");
        if (text.empty()) break;
        if (text == "FORMAT=32-bit_rle_rgbe") rgbe = true;
    }
    if (!rgbe) return hdr_header_fail("unsupported format (only 32-bit_rle_rgbe is read)");
    if (!hdr_line(bytes, at, text)) return hdr_header_fail("missing resolution");
    RadianceHeader header;
    if (!text.starts_with("-Y ")) return hdr_header_fail("unsupported data layout");
    text.remove_prefix(3);
    while (text.starts_with(' ')) text.remove_prefix(1);
    if (!hdr_side(text, header.height)) return hdr_header_fail("invalid height");
    while (text.starts_with(' ')) text.remove_prefix(1);
    if (!text.starts_with("+X ")) return hdr_header_fail("unsupported data layout");
    text.remove_prefix(3);
    while (text.starts_with(' ')) text.remove_prefix(1);
    if (!hdr_side(text, header.width)) return hdr_header_fail("invalid width");
    if (header.width == 0 || header.height == 0) return hdr_header_fail("invalid image dimensions");
    header.data_offset = at;
    return header;
}

Result<Image> decode_radiance(std::string_view bytes) {
    auto header = read_radiance_header(bytes);
    if (!header) return fail(std::move(header.error()));
    const std::uint32_t w = header->width, h = header->height;
    auto image = make_image(w, h, Layout::Rgb32F);
    if (!image) return fail(fmt::format("{}{}", kHdrFail, image.error()));
    HdrReader in{bytes, header->data_offset};
    // Scanlines of 8 to 32767 pixels may be run-length encoded, each marked by 2, 2 and its length;
    // any other scanline (and every one of other widths) is stored flat.
    const bool may_run = w >= 8 && w < 32768;
    std::vector<std::uint8_t> scanline(std::size_t(w) * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        if (image_job_stopped()) return fail(fmt::format("{}stopped", kHdrFail));
        std::uint8_t mark[4];
        if (!in.take(mark, 4)) return fail(fmt::format("{}the file ends inside the pixels", kHdrFail));
        if (may_run && mark[0] == 2 && mark[1] == 2 && (mark[2] & 0x80) == 0) {
            if ((std::uint32_t(mark[2]) << 8 | mark[3]) != w) return fail(fmt::format("{}a scanline has the wrong length", kHdrFail));
            if (auto ok = hdr_rle_scanline(in, scanline, w); !ok) return fail(std::move(ok.error()));
        } else {
            std::memcpy(scanline.data(), mark, 4);
            if (!in.take(scanline.data() + 4, scanline.size() - 4)) {
                return fail(fmt::format("{}the file ends inside the pixels", kHdrFail));
            }
        }
        std::uint8_t* row = image->samples.data() + std::size_t(y) * image->row_bytes();
        for (std::uint32_t x = 0; x < w; ++x) rgbe_to_floats(scanline.data() + std::size_t(x) * 4, row + std::size_t(x) * 12);
    }
    return std::move(*image);
}

namespace {

bool radiance_signature(std::string_view head) { return head.starts_with("#?RADIANCE") || head.starts_with("#?RGBE"); }

// Whether `bytes` end before the header's resolution line does: its lines, the blank line that
// ends them, and the resolution line with its line feed.
bool radiance_header_cut(std::string_view bytes) {
    const std::size_t blank = bytes.find("\n\n");
    return blank == std::string_view::npos || bytes.find('\n', blank + 2) == std::string_view::npos;
}

// The header's lines, however many there are, up to the bound.
Result<Dimensions> radiance_size(const ByteSource& source, std::size_t bound) {
    return read_growing_header(source, bound, ImageKind::Hdr,
                               [](std::string_view head, bool whole) -> std::optional<Result<Dimensions>> {
                                   if (!whole && radiance_header_cut(head)) return std::nullopt;
                                   auto header = read_radiance_header(head);
                                   if (!header) return fail(std::move(header.error()));
                                   return sized(header->width, header->height, 12);
                               });
}

Result<Image> decode_radiance_sized(std::string_view bytes, const Dimensions&) { return decode_radiance(bytes); }

}  // namespace

ImageFormat radiance_format() { return {ImageKind::Hdr, radiance_signature, radiance_size, decode_radiance_sized}; }

}  // namespace corvexa::images
