/*
 * Declares one function for each image format, returning an ImageFormat by value. Such a value
 * ties an image kind to a test of the file's first bytes, a reader of the dimensions and a decoder
 * that takes the whole file.
 */
#pragma once

// The formats, one file each: what `image_formats()` lists.

#include "images/format.h"

namespace corvexa::images {

[[nodiscard]] ImageFormat png_format();
[[nodiscard]] ImageFormat jpeg_format();
[[nodiscard]] ImageFormat gif_format();
[[nodiscard]] ImageFormat webp_format();
[[nodiscard]] ImageFormat pnm_format();
[[nodiscard]] ImageFormat tiff_format();
[[nodiscard]] ImageFormat tga_format();
[[nodiscard]] ImageFormat dds_format();
[[nodiscard]] ImageFormat bmp_format();
[[nodiscard]] ImageFormat ico_format();
[[nodiscard]] ImageFormat radiance_format();
[[nodiscard]] ImageFormat openexr_format();
[[nodiscard]] ImageFormat farbfeld_format();
[[nodiscard]] ImageFormat avif_format();
[[nodiscard]] ImageFormat qoi_format();
[[nodiscard]] ImageFormat pcx_format();

}  // namespace corvexa::images
