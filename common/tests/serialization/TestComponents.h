#pragma once

// Types that more than one serialisation test (and the reader's fuzz target) declares fields of.

#include <cstdint>

#include "velmora/serialization/Field.h"
#include "velmora/serialization/Types.h"

namespace velmora::serialization::test_components {

// A named enumeration with an unsigned underlying type.
enum class Colour : std::uint8_t { red, green };

// A field of every number primitive the writer and reader know, and of boolean, all at zero, and
// one of a primitive they do not know (long double). A test's component derives from it (as its
// first base, with set_base in describe) to have every primitive but text, which each component
// declares with its own default and alias.
struct EveryPrimitive {
    Field<bool, "flag"> flag{this};
    Field<char, "c"> c{this};
    Field<signed char, "sc"> sc{this};
    Field<unsigned char, "uc"> uc{this};
    Field<std::int16_t, "i16"> i16{this};
    Field<std::uint16_t, "u16"> u16{this};
    Field<std::int32_t, "i32"> i32{this};
    Field<std::uint32_t, "u32"> u32{this};
    Field<std::int64_t, "i64"> i64{this};
    Field<std::uint64_t, "u64"> u64{this};
    Field<float, "f"> f{this};
    Field<double, "d"> d{this};
    Field<long double, "opaque"> opaque{this};
};

}  // namespace velmora::serialization::test_components

template <>
struct velmora::serialization::EnumNames<velmora::serialization::test_components::Colour> {
    using Colour = test_components::Colour;
    static constexpr EnumEntry<Colour> entries[] = {{Colour::red, "red"}, {Colour::green, "green"}};
};
