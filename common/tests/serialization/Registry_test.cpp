/*
 * Checks how the registry learns the layout of components and what its type-erased descriptions
 * can do. Constructing an object makes its Field members add their name, type and offset to one
 * ComponentType per C++ type, and the tests then read that table through component_type_of,
 * type_info_of and find_field. These descriptions are shared by the whole process, so a test about
 * first construction needs a component type that nothing else constructs. The later tests cover
 * kind information for containers and enums, operations on raw storage, name lookup through
 * aliases and bases, and the use of a Field as a plain value.
 */
#include "velmora/serialization/Registry.h"

#include <barrier>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/serialization/Field.h"
#include "velmora/serialization/Types.h"

#include "TestComponents.h"

namespace velmora::serialization {
namespace {

std::vector<std::string> names_of(const ComponentType& type) {
    std::vector<std::string> names;
    for (const FieldInfo& field : type.fields) {
        names.push_back(field.name);
    }
    return names;
}

// Distance in bytes from the start of the owner to the value inside a Field. Dereferencing the
// Field first gives the address of the value itself, which is what a registered offset is compared
// with. The member must lie inside the owner, or the subtraction means nothing.
template <class Owner, class Member>
std::uint32_t offset_of(const Owner& owner, const Member& member) {
    return static_cast<std::uint32_t>(reinterpret_cast<const unsigned char*>(&*member) -
                                      reinterpret_cast<const unsigned char*>(&owner));
}

// Constructed for the first time inside the test below, nowhere else.
struct Fresh {
    Field<std::int64_t, "number"> number{this, 7};
    Field<std::string, "text"> text{this, "x"};
    Field<std::optional<std::string>, "maybe"> maybe{this};
    Field<std::vector<std::string>, "list"> list{this};
};

TEST(Registry, FieldsRegisterWhenTheFirstObjectIsConstructed) {
    // Asking for the description registers nothing. The reference is taken before any object
    // exists and stays valid, so the same table can be seen empty here and filled after the
    // construction below.
    const ComponentType& type = component_type_of<Fresh>();
    EXPECT_TRUE(type.fields.empty());
    EXPECT_TRUE(type.name_index.empty());
    // Before the first construction a component cannot be told from a primitive by its kind, so
    // code that relies on COMPONENT needs the type to be defined first.
    EXPECT_EQ(type_info_of<Fresh>().kind, TypeKind::PRIMITIVE);
    EXPECT_EQ(type_info_of<Fresh>().kind_info, nullptr);

    const Fresh first;
    EXPECT_EQ(names_of(type), (std::vector<std::string>{"number", "text", "maybe", "list"}));
    // Types are compared by address: there is one TypeInfo per C++ type, so pointer equality is
    // type equality.
    EXPECT_EQ(type.fields[0].type, &type_info_of<std::int64_t>());
    EXPECT_EQ(type.fields[1].type, &type_info_of<std::string>());
    EXPECT_EQ(type.fields[2].type, &type_info_of<std::optional<std::string>>());
    EXPECT_EQ(type.fields[3].type, &type_info_of<std::vector<std::string>>());
    EXPECT_EQ(type.fields[0].offset, offset_of(first, first.number));
    EXPECT_EQ(type.fields[3].offset, offset_of(first, first.list));
    EXPECT_EQ(type_info_of<Fresh>().kind, TypeKind::COMPONENT);
    EXPECT_EQ(type_info_of<Fresh>().kind_info, &type);
    EXPECT_EQ(type_info_of<Fresh>().size, sizeof(Fresh));

    // Further objects, default constructed or copied, must leave both tables at four entries; a
    // second registration would show up as eight fields.
    const Fresh second;
    const Fresh copy = first;
    Fresh moved = Fresh(second);
    EXPECT_EQ(type.fields.size(), 4u);
    EXPECT_EQ(type.name_index.size(), 4u);
    EXPECT_EQ(*moved.number, 7);
}

// Registered only by the threads of the test below.
struct Crowded {
    Field<std::string, "f00"> f00{this};
    Field<std::string, "f01"> f01{this};
    Field<std::int64_t, "f02"> f02{this};
    Field<std::string, "f03"> f03{this};
    Field<std::vector<std::string>, "f04"> f04{this};
    Field<std::string, "f05"> f05{this};
    Field<std::map<std::string, std::string>, "f06"> f06{this};
    Field<std::string, "f07"> f07{this};
    Field<std::int64_t, "f08"> f08{this};
    Field<std::string, "f09"> f09{this};
    Field<std::optional<std::string>, "f10"> f10{this};
    Field<std::string, "f11"> f11{this};
};

TEST(Registry, ConcurrentFirstConstructionsRegisterEachFieldOnce) {
    constexpr int thread_count = 8;
    // Holds the threads back until all eight have arrived, so that their first constructions
    // overlap instead of running one after another.
    std::barrier start(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&start] {
            start.arrive_and_wait();
            for (int i = 0; i < 50; ++i) {
                const Crowded object;
                // Checked right after each construction: even a thread that did not register the
                // fields itself must see all twelve once its constructor returns. A failed ASSERT
                // leaves only this lambda, so the other threads carry on.
                ASSERT_EQ(component_type_of<Crowded>().fields.size(), 12u);
            }
        });
    }
    // The threads use the barrier by reference, so they must be joined before it goes out of
    // scope, and before the table is read below.
    for (auto& thread : threads) {
        thread.join();
    }
    const ComponentType& type = component_type_of<Crowded>();
    EXPECT_EQ(names_of(type), (std::vector<std::string>{"f00", "f01", "f02", "f03", "f04", "f05", "f06", "f07", "f08",
                                                        "f09", "f10", "f11"}));
    // Each name must lead to exactly one entry, and that entry to the field's own position. A
    // field registered twice would give two references under its name.
    for (std::uint32_t i = 0; i < type.fields.size(); ++i) {
        const auto& refs = type.name_index.at(type.fields[i].name);
        ASSERT_EQ(refs.size(), 1u);
        EXPECT_EQ(refs[0].field_index, i);
    }
    // No ensure_defined is needed here: registering the field f06 has already defined its map
    // type.
    EXPECT_EQ((type_info_of<std::map<std::string, std::string>>().kind), TypeKind::MAP);
}

// Two members of one Field type (same value type, same name): still two fields.
struct Twice {
    // This member and the one named second have the same C++ type, so a guard that ran once per
    // Field type would lose one of them. Their offsets tell them apart.
    Field<std::string, "x"> first{this, "1"};
    Field<std::int64_t, "n"> between{this};
    Field<std::string, "x"> second{this, "2"};
};

TEST(Registry, MembersOfOneFieldTypeAreSeparateFieldsEachRegisteredOnce) {
    const Twice one;
    const Twice two;
    const ComponentType& type = component_type_of<Twice>();
    EXPECT_EQ(names_of(type), (std::vector<std::string>{"x", "n", "x"}));
    ASSERT_EQ(type.fields.size(), 3u);
    EXPECT_EQ(type.fields[0].offset, offset_of(one, one.first));
    EXPECT_EQ(type.fields[2].offset, offset_of(one, one.second));
    EXPECT_EQ(find_field(type, "x"), &type.fields[2]);  // registered later, so it wins
    // The earlier field is hidden from lookup by name but stays in the index beside the later one.
    EXPECT_EQ(type.name_index.at("x").size(), 2u);
}

using test_components::Colour;

struct Opaque {
    long double value = 0;
};

TEST(Registry, KindsAndKindInformation) {
    // These types are described outside any component, so they are defined explicitly;
    // type_info_of alone gives only an undefined description, as Opaque shows at the end.
    ensure_defined<std::optional<std::string>>();
    ensure_defined<std::vector<std::vector<std::string>>>();
    ensure_defined<std::vector<bool>>();
    ensure_defined<std::map<std::string, std::int64_t>>();
    ensure_defined<Colour>();
    ensure_defined<long double>();

    const auto& optional = type_info_of<std::optional<std::string>>();
    ASSERT_EQ(optional.kind, TypeKind::OPTIONAL);
    // The cast to the kind's own structure is unchecked, which is why the kind is asserted first,
    // here and in the blocks below.
    EXPECT_EQ(static_cast<const OptionalInfo*>(optional.kind_info)->value_type, &type_info_of<std::string>());

    const auto& nested = type_info_of<std::vector<std::vector<std::string>>>();
    ASSERT_EQ(nested.kind, TypeKind::SEQUENCE);
    const auto* outer = static_cast<const SequenceInfo*>(nested.kind_info);
    EXPECT_EQ(outer->element_type, &type_info_of<std::vector<std::string>>());
    EXPECT_EQ(outer->element_size, sizeof(std::vector<std::string>));
    EXPECT_EQ(type_info_of<std::vector<std::string>>().kind, TypeKind::SEQUENCE);  // defined with its container

    const auto& bits = type_info_of<std::vector<bool>>();
    ASSERT_EQ(bits.kind, TypeKind::SEQUENCE);
    // A vector<bool> packs its elements and has no bool objects to point at, yet its element type
    // is still reported as bool.
    EXPECT_EQ(static_cast<const SequenceInfo*>(bits.kind_info)->element_type, &type_info_of<bool>());

    const auto& map = type_info_of<std::map<std::string, std::int64_t>>();
    ASSERT_EQ(map.kind, TypeKind::MAP);
    EXPECT_EQ(static_cast<const MapInfo*>(map.kind_info)->value_type, &type_info_of<std::int64_t>());

    const auto& colour = type_info_of<Colour>();
    ASSERT_EQ(colour.kind, TypeKind::ENUM);
    const auto* names = static_cast<const EnumInfo*>(colour.kind_info);
    EXPECT_EQ(&names->underlying_type(), &type_info_of<std::uint8_t>());
    // Names are looked up by the enumerator's number: green is the second enumerator, so 1.
    EXPECT_EQ(names->name_of(1), "green");
    Colour parsed = Colour::red;
    EXPECT_TRUE(names->parse(&parsed, "green", 5));
    EXPECT_EQ(parsed, Colour::green);
    // The length is passed separately and the whole name has to match; the prefix "gree" with
    // length 4 is refused.
    EXPECT_FALSE(names->parse(&parsed, "gree", 4));

    const auto& unknown = type_info_of<long double>();
    EXPECT_EQ(unknown.kind, TypeKind::PRIMITIVE);
    // A primitive can be defined, with a working construct, and still not be a known one: kind and
    // is_known_primitive answer different questions.
    EXPECT_NE(unknown.construct, nullptr);
    EXPECT_FALSE(is_known_primitive(unknown));
    EXPECT_TRUE(is_known_primitive(type_info_of<char>()));
    EXPECT_TRUE(is_known_primitive(type_info_of<std::string>()));
    EXPECT_FALSE(is_known_primitive(type_info_of<Opaque>()));  // used, never defined
    // Size 0 marks a description that was looked up but never defined.
    EXPECT_EQ(type_info_of<Opaque>().size, 0u);
}

TEST(Registry, LifecycleOperations) {
    using Map = std::map<std::string, std::vector<std::string>>;
    ensure_defined<Map>();
    const TypeInfo& type = type_info_of<Map>();
    EXPECT_EQ(type.size, sizeof(Map));
    EXPECT_EQ(type.alignment, alignof(Map));

    // Raw storage with the size and alignment of the map. No map exists in it until construct
    // runs, and each one must be ended by destroy.
    alignas(Map) unsigned char a[sizeof(Map)];
    alignas(Map) unsigned char b[sizeof(Map)];
    type.construct(a);
    type.construct(b);
    const auto& info = *static_cast<const MapInfo*>(type.kind_info);
    // The map is still empty, so get has to create the entry "k" before it returns a pointer to
    // its value.
    static_cast<std::vector<std::string>*>(info.get(a, "k"))->push_back("v");
    info.insert(a, "j");
    info.insert(a, "k");  // present: unchanged
    EXPECT_EQ(info.keys(a), (std::vector<std::string>{"j", "k"}));
    // Destination first, source second, and both already hold live maps. The copy is independent:
    // erasing "k" from a below does not touch b.
    type.copy(b, a);
    EXPECT_EQ(reinterpret_cast<Map*>(b)->at("k"), std::vector<std::string>{"v"});
    info.erase(a, "k");
    EXPECT_EQ(info.keys(a), std::vector<std::string>{"j"});
    // Brings "k" back into a from b. The moved-from map in b is still an object and has to be
    // destroyed too.
    type.move(a, b);
    EXPECT_EQ(info.keys(a), (std::vector<std::string>{"j", "k"}));
    type.destroy(a);
    type.destroy(b);

    using Sequence = std::vector<std::int64_t>;
    ensure_defined<Sequence>();
    const auto& sequence = *static_cast<const SequenceInfo*>(type_info_of<Sequence>().kind_info);
    Sequence values{1, 2};
    // Returns the index of the new element: two values are present, so it is 2 and the size
    // becomes 3.
    EXPECT_EQ(sequence.append(&values), 2u);
    EXPECT_EQ(sequence.size(&values), 3u);
    EXPECT_EQ(sequence.element_at(&values, 1), &values[1]);
    sequence.resize(&values, 1);
    EXPECT_EQ(values, Sequence{1});
}

struct Base {
    Field<std::string, "shared"> shared{this};
    Field<std::string, "base_only"> base_only{this};
};

struct Derived : Base {
    // Links the description of Derived to that of Base. The base's fields stay in Base's own table
    // and are reached through this link.
    static void describe(ComponentType& type) { set_base<Derived, Base>(type); }
    Field<std::string, "shared"> own_shared{this};
};

TEST(Registry, FindFieldByNameAliasAndBaseChain) {
    // A description filled by hand, tied to no C++ type, so names, aliases and offsets can be
    // chosen freely.
    ComponentType type;
    const TypeInfo& text = type_info_of<std::string>();
    index_field(add_field(type, "a", 1, text, 0), type);
    FieldInfo& with_alias = add_field(type, "b", 1, text, 8);
    with_alias.alias = "a";  // a name of another field: the name wins
    // Indexing comes after the alias is set, because an alias has to be present to be entered.
    index_field(with_alias, type);
    FieldInfo& other = add_field(type, "c", 1, text, 16);
    other.alias = "nick";
    index_field(other, type);
    index_field(add_field(type, "c", 1, text, 24), type);  // same name again: the later one wins

    ASSERT_NE(find_field(type, "a"), nullptr);
    EXPECT_EQ(find_field(type, "a")->offset, 0u);
    EXPECT_EQ(find_field(type, "c")->offset, 24u);
    // The first "c" is hidden by the later one at 24, but its alias still leads to it at 16.
    EXPECT_EQ(find_field(type, "nick")->offset, 16u);
    EXPECT_EQ(find_field(type, "missing"), nullptr);
    // Both uses of "a" are kept, in order of registration: field 0 by name, field 1 by alias.
    // Being later does not help the alias, since a name goes before it.
    const auto& refs = type.name_index.at("a");
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].field_index, 0u);
    EXPECT_EQ(refs[0].is_alias, 0u);
    EXPECT_EQ(refs[1].field_index, 1u);
    EXPECT_EQ(refs[1].is_alias, 1u);

    const Derived derived;
    const ComponentType& chain = component_type_of<Derived>();
    ASSERT_EQ(chain.base, &component_type_of<Base>());
    EXPECT_EQ(find_field(chain, "shared"), &chain.fields[0]);  // the own field, not the base's
    EXPECT_EQ(find_field(chain, "base_only"), &component_type_of<Base>().fields[1]);
    // The offset was registered against Base but also holds from the start of Derived, because the
    // base part lies at the beginning of the object.
    EXPECT_EQ(find_field(chain, "base_only")->offset, offset_of(derived, derived.base_only));
}

struct Plain {
    Field<std::string, "level"> level{this, "info"};
    Field<std::vector<std::string>, "items"> items{this, {"a", "b"}};
    Field<std::map<std::string, std::string>, "extra"> extra{this};
    Field<std::optional<std::string>, "message"> message{this};
    Field<std::int64_t, "when"> when{this};
};

TEST(Registry, FieldValuesReadAndAssignNaturally) {
    // A Field takes no more room than its value, so nothing about its name or owner is stored in
    // the object.
    static_assert(sizeof(Field<std::string, "x">) == sizeof(std::string));
    Plain plain;
    EXPECT_TRUE(plain.level == "info");
    EXPECT_TRUE("info" == plain.level);
    plain.level = "warning";
    const std::string& level = plain.level;
    EXPECT_EQ(level, "warning");
    EXPECT_EQ(plain.level->size(), 7u);
    EXPECT_EQ(plain.items[1], "b");
    plain.items = {"z"};
    EXPECT_EQ(*plain.items, std::vector<std::string>{"z"});
    plain.extra["os"] = "linux";
    EXPECT_EQ(plain.extra->at("os"), "linux");
    // The arrow reaches the optional itself, not the text inside it, so it can be used while the
    // optional is empty.
    EXPECT_FALSE(plain.message->has_value());
    plain.message = "text";
    EXPECT_TRUE(plain.message == "text");
    plain.when = 5;
    std::int64_t when = plain.when;
    EXPECT_EQ(when + 1, 6);

    Plain other;
    other = plain;
    EXPECT_TRUE(other.level == plain.level);
    Plain moved = std::move(other);
    EXPECT_EQ(*moved.level, "warning");
    // Assigning and moving whole components carries values only; the table keeps its five fields.
    EXPECT_EQ(component_type_of<Plain>().fields.size(), 5u);
}

}  // namespace
}  // namespace velmora::serialization
