// read_growing_text against a scripted call: the sizes it offers and the text it keeps.

#include "velmora/filesystem/growing_text_win.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct GrowingCase {
    const char* name;
    // What the call answers at each turn: > 0 and below the offered size, that many characters
    // written; at least the offered size, the size it needs; 0, a failure.
    std::vector<DWORD> answers;
    std::vector<DWORD> offered;  // the buffer sizes the helper must offer, in order
    std::size_t length;          // of the text kept; 0: empty (the failure)
};

TEST(GrowingText, OffersEachSizeAskedForAndKeepsTheAnswer) {
    const GrowingCase cases[] = {
        {"fits the first buffer", {12}, {260}, 12},
        {"one character short of the first buffer", {259}, {260}, 259},
        {"exactly the first buffer: the terminator needs one more", {261, 260}, {260, 261}, 260},
        {"longer than the first buffer", {1000, 999}, {260, 1000}, 999},
        {"grows again between two calls", {300, 400, 350}, {260, 300, 400}, 350},
        {"fails at once", {0}, {260}, 0},
        {"fails after growing", {5000, 0}, {260, 5000}, 0},
    };
    for (const auto& c : cases) {
        std::vector<DWORD> offered;
        std::size_t turn = 0;
        const std::wstring text = velmora::filesystem::read_growing_text([&](wchar_t* buffer, DWORD size) {
            offered.push_back(size);
            const DWORD answer = c.answers.at(turn++);
            if (answer != 0 && answer < size) {
                for (DWORD i = 0; i < answer; ++i) buffer[i] = static_cast<wchar_t>(L'a' + i % 26);
                buffer[answer] = L'\0';
            }
            return answer;
        });
        EXPECT_EQ(offered, c.offered) << c.name;
        ASSERT_EQ(text.size(), c.length) << c.name;
        for (std::size_t i = 0; i < text.size(); ++i) {
            ASSERT_EQ(text[i], static_cast<wchar_t>(L'a' + i % 26)) << c.name << " at " << i;
        }
    }
}

TEST(GrowingText, ReadsTheSystemsAnswer) {
    // A real call, checked against its two-step form.
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    ASSERT_NE(needed, 0u);
    std::wstring expected(needed, L'\0');
    expected.resize(GetCurrentDirectoryW(needed, expected.data()));
    EXPECT_EQ(velmora::filesystem::read_growing_text(
                  [](wchar_t* buffer, DWORD size) { return GetCurrentDirectoryW(size, buffer); }),
              expected);
}

}  // namespace
