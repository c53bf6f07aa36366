#include "velmora/serialization/Reader.h"

#include <iterator>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>

namespace velmora::serialization {

// ---------------------------------------------------------------------------------------------
// ReadContext

std::string ReadContext::Segment::operator()() const {
    std::string text;
    append_to(text);
    return text;
}

// The pieces join into paths such as .items[3] or .extra[os]: a member adds a dot and its name, an
// element its number, a map key its text in brackets. For an element, size_ holds the index and
// data_ is not used.
void ReadContext::Segment::append_to(std::string& path) const {
    switch (kind_) {
    case Kind::none:
        return;
    case Kind::member:
        path += '.';
        path.append(data_, size_);
        return;
    case Kind::element:
        path += '[';
        path += std::to_string(size_);
        path += ']';
        return;
    case Kind::key:
        path += '[';
        path.append(data_, size_);
        path += ']';
        return;
    }
}

// A root context starts with its path already computed, so path() never follows the null parent_
// here.
ReadContext::ReadContext(std::string label) : path_(std::move(label)), path_computed_(true), errors_(&own_errors_) {}

// A child stores just a pointer to its parent and its own segment, and writes into the same error
// map as the parent. No path text is built at this point, which keeps a context per member or
// element cheap. The parent must outlive the child.
ReadContext::ReadContext(const ReadContext& parent, Segment segment)
    : segment_(segment), parent_(&parent), errors_(parent.errors_) {}

// A collector shares its parent's place in the path but gathers problems in its own map, and
// contexts created below it write there too. They reach the parent's map through close().
ReadContext::ReadContext(const ReadContext& parent, NestedCollector) : parent_(&parent), errors_(&own_errors_) {}

// The path is built on first use, by asking the parent for its path and appending the own segment,
// and is then kept. A value read without problems thus costs no path text. The cached members
// change although the method is const.
const std::string& ReadContext::path() const {
    if (!path_computed_) {
        path_ = parent_->path();
        segment_.append_to(path_);
        path_computed_ = true;
    }
    return path_;
}

// try_emplace keeps the first message recorded for a path; a later one for the same path in the
// same map is dropped.
void ReadContext::record(std::string_view message) const { errors_->try_emplace(path(), message); }

// Has an effect only on a collector; a root has no parent, and a plain child already writes into
// its parent's map. The own map is empty afterwards, so a second call adds nothing.
void ReadContext::close() {
    if (errors_ != &own_errors_ || parent_ == nullptr) {
        return;
    }
    // Node transfer: entries whose path the parent already has stay behind and are dropped.
    parent_->errors_->merge(own_errors_);
    own_errors_.clear();
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

struct ParserSettings {
    Json::CharReaderBuilder builder;
    // With this setting an object that repeats a key fails to parse. Otherwise the later value
    // would silently replace the earlier one.
    ParserSettings() { builder["rejectDupKeys"] = true; }
};

}  // namespace

// Reads exactly length characters, so the text needs no terminating zero. On failure the parser's
// messages are recorded as one text under the context's path, and whatever root holds by then is
// still returned; the recorded error is what tells failure from success.
Json::Value parse_json(const char* text, std::size_t length, const ReadContext& context) {
    static const ParserSettings settings;
    Json::Value root;
    std::string problems;
    bool parsed = false;
    try {
        const std::unique_ptr<Json::CharReader> reader(settings.builder.newCharReader());
        parsed = reader->parse(text, text + length, &root, &problems);
    } catch (const Json::Exception& failure) {
        // The library throws instead of reporting for some inputs (nesting deeper than its
        // stack limit); that is a parse failure like any other.
        problems = failure.what();
    }
    if (!parsed) {
        context.record(problems);
    }
    return root;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// The cast is unchecked: the caller must first have matched T against the target's type
// description.
template <class T>
T& as(void* address) {
    return *static_cast<T*>(address);
}

// The bounds are powers of two because a double holds these exactly. The largest int64, 2^63 - 1,
// would round up to 2^63 as a double, so the checks below use a strict "less than 2^63" instead of
// comparing with the maximum.
constexpr double two_to_63 = 9223372036854775808.0;
constexpr double two_to_64 = 18446744073709551616.0;

// A JSON number as a signed 64-bit integer (reals truncated toward zero); false when the
// number lies outside that range.
bool to_int64(const Json::Value& json, std::int64_t& out) {
    switch (json.type()) {
    case Json::intValue:
        out = json.asInt64();
        return true;
    case Json::uintValue: {
        const Json::UInt64 value = json.asUInt64();
        if (value > static_cast<Json::UInt64>(std::numeric_limits<std::int64_t>::max())) {
            return false;
        }
        out = static_cast<std::int64_t>(value);
        return true;
    }
    case Json::realValue: {
        const double value = json.asDouble();
        // Written as a negated range test so that a NaN, for which both comparisons are false, is
        // refused as well. -2^63 itself is accepted, 2^63 is not, and -2.9 becomes -2.
        if (!(value >= -two_to_63 && value < two_to_63)) {
            return false;
        }
        out = static_cast<std::int64_t>(value);
        return true;
    }
    default:
        return false;
    }
}

// A JSON number as an unsigned 64-bit integer (reals truncated toward zero); false for
// negative numbers and numbers of 2^64 or more.
bool to_uint64(const Json::Value& json, std::uint64_t& out) {
    switch (json.type()) {
    case Json::intValue: {
        const Json::Int64 value = json.asInt64();
        if (value < 0) {
            return false;
        }
        out = static_cast<std::uint64_t>(value);
        return true;
    }
    case Json::uintValue:
        out = json.asUInt64();
        return true;
    case Json::realValue: {
        const double value = json.asDouble();
        // The sign is tested before truncation, so -0.5 is refused although it would truncate to
        // 0, while 0.9 gives 0.
        if (!(value >= 0.0 && value < two_to_64)) {
            return false;
        }
        out = static_cast<std::uint64_t>(value);
        return true;
    }
    default:
        return false;
    }
}

// Converts to 64 bits first and then checks the range of T, so nothing is narrowed before it is
// known to fit. For int32, 3000000000 passes to_int64 but exceeds 2147483647 and is recorded as
// out of range, while 2147483647.9 is truncated first and accepted. A refused value leaves the
// target as it was.
template <class T>
void read_signed(const Json::Value& json, void* target, const ReadContext& context) {
    if (!json.isNumeric()) {
        context.record(messages::expected_integer);
        return;
    }
    std::int64_t value = 0;
    if (!to_int64(json, value) || value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
        context.record(messages::value_out_of_range);
        return;
    }
    as<T>(target) = static_cast<T>(value);
}

// A negative number is numeric, so -1 is reported as out of range, not as a wrong type. For an
// unsigned char 255.5 is stored as 255 and 256 is refused.
template <class T>
void read_unsigned(const Json::Value& json, void* target, const ReadContext& context) {
    if (!json.isNumeric()) {
        context.record(messages::expected_non_negative_integer);
        return;
    }
    std::uint64_t value = 0;
    if (!to_uint64(json, value) || value > std::numeric_limits<T>::max()) {
        context.record(messages::value_out_of_range);
        return;
    }
    as<T>(target) = static_cast<T>(value);
}

// Types are told apart by the address of their TypeInfo, which relies on type_info_of giving the
// same object for a type each time. A value of the wrong JSON type is recorded and the target
// keeps its old content.
void read_primitive(const Json::Value& json, void* target, const TypeInfo* type, const ReadContext& context) {
    if (type == &type_info_of<std::string>()) {
        if (!json.isString()) {
            context.record(messages::expected_string);
            return;
        }
        const char* begin = nullptr;
        const char* end = nullptr;
        // getString gives a begin and end pointer, so zero characters inside the string are copied
        // too.
        if (json.getString(&begin, &end)) {
            as<std::string>(target).assign(begin, end);
        } else {
            as<std::string>(target).clear();  // a string value without storage is empty
        }
    } else if (type == &type_info_of<std::int64_t>()) {
        read_signed<std::int64_t>(json, target, context);
    } else if (type == &type_info_of<bool>()) {
        if (!json.isBool()) {
            context.record(messages::expected_boolean);
            return;
        }
        as<bool>(target) = json.asBool();
    } else if (type == &type_info_of<std::int32_t>()) {
        read_signed<std::int32_t>(json, target, context);
    } else if (type == &type_info_of<std::uint32_t>()) {
        read_unsigned<std::uint32_t>(json, target, context);
    } else if (type == &type_info_of<std::uint64_t>()) {
        read_unsigned<std::uint64_t>(json, target, context);
    } else if (type == &type_info_of<double>()) {
        if (!json.isNumeric()) {
            context.record(messages::expected_double);
            return;
        }
        // Integers are accepted as well, but above 2^53 they may be rounded: 9007199254740993 is
        // stored as 9007199254740992.
        as<double>(target) = json.asDouble();
    } else if (type == &type_info_of<float>()) {
        if (!json.isNumeric()) {
            context.record(messages::expected_float);
            return;
        }
        const double value = json.asDouble();
        // Beyond the float range the conversion would be undefined; it becomes an infinity.
        if (std::fabs(value) > static_cast<double>(FLT_MAX)) {
            // No problem is recorded here, unlike for integers out of range: 1e39 becomes positive
            // infinity and -1e39 negative infinity.
            as<float>(target) =
                value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        } else {
            as<float>(target) = static_cast<float>(value);
        }
    } else if (type == &type_info_of<char>()) {
        // A character is a signed 8-bit number whatever the signedness of char.
        if (!json.isNumeric()) {
            context.record(messages::expected_integer);
            return;
        }
        std::int64_t value = 0;
        if (!to_int64(json, value) || value < -128 || value > 127) {
            context.record(messages::value_out_of_range);
            return;
        }
        as<char>(target) = static_cast<char>(static_cast<signed char>(value));
    } else if (type == &type_info_of<signed char>()) {
        read_signed<signed char>(json, target, context);
    } else if (type == &type_info_of<unsigned char>()) {
        read_unsigned<unsigned char>(json, target, context);
    } else if (type == &type_info_of<std::int16_t>()) {
        read_signed<std::int16_t>(json, target, context);
    } else if (type == &type_info_of<std::uint16_t>()) {
        read_unsigned<std::uint16_t>(json, target, context);
    }
    // Any other primitive is not read.
}

// How many members of one JSON object selected each field. Only a field with an alias can be
// selected by two members (its name and its alias; any other name selects another field), so
// only those are counted, and the first few counts live on the stack.
class FieldCounts {
public:
    // A field lives either in the inline array or in overflow_, so both are searched before a new
    // entry is made. The ninth distinct field is the first to go to overflow_.
    void add(const FieldInfo* field) {
        for (std::size_t i = 0; i < inline_used_; ++i) {
            if (inline_[i].field == field) {
                ++inline_[i].count;
                return;
            }
        }
        for (auto& entry : overflow_) {
            if (entry.field == field) {
                ++entry.count;
                return;
            }
        }
        if (inline_used_ < std::size(inline_)) {
            inline_[inline_used_++] = {field, 1};
        } else {
            overflow_.push_back({field, 1});
        }
    }

    template <class F>
    void for_each_repeated(F&& visit) const {
        for (std::size_t i = 0; i < inline_used_; ++i) {
            if (inline_[i].count > 1) {
                visit(*inline_[i].field);
            }
        }
        for (const auto& entry : overflow_) {
            if (entry.count > 1) {
                visit(*entry.field);
            }
        }
    }

private:
    struct Count {
        const FieldInfo* field;
        std::uint32_t count;
    };
    Count inline_[8];  // only the first inline_used_ entries are set
    std::size_t inline_used_ = 0;
    std::vector<Count> overflow_;
};

// Fields the JSON object does not mention keep their present values, and an unknown key is
// recorded without stopping the rest.
void read_component(const Json::Value& json, unsigned char* target, const ComponentType& component,
                    const ReadContext& context) {
    // The hooks see the raw value before its type is checked, so they also run for a value that is
    // then refused.
    for (const auto& hook : component.read_hooks) {
        hook(json);
    }
    // A component with a string_reader may be given as a plain string; without one, a string ends
    // as expected_object below.
    if (json.isString() && component.string_reader) {
        component.string_reader(target, json.asString());
        return;
    }
    if (!json.isObject()) {
        context.record(messages::expected_object);
        return;
    }
    FieldCounts counts;
    for (auto member = json.begin(); member != json.end(); ++member) {
        const char* name_end = nullptr;
        const char* name = member.memberName(&name_end);
        const std::string_view member_name(name, static_cast<std::size_t>(name_end - name));
        // The segment refers to the name inside the JSON value, which must stay alive while the
        // context is in use.
        const ReadContext member_context(context, ReadContext::Segment::member(member_name));
        if (member_name.empty()) {
            member_context.record(messages::invalid_component_key);
            continue;
        }
        const FieldInfo* field = find_field(component, member_name);
        if (field == nullptr) {
            member_context.record(messages::unknown_key);
            continue;
        }
        // The error map is shared with the siblings, so success is judged by whether it grew
        // during this read. This works for nested sequences and maps because they close their
        // collectors before returning.
        const std::size_t problems_before = member_context.errors().size();
        read_value(*member, target + field->offset, *field->type, member_context);
        // Only a member that was read without problems counts towards its field.
        if (!field->alias.empty() && member_context.errors().size() == problems_before) {
            counts.add(field);
        }
    }
    // With the name id and the alias event_id, an object holding both reads both into the same
    // target and reaches a count of 2. The later one in the library's key order stays in place,
    // and the problem is recorded under id, whichever member came first.
    counts.for_each_repeated([&](const FieldInfo& field) {
        const ReadContext field_context(context, ReadContext::Segment::member(field.name));
        field_context.record(messages::multiple_values);
    });
}

// Walks an array's elements by index, 0 to size - 1. An array made in code may have gaps
// (assigning to element 5 of an empty value gives six elements but holds only one); the
// element at a gap is null, as the library's own element access gives it.
class ArrayWalk {
public:
    explicit ArrayWalk(const Json::Value& array) : next_(array.begin()), end_(array.end()) {}

    // Must be called with rising indexes from 0, because the iterator moves on only when its index
    // is asked for. For an array of size 6 that holds just element 5, calls 0 to 4 give null and
    // call 5 gives the element.
    const Json::Value& at(Json::ArrayIndex index) {
        if (next_ != end_ && next_.index() == index) {
            return *next_++;
        }
        return Json::Value::nullSingleton();
    }

private:
    Json::Value::const_iterator next_;
    Json::Value::const_iterator end_;
};

// std::vector<bool> packs its elements into bits, so there is no bool address that read_value
// could write to; hence this separate loop. A refused element leaves its bit as it was, which is
// false for one added by the resize.
void read_bits(const Json::Value& json, std::vector<bool>& bits, const ReadContext& collector) {
    const Json::ArrayIndex count = json.size();
    if (bits.size() != count) {
        bits.resize(count);
    }
    ArrayWalk elements(json);
    for (Json::ArrayIndex index = 0; index < count; ++index) {
        const Json::Value& element = elements.at(index);
        if (element.isBool()) {
            bits[index] = element.asBool();
        } else {
            const ReadContext element_context(collector, ReadContext::Segment::element(index));
            element_context.record(messages::expected_boolean);
        }
    }
}

// The target takes the length of the JSON array even when elements are refused, so positions stay
// aligned: [1, "x", 3] read as integers gives three elements and one problem at [1].
void read_sequence(const Json::Value& json, void* target, const SequenceInfo& info, const ReadContext& context) {
    if (!json.isArray()) {
        context.record(messages::expected_array);
        return;
    }
    ReadContext collector(context, ReadContext::nested_collector);
    if (info.element_type == &type_info_of<bool>()) {
        read_bits(json, as<std::vector<bool>>(target), collector);
    } else {
        const Json::ArrayIndex count = json.size();
        if (info.size(target) != count) {
            info.resize(target, count);
        }
        ArrayWalk elements(json);
        for (Json::ArrayIndex index = 0; index < count; ++index) {
            const ReadContext element_context(collector, ReadContext::Segment::element(index));
            read_value(elements.at(index), info.element_at(target, index), *info.element_type, element_context);
        }
    }
    // Has to happen before returning, since read_component compares the error count right after
    // the read.
    collector.close();
}

// Entries already in the map whose keys the JSON lacks are kept. An entry whose value is refused
// still exists afterwards, because it is made before the value is read. An empty key is accepted
// here, unlike in a component.
void read_map(const Json::Value& json, void* target, const MapInfo& info, const ReadContext& context) {
    if (!json.isObject()) {
        context.record(messages::expected_object);
        return;
    }
    ReadContext collector(context, ReadContext::nested_collector);
    std::string key;
    for (auto member = json.begin(); member != json.end(); ++member) {
        const char* name_end = nullptr;
        const char* name = member.memberName(&name_end);
        key.assign(name, name_end);
        // get inserts a default value for a key the map does not have yet.
        void* entry = info.get(target, key);
        // The segment views the name in the JSON value and not the buffer key, which is
        // overwritten on the next round.
        const ReadContext element_context(collector, ReadContext::Segment::key(std::string_view(name, key.size())));
        read_value(*member, entry, *info.value_type, element_context);
    }
    collector.close();
}

}  // namespace

// kind decides which structure kind_info is cast to, so the two must agree in the type
// description.
void read_value(const Json::Value& json, void* target, const TypeInfo& type, const ReadContext& context) {
    switch (type.kind) {
    case TypeKind::PRIMITIVE:
        read_primitive(json, target, &type, context);
        return;
    case TypeKind::ENUM: {
        if (!json.isString()) {
            context.record(messages::expected_enum_name);
            return;
        }
        // Preset to an empty range, because getString leaves both pointers alone for a string
        // value without storage; such a value is then parsed as an empty name.
        const char* begin = "";
        const char* end = begin;
        json.getString(&begin, &end);
        const auto& info = *static_cast<const EnumInfo*>(type.kind_info);
        if (!info.parse(target, begin, static_cast<std::size_t>(end - begin))) {
            context.record(messages::invalid_enum_value);
        }
        return;
    }
    case TypeKind::OPTIONAL: {
        const auto& info = *static_cast<const OptionalInfo*>(type.kind_info);
        if (json.isNull()) {
            info.reset(target);
            return;
        }
        // A value already present is read into and not replaced, so a component inside keeps
        // fields the JSON does not mention. If the read records a problem, the optional still
        // holds a value.
        if (!info.has_value(target)) {
            info.emplace(target);
        }
        read_value(json, info.get(target), *info.value_type, context);
        return;
    }
    case TypeKind::COMPONENT:
        read_component(json, static_cast<unsigned char*>(target), *static_cast<const ComponentType*>(type.kind_info),
                       context);
        return;
    case TypeKind::SEQUENCE:
        read_sequence(json, target, *static_cast<const SequenceInfo*>(type.kind_info), context);
        return;
    case TypeKind::MAP:
        read_map(json, target, *static_cast<const MapInfo*>(type.kind_info), context);
        return;
    }
}

}  // namespace velmora::serialization
