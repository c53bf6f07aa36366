/*
 * Builds a cmd.exe command from the running program's own folder, reads the pipe as raw bytes and
 * turns CR LF into LF once the exit code is in.
 */
#include "ProgramRun.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>

namespace velmora::testing {

const char* const discard_errors = "2>NUL";

ProgramRun run_program(const std::string& program, const std::string& arguments) {
    ProgramRun run;
    std::wstring own(MAX_PATH, L'\0');
    // GetModuleFileNameW returns the length written, so this resize cuts the unused zeros off the
    // buffer.
    own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    const std::filesystem::path path = std::filesystem::path(own).parent_path() / std::filesystem::u8path(program);
    // cmd.exe /c drops the outer pair of quotes and keeps the quoted program path.
    const std::wstring command =
        L"\"\"" + path.wstring() + L"\" " + std::filesystem::u8path(arguments).wstring() + L"\"";
    FILE* pipe = _wpopen(command.c_str(), L"rb");
    if (pipe == nullptr) {
        return run;
    }
    run.output = read_all(pipe);
    run.exit_code = _pclose(pipe);
    for (std::size_t at = run.output.find("\r\n"); at != std::string::npos; at = run.output.find("\r\n", at)) {
        // Only the CR goes, and the search resumes at the LF now standing there.
        run.output.erase(at, 1);
    }
    return run;
}

}  // namespace velmora::testing
