#include "windows_argv_model.h"

namespace velmora::fuzz {
namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// CommandLineToArgvW's count over a run of quotes from line[i], starting at `count` (0 outside a
// quoted part, 1 inside, 2 for a quote just closing one): every third quote is a literal quote
// and resets the count. Returns whether a quoted part is open after the run.
bool quote_run(std::wstring_view line, std::size_t& i, std::wstring& argument, std::size_t count) {
    while (i < line.size() && line[i] == L'"') {
        ++i;
        if (++count == 3) {
            argument.push_back(L'"');
            count = 0;
        }
    }
    return count == 1;
}

}  // namespace

std::vector<std::wstring> split_command_line(std::wstring_view line, ArgvRules rules) {
    std::vector<std::wstring> argv;
    std::size_t i = 0;
    std::wstring program;
    if (i < line.size() && line[i] == L'"') {
        ++i;
        while (i < line.size() && line[i] != L'"') program.push_back(line[i++]);
        if (i < line.size()) ++i;  // the closing quote
    } else {
        while (i < line.size() && !is_blank(line[i])) program.push_back(line[i++]);
    }
    argv.push_back(std::move(program));

    while (true) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i == line.size()) break;
        std::wstring argument;
        bool quoted = false;
        while (i < line.size()) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == L'\\') {
                ++backslashes;
                ++i;
            }
            if (i == line.size() || line[i] != L'"') {
                argument.append(backslashes, L'\\');
                if (i == line.size() || (!quoted && is_blank(line[i]))) break;
                argument.push_back(line[i++]);
                continue;
            }
            argument.append(backslashes / 2, L'\\');
            if (backslashes % 2 == 1) {
                argument.push_back(L'"');
                ++i;
                if (rules == ArgvRules::shell32) {
                    // An escaped quote still starts a run: in a quoted part a further quote
                    // counts as the second of the run and closes it.
                    quoted = quote_run(line, i, argument, quoted ? 1 : 0);
                }
                continue;
            }
            ++i;  // an unescaped quote
            if (rules == ArgvRules::crt) {
                if (quoted && i < line.size() && line[i] == L'"') {
                    argument.push_back(L'"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                continue;
            }
            quoted = quote_run(line, i, argument, quoted ? 2 : 1);
        }
        argv.push_back(std::move(argument));
    }
    return argv;
}

}  // namespace velmora::fuzz
