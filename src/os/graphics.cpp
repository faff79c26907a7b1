/*
 * Walks the folder with the non-throwing directory iterator and stops at the first accessible
 * render node, so a missing or unreadable folder simply gives false.
 */
#include "os/graphics.h"

#include <unistd.h>

#include <system_error>

namespace corvexa::os {

bool has_gpu_render_node(const std::filesystem::path& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().starts_with("renderD")) continue;
        if (::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

}  // namespace corvexa::os
