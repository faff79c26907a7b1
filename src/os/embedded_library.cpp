#include "os/embedded_library.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

namespace corvexa::os {

namespace {

Result<void> write_all(int fd, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return fail(std::strerror(written < 0 ? errno : EIO));
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// Where the bytes at `address` lie in the file of the loaded object that holds them.
struct FilePlace {
    std::string path;
    off_t offset = 0;
};

std::optional<FilePlace> file_place(const void* address) {
    struct Search {
        std::uintptr_t address;
        std::optional<FilePlace> found;
    } search{reinterpret_cast<std::uintptr_t>(address), std::nullopt};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& search = *static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& header = info->dlpi_phdr[i];
                const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
                if (header.p_type != PT_LOAD || search.address < start || search.address >= start + header.p_filesz)
                    continue;
                // The program itself has no name here; its file is still reachable after an update
                // replaced it on disk.
                const char* name = info->dlpi_name;
                search.found = FilePlace{name && *name ? name : "/proc/self/exe",
                                         static_cast<off_t>(search.address - start + header.p_offset)};
                return 1;
            }
            return 0;
        },
        &search);
    return search.found;
}

// Copies the image from the file it was loaded from, inside the kernel: the image's pages are never
// touched in this process. False when that cannot be done (the caller then writes from memory).
bool copy_from_file(int fd, std::span<const unsigned char> image) {
    auto place = file_place(image.data());
    if (!place) return false;
    int source = ::open(place->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return false;
    off_t offset = place->offset;
    std::size_t left = image.size();
    while (left > 0) {
        ssize_t copied = ::sendfile(fd, source, &offset, left);
        if (copied < 0 && errno == EINTR) continue;
        if (copied <= 0) break;
        left -= static_cast<std::size_t>(copied);
    }
    ::close(source);
    return left == 0;
}

// The image's whole pages go back to the file they came from; a later read would fault them in again.
void release_pages(std::span<const unsigned char> image) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto begin = (reinterpret_cast<std::uintptr_t>(image.data()) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(image.data()) + image.size()) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

Result<void*> open_embedded_library(const std::string& name, std::span<const unsigned char> image) {
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
    if (fd < 0) return fail(fmt::format("Cannot create a memory file for {}: {}", name, std::strerror(errno)));
    if (!copy_from_file(fd, image)) {
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
            ::close(fd);
            return fail(fmt::format("Cannot reset the memory file of {}: {}", name, std::strerror(errno)));
        }
        if (auto written = write_all(fd, image); !written) {
            ::close(fd);
            return fail(fmt::format("Cannot write {} to its memory file: {}", name, written.error()));
        }
        release_pages(image);
    }
    // The loader maps the file itself; once it has, the descriptor is no longer needed.
    void* library = ::dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), RTLD_LAZY | RTLD_LOCAL);
    ::close(fd);
    if (!library) return fail(fmt::format("Cannot load {}: {}", name, ::dlerror()));
    return library;
}

Result<void*> library_symbol(void* library, const std::string& symbol) {
    ::dlerror();
    void* address = ::dlsym(library, symbol.c_str());
    if (!address) return fail(fmt::format("{} is missing from the window library", symbol));
    return address;
}

}  // namespace corvexa::os
