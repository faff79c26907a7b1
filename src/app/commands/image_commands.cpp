#include "app/commands/image_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "images/exif.h"
#include "images/icons.h"
#include "images/jobs.h"
#include "images/operations.h"
#include "images/palette.h"
#include "images/qr.h"
#include "images/svg.h"
#include "model/image_records.h"
#include "os/file_manager.h"

namespace corvexa::app {

namespace {

// The command's work runs as one image job: in one of the process's slots, its buffers counted
// against the process's image budget. The job may be run twice (jobs.h), so each run gets its own
// copy of the arguments.
template <class Body>
auto in_image_slot(Body body) {
    return [body = std::move(body)](auto... args) {
        return images::run_image_job([&] { return body(args...); });
    };
}

}  // namespace

void register_image_commands(Dispatcher& d) {
    d.async("image_probe", in_image_slot([](std::string path) { return images::probe_image(path); }), arg<std::string>("path"));
    d.async(
        "image_thumbnail", in_image_slot([](std::string path, std::uint32_t max_dim) { return images::make_thumbnail(path, max_dim); }),
        arg<std::string>("path"), arg<std::uint32_t>("maxDim"));
    d.async(
        "image_convert", in_image_slot([](model::ConvertOptions options) { return images::convert_image(options); }),
        arg<model::ConvertOptions>("options"));
    d.async(
        "image_resize", in_image_slot([](model::ResizeOptions options) { return images::resize_image(options); }),
        arg<model::ResizeOptions>("options"));
    d.async(
        "image_compress", in_image_slot([](model::CompressOptions options) { return images::compress_image(options); }),
        arg<model::CompressOptions>("options"));
    d.async("image_exif", in_image_slot([](std::string path) { return images::read_exif(path); }), arg<std::string>("path"));
    d.async(
        "image_strip_metadata",
        in_image_slot([](std::string input, std::optional<std::string> output_dir) { return images::strip_metadata(input, output_dir); }),
        arg<std::string>("input"), opt<std::string>("outputDir"));
    d.async(
        "svg_rasterize", in_image_slot([](model::SvgRasterizeOptions options) { return images::rasterize_svg(options); }),
        arg<model::SvgRasterizeOptions>("options"));
    d.async(
        "generate_icons", in_image_slot([](model::IconGenOptions options) { return images::generate_icon_sets(options); }),
        arg<model::IconGenOptions>("options"));
    d.async(
        "extract_palette", in_image_slot([](std::string path, std::uint8_t count) { return images::extract_palette_colors(path, count); }),
        arg<std::string>("path"), arg<std::uint8_t>("count"));
    d.async("qr_decode", in_image_slot([](std::string path) { return images::decode_qr_codes(path); }), arg<std::string>("path"));
    for (const char* name : {"image_probe", "image_thumbnail", "image_convert", "image_resize", "image_compress",
                             "image_exif", "image_strip_metadata", "svg_rasterize", "generate_icons",
                             "extract_palette", "qr_decode"}) {
        d.set_kind(name, JobKind::Image);
    }
    d.sync("reveal_in_dir", [](std::string path) { return os::show_in_file_manager(path); }, arg<std::string>("path"));
}

}  // namespace corvexa::app
