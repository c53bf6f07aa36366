#include "velmora/serialization/Writer.h"

#include <cstdint>
#include <string>
#include <vector>

#include <json/writer.h>

namespace velmora::serialization {
namespace {

// Nothing here checks T: the caller must have established from the descriptor that an object of
// that type lives at the address.
template <class T>
const T& as(const void* address) {
    return *static_cast<const T*>(address);
}

// Types are told apart by descriptor address, so this relies on type_info_of returning the same
// object for a type on each call. A primitive not listed falls through to null.
Json::Value write_primitive(const void* value, const TypeInfo* type) {
    if (type == &type_info_of<std::string>()) {
        return Json::Value(as<std::string>(value));
    }
    if (type == &type_info_of<std::int64_t>()) {
        return Json::Value(static_cast<Json::Int64>(as<std::int64_t>(value)));
    }
    if (type == &type_info_of<bool>()) {
        return Json::Value(as<bool>(value));
    }
    if (type == &type_info_of<std::int32_t>()) {
        return Json::Value(static_cast<Json::Int>(as<std::int32_t>(value)));
    }
    if (type == &type_info_of<std::uint32_t>()) {
        return Json::Value(static_cast<Json::UInt>(as<std::uint32_t>(value)));
    }
    if (type == &type_info_of<std::uint64_t>()) {
        return Json::Value(static_cast<Json::UInt64>(as<std::uint64_t>(value)));
    }
    if (type == &type_info_of<double>()) {
        return Json::Value(as<double>(value));
    }
    // Widening is exact, but it exposes the float's rounding: 0.1f is stored as roughly
    // 0.10000000149.
    if (type == &type_info_of<float>()) {
        return Json::Value(static_cast<double>(as<float>(value)));
    }
    if (type == &type_info_of<char>()) {
        // A character is a number, sign-extended from 8 bits whatever the signedness of char.
        return Json::Value(static_cast<Json::Int>(static_cast<signed char>(as<char>(value))));
    }
    if (type == &type_info_of<signed char>()) {
        return Json::Value(static_cast<Json::Int>(as<signed char>(value)));
    }
    // The byte 0xC8 becomes 200 here, but -56 in the two branches above.
    if (type == &type_info_of<unsigned char>()) {
        return Json::Value(static_cast<Json::Int>(as<unsigned char>(value)));
    }
    if (type == &type_info_of<std::int16_t>()) {
        return Json::Value(static_cast<Json::Int>(as<std::int16_t>(value)));
    }
    if (type == &type_info_of<std::uint16_t>()) {
        return Json::Value(static_cast<Json::Int>(as<std::uint16_t>(value)));
    }
    return Json::Value();
}

// The stored integer of an enumeration, widened to 64 bits by its underlying type.
std::int64_t read_enum_integer(const void* value, const TypeInfo& underlying) {
    const TypeInfo* type = &underlying;
    if (type == &type_info_of<char>()) {
        return static_cast<signed char>(as<char>(value));
    }
    if (type == &type_info_of<signed char>()) {
        return as<signed char>(value);
    }
    if (type == &type_info_of<unsigned char>()) {
        return as<unsigned char>(value);
    }
    if (type == &type_info_of<std::int16_t>()) {
        return as<std::int16_t>(value);
    }
    if (type == &type_info_of<std::uint16_t>()) {
        return as<std::uint16_t>(value);
    }
    if (type == &type_info_of<std::int32_t>()) {
        return as<std::int32_t>(value);
    }
    if (type == &type_info_of<std::uint32_t>()) {
        return as<std::uint32_t>(value);
    }
    if (type == &type_info_of<std::int64_t>()) {
        return as<std::int64_t>(value);
    }
    // Values from 2^63 up wrap to negative numbers: 18446744073709551615 is looked up as -1.
    if (type == &type_info_of<std::uint64_t>()) {
        return static_cast<std::int64_t>(as<std::uint64_t>(value));
    }
    return 0;
}

// Starts as an object, so a component whose members are all null still yields {} and is kept by
// its parent. The walk goes from the type itself up its chain of bases; if a base repeats a field
// name, its non-null value replaces the one written earlier.
Json::Value write_component(const unsigned char* object, const ComponentType& component) {
    Json::Value result(Json::objectValue);
    for (const ComponentType* type = &component; type != nullptr; type = type->base) {
        for (const FieldInfo& field : type->fields) {
            // Offsets count bytes from the start of the whole object, for fields of bases too,
            // since the address stays the same along the chain.
            Json::Value member = write_value(object + field.offset, *field.type);
            if (!member.isNull()) {
                result[field.name] = std::move(member);
            }
        }
    }
    return result;
}

Json::Value write_sequence(const void* value, const SequenceInfo& info) {
    Json::Value result;
    // std::vector<bool> packs its elements into bits that have no address of their own, so
    // element_at cannot serve them. The container must really be a std::vector<bool>, as it is
    // read directly as one.
    if (info.element_type == &type_info_of<bool>()) {
        const auto& bits = as<std::vector<bool>>(value);
        result.resize(static_cast<Json::ArrayIndex>(bits.size()));
        for (Json::ArrayIndex i = 0; i < bits.size(); ++i) {
            result[i] = static_cast<bool>(bits[i]);
        }
        return result;
    }
    const std::uint32_t count = info.size(value);
    if (count == 0) {
        result.resize(0);  // an empty array, not null
        return result;
    }
    // Appending in index order gives the same array as resizing first and then assigning
    // each element, with one tree insertion per element instead of two.
    result = Json::Value(Json::arrayValue);
    // The callables take a mutable address; element_at only computes an address.
    void* sequence = const_cast<void*>(value);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Null elements stay, because dropping them would shift later indexes: an absent optional
        // followed by 5 gives [null, 5].
        result.append(write_value(info.element_at(sequence, i), *info.element_type));
    }
    return result;
}

Json::Value write_map(const void* value, const MapInfo& info) {
    // Stays null until the first member is stored, so a map whose values are all null counts as
    // empty too.
    Json::Value result;
    // get inserts missing keys only; every key here comes from the map itself.
    void* map = const_cast<void*>(value);
    for (const std::string& key : info.keys(value)) {
        Json::Value member = write_value(info.get(map, key), *info.value_type);
        if (!member.isNull()) {
            result[key] = std::move(member);
        }
    }
    return result;
}

// Built on first use and never changed afterwards, so calls share it instead of filling in the
// settings each time.
const Json::StreamWriterBuilder& default_writer_builder() {
    static const Json::StreamWriterBuilder builder;
    return builder;
}

}  // namespace

// kind decides which structure kind_info points to, so the two must agree or the casts below read
// the wrong type.
Json::Value write_value(const void* value, const TypeInfo& type) {
    switch (type.kind) {
    case TypeKind::PRIMITIVE:
        return write_primitive(value, &type);
    case TypeKind::ENUM: {
        const auto& info = *static_cast<const EnumInfo*>(type.kind_info);
        return Json::Value(info.name_of(read_enum_integer(value, info.underlying_type())));
    }
    case TypeKind::OPTIONAL: {
        const auto& info = *static_cast<const OptionalInfo*>(type.kind_info);
        if (!info.has_value(value)) {
            return Json::Value();
        }
        // An optional adds no layer of its own: one holding an empty map gives null, just like an
        // absent one.
        return write_value(info.get(const_cast<void*>(value)), *info.value_type);
    }
    case TypeKind::COMPONENT:
        return write_component(static_cast<const unsigned char*>(value),
                               *static_cast<const ComponentType*>(type.kind_info));
    case TypeKind::SEQUENCE:
        return write_sequence(value, *static_cast<const SequenceInfo*>(type.kind_info));
    case TypeKind::MAP:
        return write_map(value, *static_cast<const MapInfo*>(type.kind_info));
    }
    return Json::Value();
}

// A null result at the top level has no parent to drop it and becomes the text "null".
std::string to_json_text(const void* object, const TypeInfo& type) {
    return Json::writeString(default_writer_builder(), write_value(object, type));
}

}  // namespace velmora::serialization
