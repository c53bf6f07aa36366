#include "ProgramMemory.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

namespace velmora::testing {
namespace {

std::wstring wide(const std::string& utf8) { return std::filesystem::u8path(utf8).wstring(); }

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) {
            ::CloseHandle(h);
        }
    }
};

}  // namespace

MeasuredRun run_measured(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input_file, const std::string& error_file,
                         const std::function<void(std::string_view)>& consume) {
    MeasuredRun run;
    std::wstring own(MAX_PATH, L'\0');
    own.resize(::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    const std::filesystem::path path = std::filesystem::path(own).parent_path() / std::filesystem::u8path(program);
    // Arguments in double quotes; the tests pass none that hold one.
    std::wstring command = L"\"" + path.wstring() + L"\"";
    for (const std::string& argument : arguments) {
        command += L" \"" + wide(argument) + L"\"";
    }

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle input;
    input.h =
        ::CreateFileW(input_file.empty() ? L"NUL" : wide(input_file).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    Handle error;
    error.h = ::CreateFileW(wide(error_file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    Handle read_end;
    Handle write_end;
    if (input.h == INVALID_HANDLE_VALUE || error.h == INVALID_HANDLE_VALUE ||
        !::CreatePipe(&read_end.h, &write_end.h, &inherit, 1 << 16) ||
        !::SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0)) {
        return run;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.h;
    startup.hStdOutput = write_end.h;
    startup.hStdError = error.h;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(path.wstring().c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &process)) {
        return run;
    }
    Handle child;
    child.h = process.hProcess;
    ::CloseHandle(process.hThread);
    ::CloseHandle(write_end.h);
    write_end.h = INVALID_HANDLE_VALUE;

    // The peak working set is asked for while the child runs: afterwards it may be gone.
    std::atomic<bool> ended{false};
    std::atomic<long> peak{-1};
    std::thread watcher([&] {
        do {
            PROCESS_MEMORY_COUNTERS counters{};
            counters.cb = sizeof counters;
            if (::GetProcessMemoryInfo(child.h, &counters, sizeof counters)) {
                peak = std::max(peak.load(), static_cast<long>(counters.PeakWorkingSetSize / 1024));
            }
        } while (!ended && ::WaitForSingleObject(child.h, 5) == WAIT_TIMEOUT);
    });
    std::vector<char> buffer(1 << 16);
    DWORD got = 0;
    while (::ReadFile(read_end.h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
        consume(std::string_view(buffer.data(), got));
    }
    ::WaitForSingleObject(child.h, INFINITE);
    ended = true;
    watcher.join();
    DWORD code = 0;
    if (::GetExitCodeProcess(child.h, &code)) {
        run.exit_code = static_cast<int>(code);
    }
    run.peak_memory_kib = peak;
    return run;
}

}  // namespace velmora::testing
