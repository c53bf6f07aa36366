#pragma once

// A scripted UpdaterSystem: file operations answer from per-step scripts, nothing sleeps, and
// every call is recorded in order, so a test can read the whole schedule of a run. It keeps
// track of where the launcher's file is (at its path, a second name at the backup, moved aside,
// replaced), so a test can tell whether the path was empty at a given moment.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/updater_system.h"

namespace velmora::updater::testing {

// The four file operations of the install transaction, told apart by their paths: backup is
// the launcher linked or moved to its backup name, install the new file (or its copy) moved to
// the launcher's path, rollback the backup moved back to it (whichever part of the run does
// that), remove_backup the backup deleted once the new version is in place.
enum class Step { backup, install, rollback, remove_backup };

struct MutexAnswer {
    std::optional<std::intptr_t> handle;
    std::int32_t last_error = 0;
};

class FakeSystem : public UpdaterSystem {
public:
    FakeSystem(std::wstring current_file, std::wstring new_file, std::string log_file);

    // Answer of the attempt with the given number (from 1): 0 for success, else the error code.
    // Steps without a script succeed.
    void script(Step step, std::function<std::int32_t(int attempt)> answer);
    // Answers of create_mutex in order; once they run out, the last one repeats. Default: the
    // mutex is free.
    std::vector<MutexAnswer> mutex_answers{{std::intptr_t{7}, 0}};
    // Thrown from current_time_text() when set (an allocation failing inside the run).
    bool throw_in_run = false;
    // What the check of the new file finds at the attempt with the given number (from 1), and
    // the code it leaves. Default: ready.
    std::function<std::pair<NewFileState, std::int32_t>(int attempt)> check_script;
    // What not_a_program_reason() says.
    std::string not_a_program_reason_text = "it is not a program";
    // How the updater exclusion is taken.
    UpdaterLock lock_answer = UpdaterLock::taken;
    // Whether a partial copy from an earlier run lies beside the launcher.
    bool partial_present = false;
    // What link_target answers for the launcher's path (empty: it is no link).
    std::wstring launcher_link_target;
    // Whether the new file is on the launcher's volume, and the code a copy beside the launcher
    // fails with (0: it succeeds).
    bool on_same_volume = true;
    std::int32_t copy_error = 0;
    // An interruption named `interruption_name` arrives right after the first event for which
    // this says true (events as recorded in `events`).
    std::function<bool(const std::string& event)> interrupt_after;
    std::string interruption_name = "Ctrl+C";
    // When not 0, every launch fails with this code (it is still recorded in `launches`).
    std::int32_t launch_error = 0;
    // When not 0, opening the reinstall page fails with this code (it is still recorded in `pages`).
    std::int32_t page_error = 0;
    // Whether the volume has hard links: without them link_file fails ("link refused", code 1,
    // not an attempt) and the backup is a move.
    bool links_work = true;
    // The code flush_file fails with (0: it succeeds).
    std::int32_t flush_error = 0;
    // Which of the launcher's files the new file is, as the system resolves names: "", "launcher"
    // or "backup".
    std::string new_file_is;
    // The start of the run finds the launcher's path empty and the launcher at its backup name.
    bool launcher_lost = false;

    // The record of the run.
    std::vector<std::string> events;  // "open_log", "sleep 1000", "attempt backup", "close 7", ...
    int sleeps() const;
    int attempts(Step step) const;
    std::vector<std::pair<std::wstring, std::wstring>> messages;  // (text, title)
    std::vector<std::pair<std::wstring, std::vector<std::wstring>>> launches;
    std::vector<std::wstring> pages;
    int open_handles = 0;
    // Sleeps of a second that began with the launcher's path empty.
    int sleeps_while_aside = 0;
    bool launcher_in_place() const { return current_present_; }
    bool backup_present() const { return backup_present_; }

    void open_log(bool append) override;
    std::string current_time_text() override;
    bool move_file(const std::wstring& from, const std::wstring& to, unsigned flags) override;
    bool delete_file(const std::wstring& file) override;
    bool link_file(const std::wstring& existing, const std::wstring& name) override;
    bool flush_file(const std::wstring& file) override;
    bool same_file(const std::wstring& a, const std::wstring& b) override;
    PathHolds path_holds(const std::wstring& path) override;
    std::int32_t last_error() override { return last_error_; }
    void sleep_ms(unsigned milliseconds) override;
    void pause_ms(unsigned milliseconds) override;
    NewFileState check_new_file(const std::wstring& file) override;
    std::string not_a_program_reason() override { return not_a_program_reason_text; }
    std::wstring link_target(const std::wstring& file) override;
    bool same_volume(const std::wstring& file, const std::wstring& beside) override;
    bool copy_file(const std::wstring& from, const std::wstring& to) override;
    UpdaterLock lock_updater(const std::wstring& current_file) override;
    void watch_interruptions() override;
    std::string interruption() override { return interrupted_ ? interruption_name : std::string(); }
    void settle() override;
    std::optional<std::intptr_t> create_mutex(const std::string& name) override;
    void close_handle(std::intptr_t handle) override;
    bool launch(const std::wstring& path, const std::vector<std::wstring>& arguments) override;
    void show_message(const std::wstring& text, const std::wstring& title) override;
    bool open_page(const std::wstring& address) override;

private:
    bool answer(Step step);
    void record(std::string event);

    std::wstring given_current_;  // the launcher's path as the command line gives it
    std::wstring current_;        // the file the steps move: the link's target, if it is one
    std::wstring new_;
    std::wstring backup_;
    std::string log_file_;
    std::function<std::int32_t(int)> scripts_[4];
    int attempts_[4] = {};
    std::size_t mutex_calls_ = 0;
    std::int32_t last_error_ = 0;
    int checks_ = 0;
    bool interrupted_ = false;
    bool current_present_ = true;
    bool backup_present_ = false;
    bool backup_linked_ = false;
    bool replaced_ = false;
    bool lost_applied_ = false;
    // A link attempt failed: the move that follows in the same attempt fails alike.
    bool link_failed_ = false;
};

const char* step_name(Step step);

// Points the log at a file outside every test's temporary directory, so that directory can be
// removed (an open file cannot be deleted on Windows).
void park_log();

// One line of updateLog.txt, header checked and taken apart.
struct LogLine {
    std::string level;
    std::string body;
    bool operator==(const LogLine&) const = default;
};
// Reads the log file; every line must end in CR LF and carry the driver's header
// "[<level>: <YYYY-MM-DD HH:MM:SS.fffffff>: NativeUpdaterWin32(<line>)] ". A line that does not
// is returned with level "BAD HEADER" and the raw text as body.
std::vector<LogLine> read_log(const std::string& file);

}  // namespace velmora::updater::testing
