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

// How a step is retried: how many attempts at most, the level of the line before each retry,
// and what an interruption does to it.
struct RetryPolicy {
    int attempts;
    RetryLevel level;
    OnInterruption on_interruption = OnInterruption::stop;
};

// The check and the backup: a failure there changes nothing yet.
constexpr RetryPolicy check_retries{30, RetryLevel::warning};
constexpr RetryPolicy backup_retries{30, RetryLevel::warning};
// The install and the backup's removal.
constexpr RetryPolicy install_retries{30, RetryLevel::error};
constexpr RetryPolicy removal_retries{30, RetryLevel::error};
// The rollback goes on through an interruption: the launcher must be whole again.
constexpr RetryPolicy rollback_retries{120, RetryLevel::error, OnInterruption::hurry};

constexpr unsigned retry_pause_ms = 1000;
constexpr unsigned urgent_pause_ms = 25;

void log_retry(RetryLevel level, std::int32_t error_code, int number) {
    if (level == RetryLevel::warning) {
        VELMORA_LOG_BREADCRUMB(Warning, update, "default") << error_code << ", going for attempt " << number << "...";
    } else {
        VELMORA_LOG_BREADCRUMB(Error, update, "default") << error_code << ", going for attempt " << number << "...";
    }
}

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

// One install transaction: its files, what it has done to them so far, and the code of the step
// that decides its result (error_code, which follows each attempt). Each step is one member
// function; a step that ends the transaction answers its outcome, one after which the
// transaction goes on answers nothing.
class Transaction {
public:
    Transaction(UpdaterSystem& system, const Arguments& update, bool another_updater_ran)
        : system_(system),
          update_(update),
          another_updater_ran_(another_updater_ran),
          simulate_(update.simulate),
          current_(to_utf8(update.current_file)),
          backup_(to_utf8(update.backup_file)),
          fresh_(to_utf8(update.new_file)),
          partial_(partial_copy_of(update.current_file)),
          source_(update.new_file) {}

    TransactionOutcome run() {
        if (Ended ended = check_new_file()) return *ended;
        if (Ended ended = stage_new_file()) return *ended;
        if (Ended ended = back_up()) return drop_copy(*ended);
        const LoopEnd installed = install();
        if (installed != LoopEnd::success) return drop_copy(roll_back(installed));
        installed_from_source();
        return remove_backup();
    }

    std::int32_t error_code() const { return error_code_; }

private:
    using Ended = std::optional<TransactionOutcome>;

    Ended check_new_file();
    Ended stage_new_file();
    Ended back_up();
    LoopEnd install();
    TransactionOutcome roll_back(LoopEnd installed);
    void installed_from_source();
    TransactionOutcome remove_backup();

    Tried check_attempt();
    Tried install_attempt();
    bool stage();
    bool make_backup();
    void put_back();
    bool install_from(const std::wstring& from);
    TransactionOutcome nothing_changed();
    // Whatever ends the run before the install, the copy goes (the new file itself stays).
    TransactionOutcome drop_copy(TransactionOutcome outcome) {
        if (staged_) system_.delete_file(partial_);
        return outcome;
    }

    // One bounded retry loop: no wait before the first attempt or after the last; before each
    // other attempt a line with the previous failure's code and the number of the coming
    // attempt. `noticed` is called once, with the interruption's name, when a hurrying loop
    // first sees one.
    template <typename AttemptFn, typename Noticed>
    LoopEnd retry(const RetryPolicy& policy, AttemptFn attempt, Noticed noticed);
    template <typename AttemptFn>
    LoopEnd retry(const RetryPolicy& policy, AttemptFn attempt) {
        return retry(policy, attempt, [](const std::string&) {});
    }

    UpdaterSystem& system_;
    const Arguments& update_;
    const bool another_updater_ran_;
    const bool simulate_;
    // The files as the log shows them.
    const std::string current_;
    const std::string backup_;
    const std::string fresh_;
    // Where a copy of the new file beside the launcher is made.
    const std::wstring partial_;

    std::int32_t error_code_ = 0;
    // What the last check found.
    NewFileState state_ = NewFileState::ready;
    // What the install renames into place: the new file, or its copy beside the launcher.
    std::wstring source_;
    bool staged_ = false;
    Launcher where_ = Launcher::in_place;
    // The volume made no second name of the launcher once: from then on it is moved aside.
    bool links_refused_ = false;
};

template <typename AttemptFn, typename Noticed>
LoopEnd Transaction::retry(const RetryPolicy& policy, AttemptFn attempt, Noticed noticed) {
    const bool stops = policy.on_interruption == OnInterruption::stop;
    bool hurrying = false;
    auto interrupted = [&] {
        const std::string name = system_.interruption();
        if (name.empty()) return false;
        if (!stops && !hurrying) {
            hurrying = true;
            noticed(name);
        }
        return true;
    };
    for (int number = 1; number <= policy.attempts; ++number) {
        if (interrupted() && stops) return LoopEnd::interrupted;
        if (number > 1) {
            log_retry(policy.level, error_code_, number);
            if (!simulate_) {
                if (hurrying) {
                    system_.pause_ms(urgent_pause_ms);
                } else {
                    system_.sleep_ms(retry_pause_ms);
                    if (interrupted() && stops) return LoopEnd::interrupted;
                    if (hurrying) system_.pause_ms(urgent_pause_ms);
                }
            }
        }
        const Tried tried = attempt();
        if (tried.kind == Attempt::succeeded) return LoopEnd::success;
        error_code_ = tried.code ? *tried.code : system_.last_error();
        if (tried.kind == Attempt::failed_for_good) return LoopEnd::failure;
    }
    return LoopEnd::failure;
}

TransactionOutcome Transaction::nothing_changed() {
    VELMORA_LOG_BREADCRUMB(Warning, update, "default")
        << "Interrupted by " << system_.interruption() << " before the launcher was moved aside; nothing was changed.";
    return {BACKUP_FAILED, TransactionEnd::interrupted};
}

// The launcher is moved aside only for a new file that can take its place: one that is not
// there yet or is held for a moment gets the step's retries while the launcher stays put.
Transaction::Ended Transaction::check_new_file() {
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Checking new version of the launcher...";
    const LoopEnd checked = retry(check_retries, [&] { return check_attempt(); });
    if (checked == LoopEnd::interrupted) return nothing_changed();
    if (checked == LoopEnd::failure) {
        if (another_updater_ran_ && state_ == NewFileState::missing) {
            VELMORA_LOG_BREADCRUMB(Info, update, "default")
                << "Nothing to install: " << fresh_ << " is gone, taken by the updater that ran before this one.";
            return TransactionOutcome{BACKUP_FAILED, TransactionEnd::nothing_to_install};
        }
        VELMORA_LOG_BREADCRUMB(Error, update, "default")
            << "Cannot install " << fresh_ << ": " << new_file_problem(system_, state_) << " (error code "
            << error_code_ << "). Nothing was changed.";
        return TransactionOutcome{BACKUP_FAILED, TransactionEnd::completed};
    }
    error_code_ = 0;
    return std::nullopt;
}

Tried Transaction::check_attempt() {
    if (simulate_) return Attempt::succeeded;
    state_ = system_.check_new_file(update_.new_file);
    switch (state_) {
    case NewFileState::ready:
        // Installing the launcher over itself would lose it (the backup's rename takes the only
        // file), and installing the backup would install the old version.
        if (system_.same_file(update_.new_file, update_.current_file)) state_ = NewFileState::the_launcher;
        if (state_ == NewFileState::ready && system_.same_file(update_.new_file, update_.backup_file)) {
            state_ = NewFileState::the_backup;
        }
        if (state_ == NewFileState::ready) return Attempt::succeeded;
        return {Attempt::failed_for_good, error_invalid_argument};
    case NewFileState::missing:
        return another_updater_ran_ ? Attempt::failed_for_good : Attempt::failed;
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
}

// The new file's data must be on disk before its name is: a power cut after the rename would
// otherwise leave an empty or partly written launcher. A new file on another volume is copied
// beside the launcher (flushed) before the launcher moves: the install is then a rename, not a
// copy made while the launcher's path is empty; so is one that cannot be flushed where it is.
Transaction::Ended Transaction::stage_new_file() {
    if (simulate_) return std::nullopt;
    bool copy = !system_.same_volume(update_.new_file, update_.current_file);
    if (!copy && !system_.flush_file(update_.new_file)) {
        VELMORA_LOG_BREADCRUMB(Warning, update, "default")
            << "Cannot flush " << fresh_ << " to disk (error code " << system_.last_error()
            << "); it is copied beside the launcher instead.";
        copy = true;
    }
    if (copy && !stage()) {
        error_code_ = system_.last_error();
        if (!system_.interruption().empty()) return nothing_changed();
        VELMORA_LOG_BREADCRUMB(Error, update, "default")
            << "Cannot install " << fresh_ << ": copying it beside the launcher failed (error code " << error_code_
            << "). Nothing was changed.";
        return TransactionOutcome{BACKUP_FAILED, TransactionEnd::completed};
    }
    return std::nullopt;
}

bool Transaction::stage() {
    VELMORA_LOG_BREADCRUMB(Info, update, "default")
        << "Copying " << fresh_ << " to " << to_utf8(partial_) << " beside the launcher...";
    if (!system_.copy_file(update_.new_file, partial_)) return false;
    staged_ = true;
    source_ = partial_;
    return true;
}

// The backup: a second name of the launcher where the volume has such links (its path then
// never empties), else the launcher moved aside, and put back as soon as an install attempt
// fails, so that it is aside only for the instant of the pair of renames.
Transaction::Ended Transaction::back_up() {
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Backing up previous version of the launcher...";
    const LoopEnd backed_up = retry(backup_retries, [&]() -> Tried {
        if (simulate_) return update_.expected_result != BACKUP_FAILED ? Attempt::succeeded : Attempt::failed;
        return make_backup() ? Attempt::succeeded : Attempt::failed;
    });
    if (backed_up == LoopEnd::interrupted) return nothing_changed();
    if (backed_up == LoopEnd::failure) {
        VELMORA_LOG_BREADCRUMB(Error, update, "default")
            << "Could not back up file: " << current_ << " by moving to " << backup_ << ".";
        return TransactionOutcome{BACKUP_FAILED, TransactionEnd::completed};
    }
    error_code_ = 0;
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Previous version has been backed up as " << backup_ << ".";
    return std::nullopt;
}

bool Transaction::make_backup() {
    if (!links_refused_ && system_.link_file(update_.current_file, update_.backup_file)) {
        where_ = Launcher::linked;
        return true;
    }
    if (!system_.move_file(update_.current_file, update_.backup_file, move_flags::aside)) return false;
    links_refused_ = true;
    where_ = Launcher::aside;
    return true;
}

void Transaction::put_back() {
    if (where_ == Launcher::aside && system_.move_file(update_.backup_file, update_.current_file, move_flags::backup)) {
        where_ = Launcher::in_place;
    }
}

bool Transaction::install_from(const std::wstring& from) {
    if (where_ == Launcher::in_place && !make_backup()) return false;
    if (!system_.move_file(from, update_.current_file, move_flags::install)) return false;
    where_ = Launcher::replaced;
    return true;
}

LoopEnd Transaction::install() {
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Installing new version of the launcher...";
    return retry(install_retries, [&] { return install_attempt(); });
}

Tried Transaction::install_attempt() {
    if (simulate_) {
        const UpdateResult expected = update_.expected_result;
        const bool installs = expected == COMPLETE_SUCCESS || expected == LEFTOVER_BACKUP;
        return installs ? Attempt::succeeded : Attempt::failed;
    }
    if (install_from(source_)) return Attempt::succeeded;
    std::int32_t code = system_.last_error();
    if (code == error_not_same_device && !staged_) {
        // The volumes looked the same but are not (a bind mount, a folder linked to another
        // drive): the copy is made beside the launcher with the launcher in place.
        put_back();
        if (where_ == Launcher::aside) return {Attempt::failed, code};
        if (!stage()) return Attempt::failed;
        if (install_from(source_)) return Attempt::succeeded;
        code = system_.last_error();
    }
    put_back();
    return {Attempt::failed, code};
}

// An install that failed or was interrupted: the old version goes back to the launcher's path,
// through interruptions, 25 ms apart once one has come.
TransactionOutcome Transaction::roll_back(LoopEnd installed) {
    bool interrupted = false;
    auto notice = [&](const std::string& name) {
        if (interrupted) return;
        interrupted = true;
        VELMORA_LOG_BREADCRUMB(Warning, update, "default")
            << "Interrupted by " << name << " while the launcher was moved aside; restoring it at once.";
    };
    if (installed == LoopEnd::interrupted) {
        notice(system_.interruption());
    } else {
        VELMORA_LOG_BREADCRUMB(Error, update, "default")
            << "Failed to install update: " << fresh_ << ". Going to attempt a rollback.";
    }
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Restoring the old version of the launcher...";
    const LoopEnd restored = retry(
        rollback_retries,
        [&]() -> Tried {
            if (simulate_) return update_.expected_result == ROLLED_BACK ? Attempt::succeeded : Attempt::failed;
            if (where_ == Launcher::aside) {
                if (!system_.move_file(update_.backup_file, update_.current_file, move_flags::backup)) {
                    return Attempt::failed;
                }
            } else if (where_ == Launcher::linked) {
                // The launcher never left its path; only its second name goes. Should that fail,
                // the next run's backup replaces it.
                system_.delete_file(update_.backup_file);
            }
            where_ = Launcher::in_place;
            return Attempt::succeeded;
        },
        notice);
    const TransactionEnd end = interrupted ? TransactionEnd::interrupted : TransactionEnd::completed;
    if (restored != LoopEnd::success) {
        VELMORA_LOG_BREADCRUMB(Error, update, "default")
            << "Could not restore file by moving: " << backup_ << " to " << current_ << "!!! This is a fatal error.";
        return {COMPLETE_FAILURE, end};
    }
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Restored " << backup_ << " to " << current_ << " successfully.";
    error_code_ = 0;
    return {ROLLED_BACK, end};
}

void Transaction::installed_from_source() {
    // A move leaves no source: the copied new file goes too (should that fail, only the
    // download stays behind).
    if (staged_) system_.delete_file(update_.new_file);
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Moved " << fresh_ << " to " << current_ << " successfully.";
    error_code_ = 0;
}

TransactionOutcome Transaction::remove_backup() {
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Removing backup file " << backup_;
    const LoopEnd removed = retry(removal_retries, [&]() -> Tried {
        if (simulate_) return update_.expected_result == COMPLETE_SUCCESS ? Attempt::succeeded : Attempt::failed;
        return system_.delete_file(update_.backup_file) ? Attempt::succeeded : Attempt::failed;
    });
    if (removed == LoopEnd::interrupted) {
        VELMORA_LOG_BREADCRUMB(Warning, update, "default")
            << "Interrupted by " << system_.interruption() << " after the new version was installed; the backup "
            << backup_ << " is kept.";
        return {LEFTOVER_BACKUP, TransactionEnd::interrupted};
    }
    if (removed == LoopEnd::failure) {
        VELMORA_LOG_BREADCRUMB(Warning, update, "default")
            << "Couldn't remove previous version backup: " << backup_ << " with error code " << error_code_
            << ". This is probably OK, but we are not happy about it...";
        return {LEFTOVER_BACKUP, TransactionEnd::completed};
    }
    VELMORA_LOG_BREADCRUMB(Info, update, "default") << "Removed backup " << backup_ << " successfully.";
    return {COMPLETE_SUCCESS, TransactionEnd::completed};
}

}  // namespace

TransactionOutcome run_transaction(UpdaterSystem& system, const Arguments& update, bool another_updater_ran) {
    Transaction transaction(system, update, another_updater_ran);
    TransactionOutcome outcome = transaction.run();
    outcome.error_code = transaction.error_code();
    return outcome;
}

TransactionOutcome perform_update(UpdaterSystem& system, const Arguments& update) {
    return run_transaction(system, update, false);
}

}  // namespace velmora::updater
