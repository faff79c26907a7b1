/*
 * Turns one source picture into the files of the requested icon sets, as PNG, ICO and ICNS. The
 * picture is cropped to a centred square and resampled once to a 1024-pixel master, and every icon
 * is then scaled from that master, never from another icon. A table gives the files of each set;
 * each file is encoded whole in memory before it is written under a folder named after its set.
 * The first error ends the run, and nothing here removes the files already written.
 */
#include "images/icons.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/utf8.h"
#include "images/codecs.h"
#include "images/encode.h"
#include "images/files.h"
#include "images/job_memory.h"
#include "images/resample.h"

namespace corvexa::images {

// All four keys are present in the output: a snippet that was not produced stays null rather than
// being left out.
void to_json(nlohmann::ordered_json& out, const IconGenResult& result) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    // The JSON library throws when it dumps a string that is not valid UTF-8, and a path may hold
    // such bytes.
    for (const auto& f : result.files) files.push_back(common::utf8_lossy(f));
    out = nlohmann::ordered_json{{"files", std::move(files)},
                                 {"htmlSnippet", nullptr},
                                 {"manifestSnippet", nullptr},
                                 {"warnings", result.warnings}};
    if (result.html_snippet) out["htmlSnippet"] = *result.html_snippet;
    if (result.manifest_snippet) out["manifestSnippet"] = *result.manifest_snippet;
}

// The names here must match those of the "favicon" set in set_files, and the links work only when
// the files lie at the root of the site.
std::string favicon_html_snippet() {
    return "<link rel=\"icon\" href=\"/favicon.ico\" sizes=\"48x48\">\n"
           "<link rel=\"icon\" href=\"/favicon-32x32.png\" type=\"image/png\" sizes=\"32x32\">\n"
           "<link rel=\"icon\" href=\"/favicon-16x16.png\" type=\"image/png\" sizes=\"16x16\">\n"
           "<link rel=\"apple-touch-icon\" href=\"/apple-touch-icon.png\">";
}

// A fragment to paste inside a manifest, not a JSON document by itself. Its names and sizes repeat
// the "pwa" set of set_files, so change both together.
std::string manifest_snippet() {
    return "\"icons\": [\n"
           "  { \"src\": \"/icon-192.png\", \"sizes\": \"192x192\", \"type\": \"image/png\" },\n"
           "  { \"src\": \"/icon-512.png\", \"sizes\": \"512x512\", \"type\": \"image/png\", \"purpose\": \"any maskable\" }\n"
           "]";
}

namespace {

// Low byte first, as ICO and BMP fields are stored; bits above the sixteenth are dropped.
void put16(std::string& out, std::uint32_t v) { out.push_back(char(v)), out.push_back(char(v >> 8)); }
void put32(std::string& out, std::uint32_t v) { put16(out, v & 0xffff), put16(out, v >> 16); }
// High byte first, for the lengths in an ICNS file.
void put32be(std::string& out, std::uint32_t v) {
    out.push_back(char(v >> 24)), out.push_back(char(v >> 16)), out.push_back(char(v >> 8)), out.push_back(char(v));
}

// The result has four bytes a pixel, alpha last, and the encoders below index it that way. The
// target is square, so a master that is not would be stretched.
Result<Image> icon_pixels(const Image& master, std::uint32_t size) {
    auto scaled = resize_lanczos3(master, size, size);
    if (!scaled) return scaled;
    return to_rgba8(*scaled);
}

// A BMP entry: BITMAPINFOHEADER (height doubled), palette, bottom-up colour rows, the AND mask.
std::string bmp_entry(const Image& rgba) {
    const std::uint32_t w = rgba.width, h = rgba.height;
    const std::size_t pixels = std::size_t(w) * h;
    std::vector<std::uint32_t> palette;
    std::set<std::uint32_t> distinct;
    // Counting stops at the 257th colour, since no palette can hold it. Alpha is ignored: the
    // colour under a transparent pixel counts as well.
    for (std::size_t p = 0; p < pixels && distinct.size() <= 256; ++p) {
        const auto* s = &rgba.samples[p * 4];
        distinct.insert((std::uint32_t(s[0]) << 16) | (s[1] << 8) | s[2]);
    }
    // The fewest bits that can index the colours. Eight bits also need 512 pixels, as each palette
    // entry costs 4 bytes: a 16x16 icon of 200 colours would take 256 + 800 bytes against 768 at
    // 24 bits.
    int bits = 24;
    if (distinct.size() <= 2) bits = 1;
    else if (distinct.size() <= 16) bits = 4;
    else if (distinct.size() <= 256 && pixels >= 512) bits = 8;
    // The set yields its colours in ascending order, and the binary search below relies on that.
    if (bits <= 8) palette.assign(distinct.begin(), distinct.end());
    std::string out;
    // The bit count lands at byte 14 of the entry (4 + 4 + 4 + 2), where encode_ico reads it back
    // for the directory.
    put32(out, 40), put32(out, w), put32(out, h * 2), put16(out, 1), put16(out, bits), put32(out, 0);
    // Rows are padded to whole 4-byte words: 48 pixels of mask are 48 bits, (48 + 31) / 32 = 2
    // words, so 8 bytes.
    const std::size_t colour_row = ((std::size_t(w) * bits + 31) / 32) * 4;
    const std::size_t mask_row = ((std::size_t(w) + 31) / 32) * 4;
    put32(out, std::uint32_t((colour_row + mask_row) * h)), put32(out, 0), put32(out, 0);
    // The palette may be shorter than the bit count allows, so its true length is given; a reader
    // needs it to find where the pixels begin.
    put32(out, std::uint32_t(palette.size())), put32(out, 0);
    if (bits <= 8) {
        for (std::uint32_t c : palette) out.push_back(char(c)), out.push_back(char(c >> 8)), out.push_back(char(c >> 16)), out.push_back('\0');
    }
    for (std::uint32_t y = h; y-- > 0;) {
        std::string row(colour_row, '\0');
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto* s = &rgba.samples[(std::size_t(y) * w + x) * 4];
            if (bits == 24) {
                row[x * 3] = char(s[2]), row[x * 3 + 1] = char(s[1]), row[x * 3 + 2] = char(s[0]);
            } else {
                const std::uint32_t key = (std::uint32_t(s[0]) << 16) | (s[1] << 8) | s[2];
                // The search finds an exact match: with 8 bits or fewer the count above ran over
                // every pixel, so each colour is in the palette.
                const int index = int(std::lower_bound(palette.begin(), palette.end(), key) - palette.begin());
                const int per = 8 / bits;
                // The leftmost pixel takes the highest bits. At 4 bits, x = 2 goes to byte 1
                // shifted by 4, and x = 3 to the same byte shifted by 0.
                row[x / per] = char(std::uint8_t(row[x / per]) | (index << (8 - bits * (x % per + 1))));
            }
        }
        out += row;
    }
    // A set bit marks a transparent pixel. Only alpha 0 sets it; partial alpha would be lost here,
    // which is why encode_ico sends such images to PNG.
    for (std::uint32_t y = h; y-- > 0;) {
        std::string row(mask_row, '\0');
        for (std::uint32_t x = 0; x < w; ++x) {
            if (rgba.samples[(std::size_t(y) * w + x) * 4 + 3] == 0) row[x / 8] = char(std::uint8_t(row[x / 8]) | (0x80 >> (x % 8)));
        }
        out += row;
    }
    return out;
}

// Apple's byte-run packing of one channel.
void pack_channel(const Image& rgba, int channel, std::string& out) {
    const std::size_t n = std::size_t(rgba.width) * rgba.height;
    auto at = [&](std::size_t i) { return rgba.samples[i * 4 + channel]; };
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = 1;
        while (i + run < n && run < 130 && at(i + run) == at(i)) ++run;
        // Repeats of 3 to 130 bytes become a control byte of 0x80 to 0xFF and the value. Shorter
        // ones stay among the literals, where they cost no more.
        if (run >= 3) {
            out.push_back(char(0x80 + run - 3));
            out.push_back(char(at(i)));
            i += run;
            continue;
        }
        // Literals run up to 128 bytes or until three equal bytes begin. No such triple starts at
        // the first byte, or the branch above had taken it, so the count is at least 1. The bytes
        // 7 7 9 9 9 become 01 07 07, then 80 09.
        std::size_t start = i, count = 0;
        while (i < n && count < 128) {
            if (i + 2 < n && at(i) == at(i + 1) && at(i) == at(i + 2)) break;
            ++i, ++count;
        }
        out.push_back(char(count - 1));
        for (std::size_t k = start; k < start + count; ++k) out.push_back(char(at(k)));
    }
}

// The size serves PNG files only and the list of sizes ICO files only; an ICNS file uses neither,
// as encode_icns has its own sizes.
struct IconFile {
    enum Kind { Png, Ico, Icns } kind;
    std::string name;
    std::uint32_t size = 0;
    std::vector<std::uint32_t> ico_sizes = {};
};

const std::vector<std::uint32_t> kWindowsSizes = {16, 24, 32, 48, 64, 128, 256};

// An unknown id gives an empty list, which generate_icon_sets takes as the sign to skip it. A name
// may hold a slash, for a file in a subfolder.
std::vector<IconFile> set_files(const std::string& id) {
    std::vector<IconFile> files;
    if (id == "favicon") {
        files = {{IconFile::Ico, "favicon.ico", 0, {16, 32, 48}}, {IconFile::Png, "favicon-16x16.png", 16},
                 {IconFile::Png, "favicon-32x32.png", 32}, {IconFile::Png, "apple-touch-icon.png", 180}};
    } else if (id == "pwa") {
        files = {{IconFile::Png, "icon-192.png", 192}, {IconFile::Png, "icon-512.png", 512}};
    } else if (id == "macos") {
        files = {{IconFile::Icns, "icon.icns"}};
    } else if (id == "windows") {
        files = {{IconFile::Ico, "icon.ico", 0, kWindowsSizes}};
    } else if (id == "ios") {
        // Pixel sizes are the number in the name times its scale: 83.5 at 2x is 167.
        const std::vector<std::pair<const char*, std::uint32_t>> ios = {
            {"AppIcon-20@2x", 40}, {"AppIcon-20@3x", 60}, {"AppIcon-29@2x", 58}, {"AppIcon-29@3x", 87},
            {"AppIcon-40@2x", 80}, {"AppIcon-40@3x", 120}, {"AppIcon-60@2x", 120}, {"AppIcon-60@3x", 180},
            {"AppIcon-76@2x", 152}, {"AppIcon-83.5@2x", 167}, {"AppIcon-1024", 1024}};
        for (const auto& [name, size] : ios) files.push_back({IconFile::Png, fmt::format("{}.png", name), size});
    } else if (id == "android") {
        const std::vector<std::pair<const char*, std::uint32_t>> densities = {
            {"mdpi", 48}, {"hdpi", 72}, {"xhdpi", 96}, {"xxhdpi", 144}, {"xxxhdpi", 192}};
        for (const auto& [density, size] : densities) {
            files.push_back({IconFile::Png, fmt::format("mipmap-{}/ic_launcher.png", density), size});
        }
        files.push_back({IconFile::Png, "playstore-512.png", 512});
    } else if (id == "desktop") {
        files = {{IconFile::Png, "32x32.png", 32}, {IconFile::Png, "128x128.png", 128},
                 {IconFile::Png, "128x128@2x.png", 256}, {IconFile::Png, "icon.png", 1024}};
        for (std::uint32_t s : {30, 44, 71, 89, 107, 142, 150, 284, 310}) {
            files.push_back({IconFile::Png, fmt::format("Square{0}x{0}Logo.png", s), s});
        }
        files.push_back({IconFile::Png, "StoreLogo.png", 50});
        files.push_back({IconFile::Icns, "icon.icns"});
        files.push_back({IconFile::Ico, "icon.ico", 0, kWindowsSizes});
    }
    return files;
}

}  // namespace

// Images are stored in the order of the sizes given. A side above 256 cannot be told from 256 in
// the directory, so sizes should not exceed it.
Result<std::string> encode_ico(const Image& master, const std::vector<std::uint32_t>& sizes) {
    std::vector<std::string> entries;
    for (std::uint32_t size : sizes) {
        auto rgba = icon_pixels(master, size);
        if (!rgba) return fail(rgba.error());
        // Looks for any alpha between clear and opaque, which the one-bit mask of a BMP entry
        // cannot express.
        bool soft = false;
        for (std::size_t p = 3; p < rgba->samples.size() && !soft; p += 4) soft = rgba->samples[p] != 0 && rgba->samples[p] != 255;
        // Up to 64x64 (4096 pixels) an icon with hard edges is stored as BMP; anything larger is
        // PNG.
        if (soft || std::size_t(size) * size > 4096) {
            auto png = encode_png(*rgba);
            if (!png) return fail(png.error());
            entries.push_back(std::move(*png));
        } else {
            entries.push_back(bmp_entry(*rgba));
        }
    }
    std::string out;
    put16(out, 0), put16(out, 1), put16(out, std::uint32_t(sizes.size()));
    // Image data starts after the 6-byte header and 16 bytes for each entry: with three sizes, at
    // 54. Each offset then adds the lengths of the images before it.
    std::uint32_t offset = std::uint32_t(6 + 16 * sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // The signature tells the two kinds apart, as a BMP entry begins with its header length,
        // 40.
        const bool png = entries[i].rfind("\x89PNG", 0) == 0;
        // Width and height have one byte each, in which 0 means 256.
        out.push_back(char(sizes[i] >= 256 ? 0 : sizes[i]));
        out.push_back(char(sizes[i] >= 256 ? 0 : sizes[i]));
        out.push_back('\0'), out.push_back('\0');
        put16(out, 1), put16(out, png ? 32 : std::uint32_t(std::uint8_t(entries[i][14])));
        put32(out, std::uint32_t(entries[i].size())), put32(out, offset);
        offset += std::uint32_t(entries[i].size());
    }
    for (const auto& entry : entries) out += entry;
    return out;
}

Result<std::string> encode_icns(const Image& master) {
    std::string body;
    auto element = [&](const char* type, const std::string& data) {
        body.append(type, 4);
        // The length counts the 8 bytes of type and length as well as the data.
        put32be(body, std::uint32_t(8 + data.size()));
        body += data;
    };
    for (std::uint32_t size : {16u, 32u, 64u, 128u, 256u, 512u, 1024u}) {
        auto rgba = icon_pixels(master, size);
        if (!rgba) return fail(rgba.error());
        // These three sizes use the older pair of elements, packed colour and a separate alpha
        // mask; the others hold a whole PNG.
        if (size == 16 || size == 32 || size == 128) {
            // The 128-pixel colour element has four zero bytes before its packed data.
            std::string packed = size == 128 ? std::string(4, '\0') : std::string();
            // Red, green and blue are packed one after the other, so no run crosses from one
            // channel into the next.
            for (int c = 0; c < 3; ++c) pack_channel(*rgba, c, packed);
            // The mask is left unpacked, one byte of alpha a pixel.
            std::string mask;
            for (std::size_t p = 3; p < rgba->samples.size(); p += 4) mask.push_back(char(rgba->samples[p]));
            element(size == 16 ? "is32" : size == 32 ? "il32" : "it32", packed);
            element(size == 16 ? "s8mk" : size == 32 ? "l8mk" : "t8mk", mask);
        } else {
            auto png = encode_png(*rgba);
            if (!png) return fail(fmt::format("icns {}px: {}", size, png.error()));
            element(size == 64 ? "icp6" : size == 256 ? "ic08" : size == 512 ? "ic09" : "ic10", *png);
        }
    }
    std::string out = "icns";
    put32be(out, std::uint32_t(8 + body.size()));
    return out + body;
}

Result<IconGenResult> generate_icon_sets(const model::IconGenOptions& options) {
    if (auto admitted = admit_image_file(ImageWork::Icons, options.input); !admitted) return fail(std::move(admitted.error()));
    auto source = open_image(options.input);
    if (!source) return fail(std::move(source.error()));
    IconGenResult result;
    const std::uint32_t w = source->width, h = source->height;
    if (w != h) result.warnings.push_back(fmt::format("Source is {}\u00d7{} \u2014 center-cropped to square.", w, h));
    const std::uint32_t side = std::min(w, h);
    if (side < 1024) result.warnings.push_back("Source is smaller than 1024px \u2014 large icons will be upscaled.");
    // The crop is centred, rounding down: 1920x1080 gives a side of 1080 taken from x = 420, y =
    // 0. A smaller source is enlarged here, so all later steps can count on 1024x1024.
    auto master = resize_lanczos3(crop(*source, (w - side) / 2, (h - side) / 2, side, side), 1024, 1024);
    if (!master) return fail(std::move(master.error()));
    // Frees the source's pixels before the icons are made; only the master is needed from here on.
    source = Image{};
    for (const auto& id : options.sets) {
        const auto files = set_files(id);
        // An unknown set is a warning, not an error, and no folder is made for it.
        if (files.empty()) {
            result.warnings.push_back(fmt::format("Unknown icon set '{}' skipped", id));
            continue;
        }
        const std::string folder = join_path(options.output_dir, id);
        if (auto made = ensure_dir(folder); !made) return fail(std::move(made.error()));
        for (const auto& file : files) {
            const std::string path = join_path(folder, file.name);
            // The Android names carry a folder for each density, which must exist before the file
            // is written.
            if (file.name.find('/') != std::string::npos) {
                if (auto made = ensure_dir(path.substr(0, path.rfind('/'))); !made) return fail(std::move(made.error()));
            }
            Result<std::string> bytes;
            if (file.kind == IconFile::Png) {
                auto rgba = icon_pixels(*master, file.size);
                if (!rgba) return fail(std::move(rgba.error()));
                bytes = encode_png(*rgba);
            } else if (file.kind == IconFile::Ico) {
                bytes = encode_ico(*master, file.ico_sizes);
            } else {
                bytes = encode_icns(*master);
            }
            if (!bytes) return fail(std::move(bytes.error()));
            if (auto written = replace_file(path, *bytes); !written) return fail(std::move(written.error()));
            // Recorded only once written, so the list holds no file that failed.
            result.files.push_back(path);
        }
        // Each snippet is given only after all the files of its set are in place.
        if (id == "favicon") result.html_snippet = favicon_html_snippet();
        if (id == "pwa") result.manifest_snippet = manifest_snippet();
    }
    return result;
}

}  // namespace corvexa::images
