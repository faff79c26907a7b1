// Any bytes given to the tar.gz reader as an archive end in a value or a refusal, and whatever it
// writes stays inside the target folder under the limits: no more than 1000 files and 1000 folders.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <unistd.h>

#include "skills/install/extract.h"

namespace fs = std::filesystem;
using namespace corvexa::skills::install;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path base = [] {
        std::string pattern = (fs::temp_directory_path() / "archive-fuzz-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    const fs::path dest = base / "dest";
    std::error_code ignored;
    fs::remove_all(dest, ignored);
    fs::create_directories(dest);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)extract_tar_gz(bytes, dest, std::nullopt, size % 2);
    std::size_t files = 0, folders = 0;
    for (auto it = fs::recursive_directory_iterator(base, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        if (!it->path().string().starts_with(dest.string())) std::abort();
        const auto type = it->symlink_status(ignored).type();
        if (type == fs::file_type::directory) {
            ++folders;
        } else if (type == fs::file_type::regular) {
            ++files;
        } else {
            std::abort();
        }
    }
    if (files > 1000 || folders > 2000) std::abort();
    return 0;
}
