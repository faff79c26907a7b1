#include "skills/install/leftovers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "skills/fs_ops.h"

namespace corvexa::skills::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = ".corvexa-install-";
constexpr std::string_view kUnpackPrefix = ".corvexa-unpack-";
// Start times are known to a clock tick and folder times to the file system's grain; a process
// counts as younger than a folder only when it started this much later.
constexpr double kClockSlack = 2.0;

enum class Leftover { Staging, Old, New, Unpack };

struct Parsed {
    pid_t pid = 0;
    Leftover kind = Leftover::Staging;
};

// Reads a run of decimal digits at the start of `text` into `value`; its length (0 when none).
std::size_t read_digits(std::string_view text, std::uint64_t& value) {
    std::size_t at = 0;
    value = 0;
    while (at < text.size() && at < 19 && text[at] >= '0' && text[at] <= '9') value = value * 10 + (text[at++] - '0');
    return at;
}

std::optional<Parsed> parse_leftover(std::string_view name) {
    std::uint64_t pid = 0;
    std::uint64_t counter = 0;
    if (name.starts_with(kUnpackPrefix)) {
        std::string_view rest = name.substr(kUnpackPrefix.size());
        const std::size_t length = read_digits(rest, pid);
        if (length == 0 || length > 10 || rest.size() != length + 7 || rest[length] != '-') return std::nullopt;
        return Parsed{pid_t(pid), Leftover::Unpack};
    }
    if (!name.starts_with(kStagingPrefix)) return std::nullopt;
    std::string_view rest = name.substr(kStagingPrefix.size());
    const std::size_t length = read_digits(rest, pid);
    if (length == 0 || length > 10 || length >= rest.size() || rest[length] != '-') return std::nullopt;
    rest.remove_prefix(length + 1);
    const std::size_t counted = read_digits(rest, counter);
    if (counted == 0) return std::nullopt;
    rest.remove_prefix(counted);
    if (rest.empty()) return Parsed{pid_t(pid), Leftover::Staging};
    if (rest == "-old") return Parsed{pid_t(pid), Leftover::Old};
    if (rest == "-new") return Parsed{pid_t(pid), Leftover::New};
    return std::nullopt;
}

// When the process with `pid` started, in seconds since the epoch, and whether it is a zombie;
// none when it cannot be read.
struct ProcessStart {
    double seconds = 0;
    bool zombie = false;
};

std::optional<ProcessStart> process_start(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    ProcessStart out;
    // Fields from the state on (the third); the start time is the twenty-second.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 3) out.zombie = field == "Z" || field == "X";
        if (index != 22) continue;
        static const double boot = [] {
            std::ifstream proc_stat("/proc/stat");
            std::string key;
            double value = 0;
            while (proc_stat >> key) {
                if (key == "btime" && proc_stat >> value) return value;
            }
            return 0.0;
        }();
        static const double ticks = double(::sysconf(_SC_CLK_TCK));
        if (boot <= 0 || ticks <= 0) return std::nullopt;
        out.seconds = boot + std::stod(field) / ticks;
        return out;
    }
    return std::nullopt;
}

bool is_real_directory(const fs::path& path, struct stat& info) {
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void remove_leftover(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Puts the folder waiting in an "-old" folder back into `root` when its place is free, else hands
// it to the trash. Whether the "-old" folder may now be removed.
bool settle_replaced(const fs::path& root, const fs::path& old_dir, const MoveToTrash& trash) {
    std::error_code error;
    fs::directory_iterator it(old_dir, error);
    bool settled = true;
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path place = root / it->path().filename();
        if (fs::symlink_status(place, error).type() == fs::file_type::not_found) {
            error.clear();
            if (fs_ops::rename_no_replace(it->path(), place) == 0) continue;
        }
        error.clear();
        if (!trash || !trash(it->path())) settled = false;
    }
    return settled && !error;
}

}  // namespace

std::string unpack_folder_pattern() { return fmt::format("{}{}-XXXXXX", kUnpackPrefix, ::getpid()); }

std::optional<pid_t> leftover_owner(std::string_view name) {
    auto parsed = parse_leftover(name);
    if (!parsed) return std::nullopt;
    return parsed->pid;
}

bool owner_gone(pid_t pid, const fs::path& folder) {
    if (pid <= 0) return true;
    if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) return true;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    const auto start = process_start(pid);
    if (!start) return false;
    if (start->zombie) return true;
    const double changed = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
    return start->seconds > changed + kClockSlack;
}

void sweep_root_leftovers(const fs::path& root, const MoveToTrash& trash) {
    std::vector<std::pair<fs::path, Leftover>> gone;
    std::error_code error;
    fs::directory_iterator it(root, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const auto parsed = parse_leftover(it->path().filename().native());
        if (!parsed || parsed->kind == Leftover::Unpack) continue;
        struct stat info {};
        if (!is_real_directory(it->path(), info) || !owner_gone(parsed->pid, it->path())) continue;
        gone.emplace_back(it->path(), parsed->kind);
    }
    // The replaced folders first: one whose skill folder is missing goes back before anything else.
    for (const auto& [path, kind] : gone) {
        if (kind == Leftover::Old && settle_replaced(root, path, trash)) remove_leftover(path);
    }
    for (const auto& [path, kind] : gone) {
        if (kind != Leftover::Old) remove_leftover(path);
    }
}

void sweep_temp_leftovers() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) return;
    fs::directory_iterator it(base, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const auto parsed = parse_leftover(it->path().filename().native());
        if (!parsed || parsed->kind != Leftover::Unpack) continue;
        struct stat info {};
        if (!is_real_directory(it->path(), info) || info.st_uid != ::getuid()) continue;
        if (owner_gone(parsed->pid, it->path())) remove_leftover(it->path());
    }
}

void sweep_install_leftovers(const std::vector<fs::path>& roots, const MoveToTrash& trash) {
    sweep_temp_leftovers();
    for (const auto& root : roots) sweep_root_leftovers(root, trash);
}

}  // namespace corvexa::skills::install
