// The launcher's command line (build_command_line) read back by the models of Windows argument
// splitting: hand-made lines pin the models, generated argument lists must come back whole,
// and under Windows (Wine) the system's own CommandLineToArgvW agrees on a fixed sample.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/command_line.h"
#include "windows_argv_model.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace velmora::fuzz {
namespace {

using Argv = std::vector<std::wstring>;

// These rows fix the models by hand, apart from build_command_line, so an error shared by the
// builder and a model can't hide in the round trips below.
TEST(WindowsArgvModel, SplitsHandMadeLines) {
    const struct {
        const wchar_t* line;
        // The expected lists stand apart because the rules differ on a doubled quote inside a
        // quoted part. For `p "a""b c"`, shell32 adds a literal quote and closes the part, so the
        // blank splits off `c`; crt adds the quote and stays inside, giving `a"b c`.
        Argv shell32;
        Argv crt;
    } cases[] = {
        {L"p a b", {L"p", L"a", L"b"}, {L"p", L"a", L"b"}},
        {L"\"C:\\a b\\p.exe\"x y", {L"C:\\a b\\p.exe", L"x", L"y"}, {L"C:\\a b\\p.exe", L"x", L"y"}},
        {L"p\\\"q r", {L"p\\\"q", L"r"}, {L"p\\\"q", L"r"}},  // the program name takes no escapes
        {L"p  \t a\\\\b", {L"p", L"a\\\\b"}, {L"p", L"a\\\\b"}},
        {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}, {L"p", L"a\\\"b"}},
        {L"p \"a b\\\\\" c", {L"p", L"a b\\", L"c"}, {L"p", L"a b\\", L"c"}},
        {L"p \"\" \"\"", {L"p", L"", L""}, {L"p", L"", L""}},
        {L"p \"a\"\"b c\"", {L"p", L"a\"b", L"c"}, {L"p", L"a\"b c"}},
        {L"p \"\"\"a\"\"\"", {L"p", L"\"a\""}, {L"p", L"\"a\""}},
        {L"p a\"b c\"d", {L"p", L"ab cd"}, {L"p", L"ab cd"}},
        {L"p a ", {L"p", L"a"}, {L"p", L"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.line)));
        EXPECT_EQ(split_command_line(c.line, ArgvRules::shell32), c.shell32);
        EXPECT_EQ(split_command_line(c.line, ArgvRules::crt), c.crt);
    }
}

// The fixed sample: what the launcher passes on (paths with blanks, flags) and every character
// the quoting has a rule for.
const Argv sample_arguments[] = {
    {},
    {L""},
    {L"C:\\Program Files\\Velmora\\launcher.exe", L"--workDir", L"C:\\Users\\Ada Lovelace\\AppData\\Roaming"},
    {L"a\"b", L"\"", L"\"\"", L"\"\"\"", L"\\\"", L"x\\\"\"y"},
    {L"trailing\\", L"trailing blank\\", L"two\\\\", L"blank \\\\", L"\\\\server\\share\\"},
    {L"tab\there", L"line\nfeed", L"vertical\vtab", L" ", L"\t"},
    {L"caf\u00e9", L"\u65e5\u672c \u8a9e", L"\xd83d\xde00", L"\"\u00e9 \\\""},
    {L"--simulate_ROLLED_BACK", L"-x", L"a\\\\\"b c\"\\", L"\\\\\\\\\""},
};
// The second path needs its slashes turned round. The third ends in a backslash, which must come
// back single, since escapes don't apply to the program name.
const wchar_t* const sample_programs[] = {L"C:\\Games\\launcher.exe", L"C:/Program Files/Velmora/launcher.exe",
                                          L"D:\\dir\\"};

// Only the program's slashes change, in a copy taken by value; a "/" in an argument must come back
// as it was.
Argv expected_for(std::wstring program, const Argv& arguments) {
    for (wchar_t& c : program) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    Argv argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// Calls check(line, expected argv) for every program and argument list of the sample.
template <typename Check>
void over_the_sample(Check check) {
    // Three programs times eight lists make 24 lines.
    for (const wchar_t* program : sample_programs) {
        for (const Argv& arguments : sample_arguments) {
            const std::wstring line = updater::build_command_line(program, arguments);
            // The trace lives until the end of this pass, so a failure inside `check` also shows
            // the line that caused it.
            SCOPED_TRACE(::testing::PrintToString(line));
            check(line, expected_for(program, arguments));
        }
    }
}

TEST(BuildCommandLine, SampleComesBackThroughBothModels) {
    over_the_sample([](const std::wstring& line, const Argv& expected) {
        EXPECT_EQ(split_command_line(line, ArgvRules::shell32), expected);
        EXPECT_EQ(split_command_line(line, ArgvRules::crt), expected);
    });
}

// Argument lists drawn from the characters the rules treat apart (blanks, quotes, backslashes,
// other control characters, surrogate halves) and a few plain ones, short runs favoured.
TEST(BuildCommandLine, GeneratedListsComeBackThroughBothModels) {
    // Quote and backslash stand twice, so each is drawn 2 times in 19 and runs of them are common.
    // There is no zero unit, because it would end a command line.
    const wchar_t alphabet[] = {L'a',  L'Z',   L' ',    L'\t',     L'"',      L'\\',     L'\\', L'"', L'\n', L'\v',
                                L'\r', L'\x1', L'\x7f', L'\u00e9', L'\xd800', L'\xdc00', L'/',  L'-', L':'};
    // The fixed seed makes a failure repeatable with the same standard library; the distributions
    // may map the numbers differently in another.
    std::mt19937 random(20201221);
    // Both bounds are inclusive, hence the -1.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
    // Zero is in both ranges, so empty lists and empty arguments occur too.
    std::uniform_int_distribution<int> count(0, 6);
    std::uniform_int_distribution<int> length(0, 9);
    const wchar_t* const programs[] = {L"C:\\Games\\launcher.exe", L"C:\\Program Files\\launcher.exe", L"launcher"};
    for (int round = 0; round < 20000; ++round) {
        Argv arguments(static_cast<std::size_t>(count(random)));
        for (std::wstring& argument : arguments) {
            // The length is drawn once, in the initializer; drawing it in the condition would
            // change it at each step.
            for (int i = length(random); i > 0; --i) {
                argument.push_back(alphabet[pick(random)]);
            }
        }
        const wchar_t* program = programs[round % std::size(programs)];
        const std::wstring line = updater::build_command_line(program, arguments);
        const Argv expected = expected_for(program, arguments);
        // ASSERT ends the test at the first bad list instead of reporting up to 20000 rounds.
        ASSERT_EQ(split_command_line(line, ArgvRules::shell32), expected) << ::testing::PrintToString(line);
        ASSERT_EQ(split_command_line(line, ArgvRules::crt), expected) << ::testing::PrintToString(line);
    }
}

#ifdef _WIN32
// On failure the result is empty, which can't equal an expected list, as that holds at least the
// program.
Argv system_split(const std::wstring& line) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    Argv result;
    if (argv == nullptr) {
        ADD_FAILURE() << "CommandLineToArgvW failed: " << GetLastError();
        return result;
    }
    for (int i = 0; i < count; ++i) {
        result.emplace_back(argv[i]);
    }
    // One call frees the pointers and the strings together, so the copies above must come first.
    LocalFree(argv);
    return result;
}

// This compares the system with the expected list directly, so it holds without relying on either
// model.
TEST(BuildCommandLine, SystemSplitterAgreesOnTheSample) {
    over_the_sample([](const std::wstring& line, const Argv& expected) { EXPECT_EQ(system_split(line), expected); });
}

TEST(WindowsArgvModel, SystemSplitterAgreesWithTheShell32Model) {
    // `p "a\""" b` covers an escaped quote that starts a run: the two quotes after it bring the
    // count from 1 to 3, which adds a quote and closes the part, giving `a""` and `b`. In `p """"
    // x` the fourth quote opens a part again, so the argument is `" x`.
    const wchar_t* const lines[] = {
        L"p \"a\"\"b c\"", L"p \"\"\"a\"\"\"", L"p a\\\\\\\"b", L"p \"a b\\\\\" c",
        L"p a\"b c\"d",    L"p \"a\\\"\"\" b", L"p \"\"\"\" x", L"\"C:\\a b\\p.exe\"x y",
    };
    for (const wchar_t* line : lines) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(line)));
        EXPECT_EQ(system_split(line), split_command_line(line, ArgvRules::shell32));
    }
}
#endif

}  // namespace
}  // namespace velmora::fuzz
