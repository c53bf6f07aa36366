#include "driver/command_line.h"

#include <string_view>
#include <utility>

namespace velmora::updater {

Arguments parse_arguments(const std::vector<std::wstring>& argv) {
    static const std::pair<std::wstring_view, UpdateResult> flags[] = {
        {L"--simulate_COMPLETE_SUCCESS", COMPLETE_SUCCESS}, {L"--simulate_LEFTOVER_BACKUP", LEFTOVER_BACKUP},
        {L"--simulate_BACKUP_FAILED", BACKUP_FAILED},       {L"--simulate_ROLLED_BACK", ROLLED_BACK},
        {L"--simulate_COMPLETE_FAILURE", COMPLETE_FAILURE},
    };
    Arguments arguments;
    arguments.current_file = argv.at(1);
    arguments.new_file = argv.at(2);
    arguments.backup_file = arguments.current_file + L".backup";
    for (std::size_t i = 3; i < argv.size(); ++i) {
        bool is_flag = false;
        for (const auto& [flag, result] : flags) {
            if (argv[i] == flag) {
                arguments.simulate = true;
                arguments.expected_result = result;
                is_flag = true;
                break;
            }
        }
        if (!is_flag) arguments.pass_through.push_back(argv[i]);
    }
    return arguments;
}

std::wstring quote_argument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them: then each one is doubled and the
        // quote itself escaped.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        quoted.push_back(c);
        backslashes = 0;
    }
    // The closing quote must not be escaped by trailing backslashes.
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring build_command_line(std::wstring path, const std::vector<std::wstring>& arguments) {
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    // The program name is parsed without escapes (up to the next quote, or the next blank), so
    // it keeps its plain form.
    std::wstring line = path.find(L' ') == std::wstring::npos ? path : L"\"" + path + L"\"";
    for (const std::wstring& argument : arguments) {
        line += L' ';
        line += quote_argument(argument);
    }
    return line;
}

}  // namespace velmora::updater
