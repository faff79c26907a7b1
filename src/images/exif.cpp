/*
 * Turns the EXIF block of an image file into named, readable entries plus a "latitude,longitude"
 * text when both coordinates can be read. read_exif admits and loads the file, find_exif_block
 * cuts the TIFF-structured block out of its container, and parse_exif walks the directories in it.
 * The walk first collects a flat list of fields and only then turns them into text, because one
 * field's text can depend on another that stands later in the same directory. The output list, the
 * set of visited offsets and the count of value bytes are shared by the whole walk, nested
 * directories included. A malformed field or directory fails the whole block, so no partial result
 * comes back.
 */
#include "images/exif.h"

#include <algorithm>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "images/files.h"
#include "images/job_memory.h"

namespace corvexa::images {

// Both keys are always written: "gps" starts as null and is replaced only when a position was
// found, so a reader of the JSON need not test whether the key exists. The ordered type keeps
// "entries" ahead of "gps".
void to_json(nlohmann::ordered_json& out, const ExifData& data) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& e : data.entries) entries.push_back({{"tag", e.tag}, {"value", e.value}, {"group", e.group}});
    out = nlohmann::ordered_json{{"entries", std::move(entries)}, {"gps", nullptr}};
    if (data.gps) out["gps"] = *data.gps;
}

namespace {

// Tag numbers are unique only within one kind of directory: 0x0001 is GPSLatitudeRef under Gps but
// InteroperabilityIndex under Interop. Lookups therefore compare the context together with the
// number.
enum class Context { Tiff, Exif, Gps, Interop };

std::string_view context_name(Context c) {
    switch (c) {
        case Context::Tiff: return "Tiff";
        case Context::Exif: return "Exif";
        case Context::Gps: return "Gps";
        case Context::Interop: return "Interop";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new enumerator is left out.
    return "";
}

struct TagName {
    Context context;
    std::uint16_t number;
    std::string_view name;
};

// The Exif 2.32 names of the TIFF, Exif, GPS and interoperability fields.
constexpr TagName kNames[] = {
    {Context::Tiff, 0x0100, "ImageWidth"}, {Context::Tiff, 0x0101, "ImageLength"},
    {Context::Tiff, 0x0102, "BitsPerSample"}, {Context::Tiff, 0x0103, "Compression"},
    {Context::Tiff, 0x0106, "PhotometricInterpretation"}, {Context::Tiff, 0x010e, "ImageDescription"},
    {Context::Tiff, 0x010f, "Make"}, {Context::Tiff, 0x0110, "Model"}, {Context::Tiff, 0x0111, "StripOffsets"},
    {Context::Tiff, 0x0112, "Orientation"}, {Context::Tiff, 0x0115, "SamplesPerPixel"},
    {Context::Tiff, 0x0116, "RowsPerStrip"}, {Context::Tiff, 0x0117, "StripByteCounts"},
    {Context::Tiff, 0x011a, "XResolution"}, {Context::Tiff, 0x011b, "YResolution"},
    {Context::Tiff, 0x011c, "PlanarConfiguration"}, {Context::Tiff, 0x0128, "ResolutionUnit"},
    {Context::Tiff, 0x012d, "TransferFunction"}, {Context::Tiff, 0x0131, "Software"},
    {Context::Tiff, 0x0132, "DateTime"}, {Context::Tiff, 0x013b, "Artist"}, {Context::Tiff, 0x013e, "WhitePoint"},
    {Context::Tiff, 0x013f, "PrimaryChromaticities"}, {Context::Tiff, 0x0201, "JPEGInterchangeFormat"},
    {Context::Tiff, 0x0202, "JPEGInterchangeFormatLength"}, {Context::Tiff, 0x0211, "YCbCrCoefficients"},
    {Context::Tiff, 0x0212, "YCbCrSubSampling"}, {Context::Tiff, 0x0213, "YCbCrPositioning"},
    {Context::Tiff, 0x0214, "ReferenceBlackWhite"}, {Context::Tiff, 0x8298, "Copyright"},
    {Context::Exif, 0x829a, "ExposureTime"}, {Context::Exif, 0x829d, "FNumber"},
    {Context::Exif, 0x8822, "ExposureProgram"}, {Context::Exif, 0x8824, "SpectralSensitivity"},
    {Context::Exif, 0x8827, "PhotographicSensitivity"}, {Context::Exif, 0x8828, "OECF"},
    {Context::Exif, 0x8830, "SensitivityType"}, {Context::Exif, 0x8831, "StandardOutputSensitivity"},
    {Context::Exif, 0x8832, "RecommendedExposureIndex"}, {Context::Exif, 0x8833, "ISOSpeed"},
    {Context::Exif, 0x9000, "ExifVersion"}, {Context::Exif, 0x9003, "DateTimeOriginal"},
    {Context::Exif, 0x9004, "DateTimeDigitized"}, {Context::Exif, 0x9010, "OffsetTime"},
    {Context::Exif, 0x9011, "OffsetTimeOriginal"}, {Context::Exif, 0x9012, "OffsetTimeDigitized"},
    {Context::Exif, 0x9101, "ComponentsConfiguration"}, {Context::Exif, 0x9102, "CompressedBitsPerPixel"},
    {Context::Exif, 0x9201, "ShutterSpeedValue"}, {Context::Exif, 0x9202, "ApertureValue"},
    {Context::Exif, 0x9203, "BrightnessValue"}, {Context::Exif, 0x9204, "ExposureBiasValue"},
    {Context::Exif, 0x9205, "MaxApertureValue"}, {Context::Exif, 0x9206, "SubjectDistance"},
    {Context::Exif, 0x9207, "MeteringMode"}, {Context::Exif, 0x9208, "LightSource"}, {Context::Exif, 0x9209, "Flash"},
    {Context::Exif, 0x920a, "FocalLength"}, {Context::Exif, 0x9214, "SubjectArea"}, {Context::Exif, 0x927c, "MakerNote"},
    {Context::Exif, 0x9286, "UserComment"}, {Context::Exif, 0x9290, "SubSecTime"},
    {Context::Exif, 0x9291, "SubSecTimeOriginal"}, {Context::Exif, 0x9292, "SubSecTimeDigitized"},
    {Context::Exif, 0x9400, "Temperature"}, {Context::Exif, 0x9401, "Humidity"}, {Context::Exif, 0x9402, "Pressure"},
    {Context::Exif, 0x9403, "WaterDepth"}, {Context::Exif, 0x9404, "Acceleration"},
    {Context::Exif, 0x9405, "CameraElevationAngle"}, {Context::Exif, 0xa000, "FlashpixVersion"},
    {Context::Exif, 0xa001, "ColorSpace"}, {Context::Exif, 0xa002, "PixelXDimension"},
    {Context::Exif, 0xa003, "PixelYDimension"}, {Context::Exif, 0xa004, "RelatedSoundFile"},
    {Context::Exif, 0xa20b, "FlashEnergy"}, {Context::Exif, 0xa20c, "SpatialFrequencyResponse"},
    {Context::Exif, 0xa20e, "FocalPlaneXResolution"}, {Context::Exif, 0xa20f, "FocalPlaneYResolution"},
    {Context::Exif, 0xa210, "FocalPlaneResolutionUnit"}, {Context::Exif, 0xa214, "SubjectLocation"},
    {Context::Exif, 0xa215, "ExposureIndex"}, {Context::Exif, 0xa217, "SensingMethod"},
    {Context::Exif, 0xa300, "FileSource"}, {Context::Exif, 0xa301, "SceneType"}, {Context::Exif, 0xa302, "CFAPattern"},
    {Context::Exif, 0xa401, "CustomRendered"}, {Context::Exif, 0xa402, "ExposureMode"},
    {Context::Exif, 0xa403, "WhiteBalance"}, {Context::Exif, 0xa404, "DigitalZoomRatio"},
    {Context::Exif, 0xa405, "FocalLengthIn35mmFilm"}, {Context::Exif, 0xa406, "SceneCaptureType"},
    {Context::Exif, 0xa407, "GainControl"}, {Context::Exif, 0xa408, "Contrast"}, {Context::Exif, 0xa409, "Saturation"},
    {Context::Exif, 0xa40a, "Sharpness"}, {Context::Exif, 0xa40b, "DeviceSettingDescription"},
    {Context::Exif, 0xa40c, "SubjectDistanceRange"}, {Context::Exif, 0xa420, "ImageUniqueID"},
    {Context::Exif, 0xa430, "CameraOwnerName"}, {Context::Exif, 0xa431, "BodySerialNumber"},
    {Context::Exif, 0xa432, "LensSpecification"}, {Context::Exif, 0xa433, "LensMake"},
    {Context::Exif, 0xa434, "LensModel"}, {Context::Exif, 0xa435, "LensSerialNumber"}, {Context::Exif, 0xa500, "Gamma"},
    {Context::Gps, 0x0000, "GPSVersionID"}, {Context::Gps, 0x0001, "GPSLatitudeRef"},
    {Context::Gps, 0x0002, "GPSLatitude"}, {Context::Gps, 0x0003, "GPSLongitudeRef"},
    {Context::Gps, 0x0004, "GPSLongitude"}, {Context::Gps, 0x0005, "GPSAltitudeRef"},
    {Context::Gps, 0x0006, "GPSAltitude"}, {Context::Gps, 0x0007, "GPSTimeStamp"}, {Context::Gps, 0x0008, "GPSSatellites"},
    {Context::Gps, 0x0009, "GPSStatus"}, {Context::Gps, 0x000a, "GPSMeasureMode"}, {Context::Gps, 0x000b, "GPSDOP"},
    {Context::Gps, 0x000c, "GPSSpeedRef"}, {Context::Gps, 0x000d, "GPSSpeed"}, {Context::Gps, 0x000e, "GPSTrackRef"},
    {Context::Gps, 0x000f, "GPSTrack"}, {Context::Gps, 0x0010, "GPSImgDirectionRef"},
    {Context::Gps, 0x0011, "GPSImgDirection"}, {Context::Gps, 0x0012, "GPSMapDatum"},
    {Context::Gps, 0x0013, "GPSDestLatitudeRef"}, {Context::Gps, 0x0014, "GPSDestLatitude"},
    {Context::Gps, 0x0015, "GPSDestLongitudeRef"}, {Context::Gps, 0x0016, "GPSDestLongitude"},
    {Context::Gps, 0x0017, "GPSDestBearingRef"}, {Context::Gps, 0x0018, "GPSDestBearing"},
    {Context::Gps, 0x0019, "GPSDestDistanceRef"}, {Context::Gps, 0x001a, "GPSDestDistance"},
    {Context::Gps, 0x001b, "GPSProcessingMethod"}, {Context::Gps, 0x001c, "GPSAreaInformation"},
    {Context::Gps, 0x001d, "GPSDateStamp"}, {Context::Gps, 0x001e, "GPSDifferential"},
    {Context::Gps, 0x001f, "GPSHPositioningError"}, {Context::Interop, 0x0001, "InteroperabilityIndex"},
};

// A number that the table does not hold for this context still gets a name, with the number in
// decimal: 0x9999 in an Exif directory becomes "Tag(Exif, 39321)".
std::string tag_name(Context context, std::uint16_t number) {
    for (const auto& t : kNames) {
        if (t.context == context && t.number == number) return std::string(t.name);
    }
    return fmt::format("Tag({}, {})", context_name(context), number);
}

// One field as read: its type and its values in generic form.
struct Field {
    // The context says which tag table and display rules apply. It comes from the pointer that led
    // to the directory, not from anything stored in the field.
    Context context;
    std::uint16_t tag;
    std::uint16_t type;
    // 64 bits wide so that an unsigned LONG such as 4294967295 and a negative signed value both
    // fit without a change of meaning.
    std::vector<std::int64_t> ints;                           // BYTE, SHORT, LONG and signed kinds
    std::vector<std::pair<std::int64_t, std::int64_t>> rats;  // RATIONAL, SRATIONAL
    std::vector<double> reals;                                // FLOAT, DOUBLE
    std::string bytes;                                        // ASCII, UNDEFINED
    // Position of the top-level directory in the chain, filled in by read_directory after
    // read_field returns. Fields of nested Exif, GPS and interoperability directories carry the
    // number of the directory they hang from.
    std::size_t ifd = 0;
};

// Reads integers in the block's byte order. It holds a view, so the bytes must outlive it, and u16
// and u32 do not check their position: callers prove the range with in_range first.
class Reader {
public:
    explicit Reader(std::string_view data) : m_data(data) {}
    // Must be set from the header before the first u16 or u32, since both choose their byte order
    // by it.
    bool big = false;

    // Compares n with what is left after `at` instead of adding the two, so huge offsets and
    // lengths from the file cannot wrap around and pass.
    bool in_range(std::uint64_t at, std::uint64_t n) const { return at <= m_data.size() && n <= m_data.size() - at; }
    // Built from single bytes, so the result depends neither on the alignment of `at` nor on the
    // byte order of the machine.
    std::uint16_t u16(std::size_t at) const {
        const auto* p = reinterpret_cast<const unsigned char*>(m_data.data() + at);
        return big ? std::uint16_t((p[0] << 8) | p[1]) : std::uint16_t(p[0] | (p[1] << 8));
    }
    std::uint32_t u32(std::size_t at) const {
        const auto* p = reinterpret_cast<const unsigned char*>(m_data.data() + at);
        // The top byte is widened to unsigned before the shift by 24; as a plain int, a byte of
        // 0x80 or more would be shifted into the sign bit.
        return big ? (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]
                   : (std::uint32_t(p[3]) << 24) | (p[2] << 16) | (p[1] << 8) | p[0];
    }
    std::string_view data() const { return m_data; }

private:
    std::string_view m_data;
};

// Bytes taken by one value of a TIFF field type. 0 marks a type that is not known, which
// read_field turns into an error.
int type_size(std::uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: return 4;
        case 5: case 10: case 12: return 8;
        default: return 0;
    }
}

// What all values of one block may take together: fields may share their data, so the file's size
// alone does not bound what reading them costs.
constexpr std::uint64_t kValueBudget = 16ull << 20;

// Decodes one 12-byte directory entry: tag at 0, type at 2, count at 4, and at 8 either the values
// or their offset. The caller must have checked that the 12 bytes are in range. `spent` runs on
// across all fields of the block, so the budget is for the whole and not for one field.
Result<Field> read_field(const Reader& r, std::size_t entry, Context context, std::uint64_t& spent) {
    Field f{context, r.u16(entry), r.u16(entry + 2), {}, {}, {}, {}};
    const std::uint32_t count = r.u32(entry + 4);
    const int size = type_size(f.type);
    if (size == 0) return fail(fmt::format("Unknown field type {}", f.type));
    // Multiplied in 64 bits: a count near 4294967295 times a size of 8 would wrap in 32 bits and
    // slip past the range check.
    const std::uint64_t total = std::uint64_t(count) * size;
    // Values of up to four bytes sit in the entry itself, larger ones at an offset from the start
    // of the block. Two SHORTs (4 bytes) are read at entry + 8, one RATIONAL (8 bytes) at the
    // offset stored there.
    const std::uint64_t at = total <= 4 ? entry + 8 : r.u32(entry + 8);
    if (!r.in_range(at, total)) return fail("Truncated field value");
    // Charged before anything is copied, and charged again for each field even if several point at
    // the same bytes, because each one makes its own copy.
    spent += total;
    if (spent > kValueBudget) return fail("EXIF values exceed 16 MiB");
    const std::string_view raw = r.data().substr(std::size_t(at), std::size_t(total));
    // A count of 0 runs no round and leaves the value lists empty, so the display code has to cope
    // with a field that holds nothing.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t p = std::size_t(at) + std::size_t(i) * size;
        switch (f.type) {
            case 1: f.ints.push_back(std::uint8_t(raw[i])); break;
            case 6: f.ints.push_back(std::int8_t(raw[i])); break;
            case 3: f.ints.push_back(r.u16(p)); break;
            case 8: f.ints.push_back(std::int16_t(r.u16(p))); break;
            case 4: f.ints.push_back(r.u32(p)); break;
            case 9: f.ints.push_back(std::int32_t(r.u32(p))); break;
            case 5: f.rats.emplace_back(r.u32(p), r.u32(p + 4)); break;
            case 10: f.rats.emplace_back(std::int32_t(r.u32(p)), std::int32_t(r.u32(p + 4))); break;
            case 11: {
                const std::uint32_t bits = r.u32(p);
                float v;
                // Copies the bit pattern instead of converting the number; the integer already has
                // the machine's order because u32 put its bytes in place.
                std::memcpy(&v, &bits, 4);
                f.reals.push_back(v);
                break;
            }
            case 12: {
                // The 64-bit pattern is put together from two words: the high word comes first in
                // a big-endian block and second in a little-endian one, while u32 settles the
                // order within each word.
                const std::uint64_t bits = (std::uint64_t(r.u32(r.big ? p : p + 4)) << 32) | r.u32(r.big ? p + 4 : p);
                double v;
                std::memcpy(&v, &bits, 8);
                f.reals.push_back(v);
                break;
            }
            default: break;
        }
        // ASCII and UNDEFINED values have no case in the switch and are copied in one piece below,
        // so going round once per byte would do nothing.
        if (f.type == 2 || f.type == 7) break;
    }
    if (f.type == 2 || f.type == 7) f.bytes = std::string(raw);
    return f;
}

// Quotes a text so that it stays on one line of printable ASCII: quotes and backslashes get a
// backslash, other bytes outside 0x20..0x7e become hex, so a newline is written \x0a. UTF-8 text
// is escaped byte by byte.
std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c < 0x20 || c > 0x7e) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out.push_back(char(c));
        }
    }
    return out + "\"";
}

// ASCII values: one or more NUL-terminated strings.
std::vector<std::string> ascii_strings(const std::string& bytes) {
    std::vector<std::string> out;
    std::string current;
    for (char c : bytes) {
        if (c == '\0') {
            out.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Keeps a last string that lacks its NUL, and makes sure the result has at least one element,
    // which lets callers take [0] without a test. "a", NUL, "b" gives two strings; "a", NUL gives
    // one; no bytes give one empty string.
    if (!current.empty() || out.empty()) out.push_back(current);
    return out;
}

// The plain form of any field, and the fallback wherever no better text applies. A field fills
// only the store that belongs to its type, so the three loops below never mix kinds. UNDEFINED
// bytes become one hex number, such as 0x03, and rationals keep their fraction, such as 1/200.
std::string generic(const Field& f) {
    std::vector<std::string> parts;
    if (f.type == 2) {
        for (const auto& s : ascii_strings(f.bytes)) parts.push_back(quote_text(s));
    } else if (f.type == 7) {
        std::string hex = "0x";
        for (unsigned char c : f.bytes) hex += fmt::format("{:02x}", c);
        return hex;
    }
    for (auto v : f.ints) parts.push_back(fmt::format("{}", v));
    for (const auto& [n, d] : f.rats) parts.push_back(fmt::format("{}/{}", n, d));
    for (auto v : f.reals) parts.push_back(fmt::format("{}", v));
    return fmt::format("{}", fmt::join(parts, ", "));
}

// Writes a fraction with at most six decimals and no trailing zeros: 28/10 gives "2.800000" and
// then "2.8". A zero denominator is shown as the fraction itself, so nothing is divided by it.
std::string decimal(std::int64_t n, std::int64_t d) {
    if (d == 0) return fmt::format("{}/{}", n, d);
    std::string text = fmt::format("{:.6f}", double(n) / double(d));
    while (!text.empty() && text.back() == '0') text.pop_back();
    // The point is removed only after the zeros. It stops the loop above from eating zeros of the
    // whole part: 100/1 goes from "100.000000" to "100." and then to "100".
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Uses just the first value of a rational or integer field. FLOAT, DOUBLE, text and empty fields
// fall through to the generic form, which lists whatever they hold.
std::string first_decimal(const Field& f) {
    if (!f.rats.empty()) return decimal(f.rats[0].first, f.rats[0].second);
    if (!f.ints.empty()) return fmt::format("{}", f.ints[0]);
    return generic(f);
}

// Empty for a field with a count of 0 and for types that store no integers, so the table lookups
// treat both like an unlisted code.
std::optional<std::int64_t> first_int(const Field& f) {
    if (f.ints.empty()) return std::nullopt;
    return f.ints[0];
}

// Looks up the first integer in a list of code and text pairs. A code that is not listed, or a
// field without integers, keeps its raw value in the answer: compression 9 gives "[reserved
// compression 9]".
std::string from_table(const Field& f, std::string_view what, std::initializer_list<std::pair<int, const char*>> rows) {
    if (auto v = first_int(f)) {
        for (const auto& [key, text] : rows) {
            if (key == *v) return text;
        }
    }
    return fmt::format("[reserved {} {}]", what, generic(f));
}

// The code of a field that holds one: an integer, or the first byte of an UNDEFINED value.
std::optional<std::int64_t> first_code(const Field& f) {
    // The byte is made unsigned first, so 0xff counts as 255 and not as -1.
    if (f.type == 7) return f.bytes.empty() ? std::nullopt : std::optional<std::int64_t>(std::uint8_t(f.bytes[0]));
    return first_int(f);
}

// Same lookup as from_table, but it also accepts a code stored as UNDEFINED, whose `ints` is
// empty. A file source byte of 3 finds its row, while 5 gives "[reserved file source 0x05]".
std::string from_code_table(const Field& f, std::string_view what, std::initializer_list<std::pair<int, const char*>> rows) {
    if (auto v = first_code(f)) {
        for (const auto& [key, text] : rows) {
            if (key == *v) return text;
        }
    }
    return fmt::format("[reserved {} {}]", what, generic(f));
}

// The GPS fields that name their choice with a letter or a digit, as ASCII text.
std::string from_letter_table(const Field& f, std::string_view what, std::initializer_list<std::pair<const char*, const char*>> rows) {
    if (f.type == 2) {
        // Only the first string counts and it must equal the key as a whole: "K" with its NUL
        // matches "K", "KM" does not. Taking [0] is allowed because ascii_strings returns at least
        // one element.
        const std::string letter = ascii_strings(f.bytes)[0];
        for (const auto& [key, text] : rows) {
            if (key == letter) return text;
        }
    }
    return fmt::format("[reserved {} {}]", what, generic(f));
}

// Which colour component each of the four bytes carries, in the order they are stored.
std::string components_text(const Field& f) {
    // Hides the tag table of the same name inside this function; here the index is the component
    // code stored in the byte.
    static constexpr std::array<std::string_view, 7> kNames{"", "Y", "Cb", "Cr", "R", "G", "B"};
    std::string out;
    bool named = f.type == 7 && f.bytes.size() == 4;
    for (unsigned char c : f.bytes) {
        // The range test has to come before the lookup, as the byte is the index. The bytes 1, 2,
        // 3, 0 give "YCbCr", four zeros give "none", and a byte of 7 or more makes the whole value
        // reserved.
        if (c >= kNames.size()) named = false;
        if (!named) break;
        out += kNames[c];
    }
    if (!named) return fmt::format("[reserved components configuration {}]", generic(f));
    return out.empty() ? "none" : out;
}

// Turns "YYYY:MM:DD HH:MM:SS" into "YYYY-MM-DD HH:MM:SS". Only the length of 19 and the two colons
// of the date part are checked, not the digits; any other text comes back quoted in its generic
// form.
std::string datetime(const Field& f) {
    const auto strings = ascii_strings(f.bytes);
    const std::string& s = strings.empty() ? f.bytes : strings[0];
    if (s.size() == 19 && s[4] == ':' && s[7] == ':') {
        return fmt::format("{}-{}-{} {}", s.substr(0, 4), s.substr(5, 2), s.substr(8, 2), s.substr(11));
    }
    return generic(f);
}

// A null pointer means that the directory has no unit field, and inch is then the TIFF default.
std::string resolution_unit_text(const Field* unit) {
    if (!unit) return "inch";
    return from_table(*unit, "resolution unit", {{1, "no absolute unit"}, {2, "inch"}, {3, "cm"}});
}

// Chooses the readable text for one field. `same_ifd` holds all fields of the same top-level
// directory, nested ones included, so that a resolution can find its unit. A case either returns
// its text or breaks out to the generic form at the end, which also covers tags without a case.
std::string display(const Field& f, const std::vector<Field>& same_ifd) {
    // Returns the first match, so if a tag is repeated in the directory the earliest one wins.
    auto find = [&](Context c, std::uint16_t tag) -> const Field* {
        for (const auto& other : same_ifd) {
            if (other.context == c && other.tag == tag) return &other;
        }
        return nullptr;
    };
    const bool text = f.type == 2;
    switch (f.context) {
        case Context::Tiff:
            switch (f.tag) {
                case 0x0100: case 0x0101: return generic(f) + " pixels";
                // Compression and photometric interpretation: the values of TIFF 6.0, which the
                // uncompressed primary images of EXIF follow, with the JPEG thumbnail's 6.
                case 0x0103:
                    return from_table(f, "compression",
                                      {{1, "uncompressed"}, {2, "CCITT 1D modified Huffman"}, {3, "CCITT group 3 fax"},
                                       {4, "CCITT group 4 fax"}, {5, "LZW"}, {6, "JPEG"}, {32773, "PackBits"}});
                case 0x0106:
                    return from_table(f, "photometric interpretation",
                                      {{0, "white is zero"}, {1, "black is zero"}, {2, "RGB"}, {3, "palette color"},
                                       {4, "transparency mask"}, {5, "CMYK"}, {6, "YCbCr"}, {8, "CIELab"}});
                case 0x011c: return from_table(f, "planar configuration", {{1, "chunky format"}, {2, "planar format"}});
                case 0x0112:
                    return from_table(f, "orientation",
                                      {{1, "row 0 at top and column 0 at left"}, {2, "row 0 at top and column 0 at right"},
                                       {3, "row 0 at bottom and column 0 at right"}, {4, "row 0 at bottom and column 0 at left"},
                                       {5, "row 0 at left and column 0 at top"}, {6, "row 0 at right and column 0 at top"},
                                       {7, "row 0 at right and column 0 at bottom"}, {8, "row 0 at left and column 0 at bottom"}});
                // 72/1 with a unit of 2 gives "72 pixels per inch"; with no unit field the text is
                // the same because of the default.
                case 0x011a: case 0x011b:
                    return first_decimal(f) + " pixels per " + resolution_unit_text(find(Context::Tiff, 0x0128));
                case 0x0128: return resolution_unit_text(&f);
                case 0x0132: return text ? datetime(f) : generic(f);
                case 0x0213: return from_table(f, "YCbCr positioning", {{1, "centered"}, {2, "co-sited"}});
                default: break;
            }
            break;
        case Context::Exif:
            switch (f.tag) {
                // Keeps the stored fraction, as in "1/200 s", where the decimal form would read
                // 0.005.
                case 0x829a: return generic(f) + " s";
                case 0x829d: return "f/" + first_decimal(f);
                case 0x8822:
                    return from_table(f, "exposure program",
                                      {{0, "not defined"}, {1, "manual"}, {2, "normal program"}, {3, "aperture priority"},
                                       {4, "shutter priority"}, {5, "creative program"}, {6, "action program"},
                                       {7, "portrait mode"}, {8, "landscape mode"}});
                case 0x8830:
                    return from_table(f, "sensitivity type",
                                      {{0, "unknown"}, {1, "standard output sensitivity"}, {2, "recommended exposure index"},
                                       {3, "ISO speed"}, {4, "standard output sensitivity and recommended exposure index"},
                                       {5, "standard output sensitivity and ISO speed"},
                                       {6, "recommended exposure index and ISO speed"},
                                       {7, "standard output sensitivity, recommended exposure index and ISO speed"}});
                case 0x9101: return components_text(f);
                case 0x9000: case 0xa000:
                    // Four characters hold the version as two digits and two digits: "0232" is cut
                    // to "02", loses its leading zero and becomes "2.32"; "0100" becomes "1.00".
                    // Any other length falls back to the generic form.
                    if (f.bytes.size() == 4) {
                        std::string v = f.bytes.substr(0, 2);
                        if (v[0] == '0') v.erase(0, 1);
                        return v + "." + f.bytes.substr(2);
                    }
                    break;
                case 0x9003: case 0x9004: return text ? datetime(f) : generic(f);
                case 0x9201: case 0x9202: case 0x9203: case 0x9204: case 0x9205: return first_decimal(f) + " EV";
                case 0x9206: return first_decimal(f) + " m";
                case 0x9207:
                    return from_table(f, "metering mode",
                                      {{0, "unknown"}, {1, "average"}, {2, "center-weighted average"}, {3, "spot"},
                                       {4, "multi-spot"}, {5, "pattern"}, {6, "partial"}, {255, "other"}});
                case 0x9208:
                    return from_table(f, "light source",
                                      {{0, "unknown"}, {1, "daylight"}, {2, "fluorescent"}, {3, "tungsten (incandescent light)"},
                                       {4, "flash"}, {9, "fine weather"}, {10, "cloudy weather"}, {11, "shade"},
                                       {12, "daylight fluorescent (D 5700-7100K)"}, {13, "day white fluorescent (N 4600-5500K)"},
                                       {14, "cool white fluorescent (W 3800-4500K)"}, {15, "white fluorescent (WW 3250-3800K)"},
                                       {16, "warm white fluorescent (L 2600-3250K)"}, {17, "standard light A"},
                                       {18, "standard light B"}, {19, "standard light C"}, {20, "D55"}, {21, "D65"},
                                       {22, "D75"}, {23, "D50"}, {24, "ISO studio tungsten"}, {255, "other light source"}});
                case 0x9209:
                    if (auto v = first_int(f)) {
                        // The value is a set of bits: bit 0 tells whether the flash fired, bits 3
                        // and 4 hold the mode and bit 6 red-eye reduction. 0x19 gives "fired,
                        // auto", 0x10 "not fired, suppressed" and 0x59 "fired, auto, red-eye
                        // reduction". Other bits are not shown.
                        std::string out = (*v & 1) ? "fired" : "not fired";
                        if (((*v >> 3) & 3) == 1) out += ", forced";
                        if (((*v >> 3) & 3) == 2) out += ", suppressed";
                        if (((*v >> 3) & 3) == 3) out += ", auto";
                        if (*v & 0x40) out += ", red-eye reduction";
                        return out;
                    }
                    break;
                case 0x920a: case 0xa405: return first_decimal(f) + " mm";
                case 0x9400: return first_decimal(f) + " degC";
                case 0x9401: return first_decimal(f) + " %";
                case 0xa001: return from_table(f, "color space", {{1, "sRGB"}, {0xffff, "uncalibrated"}});
                case 0xa002: case 0xa003: return generic(f) + " pixels";
                case 0xa20e: case 0xa20f: {
                    // Unlike the TIFF resolutions, a missing unit is spelled out here and not
                    // taken to be inch. The lookup uses the Exif context, because this unit has
                    // its own tag in the Exif directory.
                    const Field* unit = find(Context::Exif, 0xa210);
                    return first_decimal(f) + " pixels per " +
                           (unit ? resolution_unit_text(unit) : std::string("[FocalPlaneResolutionUnit missing]"));
                }
                case 0xa210: return resolution_unit_text(&f);
                case 0xa217:
                    return from_table(f, "sensing method",
                                      {{1, "not defined"}, {2, "one-chip color area sensor"}, {3, "two-chip color area sensor"},
                                       {4, "three-chip color area sensor"}, {5, "color sequential area sensor"},
                                       {7, "trilinear sensor"}, {8, "color sequential linear sensor"}});
                case 0xa300:
                    // File source and scene type are stored as UNDEFINED bytes, which from_table
                    // would report as reserved, so they go through the code table.
                    return from_code_table(f, "file source",
                                           {{0, "others"}, {1, "scanner of transparent type"}, {2, "scanner of reflex type"},
                                            {3, "digital still camera"}});
                case 0xa301: return from_code_table(f, "scene type", {{1, "directly photographed image"}});
                case 0xa401: return from_table(f, "custom rendered", {{0, "normal process"}, {1, "custom process"}});
                case 0xa407:
                    return from_table(f, "gain control",
                                      {{0, "none"}, {1, "low gain up"}, {2, "high gain up"}, {3, "low gain down"}, {4, "high gain down"}});
                case 0xa408: return from_table(f, "contrast", {{0, "normal"}, {1, "soft"}, {2, "hard"}});
                case 0xa409: return from_table(f, "saturation", {{0, "normal"}, {1, "low saturation"}, {2, "high saturation"}});
                case 0xa40a: return from_table(f, "sharpness", {{0, "normal"}, {1, "soft"}, {2, "hard"}});
                case 0xa402: return from_table(f, "exposure mode", {{0, "auto exposure"}, {1, "manual exposure"}, {2, "auto bracket"}});
                case 0xa403: return from_table(f, "white balance mode", {{0, "auto white balance"}, {1, "manual white balance"}});
                case 0xa406:
                    return from_table(f, "scene capture type", {{0, "standard"}, {1, "landscape"}, {2, "portrait"}, {3, "night scene"}});
                case 0xa40c:
                    return from_table(f, "subject distance range", {{0, "unknown"}, {1, "macro"}, {2, "close view"}, {3, "distant view"}});
                default: break;
            }
            break;
        case Context::Gps:
            switch (f.tag) {
                case 0x0000:
                    if (!f.ints.empty()) {
                        std::vector<std::string> parts;
                        for (auto v : f.ints) parts.push_back(fmt::format("{}", v));
                        return fmt::format("{}", fmt::join(parts, "."));
                    }
                    break;
                case 0x0001: case 0x0003: case 0x0013: case 0x0015:
                    // The letter is returned bare, without the quotes of the generic form.
                    // ref_letter takes the first character of this text to decide the sign of a
                    // coordinate, so adding words or quotes in front would break the position.
                    if (text) return ascii_strings(f.bytes)[0];
                    break;
                case 0x0002: case 0x0004: case 0x0014: case 0x0016:
                    // Degrees, minutes and seconds are three rationals; with fewer, the values are
                    // listed as they are. 35/1, 30/1, 36/1 gives "35 deg 30 min 36 sec".
                    if (f.rats.size() >= 3) {
                        return fmt::format("{} deg {} min {} sec", decimal(f.rats[0].first, f.rats[0].second),
                                           decimal(f.rats[1].first, f.rats[1].second),
                                           decimal(f.rats[2].first, f.rats[2].second));
                    }
                    break;
                case 0x0005: return from_table(f, "altitude ref", {{0, "above sea level"}, {1, "below sea level"}});
                case 0x0006: return first_decimal(f) + " m";
                case 0x0009:
                    return from_letter_table(f, "GPS status", {{"A", "measurement in progress"}, {"V", "measurement interrupted"}});
                case 0x000a:
                    return from_letter_table(f, "GPS measure mode",
                                             {{"2", "2-dimensional measurement"}, {"3", "3-dimensional measurement"}});
                case 0x000c:
                    return from_letter_table(f, "GPS speed ref",
                                             {{"K", "kilometers per hour"}, {"M", "miles per hour"}, {"N", "knots"}});
                case 0x000e: case 0x0010: case 0x0017:
                    return from_letter_table(f, "GPS direction ref", {{"T", "true direction"}, {"M", "magnetic direction"}});
                case 0x0019:
                    return from_letter_table(f, "GPS distance ref", {{"K", "kilometers"}, {"M", "miles"}, {"N", "nautical miles"}});
                case 0x001e:
                    return from_table(f, "GPS differential",
                                      {{0, "measurement without differential correction"}, {1, "differential correction applied"}});
                default: break;
            }
            break;
        case Context::Interop: break;
    }
    return generic(f);
}

// Names the top-level directory an entry belongs to, counted from 0: the third in the chain gives
// "IFD2".
std::string group_name(std::size_t ifd) {
    if (ifd == 0) return "primary";
    if (ifd == 1) return "thumbnail";
    return fmt::format("IFD{}", ifd);
}

// Reads one directory and, through its pointer fields, the ones nested in it, appending to `out`
// in file order. `next` receives the offset of the following directory in the chain and is null
// for nested ones, which do not continue it. `seen` and `spent` must be the same objects for the
// whole block.
Result<void> read_directory(const Reader& r, std::uint32_t offset, Context context, std::size_t ifd,
                            std::vector<Field>& out, std::set<std::uint32_t>& seen, std::uint32_t* next, int depth,
                            std::uint64_t& spent) {
    if (depth > 3) return fail("Nested directories too deep");
    // An offset may be read once in the whole block, so a chain or pointer that leads back to an
    // earlier directory ends in an error and not in an endless walk. Two pointers to one shared
    // directory fail in the same way.
    if (!seen.insert(offset).second) return fail("Directory loop");
    if (!r.in_range(offset, 2)) return fail("Truncated directory");
    const std::uint16_t count = r.u16(offset);
    // One check covers the two reads that follow: the entries of 12 bytes each and the 4-byte
    // offset behind them. With 2 entries, 28 bytes must follow the count. Nested directories need
    // those last 4 bytes too, though their value is not used.
    if (!r.in_range(std::uint64_t(offset) + 2, std::uint64_t(count) * 12 + 4)) return fail("Truncated directory");
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t entry = std::size_t(offset) + 2 + std::size_t(i) * 12;
        auto field = read_field(r, entry, context, spent);
        if (!field) return fail(field.error());
        field->ifd = ifd;
        const std::uint16_t tag = field->tag;
        // The pointer tags count only in the directory kind that defines them; the same number
        // elsewhere is listed as an ordinary field.
        const bool pointer = (context == Context::Tiff && (tag == 0x8769 || tag == 0x8825)) ||
                             (context == Context::Exif && tag == 0xa005);
        if (pointer && !field->ints.empty()) {
            const Context sub = tag == 0x8769 ? Context::Exif : tag == 0x8825 ? Context::Gps : Context::Interop;
            // The nested fields take the place of the pointer, which is not listed itself. They
            // keep the parent's `ifd`, so they end up in the same group. A pointer without an
            // integer value skips this branch and is listed like any other field.
            auto inner = read_directory(r, std::uint32_t(field->ints[0]), sub, ifd, out, seen, nullptr, depth + 1, spent);
            if (!inner) return inner;
            continue;
        }
        out.push_back(std::move(*field));
    }
    if (next) *next = r.u32(std::size_t(offset) + 2 + std::size_t(count) * 12);
    return {};
}

// Looks only at GPS fields hanging from the first directory, so a position attached to the
// thumbnail or a later directory is shown as entries but does not set the result's position.
const Field* gps_field(const std::vector<Field>& fields, std::uint16_t tag) {
    for (const auto& f : fields) {
        if (f.ifd == 0 && f.context == Context::Gps && f.tag == tag) return &f;
    }
    return nullptr;
}

// Adds up degrees, minutes and seconds: 35, 30, 36 gives 35 + 30/60 + 36/3600 = 35.51. It needs
// three unsigned rationals. A zero denominator is not refused here: the floating-point division
// gives infinity or NaN, which six_decimals spells out.
std::optional<double> degrees(const Field* f) {
    if (!f || f->type != 5 || f->rats.size() < 3) return std::nullopt;
    auto part = [&](int i) { return double(f->rats[i].first) / double(f->rats[i].second); };
    return part(0) + part(1) / 60.0 + part(2) / 3600.0;
}

// Spells the special values itself, so that NaN looks the same whatever its sign bit.
std::string six_decimals(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return fmt::format("{:.6f}", v);
}

// First character of the displayed reference, so "S" gives S. An empty text counts as N, and a
// value of the wrong type gives a character such as a digit, which matches neither S nor W and
// leaves the coordinate positive.
char ref_letter(const Field& f, const std::vector<Field>& fields) {
    const std::string text = display(f, fields);
    return text.empty() ? 'N' : text[0];
}

}  // namespace

// Takes a block that starts at its TIFF header, as all offsets in it count from there. The size
// test comes first because the reads of the header are unchecked, and the byte order is settled
// before the first number is read.
Result<ExifData> parse_exif(std::string_view tiff) {
    Reader r(tiff);
    if (tiff.size() < 8) return fail("Truncated TIFF header");
    if (tiff.substr(0, 2) == "MM") {
        r.big = true;
    } else if (tiff.substr(0, 2) != "II") {
        return fail("Invalid TIFF byte order");
    }
    if (r.u16(2) != 42) return fail("Invalid TIFF magic");
    std::vector<Field> fields;
    std::set<std::uint32_t> seen;
    std::uint32_t offset = r.u32(4);
    std::uint64_t spent = 0;
    // Follows the chain until an offset of 0. A block whose first offset is 0 succeeds with no
    // entries. A ninth directory is an error and does not merely end the list.
    for (std::size_t ifd = 0; offset != 0; ++ifd) {
        if (ifd >= 8) return fail("Limit the IFD count to 8");
        std::uint32_t next = 0;
        auto read = read_directory(r, offset, Context::Tiff, ifd, fields, seen, &next, 0, spent);
        if (!read) return fail(read.error());
        offset = next;
    }
    ExifData data;
    // Fields are copied into groups by top-level directory, so that a thumbnail's resolution finds
    // the thumbnail's unit and not the primary one. `fields` itself stays whole for the GPS
    // lookups further down.
    std::map<std::size_t, std::vector<Field>> by_directory;
    for (const auto& f : fields) by_directory[f.ifd].push_back(f);
    for (const auto& f : fields) {
        data.entries.push_back({tag_name(f.context, f.tag), display(f, by_directory[f.ifd]), group_name(f.ifd)});
    }
    auto lat = degrees(gps_field(fields, 2));
    auto lon = degrees(gps_field(fields, 4));
    // One coordinate alone gives no position. A missing reference leaves the value positive, which
    // means north or east.
    if (lat && lon) {
        // The stored angles are unsigned, so south and west come only from the reference fields:
        // 35.51 with "S" becomes "-35.510000".
        if (const Field* ref = gps_field(fields, 1); ref && ref_letter(*ref, fields) == 'S') *lat = -*lat;
        if (const Field* ref = gps_field(fields, 3); ref && ref_letter(*ref, fields) == 'W') *lon = -*lon;
        data.gps = six_decimals(*lat) + "," + six_decimals(*lon);
    }
    return data;
}

namespace {

// ---- HEIF, HEIC and AVIF: ISO base media files -------------------------------------------------

std::uint64_t big_endian(std::string_view bytes) {
    // No bytes give 0, which Fields::take relies on for fields of width 0. With more than eight
    // bytes the leading ones are shifted out.
    std::uint64_t value = 0;
    for (const char c : bytes) value = (value << 8) | std::uint8_t(c);
    return value;
}

// `body` is a view into the data that was split, so that data must outlive the box.
struct Box {
    std::string type;
    std::string_view body;  // after the header
};

// The boxes of one level, in order.
Result<std::vector<Box>> boxes_in(std::string_view data) {
    std::vector<Box> out;
    while (!data.empty()) {
        if (data.size() < 8) return fail("Truncated HEIF box");
        std::uint64_t size = big_endian(data.substr(0, 4));
        std::size_t header = 8;
        // The size counts the header too. 1 means that the real size follows as a 64-bit number,
        // which makes the header 16 bytes long; 0 means that the box runs to the end of the data.
        if (size == 1) {
            if (data.size() < 16) return fail("Truncated HEIF box");
            size = big_endian(data.substr(8, 8));
            header = 16;
        } else if (size == 0) {
            size = data.size();
        }
        // A size below the header would make the subtraction in the next step wrap, and a size of
        // 0 read from the 64-bit field would keep the loop from advancing. A box of 24 bytes with
        // an 8-byte header has a body of 16.
        if (size < header || size > data.size()) return fail("Truncated HEIF box");
        out.push_back({std::string(data.substr(4, 4)), data.substr(header, std::size_t(size) - header)});
        data.remove_prefix(std::size_t(size));
    }
    return out;
}

// The first box of the type wins. The pointer points into `boxes` and is valid only while that
// vector lives unchanged.
const Box* box_named(const std::vector<Box>& boxes, std::string_view type) {
    for (const auto& box : boxes) {
        if (box.type == type) return &box;
    }
    return nullptr;
}

// Reads big-endian fields of a box body one after another; any read past the end marks it short.
struct Fields {
    std::string_view data;
    bool short_read = false;
    std::uint64_t take(std::size_t bytes) {
        // Emptying the data makes later reads of one byte or more fail as well, so a caller can
        // take several fields and test `short_read` once. A width of 0 gives 0 without marking
        // anything, which suits fields that a file leaves out.
        if (bytes > data.size()) {
            short_read = true;
            data = {};
            return 0;
        }
        const std::uint64_t value = big_endian(data.substr(0, bytes));
        data.remove_prefix(bytes);
        return value;
    }
};

// The id of the first item of type "Exif" in an item information box.
std::optional<std::uint32_t> exif_item_id(std::string_view iinf) {
    // Version and flags come first, and the version sets the width of the entry count. The count
    // is read only to step over it, since the entries are boxes that end with the data. Malformed
    // boxes give the same empty answer as a box without an Exif item.
    Fields f{iinf};
    const auto version = f.take(1);
    f.take(3);
    f.take(version == 0 ? 2 : 4);  // entry count
    if (f.short_read) return std::nullopt;
    auto entries = boxes_in(f.data);
    if (!entries) return std::nullopt;
    for (const auto& entry : *entries) {
        if (entry.type != "infe") continue;
        Fields e{entry.body};
        const auto infe_version = e.take(1);
        e.take(3);
        // Entries before version 2 do not carry the four-letter item type, so there is nothing to
        // compare. The id takes two bytes in version 2 and four bytes later.
        if (infe_version < 2) continue;
        const auto id = e.take(infe_version == 2 ? 2 : 4);
        e.take(2);  // protection index
        if (!e.short_read && e.data.substr(0, 4) == "Exif") return std::uint32_t(id);
    }
    return std::nullopt;
}

// The bytes of item `id` from the item location box: its extents joined, from the file or from
// the item data box.
Result<std::string> item_bytes(std::string_view iloc, std::uint32_t id, std::string_view file, std::string_view idat) {
    Fields f{iloc};
    const auto version = f.take(1);
    f.take(3);
    // Four widths in bytes, packed into 4 bits each. 0x4440 means offset 4, length 4, base 4 and
    // no index; a width of 0 means the field is absent and reads as 0. Version 0 does not use the
    // lowest 4 bits.
    const auto sizes = f.take(2);
    const std::size_t offset_size = (sizes >> 12) & 0xf, length_size = (sizes >> 8) & 0xf;
    const std::size_t base_size = (sizes >> 4) & 0xf, index_size = version >= 1 ? sizes & 0xf : 0;
    const auto count = f.take(version < 2 ? 2 : 4);
    // Entries vary in length, so those of other items have to be read through to reach the wanted
    // one. The test of `short_read` ends the loop early when a count promises more than the box
    // holds.
    for (std::uint64_t i = 0; i < count && !f.short_read; ++i) {
        const auto item = f.take(version < 2 ? 2 : 4);
        // Method 0 counts offsets from the start of the file, 1 from the start of the item data
        // box. Others are refused, but only if the wanted item uses them.
        const auto method = version >= 1 ? f.take(2) & 0xf : 0;
        f.take(2);  // data reference
        const auto base = f.take(base_size);
        const auto extents = f.take(2);
        std::string out;
        bool readable = method <= 1;
        for (std::uint64_t e = 0; e < extents && !f.short_read; ++e) {
            f.take(index_size);
            const auto offset = base + f.take(offset_size);
            const auto length = f.take(length_size);
            // Stands after the reads on purpose: the extent's fields must be consumed even for an
            // item that is passed over, or the following entry would be read from the wrong place.
            if (item != id || !readable) continue;
            const std::string_view source = method == 0 ? file : idat;
            if (offset > source.size() || length > source.size() - offset) return fail("Truncated HEIF Exif item");
            out.append(source.substr(std::size_t(offset), std::size_t(length)));
        }
        // A box that ends inside the wanted item must not return the extents gathered so far, so
        // this test comes before the id is compared.
        if (f.short_read) break;
        if (item == id) {
            if (!readable) return fail("Unsupported HEIF item construction");
            return out;
        }
    }
    if (f.short_read) return fail("Truncated HEIF box");
    return fail("No location for the HEIF Exif item");
}

}  // namespace

// Recognises the file by the brands in its leading "ftyp" box. The size test comes first because
// substr throws when it starts past the end.
bool is_heif_family(std::string_view file) {
    if (file.size() < 16 || file.substr(4, 4) != "ftyp") return false;
    const std::uint64_t size = big_endian(file.substr(0, 4));
    // 16 bytes hold size, type, major brand and minor version, the least such a box can have. The
    // special sizes 0 and 1 are below that and so are refused.
    if (size < 16 || size > file.size()) return false;
    static constexpr std::string_view kBrands[] = {"mif1", "msf1", "miaf", "heic", "heix", "heim", "heis",
                                                   "hevc", "hevx", "avif", "avis"};
    auto known = [](std::string_view brand) {
        return std::find(std::begin(kBrands), std::end(kBrands), brand) != std::end(kBrands);
    };
    if (known(file.substr(8, 4))) return true;
    // The compatible brands start at 16; the four bytes at 12 are the minor version and are
    // skipped. In a box of 24 bytes the brands at 16 and 20 are tested.
    for (std::size_t at = 16; at + 4 <= size; at += 4) {
        if (known(file.substr(at, 4))) return true;
    }
    return false;
}

// Goes from the "meta" box to the item information for the id, to the item location for the
// extents, and then trims what stands before the TIFF header. The whole file is needed, as extents
// may point anywhere in it.
Result<std::string> heif_exif_item(std::string_view file) {
    auto top = boxes_in(file);
    if (!top) return fail(std::move(top.error()));
    const Box* meta = box_named(*top, "meta");
    if (meta == nullptr || meta->body.size() < 4) return fail("No meta box in the HEIF file");
    // The meta box starts with four bytes of version and flags, and its child boxes begin after
    // them.
    auto inside = boxes_in(meta->body.substr(4));
    if (!inside) return fail(std::move(inside.error()));
    const Box* iinf = box_named(*inside, "iinf");
    const auto id = iinf != nullptr ? exif_item_id(iinf->body) : std::nullopt;
    if (!id) return fail("No Exif item in the HEIF file");
    const Box* iloc = box_named(*inside, "iloc");
    if (iloc == nullptr) return fail("No location for the HEIF Exif item");
    const Box* idat = box_named(*inside, "idat");
    // Without an item data box an empty view is passed, so a non-empty extent that refers to it
    // fails as truncated.
    auto item = item_bytes(iloc->body, *id, file, idat != nullptr ? idat->body : std::string_view());
    if (!item) return fail(std::move(item.error()));
    // The item opens with the offset of the TIFF header past these four bytes.
    if (item->size() < 4) return fail("Truncated HEIF Exif item");
    // An offset of 6 jumps over an "Exif" marker with its two NULs. If the offset is 0 and the
    // marker is there all the same, it is removed below; either way the block begins at the TIFF
    // header, as parse_exif needs.
    const std::uint64_t skip = big_endian(std::string_view(*item).substr(0, 4));
    if (skip > item->size() - 4) return fail("Truncated HEIF Exif item");
    std::string block = item->substr(4 + std::size_t(skip));
    // The length is given because the marker contains NULs, at which a plain C string would end.
    if (block.starts_with(std::string_view("Exif\0\0", 6))) block.erase(0, 6);
    return block;
}

// Tells the container by its first bytes and returns the EXIF block without the container's own
// framing, ready for parse_exif. Once a signature matches, only that format is searched, and a
// file without EXIF data gets an error that names the format.
Result<std::string> find_exif_block(std::string_view file) {
    using namespace std::string_view_literals;
    // Does no range check; each loop below makes sure that the header bytes it reads are inside
    // the file.
    auto u8at = [&](std::size_t i) { return std::uint8_t(file[i]); };
    // A TIFF file is itself the block, so it is returned whole: its offsets count from the start
    // of the file. The sv suffix keeps the NUL bytes of the literals in the comparison.
    if (file.substr(0, 4) == "II\x2a\x00"sv || file.substr(0, 4) == "MM\x00\x2a"sv) return std::string(file);
    if (file.size() >= 2 && u8at(0) == 0xff && u8at(1) == 0xd8) {
        for (std::size_t at = 2; at + 4 <= file.size();) {
            if (u8at(at) != 0xff) return fail("Invalid JPEG marker");
            const std::uint8_t marker = u8at(at + 1);
            // Stops at the start of the scan or the end of the image, since compressed data
            // follows the scan header and cannot be walked as segments.
            if (marker == 0xda || marker == 0xd9) break;
            // The length includes its own two bytes but not the marker: a length of 16 has a
            // payload of 14 and the next marker is 18 bytes on. Below 2 the payload size would
            // wrap.
            const std::size_t length = (std::size_t(u8at(at + 2)) << 8) | u8at(at + 3);
            if (length < 2 || at + 2 + length > file.size()) return fail("Truncated JPEG segment");
            const std::string_view payload = file.substr(at + 4, length - 2);
            // APP1 segments also carry other data such as XMP, so the marker alone is not enough.
            // The six bytes of the prefix are dropped.
            if (marker == 0xe1 && payload.substr(0, 6) == "Exif\0\0"sv) return std::string(payload.substr(6));
            at += 2 + length;
        }
        return fail("No Exif segment in the JPEG file");
    }
    if (file.substr(0, 8) == "\x89PNG\r\n\x1a\n"sv) {
        for (std::size_t at = 8; at + 12 <= file.size();) {
            const std::size_t length = (std::size_t(u8at(at)) << 24) | (u8at(at + 1) << 16) | (u8at(at + 2) << 8) | u8at(at + 3);
            // A chunk has 12 bytes around its data: length, type and checksum. The loop condition
            // guarantees them, so the subtraction cannot wrap. The checksum is stepped over, not
            // verified.
            if (length > file.size() - at - 12) return fail("Truncated PNG chunk");
            // An eXIf chunk may stand anywhere before IEND, also after the image data.
            if (file.substr(at + 4, 4) == "eXIf") return std::string(file.substr(at + 8, length));
            if (file.substr(at + 4, 4) == "IEND") break;
            at += 12 + length;
        }
        return fail("No eXIf chunk in the PNG file");
    }
    // The size test must come first, as substr(8, 4) throws on a file shorter than 8 bytes.
    if (file.size() >= 12 && file.substr(0, 4) == "RIFF" && file.substr(8, 4) == "WEBP") {
        for (std::size_t at = 12; at + 8 <= file.size();) {
            const std::size_t size = u8at(at + 4) | (u8at(at + 5) << 8) | (u8at(at + 6) << 16) | (std::size_t(u8at(at + 7)) << 24);
            if (size > file.size() - at - 8) return fail("Truncated WebP chunk");
            if (file.substr(at, 4) == "EXIF") {
                std::string_view block = file.substr(at + 8, size);
                // The prefix is optional here: some writers copy it from JPEG into the WebP chunk,
                // and parse_exif expects the byte order mark first.
                if (block.substr(0, 6) == "Exif\0\0"sv) block.remove_prefix(6);
                return std::string(block);
            }
            // RIFF pads chunks to an even length without counting the pad byte in the size: a
            // chunk of 5 bytes moves on by 8 + 5 + 1 = 14.
            at += 8 + size + (size & 1);
        }
        return fail("No EXIF chunk in the WebP file");
    }
    if (is_heif_family(file)) return heif_exif_item(file);
    return fail("Unknown image format");
}

// Asks for admission before the file is loaded, so a refused file costs no memory for its
// contents. Errors of admission and reading are passed on unchanged, while a missing or malformed
// block is reported with "No EXIF data:" in front, which lets a caller tell the two apart.
Result<ExifData> read_exif(const std::string& path) {
    if (auto admitted = admit_image_file(ImageWork::Exif, path); !admitted) return fail(std::move(admitted.error()));
    auto bytes = read_file(path);
    if (!bytes) return fail(std::move(bytes.error()));
    auto block = find_exif_block(*bytes);
    if (!block) return fail(fmt::format("No EXIF data: {}", block.error()));
    auto data = parse_exif(*block);
    if (!data) return fail(fmt::format("No EXIF data: {}", data.error()));
    return data;
}

}  // namespace corvexa::images
