#include "app/commands/image_commands.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "images/exif.h"
#include "images/icons.h"
#include "images/image_worker.h"
#include "images/job_memory.h"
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

// One image command that runs in the image helper once its program is named (images/image_worker.h):
// its arguments are read here first (a call the command would refuse for them is refused without a
// helper), then the job takes its slot and its admission here, from the source's header, and runs in
// a helper only once admitted; the helper runs `here`.
struct ImageCommand {
    std::string name;
    // Answers a call in this process: the command's own work, as one image job.
    std::function<Result<json>(const CallView& call)> here;
    // Answers a call through a helper: the arguments read as `here` reads them, then the job.
    std::function<Result<json>(const CallView& call, const std::string& args)> in_helper;
};

template <class Body, class Admit, class... Params>
ImageCommand image_command(std::string name, Body body, Admit admit, Params... params) {
    const auto params_tuple = std::make_tuple(params...);
    auto here = [body = in_image_slot(body), params_tuple](const CallView& call) {
        return detail::run_call(body, params_tuple, call);
    };
    auto in_helper = [admit, params_tuple](const CallView& call, const std::string& args) {
        const auto forward = [&](const typename Params::value_type&... values) -> Result<json> {
            auto answer = images::run_image_job([&] {
                return images::run_in_image_worker(call.command, args, [&] { return admit(values...); });
            });
            if (!answer) return fail(std::move(answer.error()));
            json value = json::parse(*answer, nullptr, false);
            if (value.is_discarded()) return fail("Image work failed: the helper's answer is not JSON");
            return value;
        };
        return detail::run_call(forward, params_tuple, call);
    };
    return {std::move(name), std::move(here), std::move(in_helper)};
}

// The admission of a command that reads one file (job_memory.h).
auto admit_file(images::ImageWork work) {
    return [work](const std::string& path, const auto&...) { return images::admit_image_file(work, path); };
}

const std::vector<ImageCommand>& image_commands() {
    using images::ImageWork;
    static const auto* const table = new std::vector<ImageCommand>{
        image_command(
            "image_probe", [](std::string path) { return images::probe_image(path); }, admit_file(ImageWork::Probe),
            arg<std::string>("path")),
        image_command(
            "image_thumbnail", [](std::string path, std::uint32_t max_dim) { return images::make_thumbnail(path, max_dim); },
            admit_file(ImageWork::Thumbnail), arg<std::string>("path"), arg<std::uint32_t>("maxDim")),
        image_command(
            "image_convert", [](model::ConvertOptions options) { return images::convert_image(options); },
            [](const model::ConvertOptions& options) { return images::admit_conversion(options); },
            arg<model::ConvertOptions>("options")),
        image_command(
            "image_resize", [](model::ResizeOptions options) { return images::resize_image(options); },
            [](const model::ResizeOptions& options) { return images::admit_resize(options); },
            arg<model::ResizeOptions>("options")),
        image_command(
            "image_compress", [](model::CompressOptions options) { return images::compress_image(options); },
            [](const model::CompressOptions& options) { return images::admit_compression(options); },
            arg<model::CompressOptions>("options")),
        image_command(
            "image_exif", [](std::string path) { return images::read_exif(path); }, admit_file(ImageWork::Exif),
            arg<std::string>("path")),
        image_command(
            "image_strip_metadata",
            [](std::string input, std::optional<std::string> output_dir) { return images::strip_metadata(input, output_dir); },
            admit_file(ImageWork::StripMetadata), arg<std::string>("input"), opt<std::string>("outputDir")),
        image_command(
            "generate_icons", [](model::IconGenOptions options) { return images::generate_icon_sets(options); },
            [](const model::IconGenOptions& options) { return images::admit_image_file(ImageWork::Icons, options.input); },
            arg<model::IconGenOptions>("options")),
        image_command(
            "extract_palette", [](std::string path, std::uint8_t count) { return images::extract_palette_colors(path, count); },
            admit_file(ImageWork::Palette), arg<std::string>("path"), arg<std::uint8_t>("count")),
        image_command(
            "qr_decode", [](std::string path) { return images::decode_qr_codes(path); }, admit_file(ImageWork::Qr),
            arg<std::string>("path")),
    };
    return *table;
}

}  // namespace

void register_image_commands(Dispatcher& d) {
    for (const ImageCommand& command : image_commands()) {
        d.add(command.name, Answered::Async, [&command](const AppHandle& app, Invocation& inv) {
            CallView call{app, inv.command, inv.args, inv.bytes, &inv.repeated_keys};
            if (!images::image_worker_named()) {
                inv.reply.answer(command.here(call));
                return;
            }
            // Taken before the arguments are read, which moves their texts out.
            const std::string args = inv.args.dump();
            inv.reply.answer(command.in_helper(call, args));
        });
        d.set_kind(command.name, JobKind::Image);
    }
    // Drawings run in their own helper (images/svg.h).
    d.async(
        "svg_rasterize", in_image_slot([](model::SvgRasterizeOptions options) { return images::rasterize_svg(options); }),
        arg<model::SvgRasterizeOptions>("options"));
    d.set_kind("svg_rasterize", JobKind::Image);
    d.sync("reveal_in_dir", [](std::string path) { return os::show_in_file_manager(path); }, arg<std::string>("path"));
}

Result<std::string> run_image_command_here(const std::string& command, const std::string& args) {
    const auto found = std::ranges::find(image_commands(), command, &ImageCommand::name);
    if (found == image_commands().end()) return fail(fmt::format("Command {} not found", command));
    json values = json::parse(args, nullptr, false);
    if (values.is_discarded()) values = json::object();
    const AppHandle none;
    const std::optional<std::string> no_bytes;
    const CallView call{none, command, values, no_bytes, nullptr};
    auto answer = found->here(call);
    if (!answer) return fail(std::move(answer.error()));
    return answer->dump();
}

}  // namespace corvexa::app
