#pragma once

// The native updater: replaces the launcher's executable with a newly downloaded one and starts
// the launcher again.
//
// The driver (command line, install transaction, outcome selection, user messages, hand-off to
// the launcher) is written once for every platform. Everything it asks of the operating system
// goes through `UpdaterSystem`: system_win.cpp implements it with the Windows API,
// system_posix.cpp with POSIX calls, and the tests script a fake of it.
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

namespace velmora::filesystem {
class base_filesystem;
}

namespace velmora::updater {

enum UpdateResult {
    COMPLETE_SUCCESS = 0,  // new executable in place, backup removed
    LEFTOVER_BACKUP = 1,   // new executable in place, removing the backup failed
    BACKUP_FAILED = 2,     // moving the current executable aside failed; nothing changed
    ROLLED_BACK = 3,       // installing failed; the previous executable was restored
    COMPLETE_FAILURE = 4,  // installing failed and restoring failed too
};

// Flags of `UpdaterSystem::move_file`, with the values of the Windows MoveFileEx flags.
namespace move_flags {
inline constexpr unsigned replace_existing = 0x1;
inline constexpr unsigned copy_allowed = 0x2;
inline constexpr unsigned write_through = 0x8;
inline constexpr unsigned backup = replace_existing | write_through;                  // 9
inline constexpr unsigned install = replace_existing | copy_allowed | write_through;  // 11
}  // namespace move_flags

// The system error code that says a named mutex already exists (Windows ERROR_ALREADY_EXISTS).
inline constexpr std::int32_t error_already_exists = 183;

inline constexpr const char* launcher_mutex_name = "VelmoraLauncher";
inline constexpr const wchar_t* message_title = L"Velmora native lancher updater";
inline constexpr const wchar_t* unexpected_error_text =
    L"Unexpected error has occured, please restart the game.";

// The operating system as the driver sees it. One implementation per platform
// (make_native_system), plus the tests' scripted fake.
class UpdaterSystem {
public:
    virtual ~UpdaterSystem() = default;

    // Opens updateLog.txt in the log folder, emptied; from then on log records go there.
    virtual void open_log() = 0;
    // Local time as "%d-%m-%Y %H:%M:%S" (time_text).
    virtual std::string current_time_text() = 0;

    // MoveFileExW / DeleteFileW semantics; on failure the code is left for last_error().
    virtual bool move_file(const std::wstring& from, const std::wstring& to, unsigned flags) = 0;
    virtual bool delete_file(const std::wstring& file) = 0;
    // The code of the last failed system call (GetLastError; errno on POSIX).
    virtual std::int32_t last_error() = 0;
    virtual void sleep_ms(unsigned milliseconds) = 0;

    // CreateMutexA(no attributes, not initially owned, name): the handle, or none when the
    // call failed; last_error() then tells error_already_exists when another process has it.
    virtual std::optional<std::intptr_t> create_mutex(const std::string& name) = 0;
    virtual void close_handle(std::intptr_t handle) = 0;

    // Starts path with the arguments and does not wait; failures go unnoticed.
    virtual void launch(const std::wstring& path, const std::vector<std::wstring>& arguments) = 0;
    // Shows the message with an OK button and waits until it is dismissed.
    virtual void show_message(const std::wstring& text, const std::wstring& title) = 0;
    // Opens the address with the system's default handler; the result is ignored.
    virtual void open_page(const std::wstring& address) = 0;
};

std::unique_ptr<UpdaterSystem> make_native_system();

// What every system's open_log does: updateLog.txt in the log folder, opened on `filesystem`
// (which must outlive the run) with appending off, so that each run starts the file afresh.
void open_update_log(filesystem::base_filesystem& filesystem);
// A broken-down local time as "%d-%m-%Y %H:%M:%S", for example 29-09-2020 11:15:02.
std::string time_text(const std::tm& local);

// Plain transcoding without validation (a surrogate pair becomes one four-byte sequence).
std::string to_utf8(std::wstring_view wide);
std::wstring to_wide(std::string_view utf8);

// A system-wide named mutex; the launcher holds one of the same name while it runs.
class NamedMutex {
public:
    NamedMutex(UpdaterSystem& system, std::string name);  // makes one try_lock
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool try_lock();
    void unlock();
    bool owned() const { return owned_; }

private:
    UpdaterSystem& system_;
    std::string name_;
    std::unique_ptr<std::optional<std::intptr_t>> handle_;
    bool owned_ = false;
};

// The command line as the argument walk sees it.
struct Arguments {
    std::wstring current_file;
    std::wstring new_file;
    std::wstring backup_file;
    bool simulate = false;
    UpdateResult expected_result = COMPLETE_SUCCESS;
    std::vector<std::wstring> pass_through;
};

// argv as given to the program (argv[0] is the program); needs at least three entries.
Arguments parse_arguments(const std::vector<std::wstring>& argv);

// One argument in the form CommandLineToArgvW and the C runtime parse back unchanged.
std::wstring quote_argument(const std::wstring& argument);
// The program path is quoted only when it holds a space; "/" becomes "\".
std::wstring build_command_line(std::wstring path, const std::vector<std::wstring>& arguments);

// The user message for a failed result; empty for the two success results.
std::wstring compose_message(UpdateResult result, std::int32_t error_code, const std::wstring& current_file,
                             const std::wstring& backup_file);

UpdateResult perform_update(UpdaterSystem& system, const std::wstring& new_file, const std::wstring& current_file,
                            const std::wstring& backup_file, std::int32_t& error_code, bool simulate,
                            UpdateResult expected_result);

void launch_process(UpdaterSystem& system, std::wstring path, std::vector<std::wstring> arguments);

// The whole run; returns the process exit code.
int run_updater(UpdaterSystem& system, const std::vector<std::wstring>& argv);

}  // namespace velmora::updater
