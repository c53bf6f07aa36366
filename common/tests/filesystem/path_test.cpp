#include "velmora/filesystem/path.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <utf8.h>

namespace {

using velmora::filesystem::join;
using velmora::filesystem::parse_generic;
using velmora::filesystem::parse_native;
using velmora::filesystem::parse_posix;
using velmora::filesystem::parse_wide;
using velmora::filesystem::path;

using Names = std::vector<std::string>;

struct ParseCase {
    const char* text;
    std::string root;
    Names components;
    const char* native;   // native_string of the result
    const char* generic;  // generic_string of the result
};

TEST(Path, ParseNativeAndPrint) {
    // Printing is not the inverse of the input text. D:relative comes back as D:\relative, \temp
    // loses its leading backslash and has no root, and the empty path prints as a dot natively but
    // as nothing in generic form.
    const ParseCase cases[] = {
        {"D:\\Users\\x\\", "D", {"Users", "x"}, "D:\\Users\\x", "/D/Users/x"},
        {"D:", "D", {}, "D:", "/D"},
        {"\\\\server\\share\\dir",
         "\\\\",
         {"server", "share", "dir"},
         "\\\\server\\share\\dir",
         "/\\\\/server/share/dir"},
        {"\\temp", "", {"temp"}, "temp", "temp"},
        {"D:relative", "D", {"relative"}, "D:\\relative", "/D/relative"},
        {"a/./b//c", "", {"a", "b", "c"}, "a\\b\\c", "a/b/c"},
        {"C:/mixed\\seps/", "C", {"mixed", "seps"}, "C:\\mixed\\seps", "/C/mixed/seps"},
        {".brickwold\\..x\\..", "", {".brickwold", "..x", ".."}, ".brickwold\\..x\\..", ".brickwold/..x/.."},
        {"", "", {}, ".", ""},
        {"\\\\", "\\\\", {}, "\\\\", "/\\\\"},
    };
    for (const auto& c : cases) {
        // Adds the row's input to a failure message, as the line number is the same for all rows.
        SCOPED_TRACE(c.text);
        const path p = parse_native(c.text);
        EXPECT_EQ(p.root, c.root);
        EXPECT_EQ(p.components, c.components);
        EXPECT_EQ(p.native_string(), c.native);
        EXPECT_EQ(p.generic_string(), c.generic);
    }
}

TEST(Path, ParseGenericAndPosix) {
    struct Case {
        const char* text;
        bool generic;
        std::string root;
        Names components;
    };
    // In generic text the first name after the slash becomes the root, so /D/Users/x has root D,
    // while POSIX text keeps / as root. An empty first name, as in //a/b, also gives root /.
    // Backslash is an ordinary character in both forms.
    const Case cases[] = {
        {"/D/Users/x", true, "D", {"Users", "x"}}, {"/", true, "/", {}},
        {"//a/b", true, "/", {"a", "b"}},          {"/D", true, "D", {}},
        {"a\\b/c", true, "", {"a\\b", "c"}},       {"/usr//lib/./x", false, "/", {"usr", "lib", "x"}},
        {"rel/x/", false, "", {"rel", "x"}},       {"b\\c", false, "", {"b\\c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const path p = c.generic ? parse_generic(c.text) : parse_posix(c.text);
        EXPECT_EQ(p.root, c.root);
        EXPECT_EQ(p.components, c.components);
    }
    EXPECT_EQ(parse_posix("/usr/lib").posix_string(), "/usr/lib");
    EXPECT_EQ(parse_posix("a/b").posix_string(), "a/b");
    EXPECT_EQ(path{}.posix_string(), ".");
}

TEST(Path, TextRoundTrips) {
    for (const char* text : {"D:\\a\\b", "\\\\srv\\share", "rel\\x", "E:"}) {
        const path p = parse_native(text);
        EXPECT_EQ(parse_native(p.native_string()), p) << text;
        EXPECT_EQ(parse_generic(p.generic_string()), p) << text;
    }
}

TEST(Path, LexicallyNormalParentAndJoin) {
    EXPECT_EQ(parse_native("a/b/../../c").lexically_normal(), parse_native("c"));
    EXPECT_EQ(parse_native("../a").lexically_normal().native_string(), "..\\a");
    // The first .. cancels a; the second has nothing left to cancel and stays because there is no
    // root. Under a root, as in the next check, it is dropped.
    EXPECT_EQ(parse_native("a/../../b").lexically_normal().native_string(), "..\\b");
    EXPECT_EQ(parse_native("D:\\..\\a").lexically_normal().native_string(), "D:\\a");
    // Built directly because parsing already removes single dots.
    EXPECT_EQ((path{"", {"a", ".", "b"}}).lexically_normal().native_string(), "a\\b");

    EXPECT_EQ(parse_native("D:\\a\\b").parent_path().native_string(), "D:\\a");
    EXPECT_EQ(parse_native("D:").parent_path(), path{});
    EXPECT_EQ(path{}.parent_path(), path{});

    EXPECT_EQ(join(parse_native("D:\\a"), "b\\c").native_string(), "D:\\a\\b\\c");
    // Joined text is appended as one component, b\c, although the printed result looks like three.
    // Parsing that printed text again would give a different path.
    EXPECT_EQ(join(parse_native("D:\\a"), "b\\c").components.size(), 2u);
    // A right-hand side with its own root replaces the left side entirely.
    EXPECT_EQ(join(parse_native("D:\\a"), parse_native("E:\\z")), parse_native("E:\\z"));
    EXPECT_EQ(join(parse_native("D:\\a"), "/abs"), parse_posix("/abs"));
    EXPECT_EQ(join(parse_native("D:\\a"), ".brickwold").native_string(), "D:\\a\\.brickwold");
}

TEST(Path, WideConversions) {
    // "D:\Zoë\𝄞" with a non-BMP character (a surrogate pair in UTF-16).
    const std::wstring wide{L'D', L':', L'\\', L'Z', L'o', wchar_t(0x00EB), L'\\', wchar_t(0xD834), wchar_t(0xDD1E)};
    const path p = parse_wide(wide);
    EXPECT_EQ(p.root, "D");
    // The pair D834 DD1E must combine into U+1D11E, four UTF-8 bytes, rather than two separately
    // encoded surrogates.
    EXPECT_EQ(p.components, (Names{"Zo\xC3\xAB", "\xF0\x9D\x84\x9E"}));
    EXPECT_EQ(p.native_wide(), wide);
}

TEST(Path, MalformedTextThrows) {
    // A path accepts arbitrary bytes when built; the error appears on conversion. C3 opens a
    // two-byte sequence that ( cannot continue, whereas E2 82 below ends one byte short and raises
    // a different exception.
    const path bad_utf8{"", {"\xC3(", "x"}};
    EXPECT_THROW(bad_utf8.native_wide(), utf8::invalid_utf8);
    const path truncated{"", {"\xE2\x82"}};
    EXPECT_THROW(truncated.native_wide(), utf8::not_enough_room);
    const std::wstring lone_lead{L'a', wchar_t(0xD834)};
    EXPECT_THROW(parse_wide(lone_lead), utf8::invalid_utf16);
    const std::wstring lone_trail{wchar_t(0xDD1E), L'b'};
    EXPECT_THROW(parse_wide(lone_trail), utf8::invalid_utf16);
}

}  // namespace
