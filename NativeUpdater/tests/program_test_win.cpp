// Real runs of NativeUpdater.exe that only Windows has (under Wine in the test run): both of
// Windows' argument parsers, files held without delete sharing, console events, the session's
// end, read-only attributes, the command line's length limit, the manifest. The harness is
// program_harness.h; the cases every platform runs are program_test.cpp.
//
// Under a headless Wine, MessageBoxW returns at once (no window can be made), so the outcomes
// with a message box run here too; the box's text is covered by the scripted-system tests.

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/command_line.h"
#include "driver/updater_system.h"
#include "path_watcher.h"
#include "program_harness.h"
#include "program_harness_win.h"
#include "program_log.h"

namespace velmora::updater::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(UpdaterProgram, ArgumentsSurviveBothWindowsParsers) {
    // clang-format off
    const std::vector<std::vector<std::wstring>> rows = {
        {}, {L""}, {L"", L""}, {L" "}, {L"\t"}, {L"a\"b"}, {L"\\"}, {L"\\\""}, {L"x\\\\"}, {L"a b\\\\"},
        {L"\"\""}, {L"one", L"two three", L"\"four\""}, {L"\x00e9\x4e2d"},
    };
    // clang-format on
    const fs::path launcher = dir() / "game folder" / "echo.exe";
    write_file(launcher, new_launcher);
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

// A file opened without delete sharing (a virus scanner, say) cannot be moved until it is
// closed: the step that needs it retries (ERROR_SHARING_VIOLATION, announced before the second
// attempt), and a held new file keeps the launcher where it is.
TEST_F(UpdaterProgram, HeldFilesAreWaitedFor) {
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
        reset_files();
        const fs::path held_file = row.launcher_held ? current : fresh;
        HANDLE held = CreateFileW(held_file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        HANDLE running = start_program(updater(), wide(files()));
        Sleep(2500);
        if (!row.launcher_held) {
            EXPECT_TRUE(holds(current, old_launcher)) << "the launcher stays while the new file is held";
            EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
        }
        CloseHandle(held);
        EXPECT_EQ(finish_program(running), 0);
        EXPECT_TRUE(holds(current, new_launcher));
        const auto lines = log_bodies();
        ASSERT_GE(lines.size(), 2 + row.first_lines.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2,
                                           lines.begin() + 2 + static_cast<std::ptrdiff_t>(row.first_lines.size())),
                  row.first_lines);
        EXPECT_TRUE(contains(lines, "Previous version has been backed up as " + text(current) + ".backup."));
        EXPECT_EQ(lines.back(), "Update succeeded!");
        EXPECT_EQ(restart_of(current), started_as(current, {}));
    }
}

// Under Wine, GenerateConsoleCtrlEvent delivers Ctrl+C to a process group of a console the
// caller shares (Ctrl+Break fails with ERROR_INVALID_HANDLE, and a headless console cannot be
// closed), so Ctrl+C stands for every console event here.
TEST_F(UpdaterProgram, CtrlCDuringTheBackupRetriesChangesNothing) {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    SetConsoleCtrlHandler(nullptr, TRUE);  // this test process ignores the event it sends
    HANDLE held = CreateFileW(current.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    DWORD id = 0;
    HANDLE running = start_program(updater(), wide(files({"-x"})), CREATE_NEW_PROCESS_GROUP, &id);
    bool retrying = false;
    for (int i = 0; i < 600 && !retrying; ++i) {
        Sleep(50);
        if (fs::exists(log_file())) {
            const auto lines = log_bodies_of(log_file());
            retrying = contains(lines, "32, going for attempt 2...");
        }
    }
    ASSERT_TRUE(retrying);
    EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, id)) << GetLastError();
    EXPECT_EQ(finish_program(running), 2);
    CloseHandle(held);
    EXPECT_TRUE(holds(current, old_launcher));
    EXPECT_TRUE(holds(fresh, new_launcher));
    const auto lines = log_bodies();
    EXPECT_TRUE(contains(lines, "Interrupted by Ctrl+C before the launcher was moved aside; nothing was changed."));
    EXPECT_EQ(lines.back(), "Interrupted by Ctrl+C; the launcher is not started.");
    Sleep(300);
    EXPECT_FALSE(fs::exists(current.wstring() + L".args"));
    FreeConsole();
}

TEST_F(UpdaterProgram, CtrlCWhileWaitingForTheLauncherChangesNothing) {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    SetConsoleCtrlHandler(nullptr, TRUE);
    ASSERT_TRUE(hold_launcher()) << "the helper did not take the mutex";
    DWORD id = 0;
    HANDLE running = start_program(updater(), wide(files({"-x"})), CREATE_NEW_PROCESS_GROUP, &id);
    // The log is opened once the run watches for console events; then it waits for the launcher.
    for (int i = 0; i < 600 && !fs::exists(log_file()); ++i) Sleep(25);
    ASSERT_TRUE(fs::exists(log_file()));
    EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, id)) << GetLastError();
    EXPECT_EQ(finish_program(running), 2);
    EXPECT_EQ(let_go_of_launcher(), 0);
    EXPECT_TRUE(holds(current, old_launcher));
    EXPECT_TRUE(holds(fresh, new_launcher));
    const auto lines = log_bodies();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Interrupted by Ctrl+C before the update began; nothing was changed.");
    Sleep(300);
    EXPECT_FALSE(fs::exists(current.wstring() + L".args"));
    FreeConsole();
}

// Carries the search through EnumWindows: the process id goes in, and the window comes out or
// stays null.
struct WindowSearch {
    DWORD process_id;
    HWND found;
};

// Called for each top-level window; TRUE goes on to the next, FALSE stops at the first match. The
// class name is checked besides the process because a process may own other windows.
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
    // STATIC is a class of the system and needs no registration. Without WS_VISIBLE and with no
    // size, the trial window does not show up on a desktop.
    HWND window = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (!window) return false;
    DestroyWindow(window);
    return true;
}

// The updater's hidden session window, found by its process; null while it has none.
HWND session_window_of(DWORD process_id) {
    WindowSearch search{process_id, nullptr};
    // EnumWindows returns only after its last callback, so passing the address of a local is
    // sound. Its result is not checked, because a callback that stops early also makes it return
    // FALSE.
    EnumWindows(&find_session_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A console program that loads user32 hears of log-off and shutdown only at a top-level window.
// The session's end reaches the updater while it retries the backup (the launcher held like a
// virus scanner holds it): the end ends the run as a console event does, and WM_ENDSESSION
// returns only once the run has settled; a query alone, or an end that was cancelled, lets the
// update go on.
TEST_F(UpdaterProgram, EndOfTheSessionStopsTheRunAndCancelledOneDoesNot) {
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
        reset_files();
        std::error_code ec;
        fs::remove(log_file(), ec);
        HANDLE held = CreateFileW(current.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        DWORD id = 0;
        HANDLE running = start_program(updater(), wide(files({"-x"})), 0, &id);
        HWND window = nullptr;
        bool retrying = false;
        for (int i = 0; i < 600 && !(retrying && window); ++i) {
            Sleep(50);
            if (!window) window = session_window_of(id);
            if (fs::exists(log_file())) {
                retrying = contains(log_bodies_of(log_file()), "32, going for attempt 2...");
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
        EXPECT_EQ(WaitForSingleObject(running, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a query alone ended the run";
        DWORD_PTR ignored = 0;
        const bool ended = queried && SendMessageTimeoutW(window, WM_ENDSESSION, row.ends, static_cast<LPARAM>(row.how),
                                                          SMTO_BLOCK, 60000, &ignored);
        const DWORD send_error = ended ? 0 : GetLastError();
        // Once the run has settled, the updater may end its run and exit before the reply to
        // WM_ENDSESSION reaches this process; then the send fails because the window is gone.
        EXPECT_TRUE(ended || (row.ends && WaitForSingleObject(running, 30000) == WAIT_OBJECT_0)) << send_error;
        const std::string stopped =
            std::string("Interrupted by ") + row.name + " before the launcher was moved aside; nothing was changed.";
        if (row.ends) {
            // This is where the session would end the process: what the run did is written.
            EXPECT_TRUE(contains(log_bodies_of(log_file()), stopped));
            EXPECT_TRUE(holds(current, old_launcher));
        }
        CloseHandle(held);
        EXPECT_EQ(finish_program(running), row.ends ? 2 : 0);
        const auto lines = log_bodies();
        ASSERT_FALSE(lines.empty());
        if (row.ends) {
            EXPECT_TRUE(holds(current, old_launcher));
            EXPECT_TRUE(holds(fresh, new_launcher));
            EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
            EXPECT_EQ(lines.back(), std::string("Interrupted by ") + row.name + "; the launcher is not started.");
            Sleep(300);
            EXPECT_FALSE(fs::exists(current.wstring() + L".args"));
        } else {
            EXPECT_TRUE(holds(current, new_launcher));
            EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
            EXPECT_EQ(lines.back(), "Update succeeded!");
            for (const auto& line : lines) EXPECT_EQ(line.find("Interrupted"), std::string::npos) << line;
            EXPECT_EQ(restart_of(current), started_as(current, {"-x"}));
        }
    }
}

TEST(UpdaterManifest, IsEmbeddedWithItsValues) {
    const fs::path program = own_folder() / "NativeUpdater.exe";
    // Loaded as data, the program's resources can be read without running any of its code.
    HMODULE module = LoadLibraryExW(program.wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST, id 1
    ASSERT_NE(resource, nullptr);
    HGLOBAL loaded = LoadResource(module, resource);
    ASSERT_NE(loaded, nullptr);
    // The bytes are copied with their size, as a resource need not end in a null character. This
    // must happen before FreeLibrary, which makes the pointer invalid.
    const std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, resource));
    FreeLibrary(module);
    // Each piece must occur character for character, so even a change of attribute order or
    // spacing in the manifest fails the test.
    for (const char* piece : {"<assemblyIdentity name=\"Velmora.NativeUpdater\" version=\"1.0.0.0\" type=\"win32\" "
                              "processorArchitecture=\"*\"/>",
                              "<description>Native updater for Velmora applications.</description>",
                              "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"}) {
        EXPECT_NE(manifest.find(piece), std::string::npos) << piece << "\nin\n" << manifest;
    }
}

// ---- read-only attributes and the command line's length ----

bool read_only(const fs::path& file) {
    const DWORD attributes = GetFileAttributesW(file.wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

// Changes this one bit and keeps the other attributes. The assertions leave only this helper, so
// the calling test goes on after a failure.
void set_read_only(const fs::path& file, bool on) {
    const DWORD attributes = GetFileAttributesW(file.wstring().c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << to_utf8(file.wstring());
    ASSERT_TRUE(SetFileAttributesW(file.wstring().c_str(),
                                   on ? attributes | FILE_ATTRIBUTE_READONLY : attributes & ~FILE_ATTRIBUTE_READONLY));
}

// The read-only launcher's backup and a read-only stale backup are cleared and removed; the
// installed launcher has the attributes the new file had.
TEST_F(UpdaterProgram, ReadOnlyFilesAreReplacedAndRemoved) {
    struct Row {
        const char* name;
        bool launcher, stale_backup, new_file;
    };
    const Row rows[] = {{"read-only launcher and stale backup", true, true, false},
                        {"read-only new file", false, false, true}};
    const fs::path backup = current.wstring() + L".backup";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(current, old_launcher);
        write_file(fresh, new_launcher);
        if (row.stale_backup) write_file(backup, "stale");
        set_read_only(current, row.launcher);
        if (row.stale_backup) set_read_only(backup, true);
        set_read_only(fresh, row.new_file);
        std::error_code ec;
        fs::remove(current.wstring() + L".args", ec);

        EXPECT_EQ(run(files({"-r"})).exit_code, 0);
        EXPECT_TRUE(holds(current, new_launcher));
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_EQ(read_only(current), row.new_file);
        const auto lines = log_bodies();
        for (const auto& line : lines) EXPECT_EQ(line.find("going for attempt"), std::string::npos) << line;
        EXPECT_TRUE(contains(lines, "Removed backup " + text(backup) + " successfully."));
        EXPECT_EQ(lines.back(), "Update succeeded!");
        EXPECT_EQ(restart_of(current), started_as(current, {"-r"}));
        set_read_only(current, false);
    }
}

// The updater's own command line may spell an argument more briefly than the restart's quoting
// does: a double quote is \" on the way in (2 characters) and "\"" on the way out (4). With
// enough of them the restart line is longer than the system takes (32,767 characters with the
// terminator), and the system would start the launcher with the line cut short: it is not
// started, an error line gives the length, the update's outcome and exit code stay.
TEST_F(UpdaterProgram, ARestartLineOverTheSystemsLimitIsNotStarted) {
    const std::size_t bare = build_command_line(current.wstring(), {}).size();
    const std::size_t count = (33000 - bare) / 5;
    std::wstring line = build_command_line(updater().wstring(), wide(files()));
    for (std::size_t i = 0; i < count; ++i) line += L" \\\"";
    ASSERT_LT(line.size(), 32767u) << "the updater's own line fits";
    const std::size_t restart = bare + 5 * count;
    ASSERT_GT(restart, 32766u);
    EXPECT_EQ(finish_program(start_line(line)), 0);
    EXPECT_TRUE(holds(current, new_launcher)) << "the update itself happened";
    EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
    const auto lines = log_bodies();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Update succeeded!");
    EXPECT_EQ(lines[lines.size() - 2], "The launcher's command line is " + std::to_string(restart) +
                                           " characters long; the system takes at most 32766 (32767 with its "
                                           "terminator), so it is not started.");
    EXPECT_EQ(lines.back(), "Could not start the launcher " + text(current) + " (error code " +
                                std::to_string(ERROR_FILENAME_EXCED_RANGE) + ").");
    Sleep(300);
    EXPECT_FALSE(fs::exists(current.wstring() + L".args")) << "no launcher started";
}

// ---- the launcher's file through lost launchers and other updaters ----

// The launcher held open (sharing everything, as some scanners do): it can be linked, so the
// backup is made, but its name cannot be replaced, so every install attempt fails. The run is
// ended (TerminateProcess: nothing can be caught) during those retries; the launcher's path was
// never empty, and the next run, once the file is let go, finds the launcher and updates it.
TEST_F(UpdaterProgram, AfterARunEndedDuringTheInstallRetriesTheNextRunUpdates) {
    const fs::path holder = dir() / "holder.exe";
    write_file(holder, new_launcher);
    HANDLE holding = start_program(holder, {L"--hold-file-shared", current.wstring(), L"60000"});
    for (int i = 0; i < 600 && !fs::exists(holder.wstring() + L".holding"); ++i) Sleep(50);
    ASSERT_TRUE(fs::exists(holder.wstring() + L".holding"));
    PathWatcher watcher(current);
    HANDLE running = start_program(updater(), wide(files({"-x"})));
    bool retrying = false;
    for (int i = 0; i < 600 && !retrying; ++i) {
        Sleep(50);
        if (fs::exists(log_file())) {
            retrying =
                contains(log_bodies_of(log_file()), std::to_string(ERROR_ACCESS_DENIED) + ", going for attempt 3...");
        }
    }
    EXPECT_TRUE(retrying) << "the install did not fail as expected";
    TerminateProcess(running, 9);
    finish_program(running);
    watcher.stop();
    TerminateProcess(holding, 0);
    finish_program(holding);
    EXPECT_EQ(watcher.missing_samples(), 0) << "the launcher's path was empty";
    EXPECT_TRUE(holds(current, old_launcher));
    const auto first_lines = log_bodies();
    EXPECT_TRUE(contains(first_lines, "Installing new version of the launcher..."));
    EXPECT_FALSE(contains(first_lines, "Update failed!"));

    EXPECT_EQ(run(files({"-x"})).exit_code, 0);
    EXPECT_TRUE(holds(current, new_launcher));
    EXPECT_FALSE(fs::exists(current.wstring() + L".backup"));
    EXPECT_FALSE(fs::exists(fresh));
    const auto lines = log_bodies();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Update succeeded!");
    EXPECT_EQ(restart_of(current), started_as(current, {"-x"}));
}

}  // namespace
}  // namespace velmora::updater::testing
