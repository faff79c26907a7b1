#pragma once
// The files on the desktop clipboard: what a file manager leaves there on copy or cut, offered as
// "x-special/gnome-copied-files" (GNOME and most file managers) or "text/uri-list"; and an image
// alone on it, as a screenshot tool leaves one.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvexa::desktop {

// GTK main thread only: asks the clipboard owner and calls `done` exactly once, later, with the
// local paths in clipboard order (URIs that name no local file are left out; existence is not
// checked). Text or nothing on the clipboard gives an empty list.
void request_clipboard_files(std::function<void(std::vector<std::filesystem::path>)> done);

// Any thread but the GTK main thread: the same, waiting at most `bound` for the owner to answer;
// an owner that is too slow (or a loop that no longer runs) gives an empty list.
[[nodiscard]] std::vector<std::filesystem::path> wait_for_clipboard_files(std::chrono::milliseconds bound);

// GTK main thread only: calls `done` exactly once, later, with the clipboard's image as PNG bytes
// when it offers an image and neither text nor a file list (what a screenshot tool leaves there),
// else with none. An "image/png" is handed on as its owner wrote it; another image format is
// converted.
void request_clipboard_image(std::function<void(std::optional<std::string>)> done);

// Any thread but the GTK main thread: the same, waiting at most `bound`; none when the owner is
// too slow.
[[nodiscard]] std::optional<std::string> wait_for_clipboard_image(std::chrono::milliseconds bound);

// The local paths of "x-special/gnome-copied-files" content: an action line ("copy" or "cut")
// followed by one URI per line.
[[nodiscard]] std::vector<std::filesystem::path> paths_of_copied_files(std::string_view content);

}  // namespace corvexa::desktop
