#pragma once
// Models of how a Windows program splits its command line into arguments, for checking the
// command lines the updater builds on every platform. Wide text is UTF-16 code units.
//
//   shell32: CommandLineToArgvW. Outside quotes a blank (space or tab) ends an argument.
//            2n backslashes and a quote: n backslashes, and the quote opens or closes a quoted
//            part; 2n+1 backslashes and a quote: n backslashes and a literal quote; backslashes
//            before anything else are literal. After an unescaped quote, further quotes count
//            on: the third of a run (opening quote included) is a literal quote and ends the
//            quoted part; a run that ends on its second closes the quoted part.
//   crt:     the C runtime's startup (ucrt, and msvcrt since 2008): the same, except that two
//            quotes inside a quoted part are a literal quote and the part stays open.
//
// In both, the program name (the first argument) takes no escapes: it runs from an opening
// quote to the next quote, or else up to the first blank.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::fuzz {

enum class ArgvRules { shell32, crt };

std::vector<std::wstring> split_command_line(std::wstring_view line, ArgvRules rules);

}  // namespace velmora::fuzz
