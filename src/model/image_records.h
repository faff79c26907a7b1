/*
 * Describes the option records of the image commands and how each maps to JSON. Every struct is
 * plain data, and the RecordInfo specialization after it pairs each JSON key with a member and
 * says whether the key is required, optional or defaulted. The record layer works from these
 * tables, so a member without an entry in `fields` compiles but is neither read nor written.
 */
#pragma once

// The `options` arguments of the image commands (decoded from values only; never stored). Limits such as
// quality 1..100 or percent 1..1000 are applied by the commands, not here: any value in the field's
// range decodes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/codec.h"

namespace corvexa::model {

struct ConvertOptions {
    std::string input;
    std::optional<std::string> output_dir;  // none: the source's folder
    std::string format;
    // The 0 is only a starting value, since the key is required. A quality of 200 fits the type
    // and is left for the command to judge; 300 does not fit.
    std::uint8_t quality = 0;
    bool lossless = false;
};

// The key strings are the contract with the caller: renaming a member is free, renaming
// "outputDir" is not.
template <>
struct RecordInfo<ConvertOptions> {
    static constexpr std::string_view name = "ConvertOptions";
    static constexpr auto fields = std::tuple{
        required("input", &ConvertOptions::input),
        optional("outputDir", &ConvertOptions::output_dir, WhenNone::WriteNull),
        required("format", &ConvertOptions::format),
        required("quality", &ConvertOptions::quality),
        defaulted("lossless", &ConvertOptions::lossless),
    };
};

// Unsigned, so an origin left of or above the image can't be expressed. Nothing here checks that
// the rectangle has an area or lies inside the image.
struct CropRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const CropRect&) const = default;
};

// Both the struct and this table come before ResizeOptions, which holds a CropRect by value in an
// optional and so needs the complete type.
template <>
struct RecordInfo<CropRect> {
    static constexpr std::string_view name = "CropRect";
    static constexpr auto fields = std::tuple{
        required("x", &CropRect::x),
        required("y", &CropRect::y),
        required("width", &CropRect::width),
        required("height", &CropRect::height),
    };
};

struct ResizeOptions {
    std::string input;
    std::optional<std::string> output_dir;
    // Held as free text: another word is not refused by this record, nor is a mode whose width,
    // height or percent is none.
    std::string mode;  // "fit", "fill", "exact", "percent"
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<float> percent;
    std::optional<std::string> format;
    std::uint8_t quality = 0;
    std::optional<CropRect> crop;
};

// With WriteNull, a none is written as a null under its key instead of the key being left out.
template <>
struct RecordInfo<ResizeOptions> {
    static constexpr std::string_view name = "ResizeOptions";
    static constexpr auto fields = std::tuple{
        required("input", &ResizeOptions::input),
        optional("outputDir", &ResizeOptions::output_dir, WhenNone::WriteNull),
        required("mode", &ResizeOptions::mode),
        optional("width", &ResizeOptions::width, WhenNone::WriteNull),
        optional("height", &ResizeOptions::height, WhenNone::WriteNull),
        optional("percent", &ResizeOptions::percent, WhenNone::WriteNull),
        optional("format", &ResizeOptions::format, WhenNone::WriteNull),
        required("quality", &ResizeOptions::quality),
        optional("crop", &ResizeOptions::crop, WhenNone::WriteNull),
    };
};

struct CompressOptions {
    std::string input;
    std::optional<std::string> output_dir;
    std::uint8_t quality = 0;
    // The limit is not applied here: a 9 stays 9 in the record.
    std::uint8_t png_effort = 0;  // above 6 counts as 6
};

template <>
struct RecordInfo<CompressOptions> {
    static constexpr std::string_view name = "CompressOptions";
    static constexpr auto fields = std::tuple{
        required("input", &CompressOptions::input),
        optional("outputDir", &CompressOptions::output_dir, WhenNone::WriteNull),
        required("quality", &CompressOptions::quality),
        required("pngEffort", &CompressOptions::png_effort),
    };
};

struct IconGenOptions {
    std::string input;
    // Not optional, unlike in the records above: there is no fallback to the source's folder.
    std::string output_dir;
    std::vector<std::string> sets;
};

template <>
struct RecordInfo<IconGenOptions> {
    static constexpr std::string_view name = "IconGenOptions";
    static constexpr auto fields = std::tuple{
        required("input", &IconGenOptions::input),
        required("outputDir", &IconGenOptions::output_dir),
        required("sets", &IconGenOptions::sets),
    };
};

// With markup in place of an input path there is no folder or file name to derive, so `output_dir`
// and `stem` are both required.
struct SvgRasterizeOptions {
    std::string content;  // the SVG markup itself
    std::vector<std::uint32_t> sizes;
    std::string output_dir;
    std::string stem;
};

template <>
struct RecordInfo<SvgRasterizeOptions> {
    static constexpr std::string_view name = "SvgRasterizeOptions";
    static constexpr auto fields = std::tuple{
        required("content", &SvgRasterizeOptions::content),
        required("sizes", &SvgRasterizeOptions::sizes),
        required("outputDir", &SvgRasterizeOptions::output_dir),
        required("stem", &SvgRasterizeOptions::stem),
    };
};

}  // namespace corvexa::model
