// Stand-in launcher for the Windows tests: writes the arguments it received, as parsed by
// CommandLineToArgvW and by the C runtime (wmain's argv), to "<its own path>.args", UTF-16:
//   <count>\n <argument>\0 ... (CommandLineToArgvW, program name included)
//   <count>\n <argument>\0 ... (the runtime's argv, program name included)
// The file appears in one step (written beside, then renamed). Each such start also adds a line
// to "<its own path>.runs".
//
// Started with the single argument --hold-launcher-mutex it plays the running launcher instead:
// it holds the mutex "VelmoraLauncher", creates "<its own path>.holding" and waits until
// "<its own path>.release" exists (at most a minute).
// Started with --hold-file FILE MILLISECONDS it plays a virus scanner: it opens FILE without
// delete sharing, creates "<its own path>.holding" and closes FILE after that long. With
// --hold-file-shared it opens FILE sharing everything: the file may then be renamed, linked and
// written, but its name not replaced.

#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

void add_list(std::wstring& out, int count, wchar_t** list) {
    out += std::to_wstring(count) + L"\n";
    for (int i = 0; i < count; ++i) {
        out += list[i];
        out.push_back(L'\0');
    }
}

}  // namespace

// Long enough for any path the system takes (the updater's tests start it from long paths).
std::wstring own_path() {
    std::wstring self(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    self.resize(length);
    return self;
}

int hold_launcher_mutex() {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "VelmoraLauncher");
    if (mutex == nullptr) return 4;
    const std::wstring holding = own_path() + L".holding";
    const std::wstring release = own_path() + L".release";
    CloseHandle(CreateFileW(holding.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    for (int i = 0; i < 1200 && GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
    CloseHandle(mutex);
    return 0;
}

int hold_file(const wchar_t* file, DWORD milliseconds, DWORD sharing) {
    HANDLE held = CreateFileW(file, GENERIC_READ, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 5;
    const std::wstring holding = own_path() + L".holding";
    CloseHandle(CreateFileW(holding.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    Sleep(milliseconds);
    CloseHandle(held);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && std::wstring(argv[1]) == L"--hold-launcher-mutex") return hold_launcher_mutex();
    if (argc == 4 && std::wstring(argv[1]) == L"--hold-file") {
        return hold_file(argv[2], static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)), FILE_SHARE_READ);
    }
    if (argc == 4 && std::wstring(argv[1]) == L"--hold-file-shared") {
        return hold_file(argv[2], static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)),
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    }
    std::wstring text;
    int count = 0;
    wchar_t** parsed = CommandLineToArgvW(GetCommandLineW(), &count);
    add_list(text, parsed ? count : 0, parsed);
    LocalFree(parsed);
    add_list(text, argc, argv);

    const std::wstring target = own_path() + L".args";
    const std::wstring temporary = target + L".tmp";
    HANDLE file =
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(file);
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 3;
    HANDLE runs = CreateFileW((own_path() + L".runs").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (runs == INVALID_HANDLE_VALUE) return 6;
    WriteFile(runs, "\n", 1, &written, nullptr);
    CloseHandle(runs);
    return 0;
}
