#pragma once
// Where a file chooser opens. A page names a file ("report.json"), a folder or a full path; the
// chooser must never open in the folder the program happened to be started from.

#include <functional>
#include <string>
#include <string_view>

namespace corvexa::desktop {

struct ChooserStart {
    std::string folder;  // always absolute
    std::string name;    // the proposed file name, empty for none
};

// `default_path` as the page gave it (may be empty). A bare name or a relative path is taken inside
// `home`; an absolute path keeps its folder. A path naming an existing folder opens that folder with
// no proposed name. A folder that does not exist falls back to `home`, keeping the name.
ChooserStart chooser_start(std::string_view default_path, const std::string& home,
                           const std::function<bool(const std::string&)>& is_folder);

// The user's Downloads folder (XDG user folder), or the home folder when there is none.
std::string downloads_folder();

}  // namespace corvexa::desktop
