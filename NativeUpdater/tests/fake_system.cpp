/*
 * Stands in for the system during an updater run: a call is matched against the paths the fake
 * knows, noted in `events`, and answered from what the test set up. Moves, links and deletes that
 * belong to a transaction step go through answer(), which numbers the attempt and leaves a failure
 * code in `last_error_`. Presence flags shared by these operations model what lies at the
 * launcher's path and at its backup name, so the answer to one call depends on those before it. A
 * call with paths that fit no known operation is recorded as "unexpected ...", which makes it
 * visible in the schedule.
 */
#include "fake_system.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <utility>

#include "velmora/filesystem/filesystem.h"
#include "velmora/filesystem/path.h"
#include "velmora/log_file/LogFile.h"
#include "support/LogReader.h"
#include "support/TempDir.h"

namespace velmora::updater::testing {

const char* step_name(Step step) {
    switch (step) {
    case Step::backup:
        return "backup";
    case Step::install:
        return "install";
    case Step::rollback:
        return "rollback";
    case Step::remove_backup:
        return "remove_backup";
    }
    return "?";
}

// `given_current_` copies the parameter before `current_` moves from it, and `backup_` is built
// from the member, not from the emptied parameter. This relies on the declaration order in the
// class, which is the order members are initialised in.
FakeSystem::FakeSystem(std::wstring current_file, std::wstring new_file, std::string log_file)
    : given_current_(current_file),
      current_(std::move(current_file)),
      new_(std::move(new_file)),
      backup_(current_ + L".backup"),
      log_file_(std::move(log_file)) {}

void FakeSystem::script(Step step, std::function<std::int32_t(int)> answer) {
    scripts_[static_cast<int>(step)] = std::move(answer);
}

int FakeSystem::sleeps() const {
    int count = 0;
    // rfind with position 0 matches only at the start: "sleep 1000" counts, "pause 50" does not.
    for (const auto& event : events) count += event.rfind("sleep", 0) == 0;
    return count;
}

int FakeSystem::attempts(Step step) const { return attempts_[static_cast<int>(step)]; }

namespace {

void open_log_at(const std::string& file, bool append = false) {
    // One filesystem object, made on the first call, serves the fakes and park_log() alike until
    // the program ends.
    static auto filesystem = filesystem::make_native_filesystem();
#ifdef _WIN32
    logging::open_log_file(*filesystem, filesystem::parse_native(file), append);
#else
    logging::open_log_file(*filesystem, filesystem::parse_posix(file), append);
#endif
}

}  // namespace

void FakeSystem::record(std::string event) {
    events.push_back(std::move(event));
    // The event is stored first, so the predicate already finds it in `events`. Once it has said
    // true it is not asked again, and interruption() keeps reporting the name for the rest of the
    // run.
    if (!interrupted_ && interrupt_after && interrupt_after(events.back())) interrupted_ = true;
}

void FakeSystem::open_log(bool append) {
    record(append ? "open_log append" : "open_log");
    open_log_at(log_file_, append);
}

NewFileState FakeSystem::check_new_file(const std::wstring& file) {
    record(file == new_ ? "check" : "unexpected check " + to_utf8(file));
    const auto [state, code] = check_script ? check_script(++checks_) : std::pair{NewFileState::ready, 0};
    // A ready answer leaves the previous error code standing, whatever code the script paired with
    // it.
    if (state != NewFileState::ready) last_error_ = code;
    return state;
}

std::wstring FakeSystem::link_target(const std::wstring& file) {
    // Compared with the path as given, since `current_` may already have been changed to the
    // link's target by an earlier call.
    record(file == given_current_ ? "link_target" : "unexpected link_target " + to_utf8(file));
    if (!launcher_link_target.empty()) {
        // From here on the steps work on the file the link leads to.
        current_ = launcher_link_target;
        // The backup name has to follow the target: move_file, link_file and delete_file recognise
        // their steps by comparing with `backup_`.
        backup_ = current_ + L".backup";
    }
    return launcher_link_target;
}

bool FakeSystem::same_volume(const std::wstring& file, const std::wstring& beside) {
    record(file == new_ && beside == current_ ? "same_volume" : "unexpected same_volume");
    return on_same_volume;
}

bool FakeSystem::copy_file(const std::wstring& from, const std::wstring& to) {
    record(from == new_ && to == partial_copy_of(current_) ? "copy" : "unexpected copy " + to_utf8(to));
    if (copy_error != 0) last_error_ = copy_error;
    return copy_error == 0;
}

UpdaterLock FakeSystem::lock_updater(const std::wstring& current_file) {
    record(current_file == given_current_ ? "lock_updater" : "unexpected lock_updater " + to_utf8(current_file));
    return lock_answer;
}

void FakeSystem::watch_interruptions() { record("watch"); }
void FakeSystem::settle() { record("settle"); }
void FakeSystem::pause_ms(unsigned milliseconds) { record("pause " + std::to_string(milliseconds)); }

void park_log() {
    open_log_at(
        velmora::testing::path_to_utf8(std::filesystem::temp_directory_path() / "velmora-updater-driver-test.log"));
}

std::string FakeSystem::current_time_text() {
    if (throw_in_run) throw std::bad_alloc();
    return "29-09-2020 11:15:02";
}

// Counts an attempt and gets its result from the step's script. With a script that returns 5 for
// attempts 1 and 2 and 0 afterwards, two calls fail with `last_error_` 5; the third succeeds and
// leaves that 5 in place, as success does not clear it.
bool FakeSystem::answer(Step step) {
    const int index = static_cast<int>(step);
    record(std::string("attempt ") + step_name(step));
    const int attempt = ++attempts_[index];
    const std::int32_t code = scripts_[index] ? scripts_[index](attempt) : 0;
    if (code != 0) last_error_ = code;
    return code == 0;
}

bool FakeSystem::move_file(const std::wstring& from, const std::wstring& to, unsigned flags) {
    // Paths and flags must all match for a move to count as a step; the right paths with other
    // flags end up as an unexpected move.
    if (from == current_ && to == backup_ && flags == move_flags::aside) {
        // link_file has already counted this attempt, so counting here too would use up two script
        // answers for one try. If only attempt 1 is scripted to fail, the link fails, this move
        // fails uncounted, and the next link is attempt 2. The exchange clears the flag, so one
        // failed link fails one move.
        if (std::exchange(link_failed_, false)) return false;  // the failed link's attempt, its code kept
        if (!answer(Step::backup)) return false;
        // The path is empty from here until an install or a rollback succeeds; sleep_ms counts
        // long sleeps in that stretch.
        current_present_ = false;
        backup_present_ = true;
        backup_linked_ = false;
        return true;
    }
    if ((from == new_ || from == partial_copy_of(current_)) && to == current_ && flags == move_flags::install) {
        if (from != new_) record("install from partial");
        if (!answer(Step::install)) return false;
        current_present_ = true;
        // From now on a linked backup is no longer a second name of the file at the launcher's
        // path, and delete_file treats its removal as a real step.
        replaced_ = true;
        return true;
    }
    if (from == backup_ && to == current_ && flags == move_flags::backup) {
        if (!answer(Step::rollback)) return false;
        current_present_ = true;
        backup_present_ = false;
        return true;
    }
    record("unexpected move " + to_utf8(from) + " -> " + to_utf8(to) + " " + std::to_string(flags));
    return false;
}

bool FakeSystem::link_file(const std::wstring& existing, const std::wstring& name) {
    if (existing != current_ || name != backup_) {
        record("unexpected link " + to_utf8(existing) + " -> " + to_utf8(name));
        return false;
    }
    // A refusal returns before answer(), with `link_failed_` untouched, so the move that follows
    // makes the first counted backup attempt itself.
    if (!links_work) {
        record("link refused");
        last_error_ = 1;
        return false;
    }
    if (!answer(Step::backup)) {
        link_failed_ = true;
        return false;
    }
    // `current_present_` stays as it was: a link adds a name and never empties the launcher's
    // path.
    backup_present_ = true;
    backup_linked_ = true;
    return true;
}

bool FakeSystem::flush_file(const std::wstring& file) {
    record(file == new_ ? "flush" : "unexpected flush " + to_utf8(file));
    if (flush_error != 0) last_error_ = flush_error;
    return flush_error == 0;
}

bool FakeSystem::same_file(const std::wstring& a, const std::wstring& b) {
    if (a != new_) return false;
    return (b == current_ && new_file_is == "launcher") || (b == backup_ && new_file_is == "backup");
}

PathHolds FakeSystem::path_holds(const std::wstring& path) {
    // Applied once, at the first query of any path. Repeating it would undo a later rollback and
    // report the launcher missing again.
    if (launcher_lost && !std::exchange(lost_applied_, true)) {
        current_present_ = false;
        backup_present_ = true;
    }
    if (path == current_) return current_present_ ? PathHolds::file : PathHolds::nothing;
    if (path == backup_) return backup_present_ ? PathHolds::file : PathHolds::nothing;
    return PathHolds::nothing;
}

bool FakeSystem::delete_file(const std::wstring& file) {
    // Must come before the plain backup case, which matches the same path. Dropping the link is
    // not counted as a remove_backup attempt and asks no script.
    if (file == backup_ && backup_linked_ && !replaced_) {
        // The launcher never left its path: only its second name goes.
        record("drop link");
        backup_present_ = false;
        backup_linked_ = false;
        return true;
    }
    if (file == backup_) {
        if (!answer(Step::remove_backup)) return false;
        backup_present_ = false;
        return true;
    }
    if (file == new_) {
        record("delete new");
        return true;
    }
    if (file == partial_copy_of(current_)) {
        record("delete partial");
        if (!partial_present) last_error_ = 2;  // ERROR_FILE_NOT_FOUND
        // The first delete finds the copy and clears the flag; a second one fails with code 2.
        return std::exchange(partial_present, false);
    }
    record("unexpected delete " + to_utf8(file));
    return false;
}

void FakeSystem::sleep_ms(unsigned milliseconds) {
    if (milliseconds >= 1000 && !current_present_) ++sleeps_while_aside;
    record("sleep " + std::to_string(milliseconds));
}

std::optional<std::intptr_t> FakeSystem::create_mutex(const std::string& name) {
    // The index stops at the last answer: with two answers, calls 1, 2 and 3 get the first, second
    // and second. The list must not be empty, or at() throws.
    const MutexAnswer& answer = mutex_answers.at(std::min(mutex_calls_, mutex_answers.size() - 1));
    ++mutex_calls_;
    record("create_mutex " + name);
    // Set even when a handle is returned, and also to 0, so a test can script a handle together
    // with an error code.
    last_error_ = answer.last_error;
    if (answer.handle) ++open_handles;
    return answer.handle;
}

void FakeSystem::close_handle(std::intptr_t handle) {
    record("close " + std::to_string(handle));
    --open_handles;
}

bool FakeSystem::launch(const std::wstring& path, const std::vector<std::wstring>& arguments) {
    record("launch");
    launches.emplace_back(path, arguments);
    if (launch_error != 0) last_error_ = launch_error;
    return launch_error == 0;
}

void FakeSystem::show_message(const std::wstring& text, const std::wstring& title) {
    record("message");
    messages.emplace_back(text, title);
}

bool FakeSystem::open_page(const std::wstring& address) {
    record("page");
    pages.push_back(address);
    if (page_error != 0) last_error_ = page_error;
    return page_error == 0;
}

std::vector<LogLine> read_log(const std::string& file) {
    std::vector<LogLine> lines;
    for (const auto& line : velmora::testing::read_log_file(velmora::testing::path_from_utf8(file))) {
        const bool level_known = line.level == "Info" || line.level == "Warning" || line.level == "Error";
        // A line that fails any of these checks keeps its place in the result, so a comparison
        // with the expected lines shows it.
        if (line.crlf && line.has_header && level_known && line.source == "NativeUpdaterWin32") {
            lines.push_back({line.level, line.body});
        } else {
            lines.push_back({"BAD HEADER", line.raw + "\n"});
        }
    }
    return lines;
}

}  // namespace velmora::updater::testing
