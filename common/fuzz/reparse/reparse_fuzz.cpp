// Reparse data and substitute names from arbitrary bytes. The bytes go to parse_reparse_data and
// reparse_target_text as a reparse buffer, and to substitute_name_to_path as UTF-16 code units
// (little-endian pairs). Rules:
//   - no read outside the buffer (the sanitizers watch), no exception;
//   - a symbolic link or mount point gives back exactly the units its header points at, or
//     nothing when they lie outside the buffer;
//   - reparse_target_text is substitute_name_to_path of the parsed name, for those two tags only;
//   - a prefixed name (\??\ or \\?\) becomes a drive path (letter, ":") or a "\\" network path, or
//     is refused; a name without a leading "\" comes back unchanged; any other name with a
//     leading "\" is refused and described.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "velmora/filesystem/reparse_target.h"
#include "fuzz_check.h"

namespace {

namespace fs = velmora::filesystem;

std::uint32_t u16_at(std::span<const unsigned char> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | (bytes[at + 1] << 8));
}

void check_buffer(std::span<const unsigned char> bytes) {
    const std::optional<fs::reparse_data> data = fs::parse_reparse_data(bytes);
    std::wstring described;
    const std::optional<std::wstring> target = fs::reparse_target_text(bytes, &described);
    if (bytes.size() < 4) {
        VELMORA_FUZZ_CHECK(!data && !target, "a buffer without a whole tag was read");
        return;
    }
    const std::uint32_t tag = u16_at(bytes, 0) | (u16_at(bytes, 2) << 16);
    const bool link_kind = tag == fs::reparse_tag_symlink || tag == fs::reparse_tag_mount_point;
    if (!link_kind) {
        VELMORA_FUZZ_CHECK(data && data->tag == tag && data->substitute_name.empty(),
                           "another tag is not kept as it is");
        VELMORA_FUZZ_CHECK(!target && described.empty(), "another kind of reparse point gave a target");
        return;
    }
    // Where the header says the substitute name is.
    std::optional<std::wstring> expected;
    if (bytes.size() >= 16) {
        const std::size_t start = (tag == fs::reparse_tag_symlink ? 20 : 16) + (u16_at(bytes, 8) & ~1u);
        const std::size_t units = u16_at(bytes, 10) / 2;
        if (start + 2 * units <= bytes.size()) {
            expected.emplace();
            for (std::size_t i = 0; i < units; ++i) {
                expected->push_back(static_cast<wchar_t>(u16_at(bytes, start + 2 * i)));
            }
        }
    }
    VELMORA_FUZZ_CHECK(data.has_value() == expected.has_value(),
                       "the name was read although it lies outside the buffer, or the other way round");
    if (!data) {
        VELMORA_FUZZ_CHECK(!target, "unreadable reparse data gave a target");
        return;
    }
    VELMORA_FUZZ_CHECK(data->tag == tag && data->substitute_name == *expected,
                       "the substitute name is not the units the header points at");
    VELMORA_FUZZ_CHECK(target == fs::substitute_name_to_path(data->substitute_name, nullptr),
                       "reparse_target_text differs from substitute_name_to_path of the parsed name");
    const std::wstring prefix = tag == fs::reparse_tag_symlink ? L"Symlink?: " : L"Mount point?: ";
    VELMORA_FUZZ_CHECK(described.compare(0, prefix.size(), prefix) == 0, "the substitute name was not described first");
}

void check_name(const std::wstring& name) {
    std::wstring described;
    const std::optional<std::wstring> result = fs::substitute_name_to_path(name, &described);
    const bool prefixed = name.starts_with(L"\\??\\") || name.starts_with(L"\\\\?\\");
    if (!prefixed) {
        if (name.empty() || name.front() != L'\\') {
            VELMORA_FUZZ_CHECK(result == name && described.empty(), "a relative target was changed");
        } else {
            VELMORA_FUZZ_CHECK(!result, "an absolute NT path was accepted");
            VELMORA_FUZZ_CHECK(described == L"We do not understand this absolute NT path : " + name + L"\n",
                               "a refused NT path was not described");
        }
        return;
    }
    if (!result) {
        return;
    }
    const std::wstring& text = *result;
    const bool unc = text.size() >= 2 && text[0] == L'\\' && text[1] == L'\\' && name.size() >= 8 &&
                     text.substr(2) == name.substr(8);
    const bool drive = text.size() >= 2 && text[1] == L':' &&
                       ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z')) &&
                       text == name.substr(4);
    VELMORA_FUZZ_CHECK(unc || drive, "a prefixed name became neither a drive nor a network path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    check_buffer(bytes);
    std::wstring name;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        name.push_back(static_cast<wchar_t>(u16_at(bytes, i)));
    }
    check_name(name);
    return 0;
}
