#include "images/qr.h"

#include <ReadBarcode.h>

#include <fmt/format.h>

#include "common/utf8.h"
#include "images/codecs.h"

namespace corvexa::images {

namespace {

std::string_view error_text(const ZXing::Error& error) {
    switch (error.type()) {
        case ZXing::Error::Type::Checksum: return "Ecc(Too many errors to correct)";
        case ZXing::Error::Type::Unsupported: return "UnknownDataType(DataType not known or not implemented)";
        case ZXing::Error::Type::Format: return "InvalidVersion(Invalid version or corrupt)";
        case ZXing::Error::Type::None: break;
    }
    return "DataUnderflow(Expected more bits to decode)";
}

}  // namespace

Result<std::vector<std::string>> decode_qr_grey(const Image& grey) {
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(false);
    hints.setTryDownscale(false);
    hints.setReturnErrors(true);
    const ZXing::ImageView view(grey.samples.data(), int(grey.width), int(grey.height), ZXing::ImageFormat::Lum);
    const auto results = ZXing::ReadBarcodes(view, hints);
    if (results.empty()) return fail("No QR code found in this image");
    std::vector<std::string> out;
    for (const auto& result : results) {
        if (result.error()) {
            out.push_back(fmt::format("(unreadable code: {})", error_text(result.error())));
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
    auto image = open_image(path);
    if (!image) return fail(std::move(image.error()));
    return decode_qr_grey(to_grey8(*image));
}

}  // namespace corvexa::images
