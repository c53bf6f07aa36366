#include "velmora/serialization/Reader.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/serialization/Field.h"

#include "TestComponents.h"

namespace velmora::serialization {
namespace {

using test_components::Colour;

// Target holds one of these by value, so constructing a Target also constructs an Inner and
// registers its fields.
struct Inner {
    Field<std::string, "name"> name{this};
    Field<std::int32_t, "count"> count{this};
};

// Every primitive from the shared base; the rest of every kind here.
struct Target : test_components::EveryPrimitive {
    static void describe(ComponentType& type) { set_base<Target, test_components::EveryPrimitive>(type); }

    Field<std::string, "text"> text{this, "unchanged"};
    Field<Colour, "colour"> colour{this};
    Field<std::optional<std::string>, "maybe"> maybe{this, "kept"};
    Field<std::vector<std::int32_t>, "list"> list{this, {1, 2, 3, 4, 5}};
    Field<std::vector<bool>, "bits"> bits{this};
    Field<std::map<std::string, std::int32_t>, "table"> table{this, {{"a", 1}, {"b", 2}}};
    Field<Inner, "inner"> inner{this};
    Field<std::vector<Inner>, "inners"> inners{this};
    Field<std::map<std::string, std::vector<Inner>>, "groups"> groups{this};
    Field<std::string, "id", "ident"> id{this};
};

// The expected errors are compared as a whole, so an additional message fails a case just as a
// missing one does.
struct ReaderCase {
    const char* json;
    ReadErrors expected;
};

// The label "L" becomes the root of each path, which is why the expected paths start with it.
ReadErrors read_text(const std::string& text, Target& target) { return read_json_text(text, target, "L"); }

TEST(Reader, EveryMessageAtItsPath) {
    const ReaderCase cases[] = {
        {R"({"flag": 1})", {{"L.flag", "Expected boolean value"}}},
        {R"({"bits": [true, 0]})", {{"L.bits[1]", "Expected boolean value"}}},
        {R"({"i32": "7"})", {{"L.i32", "Expected integer"}}},
        {R"({"c": true})", {{"L.c", "Expected integer"}}},
        {R"({"uc": true})", {{"L.uc", "Expected non-negative integer"}}},
        {R"({"uc": -1})", {{"L.uc", "Value out of range"}}},
        {R"({"f": "x"})", {{"L.f", "Expected floating-point number"}}},
        {R"({"d": null})", {{"L.d", "Expected double-precision floating-point number"}}},
        {R"({"text": 7})", {{"L.text", "Expected string value"}}},
        {R"({"text": null})", {{"L.text", "Expected string value"}}},
        {R"({"colour": 1})", {{"L.colour", "Expected enum name"}}},
        {R"({"colour": "blue"})", {{"L.colour", "Invalid enum value"}}},
        {R"({"inner": []})", {{"L.inner", "Expected object"}}},
        {R"({"table": []})", {{"L.table", "Expected object"}}},
        {R"({"list": {}})", {{"L.list", "Expected array"}}},
        {R"({"": 1})", {{"L.", "Invalid component entry key, expected string"}}},
        {R"({"nope": 1, "inner": {"nope": 2}})", {{"L.nope", "Unknown key"}, {"L.inner.nope", "Unknown key"}}},
        {R"({"id": "a", "ident": "b"})", {{"L.id", "Field has multiple values"}}},
        {R"([1])", {{"L", "Expected object"}}},
        // Paths through containers: element [i], map member [key], nested collectors.
        {R"({"list": [9, "x", 7]})", {{"L.list[1]", "Expected integer"}}},
        {R"({"table": {"a": "x", "": true}})", {{"L.table[a]", "Expected integer"}, {"L.table[]", "Expected integer"}}},
        {R"({"inners": [{}, {"count": "x", "name": 1}]})",
         {{"L.inners[1].count", "Expected integer"}, {"L.inners[1].name", "Expected string value"}}},
        {R"({"groups": {"g": [{"name": 1}], "h": 5}})",
         {{"L.groups[g][0].name", "Expected string value"}, {"L.groups[h]", "Expected array"}}},
        // The optional adds no segment of its own.
        {R"({"maybe": 5})", {{"L.maybe", "Expected string value"}}},
        // Nothing to report.
        {R"({"opaque": "anything", "ident": "b", "maybe": null})", {}},
        {R"({})", {}},
    };
    for (const auto& c : cases) {
        Target target;
        EXPECT_EQ(read_text(c.json, target), c.expected) << c.json;
    }
}

struct NumberCase {
    const char* json;     // one member of Target
    const char* message;  // null: stored
};

TEST(Reader, NumberRanges) {
    const NumberCase cases[] = {
        {R"({"c": -128})", nullptr},
        {R"({"c": 128})", "Value out of range"},
        {R"({"sc": -129})", "Value out of range"},
        {R"({"uc": 255})", nullptr},
        {R"({"uc": 256})", "Value out of range"},
        {R"({"uc": 3.7})", nullptr},
        {R"({"uc": -0.5})", "Value out of range"},
        {R"({"i16": 32768})", "Value out of range"},
        {R"({"u16": 65536})", "Value out of range"},
        {R"({"i32": 2.9})", nullptr},
        {R"({"i32": 2147483648})", "Value out of range"},
        {R"({"i32": -2147483649})", "Value out of range"},
        {R"({"u32": 4294967296})", "Value out of range"},
        {R"({"i64": 9223372036854775807})", nullptr},
        {R"({"i64": -9223372036854775808})", nullptr},
        {R"({"i64": 9223372036854775808})", "Value out of range"},
        {R"({"i64": 9.3e18})", "Value out of range"},
        {R"({"i64": -1e19})", "Value out of range"},
        {R"({"u64": 18446744073709551615})", nullptr},
        {R"({"u64": 1.5e19})", nullptr},
        {R"({"u64": 18446744073709551616})", "Value out of range"},
        {R"({"u64": -1})", "Value out of range"},
        {R"({"u64": -1e30})", "Value out of range"},
        {R"({"f": 1e300})", nullptr},
        {R"({"d": 7})", nullptr},
    };
    for (const auto& c : cases) {
        Target target;
        const ReadErrors errors = read_text(c.json, target);
        if (c.message == nullptr) {
            EXPECT_TRUE(errors.empty()) << c.json << ": " << (errors.empty() ? "" : errors.begin()->second);
        } else {
            ASSERT_EQ(errors.size(), 1u) << c.json;
            EXPECT_EQ(errors.begin()->second, c.message) << c.json;
        }
    }

    Target target;
    EXPECT_TRUE(read_text(R"({"c": 65, "uc": 3.7, "i32": -2.9, "i64": -9223372036854775808,
                              "u64": 18446744073709551615, "f": 1e300, "d": 7, "colour": "green", "flag": true})",
                          target)
                    .empty());
    EXPECT_EQ(*target.c, 'A');
    EXPECT_EQ(*target.uc, 3);
    EXPECT_EQ(*target.i32, -2);
    EXPECT_EQ(*target.i64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*target.u64, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(std::isinf(*target.f));
    EXPECT_EQ(*target.d, 7.0);
    EXPECT_EQ(*target.colour, Colour::green);
    EXPECT_TRUE(*target.flag);
}

// Reading changes an object in place: members that are absent from the JSON, or whose value is
// refused, keep what they held before.
TEST(Reader, PartialReadsKeepEarlierValues) {
    Target target;
    target.i32 = 41;
    target.inner->name = "before";
    const ReadErrors errors = read_text(
        R"({"text": 7, "i32": "x", "list": [9, "x", 7], "inner": {"count": 3}, "maybe": null, "ident": "b"})", target);
    // The three come from text, i32 and list[1]; the null for maybe is valid input and empties the
    // optional, replacing its default "kept".
    EXPECT_EQ(errors.size(), 3u);
    EXPECT_EQ(*target.text, "unchanged");
    EXPECT_EQ(*target.i32, 41);
    EXPECT_EQ(*target.list, (std::vector<std::int32_t>{9, 2, 7}));  // shrunk to three; the failed one kept
    EXPECT_EQ(*target.inner->name, "before");
    EXPECT_EQ(*target.inner->count, 3);
    EXPECT_FALSE(target.maybe->has_value());
    EXPECT_EQ(*target.id, "b");
}

// Arrays take the length found in the JSON, whereas a map keeps entries that the JSON does not
// mention.
TEST(Reader, ContainersResizeAndMapsOnlyAdd) {
    Target target;
    EXPECT_TRUE(read_text(R"({"table": {"a": 10, "c": 30}, "bits": [true, false, true], "inners": [{"name": "x"}],
                              "groups": {"g": [{}, {"count": 2}]}, "maybe": ""})",
                          target)
                    .empty());
    // The default table held a=1 and b=2: a is overwritten, b survives and c is new.
    EXPECT_EQ(*target.table, (std::map<std::string, std::int32_t>{{"a", 10}, {"b", 2}, {"c", 30}}));
    EXPECT_EQ(*target.bits, (std::vector<bool>{true, false, true}));
    ASSERT_EQ(target.inners->size(), 1u);
    EXPECT_EQ(*(*target.inners)[0].name, "x");
    // Asserted before indexing, since element 1 is read on the next line.
    ASSERT_EQ(target.groups["g"].size(), 2u);
    EXPECT_EQ(*target.groups["g"][1].count, 2);
    // An empty string is a value, so the optional is engaged; null would have emptied it.
    EXPECT_EQ(*target.maybe, std::optional<std::string>(""));

    // The second read goes into the same object, so bits shrinks from three elements to one and
    // list loses all of its five defaults.
    EXPECT_TRUE(read_text(R"({"bits": [false], "list": []})", target).empty());
    EXPECT_EQ(*target.bits, std::vector<bool>{false});
    EXPECT_TRUE(target.list->empty());
}

TEST(Reader, GapsInAnArrayMadeInCodeAreNullElements) {
    // Assigning to element 2 of a null value makes an array of three that holds only one.
    Json::Value json;
    // Only index 2 is stored, yet the array counts three elements; 0 and 1 read as null. The same
    // happens to bits[0] below.
    json["list"][2] = 5;
    json["bits"][1] = true;
    Target target;
    ReadContext root("L");
    // The value is already built, so read_value is called directly with a root context, and the
    // errors are collected there instead of being returned.
    read_value(json, target, root);
    EXPECT_EQ(root.errors(), (ReadErrors{{"L.bits[0]", "Expected boolean value"},
                                         {"L.list[0]", "Expected integer"},
                                         {"L.list[1]", "Expected integer"}}));
    // The five defaults shrink to three; elements 0 and 1 keep their defaults 1 and 2 because null
    // was refused, and element 2 takes the 5.
    EXPECT_EQ(*target.list, (std::vector<std::int32_t>{1, 2, 5}));
    // bits began empty, so the refused element 0 shows the false it was created with when the
    // vector grew.
    EXPECT_EQ(*target.bits, (std::vector<bool>{false, true}));
}

TEST(Reader, ParseFailuresAreRecordedAtTheRoot) {
    {
        // The duplicate is rejected; the value as far as it was parsed is still read, and the
        // later problem for the root path itself would be dropped.
        Target target;
        const ReadErrors errors = read_text(R"({"id": "a", "id": "b"})", target);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors.begin()->first, "L");
        // Column 13 is the opening quote of the second "id": the brace is column 1, the first key
        // fills 2 to 5, and "a" fills 8 to 10.
        EXPECT_EQ(errors.begin()->second, "* Line 1, Column 13\n  Duplicate key: 'id'\n");
        EXPECT_EQ(*target.id, "a");
    }
    {
        // Here the value parsed so far is an array: its "Expected object" at the root is dropped,
        // because the root already holds the duplicate-key message.
        Target target;
        const ReadErrors errors = read_text(R"([{"a": 1, "a": 2}])", target);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors.begin()->first, "L");
        EXPECT_NE(errors.begin()->second.find("Duplicate key: 'a'"), std::string::npos) << errors.begin()->second;
    }
    // Neither text yields an object, but a single entry is expected: the syntax message takes the
    // root path, and nothing found there afterwards can join or replace it.
    for (const std::string text : {"not json", ""}) {
        Target target;
        const ReadErrors errors = read_text(text, target);
        ASSERT_EQ(errors.size(), 1u) << text;
        EXPECT_EQ(errors.begin()->first, "L");
        EXPECT_NE(errors.begin()->second.find("Syntax error"), std::string::npos) << errors.begin()->second;
    }
    {
        // Truncated text: the member parsed so far is null and is read as such.
        Target target;
        const ReadErrors errors = read_text(R"({"text": )", target);
        // L and L.text are different paths, so the syntax message does not displace the one for
        // the member.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_NE(errors.at("L").find("Syntax error"), std::string::npos);
        EXPECT_EQ(errors.at("L.text"), "Expected string value");
    }
    {
        // Deeper than the library's nesting limit: the library throws, the reader records.
        Target target;
        const std::string deep = std::string(5000, '[') + std::string(5000, ']');
        const ReadErrors errors = read_text(deep, target);
        ASSERT_EQ(errors.size(), 1u);
        // Reaching this point also shows that the exception did not escape read_json_text; just
        // the place of the message is checked, not its wording.
        EXPECT_EQ(errors.begin()->first, "L");
    }
}

// Walks a chain of contexts by hand: each adds its segment to the parent's path, and a record made
// anywhere in the chain lands in the nearest error store above it, which is either the root's or a
// nested collector's.
TEST(ReadContext, PathsCollectorsAndFirstMessageWins) {
    ReadContext root("root");
    EXPECT_EQ(root.path(), "root");
    const ReadContext member(root, ReadContext::Segment::member("tags"));
    const ReadContext element(member, ReadContext::Segment::element(1));
    EXPECT_EQ(element.path(), "root.tags[1]");
    EXPECT_EQ(&element.path(), &element.path());  // computed once, then cached
    // Calling a segment gives its text. A default segment gives none, so it leaves a path
    // unchanged.
    EXPECT_EQ(ReadContext::Segment::key("k")(), "[k]");
    EXPECT_EQ(ReadContext::Segment()(), "");

    member.record("first");
    member.record("second");
    // The collector shares the path of its parent but holds errors in a store of its own until
    // close() passes them on.
    ReadContext collector(member, ReadContext::nested_collector);
    EXPECT_EQ(collector.path(), "root.tags");
    const ReadContext inside(collector, ReadContext::Segment::element(0));
    inside.record("inner");
    collector.record("collector");  // the parent already has this path: dropped on close
    // The addresses are compared to show that both contexts use one store. The root therefore
    // still has just "first" until the collector closes.
    EXPECT_EQ(&inside.errors(), &collector.errors());
    EXPECT_EQ(root.errors().size(), 1u);
    collector.close();
    // Closing merges by path under the same first-message rule: "inner" has a path of its own and
    // is added, while "collector" loses against "first".
    EXPECT_EQ(root.errors(), (ReadErrors{{"root.tags", "first"}, {"root.tags[0]", "inner"}}));
    EXPECT_TRUE(collector.errors().empty());
}

// Customises reading through describe: a JSON string goes to string_reader instead of failing as a
// non-object, and the hook notes the type of each JSON value that is offered.
struct Tagged {
    static void describe(ComponentType& type) {
        type.string_reader = [](void* object, const std::string& text) {
            // The reader receives the object untyped, so the cast has to name the type whose
            // describe installed this function.
            static_cast<Tagged*>(object)->label = "from text: " + text;
        };
        type.read_hooks.emplace_back([](const Json::Value& json) { hook_calls.push_back(json.type()); });
    }
    static inline std::vector<Json::ValueType> hook_calls;
    Field<std::string, "label"> label{this};
};

// The same object is read from a string, an object and a number. The hook runs for all three,
// including the number that is then refused, so hook_calls lists them in that order.
TEST(Reader, StringReaderAndReadHooks) {
    Tagged::hook_calls.clear();  // the record is per process; this case counts only its own calls
    Tagged tagged;
    EXPECT_TRUE(read_json_text(R"("abc")", tagged, "L").empty());
    EXPECT_EQ(*tagged.label, "from text: abc");
    EXPECT_TRUE(read_json_text(R"({"label": "x"})", tagged, "L").empty());
    EXPECT_EQ(*tagged.label, "x");
    EXPECT_EQ(read_json_text("5", tagged, "L"), (ReadErrors{{"L", "Expected object"}}));
    EXPECT_EQ(Tagged::hook_calls, (std::vector<Json::ValueType>{Json::stringValue, Json::objectValue, Json::intValue}));
}

// Has no Field members, so constructing one registers nothing.
struct NeverDefined {
    int value = 3;
};

TEST(Reader, UsedButUndefinedTypeIsNotRead) {
    NeverDefined object;
    ReadContext root("L");
    // This overload takes an untyped pointer and its TypeInfo. With no definition behind that
    // TypeInfo, the read leaves the object untouched and records nothing.
    read_value(Json::Value("text"), &object, type_info_of<NeverDefined>(), root);
    EXPECT_TRUE(root.errors().empty());
    EXPECT_EQ(object.value, 3);
}

struct Base {
    Field<std::string, "base_name"> base_name{this};
};

// The base's fields register with Base, so Derived's own list holds just "own"; set_base supplies
// the link along which "base_name" is found.
struct Derived : Base {
    static void describe(ComponentType& type) { set_base<Derived, Base>(type); }
    Field<std::string, "own"> own{this};
};

TEST(Reader, BaseFieldsAreFound) {
    Derived derived;
    EXPECT_TRUE(read_json_text(R"({"base_name": "b", "own": "o"})", derived, "L").empty());
    EXPECT_EQ(*derived.base_name, "b");
    EXPECT_EQ(*derived.own, "o");
}

}  // namespace
}  // namespace velmora::serialization
