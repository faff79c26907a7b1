#pragma once
// How one command argument becomes a C++ value, and how one result becomes JSON.
//
// `ArgumentCodec<T>::decode` returns the value or the reason text that the dispatcher wraps into
// "invalid args `{key}` for command `{command}`: {reason}". Text, booleans, unsigned integers of
// 8 to 64 bits, lists and raw JSON values are handled here; a record or enum type plugs in by
// specialising `ArgumentCodec` next to its declaration (or through `decode_argument` found by ADL).
//
// `ResultEncoder<T>::encode` turns a body's value into JSON: JSON values pass through, anything
// nlohmann can convert (including records with a `to_json`) is converted, other types specialise it.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvexa::app {

using json = nlohmann::ordered_json;

// `text` between double quotes, with quotes, backslashes and control characters escaped
// (\n, \t, \u{1b}, ...) so that a message quoting outside text stays one readable line.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// What a JSON value looks like in a reason text: null, boolean `true`, integer `5`,
// floating point `1.5`, string "a\"b", sequence, map.
[[nodiscard]] std::string describe_found(const json& value);

// "invalid type: {found}, expected {expected}"
[[nodiscard]] std::string invalid_type(const json& found, std::string_view expected);

// Unsigned integer of the given width in bits (8, 16, 32 or 64), with the texts
// "invalid value: integer `-1`, expected u16" and "invalid type: floating point `1.5`, expected u16".
[[nodiscard]] Result<std::uint64_t> decode_unsigned(const json& value, int bits);

template <class T, class = void>
struct ArgumentCodec {
    // A type without a codec of its own may offer `Result<T> decode_argument(const json&, T*)`
    // beside its declaration; the null pointer only selects the overload.
    static Result<T> decode(const json& value) { return decode_argument(value, static_cast<T*>(nullptr)); }
};

template <>
struct ArgumentCodec<json> {
    static Result<json> decode(const json& value) { return value; }
};

template <>
struct ArgumentCodec<std::string> {
    static Result<std::string> decode(const json& value) {
        if (!value.is_string()) return fail(invalid_type(value, "a string"));
        return value.get<std::string>();
    }
};

template <>
struct ArgumentCodec<bool> {
    static Result<bool> decode(const json& value) {
        if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
        return value.get<bool>();
    }
};

template <class T>
struct ArgumentCodec<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
    static Result<T> decode(const json& value) {
        auto decoded = decode_unsigned(value, std::numeric_limits<T>::digits);
        if (!decoded) return fail(std::move(decoded.error()));
        return static_cast<T>(*decoded);
    }
};

template <class T>
struct ArgumentCodec<std::vector<T>> {
    static Result<std::vector<T>> decode(const json& value) {
        if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
        std::vector<T> items;
        items.reserve(value.size());
        for (const auto& item : value) {
            auto decoded = ArgumentCodec<T>::decode(item);
            if (!decoded) return fail(std::move(decoded.error()));
            items.push_back(std::move(*decoded));
        }
        return items;
    }
};

template <class T, class = void>
struct ResultEncoder {
    static Result<json> encode(const T& value) { return json(value); }
};

}  // namespace corvexa::app
