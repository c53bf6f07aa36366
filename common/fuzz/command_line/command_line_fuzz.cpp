// build_command_line on arbitrary argument lists: the input is UTF-16 code units (little-endian
// pairs), split at zero units into the program path and its arguments. A path holds no quote and
// no control character (Windows refuses them in names); an empty one becomes a fixed path. Both
// models of Windows argument splitting must give back the path ("/" as "\") and every argument.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "fuzz_check.h"
#include "windows_argv_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::wstring> fields(1);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const wchar_t unit = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) {
            fields.emplace_back();
        } else {
            fields.back().push_back(unit);
        }
    }
    std::wstring program;
    for (const wchar_t c : fields[0]) {
        if (c >= 0x20 && c != L'"') {
            program.push_back(c);
        }
    }
    if (program.empty()) {
        program = L"C:\\Games\\launcher.exe";
    }
    const std::vector<std::wstring> arguments(fields.begin() + 1, fields.end());
    const std::wstring line = velmora::updater::build_command_line(program, arguments);

    std::vector<std::wstring> expected{program};
    for (wchar_t& c : expected[0]) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    VELMORA_FUZZ_CHECK(velmora::fuzz::split_command_line(line, velmora::fuzz::ArgvRules::shell32) == expected,
                       "CommandLineToArgvW would not give back the argument list");
    VELMORA_FUZZ_CHECK(velmora::fuzz::split_command_line(line, velmora::fuzz::ArgvRules::crt) == expected,
                       "the C runtime would not give back the argument list");
    return 0;
}
