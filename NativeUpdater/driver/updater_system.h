#pragma once

// The operating system as the updater's driver sees it (UpdaterSystem), and what every system
// shares: the update log, the partial copy's name, the exclusion's name, time and text forms.
//
// The driver (driver/: command line, install transaction, the run) is written once for every
// platform. Everything it asks of the operating system goes through `UpdaterSystem`:
// windows/system_win.cpp implements it with the Windows API, posix/system_posix.cpp with POSIX
// calls, and the tests script a fake of it.
//
// Wide strings hold UTF-16 code units on every platform (std::wstring; on Linux the 32-bit
// wchar_t simply holds 16-bit units), so the driver keeps the wide types of the Windows program.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/filesystem/utf.h"

namespace velmora::filesystem {
class base_filesystem;
struct path;
}  // namespace velmora::filesystem

namespace velmora::updater {

// Flags of `UpdaterSystem::move_file`, with the values of the Windows MoveFileEx flags. Every
// move is a rename on one volume: a new file on another volume is copied beside the launcher
// by the driver first, while the launcher is still in place.
namespace move_flags {
inline constexpr unsigned replace_existing = 0x1;
inline constexpr unsigned write_through = 0x8;
inline constexpr unsigned backup = replace_existing | write_through;   // 9
inline constexpr unsigned install = replace_existing | write_through;  // 9
// Moving the launcher aside is not written through: that state lasts only until the install
// rename or the put-back that follows at once, whose sync covers it; a power cut before that
// finds the launcher in place or aside, and a run restores it from aside.
inline constexpr unsigned aside = replace_existing;  // 1
}  // namespace move_flags

// The system error code that says a named mutex already exists (Windows ERROR_ALREADY_EXISTS).
inline constexpr std::int32_t error_already_exists = 183;
// The code a rename across volumes fails with (Windows ERROR_NOT_SAME_DEVICE, POSIX EXDEV), and
// the one a check shows for a new file that is the launcher itself (ERROR_INVALID_PARAMETER,
// EINVAL). Defined by each platform.
extern const std::int32_t error_not_same_device;
extern const std::int32_t error_invalid_argument;

// Windows: the window class of the updater's hidden top-level window, which receives the
// session's end (WM_QUERYENDSESSION/WM_ENDSESSION); one such window per updater process.
inline constexpr const wchar_t* session_window_class = L"VelmoraNativeUpdaterSession";

// What the check before the backup found out about the new file.
enum class NewFileState {
    ready,          // a regular file, not empty, that this process can move
    missing,        // not there (yet): a download being finished may still put it there
    unavailable,    // there but not movable now (held without delete sharing; its folder not writable)
    not_a_file,     // a folder, a device or (POSIX) a symbolic link: waiting will not change that
    empty,          // no bytes: waiting will not change that either
    not_a_program,  // no program this system can start (program_image.h): nor that
    the_launcher,   // the launcher's own file (under another name, or the same name)
    the_backup,     // the file at the launcher's backup name
};

// What a path names, a final symbolic link not followed (UpdaterSystem::path_holds).
enum class PathHolds { nothing, file, other };

// How the updater exclusion for one launcher was taken (UpdaterSystem::lock_updater).
enum class UpdaterLock {
    taken,             // no other updater for this launcher was running
    taken_after_wait,  // another one was running; it has ended now
    interrupted,       // the wait was interrupted; nothing is held
    unavailable,       // the exclusion could not be made at all; the run goes on without it
};

// The operating system as the driver sees it. One implementation per platform
// (make_native_system), plus the tests' scripted fake.
class UpdaterSystem {
public:
    virtual ~UpdaterSystem() = default;

    // Opens updateLog.txt in the log folder; from then on log records go there. Unless `append`
    // the file is emptied first, but only when no other updater (of any launcher) has it open:
    // every updater holds a shared lock on it while it runs, and each one writes at its end, so
    // the lines of updaters running at once all stay whole.
    virtual void open_log(bool append) = 0;
    // Local time as "%d-%m-%Y %H:%M:%S" (time_text); local_time_text of now on the native systems.
    virtual std::string current_time_text() = 0;

    // MoveFileExW / DeleteFileW semantics; on failure the code is left for last_error(). A move
    // is one rename (across volumes it fails with error_not_same_device); with write_through it
    // is on disk when the call returns (POSIX: the target's folder is synced). A deletion is on
    // disk when it returns too (POSIX: the folder is synced).
    virtual bool move_file(const std::wstring& from, const std::wstring& to, unsigned flags) = 0;
    virtual bool delete_file(const std::wstring& file) = 0;
    // Makes `name` a second name (a hard link) of the regular file `existing`, replacing a file
    // already called `name`; not written through (the launcher is in place either way, and the
    // install's rename that follows is). False, with the code left for
    // last_error(), where the volume has no such links (FAT), where `existing` is not a plain
    // file, and on Windows where `existing` could not be replaced now (a program image in use, a
    // file held without delete sharing): the caller then moves the file aside instead.
    virtual bool link_file(const std::wstring& existing, const std::wstring& name) = 0;
    // Writes the file's data to disk (fsync; FlushFileBuffers); false, with the code left for
    // last_error(), when that cannot be done (Windows: the file does not open for writing).
    virtual bool flush_file(const std::wstring& file) = 0;
    // Whether the two paths name one file as the system resolves them (links followed): the
    // same device and inode, or volume and file id. False when either cannot be looked at.
    virtual bool same_file(const std::wstring& a, const std::wstring& b) = 0;
    virtual PathHolds path_holds(const std::wstring& path) = 0;
    // Whether `file` could be installed now (see NewFileState); anything but ready leaves its
    // code for last_error(). Reads only. Windows: opening with DELETE access under full sharing
    // must succeed; POSIX: the folder holding the file must be writable.
    // The check also reads the file's first program_head_size bytes and applies the platform's
    // rule of program_image.h (Windows: a PE image; POSIX: an ELF program of this machine or a
    // "#!" script).
    virtual NewFileState check_new_file(const std::wstring& file) = 0;
    // Why the last check_new_file answered not_a_program: the clause of program_image.h.
    virtual std::string not_a_program_reason() = 0;
    // When `file` itself is a symbolic link, the full path of the file it leads to, every link on
    // the way resolved (POSIX: realpath; Windows: the final path of a handle that follows it);
    // else (not a link, or a link leading nowhere) empty. Reads only.
    virtual std::wstring link_target(const std::wstring& file) = 0;
    // Whether `file` can be renamed to a name beside `beside` (both on one volume). When that
    // cannot be told, true: the install's move still copies safely.
    virtual bool same_volume(const std::wstring& file, const std::wstring& beside) = 0;
    // Copies `from` to a new file `to` and flushes it; the copy keeps the source's POSIX mode
    // bits. An interruption ends the copy. On failure `to` is removed and the code is left for
    // last_error().
    virtual bool copy_file(const std::wstring& from, const std::wstring& to) = 0;
    // The code of the last failed system call (GetLastError; errno on POSIX).
    virtual std::int32_t last_error() = 0;
    // Sleeps, but returns early (or at once) when an interruption has arrived.
    virtual void sleep_ms(unsigned milliseconds) = 0;
    // Sleeps the whole time, interruptions or not (the short pauses of an urgent restore).
    virtual void pause_ms(unsigned milliseconds) = 0;

    // CreateMutexA(no attributes, not initially owned, name): the handle, or none when the
    // call failed; last_error() then tells error_already_exists when another process has it.
    virtual std::optional<std::intptr_t> create_mutex(const std::string& name) = 0;
    virtual void close_handle(std::intptr_t handle) = 0;

    // Waits, without bound but interruptibly, until no other updater for the launcher at
    // `current_file` runs, then keeps every other one out until this process ends. Windows: a
    // named mutex, POSIX: an advisory lock on a file in the lock folder, both named
    // updater_lock_name() of the launcher's identity: the volume and file id (device and inode)
    // of the folder that holds it, links followed, and its file name (Windows: in upper case,
    // as the file system compares names). The file's own id is no key: every update gives the
    // launcher a new one. Neither lock is inherited by the processes this one starts.
    virtual UpdaterLock lock_updater(const std::wstring& current_file) = 0;

    // Interruptions: from watch_interruptions on, Ctrl+C, Ctrl+Break, closing the console,
    // log-off and shutdown (Windows console events) or SIGTERM, SIGINT and SIGHUP (POSIX) no
    // longer end the process; they are recorded instead. interruption() names the first one
    // ("" while there was none). Windows gives a process whose console closes, or whose session
    // ends, about five seconds: the event is held until settle() says that the run has nothing
    // more to protect (the launcher is whole again), then the system ends the process. On
    // Windows log-off and shutdown also arrive as WM_QUERYENDSESSION/WM_ENDSESSION at a hidden
    // window of session_window_class (a program that loads user32 gets no console event for
    // them); WM_ENDSESSION is held the same way.
    virtual void watch_interruptions() = 0;
    virtual std::string interruption() = 0;
    virtual void settle() = 0;

    // Starts path with the arguments and does not wait. False, with the code left for
    // last_error(), when the program could not be started (Windows: CreateProcessW failed, or
    // the command line would be longer than the system takes, 32,767 characters with its
    // terminator, which is logged with its length and not tried: the system would cut it;
    // POSIX: posix_spawn failed, which includes a program that cannot be executed).
    virtual bool launch(const std::wstring& path, const std::vector<std::wstring>& arguments) = 0;
    // Shows the message with an OK button and waits until it is dismissed.
    virtual void show_message(const std::wstring& text, const std::wstring& title) = 0;
    // Opens the address with the system's default handler. False, with the code left for
    // last_error(), when the system said it could not (Windows: ShellExecuteW answered 32 or
    // less, that value; POSIX: no xdg-open, or it could not be started).
    virtual bool open_page(const std::wstring& address) = 0;
};

std::unique_ptr<UpdaterSystem> make_native_system();

// What every system's open_log does: updateLog.txt in the log folder, opened on `filesystem`
// (which must outlive the run) for appending; `empty_if_alone` (the platform's lock on the file)
// is called first, with the file's path and its folder made, and empties the file when this
// run is the only one using it. A run that had to wait for another updater of its launcher
// never empties it: that run's lines stay above its own.
void open_update_log(filesystem::base_filesystem& filesystem, bool append,
                     void (*empty_if_alone)(const filesystem::path& file, bool may_empty));
// Where a copy across volumes is written before it is renamed to `target`: beside it, so the
// rename stays on one volume. A run removes such a file left by an interrupted earlier one.
std::wstring partial_copy_of(const std::wstring& target);
std::string partial_copy_of(const std::string& target);
// The name of the exclusion between updaters of one launcher, from the launcher's full path as
// the platform spells it: "VelmoraUpdater-" and 16 hexadecimal digits of a hash of the path.
std::string updater_lock_name(std::wstring_view full_path);
// A broken-down local time as "%d-%m-%Y %H:%M:%S", for example 29-09-2020 11:15:02.
std::string time_text(const std::tm& local);
// The moment `unix_seconds` (seconds since 1970-01-01 UTC) in the local time zone, as time_text
// gives it. 64-bit arithmetic on every platform (Windows: _localtime64_s, since the 32-bit
// run-time's time_t ends in January 2038; POSIX: localtime_r). Defined by each platform.
std::string local_time_text(std::int64_t unix_seconds);

// The driver's text conversions are the lenient and the native-bytes forms of
// velmora/filesystem/utf.h: they never throw, so a name that is not valid text still reaches the log
// and the system call. to_utf8 and to_wide transcode without validation (a surrogate pair
// becomes one four-byte sequence). from_native_bytes keeps any POSIX byte string through the
// wide driver unchanged (to_native_bytes turns it back); the log shows a kept byte as to_utf8
// encodes its unit.
inline std::string to_utf8(std::wstring_view wide) { return filesystem::wide_to_utf8_lenient(wide); }
inline std::wstring to_wide(std::string_view utf8) { return filesystem::utf8_to_wide_lenient(utf8); }
inline std::wstring from_native_bytes(std::string_view bytes) { return filesystem::native_bytes_to_wide(bytes); }
inline std::string to_native_bytes(std::wstring_view wide) { return filesystem::wide_to_native_bytes(wide); }

}  // namespace velmora::updater
