#pragma once

// JSON text in and out for the whole application.
//
// Reading: `parse_json` turns one JSON document (RFC 8259: no comments, no trailing commas, no NaN) into a
// value and fails with the reader's exact message followed by " at line L column C". A key repeated in
// one object keeps its last value at the place of its first occurrence. Arrays and objects nest at most
// 127 deep. Use it for every JSON text that reaches the core (command arguments included), so that the
// numbers it yields (-0 is a floating point value, integers beyond 64 bits are floating point values)
// are the ones the record decoders expect.
//
// Writing: `write_pretty` (two spaces per level, no final line break: the store layout) and
// `write_compact` (command results). Text is written as UTF-8 with only the double quote, the backslash
// and control characters escaped; floating point numbers in shortest round-trip form with ".0" on whole
// numbers and a bare exponent ("1e21", "1.5e-7").

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvexa::model {

using Json = nlohmann::ordered_json;

[[nodiscard]] Result<Json> parse_json(std::string_view text);

[[nodiscard]] std::string write_pretty(const Json& value);
[[nodiscard]] std::string write_compact(const Json& value);

// Shortest round-trip rendering of a double: 80.0, 0.1, 1e21, 1.5e-7, -0.0.
[[nodiscard]] std::string format_float(double value);

// How a decoding message names a value it did not expect: "null", "boolean `true`", "integer `3`",
// "floating point `1.0`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_found(const Json& value);
[[nodiscard]] std::string describe_string(std::string_view text);
[[nodiscard]] std::string describe_integer(std::uint64_t value);
[[nodiscard]] std::string describe_integer(std::int64_t value);
[[nodiscard]] std::string describe_float(double value);

}  // namespace corvexa::model
