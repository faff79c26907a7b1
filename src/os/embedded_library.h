#pragma once

// A shared library carried as bytes inside the running program: opened through a memory file, so
// the program stays one file on disk and nothing is written anywhere the user could see.

#include <span>
#include <string>

#include "common/result.h"

namespace corvexa::os {

// Copies `image` (a whole shared object) into a close-on-exec memory file named `name` and opens it,
// its functions bound on first call as an executable's are. The returned handle stays open for the
// life of the process. The copy is made in the kernel from the file `image` was loaded from; where
// that fails it is written from memory, and those pages of `image` are released afterwards (they
// are read once, and the library runs from the copy).
[[nodiscard]] Result<void*> open_embedded_library(const std::string& name, std::span<const unsigned char> image);

// The address of `symbol` in a library `open_embedded_library` returned.
[[nodiscard]] Result<void*> library_symbol(void* library, const std::string& symbol);

}  // namespace corvexa::os
