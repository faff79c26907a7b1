#pragma once

// Decoding records from JSON text (files) and from JSON values (command arguments), and writing them.
//
//   decode_text<T>(bytes)        store files and other JSON documents: messages end with
//                                " at line L column C"; a key given twice is "duplicate field `k`".
//   decode_value<T>(value)       an already parsed value: no position; never "duplicate field".
//   decode_argument<T>(args, key, command)
//                                one argument of a front-end command, looked up by key in the call's
//                                argument object; fails with the whole text the page receives:
//                                "invalid args `{key}` for command `{command}`: {reason}". With T a
//                                std::optional, an absent key or null is none; otherwise an absent key
//                                is "command {command} missing required key {key}".
//   encode<T>, to_pretty_text<T>, to_compact_text<T>
//                                keys in declared order, none written as null or left out as declared.
//
// T is any type the record layer knows (codec.h): the records of the headers under model/, scalars,
// lists, maps and optionals of them.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "model/codec.h"
#include "model/json.h"
#include "model/json_text.h"

namespace corvexa::model {

template <class T>
[[nodiscard]] Result<T> decode_text(std::string_view text) {
    JsonTextReader reader(text);
    T out{};
    if (!Codec<T>::read(reader, out) || !reader.end_document())
        return fail(reader.error_text());
    return out;
}

template <class T>
[[nodiscard]] Result<T> decode_value(const Json& value) {
    T out{};
    std::string error;
    if (!Codec<T>::read(value, out, error))
        return fail(std::move(error));
    return out;
}

[[nodiscard]] std::string invalid_args_message(std::string_view key, std::string_view command,
                                               std::string_view reason);
[[nodiscard]] std::string missing_key_message(std::string_view command, std::string_view key);

namespace detail {
template <class T>
struct IsOptionalArgument : std::false_type {};
template <class T>
struct IsOptionalArgument<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
[[nodiscard]] Result<T> decode_argument(const Json& args, std::string_view key, std::string_view command) {
    const Json* value = nullptr;
    if (args.is_object()) {
        auto found = args.find(std::string(key));
        if (found != args.end())
            value = &*found;
    }
    if (value == nullptr) {
        if constexpr (detail::IsOptionalArgument<T>::value)
            return T{};
        else
            return fail(invalid_args_message(key, command, missing_key_message(command, key)));
    }
    auto decoded = decode_value<T>(*value);
    if (!decoded)
        return fail(invalid_args_message(key, command, decoded.error()));
    return decoded;
}

template <class T>
[[nodiscard]] Json encode(const T& value) {
    return Codec<T>::write(value);
}

template <class T>
[[nodiscard]] std::string to_pretty_text(const T& value) {
    return write_pretty(encode(value));
}

template <class T>
[[nodiscard]] std::string to_compact_text(const T& value) {
    return write_compact(encode(value));
}

}  // namespace corvexa::model
