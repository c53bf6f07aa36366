#include "driver/log_source.h"

#include "driver/transaction.h"

#include <optional>
#include <string>

#include "velmora/logging/Log.h"

namespace velmora::updater {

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

}  // namespace velmora::updater
