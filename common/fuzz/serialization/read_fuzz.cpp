/*
 * Drives the reader and the writer with one input and turns a broken rule into a crash, which a
 * fuzzer can detect. The component types give the input nested, optional and repeated targets to
 * reach, and a single ReadContext collects the errors of both parsing and reading. Rejected input
 * is a normal outcome: only the form of the errors and of the rewritten text is checked.
 */
#include "read_fuzz.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmora/serialization/Serialization.h"

#include "serialization/TestComponents.h"

namespace velmora::serialization::fuzz {
namespace {

enum class Shade : std::int8_t { dark = -1, light = 1 };

}  // namespace
}  // namespace velmora::serialization::fuzz

// Must precede the fields that use Shade, since a specialization has to be declared before
// anything instantiates the primary template.
template <>
struct velmora::serialization::EnumNames<velmora::serialization::fuzz::Shade> {
    static constexpr EnumEntry<fuzz::Shade> entries[] = {{fuzz::Shade::dark, "dark"}, {fuzz::Shade::light, "light"}};
};

namespace velmora::serialization::fuzz {
namespace {

struct Leaf {
    Field<std::string, "name", "n"> name{this};
    Field<std::int64_t, "when"> when{this};
    Field<std::optional<std::string>, "note"> note{this};
};

// The primitives two bases down, so that member names are also looked up along a base chain.
struct Parent : test_components::EveryPrimitive {
    static void describe(ComponentType& type) { set_base<Parent, test_components::EveryPrimitive>(type); }

    Field<std::string, "parent"> parent{this};
};

struct Everything : Parent {
    static void describe(ComponentType& type) { set_base<Everything, Parent>(type); }

    Field<std::string, "text", "t"> text{this};
    Field<Shade, "shade"> shade{this};
    Field<std::optional<std::string>, "maybe"> maybe{this};
    Field<std::optional<Leaf>, "maybe_leaf"> maybe_leaf{this};
    Field<std::vector<std::int32_t>, "list"> list{this};
    // Elements of std::vector<bool> are proxy objects, not bool references, so this exercises a
    // different case from list.
    Field<std::vector<bool>, "bits"> bits{this};
    Field<std::vector<std::vector<std::string>>, "tags"> tags{this};
    Field<std::map<std::string, std::string>, "extra"> extra{this};
    Field<std::map<std::string, std::vector<Leaf>>, "groups"> groups{this};
    Field<Leaf, "leaf"> leaf{this};
    Field<std::vector<Leaf>, "leaves"> leaves{this};
};

}  // namespace

int read_fuzz_input(const std::uint8_t* data, std::size_t size) noexcept {
    Everything target;
    ReadContext root("input");
    const Json::Value json = parse_json(reinterpret_cast<const char*>(data), size, root);
    // Runs even when parsing recorded errors, so the reader also meets whatever value a failed
    // parse returns.
    read_value(json, target, root);
    for (const auto& [path, message] : root.errors()) {
        // Every problem is recorded at or below the root label.
        if (path.compare(0, 5, "input") != 0 || message.empty()) {
            __builtin_trap();
        }
    }
    // Written even after errors, so a partly filled target must still produce a JSON object.
    const std::string text = to_json_text(target);
    if (text.empty() || text.front() != '{') {
        __builtin_trap();
    }
    return 0;
}

}  // namespace velmora::serialization::fuzz
