/*
 * Checks the JSON that the writer produces from registered components. Most of the work is a table
 * of cases: each changes a default Sample, writes it and compares the complete compact text, so a
 * member too many fails as surely as one missing. Json::Value keeps object members sorted by name,
 * so expected texts follow byte order and not the order of declaration. The remaining tests cover
 * values written on their own, undefined types, fields that share a name, and the indented text
 * form.
 */
#include "velmora/serialization/Writer.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "velmora/serialization/Field.h"

#include "TestComponents.h"

namespace velmora::serialization {
namespace {

// Signed, with a negative enumerator, so finding a name has to work for values below zero.
enum class Mode : std::int16_t { off = -1, on = 1 };

}  // namespace

// A specialisation belongs in the namespace of its template, so the unnamed namespace is closed
// around it. It has to come before Sample, whose field uses the names.
template <>
struct EnumNames<Mode> {
    static constexpr EnumEntry<Mode> entries[] = {{Mode::off, "off"}, {Mode::on, "on"}};
};

namespace {

// Has no Field to register it, yet must be written as {} and not as null.
struct Empty {};

// Its one field is absent by default, so a default Leaf is written as {}. An empty component is
// kept, while an empty map is left out.
struct Leaf {
    Field<std::optional<std::string>, "note"> note{this};
};

// Every primitive from the shared base; the rest of every kind here.
struct Sample : test_components::EveryPrimitive {
    // Connects the inherited primitives to this description, so that they appear in the output
    // beside Sample's own fields.
    static void describe(ComponentType& type) { set_base<Sample, test_components::EveryPrimitive>(type); }

    Field<std::optional<std::string>, "maybe"> maybe{this};
    Field<std::string, "text"> text{this};
    Field<std::vector<std::int32_t>, "list"> list{this};
    Field<std::vector<std::optional<std::string>>, "holes"> holes{this};
    Field<std::map<std::string, std::string>, "table"> table{this};
    Field<std::map<std::string, std::optional<std::string>>, "sparse"> sparse{this};
    Field<Empty, "empty"> empty{this};
    Field<Leaf, "leaf"> leaf{this};
    Field<Mode, "mode"> mode{this, Mode::on};
    Field<std::vector<bool>, "bits"> bits{this};
};

// Everything that a default Sample writes, in byte order of the names.
constexpr const char* defaults_before_empty = R"({"bits":[],"c":0,"d":0.0,)";
// Continues after the member "empty", which is in neither half; with_defaults puts it between
// them, where it sorts after "d" and before "f".
constexpr const char* defaults_after_empty =
    R"("f":0.0,"flag":false,"holes":[],"i16":0,"i32":0,"i64":0,"leaf":{},"list":[],"mode":"on","sc":0,"text":"","u16":0,"u32":0,"u64":0,"uc":0})";

std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// The change is applied to a fresh default Sample, and expected describes the whole document, not
// just the changed member.
struct WriterCase {
    const char* name;
    std::function<void(Sample&)> change;
    const char* expected;  // compact JSON; "DEFAULTS" stands for the members of a default Sample
};

// Replaces the first marker by the default members and keeps the text around it. An expected text
// without the marker is returned as it is, so a case can spell out its full document.
std::string with_defaults(const std::string& expected) {
    const std::string marker = "DEFAULTS";
    const auto at = expected.find(marker);
    if (at == std::string::npos) {
        return expected;
    }
    return expected.substr(0, at) + defaults_before_empty + "\"empty\":{}," + defaults_after_empty +
           expected.substr(at + marker.size());
}

TEST(Writer, Cases) {
    const WriterCase cases[] = {
        {"defaults: absent optional, empty map and unknown primitive left out; empty text, empty sequence and "
         "empty component kept",
         [](Sample&) {}, "DEFAULTS"},
        {"present optional with empty text", [](Sample& s) { s.maybe = ""; },
         R"({"bits":[],"c":0,"d":0.0,"empty":{},"f":0.0,"flag":false,"holes":[],"i16":0,"i32":0,"i64":0,"leaf":{},"list":[],"maybe":"","mode":"on","sc":0,"text":"","u16":0,"u32":0,"u64":0,"uc":0})"},
        {"sequence holding an absent optional gives a null element",
         [](Sample& s) {
             // An element cannot be dropped like a member, since that would move "x" from index 1
             // to 0; the gap is written as null.
             s.holes = {std::nullopt, "x"};
         },
         R"({"bits":[],"c":0,"d":0.0,"empty":{},"f":0.0,"flag":false,"holes":[null,"x"],"i16":0,"i32":0,"i64":0,"leaf":{},"list":[],"mode":"on","sc":0,"text":"","u16":0,"u32":0,"u64":0,"uc":0})"},
        {"map whose values all write as null is left out; a map with values is an object in key order",
         [](Sample& s) {
             // The map does have an entry, but its only value writes as null, so the whole member
             // "sparse" disappears from the expected text.
             s.sparse["a"] = std::nullopt;
             s.table["b"] = "2";
             // Inserted after "b" but written before it, since upper-case letters have smaller
             // byte values.
             s.table["B"] = "1";
         },
         R"({"bits":[],"c":0,"d":0.0,"empty":{},"f":0.0,"flag":false,"holes":[],"i16":0,"i32":0,"i64":0,"leaf":{},"list":[],"mode":"on","sc":0,"table":{"B":"1","b":"2"},"text":"","u16":0,"u32":0,"u64":0,"uc":0})"},
        {"numbers of every width; a plain char is a number",
         [](Sample& s) {
             s.c = 'A';
             s.sc = static_cast<signed char>(-5);
             s.uc = static_cast<unsigned char>(200);
             s.i16 = static_cast<std::int16_t>(-32768);
             s.u16 = static_cast<std::uint16_t>(65535);
             s.i32 = std::numeric_limits<std::int32_t>::min();
             s.u32 = std::numeric_limits<std::uint32_t>::max();
             // The two 64-bit extremes need every digit kept: a detour through double would round
             // 18446744073709551615.
             s.i64 = std::numeric_limits<std::int64_t>::min();
             s.u64 = std::numeric_limits<std::uint64_t>::max();
             s.flag = true;
             // Both fractions are exact in binary, so the expected text does not depend on
             // rounding.
             s.f = 0.5f;
             s.d = -2.25;
             s.mode = Mode::off;
             s.bits = {true, false, true};
             s.list = {3, 1};
         },
         R"({"bits":[true,false,true],"c":65,"d":-2.25,"empty":{},"f":0.5,"flag":true,"holes":[],"i16":-32768,"i32":-2147483648,"i64":-9223372036854775808,"leaf":{},"list":[3,1],"mode":"off","sc":-5,"text":"","u16":65535,"u32":4294967295,"u64":18446744073709551615,"uc":200})"},
    };
    for (const auto& c : cases) {
        // A new object for each case, so that no change carries over to the next.
        Sample sample;
        c.change(sample);
        EXPECT_EQ(compact(write_value(sample)), with_defaults(c.expected)) << c.name;
    }
}

TEST(Writer, ValuesOutsideComponents) {
    // With no surrounding object there is no member to leave out, so an absent optional and an
    // empty map show up as null here. An empty sequence remains a real value, [].
    EXPECT_TRUE(write_value(std::optional<std::string>()).isNull());
    EXPECT_TRUE(write_value(std::map<std::string, std::string>()).isNull());
    EXPECT_EQ(compact(write_value(std::vector<std::string>())), "[]");
    EXPECT_EQ(compact(write_value(Empty())), "{}");
    EXPECT_EQ(compact(write_value(std::string("a\"b"))), R"("a\"b")");
    const Json::Value character = write_value('A');
    EXPECT_TRUE(character.isInt());
    EXPECT_EQ(character.asInt(), 65);
    EXPECT_TRUE(write_value(std::uint64_t{1}).isUInt64());
}

struct NeverDefined {
    int value = 3;
};

TEST(Writer, UsedButUndefinedTypeWritesNull) {
    const NeverDefined object;
    // Only looks the type up. Passing this description with a pointer does not define it, so the
    // writer has nothing to go by and the value 3 does not appear.
    const TypeInfo& type = type_info_of<NeverDefined>();
    EXPECT_EQ(type.kind, TypeKind::PRIMITIVE);
    EXPECT_TRUE(write_value(&object, type).isNull());
}

struct Base {
    Field<std::string, "name"> name{this, "base"};
    Field<std::string, "base_only"> base_only{this, "b"};
};

struct Derived : Base {
    static void describe(ComponentType& type) { set_base<Derived, Base>(type); }
    // Hides nothing in C++, as the members are called name and own_name, but both have the JSON
    // name "name" and compete for one member.
    Field<std::string, "name"> own_name{this, "derived"};
    Field<std::string, "zzz"> zzz{this, "z"};
};

TEST(Writer, BaseFieldsAreWrittenAfterOwnFields) {
    // The base's field of the same name is visited later and replaces the member.
    EXPECT_EQ(compact(write_value(Derived())), R"({"base_only":"b","name":"base","zzz":"z"})");
}

struct Twice {
    // Both fields are visited in order of declaration, but a JSON object has one member per name:
    // "1" is stored first, then overwritten by "2".
    Field<std::string, "x"> first{this, "1"};
    Field<std::string, "x"> second{this, "2"};
};

TEST(Writer, LaterFieldOfTheSameNameReplacesTheMember) { EXPECT_EQ(compact(write_value(Twice())), R"({"x":"2"})"); }

// Declared out of order on purpose for sorting: by bytes the names run B, _, a, b. The underscore
// falls between upper and lower case, which shows that case is not ignored.
struct Ordered {
    Field<std::string, "b"> b{this, "1"};
    Field<std::string, "_"> underscore{this, "2"};
    Field<std::string, "B"> upper{this, "3"};
    Field<std::string, "a"> a{this, "4"};
    Field<std::vector<std::string>, "list"> list{this, {"x", "y"}};
    Field<Leaf, "leaf"> leaf{this};
};

TEST(Writer, TextUsesTheDefaultStreamWriter) {
    // Indents with tabs and puts a space on both sides of the colon. A filled array opens on its
    // own line, an empty object stays {}, and no line break follows the last brace.
    EXPECT_EQ(to_json_text(Ordered()),
              "{\n"
              "\t\"B\" : \"3\",\n"
              "\t\"_\" : \"2\",\n"
              "\t\"a\" : \"4\",\n"
              "\t\"b\" : \"1\",\n"
              "\t\"leaf\" : {},\n"
              "\t\"list\" : \n"
              "\t[\n"
              "\t\t\"x\",\n"
              "\t\t\"y\"\n"
              "\t]\n"
              "}");
}

}  // namespace
}  // namespace velmora::serialization
