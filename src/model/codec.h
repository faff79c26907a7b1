/*
 * Turns records, enums, unions, containers and scalars into JSON and back, driven by compile-time
 * declarations. Codec<T> is the entry point: its specialisations read from text, read from a
 * parsed value and write, and call Codec again for inner types. Record codecs hand over to
 * RecordForms, which finds a field by key or position, reaches its spec through with_field and
 * lets read_field or write_field apply the presence class. A read returns false at the first
 * failure, with the message in the reader or the error string, and its output may then be partly
 * filled.
 */
#pragma once

// The record-mapping layer: a record is declared once (its name and its fields in declared order, each
// with its JSON key and presence class) and gets from that declaration its text decoder (store files, with
// positions and duplicate keys refused), its value decoder (command arguments, no positions, a repeated
// key keeps its last value) and its writer (keys in declared order; a field that is none is written as
// null or left out, as declared).
//
// Presence classes:
//   required            absent: "missing field `k`"; null: wrong type; short array: invalid length
//   optional            absent or null: none; short array: invalid length
//   defaulted           absent: the member's default; null: wrong type; short array: the default
//   optional_defaulted  absent or null: none; short array: none
// A defaulted field takes the value the record's member initialiser gives it.
//
// Supported field types: std::string, bool, the integer types, float, double, Json (any value),
// std::vector<T>, std::map<std::string, T>, std::optional<T> (for the optional classes), unit enums
// (EnumInfo), records (RecordInfo) and tagged unions over std::variant (UnionInfo).

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "model/json.h"
#include "model/json_text.h"

namespace corvexa::model {

enum class Presence : std::uint8_t { Required, Optional, Defaulted, OptionalDefaulted };
enum class WhenNone : std::uint8_t { WriteNull, Omit };

// Ties one JSON key to one member. The member pointer keeps the field's exact type, so the specs
// of a record differ in type and have to live in a tuple rather than an array.
template <class Owner, class Member>
struct FieldSpec {
    std::string_view key;
    Member Owner::*member;
    Presence presence;
    WhenNone when_none;
};

// The WriteNull given here and in defaulted() only fills the slot: write_field looks at when_none
// only for a std::optional member of the two optional classes. A std::optional member declared as
// required must be present, but its codec accepts null as none.
template <class Owner, class Member>
constexpr FieldSpec<Owner, Member> required(std::string_view key, Member Owner::*member) {
    return {key, member, Presence::Required, WhenNone::WriteNull};
}
template <class Owner, class Member>
constexpr FieldSpec<Owner, Member> defaulted(std::string_view key, Member Owner::*member) {
    return {key, member, Presence::Defaulted, WhenNone::WriteNull};
}
// Meant for std::optional members. With another member type the null handling is compiled out, and
// null goes to that type's own codec.
template <class Owner, class Member>
constexpr FieldSpec<Owner, Member> optional(std::string_view key, Member Owner::*member, WhenNone when_none) {
    return {key, member, Presence::Optional, when_none};
}
template <class Owner, class Member>
constexpr FieldSpec<Owner, Member> optional_defaulted(std::string_view key, Member Owner::*member,
                                                      WhenNone when_none) {
    return {key, member, Presence::OptionalDefaulted, when_none};
}

// Specialise with `static constexpr std::string_view name` and `static constexpr auto fields =
// std::tuple{...}`; `static constexpr bool object_only = true` refuses the array form (a record whose
// file must hold a JSON object); `static constexpr bool unique_keys = true` asks a command argument's
// reader to refuse an object that names a key twice, as the text decoder always does (the value
// decoder sees only the last value: app/repeated_keys.h notes them).
template <class T>
struct RecordInfo;
// Specialise with `static constexpr std::array<std::string_view, N> names` (variant i is enum value i).
template <class T>
struct EnumInfo;
// Specialise for a std::variant of records with `name`, `tag`, `tags` (tag values) and `variant_names`.
template <class T>
struct UnionInfo;

// The info templates are declared without a body, so for a type that has no specialisation these
// concepts are simply false instead of a compile error. A specialisation has to be visible before
// the type is first tested, because the answer of a concept must not change later in the program.
template <class T>
concept DeclaredRecord = requires {
    RecordInfo<T>::name;
    RecordInfo<T>::fields;
};
// The nested requires tests the value of the flag and not just that it exists, so a record that
// sets object_only to false still accepts the array form, like one that leaves it out.
template <class T>
concept ObjectOnlyRecord = DeclaredRecord<T> && requires {
    requires RecordInfo<T>::object_only;
};
template <class T>
concept UniqueKeysRecord = DeclaredRecord<T> && requires {
    requires RecordInfo<T>::unique_keys;
};
template <class T>
concept UnitEnum = requires { EnumInfo<T>::names; };
template <class T>
concept TaggedUnion = requires {
    UnionInfo<T>::name;
    UnionInfo<T>::tag;
};

// Declared ahead of its specialisations because the field helpers below already name it. There is
// no general definition, so a field type without a codec fails to compile. A new codec has to
// offer both read overloads and write, since records and containers use all three.
template <class T>
struct Codec;

namespace detail {

// Only the std::optional case has Inner, so any use of Inner has to sit inside an if constexpr on
// value.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t count);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string length_text(std::string_view prefix, std::string_view name, std::size_t fields);

// Numbers of a value: integers and floating point values as the text reader classifies them.
bool number_of(const Json& value, JsonNumber& out);

// Reads the first byte of a value: fails with "EOF while parsing a value" at the end of the text.
inline bool peek_value(JsonTextReader& reader, int& c) {
    c = reader.peek_token();
    if (c < 0)
        return reader.fail_at_peek("EOF while parsing a value");
    return true;
}

// A number where `expected` names the field type; any other value is a wrong type.
inline bool read_number(JsonTextReader& reader, std::string_view expected, JsonNumber& out) {
    int c = 0;
    if (!peek_value(reader, c))
        return false;
    // Only the first byte decides between a wrong type and a number. Nothing has been eaten yet,
    // so parse_number starts at the sign or first digit, and a malformed number such as a lone
    // minus is left to it.
    if (c != '-' && (c < '0' || c > '9'))
        return reader.fail_invalid_type(expected);
    return reader.parse_number(out);
}

// At the opening bracket of a list, map or record: anything else is a wrong type.
inline bool open_container(JsonTextReader& reader, int bracket, std::string_view expected) {
    int c = 0;
    if (!peek_value(reader, c))
        return false;
    if (c != bracket)
        return reader.fail_invalid_type(expected);
    // enter() comes before the bracket is eaten and may refuse. After a successful open the caller
    // owes the counterpart: leave(), then end_array() or end_object() once the contents are read.
    if (!reader.enter())
        return false;
    reader.eat();
    return true;
}

// Calls f with the field at a run-time index, which std::get cannot take. For index 1 of three
// fields, I=0 yields false, I=1 runs f and yields true, and the fold stops before I=2. The comma
// makes the step true even when f fails, so the search ends there and f's own answer is kept in
// result. An index outside the tuple returns false without calling f.
template <class F, class Tuple, std::size_t... I>
bool with_field(std::size_t index, const Tuple& fields, F&& f, std::index_sequence<I...>) {
    bool result = false;
    (void)((index == I ? (result = f(std::get<I>(fields)), true) : false) || ...);
    return result;
}

// Copies the keys out of the differently typed specs into one plain array, so that a key can be
// looked up in an ordinary loop.
template <class Tuple, std::size_t... I>
constexpr auto keys_of(const Tuple& fields, std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(fields).key...};
}

template <class Tuple, std::size_t... I>
constexpr auto presences_of(const Tuple& fields, std::index_sequence<I...>) {
    return std::array<Presence, sizeof...(I)>{std::get<I>(fields).presence...};
}

// Field access shared by the object and array forms of both inputs.
template <class Owner, class Member>
bool read_field(JsonTextReader& reader, Owner& owner, const FieldSpec<Owner, Member>& spec) {
    Member& target = owner.*spec.member;
    // Null is handled here rather than by the codec of std::optional, and only for the two
    // optional classes. Other cases, including a std::optional member declared required or
    // defaulted, go to the member's own codec at the end.
    if constexpr (IsOptional<Member>::value) {
        if (spec.presence == Presence::Optional || spec.presence == Presence::OptionalDefaulted) {
            // The end of the text is not 'n' either, so it falls through to the inner codec, which
            // has to report it.
            int c = reader.peek_token();
            if (c == 'n') {
                reader.eat();
                if (!reader.parse_ident("ull"))
                    return false;
                target.reset();
                return true;
            }
            // The inner codec needs an object to fill, so one is created first. If the read fails,
            // the member stays engaged with an unfinished value, which is why the record counts
            // only when the read returns true.
            target.emplace();
            return Codec<typename IsOptional<Member>::Inner>::read(reader, *target);
        }
    }
    return Codec<Member>::read(reader, target);
}

template <class Owner, class Member>
bool read_field(const Json& value, Owner& owner, const FieldSpec<Owner, Member>& spec, std::string& error) {
    Member& target = owner.*spec.member;
    if constexpr (IsOptional<Member>::value) {
        if (spec.presence == Presence::Optional || spec.presence == Presence::OptionalDefaulted) {
            // The same rules as the text overload, but null is already a parsed value and there is
            // nothing to consume. A failure goes into error, without a position.
            if (value.is_null()) {
                target.reset();
                return true;
            }
            target.emplace();
            return Codec<typename IsOptional<Member>::Inner>::read(value, *target, error);
        }
    }
    return Codec<Member>::read(value, target, error);
}

template <class Owner, class Member>
void write_field(Json& out, const Owner& owner, const FieldSpec<Owner, Member>& spec) {
    const Member& source = owner.*spec.member;
    if constexpr (IsOptional<Member>::value) {
        // For the optional classes an engaged member is written through its inner codec. An empty
        // one becomes null or, with WhenNone::Omit, adds no key at all, and then has to return
        // before the general write below.
        if (spec.presence == Presence::Optional || spec.presence == Presence::OptionalDefaulted) {
            if (source)
                out[std::string(spec.key)] = Codec<typename IsOptional<Member>::Inner>::write(*source);
            else if (spec.when_none == WhenNone::WriteNull)
                out[std::string(spec.key)] = nullptr;
            return;
        }
    }
    out[std::string(spec.key)] = Codec<Member>::write(source);
}

// Concerns the array form only. An Optional field may be absent from an object, yet its place in
// an array must be filled, if only by null.
inline bool may_be_left_off(Presence presence) {
    return presence == Presence::Defaulted || presence == Presence::OptionalDefaulted;
}

// The object and array forms of a declared record, shared by plain records and union variants.
template <class T>
struct RecordForms {
    // The arrays below are derived from the tuple and share its order, so one index means the same
    // field in keys, presences, the seen flags and with_field. Reordering a declaration changes
    // both the written key order and the meaning of array input.
    static constexpr auto& fields = RecordInfo<T>::fields;
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordInfo<T>::fields)>>;
    static constexpr auto keys = keys_of(RecordInfo<T>::fields, std::make_index_sequence<count>{});
    static constexpr auto presences = presences_of(RecordInfo<T>::fields, std::make_index_sequence<count>{});

    // A linear search by exact, case-sensitive comparison. The first match wins, so a key declared
    // twice in one record would leave its second field unreachable by name.
    static int index_of(std::string_view key) {
        for (std::size_t i = 0; i < count; ++i)
            if (keys[i] == key)
                return static_cast<int>(i);
        return -1;
    }

    // After the '{' was eaten; stops before the '}'.
    static bool read_object(JsonTextReader& reader, T& out) {
        std::array<bool, count> seen{};
        bool first = true;
        std::string key;
        for (;;) {
            bool has = false;
            if (!reader.next_key(first, has, key))
                return false;
            if (!has)
                break;
            int index = index_of(key);
            if (index < 0) {
                // An unknown key is skipped, but its value is still parsed, so broken JSON inside
                // it is an error. The seen flags are not touched, and a repeated unknown key is
                // therefore accepted.
                if (!reader.object_colon() || !reader.parse_value(nullptr))
                    return false;
                continue;
            }
            // Checked before the colon and value are read, so the second occurrence is refused at
            // its key and cannot overwrite the first. For {"id":"a","id":"b"} the value "b" is
            // never parsed.
            if (seen[static_cast<std::size_t>(index)]) {
                reader.fail(duplicate_field(key));
                return reader.fix_position();
            }
            seen[static_cast<std::size_t>(index)] = true;
            if (!reader.object_colon())
                return false;
            bool ok = with_field(
                static_cast<std::size_t>(index), fields,
                [&](const auto& spec) { return read_field(reader, out, spec); }, std::make_index_sequence<count>{});
            if (!ok)
                return false;
        }
        // Runs only after the whole object was read, and reports the first missing required field
        // in declared order. Fields of the other classes that were not seen keep what out already
        // held, which is the member initialiser's value for a fresh record.
        for (std::size_t i = 0; i < count; ++i) {
            if (!seen[i] && presences[i] == Presence::Required) {
                reader.fail(missing_field(keys[i]));
                return reader.fix_position();
            }
        }
        return true;
    }

    // After the '[' was eaten; stops before the ']'.
    static bool read_array(JsonTextReader& reader, T& out, std::string_view length_expected) {
        bool first = true;
        bool ended = false;
        for (std::size_t i = 0; i < count; ++i) {
            bool has = false;
            // Once the array has ended the reader is not asked again; the loop goes on only to
            // check whether the remaining fields may be left off.
            if (!ended) {
                if (!reader.next_element(first, has))
                    return false;
                ended = !has;
            }
            if (ended) {
                if (may_be_left_off(presences[i]))
                    continue;
                // The length reported is the index of the first field that cannot be left off. If
                // three required fields meet an array of one element, i is 1 and the message
                // begins with "invalid length 1".
                reader.fail(invalid_length(i, length_expected));
                return reader.fix_position();
            }
            bool ok = with_field(
                i, fields, [&](const auto& spec) { return read_field(reader, out, spec); },
                std::make_index_sequence<count>{});
            if (!ok)
                return false;
        }
        return true;
    }

    // Works on an object whose keys are already unique, so seen serves only the check for missing
    // fields and not for duplicates. Fields are read in the order of the input, so with several
    // wrong values the first one in that order is reported.
    static bool read_object(const Json& value, T& out, std::string& error) {
        std::array<bool, count> seen{};
        for (const auto& item : value.items()) {
            // Named copies, not structured bindings: a lambda below refers to the member.
            const Json& member = item.value();
            int index = index_of(item.key());
            if (index < 0)
                continue;
            seen[static_cast<std::size_t>(index)] = true;
            bool ok = with_field(
                static_cast<std::size_t>(index), fields,
                [&](const auto& spec) { return read_field(member, out, spec, error); },
                std::make_index_sequence<count>{});
            if (!ok)
                return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!seen[i] && presences[i] == Presence::Required) {
                error = missing_field(keys[i]);
                return false;
            }
        }
        return true;
    }

    // `elements` is the array, `offset` the index of the first field's element.
    static bool read_array(const Json& elements, std::size_t offset, T& out, std::string_view length_expected,
                           std::string& error) {
        for (std::size_t i = 0; i < count; ++i) {
            // The offset is left out of the reported length. With offset 1, two elements and three
            // required fields, field 0 reads element 1, then field 1 finds 1 + 1 >= 2 and reports
            // length 1. Elements beyond the last field are not looked at here; the callers check
            // for them.
            if (offset + i >= elements.size()) {
                if (may_be_left_off(presences[i]))
                    continue;
                error = invalid_length(i, length_expected);
                return false;
            }
            const Json& element = elements[offset + i];
            bool ok = with_field(
                i, fields, [&](const auto& spec) { return read_field(element, out, spec, error); },
                std::make_index_sequence<count>{});
            if (!ok)
                return false;
        }
        return true;
    }

    // Adds members to an object the caller made, so a union can put its tag in first. The comma
    // fold runs left to right, which keeps the declared order.
    static void write_members(Json& out, const T& value) {
        std::apply([&](const auto&... spec) { (write_field(out, value, spec), ...); }, fields);
    }
};

}  // namespace detail

// ---- scalars ----

template <>
struct Codec<std::string> {
    static bool read(JsonTextReader& reader, std::string& out) {
        int c = 0;
        if (!detail::peek_value(reader, c))
            return false;
        if (c != '"')
            return reader.fail_invalid_type("a string");
        // parse_string expects the opening quote to be gone already, so it has to be eaten first.
        reader.eat();
        return reader.parse_string(out);
    }
    static bool read(const Json& value, std::string& out, std::string& error) {
        if (!value.is_string()) {
            error = detail::invalid_type(value, "a string");
            return false;
        }
        out = value.get_ref<const std::string&>();
        return true;
    }
    static Json write(const std::string& value) { return value; }
};

template <>
struct Codec<bool> {
    static bool read(JsonTextReader& reader, bool& out) {
        int c = 0;
        if (!detail::peek_value(reader, c))
            return false;
        if (c == 't' || c == 'f') {
            reader.eat();
            // The first letter settles the value and is consumed, and parse_ident then checks the
            // rest of the word. out is set even if that check fails, as in "tru".
            out = c == 't';
            return reader.parse_ident(out ? "rue" : "alse");
        }
        return reader.fail_invalid_type("a boolean");
    }
    static bool read(const Json& value, bool& out, std::string& error) {
        if (!value.is_boolean()) {
            error = detail::invalid_type(value, "a boolean");
            return false;
        }
        out = value.get<bool>();
        return true;
    }
    static Json write(bool value) { return value; }
};

// The name appears only in messages; the range checks use std::numeric_limits. Any integer type
// not listed before the last branch is called i64.
template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

// In C++ bool counts as an integral type, so it is excluded here and stays with its own codec
// above.
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
    static constexpr std::string_view expected = integer_name<T>();

    static bool convert(const JsonNumber& number, T& out, std::string& error) {
        switch (number.kind) {
        case JsonNumber::Kind::Unsigned:
            // Both sides are compared as 64-bit unsigned values, which is exact because the
            // maximum of an integer type is not negative. For an 8-bit signed field the limit is
            // 127, so 200 is refused rather than wrapped to -56.
            if (number.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                error = detail::invalid_value(describe_integer(number.unsigned_value), expected);
                return false;
            }
            out = static_cast<T>(number.unsigned_value);
            return true;
        case JsonNumber::Kind::Signed:
            // An unsigned field refuses this kind without a range check, which relies on Signed
            // holding only negative values, as number_of arranges for parsed values.
            if constexpr (std::is_unsigned_v<T>) {
                error = detail::invalid_value(describe_integer(number.signed_value), expected);
                return false;
            } else {
                if (number.signed_value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    number.signed_value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                    error = detail::invalid_value(describe_integer(number.signed_value), expected);
                    return false;
                }
                out = static_cast<T>(number.signed_value);
                return true;
            }
        case JsonNumber::Kind::Float:
            // A floating point number is a wrong type even when it is whole, so 3.0 does not fill
            // an integer field.
            error = fmt::format("invalid type: {}, expected {}", describe_float(number.float_value), expected);
            return false;
        }
        return false;
    }

    static bool read(JsonTextReader& reader, T& out) {
        JsonNumber number;
        if (!detail::read_number(reader, expected, number))
            return false;
        std::string error;
        if (!convert(number, out, error)) {
            reader.fail(std::move(error));
            return reader.fix_position();
        }
        return true;
    }
    static bool read(const Json& value, T& out, std::string& error) {
        JsonNumber number;
        if (!detail::number_of(value, number)) {
            error = detail::invalid_type(value, expected);
            return false;
        }
        return convert(number, out, error);
    }
    static Json write(T value) { return value; }
};

template <class T>
    requires std::is_floating_point_v<T>
struct Codec<T> {
    static constexpr std::string_view expected = sizeof(T) == 4 ? "f32" : "f64";
    // Integers are accepted for floating point fields, and there is no range or precision check. A
    // large integer may be rounded: 9007199254740993 becomes 9007199254740992 in a double.
    static T convert(const JsonNumber& number) {
        switch (number.kind) {
        case JsonNumber::Kind::Unsigned: return static_cast<T>(number.unsigned_value);
        case JsonNumber::Kind::Signed: return static_cast<T>(number.signed_value);
        case JsonNumber::Kind::Float: return static_cast<T>(number.float_value);
        }
        return 0;
    }
    static bool read(JsonTextReader& reader, T& out) {
        JsonNumber number;
        if (!detail::read_number(reader, expected, number))
            return false;
        out = convert(number);
        return true;
    }
    static bool read(const Json& value, T& out, std::string& error) {
        JsonNumber number;
        if (!detail::number_of(value, number)) {
            error = detail::invalid_type(value, expected);
            return false;
        }
        out = convert(number);
        return true;
    }
    // A float is widened before it is stored, so 0.1f is written from the double
    // 0.10000000149011612 and not from 0.1.
    static Json write(T value) { return static_cast<double>(value); }
};

template <>
struct Codec<Json> {
    // Null is an ordinary value for this codec, so a required Json field accepts it. In an
    // optional field the null is taken earlier and becomes none.
    static bool read(JsonTextReader& reader, Json& out) { return reader.parse_value(&out); }
    static bool read(const Json& value, Json& out, std::string&) {
        out = value;
        return true;
    }
    static Json write(const Json& value) { return value; }
};

// ---- containers ----

template <class T>
struct Codec<std::vector<T>> {
    // Elements are appended and out is not cleared, in both overloads, so it has to start empty.
    // If an element fails, those before it remain in out.
    static bool read(JsonTextReader& reader, std::vector<T>& out) {
        if (!detail::open_container(reader, '[', "a sequence"))
            return false;
        bool first = true;
        for (;;) {
            bool has = false;
            if (!reader.next_element(first, has))
                return false;
            if (!has)
                break;
            T element{};
            if (!Codec<T>::read(reader, element))
                return false;
            out.push_back(std::move(element));
        }
        // The reader still stands before the closing bracket here: leave() undoes the enter() made
        // in open_container, and end_array() deals with the bracket.
        reader.leave();
        return reader.end_array();
    }
    static bool read(const Json& value, std::vector<T>& out, std::string& error) {
        if (!value.is_array()) {
            error = detail::invalid_type(value, "a sequence");
            return false;
        }
        out.reserve(value.size());
        for (const auto& element : value) {
            T item{};
            if (!Codec<T>::read(element, item, error))
                return false;
            out.push_back(std::move(item));
        }
        return true;
    }
    static Json write(const std::vector<T>& value) {
        Json out = Json::array();
        for (const auto& element : value)
            out.push_back(Codec<T>::write(element));
        return out;
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static bool read(JsonTextReader& reader, std::map<std::string, T>& out) {
        if (!detail::open_container(reader, '{', "a map"))
            return false;
        bool first = true;
        std::string key;
        for (;;) {
            bool has = false;
            if (!reader.next_key(first, has, key))
                return false;
            if (!has)
                break;
            if (!reader.object_colon())
                return false;
            T element{};
            if (!Codec<T>::read(reader, element))
                return false;
            // Unlike a record, a map accepts a repeated key in text and the later value replaces
            // the earlier one: {"a":1,"a":2} gives 2.
            out.insert_or_assign(key, std::move(element));
        }
        reader.leave();
        return reader.end_object();
    }
    static bool read(const Json& value, std::map<std::string, T>& out, std::string& error) {
        if (!value.is_object()) {
            error = detail::invalid_type(value, "a map");
            return false;
        }
        for (const auto& [key, member] : value.items()) {
            T element{};
            if (!Codec<T>::read(member, element, error))
                return false;
            out.insert_or_assign(key, std::move(element));
        }
        return true;
    }
    static Json write(const std::map<std::string, T>& value) {
        Json out = Json::object();
        // std::map iterates in sorted key order, so the members are added in that order and not in
        // the order they were read.
        for (const auto& [key, element] : value)
            out[key] = Codec<T>::write(element);
        return out;
    }
};

// A value that may be none on its own (an argument, a list element): null is none.
template <class T>
struct Codec<std::optional<T>> {
    static bool read(JsonTextReader& reader, std::optional<T>& out) {
        // peek_token is used directly because the end of the text needs no case of its own; the
        // inner codec meets it and reports it.
        if (reader.peek_token() == 'n') {
            reader.eat();
            out.reset();
            return reader.parse_ident("ull");
        }
        out.emplace();
        return Codec<T>::read(reader, *out);
    }
    static bool read(const Json& value, std::optional<T>& out, std::string& error) {
        if (value.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return Codec<T>::read(value, *out, error);
    }
    static Json write(const std::optional<T>& value) { return value ? Codec<T>::write(*value) : Json(nullptr); }
};

// ---- unit enumerations ----

template <UnitEnum T>
struct Codec<T> {
    // The position of a name is the enum's numeric value, so enumerators must run from 0 without
    // gaps and in the order of names. Inserting a name in the middle shifts the later ones.
    static constexpr auto& names = EnumInfo<T>::names;

    static bool find(std::string_view text, T& out, std::string& error) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == text) {
                out = static_cast<T>(i);
                return true;
            }
        }
        error = detail::unknown_variant(text, names.data(), names.size());
        return false;
    }

    static bool read(JsonTextReader& reader, T& out) {
        int c = 0;
        if (!detail::peek_value(reader, c))
            return false;
        std::string text;
        std::string error;
        // A variant has two accepted forms, the bare string "name" and an object with that name as
        // its one key and null as its value, {"name":null}. Both end in find().
        if (c == '"') {
            reader.eat();
            if (!reader.parse_string(text))
                return false;
            if (!find(text, out, error)) {
                reader.fail(std::move(error));
                return reader.fix_position();
            }
            return true;
        }
        if (c != '{')
            return reader.fail_at_peek("expected value");
        if (!reader.enter())
            return false;
        reader.eat();
        if (!detail::peek_value(reader, c))
            return false;
        if (c != '"')
            return reader.fail_invalid_type("variant identifier");
        reader.eat();
        if (!reader.parse_string(text))
            return false;
        if (!find(text, out, error)) {
            reader.fail(std::move(error));
            return reader.fix_position();
        }
        if (!reader.object_colon() || !detail::peek_value(reader, c))
            return false;
        if (c != 'n')
            return reader.fail_invalid_type("unit");
        reader.eat();
        if (!reader.parse_ident("ull"))
            return false;
        // Only one member is allowed, so after the null the next byte has to be the closing brace.
        // A comma, and with it a second key, fails here.
        reader.leave();
        c = reader.peek_token();
        if (c == '}') {
            reader.eat();
            return true;
        }
        return reader.fail_here(c < 0 ? "EOF while parsing an object" : "expected value");
    }

    static bool read(const Json& value, T& out, std::string& error) {
        if (value.is_string())
            return find(value.get_ref<const std::string&>(), out, error);
        if (!value.is_object()) {
            error = detail::invalid_type(value, "string or map");
            return false;
        }
        // The size is checked before begin() is used, so an empty object is refused before its
        // first member is looked at.
        if (value.size() != 1) {
            error = detail::invalid_value("map", "map with a single key");
            return false;
        }
        auto member = value.items().begin();
        if (!find(member.key(), out, error))
            return false;
        if (!member.value().is_null()) {
            error = detail::invalid_type(member.value(), "unit");
            return false;
        }
        return true;
    }

    // The value indexes names without a bounds check, so it has to be one of the declared
    // enumerators.
    static Json write(T value) { return std::string(names[static_cast<std::size_t>(value)]); }
};

// ---- records ----

template <DeclaredRecord T>
struct Codec<T> {
    using Forms = detail::RecordForms<T>;

    // Built once for each record type and kept for the life of the program, so the string views
    // passed on to the array readers stay valid.
    static const std::string& length_expected() {
        static const std::string text = detail::length_text("struct ", RecordInfo<T>::name, Forms::count);
        return text;
    }
    static std::string type_expected() { return fmt::format("struct {}", RecordInfo<T>::name); }

    static bool read(JsonTextReader& reader, T& out) {
        int c = 0;
        if (!detail::peek_value(reader, c))
            return false;
        // A record may open with either bracket, so the steps of open_container are spelled out
        // for each form: enter, eat, read the fields, leave, then close.
        if (c == '{') {
            if (!reader.enter())
                return false;
            reader.eat();
            if (!Forms::read_object(reader, out))
                return false;
            reader.leave();
            return reader.end_object();
        }
        // For an object-only record an array falls through to the wrong type error below, before
        // any of it is consumed.
        if (c == '[' && !ObjectOnlyRecord<T>) {
            if (!reader.enter())
                return false;
            reader.eat();
            if (!Forms::read_array(reader, out, length_expected()))
                return false;
            reader.leave();
            return reader.end_array();
        }
        return reader.fail_invalid_type(type_expected());
    }

    static bool read(const Json& value, T& out, std::string& error) {
        if (value.is_object())
            return Forms::read_object(value, out, error);
        if (value.is_array() && !ObjectOnlyRecord<T>) {
            if (!Forms::read_array(value, 0, out, length_expected(), error))
                return false;
            // Surplus elements are checked after the fields were read, so a wrong element is
            // reported before a wrong length. For a record of five fields, six elements give
            // "invalid length 6, expected fewer elements in array".
            if (value.size() > Forms::count) {
                error = detail::invalid_length(value.size(), "fewer elements in array");
                return false;
            }
            return true;
        }
        error = detail::invalid_type(value, type_expected());
        return false;
    }

    static Json write(const T& value) {
        Json out = Json::object();
        Forms::write_members(out, value);
        return out;
    }
};

// ---- tagged unions ----

template <TaggedUnion T>
struct Codec<T> {
    using Info = UnionInfo<T>;
    static constexpr std::size_t count = std::variant_size_v<T>;

    template <std::size_t I = 0>
    static bool read_variant(std::size_t index, const Json& value, bool array_form, T& out, std::string& error) {
        if constexpr (I < count) {
            if (index != I)
                return read_variant<I + 1>(index, value, array_form, out, error);
            using Alternative = std::variant_alternative_t<I, T>;
            using Forms = detail::RecordForms<Alternative>;
            // The fields are read into a local that starts with the record's own defaults and
            // moves into out only on success, so a failed read leaves the union as it was.
            Alternative alternative{};
            if (array_form) {
                std::string expected = detail::length_text(
                    "struct variant ", fmt::format("{}::{}", Info::name, Info::variant_names[I]), Forms::count);
                if (!Forms::read_array(value, 1, alternative, expected, error))
                    return false;
                // Element 0 is the tag, so it is taken off before comparing. An array of four for
                // a variant with two fields leaves 3 > 2 and reports length 3, not 4.
                std::size_t rest = value.size() - 1;
                if (rest > Forms::count) {
                    error = fmt::format("invalid length {}, expected {} element{} in sequence", rest, Forms::count,
                                        Forms::count == 1 ? "" : "s");
                    return false;
                }
            } else if (!Forms::read_object(value, alternative, error)) {
                return false;
            }
            // The assignment picks the alternative by type, so the records in the variant have to
            // be distinct types.
            out = std::move(alternative);
            return true;
        } else {
            return false;
        }
    }

    static bool find_tag(const Json& tag, std::size_t& index, std::string& error) {
        if (!tag.is_string()) {
            error = detail::invalid_type(tag, "variant identifier");
            return false;
        }
        const auto& text = tag.get_ref<const std::string&>();
        for (std::size_t i = 0; i < count; ++i) {
            // The tag's position selects the alternative, so tags and variant_names must follow
            // the order of the variant's types.
            if (Info::tags[i] == text) {
                index = i;
                return true;
            }
        }
        error = detail::unknown_variant(text, Info::tags.data(), Info::tags.size());
        return false;
    }

    static bool read(const Json& value, T& out, std::string& error) {
        std::size_t index = 0;
        if (value.is_object()) {
            auto tag = value.find(std::string(Info::tag));
            if (tag == value.end()) {
                error = detail::missing_field(Info::tag);
                return false;
            }
            // The tag stays in the object and read_object skips it as an unknown key. The && keeps
            // the fields from being read when the tag is not recognised.
            return find_tag(*tag, index, error) && read_variant(index, value, false, out, error);
        }
        if (value.is_array()) {
            if (value.empty()) {
                error = detail::missing_field(Info::tag);
                return false;
            }
            return find_tag(value[0], index, error) && read_variant(index, value, true, out, error);
        }
        error = detail::invalid_type(value, fmt::format("internally tagged enum {}", Info::name));
        return false;
    }

    // Unions arrive as command arguments; in text they are read whole first, so their own messages carry
    // the position just past the value. A repeated tag key is refused where it stands.
    static bool read(JsonTextReader& reader, T& out) {
        Json value;
        if (reader.peek_token() == '{') {
            if (!reader.enter())
                return false;
            reader.eat();
            // Made an object before any key is read, so that {} is reported as a missing tag and
            // not as a null of the wrong type.
            value = Json::object();
            bool first = true;
            std::string key;
            for (;;) {
                bool has = false;
                if (!reader.next_key(first, has, key))
                    return false;
                if (!has)
                    break;
                // Only the tag is refused when repeated. Any other repeated key is overwritten
                // below and keeps its last value, unlike in the text reader of a plain record.
                if (key == Info::tag && value.contains(key)) {
                    reader.fail(detail::duplicate_field(key));
                    return reader.fix_position();
                }
                Json member;
                if (!reader.object_colon() || !reader.parse_value(&member))
                    return false;
                value[key] = std::move(member);
            }
            reader.leave();
            if (!reader.end_object())
                return false;
        } else if (!reader.parse_value(&value)) {
            return false;
        }
        std::string error;
        // From here the text form shares the value overload, so both inputs give the same
        // messages; this step only hands the message to the reader.
        if (!read(value, out, error)) {
            reader.fail(std::move(error));
            return reader.fix_position();
        }
        return true;
    }

    static Json write(const T& value) {
        Json out = Json::object();
        // The tag goes in first and the members follow into the same object. A record in the union
        // must not declare a field with the tag's key, because its value would replace the tag.
        out[std::string(Info::tag)] = std::string(Info::tags[value.index()]);
        std::visit(
            [&](const auto& alternative) {
                using Alternative = std::remove_cvref_t<decltype(alternative)>;
                detail::RecordForms<Alternative>::write_members(out, alternative);
            },
            value);
        return out;
    }
};

}  // namespace corvexa::model
