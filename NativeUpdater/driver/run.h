#pragma once

// The updater's run: the exclusion between updaters, the launcher's mutex, the log, the
// transaction, the verdict and the user message, and the hand-off to the launcher.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/updater_system.h"

namespace velmora::updater {

// The name of the launcher's mutex (NamedMutex); the launcher holds it while it runs.
inline constexpr const char* launcher_mutex_name = "VelmoraLauncher";

// Exit code of a run that an interruption ended before it could start the launcher; the
// launcher's file is whole (the previous or the new version), unless the log says otherwise.
inline constexpr int exit_interrupted = 2;
inline constexpr const wchar_t* message_title = L"Velmora native lancher updater";
inline constexpr const wchar_t* unexpected_error_text = L"Unexpected error has occured, please restart the game.";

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

// The user message for a failed result; empty for the two success results.
std::wstring compose_message(UpdateResult result, std::int32_t error_code, const std::wstring& current_file,
                             const std::wstring& backup_file);

// Starts the launcher; a start that fails is logged as an error with the system's code and the
// path, and changes nothing else.
void launch_process(UpdaterSystem& system, std::wstring path, std::vector<std::wstring> arguments);

// The whole run; returns the process exit code.
int run_updater(UpdaterSystem& system, const std::vector<std::wstring>& argv);

}  // namespace velmora::updater
