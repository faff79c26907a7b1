#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "common/utf8.h"
#include "image_test_support.h"
#include "images/codecs.h"
#include "images/encode.h"
#include "images/palette.h"
#include "images/qr.h"
#include "images/svg.h"
#include "images/budget.h"
#include "images/jobs.h"
#include "support/app_fixture.h"

namespace corvexa::images {
namespace {

using corvexa::testing::TempDir;
using namespace test;

// The application's executable serves the SVG renderer's helper mode; this test binary does not.
class SvgWorkerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { set_svg_worker_program(std::string(CORVEXA_BINARY_DIR) + "/corvexa"); }
};
const auto* const svg_worker_environment = ::testing::AddGlobalTestEnvironment(new SvgWorkerEnvironment);

fs::path two_halves(const fs::path& dir, std::array<std::uint8_t, 4> left, std::array<std::uint8_t, 4> right,
                    std::uint32_t w = 400, std::uint32_t h = 200) {  // already the sampled size: no blending at the seam
    Image image = pattern(w, h, Layout::Rgba8);
    for (std::size_t p = 0; p < std::size_t(w) * h; ++p) {
        const auto& c = p % w < w / 2 ? left : right;
        std::memcpy(&image.samples[p * 4], c.data(), 4);
    }
    const auto path = dir / fmt::format("halves-{}.png", entries_in(dir));
    write_bytes(path, *encode_png(image));
    return path;
}

TEST(Palette, CountsChannelsAndIgnoredPixels) {
    TempDir dir;
    const auto photo = dir.path() / "photo.png";
    write_bytes(photo, *encode_png(pattern(120, 90, Layout::Rgb8)));
    for (const auto& [count, most] : std::vector<std::pair<int, std::size_t>>{{0, 2}, {1, 2}, {5, 5}, {40, 16}}) {
        SCOPED_TRACE(count);
        auto colours = extract_palette_colors(photo.string(), std::uint8_t(count));
        ASSERT_TRUE(colours) << colours.error();
        EXPECT_LE(colours->size(), most);
        EXPECT_GE(colours->size(), 1u);
        for (const auto& c : *colours) {
            ASSERT_EQ(c.size(), 7u);
            for (int i = 0; i < 3; ++i) {
                const int channel = std::stoi(c.substr(1 + i * 2, 2), nullptr, 16);
                EXPECT_GE(channel, 4) << c;  // averages of 5-bit cell centres
                EXPECT_LE(channel, 252) << c;
            }
        }
    }
    // White is ignored, and so is anything transparent whatever its colour.
    auto blue = extract_palette_colors(two_halves(dir.path(), {255, 255, 255, 255}, {10, 20, 120, 255}).string(), 4);
    ASSERT_TRUE(blue) << blue.error();
    for (const auto& c : *blue) EXPECT_EQ(c, "#0c147c");
    auto hidden = extract_palette_colors(two_halves(dir.path(), {250, 0, 0, 0}, {10, 20, 120, 255}).string(), 4);
    ASSERT_TRUE(hidden);
    for (const auto& c : *hidden) EXPECT_EQ(c, "#0c147c");
    EXPECT_EQ(extract_palette_colors(two_halves(dir.path(), {255, 255, 255, 255}, {0, 0, 0, 0}).string(), 4).error(),
              "an invalid VBox");
    EXPECT_EQ(extract_palette_colors((dir.path() / "none.png").string(), 4).error().substr(0, 12), "Cannot open ");
}

TEST(QrCodes, DecodesWhatWasEncoded) {
    auto text = decode_qr_codes(fixture("qr-text.png").string());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, (std::vector<std::string>{"hello corvexa"}));
    auto binary = decode_qr_codes(fixture("qr-binary.png").string());
    ASSERT_TRUE(binary) << binary.error();
    EXPECT_EQ(*binary, (std::vector<std::string>{"(unreadable code: Encoding(Not UTF8))"}));
    // Two codes side by side give two entries.
    auto one = open_image(fixture("qr-text.png").string());
    ASSERT_TRUE(one);
    const Image grey = to_grey8(*one);
    Image twice{grey.width * 2 + 20, grey.height, Layout::Grey8, {}};
    twice.samples.assign(std::size_t(twice.width) * twice.height, 255);
    for (std::uint32_t y = 0; y < grey.height; ++y) {
        std::memcpy(&twice.samples[y * twice.width], &grey.samples[y * grey.width], grey.width);
        std::memcpy(&twice.samples[y * twice.width + grey.width + 20], &grey.samples[y * grey.width], grey.width);
    }
    auto both = decode_qr_grey(twice);
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(*both, (std::vector<std::string>{"hello corvexa", "hello corvexa"}));
    EXPECT_EQ(decode_qr_codes(fixture("rgb.png").string()).error(), "No QR code found in this image");
}

// Each failure the decoder reports names one reason of the unreadable-code table, and every reason
// of that table can be reached (the ninth, Encoding(Not UTF8), comes from the content check above).
TEST(QrCodes, DecoderFailuresNameTheirReason) {
    struct Case {
        QrFault fault;
        std::string message, reason;
    };
    const std::vector<Case> cases{
        {QrFault::Checksum, "", "Ecc(Too many errors to correct)"},
        {QrFault::Unsupported, "anything", "UnknownDataType(DataType not known or not implemented)"},
        {QrFault::Format, "Invalid format information", "Ecc(Version information corrupt)"},
        {QrFault::Format, "Invalid version", "InvalidVersion(Invalid version or corrupt)"},
        {QrFault::Format, "Invalid symbol size", "InvalidGridSize(Invalid version or corrupt)"},
        {QrFault::Format, "Failed to read codewords", "InvalidGridSize(Invalid version or corrupt)"},
        {QrFault::Format, "Failed to get data blocks", "DataOverflow(Expected less bits to decode)"},
        {QrFault::Format, "Truncated bit stream", "DataUnderflow(Expected more bits to decode)"},
        {QrFault::Format, "Invalid CodecMode", "UnknownDataType(DataType not known or not implemented)"},
        {QrFault::Format, "Invalid value in numeric segment", "IoError(Could not write to output)"},
    };
    std::set<std::string> reached{"Encoding(Not UTF8)"};
    for (const auto& c : cases) {
        EXPECT_EQ(unreadable_reason(c.fault, c.message), c.reason) << c.message;
        reached.insert(std::string(unreadable_reason(c.fault, c.message)));
    }
    EXPECT_EQ(reached.size(), 9u);
}

// Codes written by qrencode, in its default mode and as 8-bit data (-8), read the way zbarimg reads
// them: the same bytes where they are UTF-8 text, and the unreadable-code entry where they are not.
TEST(QrCodes, MatchZbarimgOnQrencodeOutput) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        bool eight_bit;
    };
    const std::vector<Case> cases{
        {"text", "hello corvexa", false},
        {"digits and a URL", "https://example.com/a?b=1234567890", false},
        {"8-bit UTF-8", "h\xc3\xa9llo \xe2\x9c\x93 \xe4\xb8\xad\xe6\x96\x87", true},
        {"8-bit bytes that are not UTF-8", std::string("\0\x01\xff\xfe ab", 7), true},
        {"8-bit long", std::string(300, 'z') + "\xc3\xbc", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = dir.path() / fmt::format("in{}", index);
        const auto png = dir.path() / fmt::format("qr{}.png", index++);
        write_bytes(input, c.content);
        std::vector<std::string> args{"qrencode", "-s", "4", "-r", input.string(), "-o", png.string()};
        if (c.eight_bit) args.push_back("-8");
        run_tool(args);
        ASSERT_TRUE(fs::exists(png)) << "qrencode wrote no image";
        const std::string zbar = run_tool({"zbarimg", "--raw", "-q", "-Sbinary", png.string()});
        EXPECT_EQ(zbar, c.content) << "zbarimg";
        auto ours = decode_qr_codes(png.string());
        ASSERT_TRUE(ours) << ours.error();
        const std::string expected =
            common::is_valid_utf8(zbar) ? zbar : std::string("(unreadable code: Encoding(Not UTF8))");
        EXPECT_EQ(*ours, (std::vector<std::string>{expected}));
    }
}

// A code found but damaged beyond its error correction is answered with an unreadable-code entry,
// not as an image without any code: a blanked block of 12 by 12 modules, and flipped format bits.
TEST(QrCodes, DamagedCodesAreUnreadableEntries) {
    TempDir dir;
    const auto input = dir.path() / "in";
    write_bytes(input, std::string(80, 'a'));
    // One character per module ('#' dark), two to a module as qrencode writes them, no quiet zone.
    const std::string art = run_tool({"qrencode", "-t", "ASCII", "-m", "0", "-l", "L", "-r", input.string()});
    std::vector<std::vector<bool>> modules;
    std::size_t at = 0;
    while (at < art.size()) {
        std::size_t end = art.find('\n', at);
        if (end == std::string::npos) end = art.size();
        std::vector<bool> row;
        for (std::size_t i = at; i < end; i += 2) row.push_back(art[i] == '#');
        if (!row.empty()) modules.push_back(row);
        at = end + 1;
    }
    const int n = int(modules.size());
    ASSERT_GE(n, 33) << art;  // room for a 12-module block between the finder patterns
    auto draw = [](const std::vector<std::vector<bool>>& grid) {
        constexpr std::uint32_t kScale = 4, kQuiet = 4;
        const auto size = std::uint32_t(grid.size() + 2 * kQuiet) * kScale;
        Image image{size, size, Layout::Grey8, {}};
        image.samples.assign(std::size_t(size) * size, 255);
        for (std::uint32_t y = 0; y < size; ++y) {
            for (std::uint32_t x = 0; x < size; ++x) {
                const auto my = std::int64_t(y / kScale) - kQuiet, mx = std::int64_t(x / kScale) - kQuiet;
                if (my >= 0 && mx >= 0 && my < std::int64_t(grid.size()) && mx < std::int64_t(grid.size()) && grid[my][mx])
                    image.samples[std::size_t(y) * size + x] = 0;
            }
        }
        return image;
    };
    auto blanked = modules;
    for (int y = n / 2 - 6; y < n / 2 + 6; ++y)
        for (int x = n / 2 - 6; x < n / 2 + 6; ++x) blanked[y][x] = false;
    // Both copies of the format information: around the top-left finder, and split between the
    // other two (row 8 and column 8, leaving the timing modules and the dark module alone).
    auto flipped = modules;
    for (int i = 0; i <= 8; ++i) {
        if (i == 6) continue;
        flipped[8][i] = !flipped[8][i];
        flipped[i][8] = !flipped[i][8];
    }
    for (int i = 0; i < 8; ++i) {
        flipped[8][n - 1 - i] = !flipped[8][n - 1 - i];
        if (i < 7) flipped[n - 1 - i][8] = !flipped[n - 1 - i][8];
    }
    struct Case {
        const char* name;
        std::vector<std::vector<bool>> grid;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"intact", modules, {std::string(80, 'a')}},
        {"a blanked 12 by 12 block", blanked, {"(unreadable code: Ecc(Too many errors to correct))"}},
        {"flipped format bits", flipped, {"(unreadable code: Ecc(Too many errors to correct))"}},
    };
    for (const auto& c : cases) {
        auto decoded = decode_qr_grey(draw(c.grid));
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.expected) << c.name;
    }
}

// A drawing of `count` empty groups after a red square of 8 x 8; with `used`, the groups are one
// group that a use draws once more.
std::string flat_groups(std::size_t count, bool used = false) {
    std::string markup = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">)"
                         R"(<rect width="8" height="8" fill="red"/>)";
    markup += used ? "<g id=\"many\">" : "<g>";
    markup.reserve(markup.size() + count * 4 + 64);
    for (std::size_t i = 0; i < count; ++i) markup += "<g/>";
    markup += "</g>";
    if (used) markup += "<use href=\"#many\"/>";
    return markup + "</svg>";
}

// A few hundred bytes of `use` elements that each use the previous group ten times stand for
// billions of elements: refused before rendering (it took the renderer most of a minute), while
// references as real files nest them still draw. Only what uses stand for is counted: a flat
// drawing of more elements than that is drawn, and one use of as many is refused.
TEST(Svg, UseReferencesWithinLimits) {
    TempDir dir;
    const std::string out = (dir.path() / "svg").string();
    auto nested = [](int levels, int fan_out) {
        std::string markup = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                             R"(width="64" height="64"><defs><rect id="l0" width="8" height="8" fill="red"/>)";
        for (int level = 1; level <= levels; ++level) {
            markup += "<g id=\"l" + std::to_string(level) + "\">";
            for (int i = 0; i < fan_out; ++i) markup += "<use xlink:href=\"#l" + std::to_string(level - 1) + "\"/>";
            markup += "</g>";
        }
        return markup + "</defs><use href=\"#l" + std::to_string(levels) + "\"/></svg>";
    };
    const std::string refused =
        "Invalid SVG: <use> references nest deeper than 12 levels or stand for more than 100000 elements";
    struct Case {
        std::string label;
        std::string markup;
        bool drawn;
        std::vector<std::uint32_t> sizes = {64, 64, 64};
    };
    const Case cases[] = {
        {"three levels of two", nested(3, 2), true},
        {"ten levels of ten", nested(10, 10), false},
        {"twenty levels of one", nested(20, 1), false},
        {"a circle", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><g id="a"><use href="#b"/></g>)"
                     R"(<g id="b"><use href="#a"/></g></svg>)",
         false},
        {"a use of its own group", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><g id="a"><use href="#a"/></g></svg>)",
         false},
        {"a flat drawing of 100,025 elements", flat_groups(100'022), true, {64}},
        {"one use of a group of 100,001 elements", flat_groups(100'000, true), false},
    };
    for (const auto& c : cases) {
        auto images = rasterize_svg({c.markup, c.sizes, out, "use"});
        if (c.drawn) {
            ASSERT_TRUE(images) << c.label << ": " << images.error();
            auto png = open_image((*images)[0].path);
            ASSERT_TRUE(png) << c.label;
            EXPECT_EQ(png->samples[0], 255) << c.label;  // the used rectangle, red
        } else {
            ASSERT_FALSE(images) << c.label;
            EXPECT_EQ(images.error(), refused) << c.label;
        }
    }
}

// Drawings that take the renderer long or much memory stop within the call's bounds: the time holds
// for the whole call, not for each size, and what the renderer may take is capped; the next call
// still draws.
TEST(Svg, HostileDrawingsStopWithinTheirBounds) {
    TempDir dir;
    const std::string out = (dir.path() / "svg").string();
    const std::string blur = R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><filter id="f">)"
                             R"svg(<feGaussianBlur stdDeviation="40"/></filter><rect width="100" height="100" filter="url(#f)"/></svg>)svg";
    std::string many = R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><filter id="f">)"
                       R"(<feGaussianBlur stdDeviation="30"/></filter>)";
    for (int i = 0; i < 40; ++i) many += R"svg(<rect width="100" height="100" opacity="0.5" filter="url(#f)"/>)svg";
    many += "</svg>";
    const auto started = std::chrono::steady_clock::now();
    // Each of these blurs takes the renderer many seconds at 3000 pixels; the call has 0.5 s in all.
    auto slow = rasterize_svg({many, {3000, 3000, 3000}, out, "slow"}, SvgLimits{std::chrono::milliseconds(500)});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "SVG rendering took longer than 0.5 s and was stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // the ceiling, not the bound
    // The blur at 8000 pixels took 43 s and 2 GB: now its filter runs out of what the helper may
    // take, so the call fails, or the filtered square is left undrawn, long before the time is up.
    auto large = rasterize_svg({blur, {8000}, out, "large"}, SvgLimits{std::chrono::minutes(5)});
    if (large) {
        auto drawn = open_image((*large)[0].path);
        ASSERT_TRUE(drawn);
        EXPECT_EQ(drawn->samples[(std::size_t(4000) * 8000 + 4000) * 4 + 3], 0);
    } else {
        EXPECT_EQ(large.error(), "Cannot allocate pixmap");
    }
    auto ordinary = rasterize_svg({blur, {64}, out, "ordinary"});
    ASSERT_TRUE(ordinary) << ordinary.error();
    auto png = open_image((*ordinary)[0].path);
    ASSERT_TRUE(png);
    EXPECT_GT(png->samples[(32 * 64 + 32) * 4 + 3], 0);  // the blurred square's middle is drawn
}

// A drawing is read in its helper within the call's time and what the image budget has room for:
// the call's time runs out while the helper reads a drawing of 20 MB (the call ends then, not once
// the reading is done); a drawing whose reading cannot fit the budget is refused at once, saying
// how much it takes; the next drawing is drawn.
TEST(Svg, ReadingADrawingIsBoundedByTheCallsTimeAndTheBudget) {
    TempDir dir;
    const std::string out = (dir.path() / "svg").string();
    const std::string large = flat_groups(5'000'000);
    const auto started = std::chrono::steady_clock::now();
    auto stopped = rasterize_svg({large, {64}, out, "large"}, SvgLimits{std::chrono::milliseconds(500)});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "SVG rendering took longer than 0.5 s and was stopped");
    EXPECT_LT(took, 2.0);
    {
        ScopedImageBudget budget(64ull << 20);
        auto refused = run_image_job([&] { return rasterize_svg({flat_groups(262'144), {64}, out, "refused"}); });
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("SVG too large: reading a drawing of 1.0 MiB takes about "))
            << refused.error();
        EXPECT_TRUE(refused.error().ends_with(" leaves 64 MiB for image work")) << refused.error();
        const auto size = run_image_job([&] { return svg_document_size(flat_groups(262'144)); });
        ASSERT_FALSE(size);
        EXPECT_EQ(size.error(), refused.error());
    }
    {
        // A drawing of as many bytes in the data of one path makes one element, not a quarter of a
        // million: within a budget that refuses the groups, it is read and drawn.
        ScopedImageBudget budget(320ull << 20);
        std::string path = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><path fill="none" stroke="#000" d="M0 0)";
        for (int i = 0; path.size() < (1u << 20); ++i) path += fmt::format(" L{} {}", i % 64, (i * 7) % 64);
        path += R"("/></svg>)";
        auto groups = run_image_job([&] { return rasterize_svg({flat_groups(262'144), {64}, out, "groups"}); });
        ASSERT_FALSE(groups);
        EXPECT_TRUE(groups.error().starts_with("SVG too large: ")) << groups.error();
        auto drawn = run_image_job([&] { return rasterize_svg({path, {64}, out, "path"}); });
        ASSERT_TRUE(drawn) << drawn.error();
        EXPECT_EQ((*drawn)[0].width, 64u);
    }
    auto next = rasterize_svg({flat_groups(10), {64}, out, "next"});
    ASSERT_TRUE(next) << next.error();
    auto png = open_image((*next)[0].path);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->samples[0], 255);
}

// A drawing the renderer aborts on (a convolution of 24 x 24 and more, which librsvg 2.54 panics
// over while it parses the filter) ends only the helper that read it: the call answers with what
// happened, its size cannot be read either, and the next drawing renders in a fresh helper.
TEST(Svg, ADrawingTheRendererAbortsOnCostsOnlyItsHelper) {
    TempDir dir;
    const std::string out = (dir.path() / "svg").string();
    const auto convolved = [](int order) {
        std::string kernel;
        for (int i = 0; i < order * order; ++i) kernel += i ? " 1" : "1";
        return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><filter id="f">)"
                           R"(<feConvolveMatrix order="{}" kernelMatrix="{}"/></filter>)"
                           R"svg(<rect width="32" height="32" fill="#204080" filter="url(#f)"/></svg>)svg",
                           order, kernel);
    };
    const std::string ended = "SVG rendering failed: the renderer ended on this drawing (";
    for (const int order : {24, 25, 30}) {
        SCOPED_TRACE(order);
        const auto images = rasterize_svg({convolved(order), {32}, out, "convolved"});
        ASSERT_FALSE(images);
        EXPECT_EQ(images.error().substr(0, ended.size()), ended) << images.error();
        const auto size = svg_document_size(convolved(order));
        ASSERT_FALSE(size);
        EXPECT_EQ(size.error().substr(0, ended.size()), ended) << size.error();
        const auto next = rasterize_svg({convolved(3), {32}, out, "next"});
        ASSERT_TRUE(next) << next.error();
        const auto png = open_image((*next)[0].path);
        ASSERT_TRUE(png);
        EXPECT_GT(png->samples[(16 * 32 + 16) * 4 + 3], 0);  // the filtered square is drawn
    }
}

TEST(Svg, SizesNamesAndFailures) {
    TempDir dir;
    const std::string out = (dir.path() / "svg").string();
    auto raster = [&](const std::string& markup, std::vector<std::uint32_t> sizes, std::string stem = "logo") {
        return rasterize_svg({markup, std::move(sizes), out, std::move(stem)});
    };
    const std::string wide = R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50"><rect width="100" height="50" fill="red"/></svg>)";
    auto images = raster(wide, {16, 0, 64, 64});
    ASSERT_TRUE(images) << images.error();
    ASSERT_EQ(images->size(), 4u);
    std::vector<std::string> names;
    for (const auto& i : *images) names.push_back(fs::path(i.path).filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"logo-16.png", "logo-1.png", "logo-64.png", "logo-64-1.png"}));
    EXPECT_EQ((*images)[0].height, 8u);
    EXPECT_EQ((*images)[1].height, 1u);
    // Widths are bounded to 16384 (a strip-shaped document keeps the test's memory small).
    auto strip = raster(R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1"/>)", {20000}, "strip");
    ASSERT_TRUE(strip) << strip.error();
    EXPECT_EQ(fs::path((*strip)[0].path).filename(), "strip-16384.png");
    EXPECT_EQ((*strip)[0].width, 16384u);
    EXPECT_EQ((*strip)[0].height, 16u);
    EXPECT_EQ((*images)[0].bytes, fs::file_size((*images)[0].path));
    auto png = open_image((*images)[0].path);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->layout, Layout::Rgba8);
    EXPECT_EQ(png->samples[0], 255);  // red, opaque
    EXPECT_EQ(png->samples[3], 255);

    struct SizeCase {
        const char* markup;
        float w, h;
    };
    for (const auto& c : std::vector<SizeCase>{
             {R"(<svg xmlns="http://www.w3.org/2000/svg"/>)", 100, 100},
             {R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 3 1"/>)", 3, 1},
             {R"(<svg xmlns="http://www.w3.org/2000/svg" width="1in" height="0.5in"/>)", 96, 48},
             {R"(<svg xmlns="http://www.w3.org/2000/svg" width="30" viewBox="0 0 3 1"/>)", 30, 10}}) {
        SCOPED_TRACE(c.markup);
        auto size = svg_document_size(c.markup);
        ASSERT_TRUE(size) << size.error();
        EXPECT_FLOAT_EQ(size->width, c.w);
        EXPECT_FLOAT_EQ(size->height, c.h);
    }
    auto thirds = raster(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 3 1"/>)", {16});
    ASSERT_TRUE(thirds);
    EXPECT_EQ((*thirds)[0].height, 5u);

    // Text draws nothing: no fonts are part of the rendering.
    auto text = raster(R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><text x="0" y="15" font-size="20">Hi</text></svg>)", {40}, "text");
    ASSERT_TRUE(text);
    auto drawn = open_image((*text)[0].path);
    ASSERT_TRUE(drawn);
    for (std::size_t p = 3; p < drawn->samples.size(); p += 4) ASSERT_EQ(drawn->samples[p], 0);

    // Outside files are never reached: no base location is given.
    auto outside = raster(R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="10" height="10"><image xlink:href="/etc/passwd" width="10" height="10"/></svg>)", {10}, "outside");
    ASSERT_TRUE(outside);

    fs::remove_all(out);
    auto invalid = raster("hello", {16});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().substr(0, 13), "Invalid SVG: ");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(raster(R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="10"/>)", {16}).error(), "SVG has no intrinsic size");
    EXPECT_EQ(raster(R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="100000"/>)", {16384}).error(), "Cannot allocate pixmap");
    EXPECT_EQ(raster(wide, {16}, "../up").error(), "Invalid file name: ../up");
    auto empty = raster(wide, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(fs::exists(out));
}

// The size a written PNG's header gives, read without decoding it (0 x 0 when it has none).
std::pair<std::uint32_t, std::uint32_t> png_header_size(const std::string& path) {
    const std::string png = read_bytes(path);
    if (png.size() < 24 || png.substr(12, 4) != "IHDR") return {0, 0};
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    return {be32(16), be32(20)};
}

// A drawing 1 wide and 100000 high drawn 16 wide is written whole: a PNG of 16 x 1,600,000, taller
// than libpng's own limit of a million rows.
TEST(Svg, ADrawingTallerThanAMillionRowsIsWritten) {
    TempDir dir;
    auto made = rasterize_svg({R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="100000"><rect width="1" height="100000" fill="#2060a0"/></svg>)",
                               {16}, (dir.path() / "out").string(), "tall"});
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->size(), 1u);
    EXPECT_EQ((*made)[0].width, 16u);
    EXPECT_EQ((*made)[0].height, 1'600'000u);
    EXPECT_EQ(png_header_size((*made)[0].path), (std::pair<std::uint32_t, std::uint32_t>{16, 1'600'000}));
}

// A render larger than the decoders' limit of one image (12,000 px square: 549 MiB of pixels) is
// bounded by the image budget alone, the helper's memory counted against it: it is drawn where the
// budget has room for it and refused where it has not.
TEST(Svg, ALargeSquareRenderIsBoundedByTheImageBudget) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    constexpr std::uint32_t kSide = 12000;
    // The image, its PNG, a band of the renderer's surface and the renderer's own.
    constexpr std::uint64_t kRender = 2ull * kSide * kSide * 4 + std::uint64_t(kSide) * 4096 * 4 + 128 * kMiB;
    if (process_image_budget() < kRender) GTEST_SKIP() << "the image budget here is below what the render takes";
    TempDir dir;
    const model::SvgRasterizeOptions options{
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="#2060a0"/><circle cx="5" cy="5" r="4" fill="#f0c020"/></svg>)",
        {kSide}, (dir.path() / "out").string(), "big"};
    (void)restart_image_budget_peak();
    auto made = run_image_job([&] { return rasterize_svg(options); });
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->size(), 1u);
    EXPECT_EQ((*made)[0].width, kSide);
    EXPECT_EQ((*made)[0].height, kSide);
    EXPECT_GE(restart_image_budget_peak(), kRender);
    EXPECT_EQ(png_header_size((*made)[0].path), (std::pair{kSide, kSide}));
    {
        ScopedImageBudget budget(kRender - 1);
        auto refused = run_image_job([&] { return rasterize_svg(options); });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Cannot allocate pixmap");
    }
}

}  // namespace
}  // namespace corvexa::images
