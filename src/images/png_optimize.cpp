#include "images/png_optimize.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sched.h>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include "images/byte_order.h"
#include "images/image.h"
#include "images/jobs.h"

namespace corvexa::images {

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Chunk {
    std::string type;
    std::string data;
};

void append_be32(std::string& out, std::uint32_t v) {
    out.push_back(char(v >> 24)), out.push_back(char(v >> 16)), out.push_back(char(v >> 8)), out.push_back(char(v));
}

Result<std::vector<Chunk>> parse_chunks(std::string_view png) {
    if (png.size() < 8 || png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        return fail("Invalid PNG signature");
    }
    std::vector<Chunk> chunks;
    std::size_t at = 8;
    while (at < png.size()) {
        if (png.size() - at < 12) return fail("Truncated PNG chunk");
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        const std::uint32_t length = read_be32(p);
        if (length > png.size() - at - 12) return fail("Truncated PNG chunk");
        const std::uint32_t crc = read_be32(p + 8 + length);
        if (crc32(0, p + 4, length + 4) != crc) return fail("CRC error in PNG chunk");
        chunks.push_back({std::string(png.substr(at + 4, 4)), std::string(png.substr(at + 8, length))});
        at += 12 + length;
        if (chunks.back().type == "IEND") break;
    }
    if (chunks.empty() || chunks.front().type != "IHDR" || chunks.front().data.size() != 13) {
        return fail("PNG file without an IHDR chunk");
    }
    return chunks;
}

void append_chunk(std::string& out, std::string_view type, std::string_view data) {
    append_be32(out, std::uint32_t(data.size()));
    std::string body(type);
    body.append(data);
    out.append(body);
    append_be32(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

struct Header {
    std::uint32_t width, height;
    int depth, type, interlace;
    [[nodiscard]] int channels() const {
        switch (type) {
            case 0: return 1;
            case 2: return 3;
            case 3: return 1;
            case 4: return 2;
            default: return 4;
        }
    }
    [[nodiscard]] int bits_per_pixel() const { return channels() * depth; }
    [[nodiscard]] std::size_t row_bytes(std::uint32_t w) const { return (std::size_t(w) * bits_per_pixel() + 7) / 8; }
    [[nodiscard]] int filter_bpp() const { return std::max(1, bits_per_pixel() / 8); }
};

Result<Bytes> inflate_all(std::string_view data, std::size_t expected) {
    Bytes out(expected);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return fail("zlib initialisation failed");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int status = inflate(&z, Z_FINISH);
    const std::size_t produced = out.size() - z.avail_out;
    inflateEnd(&z);
    if ((status != Z_STREAM_END && status != Z_BUF_ERROR) || produced != expected) {
        return fail("Damaged PNG image data");
    }
    return out;
}

int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Reverses the filters of one pass: rows of `row` bytes, each after its filter byte. One loop per
// filter and row; the first `bpp` bytes have no left neighbour and the first row no upper one.
Result<Bytes> unfilter(const std::uint8_t* data, std::uint32_t rows, std::size_t row, int bpp) {
    Bytes out(std::size_t(rows) * row);
    const std::size_t left = std::min(row, std::size_t(bpp)), step = std::size_t(bpp);
    const Bytes zeros(row, 0);
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint8_t filter = data[y * (row + 1)];
        const std::uint8_t* in = data + y * (row + 1) + 1;
        std::uint8_t* cur = &out[y * row];
        const std::uint8_t* prev = y ? &out[(y - 1) * row] : zeros.data();
        switch (filter) {
            case 0: std::memcpy(cur, in, row); break;
            case 1:
                std::memcpy(cur, in, left);
                for (std::size_t i = left; i < row; ++i) cur[i] = std::uint8_t(in[i] + cur[i - step]);
                break;
            case 2:
                for (std::size_t i = 0; i < row; ++i) cur[i] = std::uint8_t(in[i] + prev[i]);
                break;
            case 3:
                for (std::size_t i = 0; i < left; ++i) cur[i] = std::uint8_t(in[i] + prev[i] / 2);
                for (std::size_t i = left; i < row; ++i) cur[i] = std::uint8_t(in[i] + (cur[i - step] + prev[i]) / 2);
                break;
            case 4:
                for (std::size_t i = 0; i < left; ++i) cur[i] = std::uint8_t(in[i] + prev[i]);
                for (std::size_t i = left; i < row; ++i) cur[i] = std::uint8_t(in[i] + paeth(cur[i - step], prev[i], prev[i - step]));
                break;
            default: return fail("Invalid PNG filter type");
        }
    }
    return out;
}

// Raw (unfiltered, non-interlaced) scanlines of the image, row after row without filter bytes.
Result<Bytes> raw_rows(const Header& h, std::string_view idat) {
    const std::size_t row = h.row_bytes(h.width);
    if (h.interlace == 0) {
        const std::uint64_t expected = std::uint64_t(row + 1) * h.height;
        if (expected > kImageByteBudget) return fail("PNG image exceeds the decoding limit of 512 MiB");
        auto data = inflate_all(idat, std::size_t(expected));
        if (!data) return fail(data.error());
        return unfilter(data->data(), h.height, row, h.filter_bpp());
    }
    static constexpr int kX0[] = {0, 4, 0, 2, 0, 1, 0}, kY0[] = {0, 0, 4, 0, 2, 0, 1};
    static constexpr int kDx[] = {8, 8, 4, 4, 2, 2, 1}, kDy[] = {8, 8, 8, 4, 4, 2, 2};
    std::uint64_t expected = 0;
    std::array<std::uint32_t, 7> pw{}, ph{};
    for (int p = 0; p < 7; ++p) {
        pw[p] = h.width > std::uint32_t(kX0[p]) ? (h.width - kX0[p] + kDx[p] - 1) / kDx[p] : 0;
        ph[p] = h.height > std::uint32_t(kY0[p]) ? (h.height - kY0[p] + kDy[p] - 1) / kDy[p] : 0;
        if (pw[p] && ph[p]) expected += std::uint64_t(h.row_bytes(pw[p]) + 1) * ph[p];
    }
    if (expected > kImageByteBudget || std::uint64_t(row) * h.height > kImageByteBudget) {
        return fail("PNG image exceeds the decoding limit of 512 MiB");
    }
    auto data = inflate_all(idat, std::size_t(expected));
    if (!data) return fail(data.error());
    Bytes out(row * h.height, 0);
    const int bits = h.bits_per_pixel();
    std::size_t at = 0;
    for (int p = 0; p < 7; ++p) {
        if (!pw[p] || !ph[p]) continue;
        const std::size_t prow = h.row_bytes(pw[p]);
        auto pass = unfilter(data->data() + at, ph[p], prow, h.filter_bpp());
        if (!pass) return pass;
        at += (prow + 1) * ph[p];
        for (std::uint32_t y = 0; y < ph[p]; ++y) {
            std::uint8_t* dst = &out[(std::size_t(kY0[p]) + y * kDy[p]) * row];
            const std::uint8_t* src = &(*pass)[y * prow];
            for (std::uint32_t x = 0; x < pw[p]; ++x) {
                const std::size_t dx = std::size_t(kX0[p]) + std::size_t(x) * kDx[p];
                if (bits >= 8) {
                    std::memcpy(dst + dx * (bits / 8), src + std::size_t(x) * (bits / 8), std::size_t(bits / 8));
                } else {
                    const int per = 8 / bits;
                    const int value = (src[x / per] >> (8 - bits * (x % per + 1))) & ((1 << bits) - 1);
                    dst[dx / per] |= std::uint8_t(value << (8 - bits * (dx % per + 1)));
                }
            }
        }
    }
    return out;
}

// A candidate encoding of the pixels: header fields, palette, raw rows, and the chunks whose
// contents follow the colour type and depth (tRNS, bKGD, sBIT), as this encoding needs them.
struct Candidate {
    Header header;
    std::string plte;
    std::string trns;
    Bytes rows;
    std::optional<std::string> bkgd;
    std::optional<std::string> sbit;
};

std::uint16_t be16(const std::string& s, std::size_t at) {
    return std::uint16_t((std::uint8_t(s[at]) << 8) | std::uint8_t(s[at + 1]));
}
std::string put16(std::uint16_t v) { return {char(v >> 8), char(v)}; }

// A grey or colour value of tRNS or bKGD (two bytes a sample) rewritten sample by sample; none when
// a sample cannot be rewritten.
template <class Map>
std::optional<std::string> rewrite_samples(const std::string& value, Map map) {
    if (value.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t at = 0; at < value.size(); at += 2) {
        const auto v = map(be16(value, at));
        if (!v) return std::nullopt;
        out += put16(*v);
    }
    return out;
}

// A colour value (three samples) as one grey sample when its samples are equal.
std::optional<std::string> grey_of(const std::string& value) {
    if (value.size() != 6 || value.substr(0, 2) != value.substr(2, 2) || value.substr(0, 2) != value.substr(4, 2)) {
        return std::nullopt;
    }
    return value.substr(0, 2);
}

// Lossless reductions of 8/16-bit grey, grey+alpha, RGB and RGBA images. A step is taken only when
// the chunks that describe the pixels in their current format can be rewritten for the new one.
Candidate reduce(Candidate c, bool may_change_colour) {
    Header& h = c.header;
    if (h.type == 3 || h.depth < 8 || !may_change_colour) return c;
    const std::size_t pixels = std::size_t(h.width) * h.height;
    auto clamp_sbit = [&](int most) {
        if (c.sbit) for (char& bits : *c.sbit) bits = char(std::min<int>(std::uint8_t(bits), most));
    };
    // 16 to 8 bits when every sample's two bytes are equal.
    if (h.depth == 16) {
        bool equal = true;
        for (std::size_t i = 0; i < c.rows.size() && equal; i += 2) equal = c.rows[i] == c.rows[i + 1];
        if (!equal) return c;
        const auto narrow = [](std::uint16_t v) -> std::optional<std::uint16_t> {
            if ((v >> 8) != (v & 255)) return std::nullopt;
            return std::uint16_t(v & 255);
        };
        std::optional<std::string> trns = c.trns, bkgd = c.bkgd;
        if (!c.trns.empty() && !(trns = rewrite_samples(c.trns, narrow))) return c;
        if (c.bkgd && !(bkgd = rewrite_samples(*c.bkgd, narrow))) return c;
        c.trns = trns.value_or("");
        c.bkgd = bkgd;
        clamp_sbit(8);
        Bytes out(c.rows.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = c.rows[i * 2];
        c.rows = std::move(out);
        h.depth = 8;
    }
    int n = h.channels();
    // Drop an alpha channel that is opaque everywhere.
    if (h.type == 4 || h.type == 6) {
        bool opaque = true;
        for (std::size_t p = 0; p < pixels && opaque; ++p) opaque = c.rows[p * n + n - 1] == 255;
        if (opaque) {
            if (c.sbit && !c.sbit->empty()) c.sbit->pop_back();
            Bytes out(pixels * (n - 1));
            for (std::size_t p = 0; p < pixels; ++p) std::memcpy(&out[p * (n - 1)], &c.rows[p * n], std::size_t(n - 1));
            c.rows = std::move(out);
            h.type = h.type == 4 ? 0 : 2;
            n -= 1;
        }
    }
    // Colour to grey when R = G = B everywhere.
    if (h.type == 2 || h.type == 6) {
        bool grey = true;
        for (std::size_t p = 0; p < pixels && grey; ++p) {
            grey = c.rows[p * n] == c.rows[p * n + 1] && c.rows[p * n] == c.rows[p * n + 2];
        }
        std::optional<std::string> trns = c.trns, bkgd = c.bkgd;
        if (grey && !c.trns.empty()) grey = bool(trns = grey_of(c.trns));
        if (grey && c.bkgd) grey = bool(bkgd = grey_of(*c.bkgd));
        if (grey) {
            c.trns = trns.value_or("");
            c.bkgd = bkgd;
            if (c.sbit && c.sbit->size() >= 3) {
                const char most = std::max({(*c.sbit)[0], (*c.sbit)[1], (*c.sbit)[2]}, [](char a, char b) {
                    return std::uint8_t(a) < std::uint8_t(b);
                });
                *c.sbit = std::string(1, most) + c.sbit->substr(3);
            }
            const int m = n - 2;
            Bytes out(pixels * m);
            for (std::size_t p = 0; p < pixels; ++p) {
                out[p * m] = c.rows[p * n];
                if (m == 2) out[p * m + 1] = c.rows[p * n + 3];
            }
            c.rows = std::move(out);
            h.type = h.type == 2 ? 0 : 4;
            n = m;
        }
    }
    // 8-bit grey to 4, 2 or 1 bits when every sample is a whole step of the smaller depth.
    if (h.type == 0 && h.depth == 8) {
        bool fits[3] = {true, true, true};  // 4, 2, 1 bits: multiples of 17, 85 and 255
        for (std::size_t p = 0; p < pixels; ++p) {
            const int v = c.rows[p];
            fits[0] = fits[0] && v % 17 == 0;
            fits[1] = fits[1] && v % 85 == 0;
            fits[2] = fits[2] && v % 255 == 0;
        }
        int depth = fits[2] ? 1 : fits[1] ? 2 : fits[0] ? 4 : 8;
        const int step = depth == 1 ? 255 : depth == 2 ? 85 : 17;
        const auto shrink = [step](std::uint16_t v) -> std::optional<std::uint16_t> {
            if (v % step != 0) return std::nullopt;
            return std::uint16_t(v / step);
        };
        std::optional<std::string> trns = c.trns, bkgd = c.bkgd;
        if (depth < 8 && !c.trns.empty() && !(trns = rewrite_samples(c.trns, shrink))) depth = 8;
        if (depth < 8 && c.bkgd && !(bkgd = rewrite_samples(*c.bkgd, shrink))) depth = 8;
        if (depth < 8) {
            c.trns = trns.value_or("");
            c.bkgd = bkgd;
            clamp_sbit(depth);
            Header gh{h.width, h.height, depth, 0, 0};
            const std::size_t row = gh.row_bytes(h.width);
            const int per = 8 / depth;
            Bytes out(row * h.height, 0);
            for (std::uint32_t y = 0; y < h.height; ++y) {
                for (std::uint32_t x = 0; x < h.width; ++x) {
                    const int level = c.rows[std::size_t(y) * h.width + x] / step;
                    out[y * row + x / per] |= std::uint8_t(level << (8 - depth * (x % per + 1)));
                }
            }
            c.header = gh;
            c.rows = std::move(out);
        }
    }
    return c;
}

// Runs every task, on a few threads when there are several: the trials of one image are
// independent, and the user waits for the slowest of them, not their sum.
constexpr std::size_t kSideBySideRowBytes = 32u << 20;
// Rows above this many bytes are ranked on a sample: every fourth band of sixteen rows.
constexpr std::size_t kRankSampleAbove = 256u << 10;
constexpr std::uint32_t kRankBandRows = 16, kRankEveryBand = 4;
// Rows up to this many bytes get libdeflate's near-optimal parsing at level 2.
constexpr std::size_t kNearOptimalUpTo = 2u << 20;

constexpr std::string_view kOptimisationStopped = "PNG optimisation stopped";

void run_side_by_side(std::vector<std::function<void()>>& tasks, std::size_t most) {
    // The cores this process may run on, not the machine's: under a narrower affinity more threads
    // than cores would only take turns.
    cpu_set_t allowed;
    const std::size_t cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                                  ? std::size_t(CPU_COUNT(&allowed))
                                  : std::size_t(std::max(1u, std::thread::hardware_concurrency()));
    const std::size_t threads = std::min<std::size_t>({tasks.size(), std::max<std::size_t>(1, cores), most});
    // A job that is to stop (its encoding deadline, the program's quit) starts no further trial; the
    // caller then fails.
    const auto job = image_job_deadline();
    if (threads <= 1) {
        for (auto& task : tasks) {
            if (image_encode_stopped()) return;
            task();
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        const ImageJobDeadline deadline(job);
        for (std::size_t i = next++; i < tasks.size() && !image_encode_stopped(); i = next++) tasks[i]();
    };
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // no thread to be had: this one does the rest
        }
    }
    worker();
    for (auto& helper : helpers) helper.join();
}

// Filters the rows with one fixed filter (0-4) or, for 5, the per-row minimum-sum heuristic. With
// `band`, only the rows of every `every`-th band of `band` rows (the first band, the fifth, ...), each
// still filtered against the image row above it: a sample that ranks the filters of a large image.
Bytes filter_rows(const Candidate& c, int strategy, std::uint32_t band = 0, std::uint32_t every = 1) {
    const Header& h = c.header;
    const std::size_t row = h.row_bytes(h.width);
    const std::size_t bpp = std::size_t(h.filter_bpp());
    const std::size_t left = std::min(row, bpp);
    const auto taken = [&](std::uint32_t y) { return band == 0 || (y / band) % every == 0; };
    std::size_t rows = 0;
    for (std::uint32_t y = 0; y < h.height; ++y) rows += taken(y) ? 1 : 0;
    Bytes out((row + 1) * rows);
    Bytes trial(row);
    std::size_t at = 0;
    for (std::uint32_t y = 0; y < h.height; ++y) {
        if (!taken(y)) continue;
        const std::uint8_t* __restrict cur = &c.rows[y * row];
        const std::uint8_t* __restrict prev = y ? &c.rows[(y - 1) * row] : nullptr;
        // One plain loop per filter over the bytes that have both neighbours, so the compiler can
        // vectorise each; the first `bpp` bytes have no left neighbour and the first row no upper one.
        auto apply = [&](int f, std::uint8_t* __restrict dst) {
            switch (f) {
                case 1:
                    std::memcpy(dst, cur, left);
                    for (std::size_t i = left; i < row; ++i) dst[i] = std::uint8_t(cur[i] - cur[i - bpp]);
                    break;
                case 2:
                    if (!prev) std::memcpy(dst, cur, row);
                    else for (std::size_t i = 0; i < row; ++i) dst[i] = std::uint8_t(cur[i] - prev[i]);
                    break;
                case 3:
                    if (!prev) {
                        std::memcpy(dst, cur, left);
                        for (std::size_t i = left; i < row; ++i) dst[i] = std::uint8_t(cur[i] - cur[i - bpp] / 2);
                    } else {
                        for (std::size_t i = 0; i < left; ++i) dst[i] = std::uint8_t(cur[i] - prev[i] / 2);
                        for (std::size_t i = left; i < row; ++i) dst[i] = std::uint8_t(cur[i] - (cur[i - bpp] + prev[i]) / 2);
                    }
                    break;
                case 4:
                    if (!prev) {
                        // Paeth with no row above is the left neighbour.
                        std::memcpy(dst, cur, left);
                        for (std::size_t i = left; i < row; ++i) dst[i] = std::uint8_t(cur[i] - cur[i - bpp]);
                    } else {
                        for (std::size_t i = 0; i < left; ++i) dst[i] = std::uint8_t(cur[i] - prev[i]);
                        for (std::size_t i = left; i < row; ++i) {
                            // The predictor's three distances without branches: |p-a| = |b-c|,
                            // |p-b| = |a-c|, |p-c| = |a+b-2c|.
                            const int a = cur[i - bpp], b = prev[i], cc = prev[i - bpp];
                            const int pa = std::abs(b - cc), pb = std::abs(a - cc), pc = std::abs(a + b - 2 * cc);
                            const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : cc;
                            dst[i] = std::uint8_t(cur[i] - predicted);
                        }
                    }
                    break;
                default: std::memcpy(dst, cur, row); break;
            }
        };
        auto cost = [&](const std::uint8_t* __restrict bytes) {
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < row; ++i) sum += std::uint64_t(std::abs(int(std::int8_t(bytes[i]))));
            return sum;
        };
        std::uint8_t* target = &out[at];
        at += row + 1;
        if (strategy != 5) {
            target[0] = std::uint8_t(strategy);
            apply(strategy, target + 1);
            continue;
        }
        // Each filter is tried into the spare row; the cheapest so far is kept in place.
        std::uint64_t best = ~0ull;
        for (int f = 0; f < 5; ++f) {
            apply(f, trial.data());
            const std::uint64_t sum = cost(trial.data());
            if (sum < best) {
                best = sum;
                target[0] = std::uint8_t(f);
                std::memcpy(target + 1, trial.data(), row);
            }
        }
    }
    return out;
}

std::string deflate_zlib(const Bytes& data, int level) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    // The bound is about the size of the rows; only the compressed bytes are ever written.
    std::string out;
    out.resize_and_overwrite(libdeflate_zlib_compress_bound(compressor, data.size()), [&](char* buffer, std::size_t size) {
        return libdeflate_zlib_compress(compressor, data.data(), data.size(), buffer, size);
    });
    libdeflate_free_compressor(compressor);
    return out;
}

// zlib at level 9 with one of its strategies (default, filtered, Huffman only, run length); none
// once `give_up` says so of the bytes written so far (checked every 64 KiB of input).
std::string deflate_zlib_strategy(const Bytes& data, int strategy, const std::function<bool(std::size_t)>& give_up) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15, 8, strategy) != Z_OK) return {};
    std::string out;
    int status = Z_OK;
    out.resize_and_overwrite(deflateBound(&z, uLong(data.size())), [&](char* buffer, std::size_t size) {
        z.next_in = const_cast<Bytef*>(data.data());
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = uInt(size);
        constexpr std::size_t kPiece = 64 * 1024;
        for (std::size_t fed = 0; status == Z_OK;) {
            const std::size_t piece = std::min(kPiece, data.size() - fed);
            fed += piece;
            z.avail_in = uInt(piece);
            status = deflate(&z, fed == data.size() ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_OK && give_up(z.total_out)) break;
        }
        return std::size_t(z.total_out);
    });
    deflateEnd(&z);
    if (status != Z_STREAM_END) return {};
    return out;
}

// The pixels of an 8-bit grey, grey+alpha, RGB or RGBA candidate as RGBA words (red in the top
// byte); the colour a tRNS chunk names reads as alpha 0.
std::vector<std::uint32_t> rgba_words(const Candidate& c) {
    const Header& h = c.header;
    const int n = h.channels();
    const std::size_t pixels = std::size_t(h.width) * h.height;
    int key[3] = {-1, -1, -1};
    if (h.type == 0 && c.trns.size() == 2) key[0] = key[1] = key[2] = be16(c.trns, 0);
    if (h.type == 2 && c.trns.size() == 6) key[0] = be16(c.trns, 0), key[1] = be16(c.trns, 2), key[2] = be16(c.trns, 4);
    std::vector<std::uint32_t> words(pixels);
    for (std::size_t p = 0; p < pixels; ++p) {
        const std::uint8_t* s = &c.rows[p * n];
        const int r = s[0], g = n >= 3 ? s[1] : s[0], b = n >= 3 ? s[2] : s[0];
        int a = n == 2 ? s[1] : n == 4 ? s[3] : 255;
        if (r == key[0] && g == key[1] && b == key[2]) a = 0;
        words[p] = std::uint32_t(r) << 24 | std::uint32_t(g) << 16 | std::uint32_t(b) << 8 | std::uint32_t(a);
    }
    return words;
}

int palette_depth(std::size_t entries) { return entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8; }

// Palette encodings of an 8-bit grey or colour candidate with at most 256 distinct pixels: the
// entries in the order the pixels first use them and, when `every_order`, also by frequency and
// by value; in each, entries with any transparency come first so tRNS stops after the last of them.
// The background becomes an index (an entry of its own when no pixel has its colour) and the
// significant bits those of red, green and blue; none when they cannot be said for a palette.
std::vector<Candidate> palette_candidates(const Candidate& c, bool every_order) {
    const Header& h = c.header;
    if (h.depth != 8 || h.type == 3) return {};
    std::optional<std::string> sbit;
    if (c.sbit) {
        const std::string& v = *c.sbit;
        if (h.type == 0 && v.size() == 1) sbit = std::string(3, v[0]);
        else if (h.type == 4 && v.size() == 2 && std::uint8_t(v[1]) >= 8) sbit = std::string(3, v[0]);
        else if (h.type == 2 && v.size() == 3) sbit = v;
        else if (h.type == 6 && v.size() == 4 && std::uint8_t(v[3]) >= 8) sbit = v.substr(0, 3);
        else return {};
    }
    const std::vector<std::uint32_t> words = rgba_words(c);
    // Each pixel's colour as its place in the order of first use; a pixel like the one before it
    // (most of them, in images of few colours) skips the look-up.
    std::unordered_map<std::uint32_t, std::size_t> count;
    std::unordered_map<std::uint32_t, std::uint8_t> id_of;
    std::vector<std::uint32_t> first;
    std::vector<std::uint8_t> ids(words.size());
    std::vector<std::size_t> uses;
    for (std::size_t p = 0; p < words.size(); ++p) {
        if (p > 0 && words[p] == words[p - 1]) {
            ids[p] = ids[p - 1];
        } else {
            auto [it, fresh] = id_of.try_emplace(words[p], std::uint8_t(first.size()));
            if (fresh) {
                first.push_back(words[p]);
                if (first.size() > 256) return {};
                uses.push_back(0);
            }
            ids[p] = it->second;
        }
        ++uses[ids[p]];
    }
    for (std::size_t i = 0; i < first.size(); ++i) count[first[i]] = uses[i];
    std::optional<std::uint32_t> background;
    if (c.bkgd) {
        const std::string& v = *c.bkgd;
        if (v.size() != 2 && v.size() != 6) return {};
        const int r = be16(v, 0), g = be16(v, v.size() == 6 ? 2 : 0), b = be16(v, v.size() == 6 ? 4 : 0);
        if (r > 255 || g > 255 || b > 255) return {};
        const std::uint32_t rgb = std::uint32_t(r) << 24 | std::uint32_t(g) << 16 | std::uint32_t(b) << 8;
        for (const std::uint32_t w : first) {
            if ((w & 0xffffff00u) == rgb) {
                background = w;
                break;
            }
        }
        if (!background) {
            if (first.size() == 256) return {};
            background = rgb | 255u;
            first.push_back(*background);
            count[*background] = 0;
        }
    }
    std::vector<std::vector<std::uint32_t>> orders{first};
    if (every_order) {
        auto by_count = first;
        std::stable_sort(by_count.begin(), by_count.end(), [&](auto a, auto b) { return count[a] > count[b]; });
        auto by_value = first;
        std::sort(by_value.begin(), by_value.end());
        orders.push_back(std::move(by_count));
        orders.push_back(std::move(by_value));
    }
    std::vector<Candidate> out;
    for (auto& order : orders) {
        std::stable_partition(order.begin(), order.end(), [](std::uint32_t w) { return (w & 255) != 255; });
        std::unordered_map<std::uint32_t, int> index;
        Candidate p;
        p.header = Header{h.width, h.height, palette_depth(order.size()), 3, 0};
        for (std::size_t i = 0; i < order.size(); ++i) {
            index[order[i]] = int(i);
            p.plte.push_back(char(order[i] >> 24)), p.plte.push_back(char(order[i] >> 16)), p.plte.push_back(char(order[i] >> 8));
            if ((order[i] & 255) != 255) p.trns.push_back(char(order[i] & 255));
        }
        p.sbit = sbit;
        if (background) p.bkgd = std::string(1, char(index[*background]));
        std::array<std::uint8_t, 256> place{};  // a colour's place in first use -> its index here
        for (std::size_t i = 0; i < std::min<std::size_t>(first.size(), 256); ++i) place[i] = std::uint8_t(index[first[i]]);
        const int depth = p.header.depth, per = 8 / depth;
        const std::size_t row = p.header.row_bytes(h.width);
        p.rows.assign(row * h.height, 0);
        for (std::uint32_t y = 0; y < h.height; ++y) {
            const std::uint8_t* line = &ids[std::size_t(y) * h.width];
            std::uint8_t* out_row = &p.rows[y * row];
            if (depth == 8) {
                for (std::uint32_t x = 0; x < h.width; ++x) out_row[x] = place[line[x]];
                continue;
            }
            for (std::uint32_t x = 0; x < h.width; ++x) out_row[x / per] |= std::uint8_t(place[line[x]] << (8 - depth * (x % per + 1)));
        }
        out.push_back(std::move(p));
    }
    return out;
}

// A palette image as 8-bit RGBA, its background and significant bits said for RGBA; none when an
// index or the background points past the palette.
std::optional<Candidate> expand_palette(const Candidate& c) {
    const Header& h = c.header;
    const std::size_t entries = c.plte.size() / 3;
    if (entries == 0 || (h.depth != 1 && h.depth != 2 && h.depth != 4 && h.depth != 8)) return std::nullopt;
    Candidate e;
    e.header = Header{h.width, h.height, 8, 6, 0};
    e.rows.resize(std::size_t(h.width) * h.height * 4);
    const std::size_t row = h.row_bytes(h.width);
    const int per = 8 / h.depth, mask = (1 << h.depth) - 1;
    for (std::uint32_t y = 0; y < h.height; ++y) {
        for (std::uint32_t x = 0; x < h.width; ++x) {
            const std::size_t i = (c.rows[y * row + x / per] >> (8 - h.depth * (x % per + 1))) & mask;
            if (i >= entries) return std::nullopt;
            std::uint8_t* px = &e.rows[(std::size_t(y) * h.width + x) * 4];
            std::memcpy(px, &c.plte[i * 3], 3);
            px[3] = i < c.trns.size() ? std::uint8_t(c.trns[i]) : 255;
        }
    }
    if (c.bkgd) {
        if (c.bkgd->size() != 1 || std::uint8_t((*c.bkgd)[0]) >= entries) return std::nullopt;
        const std::size_t i = std::uint8_t((*c.bkgd)[0]);
        e.bkgd = put16(std::uint8_t(c.plte[i * 3])) + put16(std::uint8_t(c.plte[i * 3 + 1])) + put16(std::uint8_t(c.plte[i * 3 + 2]));
    }
    if (c.sbit) {
        if (c.sbit->size() != 3) return std::nullopt;
        e.sbit = *c.sbit + '\x08';
    }
    return e;
}

}  // namespace

Result<std::string> optimize_png(std::string_view png, int level) {
    auto chunks = parse_chunks(png);
    if (!chunks) return fail(chunks.error());
    const auto* ih = reinterpret_cast<const unsigned char*>(chunks->front().data.data());
    Header header{read_be32(ih), read_be32(ih + 4), ih[8], ih[9], ih[12]};
    if (header.width == 0 || header.height == 0) return fail("Invalid PNG dimensions");
    std::string idat;
    bool animated = false, colour_bound = false, has_plte = false;
    // A palette can only be added where every chunk that must precede it (colour space, gamma,
    // significant bits) comes before every chunk that must follow it (tRNS, bKGD, hIST, IDAT).
    int last_before_palette = -1, first_after_palette = -1;
    for (std::size_t i = 0; i < chunks->size(); ++i) {
        const std::string& type = (*chunks)[i].type;
        if (type == "IDAT") idat += (*chunks)[i].data;
        if (type == "acTL" || type == "fcTL" || type == "fdAT") animated = true;
        // Chunks whose contents depend on the colour type or bit depth: with any of them the pixels
        // keep their format and only filtering and deflate change.
        if (type == "hIST" || type == "sPLT") colour_bound = true;
        if (type == "PLTE") has_plte = true;
        if (type == "cHRM" || type == "gAMA" || type == "iCCP" || type == "sBIT" || type == "sRGB" || type == "cICP") {
            last_before_palette = int(i);
        }
        if (first_after_palette < 0 && (type == "tRNS" || type == "bKGD" || type == "hIST" || type == "IDAT")) {
            first_after_palette = int(i);
        }
    }
    if (idat.empty()) return fail("PNG file without image data");
    const bool palette_fits = last_before_palette < first_after_palette;

    const int deflate_level = level <= 0 ? 6 : level == 1 ? 9 : level == 2 ? 10 : 12;
    static constexpr int strategies[] = {0, 1, 2, 3, 4, 5};
    std::string best_idat;
    Candidate best;
    if (animated) {
        // Frames after the first share the header: re-deflate the same filtered data and nothing more.
        auto raw = inflate_all(idat, std::size_t(std::min<std::uint64_t>(
                                         kImageByteBudget, std::uint64_t(header.row_bytes(header.width) + 1) *
                                                               header.height)));
        if (!raw || header.interlace) return std::string(png);
        best_idat = deflate_zlib(*raw, deflate_level);
        std::string out("\x89PNG\r\n\x1a\n", 8);
        bool wrote_idat = false;
        for (const auto& chunk : *chunks) {
            if (chunk.type != "IDAT") {
                append_chunk(out, chunk.type, chunk.data);
            } else if (!wrote_idat) {
                append_chunk(out, "IDAT", best_idat);
                wrote_idat = true;
            }
        }
        return out.size() < png.size() ? out : std::string(png);
    }

    auto rows = raw_rows(header, idat);
    if (!rows) return fail(rows.error());
    Candidate original{header, "", "", std::move(*rows), std::nullopt, std::nullopt};
    original.header.interlace = 0;
    for (const auto& chunk : *chunks) {
        if (chunk.type == "PLTE") original.plte = chunk.data;
        if (chunk.type == "tRNS") original.trns = chunk.data;
        if (chunk.type == "bKGD") original.bkgd = chunk.data;
        if (chunk.type == "sBIT") original.sbit = chunk.data;
    }
    if (header.type != 3) original.plte.clear();  // a suggested palette stays where it is
    std::vector<Candidate> candidates;
    const bool may_change = !colour_bound && (header.type == 3 || !has_plte);
    if (header.type == 3) {
        candidates.push_back(original);
        auto expanded = may_change ? expand_palette(original) : std::nullopt;
        if (expanded) {
            Candidate reduced = reduce(*expanded, true);
            for (auto& p : palette_candidates(reduced, level >= 2)) candidates.push_back(std::move(p));
            if (reduced.header.type == 0) candidates.push_back(std::move(reduced));
        }
    } else {
        Candidate reduced = reduce(original, may_change);
        const bool changed = reduced.header.type != original.header.type || reduced.header.depth != original.header.depth;
        if (may_change && palette_fits) {
            for (auto& p : palette_candidates(reduced, level >= 2)) candidates.push_back(std::move(p));
        }
        candidates.push_back(std::move(reduced));
        if (changed && level >= 3) candidates.push_back(original);
    }

    // What a candidate adds besides its image data: its palette and transparency chunks.
    auto extra = [](const Candidate& c) {
        return (c.plte.empty() ? 0 : c.plte.size() + 12) + (c.trns.empty() ? 0 : c.trns.size() + 12);
    };
    std::size_t best_size = ~std::size_t(0);
    auto consider = [&](const Candidate& candidate, std::string compressed) {
        if (compressed.empty() || compressed.size() + extra(candidate) >= best_size) return;
        best_size = compressed.size() + extra(candidate);
        best_idat = std::move(compressed);
        best.header = candidate.header;
        best.plte = candidate.plte;
        best.trns = candidate.trns;
        best.bkgd = candidate.bkgd;
        best.sbit = candidate.sbit;
    };
    if (level < 2) {
        for (const Candidate& candidate : candidates) {
            consider(candidate, deflate_zlib(filter_rows(candidate, 5), deflate_level));
        }
    } else {
        // A quick deflate of every filter strategy ranks the candidates and their filters; the
        // strongest deflate then runs on the best filters of each candidate that came within 5 % of
        // the best, and zlib's four strategies on its unfiltered and adaptive rows (on small
        // or flat images run-length, Huffman-only or filtered zlib coding can beat the stronger
        // compressor). Large images are ranked on a sample of their rows.
        struct Ranked {
            const Candidate* candidate;
            std::array<std::size_t, 6> quick;
            std::size_t best_quick;
        };
        // Side by side only while a few copies of the rows are cheap: each running trial holds one.
        std::size_t largest_rows = 0;
        for (const Candidate& candidate : candidates) largest_rows = std::max(largest_rows, candidate.rows.size());
        const std::size_t side_by_side = largest_rows <= kSideBySideRowBytes ? 4 : 1;
        const bool sampled = largest_rows > kRankSampleAbove;
        const std::uint32_t band = sampled ? kRankBandRows : 0, every = sampled ? kRankEveryBand : 1;
        std::uint32_t sample_rows = 0;
        for (std::uint32_t y = 0; y < header.height; ++y) sample_rows += !sampled || (y / band) % every == 0 ? 1 : 0;
        std::vector<Ranked> ranked;
        for (const Candidate& candidate : candidates) {
            const bool repeated = std::any_of(ranked.begin(), ranked.end(), [&](const Ranked& r) {
                return r.candidate->plte == candidate.plte && r.candidate->trns == candidate.trns &&
                       r.candidate->header.type == candidate.header.type &&
                       r.candidate->header.depth == candidate.header.depth && r.candidate->rows == candidate.rows;
            });
            if (!repeated) ranked.push_back(Ranked{&candidate, {}, ~std::size_t(0)});
        }
        std::vector<std::function<void()>> quick_trials;
        std::vector<std::string> quick_results(ranked.size() * std::size(strategies));
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            for (int strategy : strategies) {
                quick_trials.emplace_back([&, i, strategy] {
                    Ranked& r = ranked[i];
                    std::string& result = quick_results[i * std::size(strategies) + std::size_t(strategy)];
                    result = deflate_zlib(filter_rows(*r.candidate, strategy, band, every), 6);
                    // A sample's size stands for the whole image's, scaled by its share of the rows.
                    r.quick[std::size_t(strategy)] = std::size_t(std::uint64_t(result.size()) * header.height / sample_rows) + extra(*r.candidate);
                });
            }
        }
        run_side_by_side(quick_trials, side_by_side);
        if (image_encode_stopped()) return fail(std::string(kOptimisationStopped));
        std::size_t best_quick = ~std::size_t(0);
        std::size_t best_quick_at = 0;  // the first quick result of that size, which is weighed too
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            Ranked& r = ranked[i];
            r.best_quick = *std::min_element(r.quick.begin(), r.quick.end());
            if (r.best_quick < best_quick) {
                best_quick = r.best_quick;
                best_quick_at = i * std::size(strategies) + std::size_t(std::min_element(r.quick.begin(), r.quick.end()) - r.quick.begin());
            }
        }
        // A filter whose rows come out the same as an earlier one's (the adaptive filter choosing one
        // filter for every row) has the same trials: its quick output is the same.
        std::vector<bool> repeats(quick_results.size(), false);
        for (std::size_t i = 0; i < quick_results.size(); ++i) {
            const std::size_t first = i - i % std::size(strategies);
            for (std::size_t j = first; j < i && !repeats[i]; ++j) repeats[i] = quick_results[j] == quick_results[i];
        }
        if (!sampled) consider(*ranked[best_quick_at / std::size(strategies)].candidate, std::move(quick_results[best_quick_at]));
        quick_results.clear();

        // Each trial deflates the rows of one candidate under one filter: libdeflate at its strong
        // level for the best filter of each candidate that came within 5 % of the best (and for its
        // second best when that came within 5 % of the first), and each of zlib's four strategies on
        // the unfiltered and adaptive rows of the best candidates (within 1 %). Trials of one
        // candidate and filter share its filtered rows, made once by whichever trial comes first and
        // dropped after the last. The strong trials go first; a zlib trial stops as soon as its output
        // is larger than the smallest file found so far, since it can no longer win. The trials are
        // weighed in a fixed order afterwards, and a stopped one could not have been the smallest, so
        // the file chosen is the one a single thread running every trial to its end would have chosen.
        struct Filtered {
            const Candidate* candidate;
            int filter;
            std::once_flag made;
            Bytes rows;
            std::atomic<int> users{0};
        };
        struct Trial {
            Filtered* rows;
            int zlib;  // the zlib strategy, or -1 for the strong libdeflate pass
            std::string result;
        };
        std::vector<std::unique_ptr<Filtered>> filtered;
        auto rows_of = [&](const Candidate* candidate, int filter) {
            for (auto& f : filtered)
                if (f->candidate == candidate && f->filter == filter) return f.get();
            filtered.push_back(std::make_unique<Filtered>());
            filtered.back()->candidate = candidate, filtered.back()->filter = filter;
            return filtered.back().get();
        };
        std::vector<Trial> trials;
        std::vector<Trial> zlib_trials;
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            const Ranked& r = ranked[i];
            if (r.best_quick > best_quick + best_quick * 5 / 100) continue;
            std::vector<int> order;
            for (int strategy : strategies)
                if (!repeats[i * std::size(strategies) + std::size_t(strategy)]) order.push_back(strategy);
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return r.quick[std::size_t(a)] < r.quick[std::size_t(b)]; });
            // The second filter only while its quick size is within 5 % of the first's.
            std::ptrdiff_t strong_filters = std::min<std::ptrdiff_t>(2, std::ssize(order));
            if (strong_filters == 2 && r.quick[std::size_t(order[1])] > r.quick[std::size_t(order[0])] + r.quick[std::size_t(order[0])] * 5 / 100)
                strong_filters = 1;
            for (int strategy : strategies) {
                const bool strong = std::find(order.begin(), order.begin() + strong_filters, strategy) != order.begin() + strong_filters;
                if (strong || (level >= 5 && !repeats[i * std::size(strategies) + std::size_t(strategy)]))
                    trials.push_back({rows_of(r.candidate, strategy), -1, {}});
                if ((strategy == 0 || strategy == 5) && r.best_quick <= best_quick + best_quick / 100)
                    for (int z : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE})
                        zlib_trials.push_back({rows_of(r.candidate, strategy), z, {}});
            }
        }
        std::move(zlib_trials.begin(), zlib_trials.end(), std::back_inserter(trials));
        for (Trial& trial : trials) ++trial.rows->users;
        // A result that makes the file no smaller than it came is not used either: the original's
        // image data and colour chunks, with room for the chunks that may shrink, bound every trial.
        std::size_t original_size = 64;
        for (const auto& chunk : *chunks)
            if (chunk.type == "IDAT" || chunk.type == "PLTE" || chunk.type == "tRNS") original_size += chunk.data.size() + 12;
        std::atomic<std::size_t> smallest{std::min(best_size, original_size)};
        auto note = [&smallest](std::size_t size) {
            for (std::size_t known = smallest.load(); size < known && !smallest.compare_exchange_weak(known, size);) {
            }
        };
        // The strong pass: libdeflate's near-optimal parsing, except on large images at level 2, where
        // its lazy level 9 takes a tenth of the time (zlib's trials run on every image all the same).
        const int strong_level = level == 2 && largest_rows > kNearOptimalUpTo ? 9 : deflate_level;
        // Run (not weighed) in this order: the strong trials, then zlib's quick Huffman-only and
        // run-length ones while those set the bound, then its slow default and filtered ones.
        std::vector<Trial*> run_order;
        for (Trial& trial : trials)
            if (trial.zlib < 0) run_order.push_back(&trial);
        for (Trial& trial : trials)
            if (trial.zlib == Z_HUFFMAN_ONLY || trial.zlib == Z_RLE) run_order.push_back(&trial);
        for (Trial& trial : trials)
            if (trial.zlib == Z_DEFAULT_STRATEGY || trial.zlib == Z_FILTERED) run_order.push_back(&trial);
        // One at a time (rows too large for several copies), the trials of one filter run together,
        // so that only one copy of filtered rows is held at once.
        if (side_by_side == 1) {
            const auto place = [&](const Trial* t) {
                return std::find_if(filtered.begin(), filtered.end(), [&](const auto& f) { return f.get() == t->rows; }) - filtered.begin();
            };
            std::stable_sort(run_order.begin(), run_order.end(), [&](const Trial* a, const Trial* b) { return place(a) < place(b); });
        }
        std::vector<std::function<void()>> work;
        for (Trial* pointer : run_order) {
            Trial& trial = *pointer;
            work.emplace_back([&trial, &note, &smallest, &extra, strong_level] {
                Filtered& source = *trial.rows;
                std::call_once(source.made, [&source] { source.rows = filter_rows(*source.candidate, source.filter); });
                const std::size_t added = extra(*source.candidate);
                std::string compressed;
                if (trial.zlib < 0) {
                    compressed = deflate_zlib(source.rows, strong_level);
                } else {
                    const auto over = [&](std::size_t written) { return written + added > smallest.load(); };
                    compressed = deflate_zlib_strategy(source.rows, trial.zlib, over);
                }
                if (!compressed.empty()) note(compressed.size() + added);
                trial.result = std::move(compressed);
                if (--source.users == 0) Bytes().swap(source.rows);
            });
        }
        run_side_by_side(work, side_by_side);
        if (image_encode_stopped()) return fail(std::string(kOptimisationStopped));
        for (Trial& trial : trials) consider(*trial.rows->candidate, std::move(trial.result));
    }

    std::string out("\x89PNG\r\n\x1a\n", 8);
    bool wrote_idat = false, wrote_colour = false;
    for (const auto& chunk : *chunks) {
        const std::string& type = chunk.type;
        // The image's palette and transparency go where its palette was, else before the first chunk
        // that must follow them (a suggested palette of a colour image stays ahead of them).
        const bool own_palette = type == "PLTE" && header.type == 3;
        if (!wrote_colour && (own_palette || type == "tRNS" || type == "bKGD" || type == "hIST" || type == "IDAT")) {
            if (!best.plte.empty()) append_chunk(out, "PLTE", best.plte);
            if (!best.trns.empty()) append_chunk(out, "tRNS", best.trns);
            wrote_colour = true;
        }
        if (type == "IHDR") {
            std::string data = chunk.data;
            data[8] = char(best.header.depth);
            data[9] = char(best.header.type);
            data[12] = char(best.header.interlace);
            append_chunk(out, "IHDR", data);
        } else if (type == "IDAT") {
            if (!wrote_idat) append_chunk(out, "IDAT", best_idat);
            wrote_idat = true;
        } else if (type == "tRNS" || own_palette) {
            // written with the image's own palette above
        } else if (type == "bKGD" || type == "sBIT") {
            const auto& value = type == "bKGD" ? best.bkgd : best.sbit;
            if (value) append_chunk(out, type, *value);
        } else {
            append_chunk(out, type, chunk.data);
        }
    }
    if (out.size() >= png.size()) return std::string(png);
    return out;
}

}  // namespace corvexa::images
