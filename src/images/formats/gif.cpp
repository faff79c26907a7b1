// GIF through giflib: the first frame, composed on the file's logical screen.

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <gif_lib.h>

#include "images/byte_order.h"
#include "images/formats/formats.h"
#include "images/jobs.h"

namespace corvexa::images {

namespace {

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

bool gif_signature(std::string_view head) { return head.starts_with("GIF87a") || head.starts_with("GIF89a"); }

// The logical screen, which the decoding composes the frame on (and cuts it to).
Result<Dimensions> gif_size(const ByteSource& source, std::size_t) {
    const auto head = read_fixed_header(source, ImageKind::Gif, 10);
    if (!head) return fail(head.error());
    const unsigned char* p = byte_data(*head);
    return sized(read_le16(p + 6), read_le16(p + 8), 4, true);
}

// The rows of a frame the decoding must decode to compose it: a frame stored in order ends where it
// leaves the screen, an interlaced one is decoded whole (its last pass holds rows of the top).
std::uint64_t gif_rows_decoded(const GifImageDesc& desc, std::uint32_t screen_height) {
    if (desc.Interlace) return std::uint64_t(desc.Height);
    if (desc.Top < 0 || std::uint32_t(desc.Top) >= screen_height) return 0;
    return std::min<std::uint64_t>(std::uint64_t(desc.Height), screen_height - std::uint32_t(desc.Top));
}

Result<Image> decode_gif(std::string_view bytes, const Dimensions&) {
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
        if (desc.Width <= 0 || desc.Height <= 0) return fail("Format error decoding Gif: invalid frame size");
        // The part of the frame that is decoded is held to the screen's own size (and a little
        // more, for frames that stick out of their screen by a few rows or columns): a frame far
        // larger than its screen would cost its whole area in decoding for pixels no one sees.
        const std::uint64_t decoded = std::uint64_t(desc.Width) * gif_rows_decoded(desc, sh);
        if (decoded > 4 * std::uint64_t(sw) * sh + (1u << 20)) {
            return fail("Format error decoding Gif: the frame is far larger than its screen");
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
            // Rows below the screen are not decoded: the first frame is all the decoding takes.
            const int rows = int(gif_rows_decoded(desc, sh));
            for (int y = 0; y < rows; ++y) {
                if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return failed();
                put_row(y);
            }
        }
        return std::move(*canvas);
    }
}

}  // namespace

ImageFormat gif_format() { return {ImageKind::Gif, gif_signature, gif_size, decode_gif}; }

}  // namespace corvexa::images
