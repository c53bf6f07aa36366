#include "driver/log_source.h"

#include "driver/run.h"

#include <exception>
#include <optional>
#include <utility>

#include "driver/transaction.h"
#include "velmora/build_info/BuildInfo.h"
#include "velmora/logging/Log.h"

namespace velmora::updater {

// ---- launcher mutex ----

NamedMutex::NamedMutex(UpdaterSystem& system, std::string name)
    : system_(system), name_(std::move(name)), handle_(std::make_unique<std::optional<std::intptr_t>>()) {
    try_lock();
}

NamedMutex::~NamedMutex() {
    if (handle_ && handle_->has_value()) system_.close_handle(**handle_);
}

bool NamedMutex::try_lock() {
    if (owned_) return true;
    *handle_ = system_.create_mutex(name_);
    const std::int32_t error = system_.last_error();
    // Only a handle to a mutex this process created is ours. No handle at all (for example
    // access denied to the launcher's mutex) means the launcher still runs.
    if (handle_->has_value() && error != error_already_exists) {
        owned_ = true;
    } else {
        if (handle_->has_value()) system_.close_handle(**handle_);
        handle_->reset();
        owned_ = false;
    }
    return owned_;
}

void NamedMutex::unlock() {
    if (handle_->has_value()) system_.close_handle(**handle_);
    handle_->reset();
    owned_ = false;
}

// ---- user messages ----

std::wstring compose_message(UpdateResult result, std::int32_t error_code, const std::wstring& current_file,
                             const std::wstring& backup_file) {
    const std::wstring code = std::to_wstring(error_code);
    switch (result) {
    case BACKUP_FAILED:
        return L"The updater encountered a problem while backing up the original file " + current_file + L" as " +
               backup_file + L"\nError code: " + code + L"\nThe old version will start again.";
    case ROLLED_BACK:
        return L"The updater encountered a problem and rolled back to the previous version.\nError code: " + code +
               L"\nThe old version will start again.";
    case COMPLETE_FAILURE:
        return L"The updater encountered a problem and was unable to roll back to the previous version.\n"
               L"Error code: " +
               code + L"\n\nPlease reinstall the launcher from: " + to_wide(build_info.reinstall_url) +
               L"\n\nWe'll just open it for you...";
    case COMPLETE_SUCCESS:
    case LEFTOVER_BACKUP:
        break;
    }
    return {};
}

void launch_process(UpdaterSystem& system, std::wstring path, std::vector<std::wstring> arguments) {
    if (!system.launch(path, arguments)) {
        // The outcome and the exit code stay what the update made them; only the log can tell
        // that the launcher did not come back.
        const std::int32_t error_code = system.last_error();
        VELMORA_LOG_ERROR(Error) << "Could not start the launcher " << to_utf8(path) << " (error code " << error_code
                                 << ").";
    }
}

// ---- the run ----

namespace {

// The run's first lines: what is updated with what, whether the launcher has let go, a dry run.
void log_run_start(UpdaterSystem& system, const Arguments& arguments, NamedMutex& launcher_mutex) {
    VELMORA_LOG_BREADCRUMB(Info, update, "default")
        << system.current_time_text() << " - going to update " << to_utf8(arguments.current_file) << " using "
        << to_utf8(arguments.new_file);
    if (launcher_mutex.try_lock()) {
        VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Launcher is definitely closed.";
    } else {
        VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Launcher isn't closed. :(";
    }
    if (arguments.simulate) VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Simulating update run...";
}

// The files the transaction works on. A launcher path that is a link stays one: the file it
// leads to is what is backed up and replaced (moving the link would replace it by a plain copy
// and leave its target old). The restart still goes through the path the launcher was given.
Arguments files_to_update(UpdaterSystem& system, const Arguments& arguments) {
    const std::wstring target = system.link_target(arguments.current_file);
    if (target.empty()) return arguments;
    Arguments update = arguments;
    update.current_file = target;
    update.backup_file = target + L".backup";
    VELMORA_LOG_BREADCRUMB(Info, update, "default")
        << "The launcher " << to_utf8(arguments.current_file) << " is a link to " << to_utf8(target)
        << ": that file is updated, and the link stays.";
    return update;
}

// A run that ended while the launcher was moved aside (killed, a crash, a power cut) left its
// path empty beside the backup: it goes back before anything else is done.
void restore_lost_launcher(UpdaterSystem& system, const Arguments& arguments) {
    if (arguments.simulate) return;
    if (system.path_holds(arguments.current_file) != PathHolds::nothing ||
        system.path_holds(arguments.backup_file) != PathHolds::file) {
        return;
    }
    const std::string current = to_utf8(arguments.current_file);
    const std::string backup = to_utf8(arguments.backup_file);
    if (system.move_file(arguments.backup_file, arguments.current_file, move_flags::backup)) {
        VELMORA_LOG_BREADCRUMB(Info, update, "default")
            << "Restored " << current << " from " << backup << ", where an interrupted update had left it.";
    } else {
        const std::int32_t code = system.last_error();
        VELMORA_LOG_BREADCRUMB(Error, update, "default")
            << "Could not restore " << current << " from " << backup << ", where an interrupted update had left it "
            << "(error code " << code << ").";
    }
}

void remove_unfinished_copy(UpdaterSystem& system, const Arguments& arguments) {
    if (arguments.simulate) return;
    // Only this run can have left it: updaters of one launcher run one at a time.
    const std::wstring partial = partial_copy_of(arguments.current_file);
    if (system.delete_file(partial)) {
        VELMORA_LOG_BREADCRUMB(Info, update, "default")
            << "Removed " << to_utf8(partial) << ", an unfinished copy left by an interrupted update.";
    }
}

void log_simulation_verdict(const Arguments& arguments, UpdateResult result) {
    if (!arguments.simulate) return;
    if (result == arguments.expected_result) {
        VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Simulation successful, result matched the expected result.";
    } else {
        VELMORA_LOG_BREADCRUMB(Info, update, "default")
            << "Simulation failed, result did not match the expected result.";
    }
}

// What a result means for the rest of the run, logged as the update's verdict.
struct Verdict {
    bool success = false;
    bool relaunch = true;  // false when the launcher is lost
};

Verdict judge(UpdateResult result) {
    Verdict verdict;
    switch (result) {
    case COMPLETE_SUCCESS:
    case LEFTOVER_BACKUP:
        VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Update succeeded!";
        verdict.success = true;
        break;
    case BACKUP_FAILED:
    case ROLLED_BACK:
        VELMORA_LOG_ERROR(Error) << "Update failed!";
        break;
    case COMPLETE_FAILURE:
        VELMORA_LOG_ERROR(Error) << "Update failed completely and the launcher is unrecoverable!";
        verdict.relaunch = false;
        break;
    }
    return verdict;
}

// An interrupted run starts nothing, apart from telling a player who lost the launcher where to
// get it again.
bool interrupted_before_launch(UpdaterSystem& system) {
    const std::string name = system.interruption();
    if (name.empty()) return false;
    VELMORA_LOG_BREADCRUMB(Warning, update, "default") << "Interrupted by " << name << "; the launcher is not started.";
    return true;
}

// Starts the launcher again (a dry run only says what it would start).
void relaunch(UpdaterSystem& system, const Arguments& arguments, std::vector<std::wstring> pass_through) {
    if (!arguments.simulate) {
        launch_process(system, arguments.current_file, std::move(pass_through));
        return;
    }
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Would run launcher, if this wasn't a simulation...";
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "currentFile would be: " << to_utf8(arguments.current_file);
    if (pass_through.empty()) return;
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Args would be:";
    for (const std::wstring& argument : pass_through) {
        VELMORA_LOG_BREADCRUMB(Info, update, "default") << to_utf8(argument);
    }
}

// After the transaction, with the launcher's mutex given back: the user message for a failure,
// then the launcher started again, or, when it is lost, the reinstall page. The exit code.
int hand_back(UpdaterSystem& system, const Arguments& arguments, const Verdict& verdict, const std::wstring& message) {
    if (verdict.relaunch && interrupted_before_launch(system)) return exit_interrupted;
    if (!verdict.success) system.show_message(message, message_title);
    if (verdict.relaunch) {
        if (interrupted_before_launch(system)) return exit_interrupted;
        std::vector<std::wstring> pass_through = arguments.pass_through;
        if (!verdict.success) pass_through.push_back(L"--skipUpdate");
        relaunch(system, arguments, std::move(pass_through));
        return 0;
    }
    if (arguments.simulate) {
        VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Would exit with error, if this wasn't a simulation...";
    }
    if (!system.open_page(to_wide(build_info.reinstall_url))) {
        const std::int32_t error_code = system.last_error();
        VELMORA_LOG_ERROR(Error) << "Could not open the reinstall page " << build_info.reinstall_url << " (error code "
                                 << error_code << ").";
    }
    return 1;
}

int run_guarded(UpdaterSystem& system, const std::vector<std::wstring>& argv, NamedMutex& launcher_mutex,
                bool another_updater_ran) {
    const Arguments arguments = parse_arguments(argv);
    log_run_start(system, arguments, launcher_mutex);
    const Arguments update = files_to_update(system, arguments);
    restore_lost_launcher(system, update);
    remove_unfinished_copy(system, update);

    const TransactionOutcome outcome = run_transaction(system, update, another_updater_ran);
    // The launcher's file is whole again (or its loss is logged): a closing console may end the
    // process from here on.
    system.settle();
    if (outcome.end == TransactionEnd::nothing_to_install) {
        launcher_mutex.unlock();
        return 0;
    }

    log_simulation_verdict(arguments, outcome.result);
    const Verdict verdict = judge(outcome.result);
    const std::wstring message =
        compose_message(outcome.result, outcome.error_code, update.current_file, update.backup_file);
    launcher_mutex.unlock();
    return hand_back(system, arguments, verdict, message);
}

}  // namespace

int run_updater(UpdaterSystem& system, const std::vector<std::wstring>& argv) {
    if (argv.size() < 3) return -1;
    system.watch_interruptions();
    // One updater per launcher, before the log is opened: a second one must neither empty the
    // first one's log nor touch a file while the first one works.
    const UpdaterLock exclusion = system.lock_updater(argv[1]);
    if (exclusion == UpdaterLock::interrupted) return exit_interrupted;
    const bool another_updater_ran = exclusion == UpdaterLock::taken_after_wait;
    NamedMutex launcher_mutex(system, launcher_mutex_name);
    system.open_log(another_updater_ran);
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (launcher_mutex.try_lock() || !system.interruption().empty()) break;
        system.sleep_ms(1000);
    }
    const std::string interruption = system.interruption();
    if (!interruption.empty()) {
        VELMORA_LOG_BREADCRUMB(Warning, update, "default")
            << "Interrupted by " << interruption << " before the update began; nothing was changed.";
        system.settle();
        return exit_interrupted;
    }
    try {
        return run_guarded(system, argv, launcher_mutex, another_updater_ran);
    } catch (...) {
        system.settle();
        system.show_message(unexpected_error_text, message_title);
        return 1;
    }
}

}  // namespace velmora::updater
