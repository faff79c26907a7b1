#pragma once

// A tiled OpenEXR written through the library, for the tests of what reading one takes beside the
// image: its decoder makes each tile's stored bytes and its decompressor's buffers of the tile's size
// (a tile as large as the image takes as much as the image again, however small its file). Only
// sources compiled against the library's headers include this.

#include <ImfTiledRgbaFile.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvexa::test_support {

// The half-float pixels that `pixel(x, y)` gives, `w` x `h`, as a one-level tiled OpenEXR at `path`
// in tiles of `tile_w` x `tile_h`, RGB or RGBA; false when the library fails.
inline bool tiled_openexr(const std::string& path, std::uint32_t w, std::uint32_t h, std::uint32_t tile_w,
                          std::uint32_t tile_h, Imf::Compression compression, bool alpha,
                          const std::function<Imf::Rgba(std::uint32_t, std::uint32_t)>& pixel) {
    try {
        std::vector<Imf::Rgba> pixels(std::size_t(w) * h);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) pixels[std::size_t(y) * w + x] = pixel(x, y);
        }
        Imf::TiledRgbaOutputFile file(path.c_str(), int(w), int(h), int(tile_w), int(tile_h), Imf::ONE_LEVEL,
                                      Imf::ROUND_DOWN, alpha ? Imf::WRITE_RGBA : Imf::WRITE_RGB, 1.0f, Imath::V2f(0, 0), 1.0f,
                                      Imf::INCREASING_Y, compression);
        file.setFrameBuffer(pixels.data(), 1, w);
        file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace corvexa::test_support
