#pragma once
// Reading JSON into existing objects through their descriptors.
//
// Reading never stops at the first problem and never throws for bad input: every problem is
// recorded as (path, message) and reading goes on. Members and elements missing from the JSON
// leave the target's values untouched.
//
//   ReadContext root("response");
//   Json::Value json = parse_json(text.data(), text.size(), root);
//   read_value(json, response, root);
//   for (const auto& [path, message] : root.errors()) ...

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <json/value.h>

#include "velmora/serialization/Registry.h"
#include "velmora/serialization/Types.h"

namespace velmora::serialization {

// Path -> message, in ascending byte order of the path; the first message for a path stays.
using ReadErrors = std::map<std::string, std::string>;

// The reader's messages.
namespace messages {
inline constexpr std::string_view expected_boolean = "Expected boolean value";
inline constexpr std::string_view expected_integer = "Expected integer";
inline constexpr std::string_view expected_non_negative_integer = "Expected non-negative integer";
inline constexpr std::string_view value_out_of_range = "Value out of range";
inline constexpr std::string_view expected_float = "Expected floating-point number";
inline constexpr std::string_view expected_double = "Expected double-precision floating-point number";
inline constexpr std::string_view expected_string = "Expected string value";
inline constexpr std::string_view expected_enum_name = "Expected enum name";
inline constexpr std::string_view invalid_enum_value = "Invalid enum value";
inline constexpr std::string_view expected_object = "Expected object";
inline constexpr std::string_view expected_array = "Expected array";
inline constexpr std::string_view invalid_component_key = "Invalid component entry key, expected string";
inline constexpr std::string_view unknown_key = "Unknown key";
inline constexpr std::string_view multiple_values = "Field has multiple values";
inline constexpr std::string_view cannot_create_component = "Can't create component of this type";
inline constexpr std::string_view cannot_update_component = "Can't update component of this type";
}  // namespace messages

// One level of the reader's position. A root context has a label as its path and owns its
// errors; a member or element context shares its parent's errors and computes its path (the
// parent's path followed by its segment) only when a problem is recorded there, then caches
// it; a nested collector (one per sequence or map being read) has the parent's path, owns
// separate errors and hands them to the parent when closed.
class ReadContext {
public:
    // This level's part of the path, produced on demand from borrowed characters or an index.
    class Segment {
    public:
        constexpr Segment() = default;
        static Segment member(std::string_view name) { return Segment(Kind::member, name.data(), name.size()); }
        static Segment element(std::size_t index) { return Segment(Kind::element, nullptr, index); }
        static Segment key(std::string_view key) { return Segment(Kind::key, key.data(), key.size()); }

        std::string operator()() const;
        void append_to(std::string& path) const;

    private:
        enum class Kind : std::uint8_t { none, member, element, key };
        constexpr Segment(Kind kind, const char* data, std::size_t size) : kind_(kind), data_(data), size_(size) {}

        Kind kind_ = Kind::none;
        const char* data_ = nullptr;
        std::size_t size_ = 0;
    };

    struct NestedCollector {};
    static constexpr NestedCollector nested_collector{};

    explicit ReadContext(std::string label);
    ReadContext(const ReadContext& parent, Segment segment);
    ReadContext(const ReadContext& parent, NestedCollector);
    ReadContext(const ReadContext&) = delete;
    ReadContext& operator=(const ReadContext&) = delete;
    ~ReadContext() = default;

    const std::string& path() const;
    const ReadContext* parent() const { return parent_; }
    ReadErrors& errors() const { return *errors_; }

    // Records (path, message) unless the path already has a message.
    void record(std::string_view message) const;

    // For a nested collector: adds its problems to the parent's errors (paths already present
    // there keep their message) and empties its own. Does nothing for other contexts.
    void close();

private:
    Segment segment_;
    const ReadContext* parent_ = nullptr;
    mutable std::string path_;
    mutable bool path_computed_ = false;
    ReadErrors* errors_;
    ReadErrors own_errors_;
};

// Parses text with the JSON library (duplicate member names rejected). On failure the
// library's error text is recorded at the context, and the value is returned as far as the
// library filled it (null when nothing was parsed).
Json::Value parse_json(const char* text, std::size_t length, const ReadContext& context);

// Reads json into the value at target, whose descriptor is type, changing it in place and
// recording problems at and below context.
void read_value(const Json::Value& json, void* target, const TypeInfo& type, const ReadContext& context);

template <class T>
void read_value(const Json::Value& json, T& target, const ReadContext& context) {
    ensure_defined<T>();
    read_value(json, &target, type_info_of<T>(), context);
}

// parse_json and read_value under a root context labelled label; returns its problems.
template <class T>
ReadErrors read_json_text(std::string_view text, T& target, std::string label = {}) {
    ReadContext root(std::move(label));
    const Json::Value json = parse_json(text.data(), text.size(), root);
    read_value(json, target, root);
    return std::move(root.errors());
}

}  // namespace velmora::serialization
