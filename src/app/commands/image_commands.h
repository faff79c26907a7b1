#pragma once

// The image tools' commands: probe and thumbnail, conversion, resizing, compression, EXIF reading,
// metadata stripping, SVG rasterising, icon sets, palettes, QR decoding, and showing a written file
// in the file manager. Every image command but reveal_in_dir runs on the host's pool.

#include <string>

#include "common/result.h"

namespace corvexa::app {

class Dispatcher;

void register_image_commands(Dispatcher& dispatcher);

// Runs an image command (any but svg_rasterize and reveal_in_dir) in this process, as one image job,
// with `args` its JSON arguments: its JSON answer, or its failure's text. What the image helper
// (images/image_worker.h) runs for the commands it is sent.
[[nodiscard]] Result<std::string> run_image_command_here(const std::string& command, const std::string& args);

}  // namespace corvexa::app
