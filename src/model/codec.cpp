/*
 * Builds the error messages for the codecs and for command arguments, and classifies the numbers
 * of parsed JSON values. The message functions only return text; the codecs put it into their
 * reader or error string, so the text and value decoders share one wording.
 */
#include "model/codec.h"

namespace corvexa::model::detail {

std::string invalid_type(const Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

// The list depends on the count: one name stands alone, two are joined by "or", and three or more
// follow "one of" with commas between them.
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t count) {
    std::string list;
    if (count == 1) {
        list = fmt::format("`{}`", names[0]);
    } else if (count == 2) {
        list = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0)
                list += ", ";
            list += fmt::format("`{}`", names[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", text, list);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

// With the prefix "struct " and the five fields of CatalogSource this gives "struct CatalogSource
// with 5 elements"; a count of 1 drops the final s.
std::string length_text(std::string_view prefix, std::string_view name, std::size_t fields) {
    return fmt::format("{}{} with {} element{}", prefix, name, fields, fields == 1 ? "" : "s");
}

bool number_of(const Json& value, JsonNumber& out) {
    switch (value.type()) {
    case Json::value_t::number_unsigned:
        out = {JsonNumber::Kind::Unsigned, value.get<std::uint64_t>(), 0, 0};
        return true;
    case Json::value_t::number_integer: {
        auto signed_value = value.get<std::int64_t>();
        // A value stored as signed but not negative is reported as Unsigned. A stored 5 can
        // therefore still fill an unsigned field, whose codec refuses the Signed kind outright.
        if (signed_value >= 0)
            out = {JsonNumber::Kind::Unsigned, static_cast<std::uint64_t>(signed_value), 0, 0};
        else
            out = {JsonNumber::Kind::Signed, 0, signed_value, 0};
        return true;
    }
    case Json::value_t::number_float:
        out = {JsonNumber::Kind::Float, 0, 0, value.get<double>()};
        return true;
    default: return false;
    }
}

}  // namespace corvexa::model::detail

#include "model/decode.h"

namespace corvexa::model {

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_message(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace corvexa::model
