#pragma once
// How C++ types become descriptors: the lifecycle operations and kind information of each
// type, and the one-time definition step (ensure_defined).
//
//   bool, char, signed/unsigned char, std::(u)int16/32/64_t, float, double, std::string
//                                          PRIMITIVE (the thirteen known primitives)
//   an enumeration with an EnumNames<E> specialisation
//                                          ENUM
//   std::optional<T>                       OPTIONAL
//   std::vector<T> (std::vector<bool> is the packed bit sequence)
//                                          SEQUENCE
//   std::map<std::string, T>               MAP
//   any other class type                   COMPONENT (its fields are Field members)
//   anything else                          PRIMITIVE, not a known one (written as null, not read)
//
// A component may define `static void describe(ComponentType&)`; it is called once, when the
// component's type is defined, to set its base, string reader or read hooks.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmora/serialization/Registry.h"

namespace velmora::serialization {

// Names of an enumeration's values: specialise with
//   template <> struct EnumNames<Colour> {
//       static constexpr EnumEntry<Colour> entries[] = {{Colour::red, "red"}, ...};
//   };
template <class E>
struct EnumEntry {
    E value;
    std::string_view name;
};

template <class E>
struct EnumNames;

template <class T>
void ensure_defined();

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_sequence : std::false_type {};
template <class T>
struct is_sequence<std::vector<T, std::allocator<T>>> : std::true_type {};

template <class T>
struct is_text_map : std::false_type {};
template <class T>
struct is_text_map<std::map<std::string, T, std::less<std::string>, std::allocator<std::pair<const std::string, T>>>>
    : std::true_type {};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
    EnumNames<E>::entries;
};

template <class T>
concept HasDescribe = requires(ComponentType& type) {
    T::describe(type);
};

template <class T>
struct Lifecycle {
    static void construct(void* address) { ::new (address) T(); }
    static void destroy(void* address) { static_cast<T*>(address)->~T(); }
    static void copy(void* destination, const void* source) {
        *static_cast<T*>(destination) = *static_cast<const T*>(source);
    }
    static void move(void* destination, void* source) {
        *static_cast<T*>(destination) = std::move(*static_cast<T*>(source));
    }
};

template <class T>
void define_with_lifecycle(TypeKind kind, const void* kind_info) {
    TypeDefinition definition;
    if constexpr (std::is_default_constructible_v<T>) {
        definition.construct = &Lifecycle<T>::construct;
    }
    definition.destroy = &Lifecycle<T>::destroy;
    if constexpr (std::is_copy_assignable_v<T>) {
        definition.copy = &Lifecycle<T>::copy;
    }
    if constexpr (std::is_move_assignable_v<T>) {
        definition.move = &Lifecycle<T>::move;
    }
    definition.size = static_cast<std::uint32_t>(sizeof(T));
    definition.alignment = static_cast<std::uint32_t>(alignof(T));
    definition.kind = kind;
    definition.kind_info = kind_info;
    define_type(type_info_of<T>(), definition);
}

template <class T>
struct OptionalOps {
    using Optional = std::optional<T>;
    static bool has_value(const void* address) { return static_cast<const Optional*>(address)->has_value(); }
    static void* get(void* address) { return &**static_cast<Optional*>(address); }
    static void reset(void* address) { static_cast<Optional*>(address)->reset(); }
    static void emplace(void* address) { static_cast<Optional*>(address)->emplace(); }
    static constexpr OptionalInfo info{&has_value, &get, &reset, &emplace, &type_info_of<T>()};
};

template <class T>
struct SequenceOps {
    using Sequence = std::vector<T>;
    static std::uint32_t size(const void* address) {
        return static_cast<std::uint32_t>(static_cast<const Sequence*>(address)->size());
    }
    static void* element_at(void* address, std::uint32_t index) {
        return static_cast<Sequence*>(address)->data() + index;
    }
    static std::uint32_t append(void* address) {
        auto& sequence = *static_cast<Sequence*>(address);
        sequence.emplace_back();
        return static_cast<std::uint32_t>(sequence.size() - 1);
    }
    static void resize(void* address, std::uint32_t count) { static_cast<Sequence*>(address)->resize(count); }
    static constexpr SequenceInfo info{
        &type_info_of<T>(), static_cast<std::uint32_t>(sizeof(T)), &size, &element_at, &append, &resize};
};

// The packed bit sequence: its bits have no address, so the writer and reader handle it
// directly and element_at stays empty.
template <>
struct SequenceOps<bool> {
    using Sequence = std::vector<bool>;
    static std::uint32_t size(const void* address) {
        return static_cast<std::uint32_t>(static_cast<const Sequence*>(address)->size());
    }
    static std::uint32_t append(void* address) {
        auto& sequence = *static_cast<Sequence*>(address);
        sequence.push_back(false);
        return static_cast<std::uint32_t>(sequence.size() - 1);
    }
    static void resize(void* address, std::uint32_t count) { static_cast<Sequence*>(address)->resize(count); }
    static constexpr SequenceInfo info{
        &type_info_of<bool>(), static_cast<std::uint32_t>(sizeof(bool)), &size, nullptr, &append, &resize};
};

template <class T>
struct MapOps {
    using Map = std::map<std::string, T>;
    static void* get(void* address, const std::string& key) { return &(*static_cast<Map*>(address))[key]; }
    static void insert(void* address, const std::string& key) { static_cast<Map*>(address)->try_emplace(key); }
    static void erase(void* address, const std::string& key) { static_cast<Map*>(address)->erase(key); }
    static std::vector<std::string> keys(const void* address) {
        const auto& map = *static_cast<const Map*>(address);
        std::vector<std::string> result;
        result.reserve(map.size());
        for (const auto& entry : map) {
            result.push_back(entry.first);
        }
        return result;
    }
    static constexpr MapInfo info{
        &type_info_of<T>(), static_cast<std::uint32_t>(sizeof(T)), &get, &insert, &erase, &keys};
};

template <class E>
class TableEnumInfo final : public EnumInfo {
public:
    using Underlying = std::underlying_type_t<E>;

    const TypeInfo& underlying_type() const override { return type_info_of<Underlying>(); }

    std::string name_of(std::int64_t value) const override {
        for (const auto& entry : EnumNames<E>::entries) {
            if (static_cast<std::int64_t>(static_cast<Underlying>(entry.value)) == value) {
                return std::string(entry.name);
            }
        }
        return std::to_string(value);  // a value without a name is written as its number
    }

    bool parse(void* address, const char* name, std::size_t length) const override {
        const std::string_view wanted(name, length);
        for (const auto& entry : EnumNames<E>::entries) {
            if (entry.name == wanted) {
                *static_cast<E*>(address) = entry.value;
                return true;
            }
        }
        return false;
    }

    static const TableEnumInfo instance;
};

template <class E>
const TableEnumInfo<E> TableEnumInfo<E>::instance{};

// Inner types are defined before their container, each under its own lock, so no two
// definition locks are ever held together.
template <class T>
void define_dependencies() {
    if constexpr (is_optional<T>::value || is_sequence<T>::value) {
        ensure_defined<typename T::value_type>();
    } else if constexpr (is_text_map<T>::value) {
        ensure_defined<typename T::mapped_type>();
    } else if constexpr (NamedEnum<T>) {
        ensure_defined<std::underlying_type_t<T>>();
    }
}

template <class T>
void define_now() {
    if constexpr (is_optional<T>::value) {
        define_with_lifecycle<T>(TypeKind::OPTIONAL, &OptionalOps<typename T::value_type>::info);
    } else if constexpr (is_sequence<T>::value) {
        define_with_lifecycle<T>(TypeKind::SEQUENCE, &SequenceOps<typename T::value_type>::info);
    } else if constexpr (is_text_map<T>::value) {
        define_with_lifecycle<T>(TypeKind::MAP, &MapOps<typename T::mapped_type>::info);
    } else if constexpr (NamedEnum<T>) {
        define_with_lifecycle<T>(TypeKind::ENUM, static_cast<const EnumInfo*>(&TableEnumInfo<T>::instance));
    } else if constexpr (std::is_same_v<T, std::string> || !std::is_class_v<T>) {
        define_with_lifecycle<T>(TypeKind::PRIMITIVE, nullptr);
    } else {
        ComponentType& component = component_type_of<T>();
        if constexpr (HasDescribe<T>) {
            T::describe(component);
        }
        define_with_lifecycle<T>(TypeKind::COMPONENT, &component);
    }
}

// The pending flag of one type's definition, constant-initialised; the type's lock is a
// function-local static in ensure_defined.
template <class T>
constinit inline std::atomic<bool> definition_pending{true};

}  // namespace detail

// Fills T's TypeInfo (and those of the types inside it) once; later calls cost one atomic
// load. The pending flag is cleared only after the descriptor is complete, so a caller that
// sees it clear may read the descriptor without the lock.
template <class T>
void ensure_defined() {
    using Type = std::remove_cv_t<T>;
    auto& pending = detail::definition_pending<Type>;
    if (!pending.load(std::memory_order_acquire)) {
        return;
    }
    detail::define_dependencies<Type>();
    static std::mutex definition_lock;
    const std::lock_guard lock(definition_lock);
    if (pending.load(std::memory_order_relaxed)) {
        detail::define_now<Type>();
        pending.store(false, std::memory_order_release);
    }
}

// For a component Derived whose base class Base is also a component: call from
// Derived::describe. Base must be Derived's first base, at offset zero, so that Base's field
// offsets also hold from the start of a Derived object.
template <class Derived, class Base>
void set_base(ComponentType& derived) {
    static_assert(std::is_base_of_v<Base, Derived>);
    ensure_defined<Base>();
    derived.base = &component_type_of<Base>();
}

}  // namespace velmora::serialization
