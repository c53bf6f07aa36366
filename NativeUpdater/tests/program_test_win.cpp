// Real runs of NativeUpdater.exe on Windows (under Wine in the test run): the program is started
// as the launcher starts it; the stand-in launcher updater_test_launcher.exe writes back the
// arguments it received. The log is read from the roaming application-data folder.
//
// Under a headless Wine, MessageBoxW returns at once (no window can be made), so the outcomes
// with a message box run here too; the box's text is covered by the scripted-system tests.

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/command_line.h"
#include "driver/updater_system.h"
#include "velmora/build_info/BuildInfo.h"
#include "crafted_programs.h"
#include "path_watcher.h"
#include "program_cases.h"
#include "program_log.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using velmora::updater::to_utf8;
using velmora::updater::to_wide;
using velmora::updater::testing::refused_self_files;
using velmora::updater::testing::SelfFile;
using velmora::updater::testing::simulated_outcomes;
using velmora::updater::testing::contains;
using velmora::updater::testing::PathWatcher;
using velmora::updater::testing::contains_matching;
using velmora::updater::testing::ElfProgram;
using velmora::updater::testing::PeImage;

fs::path own_folder() {
    wchar_t self[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    return fs::path(std::wstring(self, length)).parent_path();
}

fs::path log_file() {
    wchar_t folder[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder), S_OK);
    return fs::path(folder) / ("." + velmora::build_info.product_id) / "updateLog.txt";
}

struct ArgumentLists {
    std::vector<std::wstring> command_line_to_argv;
    std::vector<std::wstring> runtime_argv;
};

ArgumentLists parse_lists(const std::string& bytes) {
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
    ArgumentLists lists;
    std::size_t at = 0;
    for (auto* list : {&lists.command_line_to_argv, &lists.runtime_argv}) {
        const std::size_t line_end = text.find(L'\n', at);
        if (line_end == std::wstring::npos) break;
        const int count = std::stoi(text.substr(at, line_end - at));
        at = line_end + 1;
        for (int i = 0; i < count; ++i) {
            const std::size_t end = text.find(L'\0', at);
            list->push_back(text.substr(at, end - at));
            at = end + 1;
        }
    }
    return lists;
}

class UpdaterExe : public velmora::testing::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        fs::create_directories(dir() / "game folder");
        fs::create_directories(dir() / "download");
        current = dir() / "game folder" / "launcher.exe";
        fresh = dir() / "download" / "launcher-new.exe";
        launcher_bytes = read_file(own_folder() / "updater_test_launcher.exe");
        write_file(current, "old launcher");
        write_file(fresh, launcher_bytes);
        std::error_code ec;
        fs::remove(log_file(), ec);
    }

    // Starts a program with the arguments (quoted for the Windows parsers) and waits for it.
    static HANDLE start(const fs::path& program, const std::vector<std::wstring>& arguments, DWORD flags = 0,
                        DWORD* process_id = nullptr) {
        return start_line(velmora::updater::build_command_line(program.wstring(), arguments), flags, process_id);
    }

    // Starts the command line as it is.
    static HANDLE start_line(std::wstring line, DWORD flags = 0, DWORD* process_id = nullptr) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        EXPECT_TRUE(
            CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &process))
            << GetLastError();
        CloseHandle(process.hThread);
        if (process_id) *process_id = process.dwProcessId;
        return process.hProcess;
    }

    static int finish(HANDLE process) {
        EXPECT_EQ(WaitForSingleObject(process, 180000), WAIT_OBJECT_0) << "the updater did not end";
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        CloseHandle(process);
        return static_cast<int>(code);
    }

    static int run(const std::vector<std::wstring>& arguments) {
        return finish(start(own_folder() / "NativeUpdater.exe", arguments));
    }

    // Starts a copy of the stand-in launcher at `holder` that holds the launcher's mutex until
    // "<holder>.release" exists; null when it did not take the mutex.
    HANDLE hold_launcher_mutex(const fs::path& holder) const {
        write_file(holder, launcher_bytes);
        HANDLE holding = start(holder, {L"--hold-launcher-mutex"});
        wait_for(holder.wstring() + L".holding");
        return fs::exists(holder.wstring() + L".holding") ? holding : nullptr;
    }

    std::vector<std::wstring> files(const std::vector<std::wstring>& rest = {}) const {
        std::vector<std::wstring> arguments = {current.wstring(), fresh.wstring()};
        arguments.insert(arguments.end(), rest.begin(), rest.end());
        return arguments;
    }

    static std::vector<std::string> log_bodies() {
        const fs::path log = log_file();
        EXPECT_TRUE(fs::exists(log)) << to_utf8(log.wstring());
        return velmora::updater::testing::log_bodies_of(log);
    }

    // Waits (bounded) for the file a started launcher writes.
    static std::string wait_for(const fs::path& file) {
        for (int i = 0; i < 600 && !fs::exists(file); ++i) Sleep(50);
        return fs::exists(file) ? read_file(file) : std::string();
    }

    // The stand-in launcher's argument lists, once both are there in full: under a loaded Wine
    // the file has been seen present but still empty, so presence alone is not enough.
    static ArgumentLists wait_for_lists(const fs::path& file) {
        ArgumentLists lists;
        for (int i = 0; i < 600; ++i) {
            lists = parse_lists(fs::exists(file) ? read_file(file) : std::string());
            if (!lists.runtime_argv.empty()) break;
            Sleep(50);
        }
        return lists;
    }

    fs::path current, fresh;
    std::string launcher_bytes;
};

std::vector<std::wstring> tricky_arguments() {
    std::vector<std::wstring> wide;
    for (const std::string& argument : velmora::updater::testing::restart_arguments())
        wide.push_back(to_wide(argument));
    return wide;
}

TEST_F(UpdaterExe, ReplacesTheLauncherAndRestartsItWithItsArgumentsInOrder) {
    const std::vector<std::wstring> tricky = tricky_arguments();
    EXPECT_EQ(run(files(tricky)), 0);
    EXPECT_EQ(read_file(current), launcher_bytes);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
    const ArgumentLists lists = wait_for_lists(current.wstring() + L".args");
    ASSERT_EQ(lists.command_line_to_argv.size(), tricky.size() + 1);
    EXPECT_EQ(std::vector<std::wstring>(lists.command_line_to_argv.begin() + 1, lists.command_line_to_argv.end()),
              tricky);
    ASSERT_EQ(lists.runtime_argv.size(), tricky.size() + 1);
    EXPECT_EQ(std::vector<std::wstring>(lists.runtime_argv.begin() + 1, lists.runtime_argv.end()), tricky);
    const auto lines = log_bodies();
    EXPECT_TRUE(contains(lines, "Launcher is definitely closed."));
    EXPECT_EQ(lines.back(), "Update succeeded!");
}

TEST_F(UpdaterExe, ArgumentsSurviveBothWindowsParsers) {
    // clang-format off
    const std::vector<std::vector<std::wstring>> rows = {
        {}, {L""}, {L"", L""}, {L" "}, {L"\t"}, {L"a\"b"}, {L"\\"}, {L"\\\""}, {L"x\\\\"}, {L"a b\\\\"},
        {L"\"\""}, {L"one", L"two three", L"\"four\""}, {L"\x00e9\x4e2d"},
    };
    // clang-format on
    const fs::path launcher = dir() / "game folder" / "echo.exe";
    write_file(launcher, launcher_bytes);
    auto system = velmora::updater::make_native_system();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size());
        std::error_code ec;
        fs::remove(launcher.wstring() + L".args", ec);
        // The updater's own start of the launcher, with the path written in forward slashes.
        std::wstring path = launcher.wstring();
        for (auto& c : path) c = c == L'\\' ? L'/' : c;
        system->launch(path, row);
        const ArgumentLists lists = wait_for_lists(launcher.wstring() + L".args");
        ASSERT_EQ(lists.command_line_to_argv.size(), row.size() + 1);
        EXPECT_EQ(fs::path(lists.command_line_to_argv[0]), launcher);
        EXPECT_EQ(std::vector<std::wstring>(lists.command_line_to_argv.begin() + 1, lists.command_line_to_argv.end()),
                  row);
        ASSERT_EQ(lists.runtime_argv.size(), row.size() + 1);
        EXPECT_EQ(std::vector<std::wstring>(lists.runtime_argv.begin() + 1, lists.runtime_argv.end()), row);
    }
}

TEST_F(UpdaterExe, OverwritesAStaleBackup) {
    write_file(current.wstring() + L".backup", "stale");
    EXPECT_EQ(run(files()), 0);
    EXPECT_EQ(read_file(current), launcher_bytes);
    EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
    for (const auto& line : log_bodies()) EXPECT_EQ(line.find("going for attempt"), std::string::npos) << line;
    wait_for(current.wstring() + L".args");
}

TEST_F(UpdaterExe, SimulatedOutcomesTouchNoFile) {
    const std::string cur = to_utf8(current.wstring());
    for (const auto& row : simulated_outcomes(cur, "a b")) {
        SCOPED_TRACE(row.flag);
        EXPECT_EQ(run(files({to_wide(row.flag), L"a b"})), row.exit_code);
        const auto lines = log_bodies();
        ASSERT_GE(lines.size(), row.log_tail.size());
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(row.log_tail.size()), lines.end()),
                  row.log_tail);
        EXPECT_TRUE(contains(lines, "Simulation successful, result matched the expected result."));
        EXPECT_EQ(read_file(current), "old launcher");
        EXPECT_EQ(read_file(fresh), launcher_bytes);
        EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
        EXPECT_FALSE(fs::exists(current.wstring() + L".args"));
    }
}

TEST_F(UpdaterExe, TooFewArgumentsExitWithMinusOneAndNoLog) {
    EXPECT_EQ(run({}), -1);
    EXPECT_EQ(run({current.wstring()}), -1);
    EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(UpdaterExe, WaitsForARunningLauncherThenGoesOn) {
    // A helper process plays the running launcher: it holds the mutex until told to let go.
    const fs::path holder = dir() / "holder.exe";
    HANDLE holding = hold_launcher_mutex(holder);
    ASSERT_NE(holding, nullptr) << "the helper did not take the mutex";
    const ULONGLONG start_time = GetTickCount64();
    EXPECT_EQ(run(files({L"--simulate_COMPLETE_SUCCESS"})), 0);
    const ULONGLONG elapsed = GetTickCount64() - start_time;
    write_file(holder.wstring() + L".release", "");
    EXPECT_EQ(finish(holding), 0);
    // Five waits of a second (less one timer tick: GetTickCount64 counts in ticks).
    EXPECT_GE(elapsed, 4950u);
    const auto lines = log_bodies();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Launcher isn't closed. :(");
    EXPECT_EQ(lines.back(), "currentFile would be: " + to_utf8(current.wstring()));
}

TEST_F(UpdaterExe, NewFileThatCannotBeInstalledChangesNothing) {
    struct Row {
        const char* name;
        bool folder;
        std::string content;  // of the new file, when not a folder
        std::string problem;
    };
    PeImage arm32;
    arm32.machine = 0x01c4;
    // clang-format off
    const Row rows[] = {
        {"a folder", true, "", "it is not a file (error code 267)"},
        {"empty", false, "", "it is empty (error code 11)"},
        // Files that are no program for Windows: refused before the launcher moves.
        {"cut short", false, launcher_bytes.substr(0, launcher_bytes.size() / 2),
         "it is cut short (section \"\u2026\" ends at byte \u2026, the file has " +
             std::to_string(launcher_bytes.size() / 2) + ") (error code 193)"},
        {"an HTML page", false, "<!DOCTYPE html>\r\n<html><body>502 Bad Gateway</body></html>\r\n",
         "it is not a Windows program (it does not start with \"MZ\") (error code 193)"},
        {"a Linux program", false, ElfProgram().bytes(),
         "it is not a Windows program (it does not start with \"MZ\") (error code 193)"},
        {"a program for another machine", false, arm32.bytes(),
         "it is a program for another machine (machine type 0x01c4; Windows runs i386, amd64 and arm64 programs) "
         "(error code 193)"},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        fs::remove_all(fresh, ec);
        fs::remove(current.wstring() + L".args", ec);
        write_file(current, launcher_bytes);
        if (row.folder) {
            fs::create_directories(fresh / "inside");
        } else {
            write_file(fresh, row.content);
        }
        EXPECT_EQ(run(files({L"-x"})), 0);
        const ArgumentLists lists = wait_for_lists(current.wstring() + L".args");
        EXPECT_EQ(lists.runtime_argv.size(), 3u);
        if (lists.runtime_argv.size() == 3u) {
            EXPECT_EQ(lists.runtime_argv[2], L"--skipUpdate");
        }
        EXPECT_EQ(read_file(current), launcher_bytes);
        EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
        EXPECT_TRUE(fs::exists(fresh));
        if (!row.folder) {
            EXPECT_TRUE(read_file(fresh) == row.content) << "the new file is left as it was";
        }
        const auto lines = log_bodies();
        EXPECT_TRUE(contains_matching(
            lines, "Cannot install " + to_utf8(fresh.wstring()) + ": " + row.problem + ". Nothing was changed."));
        EXPECT_FALSE(contains(lines, "Backing up previous version of the launcher..."));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Update failed!");
    }
}

// A file opened without delete sharing (a virus scanner, say) cannot be moved until it is
// closed: the step that needs it retries (ERROR_SHARING_VIOLATION, announced before the second
// attempt), and a held new file keeps the launcher where it is.
TEST_F(UpdaterExe, HeldFilesAreWaitedFor) {
    struct Row {
        const char* name;
        bool launcher_held;                    // else the new file
        std::vector<std::string> first_lines;  // from the third line on
    };
    // clang-format off
    const Row rows[] = {
        {"launcher held", true,
         {"Checking new version of the launcher...", "Backing up previous version of the launcher...",
          "32, going for attempt 2..."}},
        {"new file held", false, {"Checking new version of the launcher...", "32, going for attempt 2..."}},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(current, "old launcher");
        write_file(fresh, launcher_bytes);
        std::error_code ec;
        fs::remove(current.wstring() + L".args", ec);
        const fs::path held_file = row.launcher_held ? current : fresh;
        HANDLE held = CreateFileW(held_file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        HANDLE updater = start(own_folder() / "NativeUpdater.exe", files());
        Sleep(2500);
        if (!row.launcher_held) {
            EXPECT_EQ(read_file(current), "old launcher") << "the launcher stays while the new file is held";
            EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
        }
        CloseHandle(held);
        EXPECT_EQ(finish(updater), 0);
        EXPECT_EQ(read_file(current), launcher_bytes);
        const auto lines = log_bodies();
        ASSERT_GE(lines.size(), 2 + row.first_lines.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2,
                                           lines.begin() + 2 + static_cast<std::ptrdiff_t>(row.first_lines.size())),
                  row.first_lines);
        EXPECT_TRUE(
            contains(lines, "Previous version has been backed up as " + to_utf8(current.wstring()) + ".backup."));
        EXPECT_EQ(lines.back(), "Update succeeded!");
        wait_for(current.wstring() + L".args");
    }
}

TEST_F(UpdaterExe, InstallsFromAnotherVolumeThroughAPartialFile) {
    // Wine's Z: is the host's root; /dev/shm is another file system than the prefix's.
    const fs::path other = L"Z:\\dev\\shm";
    std::error_code ec;
    if (!fs::is_directory(other, ec)) GTEST_SKIP() << "needs Z:\\dev\\shm (Wine's view of the host's /dev/shm)";
    const fs::path download = other / ("velmora-updater-test-" + std::to_string(GetCurrentProcessId()) + ".exe");
    write_file(download, launcher_bytes);
    write_file(current.wstring() + L".partial", "left by an interrupted run");
    EXPECT_EQ(run({current.wstring(), download.wstring(), L"-y"}), 0);
    EXPECT_EQ(read_file(current), launcher_bytes);
    EXPECT_FALSE(fs::exists(download));
    EXPECT_FALSE(fs::exists(current.wstring() + L".partial"));
    const auto lines = log_bodies();
    EXPECT_TRUE(contains(lines, "Removed " + to_utf8(current.wstring()) +
                                    ".partial, an unfinished copy left by an interrupted update."));
    EXPECT_TRUE(contains(lines, "Copying " + to_utf8(download.wstring()) + " to " + to_utf8(current.wstring()) +
                                    ".partial beside the launcher..."));
    EXPECT_EQ(lines.back(), "Update succeeded!");
    wait_for(current.wstring() + L".args");
    fs::remove(download, ec);
}

TEST_F(UpdaterExe, TwoUpdatersForOneLauncherRunOneAfterTheOther) {
    // The running launcher keeps the first updater waiting until the second one has started.
    const fs::path holder = dir() / "holder.exe";
    HANDLE holding = hold_launcher_mutex(holder);
    ASSERT_NE(holding, nullptr) << "the helper did not take the mutex";
    HANDLE first = start(own_folder() / "NativeUpdater.exe", files({L"-x"}));
    HANDLE second = start(own_folder() / "NativeUpdater.exe", files({L"-x"}));
    Sleep(1500);
    write_file(holder.wstring() + L".release", "");
    EXPECT_EQ(finish(holding), 0);
    EXPECT_EQ(finish(first), 0);
    EXPECT_EQ(finish(second), 0);
    EXPECT_EQ(read_file(current), launcher_bytes);
    EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
    const auto lines = log_bodies();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update succeeded!"), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Nothing to install: " + to_utf8(fresh.wstring()) +
                                " is gone, taken by the updater that ran before this one.");
    wait_for(current.wstring() + L".args");
}

// Under Wine, GenerateConsoleCtrlEvent delivers Ctrl+C to a process group of a console the
// caller shares (Ctrl+Break fails with ERROR_INVALID_HANDLE, and a headless console cannot be
// closed), so Ctrl+C stands for every console event here.
TEST_F(UpdaterExe, CtrlCDuringTheBackupRetriesChangesNothing) {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    SetConsoleCtrlHandler(nullptr, TRUE);  // this test process ignores the event it sends
    HANDLE held = CreateFileW(current.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    DWORD id = 0;
    HANDLE updater = start(own_folder() / "NativeUpdater.exe", files({L"-x"}), CREATE_NEW_PROCESS_GROUP, &id);
    bool retrying = false;
    for (int i = 0; i < 600 && !retrying; ++i) {
        Sleep(50);
        if (fs::exists(log_file())) {
            const auto lines = velmora::updater::testing::log_bodies_of(log_file());
            retrying = contains(lines, "32, going for attempt 2...");
        }
    }
    ASSERT_TRUE(retrying);
    EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, id)) << GetLastError();
    EXPECT_EQ(finish(updater), 2);
    CloseHandle(held);
    EXPECT_EQ(read_file(current), "old launcher");
    EXPECT_EQ(read_file(fresh), launcher_bytes);
    const auto lines = log_bodies();
    EXPECT_TRUE(contains(lines, "Interrupted by Ctrl+C before the launcher was moved aside; nothing was changed."));
    EXPECT_EQ(lines.back(), "Interrupted by Ctrl+C; the launcher is not started.");
    Sleep(300);
    EXPECT_FALSE(fs::exists(current.wstring() + L".args"));
    FreeConsole();
}

TEST_F(UpdaterExe, CtrlCWhileWaitingForTheLauncherChangesNothing) {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    SetConsoleCtrlHandler(nullptr, TRUE);
    const fs::path holder = dir() / "holder.exe";
    HANDLE holding = hold_launcher_mutex(holder);
    ASSERT_NE(holding, nullptr) << "the helper did not take the mutex";
    DWORD id = 0;
    HANDLE updater = start(own_folder() / "NativeUpdater.exe", files({L"-x"}), CREATE_NEW_PROCESS_GROUP, &id);
    // The log is opened once the run watches for console events; then it waits for the launcher.
    for (int i = 0; i < 600 && !fs::exists(log_file()); ++i) Sleep(25);
    ASSERT_TRUE(fs::exists(log_file()));
    EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, id)) << GetLastError();
    EXPECT_EQ(finish(updater), 2);
    write_file(holder.wstring() + L".release", "");
    EXPECT_EQ(finish(holding), 0);
    EXPECT_EQ(read_file(current), "old launcher");
    EXPECT_EQ(read_file(fresh), launcher_bytes);
    const auto lines = log_bodies();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Interrupted by Ctrl+C before the update began; nothing was changed.");
    Sleep(300);
    EXPECT_FALSE(fs::exists(current.wstring() + L".args"));
    FreeConsole();
}

struct WindowSearch {
    DWORD process_id;
    HWND found;
};

BOOL CALLBACK find_session_window(HWND window, LPARAM context) {
    auto& search = *reinterpret_cast<WindowSearch*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t name[64] = {};
    if (owner != search.process_id || !GetClassNameW(window, name, 64) ||
        std::wcscmp(name, velmora::updater::session_window_class) != 0) {
        return TRUE;
    }
    search.found = window;
    return FALSE;
}

// Whether this system makes windows at all (a Wine without a display driver does not: it
// refuses every CreateWindowExW).
bool windows_can_be_made() {
    HWND window = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (!window) return false;
    DestroyWindow(window);
    return true;
}

// The updater's hidden session window, found by its process; null while it has none.
HWND session_window_of(DWORD process_id) {
    WindowSearch search{process_id, nullptr};
    EnumWindows(&find_session_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A console program that loads user32 hears of log-off and shutdown only at a top-level window.
// The session's end reaches the updater while it retries the backup (the launcher held like a
// virus scanner holds it): the end ends the run as a console event does, and WM_ENDSESSION
// returns only once the run has settled; a query alone, or an end that was cancelled, lets the
// update go on.
TEST_F(UpdaterExe, EndOfTheSessionStopsTheRunAndCancelledOneDoesNot) {
    if (!windows_can_be_made()) {
        GTEST_SKIP() << "this system makes no windows (Wine without a display driver), so the updater has no "
                        "session window to receive WM_QUERYENDSESSION/WM_ENDSESSION";
    }
    struct Row {
        const char* name;
        DWORD how;  // lParam of both messages
        bool ends;  // WM_ENDSESSION's wParam
    };
    const Row rows[] = {
        {"log-off", ENDSESSION_LOGOFF, true}, {"shutdown", 0, true}, {"cancelled log-off", ENDSESSION_LOGOFF, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(current, "old launcher");
        write_file(fresh, launcher_bytes);
        std::error_code ec;
        fs::remove(current.wstring() + L".args", ec);
        fs::remove(log_file(), ec);
        HANDLE held = CreateFileW(current.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        DWORD id = 0;
        HANDLE updater = start(own_folder() / "NativeUpdater.exe", files({L"-x"}), 0, &id);
        HWND window = nullptr;
        bool retrying = false;
        for (int i = 0; i < 600 && !(retrying && window); ++i) {
            Sleep(50);
            if (!window) window = session_window_of(id);
            if (fs::exists(log_file())) {
                retrying = contains(velmora::updater::testing::log_bodies_of(log_file()), "32, going for attempt 2...");
            }
        }
        EXPECT_TRUE(retrying);
        EXPECT_NE(window, nullptr) << "the updater has no session window";
        DWORD_PTR agreed = 0;
        const bool queried = window && SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, static_cast<LPARAM>(row.how),
                                                           SMTO_BLOCK, 30000, &agreed);
        EXPECT_TRUE(queried) << GetLastError();
        EXPECT_EQ(agreed, static_cast<DWORD_PTR>(TRUE));
        Sleep(300);
        EXPECT_EQ(WaitForSingleObject(updater, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a query alone ended the run";
        DWORD_PTR ignored = 0;
        const bool ended = queried && SendMessageTimeoutW(window, WM_ENDSESSION, row.ends, static_cast<LPARAM>(row.how),
                                                          SMTO_BLOCK, 60000, &ignored);
        const DWORD send_error = ended ? 0 : GetLastError();
        // Once the run has settled, the updater may end its run and exit before the reply to
        // WM_ENDSESSION reaches this process; then the send fails because the window is gone.
        EXPECT_TRUE(ended || (row.ends && WaitForSingleObject(updater, 30000) == WAIT_OBJECT_0)) << send_error;
        const std::string stopped =
            std::string("Interrupted by ") + row.name + " before the launcher was moved aside; nothing was changed.";
        if (row.ends) {
            // This is where the session would end the process: what the run did is written.
            EXPECT_TRUE(contains(velmora::updater::testing::log_bodies_of(log_file()), stopped));
            EXPECT_EQ(read_file(current), "old launcher");
        }
        CloseHandle(held);
        EXPECT_EQ(finish(updater), row.ends ? 2 : 0);
        const auto lines = log_bodies();
        ASSERT_FALSE(lines.empty());
        if (row.ends) {
            EXPECT_EQ(read_file(current), "old launcher");
            EXPECT_EQ(read_file(fresh), launcher_bytes);
            EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
            EXPECT_EQ(lines.back(), std::string("Interrupted by ") + row.name + "; the launcher is not started.");
            Sleep(300);
            EXPECT_FALSE(fs::exists(current.wstring() + L".args"));
        } else {
            EXPECT_EQ(read_file(current), launcher_bytes);
            EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
            EXPECT_EQ(lines.back(), "Update succeeded!");
            for (const auto& line : lines) EXPECT_EQ(line.find("Interrupted"), std::string::npos) << line;
            const ArgumentLists lists = wait_for_lists(current.wstring() + L".args");
            EXPECT_EQ(lists.runtime_argv, (std::vector<std::wstring>{current.wstring(), L"-x"}));
        }
    }
}

TEST(UpdaterManifest, IsEmbeddedWithItsValues) {
    const fs::path program = own_folder() / "NativeUpdater.exe";
    HMODULE module = LoadLibraryExW(program.wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST, id 1
    ASSERT_NE(resource, nullptr);
    HGLOBAL loaded = LoadResource(module, resource);
    ASSERT_NE(loaded, nullptr);
    const std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, resource));
    FreeLibrary(module);
    for (const char* piece : {"<assemblyIdentity name=\"Velmora.NativeUpdater\" version=\"1.0.0.0\" type=\"win32\" "
                              "processorArchitecture=\"*\"/>",
                              "<description>Native updater for Velmora applications.</description>",
                              "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"}) {
        EXPECT_NE(manifest.find(piece), std::string::npos) << piece << "\nin\n" << manifest;
    }
}

// ---- read-only files, long paths, a restart that cannot happen ----

bool read_only(const fs::path& file) {
    const DWORD attributes = GetFileAttributesW(file.wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

void set_read_only(const fs::path& file, bool on) {
    const DWORD attributes = GetFileAttributesW(file.wstring().c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << to_utf8(file.wstring());
    ASSERT_TRUE(SetFileAttributesW(file.wstring().c_str(),
                                   on ? attributes | FILE_ATTRIBUTE_READONLY : attributes & ~FILE_ATTRIBUTE_READONLY));
}

// The read-only launcher's backup and a read-only stale backup are cleared and removed; the
// installed launcher has the attributes the new file had.
TEST_F(UpdaterExe, ReadOnlyFilesAreReplacedAndRemoved) {
    struct Row {
        const char* name;
        bool launcher, stale_backup, new_file;
    };
    const Row rows[] = {{"read-only launcher and stale backup", true, true, false},
                        {"read-only new file", false, false, true}};
    const fs::path backup = current.wstring() + L".backup";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(current, "old launcher");
        write_file(fresh, launcher_bytes);
        if (row.stale_backup) write_file(backup, "stale");
        set_read_only(current, row.launcher);
        if (row.stale_backup) set_read_only(backup, true);
        set_read_only(fresh, row.new_file);
        std::error_code ec;
        fs::remove(current.wstring() + L".args", ec);

        EXPECT_EQ(run(files({L"-r"})), 0);
        EXPECT_EQ(read_file(current), launcher_bytes);
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_EQ(read_only(current), row.new_file);
        const auto lines = log_bodies();
        for (const auto& line : lines) EXPECT_EQ(line.find("going for attempt"), std::string::npos) << line;
        EXPECT_TRUE(contains(lines, "Removed backup " + to_utf8(backup.wstring()) + " successfully."));
        EXPECT_EQ(lines.back(), "Update succeeded!");
        const ArgumentLists lists = wait_for_lists(current.wstring() + L".args");
        EXPECT_EQ(lists.runtime_argv, (std::vector<std::wstring>{current.wstring(), L"-r"}));
        set_read_only(current, false);
    }
}

// Paths of 260 characters and more: every file step and the restart.
TEST_F(UpdaterExe, LongPathsAreUpdatedAndRestarted) {
    for (const std::size_t length : {300u, 1100u}) {
        SCOPED_TRACE(length);
        std::wstring folder = (dir() / ("long-" + std::to_string(length))).wstring();
        while (folder.size() < length) folder += L"\\" + std::wstring(100, L'd');
        ASSERT_TRUE(fs::create_directories(L"\\\\?\\" + folder));
        const std::wstring launcher = folder + L"\\launcher.exe";
        const std::wstring download = folder + L"\\launcher-new.exe";
        write_file(L"\\\\?\\" + launcher, "old launcher");
        write_file(L"\\\\?\\" + download, launcher_bytes);
        const std::vector<std::wstring> pass = {L"a b", L"--x"};
        EXPECT_EQ(run({launcher, download, pass[0], pass[1]}), 0);
        EXPECT_EQ(read_file(L"\\\\?\\" + launcher), launcher_bytes);
        EXPECT_FALSE(fs::exists(L"\\\\?\\" + launcher + L".backup"));
        EXPECT_FALSE(fs::exists(L"\\\\?\\" + download));
        const ArgumentLists lists = wait_for_lists(L"\\\\?\\" + launcher + L".args");
        EXPECT_EQ(lists.runtime_argv, (std::vector<std::wstring>{launcher, pass[0], pass[1]}));
        EXPECT_EQ(lists.command_line_to_argv, (std::vector<std::wstring>{launcher, pass[0], pass[1]}));
        const auto lines = log_bodies();
        EXPECT_TRUE(contains(lines, "Removed backup " + to_utf8(launcher) + ".backup successfully."));
        EXPECT_EQ(lines.back(), "Update succeeded!");
    }
}

// The new file passes the program check but this system cannot start it (a well-formed arm64
// image on a machine that runs none): it is installed, the restart fails, and the log says so
// with the system's code; the exit code stays that of a successful update.
TEST_F(UpdaterExe, ARestartThatCannotHappenIsLoggedWithItsCode) {
    PeImage arm64;
    arm64.machine = 0xaa64;
    arm64.characteristics = 0x0022;
    write_file(fresh, arm64.bytes());
    EXPECT_EQ(run(files({L"-x"})), 0);
    EXPECT_TRUE(read_file(current) == arm64.bytes());
    const auto lines = log_bodies();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Update succeeded!");
    EXPECT_EQ(lines.back(), "Could not start the launcher " + to_utf8(current.wstring()) + " (error code " +
                                std::to_string(ERROR_BAD_EXE_FORMAT) + ").");
}

// Only a regular file is a log: a folder in updateLog.txt's place gives no log, and the update
// goes on as usual.
TEST_F(UpdaterExe, AFolderInTheLogsPlaceDoesNotStopTheUpdate) {
    ASSERT_TRUE(fs::create_directories(log_file() / "inside"));
    const int code = run(files({L"-f"}));
    const bool still_a_folder = fs::is_directory(log_file() / "inside");
    std::error_code ec;
    fs::remove_all(log_file(), ec);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(still_a_folder);
    EXPECT_TRUE(read_file(current) == launcher_bytes);
    EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
    const ArgumentLists lists = wait_for_lists(current.wstring() + L".args");
    EXPECT_EQ(lists.runtime_argv, (std::vector<std::wstring>{current.wstring(), L"-f"}));
}

// A launcher path that is a symbolic link: the file it leads to is updated, the link stays, and
// the launcher is started again through the link.
TEST_F(UpdaterExe, ASymlinkedLauncherUpdatesTheFileItLeadsTo) {
    const fs::path real = dir() / "game folder" / "versions" / "launcher-1.exe";
    fs::create_directories(real.parent_path());
    write_file(real, launcher_bytes);
    std::error_code ec;
    fs::remove(current, ec);
    // Wine answers CreateSymbolicLinkW with success and makes nothing.
    const bool made = CreateSymbolicLinkW(current.wstring().c_str(), real.wstring().c_str(), 0);
    const DWORD attributes = GetFileAttributesW(current.wstring().c_str());
    if (!made || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        GTEST_SKIP() << "this system makes no file symbolic links (CreateSymbolicLinkW: " << made
                     << ", then no reparse point at the link's path)";
    }
    const std::string updated = launcher_bytes + std::string(512, 'v');  // told apart from the old one
    write_file(fresh, updated);
    EXPECT_EQ(run(files({L"-l"})), 0);
    EXPECT_TRUE(GetFileAttributesW(current.wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) << "the link stays";
    EXPECT_TRUE(read_file(real) == updated);
    EXPECT_FALSE(fs::exists(real.wstring() + L".backup"));
    const auto lines = log_bodies();
    EXPECT_TRUE(contains(lines, "The launcher " + to_utf8(current.wstring()) + " is a link to " +
                                    to_utf8(real.wstring()) + ": that file is updated, and the link stays."));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Update succeeded!");
    const ArgumentLists lists = wait_for_lists(current.wstring() + L".args");
    EXPECT_EQ(lists.runtime_argv, (std::vector<std::wstring>{current.wstring(), L"-l"}));
}

// The updater's own command line may spell an argument more briefly than the restart's quoting
// does: a double quote is \" on the way in (2 characters) and "\"" on the way out (4). With
// enough of them the restart line is longer than the system takes (32,767 characters with the
// terminator), and the system would start the launcher with the line cut short: it is not
// started, an error line gives the length, the update's outcome and exit code stay.
TEST_F(UpdaterExe, ARestartLineOverTheSystemsLimitIsNotStarted) {
    const std::size_t bare = velmora::updater::build_command_line(current.wstring(), {}).size();
    const std::size_t count = (33000 - bare) / 5;
    std::wstring line = velmora::updater::build_command_line((own_folder() / "NativeUpdater.exe").wstring(), files());
    for (std::size_t i = 0; i < count; ++i) line += L" \\\"";
    ASSERT_LT(line.size(), 32767u) << "the updater's own line fits";
    const std::size_t restart = bare + 5 * count;
    ASSERT_GT(restart, 32766u);
    EXPECT_EQ(finish(start_line(line)), 0);
    EXPECT_TRUE(read_file(current) == launcher_bytes) << "the update itself happened";
    EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
    const auto lines = log_bodies();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Update succeeded!");
    EXPECT_EQ(lines[lines.size() - 2], "The launcher's command line is " + std::to_string(restart) +
                                           " characters long; the system takes at most 32766 (32767 with its "
                                           "terminator), so it is not started.");
    EXPECT_EQ(lines.back(), "Could not start the launcher " + to_utf8(current.wstring()) + " (error code " +
                                std::to_string(ERROR_FILENAME_EXCED_RANGE) + ").");
    Sleep(300);
    EXPECT_FALSE(fs::exists(current.wstring() + L".args")) << "no launcher started";
}

// ---- the launcher's file through lost launchers and other updaters ----

// The new file named as the launcher (the same name, another spelling, a hard link) or as its
// backup: the check refuses it and nothing is changed.
TEST_F(UpdaterExe, ANewFileThatIsTheLauncherOrItsBackupIsRefused) {
    const std::wstring cur = current.wstring(), bak = cur + L".backup";
    const fs::path linked = dir() / "download" / "linked.exe";
    auto new_file_of = [&](SelfFile file) {
        switch (file) {
        case SelfFile::same_name:
            return cur;
        case SelfFile::another_spelling:
            return (dir() / "game folder" / ".." / "GAME FOLDER" / "Launcher.EXE").wstring();
        case SelfFile::hard_link:
            return linked.wstring();
        case SelfFile::backup:
            break;
        }
        return bak;
    };
    for (const auto& self : refused_self_files) {
        const auto new_file = new_file_of(self.file);
        SCOPED_TRACE(self.name);
        std::error_code ec;
        write_file(current, launcher_bytes);
        fs::remove(bak, ec);
        fs::remove(linked, ec);
        fs::remove(cur + L".args", ec);
        if (self.file == SelfFile::hard_link) {
            ASSERT_TRUE(CreateHardLinkW(linked.wstring().c_str(), cur.c_str(), nullptr)) << GetLastError();
        }
        if (self.file == SelfFile::backup) write_file(bak, launcher_bytes);
        EXPECT_EQ(run({cur, new_file, L"-x"}), 0);
        const ArgumentLists lists = wait_for_lists(cur + L".args");
        EXPECT_EQ(lists.runtime_argv, (std::vector<std::wstring>{cur, L"-x", L"--skipUpdate"}));
        EXPECT_EQ(read_file(current), launcher_bytes);
        EXPECT_EQ(fs::exists(bak), self.file == SelfFile::backup);
        const auto lines = log_bodies();
        EXPECT_TRUE(contains(lines, "Cannot install " + to_utf8(new_file) + ": " + self.problem + " (error code " +
                                        std::to_string(ERROR_INVALID_PARAMETER) + "). Nothing was changed."));
        EXPECT_FALSE(contains(lines, "Backing up previous version of the launcher..."));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Update failed!");
    }
}

// A run that ended with the launcher moved aside left its path empty beside the backup: the
// next run puts it back first, then updates as usual.
TEST_F(UpdaterExe, ALauncherLeftAsideIsRestoredFirst) {
    const std::wstring cur = current.wstring(), bak = cur + L".backup";
    std::error_code ec;
    fs::remove(current, ec);
    write_file(bak, launcher_bytes);
    EXPECT_EQ(run(files({L"-x"})), 0);
    EXPECT_EQ(read_file(current), launcher_bytes);
    EXPECT_FALSE(fs::exists(bak));
    EXPECT_FALSE(fs::exists(fresh));
    const auto lines = log_bodies();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2],
              "Restored " + to_utf8(cur) + " from " + to_utf8(bak) + ", where an interrupted update had left it.");
    EXPECT_EQ(lines[3], "Checking new version of the launcher...");
    EXPECT_EQ(lines.back(), "Update succeeded!");
    const ArgumentLists lists = wait_for_lists(cur + L".args");
    EXPECT_EQ(lists.runtime_argv, (std::vector<std::wstring>{cur, L"-x"}));
}

// Two launchers updated at the same moment share the user's log: neither run empties it while
// the other writes, so both runs' lines are there, whole.
TEST_F(UpdaterExe, TwoLaunchersUpdatedAtOnceKeepBothRunsInTheLog) {
    const fs::path other_game = dir() / "other game";
    fs::create_directories(other_game);
    const fs::path other = other_game / "launcher.exe", other_new = dir() / "download" / "other-new.exe";
    write_file(other, "old launcher");
    write_file(other_new, launcher_bytes);
    // Both wait for the running launcher (one mutex for every launcher), so they overlap.
    const fs::path holder = dir() / "holder.exe";
    HANDLE holding = hold_launcher_mutex(holder);
    ASSERT_NE(holding, nullptr) << "the helper did not take the mutex";
    HANDLE first = start(own_folder() / "NativeUpdater.exe", files({L"-1"}));
    for (int i = 0; i < 600 && !fs::exists(log_file()); ++i) Sleep(10);
    Sleep(500);
    HANDLE second = start(own_folder() / "NativeUpdater.exe", {other.wstring(), other_new.wstring(), L"-2"});
    Sleep(1500);
    write_file(holder.wstring() + L".release", "");
    EXPECT_EQ(finish(holding), 0);
    EXPECT_EQ(finish(first), 0);
    EXPECT_EQ(finish(second), 0);
    EXPECT_EQ(read_file(current), launcher_bytes);
    EXPECT_EQ(read_file(other), launcher_bytes);
    const auto lines = log_bodies();  // every line whole: its header, CR LF
    for (const auto& [launcher, download] : {std::pair{current, fresh}, std::pair{other, other_new}}) {
        SCOPED_TRACE(to_utf8(launcher.wstring()));
        const std::string going =
            " - going to update " + to_utf8(launcher.wstring()) + " using " + to_utf8(download.wstring());
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(going) != std::string::npos; }),
                  1);
        EXPECT_TRUE(contains(
            lines, "Moved " + to_utf8(download.wstring()) + " to " + to_utf8(launcher.wstring()) + " successfully."));
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update succeeded!"), 2);
    wait_for_lists(current.wstring() + L".args");
    wait_for_lists(other.wstring() + L".args");
}

// The launcher held open (sharing everything, as some scanners do): it can be linked, so the
// backup is made, but its name cannot be replaced, so every install attempt fails. The run is
// ended (TerminateProcess: nothing can be caught) during those retries; the launcher's path was
// never empty, and the next run, once the file is let go, finds the launcher and updates it.
TEST_F(UpdaterExe, AfterARunEndedDuringTheInstallRetriesTheNextRunUpdates) {
    write_file(current, launcher_bytes);
    const fs::path holder = dir() / "holder.exe";
    write_file(holder, launcher_bytes);
    HANDLE holding = start(holder, {L"--hold-file-shared", current.wstring(), L"60000"});
    wait_for(holder.wstring() + L".holding");
    ASSERT_TRUE(fs::exists(holder.wstring() + L".holding"));
    PathWatcher watcher(current);
    HANDLE updater = start(own_folder() / "NativeUpdater.exe", files({L"-x"}));
    bool retrying = false;
    for (int i = 0; i < 600 && !retrying; ++i) {
        Sleep(50);
        if (fs::exists(log_file())) {
            retrying = contains(velmora::updater::testing::log_bodies_of(log_file()),
                                std::to_string(ERROR_ACCESS_DENIED) + ", going for attempt 3...");
        }
    }
    EXPECT_TRUE(retrying) << "the install did not fail as expected";
    TerminateProcess(updater, 9);
    finish(updater);
    watcher.stop();
    TerminateProcess(holding, 0);
    finish(holding);
    EXPECT_EQ(watcher.missing_samples(), 0) << "the launcher's path was empty";
    EXPECT_EQ(read_file(current), launcher_bytes);
    const auto first_lines = log_bodies();
    EXPECT_TRUE(contains(first_lines, "Installing new version of the launcher..."));
    EXPECT_FALSE(contains(first_lines, "Update failed!"));

    write_file(current, "old launcher");  // tells the versions apart from here on
    EXPECT_EQ(run(files({L"-x"})), 0);
    EXPECT_EQ(read_file(current), launcher_bytes);
    EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
    EXPECT_FALSE(fs::exists(fresh));
    const auto lines = log_bodies();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Update succeeded!");
    const ArgumentLists lists = wait_for_lists(current.wstring() + L".args");
    EXPECT_EQ(lists.runtime_argv, (std::vector<std::wstring>{current.wstring(), L"-x"}));
}

}  // namespace
