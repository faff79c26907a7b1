#include "images/qr.h"

#include <ReadBarcode.h>

#include <fmt/format.h>

#include "common/utf8.h"
#include "images/codecs.h"
#include "images/job_memory.h"

namespace corvexa::images {

std::string_view unreadable_reason(QrFault fault, std::string_view message) {
    if (fault == QrFault::Checksum) return "Ecc(Too many errors to correct)";
    if (fault == QrFault::Unsupported) return "UnknownDataType(DataType not known or not implemented)";
    // The decoder's format failures, told apart by its messages.
    struct Cause {
        std::string_view message;
        std::string_view reason;
    };
    static constexpr Cause kCauses[] = {
        {"Invalid format information", "Ecc(Version information corrupt)"},
        {"Invalid version", "InvalidVersion(Invalid version or corrupt)"},
        {"Invalid symbol size", "InvalidGridSize(Invalid version or corrupt)"},
        // Codewords that fill no version's grid.
        {"Failed to read codewords", "InvalidGridSize(Invalid version or corrupt)"},
        // More codewords than the version's blocks hold.
        {"Failed to get data blocks", "DataOverflow(Expected less bits to decode)"},
        {"Truncated bit stream", "DataUnderflow(Expected more bits to decode)"},
        {"BitSource::readBits: out of range", "DataUnderflow(Expected more bits to decode)"},
        {"Invalid CodecMode", "UnknownDataType(DataType not known or not implemented)"},
        {"Unsupported HANZI subset", "UnknownDataType(DataType not known or not implemented)"},
        {"ParseECIValue: invalid value", "UnknownDataType(DataType not known or not implemented)"},
    };
    for (const auto& cause : kCauses) {
        if (message == cause.message) return cause.reason;
    }
    // Any other format failure lies in a segment's characters (a digit group past 999, a bad
    // application indicator): the decoder could not write them out.
    return "IoError(Could not write to output)";
}

namespace {

QrFault fault_of(const ZXing::Error& error) {
    switch (error.type()) {
        case ZXing::Error::Type::Checksum: return QrFault::Checksum;
        case ZXing::Error::Type::Unsupported: return QrFault::Unsupported;
        default: return QrFault::Format;
    }
}

}  // namespace

Result<std::vector<std::string>> decode_qr_grey(const Image& grey) {
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    // One pass over the full-size image with the adaptive threshold: no rotation, no downscaled
    // copies, not a pure-code shortcut. (Trying harder only scans every row for finder patterns.)
    hints.setTryHarder(true);
    hints.setTryRotate(false);
    hints.setTryDownscale(false);
    hints.setIsPure(false);
    hints.setBinarizer(ZXing::Binarizer::LocalAverage);
    hints.setReturnErrors(true);
    const ZXing::ImageView view(grey.samples.data(), int(grey.width), int(grey.height), ZXing::ImageFormat::Lum);
    auto results = ZXing::ReadBarcodes(view, hints);
    if (results.empty()) {
        // The finder-pattern search of zxing-cpp 1.4 drops every symbol it sampled but could not
        // decode, whatever the hints ask; only its detector of an image holding one symbol alone
        // hands such a symbol back with its error. That detector looks for nothing else, so a
        // readable code is never found twice, and a photo with other dark content still answers none.
        hints.setIsPure(true);
        for (auto& result : ZXing::ReadBarcodes(view, hints)) {
            if (result.error() || result.isValid()) results.push_back(std::move(result));
        }
    }
    if (results.empty()) return fail("No QR code found in this image");
    std::vector<std::string> out;
    for (const auto& result : results) {
        if (result.error()) {
            out.push_back(fmt::format("(unreadable code: {})", unreadable_reason(fault_of(result.error()), result.error().msg())));
            continue;
        }
        const auto& bytes = result.bytes();
        const std::string text(bytes.begin(), bytes.end());
        if (!common::is_valid_utf8(text)) {
            out.push_back("(unreadable code: Encoding(Not UTF8))");
        } else {
            out.push_back(text);
        }
    }
    return out;
}

Result<std::vector<std::string>> decode_qr_codes(const std::string& path) {
    if (auto admitted = admit_image_file(ImageWork::Qr, path); !admitted) return fail(std::move(admitted.error()));
    auto image = open_image(path);
    if (!image) return fail(std::move(image.error()));
    return decode_qr_grey(to_grey8(*image));
}

}  // namespace corvexa::images
