#pragma once

// What the machine offers for drawing: whether a GPU can be reached at all.

#include <filesystem>

namespace corvexa::os {

// True when a DRM render node (`<folder>/renderD*`) exists that this process may open for reading
// and writing. Without one, OpenGL on Linux can only be Mesa's software rasteriser.
[[nodiscard]] bool has_gpu_render_node(const std::filesystem::path& folder = "/dev/dri");

}  // namespace corvexa::os
