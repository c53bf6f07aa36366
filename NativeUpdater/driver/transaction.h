#pragma once

// The install transaction: the new file checked, flushed or copied beside the launcher, the
// launcher backed up, the new version installed, rolled back on failure, the backup removed.

#include <cstdint>

#include "driver/command_line.h"
#include "driver/updater_system.h"

namespace velmora::updater {

// How an install transaction ended, besides its result.
enum class TransactionEnd {
    completed,           // the result is the whole story
    interrupted,         // an interruption stopped it (a moved-aside launcher was restored first)
    nothing_to_install,  // the new file is gone because another updater installed it already
};
struct TransactionOutcome {
    UpdateResult result;
    TransactionEnd end;
    // The system's code of the step that decided the result: 0 once a step succeeded after the
    // last failure, else the last failed attempt's code (what the user message shows).
    std::int32_t error_code = 0;
};

// The install transaction: the check of the new file (retried like a file operation while it
// fails for a reason that can pass; BACKUP_FAILED, with nothing changed, when it keeps failing
// or fails for good, or when it is the launcher or its backup), the new file's data flushed to
// disk (a new file on another volume, or one that cannot be flushed, is copied, flushed, to
// partial_copy_of(current file) instead, so that the install is a rename), then backup,
// install, rollback and removal of the backup.
// The backup is a second name of the launcher where the volume allows it, and the install one
// replacing rename, so the launcher's path never empties; elsewhere the launcher is moved
// aside, and then only for an instant: an install attempt that fails puts it back at once, and
// the next attempt moves it aside again. An install that finds the new file on another volume
// after all (a bind mount) puts the launcher back, copies the file beside it and tries again.
// An interruption stops it before the next attempt; while the launcher's path is empty
// because of this run, the backup is restored at once instead (attempts 25 ms apart).
// `another_updater_ran`: this run waited for another updater of the same launcher, so a
// missing new file means that one has taken it.
// The update is the files, simulate and expected_result of `update` (pass_through is not used).
TransactionOutcome run_transaction(UpdaterSystem& system, const Arguments& update, bool another_updater_ran);

// run_transaction's outcome, for a run that did not wait for another updater.
TransactionOutcome perform_update(UpdaterSystem& system, const Arguments& update);

}  // namespace velmora::updater
