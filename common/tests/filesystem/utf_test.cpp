// The text conversions side by side: the same input through the validating, the lenient and
// the replacing form.

#include "velmora/filesystem/utf.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <utf8.h>

namespace {

using namespace velmora::filesystem;

// Each number becomes one wchar_t, so the tables can hold unpaired surrogates, which a universal
// character name in a literal may not denote.
std::wstring units(std::initializer_list<unsigned> list) {
    std::wstring out;
    for (unsigned unit : list) out.push_back(static_cast<wchar_t>(unit));
    return out;
}

TEST(Utf, WideToUtf8InEveryForm) {
    struct Row {
        const char* name;
        std::wstring wide;
        std::optional<std::string> validating;  // nullopt: throws
        std::string lenient;
        std::string replacing;
    };
    // The pair row works out as 0x10000 + (0x3d << 10) + 0x200 = U+1F600, four bytes. A lone
    // 0xd83d has no partner: the lenient form encodes it by itself as ed a0 bd, the replacing form
    // writes U+FFFD, ef bf bd. The literals before "b" are split because b is a hex digit and
    // would extend the escape.
    const Row rows[] = {
        {"ascii", L"C:\\x", "C:\\x", "C:\\x", "C:\\x"},
        {"two and three bytes", units({0xe9, 0x4e2d}), "\xc3\xa9\xe4\xb8\xad", "\xc3\xa9\xe4\xb8\xad",
         "\xc3\xa9\xe4\xb8\xad"},
        {"pair", units({0xd83d, 0xde00}), "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"lone lead at the end", units({'a', 0xd83d}), std::nullopt, "a\xed\xa0\xbd", "a\xef\xbf\xbd"},
        {"lone trail", units({0xdd1e, 'b'}), std::nullopt,
         "\xed\xb4\x9e"
         "b",
         "\xef\xbf\xbd"
         "b"},
        {"empty", L"", "", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.validating) {
            EXPECT_EQ(wide_to_utf8(row.wide), *row.validating);
        } else {
            // utf8::exception is the base of the library's exception types, so the check does not
            // depend on which kind of ill-formed input was reported.
            EXPECT_THROW(wide_to_utf8(row.wide), utf8::exception);
        }
        EXPECT_EQ(wide_to_utf8_lenient(row.wide), row.lenient);
        EXPECT_EQ(wide_to_utf8_replacing(row.wide), row.replacing);
    }
}

TEST(Utf, Utf8ToWideInEveryForm) {
    struct Row {
        const char* name;
        std::string utf8;
        std::optional<std::wstring> validating;  // nullopt: throws
        std::wstring lenient;
    };
    // The cut-off row ends in two of the three bytes of U+4E2D. The lenient form gives one U+FFFD
    // for each leftover byte, not one for the whole sequence.
    const Row rows[] = {
        {"ascii", "C:\\x", L"C:\\x", L"C:\\x"},
        {"four and two bytes", "\xf0\x9f\x98\x80\xc3\xa9", units({0xd83d, 0xde00, 0xe9}),
         units({0xd83d, 0xde00, 0xe9})},
        {"cut off at the end", "a\xe4\xb8", std::nullopt, units({'a', 0xfffd, 0xfffd})},
        {"empty", "", L"", L""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.validating) {
            EXPECT_EQ(utf8_to_wide(row.utf8), *row.validating);
        } else {
            EXPECT_THROW(utf8_to_wide(row.utf8), utf8::exception);
        }
        EXPECT_EQ(utf8_to_wide_lenient(row.utf8), row.lenient);
    }
}

}  // namespace
