#pragma once
// How one command argument becomes a C++ value, and how one result becomes JSON, for the
// dispatcher. Both go through the record layer (model/decode.h), so an argument is read by exactly
// the rules and messages of a record field: text, booleans, integers with their width checks
// ("invalid value: integer `65536`, expected u16"), lists, maps, enums in their string or
// one-key-map form, records and tagged unions.
//
// `ArgumentCodec<T>::decode` returns the value or the reason text that the dispatcher wraps into
// "invalid args `{key}` for command `{command}`: {reason}". `ResultEncoder<T>::encode` writes a
// value by its record mapping; a type the record layer does not know is converted by nlohmann
// (JSON values pass through). Specialise either for a type that needs something else.

#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/decode.h"

namespace corvexa::app {

using json = nlohmann::ordered_json;

namespace detail {
template <class T>
concept KnownToRecords = requires(const json& value, T& out, std::string& error) {
    { model::Codec<T>::read(value, out, error) } -> std::same_as<bool>;
    { model::Codec<T>::write(out) };
};
}  // namespace detail

template <class T>
struct ArgumentCodec {
    static Result<T> decode(const json& value) { return model::decode_value<T>(value); }
};

template <class T>
struct ResultEncoder {
    static Result<json> encode(const T& value) {
        if constexpr (detail::KnownToRecords<T>) {
            return model::encode(value);
        } else {
            return json(value);
        }
    }
};

// A list whose elements the record layer does not know is written element by element, each by its
// own encoder, so a specialisation for one value serves its lists too.
template <class T>
    requires(!detail::KnownToRecords<T>)
struct ResultEncoder<std::vector<T>> {
    static Result<json> encode(const std::vector<T>& values) {
        json out = json::array();
        for (const auto& value : values) {
            auto encoded = ResultEncoder<T>::encode(value);
            if (!encoded) return fail(std::move(encoded.error()));
            out.push_back(std::move(*encoded));
        }
        return out;
    }
};

}  // namespace corvexa::app
