#pragma once

#include <span>

namespace corvexa::app {

// The bytes of the embedded notification icon, a 128 x 128 RGBA PNG.
std::span<const unsigned char> notification_icon_png();

}  // namespace corvexa::app
