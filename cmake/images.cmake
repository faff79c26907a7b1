# The image tools: codecs (libpng, libjpeg-turbo, giflib, libwebp, libtiff, libavif, stb for BMP/TGA/PNM/HDR),
# libdeflate inside the PNG optimiser, librsvg + cairo for SVG, zxing-cpp for QR codes.
pkg_check_modules(IMAGE_LIBS REQUIRED IMPORTED_TARGET
  libpng16 libjpeg libwebp libtiff-4 libavif libdeflate zlib librsvg-2.0 cairo libxml-2.0 zxing stb)
find_library(GIF_LIBRARY gif REQUIRED)
target_link_libraries(corvexa_lib PUBLIC PkgConfig::IMAGE_LIBS ${GIF_LIBRARY})
