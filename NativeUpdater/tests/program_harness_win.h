#pragma once

// What the Windows program tests need beyond the portable harness: starting a program with
// creation flags or a command line of their own, and both argument lists the stand-in launcher
// records (CommandLineToArgvW's and the C runtime's).

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::updater::testing {

// The folder of the test program, where the updater and the stand-in launcher are built.
std::filesystem::path own_folder();

// The arguments as the Windows calls take them.
std::vector<std::wstring> wide(const std::vector<std::string>& arguments);

// Starts the program with the arguments quoted for the Windows parsers, or the command line as
// it is; the handle is the caller's to finish.
HANDLE start_program(const std::filesystem::path& program, const std::vector<std::wstring>& arguments, DWORD flags = 0,
                     DWORD* process_id = nullptr);
HANDLE start_line(std::wstring line, DWORD flags = 0, DWORD* process_id = nullptr);
// Waits (at most three minutes) for the process, closes its handle and answers its exit code.
int finish_program(HANDLE process);

// The stand-in launcher's record, UTF-16: "<count>\n" and that many arguments each ended by a
// NUL, once for CommandLineToArgvW and once for the runtime's argv, the program name first.
struct ArgumentLists {
    std::vector<std::wstring> command_line_to_argv;
    std::vector<std::wstring> runtime_argv;
};
// The lists once both are there in full (a bounded wait): under a loaded Wine the file has been
// seen present but still empty, so presence alone is not enough.
ArgumentLists wait_for_lists(const std::filesystem::path& record);

}  // namespace velmora::updater::testing
