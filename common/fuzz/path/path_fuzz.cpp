// The path parsers and both UTF conversions on arbitrary bytes, read once as UTF-8 text and once
// as UTF-16 code units (little-endian pairs). Rules:
//   - parsers never throw and never store an empty name or ".";
//   - each form parses back to the same path where the form can hold it: posix_string through
//     parse_posix and generic_string through parse_generic always; native_string through
//     parse_native when the root is "", "\\" or one ASCII letter and no name holds ":" (a name
//     such as "a:b" first in a relative path would read as a drive);
//   - lexically_normal is idempotent; parent_path drops exactly the last name;
//   - utf8_to_wide accepts exactly the valid UTF-8 (else throws utfcpp's exception) and
//     wide_to_utf8 gives it back unchanged; wide_to_utf8 either throws or gives valid UTF-8 that
//     utf8_to_wide turns back into the same units; parse_wide is parse_native of that text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <utf8.h>

#include "velmora/filesystem/path.h"
#include "fuzz_check.h"

namespace {

using velmora::filesystem::path;

void check_names(const path& p) {
    for (const std::string& name : p.components) {
        VELMORA_FUZZ_CHECK(!name.empty() && name != ".", "a parser stored an empty name or \".\"");
    }
}

bool native_form_holds(const path& p) {
    const bool root_ok =
        p.root.empty() || p.root == "\\\\" ||
        (p.root.size() == 1 && ((p.root[0] >= 'A' && p.root[0] <= 'Z') || (p.root[0] >= 'a' && p.root[0] <= 'z')));
    if (!root_ok) {
        return false;
    }
    for (const std::string& name : p.components) {
        if (name.find(':') != std::string::npos) {
            return false;
        }
    }
    return true;
}

void check_path_rules(const path& p) {
    const path normal = p.lexically_normal();
    VELMORA_FUZZ_CHECK(normal.lexically_normal() == normal, "lexically_normal is not idempotent");
    VELMORA_FUZZ_CHECK(normal.root == p.root, "lexically_normal changed the root");
    if (!p.components.empty()) {
        const path parent = p.parent_path();
        VELMORA_FUZZ_CHECK(parent.root == p.root && parent.components.size() + 1 == p.components.size(),
                           "parent_path did not drop exactly the last name");
    }
}

void check_text(std::string_view text) {
    const path native = velmora::filesystem::parse_native(text);
    const path generic = velmora::filesystem::parse_generic(text);
    const path posix = velmora::filesystem::parse_posix(text);
    check_names(native);
    check_names(generic);
    check_names(posix);
    VELMORA_FUZZ_CHECK(velmora::filesystem::parse_posix(posix.posix_string()) == posix,
                       "posix_string does not parse back");
    VELMORA_FUZZ_CHECK(velmora::filesystem::parse_generic(generic.generic_string()) == generic,
                       "generic_string does not parse back");
    if (native_form_holds(native)) {
        VELMORA_FUZZ_CHECK(velmora::filesystem::parse_native(native.native_string()) == native,
                           "native_string does not parse back");
        VELMORA_FUZZ_CHECK(velmora::filesystem::parse_generic(native.generic_string()) == native,
                           "generic_string of a native path does not parse back");
    }
    check_path_rules(native);
    check_path_rules(generic);
    check_path_rules(posix);

    const bool valid = utf8::is_valid(text.begin(), text.end());
    try {
        const std::wstring wide = velmora::filesystem::utf8_to_wide(text);
        VELMORA_FUZZ_CHECK(valid, "utf8_to_wide accepted malformed UTF-8");
        VELMORA_FUZZ_CHECK(velmora::filesystem::wide_to_utf8(wide) == text,
                           "UTF-8 -> UTF-16 -> UTF-8 changed the text");
        VELMORA_FUZZ_CHECK(native.native_wide() == velmora::filesystem::utf8_to_wide(native.native_string()),
                           "native_wide is not native_string in UTF-16");
    } catch (const utf8::exception&) {
        VELMORA_FUZZ_CHECK(!valid, "utf8_to_wide refused valid UTF-8");
    }
}

void check_units(std::wstring_view units) {
    std::string text;
    try {
        text = velmora::filesystem::wide_to_utf8(units);
    } catch (const utf8::exception&) {
        try {
            (void)velmora::filesystem::parse_wide(units);
            VELMORA_FUZZ_CHECK(false, "parse_wide accepted UTF-16 that wide_to_utf8 refused");
        } catch (const utf8::exception&) {
        }
        return;
    }
    VELMORA_FUZZ_CHECK(utf8::is_valid(text.begin(), text.end()), "wide_to_utf8 made malformed UTF-8");
    VELMORA_FUZZ_CHECK(velmora::filesystem::utf8_to_wide(text) == units, "UTF-16 -> UTF-8 -> UTF-16 changed the units");
    VELMORA_FUZZ_CHECK(velmora::filesystem::parse_wide(units) == velmora::filesystem::parse_native(text),
                       "parse_wide differs from parse_native of the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_text(std::string_view(reinterpret_cast<const char*>(data), size));
    std::wstring units;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        units.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    }
    check_units(units);
    return 0;
}
