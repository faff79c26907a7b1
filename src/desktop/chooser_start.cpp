/*
 * Splits the path a page proposes into a folder and a file name, and finds the folder for
 * downloads.
 */
#include "desktop/chooser_start.h"

#include <glib.h>

namespace corvexa::desktop {

ChooserStart chooser_start(std::string_view default_path, const std::string& home,
                           const std::function<bool(const std::string&)>& is_folder) {
    if (default_path.empty()) return {home, {}};
    std::string path(default_path);
    if (path.front() != '/') path = home + "/" + path;
    if (is_folder(path)) return {path, {}};
    const auto slash = path.find_last_of('/');
    // `path` begins with a slash by now, so one is found; in "/report.json" it sits at 0, where
    // the cut would leave an empty folder instead of the root.
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    if (!is_folder(folder)) folder = home;
    return {std::move(folder), std::move(name)};
}

std::string downloads_folder() {
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
    return g_get_home_dir();
}

}  // namespace corvexa::desktop
