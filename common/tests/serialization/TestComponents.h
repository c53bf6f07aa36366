#pragma once

// Types that more than one serialisation test declares fields of.

#include <cstdint>

#include "velmora/serialization/Types.h"

namespace velmora::serialization::test_components {

// A named enumeration with an unsigned underlying type.
enum class Colour : std::uint8_t { red, green };

}  // namespace velmora::serialization::test_components

template <>
struct velmora::serialization::EnumNames<velmora::serialization::test_components::Colour> {
    using Colour = test_components::Colour;
    static constexpr EnumEntry<Colour> entries[] = {{Colour::red, "red"}, {Colour::green, "green"}};
};
