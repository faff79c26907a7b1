#include "mcp/integrations.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/utf8.h"
#include "model/store.h"

namespace corvexa::mcp::integrations {

std::filesystem::path endpoint_file(const std::filesystem::path& data_dir) { return data_dir / "mcp" / "endpoint.json"; }

Result<void> create_private_folder(const std::filesystem::path& folder) {
    auto refused = [&](int error) {
        return fail(fmt::format("Cannot create {}: {}", folder.string(), model::system_error_text(error)));
    };
    std::error_code error;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return fail(fmt::format("Cannot create {}: {}", folder.string(), error.message()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refused(errno);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return refused(errno);
    if (!S_ISDIR(info.st_mode)) return refused(ENOTDIR);
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return refused(errno);
    return {};
}

RelayEntry relay_entry(const std::filesystem::path& executable, const std::filesystem::path& data_dir) {
    return RelayEntry{.command = common::utf8_lossy(executable.string()),
                      .args = {"mcp", "--endpoint-file", common::utf8_lossy(endpoint_file(data_dir).string())}};
}

}  // namespace corvexa::mcp::integrations
