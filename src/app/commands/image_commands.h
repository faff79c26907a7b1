#pragma once

// The image tools' commands: probe and thumbnail, conversion, resizing, compression, EXIF reading,
// metadata stripping, SVG rasterising, icon sets, palettes, QR decoding, and showing a written file
// in the file manager. Every image command but reveal_in_dir runs on the host's pool.

namespace corvexa::app {

class Dispatcher;

void register_image_commands(Dispatcher& dispatcher);

}  // namespace corvexa::app
