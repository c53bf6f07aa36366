#pragma once
// Writing values to JSON through their descriptors.

#include <string>

#include <json/value.h>

#include "velmora/serialization/Registry.h"
#include "velmora/serialization/Types.h"

namespace velmora::serialization {

// The JSON form of the value at address. The value is only read. Null results (absent
// optionals, empty maps, unknown primitives) are left out of enclosing components and maps.
Json::Value write_value(const void* value, const TypeInfo& type);

// write_value, then the JSON library's default stream writer (tab indentation, members in
// ascending byte order of their names).
std::string to_json_text(const void* object, const TypeInfo& type);

template <class T>
Json::Value write_value(const T& value) {
    ensure_defined<T>();
    return write_value(&value, type_info_of<T>());
}

template <class T>
std::string to_json_text(const T& object) {
    ensure_defined<T>();
    return to_json_text(&object, type_info_of<T>());
}

}  // namespace velmora::serialization
