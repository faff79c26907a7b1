#pragma once

// The image codecs: every kind the tools read sized and decoded through its format (format.h), and
// the decoding limit. Decoders keep the layout the file holds (see image.h); their error texts are the
// codec texts that `open_image` wraps into "Cannot decode {path}: {text}".

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "images/files.h"
#include "images/format.h"
#include "images/image.h"

namespace corvexa::images {

// The image's size from its header alone, as its decoder reads it, by the kind's own size reader
// (format.h): wherever the header lies, only the bytes it needs are read (a TIFF's first directory
// at the offset its header names, a JPEG's frame header after its segments skipped by their lengths,
// a PNM header after its comments, an ICO entry's own PNG or bitmap header), and none past `bound`
// from the start. Failure: the codec text (`is_header_past_bound` tells the one of a header that
// goes past the bound).
[[nodiscard]] Result<Dimensions> read_dimensions(const ByteSource& source, ImageKind kind,
                                                 std::size_t bound = kHeaderReadBound);
[[nodiscard]] Result<Dimensions> read_dimensions(std::string_view bytes, ImageKind kind);

// A form of file that a decoder takes, by its own path through the decoder (a PNG's colour type and
// depth, an interlaced PNG, a progressive or CMYK JPEG, a TIFF that libtiff's RGBA reader takes, ...),
// and the layout it decodes to. Every kind that decodes has at least one.
struct DecoderForm {
    ImageKind kind;
    std::string_view name;
    Layout layout;
};
[[nodiscard]] std::span<const DecoderForm> decoder_forms();

// Decodes a whole file of a known kind: its format's size reader first, then its decoder. An image
// whose samples would pass the 512 MiB budget, or the room its job was admitted for, is refused
// before any pixel memory is taken.
[[nodiscard]] Result<Image> decode_image(std::string_view bytes, ImageKind kind);

// Told each time a decoding of this process ends, its image whole or failed (`decode_image`, the
// rows of `open_image_rows`, the planes of `open_image_ycc`), on the thread that decoded it: a helper
// process tells the application, which holds the job to its decoding deadline until then. Unset,
// nothing is told.
using DecodingEnded = std::function<void()>;
void set_decoding_ended(DecodingEnded ended);

// The codec text for a file whose kind is unknown (`extension` without dot, "" when none).
[[nodiscard]] std::string unknown_format_text(std::string_view extension);

// Decodes bytes whose kind comes from their signature, else `extension`; the codec text on failure.
[[nodiscard]] Result<Image> decode_bytes(std::string_view bytes, std::string_view extension);

// `images::open_image`: "Cannot open {path}: {io text}" or "Cannot decode {path}: {codec text}".
[[nodiscard]] Result<Image> open_image(const std::string& path);

// Opens the image as `open_image` does and hands it to `use` with the `RowsReady` of its rows, for
// work that takes the rows in order (`use` may take the image apart). A JPEG that decodes straight
// into its layout (grey or RGB, not CMYK), or a PNG that stores its rows in order (not interlaced),
// is decoded on a thread of its own meanwhile, so that the first rows can be worked on while later
// ones are decoded; any other image is decoded whole first.
// A failure of opening or decoding is the answer, with `open_image`'s texts, whatever `use` answered.
using RowUse = std::function<Result<std::string>(Image& image, const RowsReady& ready)>;
[[nodiscard]] Result<std::string> open_image_rows(const std::string& path, const RowUse& use);

// A JPEG of the usual kind (three components stored as Y, Cb and Cr) that is not decoded yet: its
// size, and `fill`, which decodes it into planes of those components at the image's full size (the
// decoder's own upsampling of the chroma, and no conversion to RGB and back).
struct YccSource {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    YccFill fill;
};
using YccUse = std::function<Result<std::string>(const YccSource& source)>;
// Opens the image as `open_image` does: a JPEG of the usual kind goes to `ycc` undecoded, for work
// that takes the stored components as they are; any other image goes to `rows` as `open_image_rows`
// hands it over. A failure of opening or decoding is the answer, with `open_image`'s texts, whatever
// the work answered.
[[nodiscard]] Result<std::string> open_image_ycc(const std::string& path, const YccUse& ycc, const RowUse& rows);

}  // namespace corvexa::images
