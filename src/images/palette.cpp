/*
 * Counts sampled pixels in a coarse colour histogram, then cuts the occupied range into boxes that
 * each yield one colour. Boxes hold only their bounds and a pointer to the shared histogram, which
 * must outlive them and stay unchanged while they are compared. Cutting runs in two rounds, first
 * by pixel count and then by count times volume, so that wide but thinly filled ranges also get
 * their share. The entry that takes a path decodes and scales the image, then hands RGBA pixels to
 * the quantiser.
 */
#include "images/palette.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "images/codecs.h"
#include "images/job_memory.h"
#include "images/resample.h"

namespace corvexa::images {

namespace {

constexpr int kSigBits = 5;
// Dropping 3 bits turns a channel's 0..255 into 0..31, so the histogram has 32 x 32 x 32 = 32768
// cells.
constexpr int kShift = 8 - kSigBits;
constexpr int kMaxIterations = 1000;

// Takes channels already reduced to 0..31; a larger value would run into the next channel's bits.
// For r = 31, g = 0, b = 1 the index is 31744 + 0 + 1 = 31745.
int index_of(int r, int g, int b) { return (r << (2 * kSigBits)) + (g << kSigBits) + b; }

// Both ends of each range are inclusive, so r1 == r2 is a box one plane thick. Copying a box
// copies the pointer, not the histogram.
struct ColourBox {
    std::array<int, 6> bounds;  // r1, r2, g1, g2, b1, b2
    const std::vector<std::uint32_t>* histogram;

    [[nodiscard]] std::int64_t volume() const {
        return std::int64_t(bounds[1] - bounds[0] + 1) * (bounds[3] - bounds[2] + 1) * (bounds[5] - bounds[4] + 1);
    }
    // Walks the box's cells on every call, as nothing is cached; sorting by this key repeats the
    // walk for each comparison.
    [[nodiscard]] std::int64_t count() const {
        std::int64_t n = 0;
        for (int r = bounds[0]; r <= bounds[1]; ++r)
            for (int g = bounds[2]; g <= bounds[3]; ++g)
                for (int b = bounds[4]; b <= bounds[5]; ++b) n += (*histogram)[index_of(r, g, b)];
        return n;
    }
    [[nodiscard]] std::array<int, 3> average() const {
        const int mult = 1 << kShift;
        double total = 0, rs = 0, gs = 0, bs = 0;
        for (int r = bounds[0]; r <= bounds[1]; ++r)
            for (int g = bounds[2]; g <= bounds[3]; ++g)
                for (int b = bounds[4]; b <= bounds[5]; ++b) {
                    const double h = (*histogram)[index_of(r, g, b)];
                    total += h;
                    // Each cell stands for its middle value: cell 0 counts as 0.5 * 8 = 4 and cell
                    // 31 as 252. Pure black therefore comes back as #040404.
                    rs += h * (r + 0.5) * mult;
                    gs += h * (g + 0.5) * mult;
                    bs += h * (b + 0.5) * mult;
                }
        if (total > 0) return {int(rs / total), int(gs / total), int(bs / total)};
        // An empty box answers its midpoint, 8 * 32 / 2 = 128 for the range 0..31, which avoids a
        // division by zero.
        return {mult * (bounds[0] + bounds[1] + 1) / 2, mult * (bounds[2] + bounds[3] + 1) / 2,
                mult * (bounds[4] + bounds[5] + 1) / 2};
    }
};

// Cuts a box in two across its longest side. The second box is absent when the first holds a
// single sampled pixel.
Result<std::pair<ColourBox, std::optional<ColourBox>>> median_cut(const ColourBox& box) {
    if (box.count() == 1) return std::pair<ColourBox, std::optional<ColourBox>>{box, std::nullopt};
    const int rw = box.bounds[1] - box.bounds[0] + 1, gw = box.bounds[3] - box.bounds[2] + 1,
              bw = box.bounds[5] - box.bounds[4] + 1;
    // Ties go to red, then to green: sides of 10, 10 and 4 are cut along red.
    const int axis = rw >= gw && rw >= bw ? 0 : gw >= bw ? 1 : 2;
    const int lo = box.bounds[axis * 2], hi = box.bounds[axis * 2 + 1];
    std::vector<std::int64_t> partial(32, 0), lookahead(32, 0);
    std::int64_t total = 0;
    // Both tables are indexed by the channel value itself, not by its distance from lo. Planes
    // holding 5, 1 and 4 pixels give partial 5, 6, 10 and lookahead 5, 4, 0.
    for (int i = lo; i <= hi; ++i) {
        std::int64_t sum = 0;
        std::array<int, 6> plane = box.bounds;
        plane[axis * 2] = plane[axis * 2 + 1] = i;
        sum = ColourBox{plane, box.histogram}.count();
        total += sum;
        partial[i] = total;
    }
    for (int i = lo; i <= hi; ++i) lookahead[i] = total - partial[i];
    for (int i = lo; i <= hi; ++i) {
        if (partial[i] <= total / 2) continue;
        ColourBox first = box, second = box;
        const int left = i - lo, right = hi - i;
        // The cut is placed halfway into the wider side of the median plane, not at the median
        // itself. With lo = 0, hi = 20 and the median at 4, the right side is 16 wide and the cut
        // falls after plane 12.
        int d2 = left <= right ? std::min(hi - 1, int(i + right / 2)) : std::max(lo, int(i - 1 - left / 2));
        while (d2 < hi && !partial[d2]) ++d2;
        std::int64_t count2 = lookahead[d2];
        while (!count2 && d2 > lo && partial[d2 - 1]) count2 = lookahead[--d2];
        first.bounds[axis * 2 + 1] = d2;
        second.bounds[axis * 2] = d2 + 1;
        return std::pair<ColourBox, std::optional<ColourBox>>{first, second};
    }
    // Reached only for a box without pixels, since otherwise the last running total exceeds half.
    return fail("failed to cut a VBox");
}

// Splits the largest box (by `key`) until `target` boxes exist or nothing more splits.
template <class Key>
Result<void> split(std::vector<ColourBox>& boxes, std::size_t target, Key key) {
    int iterations = 0;
    while (iterations < kMaxIterations && boxes.size() < target) {
        // The largest box ends up at the back, where it is taken from. The stable sort keeps equal
        // boxes in their order, so the same image gives the same palette.
        std::stable_sort(boxes.begin(), boxes.end(), [&](const ColourBox& a, const ColourBox& b) { return key(a) < key(b); });
        ColourBox box = boxes.back();
        boxes.pop_back();
        if (box.count() == 0) {
            boxes.insert(boxes.begin(), box);
            ++iterations;
            continue;
        }
        auto cut = median_cut(box);
        if (!cut) return fail(cut.error());
        boxes.push_back(cut->first);
        if (!cut->second) return {};  // a single pixel left: nothing more to split
        boxes.push_back(*cut->second);
        ++iterations;
    }
    return {};
}

}  // namespace

Result<std::vector<std::string>> quantize_palette(const Image& rgba, int colours) {
    std::vector<std::uint32_t> histogram(1u << (3 * kSigBits), 0);
    // Starts reversed, lowest at 31 and highest at 0, so that the first counted pixel sets both
    // ends.
    std::array<int, 6> bounds = {31, 0, 31, 0, 31, 0};
    bool any = false;
    const std::size_t pixels = std::size_t(rgba.width) * rgba.height;
    for (std::size_t p = 0; p < pixels; p += 40) {  // quality 10 times 4 bytes a pixel
        const std::uint8_t* s = &rgba.samples[p * 4];
        if (s[3] < 125 || (s[0] > 250 && s[1] > 250 && s[2] > 250)) continue;
        const int r = s[0] >> kShift, g = s[1] >> kShift, b = s[2] >> kShift;
        ++histogram[index_of(r, g, b)];
        bounds = {std::min(bounds[0], r), std::max(bounds[1], r), std::min(bounds[2], g),
                  std::max(bounds[3], g), std::min(bounds[4], b), std::max(bounds[5], b)};
        any = true;
    }
    // An image whose samples were all skipped, such as a blank white page, ends here with an error
    // and not with an empty list.
    if (!any) return fail("an invalid VBox");
    std::vector<ColourBox> boxes{ColourBox{bounds, &histogram}};
    const auto by_count = [](const ColourBox& b) { return b.count(); };
    const auto by_count_volume = [](const ColourBox& b) { return b.count() * b.volume(); };
    // For 5 colours the first round stops at ceil(3.75) = 4 boxes and the second makes the fifth;
    // for 16 it stops at 12.
    if (auto ok = split(boxes, std::size_t(std::ceil(0.75 * colours)), by_count); !ok) return fail(ok.error());
    if (auto ok = split(boxes, std::size_t(colours), by_count_volume); !ok) return fail(ok.error());
    std::stable_sort(boxes.begin(), boxes.end(),
                     [&](const ColourBox& a, const ColourBox& b) { return by_count_volume(a) > by_count_volume(b); });
    std::vector<std::string> out;
    for (const auto& box : boxes) {
        if (out.size() >= std::size_t(colours)) break;
        if (box.count() == 0) continue;  // a cut can leave a box without pixels: its colour is not in the image
        const auto [r, g, b] = box.average();
        out.push_back(fmt::format("#{:02x}{:02x}{:02x}", r, g, b));
    }
    return out;
}

Result<std::vector<std::string>> extract_palette_colors(const std::string& path, std::uint8_t count) {
    if (auto admitted = admit_image_file(ImageWork::Palette, path); !admitted) return fail(std::move(admitted.error()));
    auto image = open_image(path);
    if (!image) return fail(std::move(image.error()));
    const Size size = fit_size(image->width, image->height, 400, 400);
    auto small = resize_area(*image, std::uint32_t(size.width), std::uint32_t(size.height));
    if (!small) return fail(std::move(small.error()));
    // The quantiser reads four bytes a pixel, hence the conversion. A count of 0 becomes 2 and 200
    // becomes 16.
    return quantize_palette(to_rgba8(*small), std::clamp<int>(count, 2, 16));
}

}  // namespace corvexa::images
