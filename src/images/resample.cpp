/*
 * Scales an image to a new size in its own sample layout, by a sharp windowed filter or by a
 * cheaper average of blocks. Each public resize hands back a copy when the size already matches,
 * and otherwise picks the sample type by bytes per sample and runs one typed routine. The Lanczos
 * routine builds a weight table for each axis, filters source rows across into a ring of float
 * rows, then sums those rows down into the output. The area routine works out each target pixel
 * directly from the source. Both read and write samples through the same pair of converters, so
 * rounding and clamping happen in one place.
 */
#include "images/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <fmt/format.h>

namespace corvexa::images {

namespace {

// Copies the bytes instead of casting the pointer, so the sample need not be aligned for T.
template <class T>
float load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return float(v);
}

template <class T>
void store(std::uint8_t* p, float v) {
    if constexpr (std::is_floating_point_v<T>) {
        std::memcpy(p, &v, sizeof(T));
    } else {
        // Filter weights can be negative, so a result may overshoot: for 8-bit samples -3.2
        // becomes 0 and 260.7 becomes 255. The clamp has to come before the cast, since converting
        // an out-of-range float to an integer is undefined. Float samples take the branch above
        // and keep their overshoot.
        const float top = float(std::numeric_limits<T>::max());
        const T out = T(std::clamp(std::round(v), 0.0f, top));
        std::memcpy(p, &out, sizeof(T));
    }
}

double sinc(double x) {
    // A tap can fall exactly on the centre (3 pixels to 1: centre 1.5, pixel 1 at 1.5), where the
    // division would be 0/0.
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Weights of one output position along one axis.
struct Taps {
    // The first source index that output position i reads; its taps run on from there without
    // gaps.
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights;  // count[i] weights per position, packed
    // Where position i's weights begin in the packed list.
    std::vector<std::size_t> offset;
};

// Shrinking widens the kernel by the ratio so that every source pixel contributes; enlarging keeps
// it at 3 pixels a side. For 8 to 4, the ratio is 2 and the support 6: position 0 has its centre
// at 1 and takes pixels 0 to 6, the part before pixel 0 being cut off. `out` must not be 0.
Taps lanczos_taps(std::uint32_t in, std::uint32_t out) {
    Taps taps;
    const double ratio = double(in) / double(out);
    const double scale = std::max(1.0, ratio);
    const double support = 3.0 * scale;
    taps.first.resize(out);
    taps.count.resize(out);
    taps.offset.resize(out);
    for (std::uint32_t i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * ratio;
        const int lo = std::max(0, int(std::floor(centre - support)));
        const int hi = std::min(int(in), int(std::ceil(centre + support)));
        double sum = 0;
        const std::size_t start = taps.weights.size();
        for (int j = lo; j < hi; ++j) {
            const double w = lanczos3((j + 0.5 - centre) / scale);
            taps.weights.push_back(float(w));
            sum += w;
        }
        // Scales the weights to a sum of 1, so flat areas keep their value even where the image
        // edge cut taps off.
        if (sum != 0) {
            for (std::size_t k = start; k < taps.weights.size(); ++k) taps.weights[k] = float(taps.weights[k] / sum);
        }
        taps.first[i] = lo;
        taps.count[i] = hi - lo;
        taps.offset[i] = start;
    }
    return taps;
}

template <class T>
Result<Image> lanczos_typed(const Image& src, std::uint32_t width, std::uint32_t height) {
    const int n = channels(src.layout);
    // Taken before the weight tables and the ring, so a refused size costs no filtering.
    auto out = make_image(width, height, src.layout);
    if (!out) return out;
    const Taps h = lanczos_taps(src.width, width);
    const Taps v = lanczos_taps(src.height, height);
    // Rows are scaled across as the pass down needs them, into a ring of as many rows as one output
    // row takes: an intermediate of the new width by the whole old height took 4 bytes per sample
    // (on a 100 MP photo halved, 1.2 GB), more than the image itself. The ring and the row of sums
    // count against the image budget like any image buffer.
    const int ring_rows = std::max(1, *std::max_element(v.count.begin(), v.count.end()));
    const std::size_t line = std::size_t(width) * n;
    std::vector<float, BudgetAllocator<float>> ring(std::size_t(ring_rows) * line);
    const std::size_t bpp = sizeof(T) * n;
    std::uint32_t next = 0;  // the next source row to scale across
    // Row y goes to slot y % ring_rows, over the row ring_rows before it: with 7 slots, row 9
    // replaces row 2. No window is longer than the ring, so the row replaced lies before the
    // current window.
    const auto scale_across = [&](std::uint32_t y) {
        const std::uint8_t* row = src.samples.data() + std::size_t(y) * src.width * bpp;
        float* dst = &ring[std::size_t(y % ring_rows) * line];
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < n; ++c) {
                float acc = 0;
                for (int k = 0; k < h.count[x]; ++k) {
                    acc += h.weights[h.offset[x] + k] * load<T>(row + (std::size_t(h.first[x] + k) * n + c) * sizeof(T));
                }
                dst[std::size_t(x) * n + c] = acc;
            }
        }
    };
    std::vector<float, BudgetAllocator<float>> acc(line);
    for (std::uint32_t y = 0; y < height; ++y) {
        // The rows an output row takes start and end no earlier than the previous one's.
        const std::uint32_t last = std::uint32_t(v.first[y] + v.count[y]);
        // `next` carries over between output rows, so a source row is scaled across at most once
        // even where windows overlap.
        for (; next < last; ++next) scale_across(next);
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int k = 0; k < v.count[y]; ++k) {
            const float w = v.weights[v.offset[y] + k];
            const float* mid = &ring[std::size_t((v.first[y] + k) % ring_rows) * line];
            for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * mid[i];
        }
        std::uint8_t* dst = out->samples.data() + std::size_t(y) * width * bpp;
        // The only rounding: both passes stay in float until here, so overshoot from the first can
        // still cancel in the second.
        for (std::size_t i = 0; i < acc.size(); ++i) store<T>(dst + i * sizeof(T), acc[i]);
    }
    return out;
}

// Area average: each target pixel averages the source block it covers; when enlarging, the two
// nearest source pixels are blended by the fractional position.
template <class T>
Result<Image> area_typed(const Image& src, std::uint32_t width, std::uint32_t height) {
    auto out = make_image(width, height, src.layout);
    if (!out) return out;
    const int n = channels(src.layout);
    const std::size_t bpp = sizeof(T) * n;
    // Source pixels per target pixel on each axis; below 1 means enlarging.
    const double sx = double(src.width) / width;
    const double sy = double(src.height) / height;
    auto sample = [&](std::uint32_t x, std::uint32_t y, int c) {
        return load<T>(src.samples.data() + (std::size_t(y) * src.width + x) * bpp + c * sizeof(T));
    };
    std::vector<double> sum(n);
    for (std::uint32_t y = 0; y < height; ++y) {
        const double fy0 = y * sy, fy1 = (y + 1) * sy;
        std::uint32_t y0 = std::uint32_t(fy0), y1 = std::min<std::uint32_t>(src.height, std::uint32_t(std::ceil(fy1)));
        // Keeps at least one row in the block, so the pixel count divided by below is never 0.
        if (y1 <= y0) y1 = y0 + 1;
        for (std::uint32_t x = 0; x < width; ++x) {
            const double fx0 = x * sx, fx1 = (x + 1) * sx;
            // Partly covered pixels count in full. For 5 to 2, the step is 2.5: target 0 averages
            // pixels 0 to 2 and target 1 pixels 2 to 4, so pixel 2 goes into both.
            std::uint32_t x0 = std::uint32_t(fx0), x1 = std::min<std::uint32_t>(src.width, std::uint32_t(std::ceil(fx1)));
            if (x1 <= x0) x1 = x0 + 1;
            std::uint8_t* dst = out->samples.data() + (std::size_t(y) * width + x) * bpp;
            // One enlarged axis is enough to blend on both, so an axis that shrinks meanwhile
            // reads just two neighbours instead of its whole block.
            if (sx < 1.0 || sy < 1.0) {
                // Enlarging on at least one axis: bilinear between neighbours.
                const double cx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(src.width - 1));
                const double cy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(src.height - 1));
                // For 2 to 4, target 1 lands at 1.5 * 0.5 - 0.5 = 0.25: three quarters of pixel 0
                // and one quarter of pixel 1. Past the last centre both neighbours are the edge
                // pixel.
                const std::uint32_t ax = std::uint32_t(cx), ay = std::uint32_t(cy);
                const std::uint32_t bx = std::min(ax + 1, src.width - 1), by = std::min(ay + 1, src.height - 1);
                const double tx = cx - ax, ty = cy - ay;
                for (int c = 0; c < n; ++c) {
                    const double top = sample(ax, ay, c) * (1 - tx) + sample(bx, ay, c) * tx;
                    const double bottom = sample(ax, by, c) * (1 - tx) + sample(bx, by, c) * tx;
                    store<T>(dst + c * sizeof(T), float(top * (1 - ty) + bottom * ty));
                }
                continue;
            }
            std::fill(sum.begin(), sum.end(), 0.0);
            for (std::uint32_t yy = y0; yy < y1; ++yy) {
                for (std::uint32_t xx = x0; xx < x1; ++xx) {
                    for (int c = 0; c < n; ++c) sum[c] += sample(xx, yy, c);
                }
            }
            const double count = double(y1 - y0) * (x1 - x0);
            for (int c = 0; c < n; ++c) store<T>(dst + c * sizeof(T), float(sum[c] / count));
        }
    }
    return out;
}

// F is a class template with a static `run`, because a function template cannot be passed as a
// template argument.
template <template <class> class F>
Result<Image> by_sample(const Image& image, std::uint32_t width, std::uint32_t height) {
    switch (bytes_per_sample(image.layout)) {
        case 1: return F<std::uint8_t>::run(image, width, height);
        case 2: return F<std::uint16_t>::run(image, width, height);
        default: return F<float>::run(image, width, height);
    }
}

template <class T>
struct Lanczos {
    static Result<Image> run(const Image& i, std::uint32_t w, std::uint32_t h) { return lanczos_typed<T>(i, w, h); }
};
template <class T>
struct Area {
    static Result<Image> run(const Image& i, std::uint32_t w, std::uint32_t h) { return area_typed<T>(i, w, h); }
};

}  // namespace

Result<Image> resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height) {
    if (width == image.width && height == image.height) return image;
    // Zero sizes must stop here: `lanczos_taps` divides by the size, and the ring's height is read
    // from the largest of the row counts, of which there would be none.
    if (width == 0 || height == 0) return make_image(width, height, image.layout);
    return by_sample<Lanczos>(image, width, height);
}

Result<Image> resize_area(const Image& image, std::uint32_t width, std::uint32_t height) {
    if (width == image.width && height == image.height) return image;
    // Unlike the Lanczos resize, a requested 0 becomes 1.
    return by_sample<Area>(image, std::max(1u, width), std::max(1u, height));
}

// The tighter side sets the scale: 4000x3000 in 256x256 gives min(0.064, 0.0853), so 256x192. An
// image smaller than the box is scaled up.
Size fit_size(std::uint32_t width, std::uint32_t height, double max_w, double max_h) {
    const double r = std::min(max_w / width, max_h / height);
    const auto round_up1 = [](double v) {
        const double r = std::round(v);
        // Written as a negation so that NaN, as from a 0x0 source, also gives 1.
        if (!(r >= 1.0)) return std::uint64_t(1);
        // The largest double below 2^64; converting anything above it would be undefined, so it
        // saturates.
        if (r > 18446744073709549568.0) return std::uint64_t(~0ull);
        return std::uint64_t(r);
    };
    return {round_up1(width * r), round_up1(height * r)};
}

}  // namespace corvexa::images
