#pragma once
// Run-time descriptors of the value and record types that are written to and read from JSON.
//
// Every participating type has one static TypeInfo whose address is its identity; records
// ("components") also have a ComponentType listing their fields. The writer and the reader
// walk these descriptors and never see the C++ types themselves.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Json {
class Value;
}

namespace velmora::serialization {

enum class TypeKind : std::uint32_t {
    PRIMITIVE = 0,  // boolean, integer, floating-point number or text; no kind information
    ENUM = 1,       // kind information: EnumInfo
    OPTIONAL = 2,   // kind information: OptionalInfo
    COMPONENT = 3,  // kind information: ComponentType
    SEQUENCE = 4,   // kind information: SequenceInfo
    MAP = 5,        // kind information: MapInfo
};

// One per type. Descriptors are compared by address, never by content, so they cannot be
// copied. A TypeInfo starts empty (kind PRIMITIVE, nothing filled) and is filled once by
// define_type.
struct TypeInfo {
    using ConstructFn = void (*)(void* address);
    using DestroyFn = void (*)(void* address);
    using CopyFn = void (*)(void* destination, const void* source);
    using MoveFn = void (*)(void* destination, void* source);

    ConstructFn construct = nullptr;
    DestroyFn destroy = nullptr;
    CopyFn copy = nullptr;
    MoveFn move = nullptr;
    TypeKind kind = TypeKind::PRIMITIVE;
    const void* kind_info = nullptr;
    std::uint32_t size = 0;
    std::uint32_t alignment = 0;

    constexpr TypeInfo() = default;
    TypeInfo(const TypeInfo&) = delete;
    TypeInfo& operator=(const TypeInfo&) = delete;
};

// Kind information of an enumeration stored as an integer.
class EnumInfo {
public:
    virtual ~EnumInfo() = default;
    // The integer primitive in which the enumeration is stored.
    virtual const TypeInfo& underlying_type() const = 0;
    virtual std::string name_of(std::int64_t value) const = 0;
    // Stores the named value at address and returns true; false when no value has the name.
    virtual bool parse(void* address, const char* name, std::size_t length) const = 0;
};

struct OptionalInfo {
    bool (*has_value)(const void* address) = nullptr;
    void* (*get)(void* address) = nullptr;  // the contained value; only meaningful when present
    void (*reset)(void* address) = nullptr;
    void (*emplace)(void* address) = nullptr;  // present with a default-constructed value
    const TypeInfo* value_type = nullptr;
};

struct SequenceInfo {
    const TypeInfo* element_type = nullptr;
    std::uint32_t element_size = 0;
    std::uint32_t (*size)(const void* address) = nullptr;
    // Elements lie at index times element_size from the first. Null for the packed bit
    // sequence, whose elements have no address.
    void* (*element_at)(void* address, std::uint32_t index) = nullptr;
    std::uint32_t (*append)(void* address) = nullptr;  // returns the new element's index
    void (*resize)(void* address, std::uint32_t count) = nullptr;
};

// Ordered maps keyed by text.
struct MapInfo {
    const TypeInfo* value_type = nullptr;
    std::uint32_t value_size = 0;
    void* (*get)(void* address, const std::string& key) = nullptr;    // inserts a missing key first
    void (*insert)(void* address, const std::string& key) = nullptr;  // no effect when present
    void (*erase)(void* address, const std::string& key) = nullptr;
    std::vector<std::string> (*keys)(const void* address) = nullptr;  // ascending byte order
};

struct FieldInfo {
    std::string name;   // the JSON member name
    std::string alias;  // a second name the reader accepts; empty when there is none
    const TypeInfo* type = nullptr;
    std::uint32_t offset = 0;  // of the field's value from the start of the component object
};

struct FieldNameRef {
    std::uint32_t field_index = 0;
    std::uint32_t is_alias = 0;
};

// One per component. The field list and the name index grow while the component's fields
// register (when its first object is constructed) and never change afterwards.
struct ComponentType {
    std::vector<FieldInfo> fields;  // in registration order
    // A component whose fields this one also has; searched after the own fields, with offsets
    // relative to the same object start.
    const ComponentType* base = nullptr;
    // When set, a JSON string is accepted for the component and handed to this.
    std::function<void(void* object, const std::string& text)> string_reader;
    // Each is called with the JSON value at the start of every read of the component.
    std::vector<std::function<void(const Json::Value&)>> read_hooks;
    std::map<std::string, std::vector<FieldNameRef>, std::less<>> name_index;

    ComponentType() = default;
    ComponentType(const ComponentType&) = delete;
    ComponentType& operator=(const ComponentType&) = delete;
};

namespace detail {
template <class T>
constinit inline TypeInfo type_info_storage{};
}  // namespace detail

// The static descriptor of T, empty until the type is defined (see ensure_defined in
// "velmora/serialization/Types.h"). Constant-initialised, so it exists before any dynamic
// initialisation runs.
template <class T>
constexpr TypeInfo& type_info_of() noexcept {
    return detail::type_info_storage<std::remove_cv_t<T>>;
}

template <class T>
ComponentType& component_type_of() {
    static ComponentType type;
    return type;
}

// What define_type fills a TypeInfo with: its operations, size, alignment and kind information.
struct TypeDefinition {
    TypeInfo::ConstructFn construct = nullptr;  // null for a type that is not default-constructible
    TypeInfo::DestroyFn destroy = nullptr;
    TypeInfo::CopyFn copy = nullptr;  // null for a type that is not copy-assignable
    TypeInfo::MoveFn move = nullptr;  // null for a type that is not move-assignable
    std::uint32_t size = 0;
    std::uint32_t alignment = 0;
    TypeKind kind = TypeKind::PRIMITIVE;
    const void* kind_info = nullptr;  // as TypeKind says
};

// Fills the descriptor. Called once per type, with the type's definition lock held (see
// ensure_defined in "velmora/serialization/Types.h").
void define_type(TypeInfo& info, const TypeDefinition& definition);

// Appends a field with an empty alias. The caller may set the alias before index_field.
FieldInfo& add_field(ComponentType& component, const char* name, std::size_t length, const TypeInfo& type,
                     std::uint32_t offset);

// Enters a field that add_field appended into the component's name index: its own name at
// the front of the name's list, its alias (if any) at the back of the alias's list.
void index_field(const FieldInfo& field, ComponentType& component);

// The field that a JSON member name selects, searching the component and then its base
// chain; null when there is none.
const FieldInfo* find_field(const ComponentType& component, std::string_view name);

// Whether a TypeInfo is one of the thirteen primitives the writer and reader know.
bool is_known_primitive(const TypeInfo& info) noexcept;

}  // namespace velmora::serialization
