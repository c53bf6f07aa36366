#include "velmora/serialization/Registry.h"

#include <cstdint>
#include <string>

namespace velmora::serialization {

void define_type(TypeInfo& info, const TypeDefinition& definition) {
    info.construct = definition.construct;
    info.destroy = definition.destroy;
    info.copy = definition.copy;
    info.move = definition.move;
    info.size = definition.size;
    info.alignment = definition.alignment;
    info.kind = definition.kind;
    info.kind_info = definition.kind_info;
}

FieldInfo& add_field(ComponentType& component, const char* name, std::size_t length, const TypeInfo& type,
                     std::uint32_t offset) {
    // The returned reference points into the vector, so a later append may invalidate it.
    FieldInfo& field = component.fields.emplace_back();
    field.name.assign(name, length);
    field.type = &type;
    field.offset = offset;
    return field;
}

void index_field(const FieldInfo& field, ComponentType& component) {
    // Derived from the address, so field must be the element inside component.fields, not a copy.
    const auto index = static_cast<std::uint32_t>(&field - component.fields.data());
    auto& primary = component.name_index[field.name];
    // Names go in front so they beat aliases in either order: with field 0 aliased x and field 1
    // named x, the list is {1,0}, {0,1} and find_field picks field 1.
    primary.insert(primary.begin(), FieldNameRef{index, 0});
    if (!field.alias.empty()) {
        component.name_index[field.alias].push_back(FieldNameRef{index, 1});
    }
}

const FieldInfo* find_field(const ComponentType& component, std::string_view name) {
    // The nearest type wins, so even an alias here hides a base field's own name.
    for (const ComponentType* type = &component; type != nullptr; type = type->base) {
        const auto found = type->name_index.find(name);
        if (found != type->name_index.end() && !found->second.empty()) {
            return &type->fields[found->second.front().field_index];
        }
    }
    return nullptr;
}

bool is_known_primitive(const TypeInfo& info) noexcept {
    const TypeInfo* const known[] = {
        &type_info_of<bool>(),          &type_info_of<char>(),          &type_info_of<signed char>(),
        &type_info_of<unsigned char>(), &type_info_of<std::int16_t>(),  &type_info_of<std::uint16_t>(),
        &type_info_of<std::int32_t>(),  &type_info_of<std::uint32_t>(), &type_info_of<std::int64_t>(),
        &type_info_of<std::uint64_t>(), &type_info_of<float>(),         &type_info_of<double>(),
        &type_info_of<std::string>(),
    };
    for (const TypeInfo* candidate : known) {
        // Compares identity, so an enumeration does not match its underlying integer.
        if (candidate == &info) {
            return true;
        }
    }
    return false;
}

}  // namespace velmora::serialization
