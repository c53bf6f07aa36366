// The rules that turn a reparse point's data into a link target, on every platform.

#include "velmora/filesystem/reparse_target.h"

#include "velmora/filesystem/path.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::filesystem {
namespace {

// An empty optional in expected means the name is refused, which differs from an empty string: the
// empty name converts successfully to empty text.
struct name_case {
    const char* label;
    std::wstring name;
    std::optional<std::wstring> expected;
    std::wstring diagnostics;
};

class SubstituteName : public ::testing::TestWithParam<name_case> {};

TEST_P(SubstituteName, BecomesWindowsPathText) {
    const name_case& c = GetParam();
    // Starts empty so that the comparison also catches text written for a name that should convert
    // silently.
    std::wstring diagnostics;
    EXPECT_EQ(substitute_name_to_path(c.name, &diagnostics), c.expected);
    EXPECT_EQ(diagnostics, c.diagnostics);
}

// Expected only for names that begin with a backslash but lack a recognised prefix. Names refused
// after a recognised prefix leave the diagnostics empty.
const std::wstring absolute_nt_message = L"We do not understand this absolute NT path : ";

INSTANTIATE_TEST_SUITE_P(
    Rules, SubstituteName,
    ::testing::Values(name_case{"object_manager_drive", L"\\??\\D:\\target", L"D:\\target", L""},
                      name_case{"device_drive", L"\\\\?\\c:\\dir\\x", L"c:\\dir\\x", L""},
                      name_case{"drive_root_only", L"\\??\\D:", L"D:", L""},
                      name_case{"object_manager_unc", L"\\??\\UNC\\srv\\share\\x", L"\\\\srv\\share\\x", L""},
                      name_case{"device_unc_lower_case", L"\\\\?\\unc\\srv\\share", L"\\\\srv\\share", L""},
                      name_case{"unc_mixed_case", L"\\??\\uNc\\srv", L"\\\\srv", L""},
                      name_case{"relative", L"dir\\x", L"dir\\x", L""},
                      name_case{"relative_parent", L"..\\up", L"..\\up", L""}, name_case{"empty", L"", L"", L""},
                      name_case{"absolute_nt_path", L"\\Device\\HarddiskVolume1\\x", std::nullopt,
                                absolute_nt_message + L"\\Device\\HarddiskVolume1\\x\n"},
                      name_case{"single_backslash", L"\\x", std::nullopt, absolute_nt_message + L"\\x\n"},
                      name_case{"prefix_only", L"\\??\\", std::nullopt, L""},
                      name_case{"short_name", L"\\??\\D", std::nullopt, L""},
                      name_case{"volume_name", L"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\", std::nullopt,
                                L""},
                      name_case{"unc_without_backslash", L"\\??\\UNCX", std::nullopt, L""},
                      name_case{"digit_before_colon", L"\\??\\1:\\x", std::nullopt, L""},
                      name_case{"letter_without_colon", L"\\??\\Dx\\y", std::nullopt, L""}),
    [](const ::testing::TestParamInfo<name_case>& param_info) { return std::string(param_info.param.label); });

// The name is one that produces a message, so the null pointer is exercised on the path that would
// write to it.
TEST(SubstituteNameDiagnostics, MayBeOmitted) {
    EXPECT_EQ(substitute_name_to_path(L"\\Device\\x", nullptr), std::nullopt);
}

// A reparse data buffer as the system lays it out: header, flags for a symbolic link, then the
// path buffer holding the substitute and print names.
std::vector<unsigned char> reparse_buffer(std::uint32_t tag, const std::wstring& substitute, const std::wstring& print,
                                          std::uint16_t substitute_offset = 0) {
    std::vector<unsigned char> bytes;
    // Writes the low byte first and keeps just the low 16 bits, so a name or offset too large for
    // its field would wrap without notice.
    auto put16 = [&](std::uint32_t v) {
        bytes.push_back(static_cast<unsigned char>(v & 0xFF));
        bytes.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    };
    // Low half first, so tag 0x80000017 is stored as 17 00 00 80.
    auto put32 = [&](std::uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    // Lengths are in bytes at two per UTF-16 unit, not sizeof(wchar_t), which is four on some
    // platforms.
    const auto substitute_bytes = static_cast<std::uint32_t>(substitute.size() * 2);
    const auto print_bytes = static_cast<std::uint32_t>(print.size() * 2);
    // The print name follows the substitute name directly. With offset 5 and nine units, the names
    // start at 4 and 4 + 18 = 22.
    const std::uint32_t print_offset = (substitute_offset & ~1u) + substitute_bytes;
    put32(tag);
    put16(0);  // data length, not read
    put16(0);
    // The offset is stored as given, even when odd, while the padding below uses the rounded
    // value; that difference is what the odd-offset test relies on.
    put16(substitute_offset);
    put16(substitute_bytes);
    put16(print_offset);
    put16(print_bytes);
    // These four bytes move the path buffer from byte 16 to byte 20. Name offsets count from the
    // path buffer, so they stay the same for both tags.
    if (tag == reparse_tag_symlink) put32(1);  // flags: relative
    // Nonzero filler makes a name read from too early a position differ visibly from the expected
    // one.
    bytes.resize(bytes.size() + (substitute_offset & ~1u), 0xEE);
    for (wchar_t c : substitute) put16(static_cast<std::uint32_t>(c));
    for (wchar_t c : print) put16(static_cast<std::uint32_t>(c));
    return bytes;
}

TEST(ReparseData, ReadsTheSubstituteNameOfAMountPoint) {
    // The print name differs from the substitute name, so returning the wrong one fails the test.
    const auto bytes = reparse_buffer(reparse_tag_mount_point, L"\\??\\D:\\target", L"D:\\target");
    const auto data = parse_reparse_data(bytes);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->tag, reparse_tag_mount_point);
    EXPECT_EQ(data->substitute_name, L"\\??\\D:\\target");
}

TEST(ReparseData, ReadsTheSubstituteNameOfASymbolicLinkAfterItsFlags) {
    const auto bytes = reparse_buffer(reparse_tag_symlink, L"dir\\x", L"dir\\x");
    const auto data = parse_reparse_data(bytes);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->tag, reparse_tag_symlink);
    EXPECT_EQ(data->substitute_name, L"dir\\x");
}

TEST(ReparseData, RoundsAnOddOffsetDownAndKeepsUnitsAboveAscii) {
    // Offset 5 is read as 4: the name starts two units into the path buffer.
    const std::wstring name = {L'\\', L'?', L'?', L'\\', L'C', L':', L'\\', 0x00E9, 0x4E2D};
    // The empty print name leaves the 18 bytes of the substitute name at the very end of the
    // buffer.
    const auto bytes = reparse_buffer(reparse_tag_mount_point, name, L"", 5);
    const auto data = parse_reparse_data(bytes);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->substitute_name, name);
}

TEST(ReparseData, OtherTagsCarryNoName) {
    // A name is laid out in the buffer, yet the parse succeeds with the tag alone: an unknown tag
    // is not an error at this stage.
    const auto bytes = reparse_buffer(0x80000017 /* a WOF-compressed file */, L"x", L"x");
    const auto data = parse_reparse_data(bytes);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->tag, 0x80000017u);
    EXPECT_TRUE(data->substitute_name.empty());
}

TEST(ReparseData, NameOutsideTheReturnedBytesIsRefused) {
    // With no print name, the last two bytes belong to the substitute name. The buffer is 16 + 26
    // = 42 bytes, so cutting it to 40 leaves a stated length that runs past the end.
    auto bytes = reparse_buffer(reparse_tag_mount_point, L"\\??\\D:\\target", L"");
    bytes.resize(bytes.size() - 2);
    EXPECT_FALSE(parse_reparse_data(bytes));
    // Twelve bytes end inside the 16-byte header, before the print name fields.
    EXPECT_FALSE(parse_reparse_data(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 12)));
    EXPECT_FALSE(parse_reparse_data(std::vector<unsigned char>{}));
}

// From the bytes read_symlink gets to the target path it returns.
struct target_case {
    const char* label;
    std::uint32_t tag;
    std::wstring substitute;
    // Empty when no target text is produced; otherwise compared after parsing, so separators and
    // root are checked as fields.
    std::optional<path> expected;
    std::wstring diagnostics;
};

class ReparseTarget : public ::testing::TestWithParam<target_case> {};

TEST_P(ReparseTarget, FromReparseDataToPath) {
    const target_case& c = GetParam();
    const auto bytes = reparse_buffer(c.tag, c.substitute, L"print name is never used");
    std::wstring diagnostics;
    const auto text = reparse_target_text(bytes, &diagnostics);
    // Stops the test on a mismatch, so that both optionals are known to hold a value before they
    // are dereferenced below.
    ASSERT_EQ(text.has_value(), c.expected.has_value());
    if (text) {
        EXPECT_EQ(parse_wide(*text), *c.expected);
    }
    EXPECT_EQ(diagnostics, c.diagnostics);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ReparseTarget,
    ::testing::Values(target_case{"junction_to_drive", reparse_tag_mount_point, L"\\??\\D:\\target",
                                  path{"D", {"target"}}, L"Mount point?: \\??\\D:\\target\n"},
                      target_case{"link_to_unc", reparse_tag_symlink, L"\\??\\UNC\\srv\\share\\x",
                                  path{"\\\\", {"srv", "share", "x"}}, L"Symlink?: \\??\\UNC\\srv\\share\\x\n"},
                      target_case{"relative_link", reparse_tag_symlink, L"dir\\x", path{"", {"dir", "x"}},
                                  L"Symlink?: dir\\x\n"},
                      target_case{"volume_mount_point", reparse_tag_mount_point, L"\\??\\Volume{0}\\", std::nullopt,
                                  L"Mount point?: \\??\\Volume{0}\\\n"},
                      target_case{"absolute_nt_link", reparse_tag_symlink, L"\\Device\\X", std::nullopt,
                                  L"Symlink?: \\Device\\X\nWe do not understand this absolute NT path : \\Device\\X\n"},
                      target_case{"other_tag", 0x80000017, L"x", std::nullopt, L""}),
    [](const ::testing::TestParamInfo<target_case>& param_info) { return std::string(param_info.param.label); });

}  // namespace
}  // namespace velmora::filesystem
