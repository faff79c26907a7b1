// Metadata stripping: the container is edited, never re-encoded, so the image data and the colour
// profile stay byte for byte what they were.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "images/byte_order.h"
#include "images/codecs.h"
#include "images/files.h"
#include "images/job_memory.h"
#include "images/operations.h"

namespace corvexa::images {

namespace {

// Removes Exif, XMP and similar metadata from JPEG, PNG and WebP files and writes the result as a
// new file. strip_metadata gets the job admitted, reads the whole file into memory, picks a
// stripper by signature, and touches the output folder only once stripping has succeeded. The
// strippers share no state: each walks its container's segments or chunks with bounds checks,
// drops the unwanted ones and returns a new string. A malformed container ends in one of the error
// texts below.
constexpr std::string_view kBadSignature = "the file signature didn't match the expected signature";
constexpr std::string_view kBadCrc = "the chunk CRC didn't match the expected calculated CRC";
constexpr std::string_view kTruncated = "a truncated chunk was read";

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}

// The payload is a view into the input JPEG, so the input must outlive the segment list.
struct Segment {
    unsigned char marker;
    std::string_view payload;  // without marker and length
};

Result<std::string> strip_jpeg(std::string_view jpeg) {
    if (jpeg.size() < 2 || byte_data(jpeg)[0] != 0xff || byte_data(jpeg)[1] != 0xd8) return fail(std::string(kBadSignature));
    std::vector<Segment> segments;
    std::size_t at = 2;
    std::string_view tail;
    for (;;) {
        if (at + 2 > jpeg.size()) return fail(std::string(kTruncated));
        if (byte_data(jpeg)[at] != 0xff) return fail(std::string(kBadSignature));
        const unsigned char marker = byte_data(jpeg)[at + 1];
        // A marker may be preceded by any number of 0xff fill bytes; stepping one byte at a time
        // makes the last 0xff the one read with its marker code.
        if (marker == 0xff) {
            ++at;
            continue;
        }
        if (marker == 0xd9) {
            tail = jpeg.substr(at);
            break;
        }
        if (at + 4 > jpeg.size()) return fail(std::string(kTruncated));
        // The big-endian length counts its own two bytes but not the marker. With a length of 16
        // the payload is 14 bytes from at + 4, and the next marker lies at + 18. A length below 2
        // would make the payload size wrap around.
        const std::size_t length = (std::size_t(byte_data(jpeg)[at + 2]) << 8) | byte_data(jpeg)[at + 3];
        if (length < 2 || at + 2 + length > jpeg.size()) return fail(std::string(kTruncated));
        if (marker == 0xda) {
            tail = jpeg.substr(at);  // the scan and everything after it stays as it is
            break;
        }
        segments.push_back({marker, jpeg.substr(at + 4, length - 2)});
        at += 2 + length;
    }
    // The ICC profile, assembled in sequence order, goes back where its first segment stood.
    static constexpr std::string_view kIcc("ICC_PROFILE\0", 12);
    // Keyed by sequence number, so parts stored as 2, 1 are joined as 1, 2; of parts with the same
    // number the first is kept.
    std::map<int, std::string_view> icc_parts;
    std::optional<std::size_t> icc_at;
    std::vector<Segment> kept;
    for (const auto& segment : segments) {
        // The 14 bytes are the 12-byte name with its NUL, the sequence number and the part count.
        // The size test comes first because the reads at offsets 12 and 14 below depend on it.
        const bool icc = segment.marker == 0xe2 && segment.payload.size() >= 14 && segment.payload.substr(0, 12) == kIcc;
        if (icc) {
            icc_parts.emplace(byte_data(segment.payload)[12], segment.payload.substr(14));
            // An index into the kept segments, not the original ones: for APP0, ICC, ICC, DQT it
            // is 1, so the profile is written after APP0 and before DQT.
            if (!icc_at) icc_at = kept.size();
            continue;
        }
        // APP1 carries Exif and XMP, APP13 Photoshop and IPTC data. Other segments pass through,
        // among them tables and frame headers the scan needs to decode.
        if (segment.marker == 0xe1 || segment.marker == 0xed) continue;
        kept.push_back(segment);
    }
    std::string profile;
    for (const auto& [_, part] : icc_parts) profile.append(part);
    std::string out("\xff\xd8", 2);
    auto write_segment = [&](unsigned char marker, std::string_view payload) {
        out.push_back(char(0xff));
        out.push_back(char(marker));
        const std::size_t length = payload.size() + 2;
        out.push_back(char(length >> 8));
        out.push_back(char(length & 0xff));
        out.append(payload);
    };
    auto write_icc = [&] {
        // The largest part a segment can hold: 65519 + 14 bytes of ICC header + 2 length bytes =
        // 65535, the limit of the 16-bit length. A profile of 70000 bytes becomes two parts, of
        // 65519 and 4481 bytes.
        constexpr std::size_t kChunk = 65519;
        const std::size_t count = (profile.size() + kChunk - 1) / kChunk;
        for (std::size_t i = 0; i < count; ++i) {
            std::string payload(kIcc);
            payload.push_back(char(i + 1));
            payload.push_back(char(count));
            payload.append(profile.substr(i * kChunk, kChunk));
            write_segment(0xe2, payload);
        }
    };
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (icc_at && *icc_at == i && !profile.empty()) write_icc();
        write_segment(kept[i].marker, kept[i].payload);
    }
    // When no kept segment followed the profile, its index equals the list's size and the loop
    // above never reaches it.
    if (icc_at && *icc_at == kept.size() && !profile.empty()) write_icc();
    out.append(tail);
    return out;
}

Result<std::string> strip_png(std::string_view png) {
    if (png.size() < 8 || png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        return fail(std::string(kBadSignature));
    }
    std::string out(png.substr(0, 8));
    std::size_t at = 8;
    while (at < png.size()) {
        if (png.size() - at < 12) return fail(std::string(kTruncated));
        const std::uint32_t length = read_be32(byte_data(png) + at);
        // Compared by subtraction, which the check for 12 bytes (length, type and CRC) keeps from
        // wrapping; adding a hostile length to the position first could overflow where size_t is
        // 32 bits.
        if (length > png.size() - at - 12) return fail(std::string(kTruncated));
        const std::string_view type = png.substr(at + 4, 4);
        // The CRC covers the type and the data but not the length field, hence length + 4 bytes
        // from the type.
        if (crc32(0, byte_data(png) + at + 4, length + 4) != read_be32(byte_data(png) + at + 8 + length)) return fail(std::string(kBadCrc));
        if (type != "eXIf" && type != "iTXt" && type != "zTXt" && type != "tEXt" && type != "tIME") {
            // Copied with its own length and CRC, so nothing has to be recomputed.
            out.append(png.substr(at, 12 + length));
        }
        at += 12 + length;
        // Bytes after IEND are not carried over.
        if (type == "IEND") break;
    }
    return out;
}

Result<std::string> strip_webp(std::string_view webp) {
    if (webp.size() < 12 || webp.substr(0, 4) != "RIFF" || webp.substr(8, 4) != "WEBP") {
        return fail(std::string(kBadSignature));
    }
    // The RIFF size leaves out the first 8 bytes. The smaller of the declared and real ends is
    // used, so bytes after the RIFF container are dropped.
    const std::size_t end = std::min<std::size_t>(webp.size(), std::size_t(read_le32(byte_data(webp) + 4)) + 8);
    struct Part {
        std::string_view fourcc;
        // Owned rather than viewed, since the VP8X flags are edited in place below.
        std::string data;
    };
    std::vector<Part> parts;
    for (std::size_t at = 12; at < end;) {
        if (end - at < 8) return fail(std::string(kTruncated));
        const std::uint32_t size = read_le32(byte_data(webp) + at + 4);
        if (size > end - at - 8) return fail(std::string(kTruncated));
        parts.push_back({webp.substr(at, 4), std::string(webp.substr(at + 8, size))});
        // Chunks are padded to even length, and the size field does not count the pad: a 5-byte
        // chunk advances by 8 + 5 + 1 = 14. A missing final pad puts the position one past the
        // end, which the loop condition accepts.
        at += 8 + size + (size & 1);
    }
    std::erase_if(parts, [](const Part& p) { return p.fourcc == "EXIF" || p.fourcc == "XMP "; });
    // Decided after the metadata is gone: a file that was extended just to carry Exif or XMP goes
    // back to the simple layout, without VP8X.
    const bool needs_extended = std::any_of(parts.begin(), parts.end(), [](const Part& p) {
        return p.fourcc == "ICCP" || p.fourcc == "ALPH" || p.fourcc == "ANIM";
    });
    for (auto it = parts.begin(); it != parts.end(); ++it) {
        if (it->fourcc != "VP8X") continue;
        if (!needs_extended) {
            // Erasing invalidates the iterator, so the loop has to leave right after it, as the
            // break below does.
            parts.erase(it);
        } else if (!it->data.empty()) {
            // Clears the Exif (0x08) and XMP (0x04) flags so that the header agrees with the
            // chunks left; 0x2c becomes 0x20, the ICC flag alone.
            it->data[0] = char(std::uint8_t(it->data[0]) & ~std::uint8_t(0x08 | 0x04));
        }
        break;
    }
    std::string body("WEBP");
    for (const auto& part : parts) {
        body.append(part.fourcc);
        put_le32(body, std::uint32_t(part.data.size()));
        body.append(part.data);
        if (part.data.size() & 1) body.push_back('\0');
    }
    std::string out("RIFF");
    // The size includes the WEBP tag that opens the body, but not RIFF or this field.
    put_le32(out, std::uint32_t(body.size()));
    out.append(body);
    return out;
}

}  // namespace

Result<ImageOpResult> strip_metadata(const std::string& input, const std::optional<std::string>& output_dir) {
    // Admission comes before the read, because the whole file is about to be held in memory.
    if (auto admitted = admit_image_file(ImageWork::StripMetadata, input); !admitted) return fail(std::move(admitted.error()));
    auto bytes = read_file(input);
    if (!bytes) return fail(std::move(bytes.error()));
    const auto kind = kind_from_signature(std::string_view(*bytes).substr(0, 16));
    Result<std::string> stripped;
    std::string extension;
    if (kind == ImageKind::Jpeg) {
        stripped = strip_jpeg(*bytes), extension = "jpg";
    } else if (kind == ImageKind::Png) {
        stripped = strip_png(*bytes), extension = "png";
    } else if (kind == ImageKind::WebP) {
        stripped = strip_webp(*bytes), extension = "webp";
    } else {
        return fail(fmt::format("Metadata stripping supports JPEG, PNG and WebP (got {})", kind_option_text(kind)));
    }
    if (!stripped) return fail(std::move(stripped.error()));
    std::uint32_t width = 0, height = 0;
    // Decoded just to report the dimensions; if that fails they stay 0 and the stripped file is
    // still written.
    if (auto image = decode_bytes(*stripped, ""); image) width = image->width, height = image->height;
    const std::string folder = output_folder(input, output_dir);
    if (auto made = ensure_dir(folder); !made) return fail(std::move(made.error()));
    // The extension follows the detected kind, not the input's name: a PNG named photo.jpg is
    // written with png.
    auto path = write_new_output(folder, source_stem(input) + "-clean", extension, *stripped);
    if (!path) return fail(std::move(path.error()));
    return ImageOpResult{*path, bytes->size(), stripped->size(), width, height};
}

}  // namespace corvexa::images
