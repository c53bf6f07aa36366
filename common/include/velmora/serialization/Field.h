#pragma once
// Field declaration for components.
//
// A component is a plain struct whose JSON fields are Field members, each initialised with
// `this` (and optionally an initial value):
//
//   struct Breadcrumb {
//       Field<std::string, "level"> level{this, "info"};
//       Field<std::int64_t, "timestamp"> timestamp{this};
//   };
//
//   breadcrumb.level = "warning";            // assigns the value
//   const std::string& text = breadcrumb.level;
//   breadcrumb.level->size(); *breadcrumb.level; event.extra["os"] = "linux";
//
// A Field holds nothing but its value, so a component copies and moves like a struct of its
// values. The first construction of each Field member registers the field with the owner's
// ComponentType (name, value type, offset); later constructions cost one atomic load (a lock
// for a second member of the same Field type, which is a field of its own), and
// copies and moves skip the check, because the object they copy from was constructed already.
// An optional third argument names an alias the reader also accepts:
//   Field<std::string, "id", "event_id"> id{this};

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velmora/serialization/Registry.h"
#include "velmora/serialization/Types.h"

namespace velmora::serialization {

// A string literal usable as a template argument.
template <std::size_t N>
struct FixedName {
    char text[N]{};
    constexpr FixedName(const char (&literal)[N]) {  // NOLINT: implicit on purpose
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = literal[i];
        }
    }
    static constexpr std::size_t length = N - 1;
    constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {

// The done flag of one field, constant-initialised so that it is valid even for objects
// constructed during static initialisation; the field's lock is a function-local static
// (std::mutex cannot be constant-initialised on every platform).
//
// A slot belongs to one Field type within one owner. Two members of an owner may have the
// same Field type (the same value type and names); they are still two fields, told apart by
// their offsets: the member that registered first is the one at `offset`, and the others are
// listed in `further`, under the field's lock.
struct FieldSlot {
    std::atomic<bool> done{false};
    std::uint32_t offset = 0;            // written before done is set, never changed afterwards
    std::vector<std::uint32_t> further;  // guarded by the field's lock
};

template <class T>
struct is_field : std::false_type {};

}  // namespace detail

template <class T, FixedName Name, FixedName Alias = "">
class Field {
public:
    using value_type = T;

    static constexpr std::string_view name() { return Name.view(); }
    static constexpr std::string_view alias() { return Alias.view(); }

    template <class Owner, class... Args>
    requires std::is_class_v<Owner> && std::constructible_from<T, Args...>
    explicit Field(Owner* owner, Args&&... args) : value_(std::forward<Args>(args)...) { register_field(owner); }

    // For braced initial values: Field<std::vector<int>, "v"> v{this, {1, 2}};
    template <class Owner>
    requires std::is_class_v<Owner> Field(Owner* owner, T value) : value_(std::move(value)) { register_field(owner); }

    Field(const Field& other) : value_(other.value_) {}
    Field(Field&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(other.value_)) {}
    ~Field() = default;

    Field& operator=(const Field& other) {
        value_ = other.value_;
        return *this;
    }
    Field& operator=(Field&& other) noexcept(std::is_nothrow_move_assignable_v<T>) {
        value_ = std::move(other.value_);
        return *this;
    }
    template <class U>
    requires(!detail::is_field<std::remove_cvref_t<U>>::value) && std::is_assignable_v<T&, U&&> Field& operator=(
                                                                      U&& value) {
        value_ = std::forward<U>(value);
        return *this;
    }
    Field& operator=(T&& value) {
        value_ = std::move(value);
        return *this;
    }

    T& get() & { return value_; }
    const T& get() const& { return value_; }
    T& operator*() & { return value_; }
    const T& operator*() const& { return value_; }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }
    operator T&() & { return value_; }
    operator const T&() const& { return value_; }

    template <class K>
    requires requires(T& value, K&& key) { value[std::forward<K>(key)]; }
    decltype(auto) operator[](K&& key) { return value_[std::forward<K>(key)]; }
    template <class K>
    requires requires(const T& value, K&& key) { value[std::forward<K>(key)]; }
    decltype(auto) operator[](K&& key) const { return value_[std::forward<K>(key)]; }

    friend bool operator==(const Field& a, const Field& b) requires std::equality_comparable<T> {
        return a.value_ == b.value_;
    }
    template <class U>
    requires(!detail::is_field<U>::value) && requires(const T& t, const U& u) {
        { t == u } -> std::convertible_to<bool>;
    }
    friend bool operator==(const Field& a, const U& b) { return a.value_ == b; }

    // Streams the value (test failure messages, log text).
    template <class Stream>
    requires requires(Stream& stream, const T& value) { stream << value; }
    friend Stream& operator<<(Stream& stream, const Field& field) {
        stream << field.value_;
        return stream;
    }

private:
    template <class Owner>
    static constinit inline detail::FieldSlot slot_{};

    template <class Owner>
    void register_field(const Owner* owner) {
        detail::FieldSlot& slot = slot_<Owner>;
        const auto offset = static_cast<std::uint32_t>(reinterpret_cast<const unsigned char*>(&value_) -
                                                       reinterpret_cast<const unsigned char*>(owner));
        if (slot.done.load(std::memory_order_acquire) && slot.offset == offset) {
            return;
        }
        // Lock order: this field's lock, then (inside ensure_defined) a type's definition lock.
        static std::mutex field_lock;
        const std::lock_guard lock(field_lock);
        const bool first = !slot.done.load(std::memory_order_relaxed);
        if (!first) {
            // Another member of the same Field type registered first: this one is a field of
            // its own, registered once too.
            if (slot.offset == offset ||
                std::find(slot.further.begin(), slot.further.end(), offset) != slot.further.end()) {
                return;
            }
        }
        ensure_defined<Owner>();
        ComponentType& component = component_type_of<Owner>();
        FieldInfo& field = add_field(component, Name.text, Name.length, type_info_of<T>(), offset);
        if constexpr (Alias.length != 0) {
            field.alias.assign(Alias.text, Alias.length);
        }
        index_field(field, component);
        ensure_defined<T>();
        if (!first) {
            slot.further.push_back(offset);
        } else {
            slot.offset = offset;
            slot.done.store(true, std::memory_order_release);
        }
    }

    T value_;
};

namespace detail {
template <class T, FixedName Name, FixedName Alias>
struct is_field<Field<T, Name, Alias>> : std::true_type {};
}  // namespace detail

}  // namespace velmora::serialization
