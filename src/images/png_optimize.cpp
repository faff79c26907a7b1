#include "images/png_optimize.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include "images/image.h"

namespace corvexa::images {

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Chunk {
    std::string type;
    std::string data;
};

std::uint32_t be32(const unsigned char* p) { return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
void put32(std::string& out, std::uint32_t v) {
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
        const std::uint32_t length = be32(p);
        if (length > png.size() - at - 12) return fail("Truncated PNG chunk");
        const std::uint32_t crc = be32(p + 8 + length);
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
    put32(out, std::uint32_t(data.size()));
    std::string body(type);
    body.append(data);
    out.append(body);
    put32(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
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

// Reverses the filters of one pass, in place: rows of `row` bytes, each after its filter byte.
Result<Bytes> unfilter(const std::uint8_t* data, std::uint32_t rows, std::size_t row, int bpp) {
    Bytes out(std::size_t(rows) * row);
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint8_t filter = data[y * (row + 1)];
        const std::uint8_t* in = data + y * (row + 1) + 1;
        std::uint8_t* cur = &out[y * row];
        const std::uint8_t* prev = y ? &out[(y - 1) * row] : nullptr;
        for (std::size_t i = 0; i < row; ++i) {
            const int a = i >= std::size_t(bpp) ? cur[i - bpp] : 0;
            const int b = prev ? prev[i] : 0;
            const int c = prev && i >= std::size_t(bpp) ? prev[i - bpp] : 0;
            int v = in[i];
            switch (filter) {
                case 0: break;
                case 1: v += a; break;
                case 2: v += b; break;
                case 3: v += (a + b) / 2; break;
                case 4: v += paeth(a, b, c); break;
                default: return fail("Invalid PNG filter type");
            }
            cur[i] = std::uint8_t(v);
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
    // Colour (or grey with alpha) to a palette of at most 256 entries, packed as tightly as it allows.
    const bool described = !c.trns.empty() || c.bkgd || c.sbit;
    if ((h.type == 2 || h.type == 6 || h.type == 4) && !described) {
        std::map<std::uint32_t, int> colours;
        auto key = [&](std::size_t p) {
            const std::uint8_t* s = &c.rows[p * n];
            if (n == 2) return std::uint32_t(s[0]) << 24 | std::uint32_t(s[0]) << 16 | std::uint32_t(s[0]) << 8 | s[1];
            if (n == 3) return std::uint32_t(s[0]) << 24 | std::uint32_t(s[1]) << 16 | std::uint32_t(s[2]) << 8 | 255u;
            return std::uint32_t(s[0]) << 24 | std::uint32_t(s[1]) << 16 | std::uint32_t(s[2]) << 8 | s[3];
        };
        for (std::size_t p = 0; p < pixels && colours.size() <= 256; ++p) colours.emplace(key(p), 0);
        if (colours.size() <= 256 && pixels > colours.size() * 2) {
            // Translucent entries first, so tRNS stays short.
            std::vector<std::uint32_t> order;
            for (const auto& [k, _] : colours) order.push_back(k);
            std::stable_sort(order.begin(), order.end(), [](auto a, auto b) { return (a & 255) < (b & 255); });
            std::string plte, trns;
            for (std::size_t i = 0; i < order.size(); ++i) {
                colours[order[i]] = int(i);
                plte.push_back(char(order[i] >> 24)), plte.push_back(char(order[i] >> 16)), plte.push_back(char(order[i] >> 8));
                if ((order[i] & 255) != 255) trns.push_back(char(order[i] & 255));
            }
            const int depth = order.size() <= 2 ? 1 : order.size() <= 4 ? 2 : order.size() <= 16 ? 4 : 8;
            Header ph{h.width, h.height, depth, 3, 0};
            const std::size_t row = ph.row_bytes(h.width);
            Bytes out(row * h.height, 0);
            const int per = 8 / depth;
            for (std::uint32_t y = 0; y < h.height; ++y) {
                for (std::uint32_t x = 0; x < h.width; ++x) {
                    const int index = colours[key(std::size_t(y) * h.width + x)];
                    out[y * row + x / per] |= std::uint8_t(index << (8 - depth * (x % per + 1)));
                }
            }
            c.header = ph;
            c.plte = std::move(plte);
            c.trns = std::move(trns);
            c.rows = std::move(out);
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

// Filters the rows with one fixed filter (0-4) or, for 5, the per-row minimum-sum heuristic.
Bytes filter_rows(const Candidate& c, int strategy) {
    const Header& h = c.header;
    const std::size_t row = h.row_bytes(h.width);
    const int bpp = h.filter_bpp();
    Bytes out((row + 1) * h.height);
    Bytes trial(row);
    for (std::uint32_t y = 0; y < h.height; ++y) {
        const std::uint8_t* cur = &c.rows[y * row];
        const std::uint8_t* prev = y ? &c.rows[(y - 1) * row] : nullptr;
        auto apply = [&](int f, std::uint8_t* dst) {
            std::uint64_t cost = 0;
            for (std::size_t i = 0; i < row; ++i) {
                const int a = i >= std::size_t(bpp) ? cur[i - bpp] : 0;
                const int b = prev ? prev[i] : 0;
                const int cc = prev && i >= std::size_t(bpp) ? prev[i - bpp] : 0;
                int v = cur[i];
                switch (f) {
                    case 1: v -= a; break;
                    case 2: v -= b; break;
                    case 3: v -= (a + b) / 2; break;
                    case 4: v -= paeth(a, b, cc); break;
                    default: break;
                }
                dst[i] = std::uint8_t(v);
                cost += std::abs(int(std::int8_t(dst[i])));
            }
            return cost;
        };
        std::uint8_t* target = &out[y * (row + 1)];
        int chosen = strategy;
        if (strategy == 5) {
            std::uint64_t best = ~0ull;
            for (int f = 0; f < 5; ++f) {
                const std::uint64_t cost = apply(f, trial.data());
                if (cost < best) best = cost, chosen = f;
            }
        }
        target[0] = std::uint8_t(chosen);
        apply(chosen, target + 1);
    }
    return out;
}

std::string deflate_zlib(const Bytes& data, int level) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    std::string out(libdeflate_zlib_compress_bound(compressor, data.size()), '\0');
    const std::size_t n = libdeflate_zlib_compress(compressor, data.data(), data.size(), out.data(), out.size());
    libdeflate_free_compressor(compressor);
    out.resize(n);
    return out;
}

}  // namespace

Result<std::string> optimize_png(std::string_view png, int level) {
    auto chunks = parse_chunks(png);
    if (!chunks) return fail(chunks.error());
    const auto* ih = reinterpret_cast<const unsigned char*>(chunks->front().data.data());
    Header header{be32(ih), be32(ih + 4), ih[8], ih[9], ih[12]};
    if (header.width == 0 || header.height == 0) return fail("Invalid PNG dimensions");
    std::string idat;
    bool animated = false, colour_bound = false, has_plte = false;
    for (const auto& chunk : *chunks) {
        if (chunk.type == "IDAT") idat += chunk.data;
        if (chunk.type == "acTL" || chunk.type == "fcTL" || chunk.type == "fdAT") animated = true;
        // Chunks whose contents depend on the colour type or bit depth: with any of them the pixels
        // keep their format and only filtering and deflate change.
        if (chunk.type == "hIST" || chunk.type == "sPLT") colour_bound = true;
        if (chunk.type == "PLTE") has_plte = true;
    }
    if (idat.empty()) return fail("PNG file without image data");

    const int deflate_level = level <= 0 ? 6 : level == 1 ? 9 : 12;
    std::vector<int> strategies = level <= 1 ? std::vector<int>{5} : level == 2 ? std::vector<int>{0, 5}
                                                                               : std::vector<int>{0, 1, 2, 3, 4, 5};
    std::string best_idat;
    Candidate best_candidate;
    if (animated) {
        // Frames after the first share the header: re-deflate the same filtered data and nothing more.
        auto raw = inflate_all(idat, std::size_t(std::min<std::uint64_t>(
                                         kImageByteBudget, std::uint64_t(header.row_bytes(header.width) + 1) *
                                                               header.height)));
        if (!raw || header.interlace) return std::string(png);
        best_idat = deflate_zlib(*raw, deflate_level);
        best_candidate.header = header;
    } else {
        auto rows = raw_rows(header, idat);
        if (!rows) return fail(rows.error());
        Candidate original{header, "", "", std::move(*rows), std::nullopt, std::nullopt};
        original.header.interlace = 0;
        for (const auto& chunk : *chunks) {
            if (chunk.type == "tRNS" && header.type != 3) original.trns = chunk.data;
            if (chunk.type == "bKGD") original.bkgd = chunk.data;
            if (chunk.type == "sBIT") original.sbit = chunk.data;
        }
        Candidate reduced = reduce(original, !colour_bound && !has_plte);
        std::vector<const Candidate*> candidates{&reduced};
        if (reduced.header.type != original.header.type || reduced.header.depth != original.header.depth) {
            if (level >= 3) candidates.push_back(&original);
        }
        for (const Candidate* candidate : candidates) {
            for (int strategy : strategies) {
                std::string compressed = deflate_zlib(filter_rows(*candidate, strategy), deflate_level);
                if (best_idat.empty() || compressed.size() + candidate->plte.size() + candidate->trns.size() <
                                             best_idat.size() + best_candidate.plte.size() + best_candidate.trns.size()) {
                    best_idat = std::move(compressed);
                    best_candidate.header = candidate->header;
                    best_candidate.plte = candidate->plte;
                    best_candidate.trns = candidate->trns;
                    best_candidate.bkgd = candidate->bkgd;
                    best_candidate.sbit = candidate->sbit;
                }
            }
        }
    }

    std::string out("\x89PNG\r\n\x1a\n", 8);
    bool wrote_idat = false;
    for (const auto& chunk : *chunks) {
        if (chunk.type == "IHDR") {
            std::string data = chunk.data;
            const Header& h = best_candidate.header;
            data[8] = char(h.depth);
            data[9] = char(h.type);
            data[12] = char(h.interlace);
            append_chunk(out, "IHDR", data);
        } else if (chunk.type == "IDAT") {
            if (wrote_idat) continue;
            if (!best_candidate.plte.empty()) {
                append_chunk(out, "PLTE", best_candidate.plte);
                if (!best_candidate.trns.empty()) append_chunk(out, "tRNS", best_candidate.trns);
            }
            append_chunk(out, "IDAT", best_idat);
            wrote_idat = true;
        } else if (!animated && header.type != 3 && chunk.type == "tRNS") {
            if (best_candidate.plte.empty() && !best_candidate.trns.empty()) append_chunk(out, "tRNS", best_candidate.trns);
        } else if (!animated && chunk.type == "bKGD" && best_candidate.bkgd) {
            append_chunk(out, "bKGD", *best_candidate.bkgd);
        } else if (!animated && chunk.type == "sBIT" && best_candidate.sbit) {
            append_chunk(out, "sBIT", *best_candidate.sbit);
        } else {
            append_chunk(out, chunk.type, chunk.data);
        }
    }
    if (out.size() >= png.size()) return std::string(png);
    return out;
}

}  // namespace corvexa::images
