/*
 * Checks EXIF reading at three levels: read_exif on a path, find_exif_block on the bytes of a
 * container, and parse_exif on a bare TIFF block. Expected results come from literals for one
 * fixture photo, from the exiftool program run on that photo and on edited copies, and from blocks
 * and containers assembled byte by byte. For the exiftool comparison, raw_value and exiftool_key
 * translate shown fields into exiftool's terms so that two ordered lists can be compared pairwise.
 * The tests share no mutable state; files they write go into a TempDir of their own.
 */
#include "images/exif.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>
#include <zlib.h>

#include "image_test_support.h"
#include "images/operations.h"
#include "support/app_fixture.h"

namespace corvexa::images {
namespace {

using corvexa::testing::TempDir;
using namespace test;

// Gives the first match, which matters because XResolution and ResolutionUnit occur twice in the
// fixture: the primary entry comes first and hides the thumbnail's. The group is appended so that
// one string comparison checks both.
std::string value_of(const ExifData& data, const std::string& tag) {
    for (const auto& e : data.entries) {
        if (e.tag == tag) return e.value + " [" + e.group + "]";
    }
    return "(absent)";
}

TEST(Exif, FixtureFieldsInFileOrderWithUnits) {
    auto data = read_exif(fixture("exif-gps.jpg").string());
    ASSERT_TRUE(data) << data.error();
    std::vector<std::string> tags;
    for (const auto& e : data->entries) tags.push_back(e.tag);
    // The order is part of the contract: primary fields, then Exif, then GPS, then the thumbnail's
    // own two fields, which repeat names seen earlier. That makes 18 entries, the limit used again
    // where the block is cut short.
    EXPECT_EQ(tags, (std::vector<std::string>{"Make", "Model", "Orientation", "XResolution", "YResolution",
                                              "ResolutionUnit", "ExposureTime", "FNumber", "PhotographicSensitivity",
                                              "DateTimeOriginal", "FocalLength", "Tag(Exif, 49152)", "GPSLatitudeRef",
                                              "GPSLatitude", "GPSLongitudeRef", "GPSLongitude", "XResolution",
                                              "ResolutionUnit"}));
    // Values are in display form. Text keeps its quotes and has inner quotes escaped, so EOS "R"
    // is shown with backslashes, while an unknown tag is named by directory and decimal number.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Make", "\"Canon\" [primary]"},
        {"Model", "\"EOS \\\"R\\\"\" [primary]"},
        {"Orientation", "row 0 at right and column 0 at top [primary]"},
        {"XResolution", "72 pixels per inch [primary]"},
        {"ResolutionUnit", "inch [primary]"},
        {"ExposureTime", "1/125 s [primary]"},
        {"FNumber", "f/2.8 [primary]"},
        {"PhotographicSensitivity", "100 [primary]"},
        {"DateTimeOriginal", "2024-05-01 12:00:00 [primary]"},
        {"FocalLength", "50 mm [primary]"},
        {"Tag(Exif, 49152)", "7 [primary]"},
        {"GPSLatitudeRef", "N [primary]"},
        {"GPSLatitude", "48 deg 51 min 29.64 sec [primary]"},
    };
    for (const auto& [tag, value] : expected) EXPECT_EQ(value_of(*data, tag), value) << tag;
    EXPECT_EQ(data->entries.back().group, "thumbnail");
    // The thumbnail's resolution takes its unit from the thumbnail's own ResolutionUnit. Using the
    // primary one would give inch here instead of cm.
    EXPECT_EQ(data->entries[data->entries.size() - 2].value, "96 pixels per cm");
    // 48 + 51/60 + 29.64/3600 is 48.858233 when rounded to six decimals.
    EXPECT_EQ(data->gps, "48.858233,2.294500");
    // The ordered JSON type keeps keys in insertion order, so the exact dump of an entry below
    // also fixes the order tag, value, group.
    nlohmann::ordered_json json = *data;
    EXPECT_EQ(json["gps"], "48.858233,2.294500");
    EXPECT_EQ(json["entries"][0].dump(), R"({"tag":"Make","value":"\"Canon\"","group":"primary"})");
}

// Our shown value turned back into the number or text `exiftool -n` prints for the field.
std::string raw_value(const std::string& tag, const std::string& shown) {
    // Keyed by tag first, since the same words could belong to different fields. A tag listed here
    // must have all its shown words listed too: an unknown one comes back as a marked message that
    // cannot equal exiftool's number and so appears in the failure.
    static const std::map<std::string, std::map<std::string, std::string>> enumerations{
        {"Orientation",
         {{"row 0 at top and column 0 at left", "1"}, {"row 0 at top and column 0 at right", "2"},
          {"row 0 at bottom and column 0 at right", "3"}, {"row 0 at bottom and column 0 at left", "4"},
          {"row 0 at left and column 0 at top", "5"}, {"row 0 at right and column 0 at top", "6"},
          {"row 0 at right and column 0 at bottom", "7"}, {"row 0 at left and column 0 at bottom", "8"}}},
        {"ResolutionUnit", {{"no absolute unit", "1"}, {"inch", "2"}, {"cm", "3"}}},
    };
    if (auto e = enumerations.find(tag); e != enumerations.end()) {
        auto v = e->second.find(shown);
        return v == e->second.end() ? "(not an enumeration value: " + shown + ")" : v->second;
    }
    // Undoes the quoting: the outer quotes are skipped and a backslash gives way to the character
    // after it, so \"R\" becomes "R". The bound i + 2 keeps the closing quote from being taken as
    // an escaped character.
    if (shown.size() >= 2 && shown.front() == '"' && shown.back() == '"') {
        std::string text;
        for (std::size_t i = 1; i + 1 < shown.size(); ++i) {
            if (shown[i] == '\\' && i + 2 < shown.size()) ++i;
            text += shown[i];
        }
        return text;
    }
    double d = 0, m = 0, sec = 0, num = 0, den = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Each pattern is accepted on its count of converted numbers, which is what tells the forms
    // apart. "72 pixels per inch" converts one number here and falls through, while "48 deg 51 min
    // 29.64 sec" converts three and becomes decimal degrees without a sign.
    if (std::sscanf(shown.c_str(), "%lf deg %lf min %lf sec", &d, &m, &sec) == 3) return fmt::format("{}", d + m / 60 + sec / 3600);
    // "1/125 s" gives 0.008. An f-number such as "f/2.8" converts nothing here because it starts
    // with a letter, so it reaches the next pattern.
    if (std::sscanf(shown.c_str(), "%lf/%lf s", &num, &den) == 2) return fmt::format("{}", num / den);
    if (std::sscanf(shown.c_str(), "f/%lf", &num) == 1) return fmt::format("{}", num);
    // Needs all six parts; the result is rebuilt with colons in the date, as exiftool prints it:
    // 2024-05-01 becomes 2024:05:01.
    if (std::sscanf(shown.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) == 6) {
        return fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", year, month, day, hour, minute, second);
    }
    // With no space in the text, find gives npos and substr returns the whole, so "N" stays "N"
    // and "18.5 mm" becomes "18.5".
    return shown.substr(0, shown.find(' '));  // a number followed by its unit, or a single word
}

// exiftool's group and name for one of our fields.
std::string exiftool_key(const ExifEntry& e) {
    static const std::map<std::string, std::string> names{{"PhotographicSensitivity", "ISO"}};
    std::string name = e.tag;
    if (auto n = names.find(name); n != names.end()) name = n->second;
    unsigned number = 0;
    // A field without a name is keyed by its number in hexadecimal: 49152 becomes
    // ExifIFD:Exif_0xc000.
    if (std::sscanf(e.tag.c_str(), "Tag(Exif, %u)", &number) == 1) return fmt::format("ExifIFD:Exif_0x{:04x}", number);
    // Must come before the lookup in the tiff set, or the thumbnail's XResolution would be filed
    // under IFD0 and clash with the primary one.
    if (e.group == "thumbnail") return "IFD1:" + name;
    if (name.rfind("GPS", 0) == 0) return "GPS:" + name;
    // Names that belong to IFD0; whatever is left over counts as ExifIFD. An edit that adds
    // another IFD0 field needs its name here, or its key will not match.
    static const std::set<std::string> tiff{"Make", "Model", "Orientation", "XResolution", "YResolution", "ResolutionUnit",
                                            "Software", "DateTime", "Artist", "Copyright", "ImageDescription"};
    return (tiff.contains(name) ? "IFD0:" : "ExifIFD:") + name;
}

// The fixture as it is and rewritten by exiftool with other values: every field exiftool lists in
// the image directories is ours, in the same order, with the same value once the unit is taken
// off, and the GPS position is exiftool's signed composite.
TEST(Exif, MatchesExiftoolNumbers) {
    TempDir dir;
    // The empty edit means the untouched fixture. The others cover both hemispheres, short and
    // long exposures and a changed thumbnail unit; the third sets the latitude south but leaves
    // the longitude reference alone, so the two signs differ. A # after a tag name makes exiftool
    // take the raw number instead of its wording.
    const std::vector<std::vector<std::string>> edits{
        {},
        {"-GPSLatitudeRef=S", "-GPSLongitudeRef=W", "-Orientation#=3", "-ExposureTime=1/4000", "-FNumber=16"},
        {"-Make=Nikon Corporation", "-ISO=6400", "-FocalLength=18.5", "-DateTimeOriginal=1999:12:31 23:59:58",
         "-GPSLatitude=33.8688", "-GPSLatitudeRef=S", "-GPSLongitude=151.2093", "-IFD1:ResolutionUnit#=2"},
    };
    int index = 0;
    for (const auto& edit : edits) {
        SCOPED_TRACE(fmt::format("edit {}", index));
        fs::path file = fixture("exif-gps.jpg");
        if (!edit.empty()) {
            const fs::path edited = dir.path() / fmt::format("edited{}.jpg", index);
            std::vector<std::string> args{"exiftool", "-q", "-q"};
            args.insert(args.end(), edit.begin(), edit.end());
            // With -o exiftool writes a new file and leaves the shared fixture as it was.
            args.insert(args.end(), {"-o", edited.string(), file.string()});
            run_tool(args);
            ASSERT_TRUE(fs::exists(edited)) << "exiftool wrote no file";
            file = edited;
        }
        // Advanced only after the trace text and the output name have used it, so both carry the
        // same number.
        ++index;
        // The options ask for JSON, keys prefixed with the specific directory, duplicate tags, raw
        // numbers and unknown tags. The prefix keeps IFD0:XResolution and IFD1:XResolution apart,
        // and the ordered JSON type preserves exiftool's order, on which the pairwise comparison
        // rests.
        const auto listing = nlohmann::ordered_json::parse(run_tool({"exiftool", "-j", "-G1", "-a", "-n", "-u", file.string()}));
        std::vector<std::pair<std::string, std::string>> theirs;
        for (const auto& [key, value] : listing[0].items()) {
            // Keeps the image directories and drops other groups, such as the Composite values
            // that are read separately for the position.
            for (const char* group : {"IFD0:", "ExifIFD:", "GPS:", "IFD1:"}) {
                if (key.rfind(group, 0) == 0) {
                    theirs.emplace_back(key, value.is_string() ? value.get<std::string>() : fmt::format("{}", value.get<double>()));
                }
            }
        }
        auto data = read_exif(file.string());
        ASSERT_TRUE(data) << data.error();
        std::vector<std::pair<std::string, std::string>> ours;
        for (const auto& e : data->entries) ours.emplace_back(exiftool_key(e), raw_value(e.tag, e.value));
        // Stops the test on a mismatch, since the loop below indexes theirs by positions of ours.
        ASSERT_EQ(ours.size(), theirs.size());
        for (std::size_t i = 0; i < ours.size(); ++i) {
            EXPECT_EQ(ours[i].first, theirs[i].first) << i;
            char* end = nullptr;
            const double a = std::strtod(ours[i].second.c_str(), &end);
            // Numeric means that strtod consumed the whole text. The empty check is needed because
            // an empty string also leaves end at the terminator.
            const bool numeric = !ours[i].second.empty() && *end == '\0';
            if (numeric && listing[0][theirs[i].first].is_number()) {
                // Our value was rebuilt from displayed text, so it may differ in the last digits.
                // The tolerance is relative above 1 and absolute below: 6.4e-6 for an ISO of 6400,
                // 1e-9 for an exposure of 0.00025.
                EXPECT_NEAR(a, listing[0][theirs[i].first].get<double>(), 1e-9 * std::max(1.0, std::abs(a))) << theirs[i].first;
            } else {
                EXPECT_EQ(ours[i].second, theirs[i].second) << theirs[i].first;
            }
        }
        ASSERT_TRUE(data->gps);
        EXPECT_EQ(*data->gps, fmt::format("{:.6f},{:.6f}", listing[0]["Composite:GPSLatitude"].get<double>(),
                                          listing[0]["Composite:GPSLongitude"].get<double>()));
    }
}

// A little-endian TIFF block with one GPS directory, built per case.
std::string gps_block(const std::string& lat_ref, std::array<std::uint32_t, 6> lat, const std::string& lon_ref,
                      std::array<std::uint32_t, 6> lon) {
    // The explicit length is needed because the literal holds null bytes. The header is the byte
    // order, the number 42 and the offset 8 of the first directory.
    std::string out("II\x2a\0\x08\0\0\0", 8);
    auto u16 = [&](std::uint32_t v) { out.push_back(char(v)), out.push_back(char(v >> 8)); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
    // IFD0 at 8: one entry, the GPS pointer.
    u16(1), u16(0x8825), u16(4), u32(1), u32(26), u32(0);
    // GPS IFD at 26.
    const int entries = int(!lat_ref.empty()) + int(!lon_ref.empty()) + 2;
    // The rationals follow the GPS directory: a two-byte count, 12 bytes per entry and a four-byte
    // next offset. With both references that is 26 + 2 + 48 + 4 = 80, without them 56.
    const std::uint32_t data_at = 26 + 2 + entries * 12 + 4;
    u16(std::uint32_t(entries));
    // A reference is stored inline as ASCII of count 2, the letter and its null, padded to the
    // four-byte value slot. It must be one character long, as a longer one would shift what
    // follows. An empty string leaves the entry out.
    if (!lat_ref.empty()) u16(1), u16(2), u32(2), out += lat_ref, out.push_back('\0'), out += std::string(2, '\0');
    u16(2), u16(5), u32(3), u32(data_at);
    if (!lon_ref.empty()) u16(3), u16(2), u32(2), out += lon_ref, out.push_back('\0'), out += std::string(2, '\0');
    // Three rationals of two 32-bit numbers take 24 bytes, so the longitude starts that far after
    // the latitude.
    u16(4), u16(5), u32(3), u32(data_at + 24);
    u32(0);
    for (auto v : lat) u32(v);
    for (auto v : lon) u32(v);
    return out;
}

TEST(Exif, GpsPositionFromTheReferences) {
    // Numerator and denominator pairs for degrees, minutes and seconds: 2964/100 is 29.64 seconds,
    // and 2 + 17/60 + 40.2/3600 is 2.2945 degrees.
    const std::array<std::uint32_t, 6> lat{48, 1, 51, 1, 2964, 100}, lon{2, 1, 17, 1, 4020, 100};
    const std::array<std::uint32_t, 6> zero{0, 1, 0, 1, 0, 1}, broken{1, 0, 0, 1, 0, 1};
    struct Case {
        const char* name;
        std::string block;
        std::optional<std::string> gps;
    };
    // Only a capital S or W turns the sign, and a missing reference counts as positive. The last
    // two rows pin floating-point results: negating zero keeps the minus sign in the text, and 1/0
    // degrees is shown as inf rather than dropping the position.
    const std::vector<Case> cases = {
        {"north east", gps_block("N", lat, "E", lon), "48.858233,2.294500"},
        {"south west", gps_block("S", lat, "W", lon), "-48.858233,-2.294500"},
        {"no references", gps_block("", lat, "", lon), "48.858233,2.294500"},
        {"lower-case letters do not negate", gps_block("s", lat, "w", lon), "48.858233,2.294500"},
        {"negative zero", gps_block("S", zero, "E", zero), "-0.000000,0.000000"},
        {"zero denominator", gps_block("N", broken, "E", lon), "inf,2.294500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = parse_exif(c.block);
        ASSERT_TRUE(data) << data.error();
        EXPECT_EQ(data->gps, c.gps);
    }
}

// Big-endian, as both PNG chunks and HEIF boxes store their numbers. Taking 64 bits lets sizes be
// passed directly; the low 32 are written.
std::string u32be(std::uint64_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// The size field counts its own four bytes and the type's four, so a body of 16 bytes gives 24.
std::string box(std::string_view type, std::string_view body) { return u32be(8 + body.size()) + std::string(type) + std::string(body); }
// Adds the version byte and three zero flag bytes that such boxes carry before their content.
std::string full_box(std::string_view type, int version, std::string_view body) {
    return box(type, std::string(1, char(version)) + std::string(3, '\0') + std::string(body));
}

// A HEIF-family file whose Exif item (a four-byte header offset, "Exif\0\0", the TIFF block)
// lies in the media data (item location version 0, file offsets) or in the item data box
// (version 1, construction method 1).
std::string heif_with_exif(std::string_view brand, std::string_view tiff, bool in_idat) {
    // The leading 6 is the distance from the end of that number to the TIFF header, here the
    // length of "Exif" and its two nulls.
    const std::string item = u32be(6) + std::string("Exif\0\0", 6) + std::string(tiff);
    const std::string ftyp = box("ftyp", std::string(brand) + u32be(0) + "mif1" + std::string(brand));
    const std::string hdlr = full_box("hdlr", 0, u32be(0) + "pict" + std::string(13, '\0'));
    // Item 1 is the picture and is listed before the Exif item, so a reader has to choose by item
    // type rather than take the first.
    const std::string picture = full_box("infe", 2, std::string("\0\1\0\0", 4) + "av01" + std::string(1, '\0'));
    const std::string exif = full_box("infe", 2, std::string("\0\2\0\0", 4) + "Exif" + std::string(1, '\0'));
    const std::string iinf = full_box("iinf", 0, std::string("\0\2", 2) + picture + exif);
    auto meta_with = [&](std::uint32_t offset) {
        std::string iloc;
        if (in_idat) {
            // offset and length 4 bytes, no base or index; one item: id 2, method 1, one extent
            iloc = full_box("iloc", 1, std::string("\x44\x00\x00\x01\x00\x02\x00\x01\x00\x00\x00\x01", 12) + u32be(0) +
                                           u32be(item.size()));
            return full_box("meta", 0, hdlr + iinf + iloc + box("idat", item));
        }
        // Version 0 has no construction method field, so its fixed part is two bytes shorter than
        // in version 1, and the offset counts from the start of the file.
        iloc = full_box("iloc", 0, std::string("\x44\x00\x00\x01\x00\x02\x00\x00\x00\x01", 10) + u32be(offset) +
                                       u32be(item.size()));
        return full_box("meta", 0, hdlr + iinf + iloc);
    };
    // The offset depends on the size of the meta box that contains it. As it is stored in a fixed
    // four bytes, a first build with 0 already has the final size.
    const std::size_t meta_size = meta_with(0).size();
    const std::string mdat = box("mdat", std::string(16, '\x55') + item);
    // The item starts after ftyp, meta, the 8-byte mdat header and 16 filler bytes. When the item
    // is read from the item data box this offset is ignored.
    return ftyp + meta_with(std::uint32_t(ftyp.size() + meta_size + 8 + 16)) + mdat;
}

std::string png_chunk(std::string_view type, std::string_view data) {
    std::string typed = std::string(type) + std::string(data);
    // A PNG checksum covers the type and the data but not the length.
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()));
    return u32be(data.size()) + typed + u32be(crc);
}

// The EXIF block of the fixture photo read back from every other container that can carry it.
TEST(Exif, EveryContainerCarriesTheBlock) {
    TempDir dir;
    const auto block = find_exif_block(read_bytes(fixture("exif-gps.jpg")));
    ASSERT_TRUE(block) << block.error();
    const auto reference = read_exif(fixture("exif-gps.jpg").string());
    ASSERT_TRUE(reference);
    std::string png = read_bytes(fixture("rgb.png"));
    // A chunk begins with its four-byte length, so the insertion point is four bytes before the
    // type name.
    const std::size_t iend = png.rfind("IEND") - 4;
    ASSERT_LT(png.find("IDAT"), iend);
    png.insert(iend, png_chunk("eXIf", *block));  // after the image data
    const std::vector<std::pair<std::string, std::string>> files = {
        {"photo.heic", heif_with_exif("heic", *block, false)},
        {"photo.avif", heif_with_exif("avif", *block, true)},
        {"late.png", png},
    };
    for (const auto& [name, bytes] : files) {
        write_bytes(dir.path() / name, bytes);
        auto data = read_exif((dir.path() / name).string());
        ASSERT_TRUE(data) << name << ": " << data.error();
        EXPECT_EQ(data->gps, reference->gps) << name;
        EXPECT_EQ(data->entries.size(), reference->entries.size()) << name;
    }
    // Stripping the PNG drops the late chunk with the rest.
    auto clean = strip_metadata((dir.path() / "late.png").string(), std::nullopt);
    ASSERT_TRUE(clean) << clean.error();
    EXPECT_EQ(read_bytes(clean->output_path).find("eXIf"), std::string::npos);
    EXPECT_EQ(read_exif(clean->output_path).error(), "No EXIF data: No eXIf chunk in the PNG file");
    // A HEIF file without an Exif item, and one whose item points past the end.
    std::string no_item = heif_with_exif("heic", *block, false);
    // The first "Exif" in the file is the item's type in the item list, ahead of the one in the
    // media data. The replacement has the same length, so sizes and offsets still hold.
    no_item.replace(no_item.find("Exif"), 4, "mime");
    EXPECT_EQ(find_exif_block(no_item).error(), "No Exif item in the HEIF file");
    // ftyp and meta take 155 bytes and the item starts at 179, so a cut at 300 leaves the boxes
    // describing it whole but ends the file inside the item.
    const std::string cut = heif_with_exif("heic", *block, false).substr(0, 300);
    EXPECT_FALSE(find_exif_block(cut));
    // A well-formed ftyp box is not enough: without a HEIF-family brand the file is not
    // recognised.
    EXPECT_EQ(find_exif_block(box("ftyp", "isom" + u32be(0) + "isom")).error(), "Unknown image format");
}

// A little-endian TIFF block holding one field with a value of at most four bytes, in IFD0 or in
// the Exif or GPS directory that IFD0 points to.
enum class In { Tiff, Exif, Gps };
std::string one_field_block(In where, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::string value) {
    std::string out("II\x2a\0\x08\0\0\0", 8);
    auto u16 = [&](std::uint32_t v) { out.push_back(char(v)), out.push_back(char(v >> 8)); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
    // The value is padded with nulls to fill the slot, while count still tells how much of it is
    // real. More than four bytes would be cut off.
    auto entry = [&] {
        u16(tag), u16(type), u32(count);
        value.resize(4, '\0');
        out += value;
    };
    u16(1);
    if (where == In::Tiff) {
        entry();
        u32(0);
        return out;
    }
    // IFD0 takes 2 + 12 + 4 bytes from offset 8, so the directory it points to starts at 26.
    u16(where == In::Exif ? 0x8769 : 0x8825), u16(4), u32(1), u32(26), u32(0);
    u16(1);
    entry();
    u32(0);
    return out;
}

std::string exif_short(std::uint16_t v) { return {char(v), char(v >> 8)}; }

// Every enumerated field is shown in the words of the standard, and a value the standard does not
// name in the reserved form with its number.
TEST(Exif, EnumeratedValuesInWords) {
    struct Case {
        In where;
        std::uint16_t tag, type;
        std::uint32_t count;
        std::string value, shown;
    };
    // The length is given because the terminating null is part of the field and is included in its
    // count of 2.
    const std::string a = std::string("A\0", 2), v = std::string("V\0", 2);
    // The reserved form follows the stored type: a short is shown in decimal (99), undefined bytes
    // in hexadecimal (0x04, or 0x01020700 for all four), and ASCII in quotes ("X").
    const std::vector<Case> cases = {
        {In::Tiff, 0x0103, 3, 1, exif_short(6), "JPEG"},
        {In::Tiff, 0x0103, 3, 1, exif_short(1), "uncompressed"},
        {In::Tiff, 0x0103, 3, 1, exif_short(99), "[reserved compression 99]"},
        {In::Tiff, 0x0106, 3, 1, exif_short(2), "RGB"},
        {In::Tiff, 0x0106, 3, 1, exif_short(6), "YCbCr"},
        {In::Tiff, 0x0106, 3, 1, exif_short(7), "[reserved photometric interpretation 7]"},
        {In::Tiff, 0x011c, 3, 1, exif_short(1), "chunky format"},
        {In::Tiff, 0x0213, 3, 1, exif_short(2), "co-sited"},
        {In::Tiff, 0x0128, 3, 1, exif_short(3), "cm"},
        {In::Exif, 0x8822, 3, 1, exif_short(3), "aperture priority"},
        {In::Exif, 0x8830, 3, 1, exif_short(2), "recommended exposure index"},
        {In::Exif, 0x8830, 3, 1, exif_short(8), "[reserved sensitivity type 8]"},
        {In::Exif, 0x9101, 7, 4, std::string("\1\2\3\0", 4), "YCbCr"},
        {In::Exif, 0x9101, 7, 4, std::string("\4\5\6\0", 4), "RGB"},
        {In::Exif, 0x9101, 7, 4, std::string("\1\2\7\0", 4), "[reserved components configuration 0x01020700]"},
        {In::Exif, 0x9208, 3, 1, exif_short(1), "daylight"},
        {In::Exif, 0x9208, 3, 1, exif_short(3), "tungsten (incandescent light)"},
        {In::Exif, 0x9208, 3, 1, exif_short(21), "D65"},
        {In::Exif, 0x9208, 3, 1, exif_short(255), "other light source"},
        {In::Exif, 0x9208, 3, 1, exif_short(5), "[reserved light source 5]"},
        {In::Exif, 0xa001, 3, 1, exif_short(1), "sRGB"},
        {In::Exif, 0xa210, 3, 1, exif_short(2), "inch"},
        {In::Exif, 0xa217, 3, 1, exif_short(2), "one-chip color area sensor"},
        {In::Exif, 0xa217, 3, 1, exif_short(6), "[reserved sensing method 6]"},
        {In::Exif, 0xa300, 7, 1, "\3", "digital still camera"},
        {In::Exif, 0xa300, 7, 1, "\4", "[reserved file source 0x04]"},
        {In::Exif, 0xa301, 7, 1, "\1", "directly photographed image"},
        {In::Exif, 0xa401, 3, 1, exif_short(1), "custom process"},
        {In::Exif, 0xa402, 3, 1, exif_short(2), "auto bracket"},
        {In::Exif, 0xa403, 3, 1, exif_short(0), "auto white balance"},
        {In::Exif, 0xa406, 3, 1, exif_short(3), "night scene"},
        {In::Exif, 0xa407, 3, 1, exif_short(2), "high gain up"},
        {In::Exif, 0xa407, 3, 1, exif_short(5), "[reserved gain control 5]"},
        {In::Exif, 0xa408, 3, 1, exif_short(2), "hard"},
        {In::Exif, 0xa409, 3, 1, exif_short(1), "low saturation"},
        {In::Exif, 0xa40a, 3, 1, exif_short(1), "soft"},
        {In::Exif, 0xa40a, 3, 1, exif_short(3), "[reserved sharpness 3]"},
        {In::Exif, 0xa40c, 3, 1, exif_short(1), "macro"},
        {In::Gps, 0x0005, 1, 1, "\1", "below sea level"},
        {In::Gps, 0x0009, 2, 2, a, "measurement in progress"},
        {In::Gps, 0x0009, 2, 2, v, "measurement interrupted"},
        {In::Gps, 0x0009, 2, 2, std::string("X\0", 2), "[reserved GPS status \"X\"]"},
        {In::Gps, 0x000a, 2, 2, std::string("3\0", 2), "3-dimensional measurement"},
        {In::Gps, 0x000c, 2, 2, std::string("N\0", 2), "knots"},
        {In::Gps, 0x000e, 2, 2, std::string("T\0", 2), "true direction"},
        {In::Gps, 0x0010, 2, 2, std::string("M\0", 2), "magnetic direction"},
        {In::Gps, 0x0017, 2, 2, std::string("T\0", 2), "true direction"},
        {In::Gps, 0x0019, 2, 2, std::string("K\0", 2), "kilometers"},
        {In::Gps, 0x001e, 3, 1, exif_short(1), "differential correction applied"},
    };
    for (const auto& c : cases) {
        auto data = parse_exif(one_field_block(c.where, c.tag, c.type, c.count, c.value));
        ASSERT_TRUE(data) << c.tag << ": " << data.error();
        // One entry even in the Exif and GPS cases: the pointer in IFD0 is followed but not listed
        // as a field.
        ASSERT_EQ(data->entries.size(), 1u) << c.tag;
        EXPECT_EQ(data->entries[0].value, c.shown) << data->entries[0].tag;
    }
}

TEST(Exif, MissingAndDamagedBlocks) {
    TempDir dir;
    // The assertion leaves only this lambda when it fails, so the remaining checks of the test
    // still run. Comparing a prefix leaves the rest of the message free to vary.
    auto starts = [](const Result<ExifData>& r, const std::string& prefix) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << r.error();
    };
    starts(read_exif(fixture("rgb.png").string()), "No EXIF data: ");
    starts(read_exif(fixture("tiny.gif").string()), "No EXIF data: ");
    // A file that cannot be opened reports the system's error, without the "No EXIF data" prefix
    // used for images that lack a block.
    EXPECT_EQ(read_exif((dir.path() / "none.jpg").string()).error(), "No such file or directory (os error 2)");
    // Every cut of the fixture's block fails cleanly or reads what is there.
    const std::string file = read_bytes(fixture("exif-gps.jpg"));
    auto block = find_exif_block(file);
    ASSERT_TRUE(block);
    // Starts from an empty block. A step of 7 makes the cuts fall at differing places inside the
    // 12-byte entries, not just between them.
    for (std::size_t cut = 0; cut < block->size(); cut += 7) {
        auto data = parse_exif(block->substr(0, cut));
        if (data) {
            EXPECT_LE(data->entries.size(), 18u);
        }
    }
    // A directory chain that loops, and one longer than eight directories.
    std::string loop("II\x2a\0\x08\0\0\0\0\0\x08\0\0\0", 14);
    starts(parse_exif(loop), "Directory loop");
    std::string chain("II\x2a\0\x08\0\0\0", 8);
    // Nine empty directories of six bytes, at offsets 8, 14 and so on up to 56, the last ending
    // the chain with 0. None repeats, so the count alone is what refuses it.
    for (int i = 0; i < 9; ++i) {
        const std::uint32_t next = i == 8 ? 0 : 8 + (i + 1) * 6;
        chain += std::string("\0\0", 2);
        for (int b = 0; b < 4; ++b) chain.push_back(char(next >> (8 * b)));
    }
    EXPECT_EQ(parse_exif(chain).error(), "Limit the IFD count to 8");
    // A field claiming gigabytes of value data that other fields share is refused, not copied.
    std::string greedy("II\x2a\0\x08\0\0\0", 8);
    auto u16 = [&](std::uint32_t v) { greedy.push_back(char(v)), greedy.push_back(char(v >> 8)); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
    u16(2000);
    // Each field claims the same 20,000 bytes from offset 8, which lie inside this file of about
    // 44 KB, so a bounds check on a single field passes. Together they claim 40,000,000 bytes, and
    // the 16 MiB limit of 16,777,216 is passed at the 839th field.
    for (int i = 0; i < 2000; ++i) u16(0x9286), u16(7), u32(20000), u32(8);
    u32(0);
    greedy += std::string(20000, 'x');
    EXPECT_EQ(parse_exif(greedy).error(), "EXIF values exceed 16 MiB");
}

}  // namespace
}  // namespace corvexa::images
