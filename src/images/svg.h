#pragma once

// SVG markup to PNG files at chosen widths (librsvg + cairo). The markup is parsed without a base
// location, so it can reach no outside file; text elements are removed first, since no fonts are
// part of the rendering. Each PNG keeps the document's aspect ratio and transparent background.
//
// The renderer cannot be interrupted, takes what memory its filters ask for and aborts on some
// drawings, so every call into it runs in a helper process (os/helper_process.h): the executable's
// "svg-worker" mode. The program sends the user's markup and reads answers; it builds no document of
// it. The helper parses it (libxml2's tree, to take the text out and count what `<use>` references
// stand for, then the renderer's own) to read its size and keeps it for the sizes drawn next. What
// the parse takes, from the markup's size, is counted against the image budget before the helper
// reads it, and the helper is capped at it: a drawing the budget could never hold is refused at
// once ("SVG too large: reading a drawing of {n} MiB takes about {m} MiB, and {limit} leaves {k} MiB
// for image work"), and one whose XML tree outgrows the cap answers "SVG too large: …" from the
// helper. A helper that ends while it reads the size fails the call with "SVG rendering failed: the
// renderer ended on this drawing ({signal n | exit code n})"; the next call gets a fresh helper.
// One call has 30 s (`SvgLimits`) for its parse, its size and all its sizes; a helper still working
// then, or when the program quits, is killed and the call fails ("SVG rendering took longer than
// {s} s and was stopped"). Each size's helper may take what the parsed document, the image, a band
// of the surface, the PNG and the renderer's scratch need, and that much is counted against the
// image budget while it draws: the budget is the only bound of a render's size (the pixmap is not a
// decoded image, so the decoders' limit of one image does not apply). A size the budget has no room
// for, or a helper that runs out of what was counted for it, fails the call with "Cannot allocate
// pixmap". Until `set_svg_worker_program` names the executable, every call fails with "SVG rendering
// could not start".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/image_records.h"

namespace corvexa::images {

struct RasterizedImage {
    std::string path;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t bytes = 0;
};
void to_json(nlohmann::ordered_json& out, const RasterizedImage& image);

struct SvgLimits {
    std::chrono::milliseconds time{30'000};  // for the whole call
};
[[nodiscard]] Result<std::vector<RasterizedImage>> rasterize_svg(const model::SvgRasterizeOptions& options,
                                                                 const SvgLimits& limits = {});

// The document's size in pixels (96 dpi; a 100 x 100 viewport for percentages without a viewBox),
// read by a helper as `rasterize_svg` reads it, its parse counted against the image budget as there.
struct SvgSize {
    float width;
    float height;
};
[[nodiscard]] Result<SvgSize> svg_document_size(const std::string& markup);

// The executable `rasterize_svg` starts as its helper with the arguments {kSvgWorkerMode, memory
// limit in bytes, the application's pid}: an entry point that serves the mode names itself ("/proc/self/exe"); a test names
// the application's executable.
inline constexpr std::string_view kSvgWorkerMode = "svg-worker";
void set_svg_worker_program(std::string program);

// The body of the helper mode: reads requests from standard input and writes each answer to standard
// output. It ends with the application whose pid is `parent` (os::bind_to_parent). Returns the exit
// code (2 for a malformed request or limit, or when it cannot be bound to its application).
[[nodiscard]] int run_svg_worker(std::string_view memory_limit, std::string_view parent);

}  // namespace corvexa::images
