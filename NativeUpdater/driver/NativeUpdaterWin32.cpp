// The updater's driver, the same on every platform: command line, install transaction, outcome
// selection, user messages and the hand-off to the launcher. Only the system calls are per
// platform (windows/system_win.cpp, posix/system_posix.cpp).
//
// Log lines name the source file of their statement: the driver's lines name "NativeUpdaterWin32"
// on every platform, the name support tools and people read the log by.

#include "driver/NativeUpdaterWin32.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "velmora/build_info/BuildInfo.h"
#include "velmora/filesystem/filesystem.h"
#include "velmora/filesystem/path.h"
#include "velmora/logging/Log.h"
#include "velmora/log_file/LogFile.h"

namespace velmora::updater {

// ---- what every system shares ----

void open_update_log(filesystem::base_filesystem& filesystem, bool append,
                     void (*empty_if_alone)(const filesystem::path& file, bool may_empty)) {
    const filesystem::path file = filesystem::join(logging::log_folder(), logging::log_file_name);
    std::error_code ignored;
    filesystem.create_directories(file.parent_path(), ignored);
    empty_if_alone(file, !append);
    // Always at the end: another updater may be writing to the same file.
    logging::open_log_file(filesystem, file, true);
}

std::wstring partial_copy_of(const std::wstring& target) { return target + L".partial"; }
std::string partial_copy_of(const std::string& target) { return target + ".partial"; }

std::string updater_lock_name(std::wstring_view full_path) {
    // FNV-1a over the UTF-16 units: stable across builds and platforms, and a name that holds
    // no path separator (a "\" in a Windows object name would name a namespace).
    std::uint64_t hash = 14695981039346656037ull;
    for (wchar_t unit : full_path) {
        const auto value = static_cast<std::uint32_t>(unit) & 0xffffu;
        hash = (hash ^ (value & 0xffu)) * 1099511628211ull;
        hash = (hash ^ (value >> 8)) * 1099511628211ull;
    }
    static const char digits[] = "0123456789abcdef";
    std::string name = "VelmoraUpdater-";
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(digits[(hash >> shift) & 0xfu]);
    return name;
}

std::string time_text(const std::tm& local) {
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, "%d-%m-%Y %H:%M:%S", &local));
}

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

// ---- command line ----

Arguments parse_arguments(const std::vector<std::wstring>& argv) {
    static const std::pair<std::wstring_view, UpdateResult> flags[] = {
        {L"--simulate_COMPLETE_SUCCESS", COMPLETE_SUCCESS}, {L"--simulate_LEFTOVER_BACKUP", LEFTOVER_BACKUP},
        {L"--simulate_BACKUP_FAILED", BACKUP_FAILED},       {L"--simulate_ROLLED_BACK", ROLLED_BACK},
        {L"--simulate_COMPLETE_FAILURE", COMPLETE_FAILURE},
    };
    Arguments arguments;
    arguments.current_file = argv.at(1);
    arguments.new_file = argv.at(2);
    arguments.backup_file = arguments.current_file + L".backup";
    for (std::size_t i = 3; i < argv.size(); ++i) {
        bool is_flag = false;
        for (const auto& [flag, result] : flags) {
            if (argv[i] == flag) {
                arguments.simulate = true;
                arguments.expected_result = result;
                is_flag = true;
                break;
            }
        }
        if (!is_flag) arguments.pass_through.push_back(argv[i]);
    }
    return arguments;
}

std::wstring quote_argument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them: then each one is doubled and the
        // quote itself escaped.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        quoted.push_back(c);
        backslashes = 0;
    }
    // The closing quote must not be escaped by trailing backslashes.
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::wstring build_command_line(std::wstring path, const std::vector<std::wstring>& arguments) {
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    // The program name is parsed without escapes (up to the next quote, or the next blank), so
    // it keeps its plain form.
    std::wstring line = path.find(L' ') == std::wstring::npos ? path : L"\"" + path + L"\"";
    for (const std::wstring& argument : arguments) {
        line += L' ';
        line += quote_argument(argument);
    }
    return line;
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

// ---- install transaction ----

namespace {

enum class RetryLevel { warning, error };

// What one attempt of a step did.
enum class Attempt { succeeded, failed, failed_for_good };
// An attempt's outcome, with the code of a failure when it is not the system's last one (an
// attempt that put the launcher back after its failure).
struct Tried {
    Tried(Attempt how, std::optional<std::int32_t> failure = std::nullopt) : kind(how), code(failure) {}
    Attempt kind;
    std::optional<std::int32_t> code;
};
// How a step's retry loop ended.
enum class LoopEnd { success, failure, interrupted };

// What a retry loop does about an interruption.
enum class OnInterruption {
    stop,   // end before the next attempt (the attempt in flight is finished)
    hurry,  // go on with every attempt, 25 ms apart: the launcher's path is empty until it succeeds
};

constexpr unsigned retry_pause_ms = 1000;
constexpr unsigned urgent_pause_ms = 25;

void log_retry(RetryLevel level, std::int32_t error_code, int number) {
    if (level == RetryLevel::warning) {
        VELMORA_LOG_BREADCRUMB(Warning, update, "default") << error_code << ", going for attempt " << number << "...";
    } else {
        VELMORA_LOG_BREADCRUMB(Error, update, "default") << error_code << ", going for attempt " << number << "...";
    }
}

// One bounded retry loop: no wait before the first attempt or after the last; before each
// other attempt a line with the previous failure's code and the number of the coming attempt.
// `noticed` is called once, with the interruption's name, when a hurrying loop first sees one.
template <typename AttemptFn, typename Noticed>
LoopEnd retry(UpdaterSystem& system, bool simulate, int attempts, RetryLevel level, std::int32_t& error_code,
              OnInterruption on_interruption, AttemptFn attempt, Noticed noticed) {
    bool hurrying = false;
    auto interrupted = [&] {
        const std::string name = system.interruption();
        if (name.empty()) return false;
        if (on_interruption == OnInterruption::hurry && !hurrying) {
            hurrying = true;
            noticed(name);
        }
        return true;
    };
    for (int number = 1; number <= attempts; ++number) {
        if (interrupted() && on_interruption == OnInterruption::stop) return LoopEnd::interrupted;
        if (number > 1) {
            log_retry(level, error_code, number);
            if (!simulate) {
                if (hurrying) {
                    system.pause_ms(urgent_pause_ms);
                } else {
                    system.sleep_ms(retry_pause_ms);
                    if (interrupted() && on_interruption == OnInterruption::stop) return LoopEnd::interrupted;
                    if (hurrying) system.pause_ms(urgent_pause_ms);
                }
            }
        }
        const Tried tried = attempt();
        if (tried.kind == Attempt::succeeded) return LoopEnd::success;
        error_code = tried.code ? *tried.code : system.last_error();
        if (tried.kind == Attempt::failed_for_good) return LoopEnd::failure;
    }
    return LoopEnd::failure;
}

template <typename AttemptFn>
LoopEnd retry(UpdaterSystem& system, bool simulate, int attempts, RetryLevel level, std::int32_t& error_code,
              AttemptFn attempt) {
    return retry(system, simulate, attempts, level, error_code, OnInterruption::stop, attempt,
                 [](const std::string&) {});
}

constexpr int step_attempts = 30;
constexpr int rollback_attempts = 120;

std::string new_file_problem(UpdaterSystem& system, NewFileState state) {
    switch (state) {
    case NewFileState::missing:
        return "it does not exist";
    case NewFileState::unavailable:
        return "it cannot be moved";
    case NewFileState::not_a_file:
        return "it is not a file";
    case NewFileState::empty:
        return "it is empty";
    case NewFileState::not_a_program:
        return system.not_a_program_reason();
    case NewFileState::the_launcher:
        return "it is the launcher itself";
    case NewFileState::the_backup:
        return "it is the launcher's backup";
    case NewFileState::ready:
        break;
    }
    return "it cannot be used";
}

// Where the launcher's file is while the transaction runs.
enum class Launcher {
    in_place,  // at its path, no backup of this run
    linked,    // at its path, and the backup is a second name of it
    aside,     // moved to the backup name: the path is empty
    replaced,  // the new version is at the path
};

// The transaction's steps; `error_code` follows each attempt (run_transaction hands it out).
TransactionOutcome transaction_steps(UpdaterSystem& system, const Arguments& update, bool another_updater_ran,
                                     std::int32_t& error_code) {
    const std::wstring& new_file = update.new_file;
    const std::wstring& current_file = update.current_file;
    const std::wstring& backup_file = update.backup_file;
    const bool simulate = update.simulate;
    const UpdateResult expected_result = update.expected_result;
    const std::string current = to_utf8(current_file);
    const std::string backup = to_utf8(backup_file);
    const std::string fresh = to_utf8(new_file);
    auto nothing_changed = [&]() -> TransactionOutcome {
        VELMORA_LOG_BREADCRUMB(Warning, update, "default")
            << "Interrupted by " << system.interruption()
            << " before the launcher was moved aside; nothing was changed.";
        return {BACKUP_FAILED, TransactionEnd::interrupted};
    };

    // The launcher is moved aside only for a new file that can take its place: one that is not
    // there yet or is held for a moment gets the step's retries while the launcher stays put.
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Checking new version of the launcher...";
    NewFileState state = NewFileState::ready;
    const LoopEnd checked = retry(system, simulate, step_attempts, RetryLevel::warning, error_code, [&]() -> Tried {
        if (simulate) return Attempt::succeeded;
        state = system.check_new_file(new_file);
        switch (state) {
        case NewFileState::ready:
            // Installing the launcher over itself would lose it (the backup's rename takes the only
            // file), and installing the backup would install the old version.
            if (system.same_file(new_file, current_file)) state = NewFileState::the_launcher;
            if (state == NewFileState::ready && system.same_file(new_file, backup_file)) {
                state = NewFileState::the_backup;
            }
            if (state == NewFileState::ready) return Attempt::succeeded;
            return {Attempt::failed_for_good, error_invalid_argument};
        case NewFileState::missing:
            return another_updater_ran ? Attempt::failed_for_good : Attempt::failed;
        case NewFileState::unavailable:
            return Attempt::failed;
        case NewFileState::not_a_file:
        case NewFileState::empty:
        case NewFileState::not_a_program:
        case NewFileState::the_launcher:
        case NewFileState::the_backup:
            break;
        }
        return Attempt::failed_for_good;
    });
    if (checked == LoopEnd::interrupted) return nothing_changed();
    if (checked == LoopEnd::failure) {
        if (another_updater_ran && state == NewFileState::missing) {
            VELMORA_LOG_BREADCRUMB(Info, update, "default")
                << "Nothing to install: " << fresh << " is gone, taken by the updater that ran before this one.";
            return {BACKUP_FAILED, TransactionEnd::nothing_to_install};
        }
        VELMORA_LOG_BREADCRUMB(Error, update, "default")
            << "Cannot install " << fresh << ": " << new_file_problem(system, state) << " (error code " << error_code
            << "). Nothing was changed.";
        return {BACKUP_FAILED, TransactionEnd::completed};
    }
    error_code = 0;

    // The new file's data must be on disk before its name is: a power cut after the rename
    // would otherwise leave an empty or partly written launcher. A new file on another volume
    // is copied beside the launcher (flushed) before the launcher moves: the install is then a
    // rename, not a copy made while the launcher's path is empty; so is one that cannot be
    // flushed where it is.
    std::wstring source = new_file;
    const std::wstring partial = partial_copy_of(current_file);
    bool staged = false;
    auto stage = [&]() {
        VELMORA_LOG_BREADCRUMB(Info, update, "default")
            << "Copying " << fresh << " to " << to_utf8(partial) << " beside the launcher...";
        if (!system.copy_file(new_file, partial)) return false;
        staged = true;
        source = partial;
        return true;
    };
    if (!simulate) {
        bool copy = !system.same_volume(new_file, current_file);
        if (!copy && !system.flush_file(new_file)) {
            VELMORA_LOG_BREADCRUMB(Warning, update, "default")
                << "Cannot flush " << fresh << " to disk (error code " << system.last_error()
                << "); it is copied beside the launcher instead.";
            copy = true;
        }
        if (copy && !stage()) {
            error_code = system.last_error();
            if (!system.interruption().empty()) return nothing_changed();
            VELMORA_LOG_BREADCRUMB(Error, update, "default")
                << "Cannot install " << fresh << ": copying it beside the launcher failed (error code " << error_code
                << "). Nothing was changed.";
            return {BACKUP_FAILED, TransactionEnd::completed};
        }
    }
    // Whatever ends the run before the install, the copy goes (the new file itself stays).
    auto drop_copy = [&](TransactionOutcome outcome) {
        if (staged) system.delete_file(partial);
        return outcome;
    };

    // The backup: a second name of the launcher where the volume has such links (its path then
    // never empties), else the launcher moved aside, and put back as soon as an install attempt
    // fails, so that it is aside only for the instant of the pair of renames.
    Launcher where = Launcher::in_place;
    bool links_refused = false;
    auto make_backup = [&]() {
        if (!links_refused && system.link_file(current_file, backup_file)) {
            where = Launcher::linked;
            return true;
        }
        if (!system.move_file(current_file, backup_file, move_flags::aside)) return false;
        links_refused = true;
        where = Launcher::aside;
        return true;
    };
    auto put_back = [&]() {
        if (where == Launcher::aside && system.move_file(backup_file, current_file, move_flags::backup)) {
            where = Launcher::in_place;
        }
    };
    auto install_from = [&](const std::wstring& from) {
        if (where == Launcher::in_place && !make_backup()) return false;
        if (!system.move_file(from, current_file, move_flags::install)) return false;
        where = Launcher::replaced;
        return true;
    };

    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Backing up previous version of the launcher...";
    const LoopEnd backed_up = retry(system, simulate, step_attempts, RetryLevel::warning, error_code, [&]() -> Tried {
        if (simulate) return expected_result != BACKUP_FAILED ? Attempt::succeeded : Attempt::failed;
        return make_backup() ? Attempt::succeeded : Attempt::failed;
    });
    if (backed_up == LoopEnd::interrupted) return drop_copy(nothing_changed());
    if (backed_up == LoopEnd::failure) {
        VELMORA_LOG_BREADCRUMB(Error, update, "default")
            << "Could not back up file: " << current << " by moving to " << backup << ".";
        return drop_copy({BACKUP_FAILED, TransactionEnd::completed});
    }
    error_code = 0;
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Previous version has been backed up as " << backup << ".";

    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Installing new version of the launcher...";
    const LoopEnd installed = retry(system, simulate, step_attempts, RetryLevel::error, error_code, [&]() -> Tried {
        if (simulate) {
            const bool installs = expected_result == COMPLETE_SUCCESS || expected_result == LEFTOVER_BACKUP;
            return installs ? Attempt::succeeded : Attempt::failed;
        }
        if (install_from(source)) return Attempt::succeeded;
        std::int32_t code = system.last_error();
        if (code == error_not_same_device && !staged) {
            // The volumes looked the same but are not (a bind mount, a folder linked to another
            // drive): the copy is made beside the launcher with the launcher in place.
            put_back();
            if (where == Launcher::aside) return {Attempt::failed, code};
            if (!stage()) return Attempt::failed;
            if (install_from(source)) return Attempt::succeeded;
            code = system.last_error();
        }
        put_back();
        return {Attempt::failed, code};
    });
    if (installed != LoopEnd::success) {
        bool interrupted = false;
        auto notice = [&](const std::string& name) {
            if (interrupted) return;
            interrupted = true;
            VELMORA_LOG_BREADCRUMB(Warning, update, "default")
                << "Interrupted by " << name << " while the launcher was moved aside; restoring it at once.";
        };
        if (installed == LoopEnd::interrupted) {
            notice(system.interruption());
        } else {
            VELMORA_LOG_BREADCRUMB(Error, update, "default")
                << "Failed to install update: " << fresh << ". Going to attempt a rollback.";
        }
        VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Restoring the old version of the launcher...";
        const LoopEnd restored = retry(
            system, simulate, rollback_attempts, RetryLevel::error, error_code, OnInterruption::hurry,
            [&]() -> Tried {
                if (simulate) return expected_result == ROLLED_BACK ? Attempt::succeeded : Attempt::failed;
                if (where == Launcher::aside) {
                    if (!system.move_file(backup_file, current_file, move_flags::backup)) return Attempt::failed;
                } else if (where == Launcher::linked) {
                    // The launcher never left its path; only its second name goes. Should that
                    // fail, the next run's backup replaces it.
                    system.delete_file(backup_file);
                }
                where = Launcher::in_place;
                return Attempt::succeeded;
            },
            notice);
        const TransactionEnd end = interrupted ? TransactionEnd::interrupted : TransactionEnd::completed;
        if (restored != LoopEnd::success) {
            VELMORA_LOG_BREADCRUMB(Error, update, "default")
                << "Could not restore file by moving: " << backup << " to " << current << "!!! This is a fatal error.";
            return drop_copy({COMPLETE_FAILURE, end});
        }
        VELMORA_LOG_BREADCRUMB(Info, update, "default")
            << "Restored " << backup << " to " << current << " successfully.";
        error_code = 0;
        return drop_copy({ROLLED_BACK, end});
    }
    // A move leaves no source: the copied new file goes too (should that fail, only the
    // download stays behind).
    if (staged) system.delete_file(new_file);
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Moved " << fresh << " to " << current << " successfully.";
    error_code = 0;

    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Removing backup file " << backup;
    const LoopEnd removed = retry(system, simulate, step_attempts, RetryLevel::error, error_code, [&]() -> Tried {
        if (simulate) return expected_result == COMPLETE_SUCCESS ? Attempt::succeeded : Attempt::failed;
        return system.delete_file(backup_file) ? Attempt::succeeded : Attempt::failed;
    });
    if (removed == LoopEnd::interrupted) {
        VELMORA_LOG_BREADCRUMB(Warning, update, "default")
            << "Interrupted by " << system.interruption() << " after the new version was installed; the backup "
            << backup << " is kept.";
        return {LEFTOVER_BACKUP, TransactionEnd::interrupted};
    }
    if (removed == LoopEnd::failure) {
        VELMORA_LOG_BREADCRUMB(Warning, update, "default")
            << "Couldn't remove previous version backup: " << backup << " with error code " << error_code
            << ". This is probably OK, but we are not happy about it...";
        return {LEFTOVER_BACKUP, TransactionEnd::completed};
    }
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Removed backup " << backup << " successfully.";
    return {COMPLETE_SUCCESS, TransactionEnd::completed};
}

}  // namespace

TransactionOutcome run_transaction(UpdaterSystem& system, const Arguments& update, bool another_updater_ran) {
    std::int32_t error_code = 0;
    TransactionOutcome outcome = transaction_steps(system, update, another_updater_ran, error_code);
    outcome.error_code = error_code;
    return outcome;
}

TransactionOutcome perform_update(UpdaterSystem& system, const Arguments& update) {
    return run_transaction(system, update, false);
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
