#pragma once

// The blocking bodies of the image commands that read one image and write (or describe) one:
// probe, thumbnail, conversion, resizing, compression and metadata stripping. Each runs on the
// host's pool and answers a record or an error text the page shows as it stands.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/image_records.h"

namespace corvexa::images {

// The answer of image_probe; its JSON keys are snake_case.
struct ImageInfo {
    std::string path;
    std::string file_name;
    std::string format;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t size_bytes = 0;
};
void to_json(nlohmann::ordered_json& out, const ImageInfo& info);

// The answer of conversion, resizing, compression and stripping.
struct ImageOpResult {
    std::string output_path;
    std::uint64_t bytes_before = 0;
    std::uint64_t bytes_after = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
void to_json(nlohmann::ordered_json& out, const ImageOpResult& result);

[[nodiscard]] Result<ImageInfo> probe_image(const std::string& path);

// "data:image/png;base64,..." of the image scaled to fit max_dim x max_dim.
[[nodiscard]] Result<std::string> make_thumbnail(const std::string& path, std::uint32_t max_dim);

[[nodiscard]] Result<ImageOpResult> convert_image(const model::ConvertOptions& options);
[[nodiscard]] Result<ImageOpResult> resize_image(const model::ResizeOptions& options);
[[nodiscard]] Result<ImageOpResult> compress_image(const model::CompressOptions& options);
// The admission each of the three takes first (job_memory.h), from the source's header alone: what
// the application runs for a job before it hands the work to an image helper.
[[nodiscard]] Result<void> admit_conversion(const model::ConvertOptions& options);
[[nodiscard]] Result<void> admit_resize(const model::ResizeOptions& options);
[[nodiscard]] Result<void> admit_compression(const model::CompressOptions& options);
[[nodiscard]] Result<ImageOpResult> strip_metadata(const std::string& input, const std::optional<std::string>& output_dir);

}  // namespace corvexa::images
