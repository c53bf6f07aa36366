// The updater's system calls on Windows.
//
// - Interruptions come from a console control handler. Ctrl+C and Ctrl+Break are answered at
//   once (the process goes on and the driver stops at its next step). Closing the console,
//   log-off and shutdown end the process as soon as the handler returns, so the handler waits
//   until the driver settles (the system's own limit, about five seconds for a closing console,
//   ends the wait otherwise).
// - A console program that loads user32 (this one does, for its message box) is sent no
//   log-off or shutdown console event; the session's end reaches it only as
//   WM_QUERYENDSESSION/WM_ENDSESSION, broadcast to top-level windows (not to message-only
//   ones). So watch_interruptions also starts a thread with a hidden top-level window of the
//   class session_window_class, never shown. WM_QUERYENDSESSION is agreed to at once and
//   changes nothing: another program may still refuse, and then the session goes on, so must
//   the update, and the launcher must come back. WM_ENDSESSION with wParam TRUE (the session
//   ends as soon as it returns) records the interruption (ENDSESSION_LOGOFF: log-off, else
//   shutdown) and waits until the driver settles, as the console handler does. The thread is
//   ended (WM_QUIT, after it has its window) when the system object ends, before the process
//   exits.
// - Moves are MoveFileExW renames (write-through), links CreateHardLinkW, a flush
//   FlushFileBuffers on a handle opened for writing. Before a link the launcher is opened with
//   DELETE and write access under full sharing: a program image in use, or a file held without
//   delete sharing, refuses that, and the driver then moves the launcher aside (a running
//   image may be renamed, not replaced).
// - Volumes are told apart by GetVolumePathNameW (a folder mounted into another volume counts
//   as its own volume).
// - The updater exclusion is a named mutex in the session's namespace, named after the volume
//   serial number and file id of the launcher's folder and its file name in upper case; the
//   handle is not inheritable and lives until the process ends (an updater that dies leaves it
//   abandoned, which the next one takes).
// - The log file: every updater holds a shared byte-range lock (LockFileEx) far past the file's
//   end for its whole run; one that may empty it does so only when it gets that lock
//   exclusively, that is when no other updater has it.
// - Paths of MAX_PATH (260) characters or more are handed to the system in their "\\?\" form
//   (made absolute first, "\\?\UNC\" for a share), for every file step and the restart:
//   without it the file functions refuse them. Shorter paths go as they are, so relative paths
//   keep their usual meaning. A long launcher path is named to CreateProcessW apart from the
//   command line; where the system cannot start a program from the "\\?\" form (Wine cannot),
//   the short (8.3) form of the same path is tried, when the volume has short names.
// - A restart command line of 32,767 characters or more (the terminator makes it too long for
//   CreateProcessW) is not handed to the system, which would start the launcher with the line cut
//   short: an error line gives its length and the start fails with ERROR_FILENAME_EXCED_RANGE.
// - The reinstall page: ShellExecuteW's answer of 32 or less is its error code, handed on.
// - A launcher path that is a symbolic link (a reparse point) is resolved once, before the
//   transaction, to the final path of a handle that follows it (GetFinalPathNameByHandleW): the
//   file it leads to is updated and the link stays.
// - The read-only attribute: a move that replaces a read-only file (a stale backup) and the
//   deletion of a read-only file (the backup of a read-only launcher) clear it first; Windows
//   refuses both otherwise. The moved file keeps its own attributes, so the installed launcher
//   has those of the new file.

#include "driver/updater_system.h"
#include "driver/command_line.h"
#include "driver/program_image.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <ctime>
#include <cwchar>
#include <string>
#include <vector>

#include "velmora/filesystem/filesystem_win.h"
#include "velmora/filesystem/growing_text_win.h"
#include "velmora/logging/Log.h"
#include "velmora/filesystem/path.h"

namespace velmora::updater {
namespace {

constexpr DWORD no_event = ~DWORD{0};
// CreateProcessW's longest command line, its terminating NUL included.
constexpr std::size_t command_line_limit = 32767;

// The console handler is a plain function on a thread of the system's: its state is the
// process's.
HANDLE interrupted_event = nullptr;  // manual reset: an interruption has arrived
HANDLE settled_event = nullptr;      // manual reset: the run has nothing more to protect
HANDLE session_ready = nullptr;      // manual reset: the session window exists, or never will
std::atomic<DWORD> first_event{no_event};

// Console events and the session window's messages both come through here.
void record_interruption(DWORD type) {
    DWORD none = no_event;
    first_event.compare_exchange_strong(none, type);
    SetEvent(interrupted_event);
}

BOOL WINAPI on_console_event(DWORD type) {
    record_interruption(type);
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
    WaitForSingleObject(settled_event, INFINITE);
    return TRUE;
}

DWORD session_event(LPARAM how) { return (how & ENDSESSION_LOGOFF) ? CTRL_LOGOFF_EVENT : CTRL_SHUTDOWN_EVENT; }

LRESULT CALLBACK on_session_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (wparam) {
            record_interruption(session_event(lparam));
            WaitForSingleObject(settled_event, INFINITE);
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// The session window's thread: the window and its message loop, until WM_QUIT.
DWORD WINAPI run_session_window(void*) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &on_session_message;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = session_window_class;
    // Top-level and without WS_VISIBLE: it gets the session broadcasts and is never seen.
    const bool created =
        RegisterClassW(&window_class) && CreateWindowExW(0, session_window_class, L"", WS_OVERLAPPED, 0, 0, 0, 0,
                                                         nullptr, nullptr, window_class.hInstance, nullptr);
    SetEvent(session_ready);
    if (!created) return 1;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}

const char* event_name(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
        return "Ctrl+C";
    case CTRL_BREAK_EVENT:
        return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
        return "closing the console";
    case CTRL_LOGOFF_EVENT:
        return "log-off";
    case CTRL_SHUTDOWN_EVENT:
        return "shutdown";
    }
    return "a console event";
}

// GetFullPathNameW's answer, or the path itself when there is none.
std::wstring full_path_of(const std::wstring& path) {
    std::wstring full = filesystem::read_growing_text(
        [&](wchar_t* buffer, DWORD size) { return GetFullPathNameW(path.c_str(), size, buffer, nullptr); });
    return full.empty() ? path : full;
}

// GetShortPathNameW's answer; empty when there is none.
std::wstring short_path_of(const std::wstring& path) {
    return filesystem::read_growing_text(
        [&](wchar_t* buffer, DWORD size) { return GetShortPathNameW(path.c_str(), buffer, size); });
}

bool has_prefix(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

// The form of `path` the system takes at any length (see the file comment).
std::wstring system_form(const std::wstring& path) {
    if (path.size() < MAX_PATH || has_prefix(path, L"\\\\?\\")) return path;
    const std::wstring full = full_path_of(path);
    if (has_prefix(full, L"\\\\?\\") || has_prefix(full, L"\\\\.\\")) return full;
    if (has_prefix(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Runs `operation` on `file` again with its read-only attribute cleared, when that attribute is
// why it was refused; the attribute is put back when the operation still fails. The error of
// the failure stays in GetLastError().
template <typename Operation>
bool again_without_read_only(const std::wstring& file, Operation operation) {
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != FILE_ATTRIBUTE_READONLY ||
        !SetFileAttributesW(file.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
        SetLastError(error);
        return false;
    }
    if (operation()) return true;
    const DWORD again = GetLastError();
    SetFileAttributesW(file.c_str(), attributes);
    SetLastError(again);
    return false;
}

// The volume serial number and file id of a file or folder (links followed), as text; empty
// when it cannot be opened.
std::wstring identity_of(const std::wstring& path) {
    HANDLE handle =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!known) return {};
    return std::to_wstring(info.dwVolumeSerialNumber) + L":" + std::to_wstring(info.nFileIndexHigh) + L":" +
           std::to_wstring(info.nFileIndexLow);
}

std::wstring upper_case(const std::wstring& text) {
    const int mapped =
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
    if (mapped <= 0) return text;
    std::wstring upper(static_cast<std::size_t>(mapped), L'\0');
    LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.c_str(), static_cast<int>(text.size()), upper.data(), mapped);
    return upper;
}

// The shared lock on the log file, held until the process ends (see the file comment).
void share_log(const filesystem::path& log, bool may_empty) {
    std::wstring file;
    try {
        file = log.native_wide();
    } catch (...) {
        return;
    }
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
        return;
    }
    HANDLE handle =
        CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return;
    }
    // One byte at 2^62: no line is ever written there, so the lock keeps no writer out.
    OVERLAPPED at{};
    at.OffsetHigh = 0x40000000;
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        if (may_empty) {
            LARGE_INTEGER start{};
            if (SetFilePointerEx(handle, start, nullptr, FILE_BEGIN)) SetEndOfFile(handle);
        }
        UnlockFileEx(handle, 0, 1, 0, &at);
    }
    // Another updater holds it exclusively only while it empties it: wait a little for that.
    for (int i = 0; i < 200 && !LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at); ++i) Sleep(10);
    // Held (or not) until the process ends: the handle stays open.
}

class WindowsSystem final : public UpdaterSystem {
public:
    WindowsSystem() {
        interrupted_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        settled_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        session_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }

    // The session window's thread ends before the process does. A process that exits while that
    // thread is still setting up its window, or is inside the window system, can be torn down
    // half-way: under Wine such an exit fails with "wine client error" and a wrong exit status.
    ~WindowsSystem() override {
        if (session_thread_ == nullptr) return;
        // The run is over: nothing is left to protect, so a session-end handler may return.
        SetEvent(settled_event);
        const HANDLE ready_or_ended[] = {session_ready, session_thread_};
        WaitForMultipleObjects(2, ready_or_ended, FALSE, session_stop_wait_ms);
        PostThreadMessageW(session_thread_id_, WM_QUIT, 0, 0);
        WaitForSingleObject(session_thread_, session_stop_wait_ms);
        CloseHandle(session_thread_);
    }
    WindowsSystem(const WindowsSystem&) = delete;
    WindowsSystem& operator=(const WindowsSystem&) = delete;

    void open_log(bool append) override { open_update_log(filesystem_, append, &share_log); }

    std::string current_time_text() override { return local_time_text(_time64(nullptr)); }

    bool move_file(const std::wstring& from, const std::wstring& to, unsigned flags) override {
        const std::wstring source = system_form(from);
        const std::wstring target = system_form(to);
        auto move = [&] { return MoveFileExW(source.c_str(), target.c_str(), flags) != 0; };
        return move() || ((flags & move_flags::replace_existing) && again_without_read_only(target, move));
    }

    bool link_file(const std::wstring& existing, const std::wstring& name) override {
        const std::wstring source = system_form(existing);
        const std::wstring target = system_form(name);
        // What replacing the launcher's name will take (see the file comment).
        HANDLE probe = CreateFileW(source.c_str(), DELETE | FILE_WRITE_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (probe == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool plain = GetFileInformationByHandle(probe, &info) &&
                           !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
        CloseHandle(probe);
        if (!plain) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        auto link = [&] { return CreateHardLinkW(target.c_str(), source.c_str(), nullptr) != 0; };
        if (link()) return true;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
        // A stale backup: with the launcher in place it can go.
        return delete_file(name) && link();
    }

    bool flush_file(const std::wstring& file) override {
        const std::wstring target = system_form(file);
        auto flush = [&] {
            HANDLE handle =
                CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle == INVALID_HANDLE_VALUE) return false;
            const bool flushed = FlushFileBuffers(handle) != 0;
            const DWORD error = GetLastError();
            CloseHandle(handle);
            SetLastError(error);
            return flushed;
        };
        if (flush()) return true;
        // A read-only file opens for writing only without the attribute: it is cleared for the
        // flush and put back, since the installed launcher keeps the new file's attributes.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(target.c_str());
        if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
            !(attributes & FILE_ATTRIBUTE_READONLY) ||
            !SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
            SetLastError(error);
            return false;
        }
        const bool flushed = flush();
        const DWORD again = GetLastError();
        SetFileAttributesW(target.c_str(), attributes);
        SetLastError(again);
        return flushed;
    }

    bool same_file(const std::wstring& a, const std::wstring& b) override {
        const std::wstring one = identity_of(system_form(a));
        return !one.empty() && one == identity_of(system_form(b));
    }

    PathHolds path_holds(const std::wstring& path) override {
        const DWORD attributes = GetFileAttributesW(system_form(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathHolds::nothing
                                                                                  : PathHolds::other;
        }
        return attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)
                   ? PathHolds::other
                   : PathHolds::file;
    }

    bool delete_file(const std::wstring& file) override {
        const std::wstring target = system_form(file);
        auto remove = [&] { return DeleteFileW(target.c_str()) != 0; };
        return remove() || again_without_read_only(target, remove);
    }

    NewFileState check_new_file(const std::wstring& new_file) override {
        const std::wstring file = system_form(new_file);
        const DWORD attributes = GetFileAttributesW(file.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return missing_or_unavailable();
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            SetLastError(ERROR_DIRECTORY);
            return NewFileState::not_a_file;
        }
        // What the install's move needs: DELETE access, whatever the other openers share; and
        // reading, for the program check.
        HANDLE handle = CreateFileW(file.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_READ_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return missing_or_unavailable();
        NewFileState state = NewFileState::ready;
        LARGE_INTEGER size{};
        if (GetFileType(handle) != FILE_TYPE_DISK) {
            state = NewFileState::not_a_file;
            SetLastError(ERROR_BAD_FILE_TYPE);
        } else if (!GetFileSizeEx(handle, &size)) {
            state = NewFileState::unavailable;
        } else if (size.QuadPart == 0) {
            state = NewFileState::empty;
            SetLastError(ERROR_BAD_FORMAT);  // what starting an empty program answers
        } else {
            state = check_program(handle, static_cast<std::uint64_t>(size.QuadPart));
        }
        const DWORD error = GetLastError();
        CloseHandle(handle);
        SetLastError(error);
        return state;
    }

    std::string not_a_program_reason() override { return not_a_program_reason_; }

    std::wstring link_target(const std::wstring& file) override {
        const std::wstring name = system_form(file);
        const DWORD attributes = GetFileAttributesW(name.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return {};
        }
        // Opened without FILE_FLAG_OPEN_REPARSE_POINT: the handle is the file at the end of the
        // links, and its final path names that file.
        HANDLE handle =
            CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return {};
        std::wstring target = filesystem::read_growing_text([&](wchar_t* buffer, DWORD size) {
            return GetFinalPathNameByHandleW(handle, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        });
        CloseHandle(handle);
        // The answer is in the "\\?\" form; the plain form is kept, so the log and the backup's
        // name read as usual (system_form adds the prefix back for a long path).
        if (has_prefix(target, L"\\\\?\\UNC\\")) {
            target = L"\\\\" + target.substr(8);
        } else if (has_prefix(target, L"\\\\?\\")) {
            target = target.substr(4);
        }
        return target;
    }

    bool same_volume(const std::wstring& file, const std::wstring& beside) override {
        const std::wstring a = volume_of(system_form(file)), b = volume_of(system_form(beside));
        if (a.empty() || b.empty()) return true;
        return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                    TRUE) == CSTR_EQUAL;
    }

    bool copy_file(const std::wstring& from, const std::wstring& to) override {
        return copy_into(system_form(from), system_form(to));
    }

    std::int32_t last_error() override { return static_cast<std::int32_t>(GetLastError()); }

    void sleep_ms(unsigned milliseconds) override { WaitForSingleObject(interrupted_event, milliseconds); }

    void pause_ms(unsigned milliseconds) override { Sleep(milliseconds); }

    void watch_interruptions() override {
        // A process started in a new process group has Ctrl+C switched off until it asks.
        SetConsoleCtrlHandler(nullptr, FALSE);
        SetConsoleCtrlHandler(&on_console_event, TRUE);
        // Without the window a session's end goes unnoticed, but the update itself still works.
        session_thread_ = CreateThread(nullptr, 0, &run_session_window, nullptr, 0, &session_thread_id_);
    }

    std::string interruption() override {
        if (WaitForSingleObject(interrupted_event, 0) != WAIT_OBJECT_0) return {};
        return event_name(first_event.load());
    }

    void settle() override { SetEvent(settled_event); }

    UpdaterLock lock_updater(const std::wstring& current_file) override {
        // File names compare without case: one name for every spelling of the path.
        const std::wstring full = full_path_of(current_file);
        const std::size_t slash = full.find_last_of(L"\\/");
        std::wstring key = upper_case(full);
        if (slash != std::wstring::npos) {
            const std::wstring folder = identity_of(system_form(full.substr(0, slash + 1)));
            if (!folder.empty()) key = folder + L"\\" + upper_case(full.substr(slash + 1));
        }
        HANDLE mutex = CreateMutexA(nullptr, FALSE, updater_lock_name(key).c_str());
        if (mutex == nullptr) return UpdaterLock::unavailable;
        const DWORD now = WaitForSingleObject(mutex, 0);
        if (now == WAIT_OBJECT_0 || now == WAIT_ABANDONED) {
            updater_mutex_ = mutex;
            return UpdaterLock::taken;
        }
        const HANDLE waits[] = {mutex, interrupted_event};
        const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0) {
            updater_mutex_ = mutex;
            return UpdaterLock::taken_after_wait;
        }
        CloseHandle(mutex);
        return waited == WAIT_OBJECT_0 + 1 ? UpdaterLock::interrupted : UpdaterLock::unavailable;
    }

    std::optional<std::intptr_t> create_mutex(const std::string& name) override {
        HANDLE handle = CreateMutexA(nullptr, FALSE, name.c_str());
        if (handle == nullptr) return std::nullopt;
        return reinterpret_cast<std::intptr_t>(handle);
    }

    void close_handle(std::intptr_t handle) override { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

    bool launch(const std::wstring& path, const std::vector<std::wstring>& arguments) override {
        std::wstring command_line = build_command_line(path, arguments);
        if (command_line.size() >= command_line_limit) {
            // The system would start the program with the line cut short: arguments lost or
            // changed, unnoticed.
            VELMORA_LOG_ERROR(Error) << "The launcher's command line is " << command_line.size()
                                     << " characters long; the system takes at most " << command_line_limit - 1 << " ("
                                     << command_line_limit << " with its terminator), so it is not started.";
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        auto start = [&](const wchar_t* program) {
            return CreateProcessW(program, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                  &process) != 0;
        };
        bool started = false;
        if (path.size() < MAX_PATH) {
            started = start(nullptr);
        } else {
            // The command line keeps the plain path as the launcher's own name.
            const std::wstring program = system_form(path);
            started = start(program.c_str());
            const DWORD error = GetLastError();
            if (!started && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                             error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME)) {
                const std::wstring short_form = short_path_of(program);
                if (!short_form.empty() && short_form != program) {
                    started = start(short_form.c_str());
                } else {
                    SetLastError(error);
                }
            }
        }
        if (!started) return false;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return true;
    }

    void show_message(const std::wstring& text, const std::wstring& title) override {
        MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK);
    }

    bool open_page(const std::wstring& address) override {
        // Its answer is an error code (SE_ERR_*, ERROR_*) when 32 or less.
        const auto answer =
            reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, address.c_str(), nullptr, nullptr, SW_SHOW));
        if (answer > 32) return true;
        SetLastError(static_cast<DWORD>(answer));
        return false;
    }

private:
    // The program check on the open new file of `size` bytes; the code is left in GetLastError().
    NewFileState check_program(HANDLE handle, std::uint64_t size) {
        std::string head(program_head_size, '\0');
        std::size_t got = 0;
        while (got < head.size()) {
            DWORD read = 0;
            if (!ReadFile(handle, head.data() + got, static_cast<DWORD>(head.size() - got), &read, nullptr)) {
                return NewFileState::unavailable;
            }
            if (read == 0) break;
            got += read;
        }
        head.resize(got);
        not_a_program_reason_ = windows_program_problem(head, size);
        if (not_a_program_reason_.empty()) return NewFileState::ready;
        SetLastError(ERROR_BAD_EXE_FORMAT);  // what starting such a file answers
        return NewFileState::not_a_program;
    }

    static NewFileState missing_or_unavailable() {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? NewFileState::missing
                                                                              : NewFileState::unavailable;
    }

    // Copies `from` into a new file `copy` and flushes it; on failure `copy` is removed and
    // GetLastError() tells why. An interruption ends the copy (ERROR_OPERATION_ABORTED). Both
    // paths in their system form.
    bool copy_into(const std::wstring& from, const std::wstring& copy) {
        HANDLE in = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (in == INVALID_HANDLE_VALUE) return false;
        HANDLE out =
            CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            CloseHandle(in);
            SetLastError(error);
            return false;
        }
        DWORD error = 0;
        std::vector<char> buffer(1 << 20);
        for (;;) {
            if (!interruption().empty()) {
                error = ERROR_OPERATION_ABORTED;
                break;
            }
            DWORD got = 0;
            if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
                error = GetLastError();
                break;
            }
            if (got == 0) break;
            DWORD put = 0;
            if (!WriteFile(out, buffer.data(), got, &put, nullptr)) {
                error = GetLastError();
                break;
            }
            if (put != got) {
                error = ERROR_WRITE_FAULT;
                break;
            }
        }
        if (!error && !FlushFileBuffers(out)) error = GetLastError();
        CloseHandle(out);
        CloseHandle(in);
        if (error) {
            DeleteFileW(copy.c_str());
            SetLastError(error);
            return false;
        }
        return true;
    }

    static std::wstring volume_of(const std::wstring& file) {
        std::wstring volume(file.size() + MAX_PATH, L'\0');
        if (!GetVolumePathNameW(file.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) return {};
        volume.resize(std::wcslen(volume.c_str()));
        return volume;
    }

    // How long the end of the system object waits for the session window's thread, at each of
    // its two steps (being set up, then ending): past it the process exits anyway.
    static constexpr DWORD session_stop_wait_ms = 5000;

    filesystem::windows_filesystem filesystem_;
    std::string not_a_program_reason_;
    HANDLE updater_mutex_ = nullptr;
    HANDLE session_thread_ = nullptr;
    DWORD session_thread_id_ = 0;
};

}  // namespace

const std::int32_t error_not_same_device = ERROR_NOT_SAME_DEVICE;
const std::int32_t error_invalid_argument = ERROR_INVALID_PARAMETER;

std::string local_time_text(std::int64_t unix_seconds) {
    const __time64_t moment = unix_seconds;
    std::tm local{};
    if (_localtime64_s(&local, &moment) != 0) return {};
    return time_text(local);
}

std::unique_ptr<UpdaterSystem> make_native_system() { return std::make_unique<WindowsSystem>(); }

}  // namespace velmora::updater
