// The driver on a scripted system: the install transaction's schedule and log for every outcome,
// dry runs, the argument walk, the hand-off, the launcher mutex, quoting and the user messages.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/command_line.h"
#include "driver/run.h"
#include "driver/transaction.h"
#include "velmora/build_info/BuildInfo.h"
#include "fake_system.h"
#include "velmora/logging/ReportClient.h"
#include "support/TempDir.h"

namespace velmora::updater {
namespace {

using testing::FakeSystem;
using testing::LogLine;
using testing::Step;
using testing::MutexAnswer;

// The wide forms go in as arguments, while cur, neu and bak are the same three paths in UTF-8, as
// the log lines spell them. A change to one form needs the same change in its twin, or the log
// comparisons fail although the transaction is right.
const std::wstring current_file = L"C:\\x\\launcher.exe";
const std::wstring new_file = L"C:\\y\\new.exe";
// Nothing passes this path to parse_arguments: the argument walk is expected to derive it from the
// launcher's path by adding ".backup", so the two constants must stay in step.
const std::wstring backup_file = L"C:\\x\\launcher.exe.backup";
const std::string cur = "C:\\x\\launcher.exe";
const std::string neu = "C:\\y\\new.exe";
const std::string bak = "C:\\x\\launcher.exe.backup";

// The update of current_file with new_file, as the command line gives it.
Arguments update_of(bool simulate, UpdateResult expected) {
    // The values are positional, and the first three are all wide strings, so a swap of two paths
    // would still compile. The last member, the arguments for the launcher, stays empty because
    // callers hand this straight to the transaction, which is not what restarts the launcher.
    return Arguments{current_file, new_file, backup_file, simulate, expected, {}};
}

// Shared ground for the tests that need a log: a fresh directory per test, a scripted system that
// logs into it, and a reader for the same file. Loops over rows reuse that one file, so they rely
// on the log being started anew for each row; what log() returns is then the current row's log
// alone.
class DriverTest : public velmora::testing::TempDir {
protected:
    void TearDown() override {
        // The order matters because updateLog.txt lies inside the temporary directory: the log is
        // dealt with first, the directory after it.
        testing::park_log();
        TempDir::TearDown();
    }
    FakeSystem make_system() { return FakeSystem(current_file, new_file, utf8("updateLog.txt")); }
    std::vector<LogLine> log() const { return testing::read_log(utf8("updateLog.txt")); }
};

// How many attempts of a step fail before one succeeds (the step's whole budget: it fails), and
// whether the volume has hard links (else the launcher is moved aside for the backup).
struct StepFailures {
    // The table rows fill these by position: backup, install, rollback, remove_backup, links.
    // Counts run over the whole transaction, so with links false the put-backs made by install
    // attempts use up rollback failures too. To exhaust the rollback's own 120 attempts after 30
    // failed put-backs, a row has to say 150.
    int backup = 0, install = 0, rollback = 0, remove_backup = 0;
    bool links = true;
};

// How many restores of a moved-aside launcher the install attempts make before the rollback:
// each failed install attempt puts the launcher back at once.
int put_backs(const StepFailures& f) { return f.links ? 0 : std::min(f.install, 30); }

// The code of a failed attempt tells the step and the attempt: 1000 * step + attempt.
std::int32_t code_of(Step step, int attempt) { return 1000 * (static_cast<int>(step) + 1) + attempt; }

// Turns the counts into scripts for the system: a step's attempts up to its count fail with their
// own code, later ones return 0, which stands for success. Since code_of is never 0 for a failed
// attempt, a code in the log or in the outcome names the exact attempt it came from.
void apply(FakeSystem& system, const StepFailures& failures) {
    system.links_work = failures.links;
    const std::pair<Step, int> steps[] = {{Step::backup, failures.backup},
                                          {Step::install, failures.install},
                                          {Step::rollback, failures.rollback},
                                          {Step::remove_backup, failures.remove_backup}};
    for (const auto& [step, count] : steps) {
        // The pair is copied into the lambda by init captures. The script is called after apply()
        // has returned, when the local array that step and count refer to is gone, and before
        // C++20 a structured binding cannot be captured directly either.
        system.script(
            step, [step = step, count = count](int attempt) { return attempt <= count ? code_of(step, attempt) : 0; });
    }
}

// The retry lines of a step whose first `failed` attempts failed with the given codes.
void add_retry_lines(std::vector<LogLine>& lines, const std::string& level, int failed, int budget,
                     const std::function<std::int32_t(int)>& code) {
    // A line announces the coming attempt and quotes the code of the one before it, so the first
    // attempt has no line and the last failure of an exhausted budget is not quoted here. With 3
    // failures and a budget of 30, attempts 2, 3 and 4 are announced, giving 3 lines; with 30
    // failures the cap stops at attempt 30, giving 29.
    for (int attempt = 2; attempt <= std::min(failed + 1, budget); ++attempt) {
        lines.push_back(
            {level, std::to_string(code(attempt - 1)) + ", going for attempt " + std::to_string(attempt) + "..."});
    }
}

// The transaction's log for the given failures, line by line; the rollback's own attempts come
// after `restores_before` restores made by the install attempts.
std::vector<LogLine> transaction_log(const StepFailures& f, const std::function<std::int32_t(Step, int)>& code,
                                     int restores_before = 0) {
    // A separate model of what the transaction should write, built from the failure counts alone.
    // Taking the codes through a function lets one model serve real runs, where a code names its
    // attempt, and dry runs, where the same code appears throughout.
    std::vector<LogLine> l;
    auto retries = [&](Step step, const char* level, int failed, int budget) {
        add_retry_lines(l, level, failed, budget, [&](int attempt) { return code(step, attempt); });
    };
    l.push_back({"Info", "Checking new version of the launcher..."});
    l.push_back({"Info", "Backing up previous version of the launcher..."});
    // The level belongs to the step: retries of the backup are warnings, while those of the
    // install, the rollback and the backup's removal are errors.
    retries(Step::backup, "Warning", f.backup, 30);
    // At 30 failures the step's budget is spent and the transaction ends here. The launcher has
    // not left its path, so neither an install nor a rollback follows.
    if (f.backup >= 30) {
        l.push_back({"Error", "Could not back up file: " + cur + " by moving to " + bak + "."});
        return l;
    }
    l.push_back({"Info", "Previous version has been backed up as " + bak + "."});
    l.push_back({"Info", "Installing new version of the launcher..."});
    retries(Step::install, "Error", f.install, 30);
    if (f.install >= 30) {
        l.push_back({"Error", "Failed to install update: " + neu + ". Going to attempt a rollback."});
        l.push_back({"Info", "Restoring the old version of the launcher..."});
        // Failures are counted from the first restore, so those already met by put-backs come off.
        // With 35 failures and 30 put-backs, 5 remain for the rollback itself; with 5 failures and
        // 30 put-backs the result would be negative, and max makes it 0, a rollback that succeeds
        // at once.
        const int rollback_failures = std::max(0, f.rollback - restores_before);
        // Codes continue the numbering of the put-backs although the announced attempts start
        // over: after 30 put-backs the line "going for attempt 2" quotes the code of rollback
        // attempt 31.
        add_retry_lines(l, "Error", rollback_failures, 120,
                        [&](int attempt) { return code(Step::rollback, restores_before + attempt); });
        if (rollback_failures >= 120) {
            l.push_back(
                {"Error", "Could not restore file by moving: " + bak + " to " + cur + "!!! This is a fatal error."});
        } else {
            l.push_back({"Info", "Restored " + bak + " to " + cur + " successfully."});
        }
        // Whether or not the restore worked, the removal of the backup is not attempted, so no
        // further lines follow. After a failed restore that backup is what is left of the old
        // launcher.
        return l;
    }
    l.push_back({"Info", "Moved " + neu + " to " + cur + " successfully."});
    l.push_back({"Info", "Removing backup file " + bak});
    retries(Step::remove_backup, "Error", f.remove_backup, 30);
    // A backup that cannot be removed ends in a warning, not an error, because the new version is
    // already installed. The line quotes the code of attempt 30, the one failure the retry lines
    // leave out.
    if (f.remove_backup >= 30) {
        l.push_back({"Warning", "Couldn't remove previous version backup: " + bak + " with error code " +
                                    std::to_string(code(Step::remove_backup, 30)) +
                                    ". This is probably OK, but we are not happy about it..."});
    } else {
        l.push_back({"Info", "Removed backup " + bak + " successfully."});
    }
    return l;
}

int count_retry_lines(const std::vector<LogLine>& lines) {
    int count = 0;
    // The comparison binds tighter than +=, so a line adds 1 when it holds the phrase and 0
    // otherwise. The level is ignored, which makes the count cover the retries of all steps
    // together.
    for (const auto& line : lines) count += line.body.find(", going for attempt ") != std::string::npos;
    return count;
}

// One scripted transaction and what must come of it. The numbers are written out by hand, so they
// check the log model as well as the transaction.
struct TransactionRow {
    const char* name;
    StepFailures failures;
    UpdateResult result;
    std::int32_t error_code;
    // Also the number of one-second sleeps expected, since a retry is announced once and waits
    // once. Sums such as 29 + 119 show the steps apart: 30 install attempts and 120 rollback
    // attempts have one wait fewer than attempts.
    int retry_lines;
    int backups, rollbacks;  // attempts of the two steps that move the launcher's file
    int sleeps_while_aside;  // seconds the launcher's path was empty: only after a failed put-back
};

// Where hard links work, the backup is a second name of the launcher's file, so the path stays
// filled and a rollback needs no move: 30 failed installs end as ROLLED_BACK with 0 rollback
// attempts. Without links, the same 30 failures cost 30 moves aside and 30 moves back.
TEST_F(DriverTest, TransactionOutcomesScheduleAndLog) {
    constexpr bool moved = false;  // a volume without hard links: the launcher is moved aside
    // clang-format off
    const TransactionRow rows[] = {
        {"all steps succeed", {}, COMPLETE_SUCCESS, 0, 0, 1, 0, 0},
        {"backup never succeeds", {30, 0, 0, 0}, BACKUP_FAILED, code_of(Step::backup, 30), 29, 30, 0, 0},
        {"remove backup never succeeds", {0, 0, 0, 30}, LEFTOVER_BACKUP, code_of(Step::remove_backup, 30), 29, 1, 0, 0},
        {"install fails, rollback succeeds", {0, 30, 0, 0}, ROLLED_BACK, 0, 29, 1, 0, 0},
        {"remove backup fails three times", {0, 0, 0, 3}, COMPLETE_SUCCESS, code_of(Step::remove_backup, 3), 3, 1, 0, 0},
        {"backup fails 29 times, install fails twice", {29, 2, 0, 0}, COMPLETE_SUCCESS, 0, 29 + 2, 30, 0, 0},
        // Moved aside: each failed install attempt puts the launcher back, the next one moves it
        // aside again; the rollback then finds it in place.
        {"moved: all steps succeed", {0, 0, 0, 0, moved}, COMPLETE_SUCCESS, 0, 0, 1, 0, 0},
        {"moved: install fails twice", {0, 2, 0, 0, moved}, COMPLETE_SUCCESS, 0, 2, 3, 2, 0},
        {"moved: install fails, rollback succeeds", {0, 30, 0, 0, moved}, ROLLED_BACK, 0, 29, 30, 30, 0},
        {"moved: five put-backs fail", {0, 30, 5, 0, moved}, ROLLED_BACK, 0, 29, 25, 30, 5},
        {"moved: every put-back fails, rollback succeeds late", {0, 30, 35, 0, moved}, ROLLED_BACK, 0, 29 + 5, 1,
         36, 29 + 5},
        {"moved: install and rollback fail", {0, 30, 150, 0, moved}, COMPLETE_FAILURE, code_of(Step::rollback, 150),
         29 + 119, 1, 150, 29 + 119},
        {"moved: backup never succeeds", {30, 0, 0, 0, moved}, BACKUP_FAILED, code_of(Step::backup, 30), 29, 30, 0, 0},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystem system = make_system();
        // These tests call the transaction directly, below run_updater, which is what otherwise
        // opens the log. False starts it anew, so the comparison with the whole log below sees
        // this row alone.
        system.open_log(false);
        apply(system, row.failures);
        const TransactionOutcome outcome = perform_update(system, update_of(false, COMPLETE_SUCCESS));
        EXPECT_EQ(outcome.result, row.result);
        // Which failures leave a code behind depends on the step. Three failed removals followed
        // by a success still report code_of(remove_backup, 3), while 29 failed backups and two
        // failed installs followed by success report 0, and so does a rollback that worked in the
        // end.
        EXPECT_EQ(outcome.error_code, row.error_code);
        const auto lines = log();
        // The literal count is checked beside the full text, because the expected text is itself
        // computed. A mistake made alike in the helper and in the transaction would still show
        // here.
        EXPECT_EQ(count_retry_lines(lines), row.retry_lines);
        EXPECT_EQ(lines, transaction_log(row.failures, code_of, put_backs(row.failures)));
        // A failed put-back leaves the launcher aside, so the next install attempt needs no new
        // move. With five failed put-backs, the first backup serves install attempts 1 to 6; the
        // sixth put-back works, and attempts 7 to 30 each move the launcher aside again: 1 + 24 =
        // 25.
        EXPECT_EQ(system.attempts(Step::backup), row.backups);
        EXPECT_EQ(system.attempts(Step::rollback), row.rollbacks);
        // The launcher's path is empty during a wait only when putting the launcher back failed.
        EXPECT_EQ(system.sleeps_while_aside, row.sleeps_while_aside);
        // A failed update must still leave a launcher at its path. COMPLETE_FAILURE is the one
        // outcome in the table where neither the new file nor the old one could be put there.
        EXPECT_EQ(system.launcher_in_place(), row.result != COMPLETE_FAILURE);
        // The backup may outlast the run in two cases: its removal failed, or it holds the
        // launcher that could not be put back. After BACKUP_FAILED or ROLLED_BACK nothing may
        // remain beside the launcher.
        EXPECT_EQ(system.backup_present(), row.result == LEFTOVER_BACKUP || row.result == COMPLETE_FAILURE);
        // One sleep of a second before every attempt but each step's first; none after the last.
        EXPECT_EQ(system.sleeps(), row.retry_lines);
        for (std::size_t i = 0; i < system.events.size(); ++i) {
            // rfind with position 0 looks at the start of the string only, so this is a prefix
            // test that ignores the duration. The duration is then checked by itself on the next
            // line.
            if (system.events[i].rfind("sleep", 0) != 0) continue;
            EXPECT_EQ(system.events[i], "sleep 1000");
            // Guards the look back at i - 1, and says that a sleep cannot be among the first two
            // events: opening the log and some file operation come before the first wait.
            ASSERT_GT(i, 1u);
            EXPECT_EQ(system.events[i - 1].rfind("attempt ", 0), 0u) << "a sleep follows a failed attempt";
            // (A volume without links refuses each new try of a link; that is no attempt.)
            const std::size_t next = i + 1 + (i + 1 < system.events.size() && system.events[i + 1] == "link refused");
            // A sleep must not be the last event, since that would be a wait with no attempt after
            // it. The assertion also keeps the index below within the list.
            ASSERT_LT(next, system.events.size());
            // The comparison holds only where the event before the sleep is the attempt to be
            // repeated. When the launcher was moved aside and the install failed, the put-back
            // stands between the install and the sleep, and the next attempt is a backup or an
            // install, so those rows are left out.
            if (row.failures.links || row.failures.install == 0) {
                EXPECT_EQ(system.events[next], system.events[i - 1]) << "and precedes the same step's next attempt";
            }
        }
        // Where the launcher was moved aside, a failed install is followed by its put-back at once.
        for (std::size_t i = 0; i + 1 < system.events.size() && !row.failures.links; ++i) {
            // An install followed by the backup's removal is the one that succeeded, and it needs
            // no put-back. After any other install attempt in these rows the very next event has
            // to be the restore, before a sleep, so that the launcher's path is not left empty
            // while waiting.
            if (system.events[i] == "attempt install" && i + 1 < system.events.size() &&
                system.events[i + 1] != "attempt remove_backup") {
                EXPECT_EQ(system.events[i + 1], "attempt rollback") << i;
            }
        }
    }
}

// A dry run has to write the same lines as a real run with the same outcome, which is why the
// expected text comes from the same model. Its events must show nothing after the opening of the
// log, so the retries it reports cost no time.
TEST_F(DriverTest, DryRunForcesTheOutcomeWithoutFilesOrSleepsAndLogsLikeARealRun) {
    struct Row {
        UpdateResult expected;
        // These use the hard-link form, in which install attempts make no put-backs. A complete
        // failure is therefore 120 rollback failures here, not the 150 of the moved-aside rows.
        StepFailures real_run;  // the real run with the same outcome
        int retry_lines;
    };
    // clang-format off
    const Row rows[] = {
        {COMPLETE_SUCCESS, {}, 0},
        {LEFTOVER_BACKUP, {0, 0, 0, 30}, 29},
        {BACKUP_FAILED, {30, 0, 0, 0}, 29},
        {ROLLED_BACK, {0, 30, 0, 0}, 29},
        {COMPLETE_FAILURE, {0, 30, 120, 0}, 29 + 119},
    };
    // clang-format on
    constexpr std::int32_t system_error = 87;  // what GetLastError() happens to say
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.expected));
        FakeSystem system = make_system();
        system.mutex_answers = {{std::intptr_t{7}, system_error}};
        system.create_mutex("x");  // leaves system_error behind, as a real call would
        // The mutex call was made just to leave an error code behind. Its event is dropped so that
        // the list compared below holds what the dry run itself did.
        system.events.clear();
        system.open_log(false);
        EXPECT_EQ(perform_update(system, update_of(true, row.expected)).result, row.expected);
        EXPECT_THAT(system.events, ::testing::ElementsAre("open_log")) << "no file operation, no check, no sleep";
        const auto lines = log();
        EXPECT_EQ(count_retry_lines(lines), row.retry_lines);
        // No file operation runs, so nothing replaces the last system error: a single code appears
        // in all the retry lines, whatever the step or attempt.
        EXPECT_EQ(lines, transaction_log(row.real_run, [](Step, int) { return system_error; }));
    }
}

// A simulation flag counts only as an exact, case-sensitive match; a different case, an added
// letter, a trailing space or a single dash makes it an ordinary argument. Recognised flags are
// taken out wherever they stand, and the last of several wins. The rest keeps its order, empty
// strings included, because it is handed on to the launcher.
TEST(ArgumentWalk, FlagsAndPassThrough) {
    struct Row {
        std::vector<std::wstring> rest;  // argv[3] onward
        bool simulate;
        UpdateResult expected;
        std::vector<std::wstring> pass_through;
    };
    // clang-format off
    const Row rows[] = {
        {{}, false, COMPLETE_SUCCESS, {}},
        {{L"--simulate_COMPLETE_SUCCESS"}, true, COMPLETE_SUCCESS, {}},
        {{L"--simulate_LEFTOVER_BACKUP"}, true, LEFTOVER_BACKUP, {}},
        {{L"--simulate_BACKUP_FAILED"}, true, BACKUP_FAILED, {}},
        {{L"--simulate_ROLLED_BACK"}, true, ROLLED_BACK, {}},
        {{L"--simulate_COMPLETE_FAILURE"}, true, COMPLETE_FAILURE, {}},
        {{L"--simulate_ROLLED_BACK", L"--simulate_COMPLETE_SUCCESS"}, true, COMPLETE_SUCCESS, {}},
        {{L"--simulate_rolled_back"}, false, COMPLETE_SUCCESS, {L"--simulate_rolled_back"}},
        {{L"--simulate_ROLLED_BACKx"}, false, COMPLETE_SUCCESS, {L"--simulate_ROLLED_BACKx"}},
        {{L"--simulate_ROLLED_BACK "}, false, COMPLETE_SUCCESS, {L"--simulate_ROLLED_BACK "}},
        {{L"-simulate_ROLLED_BACK"}, false, COMPLETE_SUCCESS, {L"-simulate_ROLLED_BACK"}},
        {{L"b", L"--simulate_BACKUP_FAILED", L"a", L"", L"c d"}, true, BACKUP_FAILED, {L"b", L"a", L"", L"c d"}},
    };
    // clang-format on
    for (const auto& row : rows) {
        std::vector<std::wstring> argv = {L"NativeUpdater.exe", current_file, new_file};
        argv.insert(argv.end(), row.rest.begin(), row.rest.end());
        const Arguments arguments = parse_arguments(argv);
        SCOPED_TRACE(argv.size());
        EXPECT_EQ(arguments.current_file, current_file);
        EXPECT_EQ(arguments.new_file, new_file);
        EXPECT_EQ(arguments.backup_file, backup_file);
        EXPECT_EQ(arguments.simulate, row.simulate);
        EXPECT_EQ(arguments.expected_result, row.expected);
        EXPECT_EQ(arguments.pass_through, row.pass_through);
    }
}

// Quotes are added for an empty argument, white space or a quote character; otherwise the text
// passes unchanged. Inside quotes, backslashes matter only before a quote character: two of them
// before a quote become 2 * 2 + 1 = 5, and a single trailing one becomes two, since the closing
// quote follows it. Without the doubling, the parser would read that closing quote as part of the
// argument.
TEST(Quoting, ArgumentsRoundTripThroughTheWindowsParsers) {
    // clang-format off
    const std::pair<std::wstring, std::wstring> rows[] = {
        {L"-x", L"-x"},
        {L"--skipUpdate", L"--skipUpdate"},
        {L"C:\\a\\b\\", L"C:\\a\\b\\"},                 // plain: backslashes stay as they are
        {L"", L"\"\""},                                 // an empty argument survives
        {L"a b", L"\"a b\""},
        {L"a\tb", L"\"a\tb\""},
        {L"a\nb", L"\"a\nb\""},
        {L"a\vb", L"\"a\vb\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"\"", L"\"\\\"\""},
        {L"C:\\Program Files\\", L"\"C:\\Program Files\\\\\""},  // trailing backslashes doubled
        {L"a\\\\\"b c", L"\"a\\\\\\\\\\\"b c\""},      // backslashes before a quote doubled, quote escaped
        {L"a\\b c", L"\"a\\b c\""},                     // other backslashes literal
    };
    // clang-format on
    for (const auto& [argument, quoted] : rows) EXPECT_EQ(quote_argument(argument), quoted) << to_utf8(argument);
}

TEST(Quoting, CommandLineKeepsThePlainProgramName) {
    // Forward slashes become backslashes in the program name alone; arguments keep theirs. The
    // name is quoted when it has a space, as here, and stays bare otherwise, as in the next case.
    EXPECT_EQ(build_command_line(L"C:/Program Files/Game/launcher.exe", {L"-x", L"--skipUpdate"}),
              L"\"C:\\Program Files\\Game\\launcher.exe\" -x --skipUpdate");
    EXPECT_EQ(build_command_line(L"C:/Game/launcher.exe", {}), L"C:\\Game\\launcher.exe");
    EXPECT_EQ(build_command_line(L"C:\\Game\\launcher.exe", {L"", L"a\"b"}), L"C:\\Game\\launcher.exe \"\" \"a\\\"b\"");
}

TEST(Messages, ByteForByte) {
    // Taken from the build information rather than written out, so the expected text follows
    // whatever address the build carries. It appears only in the message for a complete failure.
    const std::wstring url = to_wide(build_info.reinstall_url);
    EXPECT_EQ(compose_message(BACKUP_FAILED, 32, current_file, backup_file),
              L"The updater encountered a problem while backing up the original file C:\\x\\launcher.exe as "
              L"C:\\x\\launcher.exe.backup\nError code: 32\nThe old version will start again.");
    EXPECT_EQ(compose_message(ROLLED_BACK, 0, current_file, backup_file),
              L"The updater encountered a problem and rolled back to the previous version.\nError code: 0\n"
              L"The old version will start again.");
    EXPECT_EQ(compose_message(COMPLETE_FAILURE, -5, current_file, backup_file),
              L"The updater encountered a problem and was unable to roll back to the previous version.\n"
              L"Error code: -5\n\nPlease reinstall the launcher from: " +
                  url + L"\n\nWe'll just open it for you...");
    // Outcomes that count as success have no text, even when an error code is given as for the
    // leftover backup below. Whole runs with these outcomes show no box.
    EXPECT_EQ(compose_message(COMPLETE_SUCCESS, 0, current_file, backup_file), L"");
    EXPECT_EQ(compose_message(LEFTOVER_BACKUP, 5, current_file, backup_file), L"");
    EXPECT_EQ(std::wstring(message_title), L"Velmora native lancher updater");
}

TEST(TimeText, DayMonthYearThenTime) {
    struct Row {
        int year, month, day, hour, minute, second;
        const char* text;
    };
    const Row rows[] = {{2020, 9, 29, 11, 15, 2, "29-09-2020 11:15:02"}, {2021, 1, 1, 0, 0, 59, "01-01-2021 00:00:59"}};
    for (const auto& row : rows) {
        std::tm local{};
        // std::tm counts years from 1900 and months from 0, so 2020 is stored as 120 and September
        // as 8. The second row, with its single digits, shows that every part is padded with
        // zeros.
        local.tm_year = row.year - 1900;
        local.tm_mon = row.month - 1;
        local.tm_mday = row.day;
        local.tm_hour = row.hour;
        local.tm_min = row.minute;
        local.tm_sec = row.second;
        EXPECT_EQ(time_text(local), row.text);
    }
}

TEST(Transcoding, PlainAndWithoutReadingPastTheEnd) {
    EXPECT_EQ(to_utf8(L"C:\\x"), "C:\\x");
    // The first unit takes two bytes and the second three. Units are given by number, so the
    // result does not depend on the encoding of this source file.
    EXPECT_EQ(to_utf8(std::wstring{wchar_t(0xe9), wchar_t(0x4e2d)}), "\xc3\xa9\xe4\xb8\xad");
    // The pair stands for one character: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. Converting the
    // two halves separately would give six bytes instead of these four.
    EXPECT_EQ(to_utf8(std::wstring{wchar_t(0xd83d), wchar_t(0xde00)}), "\xf0\x9f\x98\x80");  // pair: four bytes
    EXPECT_EQ(to_utf8(std::wstring{L'a', wchar_t(0xd83d)}), "a\xed\xa0\xbd");  // lone lead at the end: as it is
    // The wide text holds UTF-16 units even where wchar_t is wide enough for the whole character,
    // so the four-byte sequence must come back as two units on all platforms.
    EXPECT_EQ(to_wide("\xf0\x9f\x98\x80\xc3\xa9"), (std::wstring{wchar_t(0xd83d), wchar_t(0xde00), wchar_t(0xe9)}));
    // The sequence announces three bytes and the text ends after two. Both bytes present turn into
    // a replacement character, and the decoder must not look for the third one beyond the end.
    EXPECT_EQ(to_wide("a\xe4\xb8"), (std::wstring{L'a', wchar_t(0xfffd), wchar_t(0xfffd)}));  // cut off
    EXPECT_EQ(to_utf8(to_wide(build_info.reinstall_url)), build_info.reinstall_url);
}

// File names and arguments need not be UTF-8 on some systems, yet must come back byte for byte
// after passing through wide strings. A byte that is not part of valid UTF-8 maps to 0xdc00 plus
// its value, so 0xe9 becomes 0xdce9. The encoded surrogate must itself be treated as three stray
// bytes: read as the unit 0xdc80, it would come back as the single byte 0x80.
TEST(Transcoding, NativeBytesSurviveTheWideDriver) {
    struct Row {
        std::string bytes;
        std::wstring wide;
    };
    // clang-format off
    const Row rows[] = {
        {"/game/launcher", L"/game/launcher"},
        {"\xc3\xa9\xf0\x9f\x98\x80", {wchar_t(0xe9), wchar_t(0xd83d), wchar_t(0xde00)}},
        // Latin-1 and stray bytes: each kept as 0xDC00 + byte.
        {"caf\xe9-\xff\x80", {L'c', L'a', L'f', wchar_t(0xdce9), L'-', wchar_t(0xdcff), wchar_t(0xdc80)}},
        // A cut-off sequence, an overlong "/", an encoded surrogate: not UTF-8, so bytes.
        {"a\xe4\xb8", {L'a', wchar_t(0xdce4), wchar_t(0xdcb8)}},
        {"\xc0\xaf", {wchar_t(0xdcc0), wchar_t(0xdcaf)}},
        {"\xed\xb2\x80", {wchar_t(0xdced), wchar_t(0xdcb2), wchar_t(0xdc80)}},
        // A character whose trail unit lies in the byte range still reads as the character.
        {"\xf0\x90\x82\x80", {wchar_t(0xd800), wchar_t(0xdc80)}},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(from_native_bytes(row.bytes), row.wide);
        // For the last row the way back has to test for a surrogate pair before it tests for a
        // stray byte: 0xdc80 after 0xd800 is the second half of a character, while on its own it
        // stands for the byte 0x80.
        EXPECT_EQ(to_native_bytes(row.wide), row.bytes);
    }
    std::string every_byte;
    // Zero is left out because it ends a native string and cannot occur inside one. In rising
    // order no lead byte is followed by a continuation byte, so the 128 bytes from 0x80 up all
    // take the stray-byte route.
    for (int b = 1; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
    EXPECT_EQ(to_native_bytes(from_native_bytes(every_byte)), every_byte);
}

// The first log line's local time for moments past January 2038, where a 32-bit time_t ends.
TEST(TimeText, LocalTimeAfter2038) {
#ifdef _WIN32
    // The zone is set before _tzset() reads it. With UTC0 the local time equals UTC, so the
    // expected texts hold on a machine in any time zone.
    _putenv_s("TZ", "UTC0");
    _tzset();
#else
    // The last argument makes this replace a zone already set in the environment; with 0 an
    // existing TZ would win and shift the expected hours.
    setenv("TZ", "UTC0", 1);
    tzset();
#endif
    EXPECT_EQ(local_time_text(0), "01-01-1970 00:00:00");
    // This is 2^31 - 1, the last second a signed 32-bit count can hold. The next case is one
    // second later, where such a count would wrap round to 1901.
    EXPECT_EQ(local_time_text(2147483647), "19-01-2038 03:14:07");
    EXPECT_EQ(local_time_text(2147483648), "19-01-2038 03:14:08");
    EXPECT_EQ(local_time_text(2224756800), "01-07-2040 12:00:00");
    EXPECT_EQ(local_time_text(4102444799), "31-12-2099 23:59:59");
}

// ---- whole runs ----

struct RunRow {
    const char* name;
    std::vector<std::wstring> rest;
    // Matters for real runs alone. The simulated rows leave it empty, because their outcome comes
    // from the flag and no file step is attempted.
    StepFailures failures;
    // An update that failed but left a launcher in place still exits with 0. Within this table 1
    // is kept for the run that leaves none, simulated or not.
    int exit_code;
    UpdateResult result;                      // decides message, restart, page
    std::vector<std::wstring> launched_with;  // arguments of the restart (real runs)
};

std::vector<std::wstring> argv_with(const std::vector<std::wstring>& rest) {
    std::vector<std::wstring> argv = {L"NativeUpdater.exe", current_file, new_file};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

// Follows run_updater from the raw arguments to what the user sees. The outcome decides the rest:
// a success restarts the launcher silently; a recoverable failure shows a box and restarts it with
// --skipUpdate after its own arguments; a complete failure shows a box and opens the reinstall
// page. A dry run keeps the boxes and the page but logs the restart instead of making it.
TEST_F(DriverTest, RunsSelectMessageRestartPageAndExitCode) {
    // clang-format off
    const RunRow rows[] = {
        {"success", {L"-x", L"a b"}, {}, 0, COMPLETE_SUCCESS, {L"-x", L"a b"}},
        {"leftover backup", {L"-x", L"a b"}, {0, 0, 0, 30}, 0, LEFTOVER_BACKUP, {L"-x", L"a b"}},
        {"backup failed", {L"-x", L"a b"}, {30, 0, 0, 0}, 0, BACKUP_FAILED, {L"-x", L"a b", L"--skipUpdate"}},
        {"rolled back", {L"-x", L"a b"}, {0, 30, 0, 0}, 0, ROLLED_BACK, {L"-x", L"a b", L"--skipUpdate"}},
        {"complete failure", {L"-x", L"a b"}, {0, 30, 150, 0, false}, 1, COMPLETE_FAILURE, {}},
        {"simulated success", {L"-x", L"--simulate_COMPLETE_SUCCESS", L"a b"}, {}, 0, COMPLETE_SUCCESS, {}},
        {"simulated leftover", {L"--simulate_LEFTOVER_BACKUP", L"-x", L"a b"}, {}, 0, LEFTOVER_BACKUP, {}},
        {"simulated backup failure", {L"-x", L"a b", L"--simulate_BACKUP_FAILED"}, {}, 0, BACKUP_FAILED, {}},
        {"simulated rollback", {L"--simulate_ROLLED_BACK", L"-x", L"a b"}, {}, 0, ROLLED_BACK, {}},
        {"simulated complete failure", {L"--simulate_COMPLETE_FAILURE", L"-x", L"a b"}, {}, 1, COMPLETE_FAILURE, {}},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystem system = make_system();
        apply(system, row.failures);
        const auto argv = argv_with(row.rest);
        const bool simulate = parse_arguments(argv).simulate;
        EXPECT_EQ(run_updater(system, argv), row.exit_code);

        const bool success = row.result == COMPLETE_SUCCESS || row.result == LEFTOVER_BACKUP;
        const bool relaunch = row.result != COMPLETE_FAILURE;
        // The error code shown is the transaction's: 0 after a rollback, the last failure's otherwise.
        const std::int32_t shown_code = simulate                         ? 0
                                        : row.result == BACKUP_FAILED    ? code_of(Step::backup, 30)
                                        : row.result == COMPLETE_FAILURE ? code_of(Step::rollback, 150)
                                                                         : 0;
        if (success) {
            EXPECT_TRUE(system.messages.empty());
        } else {
            ASSERT_EQ(system.messages.size(), 1u);
            // Simulated failures show code 0 in the box, although the transaction's log lines
            // quote the last system error. After a real complete failure the code is that of
            // rollback attempt 150: 30 put-backs, then the rollback's own 120.
            EXPECT_EQ(system.messages[0].first, compose_message(row.result, shown_code, current_file, backup_file));
            EXPECT_EQ(system.messages[0].second, L"Velmora native lancher updater");
        }
        if (relaunch && !simulate) {
            ASSERT_EQ(system.launches.size(), 1u);
            EXPECT_EQ(system.launches[0].first, current_file);
            // The simulation flags never reach the launcher, and --skipUpdate comes after the
            // user's own arguments when the update failed.
            EXPECT_EQ(system.launches[0].second, row.launched_with);
        } else {
            EXPECT_TRUE(system.launches.empty());
        }
        // The page depends on the outcome alone. A simulated complete failure opens it too, unlike
        // the restart, which a dry run leaves out.
        if (relaunch) {
            EXPECT_TRUE(system.pages.empty());
        } else {
            EXPECT_THAT(system.pages, ::testing::ElementsAre(to_wide(build_info.reinstall_url)));
        }
        // The mutex is let go before the user sees anything and before the launcher starts.
        const auto close = std::find(system.events.begin(), system.events.end(), "close 7");
        const auto first_user_event = std::find_if(system.events.begin(), system.events.end(), [](const auto& e) {
            return e == "message" || e == "launch" || e == "page";
        });
        // If the handle were never closed, close would be the end of the list, which is not less
        // than anything, so the check fails then too. A simulated success has no user event, and
        // there this line asks just that the handle was closed.
        EXPECT_LT(close, first_user_event);
        EXPECT_EQ(system.open_handles, 0);
        if (!success && relaunch && !simulate) {
            // The box comes first; the launcher starts once it is closed.
            EXPECT_LT(std::find(system.events.begin(), system.events.end(), "message"),
                      std::find(system.events.begin(), system.events.end(), "launch"));
        }
        if (!relaunch) {
            EXPECT_LT(std::find(system.events.begin(), system.events.end(), "message"),
                      std::find(system.events.begin(), system.events.end(), "page"));
        }

        // The driver's own lines around the transaction.
        const auto lines = log();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], (LogLine{"Info", "29-09-2020 11:15:02 - going to update " + cur + " using " + neu}));
        EXPECT_EQ(lines[1], (LogLine{"Info", "Launcher is definitely closed."}));
        // Built from the outcome and compared with the end of the log, because the number of
        // transaction lines in between differs from row to row.
        std::vector<LogLine> tail;
        if (simulate) {
            EXPECT_EQ(lines[2], (LogLine{"Info", "Simulating update run..."}));
            tail.push_back({"Info", "Simulation successful, result matched the expected result."});
        }
        tail.push_back(success ? LogLine{"Info", "Update succeeded!"}
                       : row.result == COMPLETE_FAILURE
                           ? LogLine{"Error", "Update failed completely and the launcher is unrecoverable!"}
                           : LogLine{"Error", "Update failed!"});
        // In place of a restart, a dry run lists the program and then one line per argument, in
        // the order a real restart would pass them. The added --skipUpdate is listed as well, the
        // simulation flag is not.
        if (simulate && relaunch) {
            tail.push_back({"Info", "Would run launcher, if this wasn't a simulation..."});
            tail.push_back({"Info", "currentFile would be: " + cur});
            tail.push_back({"Info", "Args would be:"});
            tail.push_back({"Info", "-x"});
            tail.push_back({"Info", "a b"});
            if (!success) tail.push_back({"Info", "--skipUpdate"});
        }
        if (simulate && !relaunch) tail.push_back({"Info", "Would exit with error, if this wasn't a simulation..."});
        ASSERT_GE(lines.size(), tail.size());
        EXPECT_EQ(std::vector<LogLine>(lines.end() - static_cast<std::ptrdiff_t>(tail.size()), lines.end()), tail);
        for (const auto& line : lines) EXPECT_NE(line.level, "BAD HEADER") << line.body;
    }
}

// With nothing to pass on, the heading "Args would be:" is dropped as well, so the log ends with
// the program's path.
TEST_F(DriverTest, SimulatedSuccessWithoutArgumentsLogsJustTheProgram) {
    FakeSystem system = make_system();
    EXPECT_EQ(run_updater(system, argv_with({L"--simulate_COMPLETE_SUCCESS"})), 0);
    const auto lines = log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 3], (LogLine{"Info", "Update succeeded!"}));
    EXPECT_EQ(lines[lines.size() - 2], (LogLine{"Info", "Would run launcher, if this wasn't a simulation..."}));
    EXPECT_EQ(lines[lines.size() - 1], (LogLine{"Info", "currentFile would be: " + cur}));
}

// The program's own name and both file paths are required. With fewer than three entries the run
// returns -1 before it touches the system at all, so there is not even a log.
TEST_F(DriverTest, TooFewArgumentsDoNothing) {
    for (const auto& argv : {std::vector<std::wstring>{}, std::vector<std::wstring>{L"u.exe"},
                             std::vector<std::wstring>{L"u.exe", current_file}}) {
        FakeSystem system = make_system();
        EXPECT_EQ(run_updater(system, argv), -1);
        EXPECT_TRUE(system.events.empty());
    }
}

// An exception that gets out of the run must not end the process silently: a box is shown and the
// exit code is 1. No backup was attempted, and the launcher is not started, because the state of
// the run is unknown.
TEST_F(DriverTest, UnexpectedExceptionShowsTheBoxAndExitsWithOne) {
    FakeSystem system = make_system();
    system.throw_in_run = true;
    EXPECT_EQ(run_updater(system, argv_with({L"-x"})), 1);
    ASSERT_EQ(system.messages.size(), 1u);
    EXPECT_EQ(system.messages[0].first, L"Unexpected error has occured, please restart the game.");
    EXPECT_EQ(system.messages[0].second, L"Velmora native lancher updater");
    EXPECT_TRUE(system.launches.empty());
    EXPECT_TRUE(system.pages.empty());
    EXPECT_EQ(system.attempts(Step::backup), 0);
}

// The mutex is tried once on construction, then up to five times with a one-second sleep after
// each failure, then once more for the log line. With three held answers, the constructor and two
// wait attempts fail, so there are 2 sleeps. With six, the wait fails five times and the later
// check succeeds. The last answer repeats, so one held answer means a launcher that never exits.
TEST_F(DriverTest, WaitForTheLauncher) {
    const MutexAnswer free{std::intptr_t{7}, 0};
    const MutexAnswer held{std::intptr_t{9}, error_already_exists};
    const MutexAnswer denied{std::nullopt, 5};  // access denied: the launcher's mutex exists
    // A handle together with an error other than "already exists" still counts as a mutex this
    // process created. Without a handle, as in the denied case above, the launcher is taken to be
    // running.
    const MutexAnswer failed_with_handle{std::intptr_t{11}, 1450};
    struct Row {
        const char* name;
        std::vector<MutexAnswer> answers;  // constructor, the wait's attempts, the check after parsing
        int sleeps;
        const char* check_line;
    };
    // clang-format off
    const Row rows[] = {
        {"no launcher", {free}, 0, "Launcher is definitely closed."},
        {"launcher exits during the wait", {held, held, held, free}, 2, "Launcher is definitely closed."},
        {"launcher exits after the wait", {held, held, held, held, held, held, free}, 5,
         "Launcher is definitely closed."},
        {"launcher never exits", {held}, 5, "Launcher isn't closed. :("},
        {"mutex denied", {denied}, 5, "Launcher isn't closed. :("},
        {"another failure with a handle", {failed_with_handle}, 0, "Launcher is definitely closed."},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystem system = make_system();
        system.mutex_answers = row.answers;
        // A launcher that never exits does not stop the run: the wait is bounded, the log says so,
        // and the update goes ahead with its normal exit code.
        EXPECT_EQ(run_updater(system, argv_with({L"--simulate_COMPLETE_SUCCESS"})), 0);
        EXPECT_EQ(system.sleeps(), row.sleeps);
        const auto lines = log();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], (LogLine{"Info", row.check_line}));
        EXPECT_EQ(system.open_handles, 0) << "every handle closed";
        // Sleeps happen only in the wait, before the first log line of the run.
        const auto first_attempt = std::find_if(system.events.begin(), system.events.end(),
                                                [](const auto& e) { return e.rfind("attempt", 0) == 0; });
        EXPECT_EQ(std::count(first_attempt, system.events.end(), "sleep 1000"), 0);
    }
}

// ---- the check of the new file ----

std::vector<std::string> bodies(const std::vector<LogLine>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.body);
    return out;
}

// Conditions that may pass are retried: a missing file may still appear and a held one may be
// released, up to 30 checks a second apart. A folder, an empty file or something that is not a
// program ends the check at once, even when it turns up during the retries. All this comes before
// the backup, so a failed check can say that nothing was changed.
TEST_F(DriverTest, NewFileCheckRetriesWhatCanPassAndChangesNothingWhenItFails) {
    using State = NewFileState;
    struct Row {
        const char* name;
        std::vector<std::pair<State, std::int32_t>> answers;  // per attempt; the last repeats
        // Makes a missing file final at the first check, because the updater that ran before has
        // most likely installed it. It changes nothing when the file is there.
        bool another_updater_ran;
        TransactionOutcome outcome;
        int checks;
        std::int32_t error_code;
        std::string failure_line;  // "" when the check passed
    };
    const std::string cannot = "Cannot install " + neu + ": ";
    // clang-format off
    const Row rows[] = {
        {"ready", {{State::ready, 0}}, false, {COMPLETE_SUCCESS, TransactionEnd::completed}, 1, 0, ""},
        {"appears at the fourth attempt", {{State::missing, 2}, {State::missing, 2}, {State::missing, 2}, {State::ready, 0}},
         false, {COMPLETE_SUCCESS, TransactionEnd::completed}, 4, 0, ""},
        {"held for three attempts", {{State::unavailable, 32}, {State::unavailable, 32}, {State::unavailable, 32},
                                     {State::ready, 0}},
         false, {COMPLETE_SUCCESS, TransactionEnd::completed}, 4, 0, ""},
        {"held throughout", {{State::unavailable, 32}}, false, {BACKUP_FAILED, TransactionEnd::completed}, 30, 32,
         cannot + "it cannot be moved (error code 32). Nothing was changed."},
        {"never appears", {{State::missing, 2}}, false, {BACKUP_FAILED, TransactionEnd::completed}, 30, 2,
         cannot + "it does not exist (error code 2). Nothing was changed."},
        {"a folder", {{State::not_a_file, 267}}, false, {BACKUP_FAILED, TransactionEnd::completed}, 1, 267,
         cannot + "it is not a file (error code 267). Nothing was changed."},
        {"empty", {{State::empty, 11}}, false, {BACKUP_FAILED, TransactionEnd::completed}, 1, 11,
         cannot + "it is empty (error code 11). Nothing was changed."},
        {"not a program", {{State::not_a_program, 193}}, false, {BACKUP_FAILED, TransactionEnd::completed}, 1, 193,
         cannot + "it is not a program (error code 193). Nothing was changed."},
        {"missing, then not a program", {{State::missing, 2}, {State::not_a_program, 193}}, false,
         {BACKUP_FAILED, TransactionEnd::completed}, 2, 193,
         cannot + "it is not a program (error code 193). Nothing was changed."},
        {"missing, then a folder", {{State::missing, 2}, {State::not_a_file, 267}}, false,
         {BACKUP_FAILED, TransactionEnd::completed}, 2, 267,
         cannot + "it is not a file (error code 267). Nothing was changed."},
        {"taken by the updater before", {{State::missing, 2}}, true,
         {BACKUP_FAILED, TransactionEnd::nothing_to_install}, 1, 2,
         "Nothing to install: " + neu + " is gone, taken by the updater that ran before this one."},
        {"there after another updater", {{State::ready, 0}}, true, {COMPLETE_SUCCESS, TransactionEnd::completed}, 1, 0,
         ""},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystem system = make_system();
        system.open_log(false);
        // Attempts count from 1, and the minimum keeps the index on the last answer. With two
        // answers, attempt 1 reads index 0 and attempts 2, 3 and later read index 1.
        system.check_script = [answers = row.answers](int attempt) {
            return answers[std::min<std::size_t>(static_cast<std::size_t>(attempt), answers.size()) - 1];
        };
        const TransactionOutcome outcome =
            run_transaction(system, update_of(false, COMPLETE_SUCCESS), row.another_updater_ran);
        EXPECT_EQ(outcome.result, row.outcome.result);
        EXPECT_EQ(outcome.end, row.outcome.end);
        EXPECT_EQ(outcome.error_code, row.error_code);
        EXPECT_EQ(std::count(system.events.begin(), system.events.end(), "check"), row.checks);
        // One second before every check but the first, each announced with the last code.
        EXPECT_EQ(system.sleeps(), row.checks - 1);
        const auto lines = log();
        ASSERT_GE(lines.size(), static_cast<std::size_t>(row.checks));
        EXPECT_EQ(lines[0], (LogLine{"Info", "Checking new version of the launcher..."}));
        for (int attempt = 2; attempt <= row.checks; ++attempt) {
            // The line for attempt n quotes what attempt n - 1 returned, hence the two
            // subtractions: for n = 2 the index is 0. The minimum repeats the last answer, as the
            // script does.
            const auto& [state, code] = row.answers[std::min<std::size_t>(attempt - 1, row.answers.size()) - 1];
            (void)state;
            EXPECT_EQ(
                lines[static_cast<std::size_t>(attempt - 1)],
                (LogLine{"Warning", std::to_string(code) + ", going for attempt " + std::to_string(attempt) + "..."}));
        }
        if (row.failure_line.empty()) {
            EXPECT_EQ(system.attempts(Step::backup), 1);
        } else {
            EXPECT_EQ(system.attempts(Step::backup), 0) << "the launcher is not touched";
            EXPECT_EQ(system.attempts(Step::install), 0);
            // A failed check leaves the opening line, one line per retry and the reason: 1 +
            // (checks - 1) + 1. For 30 checks that is 31, with no line about a backup.
            ASSERT_EQ(lines.size(), static_cast<std::size_t>(row.checks) + 1);
            EXPECT_EQ(lines.back().body, row.failure_line);
            // Finding the file already taken is not a failure of this run, so it is logged as
            // information even though the result field says BACKUP_FAILED. Callers have to look at
            // the end field to tell the two apart.
            EXPECT_EQ(lines.back().level, row.outcome.end == TransactionEnd::nothing_to_install ? "Info" : "Error");
        }
    }
}

// At the level of a whole run the two ends differ. A refused file shows the box and restarts the
// launcher with --skipUpdate, like a failed backup. A file already taken exits with 0, without a
// box or a restart.
TEST_F(DriverTest, AFailedCheckEndsAsABackupFailureAndAnEmptiedCheckAfterAnotherUpdaterEndsQuietly) {
    {
        SCOPED_TRACE("a folder");
        FakeSystem system = make_system();
        system.check_script = [](int) { return std::pair{NewFileState::not_a_file, std::int32_t{267}}; };
        EXPECT_EQ(run_updater(system, argv_with({L"-x"})), 0);
        ASSERT_EQ(system.messages.size(), 1u);
        EXPECT_EQ(system.messages[0].first, compose_message(BACKUP_FAILED, 267, current_file, backup_file));
        ASSERT_EQ(system.launches.size(), 1u);
        EXPECT_EQ(system.launches[0].second, (std::vector<std::wstring>{L"-x", L"--skipUpdate"}));
        EXPECT_EQ(log().back(), (LogLine{"Error", "Update failed!"}));
    }
    {
        SCOPED_TRACE("second updater");
        write_file(dir() / "updateLog.txt", "");  // the first updater's log, left in place
        FakeSystem system = make_system();
        // Having had to wait for the lock is how a run learns that another updater was at work. It
        // leads to the append mode of the log below and to the quiet end when the new file is
        // missing.
        system.lock_answer = UpdaterLock::taken_after_wait;
        system.check_script = [](int) { return std::pair{NewFileState::missing, std::int32_t{2}}; };
        EXPECT_EQ(run_updater(system, argv_with({L"-x"})), 0);
        EXPECT_TRUE(system.messages.empty()) << "no false message";
        EXPECT_TRUE(system.launches.empty()) << "the first updater started the launcher";
        EXPECT_EQ(system.sleeps(), 0);
        EXPECT_EQ(system.open_handles, 0);
        // The exclusion comes first, then the launcher's mutex, then the log, kept.
        ASSERT_GE(system.events.size(), 4u);
        EXPECT_THAT(std::vector<std::string>(system.events.begin(), system.events.begin() + 4),
                    ::testing::ElementsAre("watch", "lock_updater", "create_mutex VelmoraLauncher", "open_log append"));
        EXPECT_EQ(log().back().body,
                  "Nothing to install: " + neu + " is gone, taken by the updater that ran before this one.");
    }
}

// A launcher path that is a link: the transaction moves the file it leads to (its backup and any
// partial copy are named after that file), the user message names it, and the restart goes
// through the link, as the launcher was given.
TEST_F(DriverTest, ALauncherLinkUpdatesTheFileItLeadsTo) {
    // A target in another folder under another name, so that a backup or message built from the
    // link's own path would show up as a wrong text.
    const std::wstring target = L"C:\\real\\launcher-1.exe";
    const std::string tgt = to_utf8(target);
    {
        SCOPED_TRACE("success");
        FakeSystem system = make_system();
        system.launcher_link_target = target;
        EXPECT_EQ(run_updater(system, argv_with({L"-x"})), 0);
        EXPECT_EQ(system.attempts(Step::backup), 1);
        EXPECT_EQ(system.attempts(Step::install), 1);
        EXPECT_EQ(system.attempts(Step::remove_backup), 1);
        for (const auto& event : system.events) EXPECT_EQ(event.find("unexpected"), std::string::npos) << event;
        ASSERT_EQ(system.launches.size(), 1u);
        EXPECT_EQ(system.launches[0].first, current_file);
        const auto lines = bodies(log());
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[2],
                  "The launcher " + cur + " is a link to " + tgt + ": that file is updated, and the link stays.");
        auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
        EXPECT_TRUE(has("Previous version has been backed up as " + tgt + ".backup."));
        EXPECT_TRUE(has("Moved " + neu + " to " + tgt + " successfully."));
        EXPECT_EQ(lines.back(), "Update succeeded!");
    }
    {
        SCOPED_TRACE("backup fails");
        FakeSystem system = make_system();
        system.launcher_link_target = target;
        system.script(Step::backup, [](int) { return 5; });
        EXPECT_EQ(run_updater(system, argv_with({L"-x"})), 0);
        ASSERT_EQ(system.messages.size(), 1u);
        // The box names the file that could not be backed up, which is the target, while the
        // restart below uses the path the updater was given.
        EXPECT_EQ(system.messages[0].first, compose_message(BACKUP_FAILED, 5, target, target + L".backup"));
        ASSERT_EQ(system.launches.size(), 1u);
        EXPECT_EQ(system.launches[0].first, current_file);
        EXPECT_EQ(system.launches[0].second, (std::vector<std::wstring>{L"-x", L"--skipUpdate"}));
    }
}

// The leftover copy is removed before the update, with one log line and one deletion. A dry run
// does neither, as it must not touch files.
TEST_F(DriverTest, RemovesAPartialCopyLeftByAnEarlierRun) {
    for (const bool simulate : {false, true}) {
        SCOPED_TRACE(simulate);
        FakeSystem system = make_system();
        system.partial_present = true;
        EXPECT_EQ(run_updater(system, argv_with(simulate ? std::vector<std::wstring>{L"--simulate_COMPLETE_SUCCESS"}
                                                         : std::vector<std::wstring>{})),
                  0);
        const auto lines = bodies(log());
        const std::string line = "Removed " + cur + ".partial, an unfinished copy left by an interrupted update.";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), simulate ? 0 : 1);
        EXPECT_EQ(std::count(system.events.begin(), system.events.end(), "delete partial"), simulate ? 0 : 1);
    }
}

// A file on another volume cannot be put in place by a rename, so it is first copied to a
// ".partial" name beside the launcher, and the slow part that may run out of space is over before
// the launcher is touched. After the install from the copy, the original new file is deleted. If
// the copy fails, the run stops with BACKUP_FAILED and no backup attempt.
TEST_F(DriverTest, ANewFileOnAnotherVolumeIsCopiedBesideTheLauncherBeforeTheBackup) {
    const std::string copying = "Copying " + neu + " to " + cur + ".partial beside the launcher...";
    struct Row {
        const char* name;
        std::int32_t copy_error;
        int install_failures;
        TransactionOutcome outcome;
        std::vector<std::string> events;  // the transaction's file events, in order
    };
    // clang-format off
    const Row rows[] = {
        {"installed", 0, 0, {COMPLETE_SUCCESS, TransactionEnd::completed},
         {"check", "same_volume", "copy", "attempt backup", "install from partial", "attempt install", "delete new",
          "attempt remove_backup"}},
        {"the copy fails", 112, 0, {BACKUP_FAILED, TransactionEnd::completed}, {"check", "same_volume", "copy"}},
        {"rolled back", 0, 30, {ROLLED_BACK, TransactionEnd::completed}, {}},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystem system = make_system();
        system.open_log(false);
        system.on_same_volume = false;
        system.copy_error = row.copy_error;
        system.script(Step::install, [&](int attempt) { return attempt <= row.install_failures ? 5 : 0; });
        const TransactionOutcome outcome = run_transaction(system, update_of(false, COMPLETE_SUCCESS), false);
        EXPECT_EQ(outcome.result, row.outcome.result);
        std::vector<std::string> file_events;
        for (const auto& e : system.events) {
            if (e != "open_log" && e.rfind("sleep", 0) != 0) file_events.push_back(e);
        }
        const auto lines = bodies(log());
        // The second line of the log, right after the opening one, and so ahead of the line that
        // announces the backup.
        EXPECT_EQ(lines[1], copying);
        // An empty list means the sequence is not compared. The rollback row uses it because 30
        // install attempts would fill the list, and checks the end of the sequence below instead.
        if (!row.events.empty()) {
            EXPECT_EQ(file_events, row.events);
        }
        if (row.copy_error) {
            EXPECT_EQ(lines.back(),
                      "Cannot install " + neu +
                          ": copying it beside the launcher failed (error code 112). Nothing was changed.");
        }
        // When the update is rolled back, the new file has to survive so that a later run can use
        // it. Its copy served this attempt alone.
        if (row.install_failures) {
            // The new file stays where it was; its copy goes.
            EXPECT_EQ(file_events.back(), "delete partial");
            EXPECT_EQ(std::count(file_events.begin(), file_events.end(), "delete new"), 0);
        }
    }
}

// The install finds the new file on another volume after all (the volume check said the same
// one: a bind mount): the launcher is put back, the file copied beside it, and the pair runs
// again within the same attempt.
TEST_F(DriverTest, AnInstallAcrossVolumesCopiesBesideTheLauncherAndTriesAgain) {
    const std::string copying = "Copying " + neu + " to " + cur + ".partial beside the launcher...";
    struct Row {
        const char* name;
        bool links;
        std::vector<std::string> events;
    };
    // clang-format off
    const Row rows[] = {
        {"a second name", true,
         {"check", "same_volume", "flush", "attempt backup", "attempt install", "copy", "install from partial",
          "attempt install", "delete new", "attempt remove_backup"}},
        {"moved aside", false,
         {"check", "same_volume", "flush", "link refused", "attempt backup", "attempt install", "attempt rollback",
          "copy", "attempt backup", "install from partial", "attempt install", "delete new", "attempt remove_backup"}},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystem system = make_system();
        system.open_log(false);
        system.links_work = row.links;
        // Fails the first attempt alone, with the one code that leads to a copy. Other codes lead
        // to the ordinary retry after a second.
        system.script(Step::install, [](int attempt) { return attempt == 1 ? error_not_same_device : 0; });
        const TransactionOutcome outcome = run_transaction(system, update_of(false, COMPLETE_SUCCESS), false);
        EXPECT_EQ(outcome.result, COMPLETE_SUCCESS);
        std::vector<std::string> file_events(system.events.begin() + 1, system.events.end());
        EXPECT_EQ(file_events, row.events);
        // The change to a copy is not a retry: it neither waits nor logs an attempt line, and so
        // uses up none of the install's budget, although two install attempts appear in the
        // events.
        EXPECT_EQ(system.sleeps(), 0);
        const auto lines = bodies(log());
        EXPECT_EQ(count_retry_lines(log()), 0);
        const auto installing = std::find(lines.begin(), lines.end(), "Installing new version of the launcher...");
        ASSERT_NE(installing, lines.end());
        EXPECT_EQ(*(installing + 1), copying);
        EXPECT_EQ(lines.back(), "Removed backup " + bak + " successfully.");
    }
}

// The new file's data goes to disk before the backup; one that cannot be flushed where it is
// is copied (flushed) beside the launcher instead, with a warning that says why.
TEST_F(DriverTest, TheNewFileIsFlushedOrCopiedBeforeTheBackup) {
    // Without the flush, a power loss after the install could leave the launcher's name on a file
    // whose data never reached the disk, with the backup already removed. A failed flush is
    // therefore not ignored, but neither does it end the update: the copy takes its place.
    for (const std::int32_t flush_error : {0, 5}) {
        SCOPED_TRACE(flush_error);
        FakeSystem system = make_system();
        system.open_log(false);
        system.flush_error = flush_error;
        EXPECT_EQ(run_transaction(system, update_of(false, COMPLETE_SUCCESS), false).result, COMPLETE_SUCCESS);
        std::vector<std::string> file_events(system.events.begin() + 1, system.events.end());
        if (flush_error == 0) {
            EXPECT_THAT(file_events, ::testing::ElementsAre("check", "same_volume", "flush", "attempt backup",
                                                            "attempt install", "attempt remove_backup"));
        } else {
            EXPECT_THAT(file_events, ::testing::ElementsAre("check", "same_volume", "flush", "copy", "attempt backup",
                                                            "install from partial", "attempt install", "delete new",
                                                            "attempt remove_backup"));
            const auto lines = bodies(log());
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines[1],
                      "Cannot flush " + neu + " to disk (error code 5); it is copied beside the launcher instead.");
            EXPECT_EQ(lines[2], "Copying " + neu + " to " + cur + ".partial beside the launcher...");
        }
    }
}

// A new file that is the launcher itself (another name of it, or the same name) or its backup
// is refused by the check: nothing is changed, and the launcher starts again as it was.
TEST_F(DriverTest, ANewFileThatIsTheLauncherOrItsBackupIsRefused) {
    // Installing the launcher over itself, or over its own backup, would end with the removal of
    // the one good file. The check therefore has to see through different names of the same file,
    // and it ends as BACKUP_FAILED with nothing moved.
    const std::pair<const char*, const char*> rows[] = {{"launcher", "it is the launcher itself"},
                                                        {"backup", "it is the launcher's backup"}};
    for (const auto& [which, problem] : rows) {
        SCOPED_TRACE(which);
        FakeSystem system = make_system();
        system.new_file_is = which;
        EXPECT_EQ(run_updater(system, argv_with({L"-x"})), 0);
        EXPECT_EQ(system.attempts(Step::backup), 0);
        EXPECT_EQ(system.attempts(Step::install), 0);
        EXPECT_EQ(system.sleeps(), 0) << "no retries: waiting does not change it";
        ASSERT_EQ(system.messages.size(), 1u);
        EXPECT_EQ(system.messages[0].first,
                  compose_message(BACKUP_FAILED, error_invalid_argument, current_file, backup_file));
        ASSERT_EQ(system.launches.size(), 1u);
        EXPECT_EQ(system.launches[0].second, (std::vector<std::wstring>{L"-x", L"--skipUpdate"}));
        const auto lines = bodies(log());
        EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                              "Cannot install " + neu + ": " + problem + " (error code " +
                                  std::to_string(error_invalid_argument) + "). Nothing was changed.") != lines.end());
        EXPECT_EQ(lines.back(), "Update failed!");
    }
}

// A run that finds the launcher's path empty beside its backup (an earlier run ended while the
// launcher was moved aside) puts it back first, then updates as usual; a dry run touches no file.
TEST_F(DriverTest, ALauncherLeftAsideIsRestoredFirst) {
    const std::string restored = "Restored " + cur + " from " + bak + ", where an interrupted update had left it.";
    struct Row {
        const char* name;
        bool simulate;
        int restore_failures;
        std::string line;  // the run's third line
        UpdateResult result;
    };
    const Row rows[] = {
        {"restored", false, 0, restored, COMPLETE_SUCCESS},
        {"restore fails", false, 1,
         "Could not restore " + cur + " from " + bak + ", where an interrupted update had left it (error code " +
             std::to_string(code_of(Step::rollback, 1)) + ").",
         BACKUP_FAILED},
        {"dry run", true, 0, "Simulating update run...", COMPLETE_SUCCESS},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystem system = make_system();
        system.launcher_lost = true;
        system.script(Step::rollback, [&](int attempt) {
            return attempt <= row.restore_failures ? code_of(Step::rollback, attempt) : 0;
        });
        // A launcher that stays lost cannot be backed up.
        system.script(Step::backup, [](int) { return 2; });
        // An empty script takes back the failing one just set: once the launcher is restored, it
        // can be backed up like any other.
        if (row.restore_failures == 0) system.script(Step::backup, {});
        std::vector<std::wstring> rest = {L"-x"};
        if (row.simulate) rest.push_back(L"--simulate_COMPLETE_SUCCESS");
        run_updater(system, argv_with(rest));
        const auto lines = log();
        ASSERT_GE(lines.size(), 3u);
        // The driver writes its opening line and the mutex line first, so index 2 is the first
        // line about files. In a dry run that place holds the simulation notice, since the lost
        // launcher is left as it is.
        EXPECT_EQ(lines[2].body, row.line);
        EXPECT_EQ(lines[2].level, row.restore_failures ? "Error" : "Info");
        // Exactly one attempt, successful or not. This restore has no retry schedule, unlike the
        // rollback at the end of a failed install.
        EXPECT_EQ(system.attempts(Step::rollback), row.simulate ? 0 : 1);
        if (!row.simulate) {
            // Before the check of the new file, and before anything else touches a file.
            const auto restore = std::find(system.events.begin(), system.events.end(), "attempt rollback");
            EXPECT_LT(restore, std::find(system.events.begin(), system.events.end(), "check"));
        }
        const auto texts = bodies(lines);
        EXPECT_TRUE(std::find(texts.begin(), texts.end(),
                              row.result == COMPLETE_SUCCESS ? "Update succeeded!" : "Update failed!") != texts.end());
    }
    // Nothing to restore: the launcher is there (or there is no backup beside an empty path).
    FakeSystem system = make_system();
    EXPECT_EQ(run_updater(system, argv_with({})), 0);
    EXPECT_EQ(system.attempts(Step::rollback), 0);
}

// ---- interruptions ----

TEST_F(DriverTest, InterruptionsRestoreAtOnceOrStopAfterTheStepInFlight) {
    const std::string not_started = "Interrupted by Ctrl+C; the launcher is not started.";
    const std::string nothing_changed =
        "Interrupted by Ctrl+C before the launcher was moved aside; nothing was changed.";
    const std::string restoring = "Interrupted by Ctrl+C while the launcher was moved aside; restoring it at once.";
    const std::string restored = "Restored " + bak + " to " + cur + " successfully.";
    struct Row {
        const char* name;
        std::function<void(FakeSystem&)> set_up;
        std::string interrupting_event;
        int occurrence;  // the interruption follows this occurrence of the event
        int exit_code;
        // With links, an interrupted install needs 0 rollbacks, as the launcher never left its
        // path. Moved aside, three failed installs give 3 backups and 3 rollbacks, since each
        // failed attempt had its own put-back.
        int backups, installs, rollbacks, removals;
        std::vector<std::string> lines;  // in this order, among the log's lines
        bool launched;
        // One pause before each restore attempt but the first. Interrupted after rollback attempt
        // 35 of 38 failing ones, the restore goes on with 36 to 39, making 4 pauses. Where it
        // fails for good, 2 put-backs and 120 attempts make 122 rollbacks with 119 pauses.
        int pauses = 0;  // of 25 ms, from the interruption on
    };
    auto held_launcher = [](FakeSystem& s) { s.mutex_answers = {{std::intptr_t{9}, error_already_exists}}; };
    auto missing = [](FakeSystem& s) {
        s.check_script = [](int) { return std::pair{NewFileState::missing, std::int32_t{2}}; };
    };
    auto failing = [](Step step, int failures) {
        // Step and count are captured by value, twice: the setup function outlives this call, and
        // the script it installs outlives the setup.
        return [step, failures](FakeSystem& s) {
            s.script(step, [step, failures](int attempt) { return attempt <= failures ? code_of(step, attempt) : 0; });
        };
    };
    auto both = [](std::function<void(FakeSystem&)> a, std::function<void(FakeSystem&)> b) {
        return [a, b](FakeSystem& s) {
            a(s);
            b(s);
        };
    };
    // Without hard links the launcher is moved aside, so a restore is a move back.
    auto moved = [](std::function<void(FakeSystem&)> more) {
        return [more](FakeSystem& s) {
            s.links_work = false;
            if (more) more(s);
        };
    };
    // clang-format off
    const Row rows[] = {
        {"waiting for the launcher", held_launcher, "sleep 1000", 2, exit_interrupted, 0, 0, 0, 0,
         {"Interrupted by Ctrl+C before the update began; nothing was changed."}, false},
        {"during the check's retries", missing, "sleep 1000", 2, exit_interrupted, 0, 0, 0, 0,
         {nothing_changed, "Update failed!", not_started}, false},
        {"during the backup's retries", failing(Step::backup, 30), "attempt backup", 3, exit_interrupted, 3, 0, 0, 0,
         {nothing_changed, "Update failed!", not_started}, false},
        {"just after the backup (a second name)", {}, "attempt backup", 1, exit_interrupted, 1, 0, 0, 0,
         {restoring, "Restoring the old version of the launcher...", restored, "Update failed!", not_started}, false},
        {"just after the backup (moved aside)", moved({}), "attempt backup", 1, exit_interrupted, 1, 0, 1, 0,
         {restoring, "Restoring the old version of the launcher...", restored, "Update failed!", not_started}, false},
        {"during the install's retries", failing(Step::install, 30), "attempt install", 3, exit_interrupted, 1, 3, 0, 0,
         {restoring, "Restoring the old version of the launcher...", restored, "Update failed!", not_started}, false},
        {"during the install's retries (moved aside)", moved(failing(Step::install, 30)), "attempt install", 3,
         exit_interrupted, 3, 3, 3, 0,
         {restoring, "Restoring the old version of the launcher...", restored, "Update failed!", not_started}, false},
        {"during the rollback", moved(both(failing(Step::install, 30), failing(Step::rollback, 38))),
         "attempt rollback", 35, exit_interrupted, 1, 30, 39, 0,
         {"Restoring the old version of the launcher...", restoring, restored, "Update failed!", not_started}, false, 4},
        {"restore fails", moved(both(failing(Step::install, 30), failing(Step::rollback, 200))), "attempt install", 2,
         1, 1, 2, 122, 0,
         {restoring, "Could not restore file by moving: " + bak + " to " + cur + "!!! This is a fatal error.",
          "Update failed completely and the launcher is unrecoverable!"},
         false, 119},
        {"during the backup's removal", failing(Step::remove_backup, 30), "attempt remove_backup", 2,
         exit_interrupted, 1, 1, 0, 2,
         {"Interrupted by Ctrl+C after the new version was installed; the backup " + bak + " is kept.",
          "Update succeeded!", not_started},
         false},
        {"while the message is shown", failing(Step::backup, 30), "message", 1, exit_interrupted, 30, 0, 0, 0,
         {"Update failed!", not_started}, false},
        {"after the launcher was started", {}, "launch", 1, 0, 1, 1, 0, 1, {"Update succeeded!"}, true},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystem system = make_system();
        if (row.set_up) row.set_up(system);
        int seen = 0;
        system.interrupt_after = [&](const std::string& event) {
            // The && keeps seen from moving on other events, so the condition is true once, at the
            // chosen occurrence, and the events after it are not interrupted again.
            return event == row.interrupting_event && ++seen == row.occurrence;
        };
        EXPECT_EQ(run_updater(system, argv_with({L"-x"})), row.exit_code);
        EXPECT_EQ(system.attempts(Step::backup), row.backups);
        EXPECT_EQ(system.attempts(Step::install), row.installs);
        EXPECT_EQ(system.attempts(Step::rollback), row.rollbacks);
        EXPECT_EQ(system.attempts(Step::remove_backup), row.removals);
        EXPECT_EQ(system.launches.size(), row.launched ? 1u : 0u);
        EXPECT_EQ(system.open_handles, 0);
        // Once interrupted, the run never waits a second again; a restore goes on 25 ms apart.
        int interrupting = 0;
        // Finds the same occurrence again in the recorded list, with its own counter because seen
        // has already run past it. What follows this position is what the run did after it was
        // interrupted.
        auto at = std::find_if(system.events.begin(), system.events.end(), [&](const std::string& e) {
            return e == row.interrupting_event && ++interrupting == row.occurrence;
        });
        ASSERT_NE(at, system.events.end());
        // Starts one past the interrupting event, which may itself be a one-second sleep, as in
        // the rows that interrupt a wait.
        EXPECT_EQ(std::count(at + 1, system.events.end(), "sleep 1000"), 0);
        EXPECT_EQ(std::count(at, system.events.end(), "pause 25"), row.pauses);
        // The launcher's file is whole again before a closing console may end the process.
        const auto settled = std::find(system.events.begin(), system.events.end(), "settle");
        ASSERT_NE(settled, system.events.end());
        const auto last_rollback = std::find(system.events.rbegin(), system.events.rend(), "attempt rollback");
        if (last_rollback != system.events.rend()) {
            // base() of a reverse iterator points one past the element it stands for, so
            // subtracting 1 gives the last rollback attempt as a forward position. The settle
            // event has to come after it.
            EXPECT_GT(settled, last_rollback.base() - 1);
        }
        // The expected lines appear in order.
        const auto lines = bodies(log());
        auto from = lines.begin();
        for (const auto& line : row.lines) {
            const auto found = std::find(from, lines.end(), line);
            EXPECT_NE(found, lines.end()) << "missing or out of order: " << line;
            // Searching on from the line after the last match is what enforces the order. When a
            // line is missing, the position stays, so the later lines are still checked by
            // themselves.
            if (found != lines.end()) from = found + 1;
        }
        // Catches what the ordered search cannot: the restoring line in a run that should not
        // restore, or the same line written twice.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), restoring),
                  std::count(row.lines.begin(), row.lines.end(), restoring));
    }
}

// The run ends while another updater may still be working on the same files, so it stops before it
// creates the launcher's mutex or opens the log.
TEST_F(DriverTest, AnInterruptedWaitForAnotherUpdaterTouchesNothing) {
    FakeSystem system = make_system();
    system.lock_answer = UpdaterLock::interrupted;
    EXPECT_EQ(run_updater(system, argv_with({})), exit_interrupted);
    EXPECT_THAT(system.events, ::testing::ElementsAre("watch", "lock_updater"));
}

// ---- statement forms ----

// What reaches the reporter, one entry per delivery: "breadcrumb <category> <type> <level>:
// <body>" or "report <level>: <body>".
std::vector<std::string> deliveries;

// The header ends with ")] ", and skipping those 3 characters leaves the text: "[Error:
// NativeUpdaterWin32(12)] text" gives "text". Text without such a header is returned whole.
// Dropping it keeps source line numbers out of the comparisons.
std::string body_of(std::string_view text) {
    const auto end = text.find(")] ");
    return std::string(end == std::string_view::npos ? text : text.substr(end + 3));
}

// Records deliveries as text, in order, so that a test can compare the whole stream with the log.
// There is one object for all the tests, and what it records is the shared list above, which has
// to be cleared between runs.
class StandInClient final : public logging::ReportClient {
public:
    void add_breadcrumb(logging::ReportBreadcrumb&& crumb) override {
        deliveries.push_back("breadcrumb " + crumb.category + " " + crumb.type + " " + crumb.level + ": " +
                             body_of(crumb.message));
    }

    // The level is cut out by position: in "[Error: ..." the colon is at index 6, so 6 - 1 = 5
    // characters from index 1 give "Error". The capital letter stays, unlike the lower-case levels
    // of breadcrumbs.
    void report(std::string_view text) override {
        // "[Error: NativeUpdaterWin32(12)] text": the level is the header's first word.
        deliveries.push_back("report " + std::string(text.substr(1, text.find(':') - 1)) + ": " + body_of(text));
    }
} stand_in_client;

// Puts the recording client in place for the length of one test. The pointer is shared state, so
// it is changed under its mutex both times, and it goes back to null so that later tests deliver
// nothing to it.
class StatementFormTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        deliveries.clear();
        const std::lock_guard lock(logging::current_client_mutex);
        logging::current_client = &stand_in_client;
    }
    void TearDown() override {
        {
            // The inner braces end the lock before the base class's teardown runs, so the teardown
            // does not happen with the client's mutex held.
            const std::lock_guard lock(logging::current_client_mutex);
            logging::current_client = nullptr;
        }
        DriverTest::TearDown();
    }
};

// Every line of a run is a breadcrumb of category update and type "default" at the line's
// level, apart from the outcome's two failure lines, which are error reports.
TEST_F(StatementFormTest, BreadcrumbsExceptTheOutcomesFailureLines) {
    struct Row {
        const char* name;
        std::vector<std::wstring> rest;
        StepFailures failures;
    };
    // clang-format off
    const Row rows[] = {
        {"success", {L"-x"}, {}},
        {"leftover backup", {L"-x"}, {0, 0, 0, 30}},
        {"backup failed", {L"-x"}, {30, 0, 0, 0}},
        {"rolled back", {L"-x"}, {0, 30, 0, 0}},
        {"complete failure", {L"-x"}, {0, 30, 150, 0, false}},
        {"simulated rollback", {L"-x", L"--simulate_ROLLED_BACK"}, {}},
        {"simulated complete failure", {L"-x", L"--simulate_COMPLETE_FAILURE"}, {}},
    };
    // clang-format on
    const std::string failure_lines[] = {"Update failed!",
                                         "Update failed completely and the launcher is unrecoverable!"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // SetUp clears the list once per test, not once per row, so without this the deliveries of
        // earlier rows would be compared with this row's log.
        deliveries.clear();
        FakeSystem system = make_system();
        apply(system, row.failures);
        run_updater(system, argv_with(row.rest));
        std::vector<std::string> expected;
        int reports = 0;
        // The expectation is derived from the log itself: each line must have been delivered once,
        // in the same order, in one of the two forms. A line that reached the log but not the
        // client, or the other way round, makes the lists differ.
        for (const LogLine& line : log()) {
            if (std::find(std::begin(failure_lines), std::end(failure_lines), line.body) != std::end(failure_lines)) {
                expected.push_back("report " + line.level + ": " + line.body);
                ++reports;
            } else {
                std::string level = line.level;
                // The cast matters because std::tolower is undefined for a negative value other
                // than EOF, which a plain char may hold.
                for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                expected.push_back("breadcrumb update default " + level + ": " + line.body);
            }
        }
        EXPECT_EQ(deliveries, expected);
        // The two simulated rows are recognised by their second argument, and both simulate a
        // failure. A leftover backup does not count as one, so it produces no report.
        const bool failed = row.failures.backup >= 30 || row.failures.install >= 30 || row.rest.size() > 1;
        EXPECT_EQ(reports, failed ? 1 : 0);
    }
}

// A restart that fails is an error report with the code and the path; the outcome's exit code
// and lines stay as they were.
TEST_F(StatementFormTest, AFailedRestartIsAnErrorReport) {
    // By the time the restart fails, the update is complete, so the exit code stays 0 and the
    // success line stays. The error comes after it as the last line of the log and the last
    // delivery.
    FakeSystem system = make_system();
    system.launch_error = 193;
    EXPECT_EQ(run_updater(system, argv_with({L"-x"})), 0);
    ASSERT_EQ(system.launches.size(), 1u);
    const std::vector<LogLine> lines = log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], (LogLine{"Info", "Update succeeded!"}));
    EXPECT_EQ(lines.back(), (LogLine{"Error", "Could not start the launcher " + cur + " (error code 193)."}));
    ASSERT_FALSE(deliveries.empty());
    EXPECT_EQ(deliveries.back(), "report Error: Could not start the launcher " + cur + " (error code 193).");
}

// A reinstall page the system cannot open is an error report with its code; the exit code stays 1,
// in a simulated run too.
TEST_F(StatementFormTest, AReinstallPageThatDoesNotOpenIsAnErrorReport) {
    const std::string url = build_info.reinstall_url;
    for (const bool simulate : {false, true}) {
        SCOPED_TRACE(simulate);
        deliveries.clear();
        FakeSystem system = make_system();
        system.page_error = 31;  // SE_ERR_NOASSOC
        if (!simulate) {
            // Lost for good: moved aside (no hard links), and neither installed nor put back.
            system.links_work = false;
            system.script(Step::install, [](int) { return 5; });
            system.script(Step::rollback, [](int) { return 5; });
        }
        // The simulated run needs no scripts for its failure, yet it opens the page too, so both
        // variants meet the same page error and must end with the same line.
        EXPECT_EQ(run_updater(system, argv_with({simulate ? L"--simulate_COMPLETE_FAILURE" : L"-x"})), 1);
        EXPECT_EQ(system.pages.size(), 1u);
        const std::vector<LogLine> lines = log();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), (LogLine{"Error", "Could not open the reinstall page " + url + " (error code 31)."}));
        ASSERT_FALSE(deliveries.empty());
        EXPECT_EQ(deliveries.back(), "report Error: Could not open the reinstall page " + url + " (error code 31).");
    }
}

// The constructor takes the first answer and finds a mutex that exists already, so it must close
// that handle: keeping it would keep the launcher's mutex alive after the launcher has exited, and
// later tries would see it as running. The first try_lock takes the second answer and owns the
// mutex, which makes two create calls in all.
TEST(NamedMutexTest, OwnsOnlyAMutexItCreated) {
    FakeSystem system(current_file, new_file, "unused");
    system.mutex_answers = {{std::intptr_t{9}, error_already_exists}, {std::intptr_t{7}, 0}};
    NamedMutex mutex(system, "VelmoraLauncher");
    EXPECT_FALSE(mutex.owned());
    EXPECT_EQ(system.open_handles, 0);  // the handle to the launcher's mutex is closed at once
    EXPECT_TRUE(mutex.try_lock());
    EXPECT_TRUE(mutex.try_lock());  // owned: no second call
    EXPECT_EQ(std::count(system.events.begin(), system.events.end(), "create_mutex VelmoraLauncher"), 2);
    mutex.unlock();
    EXPECT_FALSE(mutex.owned());
    EXPECT_EQ(system.open_handles, 0);
}

}  // namespace
}  // namespace velmora::updater
