// Real runs of the built updater, the same cases on every platform (program_harness.h starts the
// program and reads what it left). A row that only one platform has is under #ifdef in its
// table; what only one platform has at all (signals, console events, the session's end, sharing
// modes, file modes, the manifest) is in program_test_posix.cpp and program_test_win.cpp.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crafted_programs.h"
#include "path_watcher.h"
#include "program_harness.h"
#include "program_log.h"
#include "velmora/build_info/BuildInfo.h"

namespace velmora::updater::testing {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// An ELF machine this system does not run.
#ifdef __aarch64__
constexpr std::uint16_t other_elf_machine = 62;  // x86-64
#else
constexpr std::uint16_t other_elf_machine = 183;  // arm64
#endif
#endif

// Arguments for the launcher that a restart must hand on unchanged, in order: blanks, empty,
// quotes, backslashes before a quote and at the end (what Windows' quoting rules turn on), and a
// flag that only looks like the updater's own.
const std::vector<std::string>& restart_arguments() {
    static const std::vector<std::string> arguments = {"-x",
                                                       "a b",
                                                       "",
                                                       "tab\there",
                                                       "say \"hi\"",
                                                       "C:\\dir with space\\",
                                                       "trail\\",
                                                       "\\\\server\\share",
                                                       "\"",
                                                       "a\\\\\"b",
                                                       "q\"uote",
                                                       "back\\",
                                                       "--simulate_rolled_back"};
    return arguments;
}

// A dry run of one result: its flag, the exit code and the log's last lines, for the launcher
// `launcher` given the one argument `argument` to pass on.
struct SimulatedOutcome {
    std::string flag;
    int exit_code;
    std::vector<std::string> log_tail;
};

std::vector<SimulatedOutcome> simulated_outcomes(const std::string& launcher, const std::string& argument) {
    const std::vector<std::string> relaunch = {"Would run launcher, if this wasn't a simulation...",
                                               "currentFile would be: " + launcher, "Args would be:", argument};
    auto after = [](std::vector<std::string> lines, const std::vector<std::string>& more) {
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    return {
        {"--simulate_COMPLETE_SUCCESS", 0, after({"Update succeeded!"}, relaunch)},
        {"--simulate_LEFTOVER_BACKUP", 0, after({"Update succeeded!"}, relaunch)},
        {"--simulate_BACKUP_FAILED", 0, after(after({"Update failed!"}, relaunch), {"--skipUpdate"})},
        {"--simulate_ROLLED_BACK", 0, after(after({"Update failed!"}, relaunch), {"--skipUpdate"})},
        {"--simulate_COMPLETE_FAILURE",
         1,
         {"Update failed completely and the launcher is unrecoverable!",
          "Would exit with error, if this wasn't a simulation..."}},
    };
}

// A new file that is the launcher itself, under one of its names, or the launcher's backup:
// refused before anything changes, with the code of an invalid argument and this problem.
enum class SelfFile { same_name, another_spelling, hard_link, backup };
struct RefusedSelfFile {
    SelfFile file;
    const char* name;
    const char* problem;
};
constexpr RefusedSelfFile refused_self_files[] = {
    {SelfFile::same_name, "the same name", "it is the launcher itself"},
    {SelfFile::another_spelling, "another spelling", "it is the launcher itself"},
    {SelfFile::hard_link, "a hard link", "it is the launcher itself"},
    {SelfFile::backup, "the backup", "it is the launcher's backup"},
};

void pause_ms(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

TEST_F(UpdaterProgram, ReplacesTheLauncherAndRestartsItWithItsArguments) {
    const std::vector<std::string>& pass = restart_arguments();
    const ProgramRun result = run(files(pass));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(holds(current, new_launcher));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(suffixed(current, ".backup")));
    EXPECT_EQ(restart_of(current), started_as(current, pass));
    const auto lines = log_bodies();
    EXPECT_TRUE(contains(lines, "Launcher is definitely closed."));
    EXPECT_TRUE(contains(lines, "Removed backup " + text(current) + ".backup successfully."));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Update succeeded!");
    if (result.message) {
        EXPECT_EQ(*result.message, "") << "no message";
    }
}

TEST_F(UpdaterProgram, OverwritesAStaleBackup) {
    write_file(suffixed(current, ".backup"), "stale");
    EXPECT_EQ(run(files()).exit_code, 0);
    EXPECT_TRUE(holds(current, new_launcher));
    EXPECT_FALSE(fs::exists(suffixed(current, ".backup")));
    const auto lines = log_bodies();
    EXPECT_TRUE(contains(lines, "Previous version has been backed up as " + text(current) + ".backup."));
    for (const auto& line : lines) EXPECT_EQ(line.find("going for attempt"), std::string::npos) << line;
    EXPECT_EQ(restart_of(current), started_as(current, {}));
}

// Each result's dry run, with the flag after the argument to hand on and before it.
TEST_F(UpdaterProgram, SimulatedOutcomesTouchNoFile) {
    const std::string url = velmora::build_info.reinstall_url;
    const std::string cur = text(current), bak = cur + ".backup";
    // Where a test reads the message: the title, the message, a line end.
    const std::string title = "Velmora native lancher updater\n";
    const std::map<std::string, std::string> messages = {
        {"--simulate_COMPLETE_SUCCESS", ""},
        {"--simulate_LEFTOVER_BACKUP", ""},
        {"--simulate_BACKUP_FAILED", title + "The updater encountered a problem while backing up the original file " +
                                         cur + " as " + bak + "\nError code: 0\nThe old version will start again.\n"},
        {"--simulate_ROLLED_BACK", title +
                                       "The updater encountered a problem and rolled back to the previous version.\n"
                                       "Error code: 0\nThe old version will start again.\n"},
        {"--simulate_COMPLETE_FAILURE",
         title +
             "The updater encountered a problem and was unable to roll back to the previous version.\n"
             "Error code: 0\n\nPlease reinstall the launcher from: " +
             url + "\n\nWe'll just open it for you...\n"},
    };
    struct Placement {
        bool flag_first;
        const char* argument;  // handed on to the launcher
    };
    for (const Placement placement : {Placement{false, "-x"}, Placement{true, "a b"}}) {
        for (const auto& row : simulated_outcomes(cur, placement.argument)) {
            SCOPED_TRACE(row.flag + (placement.flag_first ? " first" : " last"));
            const ProgramRun result = run(placement.flag_first ? files({row.flag, placement.argument})
                                                               : files({placement.argument, row.flag}));
            EXPECT_EQ(result.exit_code, row.exit_code);
            ASSERT_EQ(messages.count(row.flag), 1u);
            if (result.message) {
                EXPECT_EQ(*result.message, messages.at(row.flag));
            }
            const auto lines = log_bodies();
            ASSERT_GE(lines.size(), row.log_tail.size());
            EXPECT_EQ(
                std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(row.log_tail.size()), lines.end()),
                row.log_tail);
            EXPECT_TRUE(contains(lines, "Simulating update run..."));
            EXPECT_TRUE(contains(lines, "Simulation successful, result matched the expected result."));
            EXPECT_TRUE(holds(current, old_launcher));
            EXPECT_TRUE(holds(fresh, new_launcher));
            EXPECT_FALSE(fs::exists(bak));
            EXPECT_FALSE(fs::exists(suffixed(current, ".args"))) << "a dry run starts no launcher";
            if (row.exit_code == 1) {
                const auto page = opened_page();
                if (page) {
                    EXPECT_EQ(*page, url);
                }
            }
        }
    }
}

TEST_F(UpdaterProgram, TooFewArgumentsExitWithMinusOneAndNoLog) {
    EXPECT_EQ(run({}).exit_code, -1);
    EXPECT_EQ(run({text(current)}).exit_code, -1);
    EXPECT_FALSE(fs::exists(log_file()));
    EXPECT_TRUE(holds(current, old_launcher));
}

TEST_F(UpdaterProgram, WaitsForARunningLauncherThenGoesOn) {
    ASSERT_TRUE(hold_launcher()) << "the helper did not take the launcher's lock";
    const ProgramRun result = run(files({"--simulate_COMPLETE_SUCCESS"}));
    EXPECT_EQ(let_go_of_launcher(), 0);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_GE(result.seconds, 5.0 - wait_slack_seconds) << "five waits of a second";
    const auto lines = log_bodies();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Launcher isn't closed. :(");
    EXPECT_EQ(lines.back(), "currentFile would be: " + text(current));
}

// A new file that cannot take the launcher's place changes nothing: the old launcher starts
// again with "--skipUpdate", and its path is never empty.
TEST_F(UpdaterProgram, NewFileThatCannotBeInstalledChangesNothing) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string problem;
    };
    const auto code = [](int value) { return " (error code " + std::to_string(value) + ")"; };
    const auto bytes = [](std::string content) { return [content](const fs::path& p) { write_file(p, content); }; };
    // clang-format off
    const std::vector<Row> rows = {
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); },
         "it is not a file" + code(codes.is_a_folder)},
        {"empty", bytes(""), "it is empty" + code(codes.empty_program)},
        // Files that are no program for this system: refused before the launcher moves.
#ifdef _WIN32
        {"cut short", bytes(new_launcher.substr(0, new_launcher.size() / 2)),
         "it is cut short (section \"\u2026\" ends at byte \u2026, the file has " +
             std::to_string(new_launcher.size() / 2) + ")" + code(codes.not_a_program)},
        {"an HTML page", bytes("<!DOCTYPE html>\r\n<html><body>502 Bad Gateway</body></html>\r\n"),
         "it is not a Windows program (it does not start with \"MZ\")" + code(codes.not_a_program)},
        {"a Linux program", bytes(ElfProgram().bytes()),
         "it is not a Windows program (it does not start with \"MZ\")" + code(codes.not_a_program)},
        {"a program for another machine", bytes([] { PeImage arm32; arm32.machine = 0x01c4; return arm32.bytes(); }()),
         "it is a program for another machine (machine type 0x01c4; Windows runs i386, amd64 and arm64 programs)" +
             code(codes.not_a_program)},
#else
        {"a link", [this](const fs::path& p) {
             write_program(dir() / "download" / "target", new_launcher);
             fs::create_symlink(dir() / "download" / "target", p);
         },
         "it is not a file" + code(codes.invalid_argument)},
        // The updater itself, cut inside its code (its debug data alone would not matter).
        {"cut short", [](const fs::path& p) {
             const std::string program = read_file(updater());
             ASSERT_GT(program.size(), 200000u);
             write_file(p, program.substr(0, 100000));
         },
         "it is cut short (loadable segment \u2026, the file has \u2026)" + code(codes.not_a_program)},
        {"an HTML page", bytes("<!DOCTYPE html>\n<html><body>Bad Gateway</body></html>\n"),
         "it is neither a program for this system nor a script (it starts with neither an ELF signature nor \"#!\")" +
             code(codes.not_a_program)},
        {"a Windows program", bytes(PeImage().bytes()),
         "it is neither a program for this system nor a script (it starts with neither an ELF signature nor \"#!\")" +
             code(codes.not_a_program)},
        {"a program for another machine", [](const fs::path& p) {
             std::string program = read_file(updater());
             put(program, 18, other_elf_machine, 2);  // e_machine
             write_file(p, program);
         },
         "it is a program for another machine (ELF machine " + std::to_string(other_elf_machine) +
             "; this system runs \u2026)" + code(codes.not_a_program)},
#endif
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset_files();
        fs::remove(fresh);
        row.make(fresh);
        const std::string made = fs::is_regular_file(fs::symlink_status(fresh)) ? read_file(fresh) : "";
        PathWatcher watcher(current);
        const ProgramRun result = run(files({"-x"}));
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(restart_of(current), started_as(current, {"-x", "--skipUpdate"}));
        watcher.stop();
        EXPECT_EQ(watcher.missing_samples(), 0);
        EXPECT_TRUE(holds(current, old_launcher));
        EXPECT_FALSE(fs::exists(suffixed(current, ".backup")));
        EXPECT_TRUE(fs::exists(fs::symlink_status(fresh))) << "the new file is left as it was";
        if (fs::is_regular_file(fs::symlink_status(fresh))) {
            EXPECT_TRUE(holds(fresh, made));
        }
        const auto lines = log_bodies();
        EXPECT_TRUE(
            contains_matching(lines, "Cannot install " + text(fresh) + ": " + row.problem + ". Nothing was changed."));
        EXPECT_FALSE(contains(lines, "Backing up previous version of the launcher..."));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Update failed!");
        if (result.message) {
            EXPECT_NE(result.message->find("while backing up the original file"), std::string::npos);
        }
    }
}

// The download finishes while the check waits for it: the next attempt finds it.
TEST_F(UpdaterProgram, NewFileThatArrivesDuringTheChecksIsInstalled) {
    fs::remove(fresh);
    const std::string not_there = std::to_string(codes.file_not_found) + ", going for attempt 2...";
    const StartedRun started = start(files());
    ASSERT_TRUE(wait_for_line(not_there));
    const fs::path partial = dir() / "download" / "partial";
    write_program(partial, new_launcher);
    fs::rename(partial, fresh);
    const ProgramRun result = finish(started);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(holds(current, new_launcher));
    EXPECT_EQ(restart_of(current), started_as(current, {}));
    const auto lines = log_bodies();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "Checking new version of the launcher...");
    EXPECT_EQ(lines[3], not_there);
    EXPECT_EQ(lines.back(), "Update succeeded!");
}

TEST_F(UpdaterProgram, TwoUpdatersForOneLauncherRunOneAfterTheOther) {
    // The running launcher keeps the first updater waiting until the second one has started.
    ASSERT_TRUE(hold_launcher()) << "the helper did not take the launcher's lock";
    PathWatcher watcher(current);
    const StartedRun first = start(files({"-x"}), "stderr-1.txt");
    const StartedRun second = start(files({"-x"}), "stderr-2.txt");
    pause_ms(1500);
    EXPECT_EQ(let_go_of_launcher(), 0);
    const ProgramRun one = finish(first);
    const ProgramRun two = finish(second);
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_EQ(two.exit_code, 0);
    if (one.message && two.message) {
        EXPECT_EQ(*one.message + *two.message, "") << "no message";
    }
    EXPECT_TRUE(holds(current, new_launcher));
    EXPECT_FALSE(fs::exists(suffixed(current, ".backup")));
    EXPECT_EQ(restart_of(current), started_as(current, {"-x"}));
    EXPECT_EQ(starts_of(current), 1) << "the launcher started once";
    watcher.stop();
    EXPECT_EQ(watcher.missing_samples(), 0);
    // Whichever ran first did the update; the other one's lines follow it in the same log.
    const auto lines = log_bodies();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update succeeded!"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Backing up previous version of the launcher..."), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Nothing to install: " + text(fresh) + " is gone, taken by the updater that ran before this one.");
}

// Two launchers updated at the same moment share the user's log: neither run empties it while
// the other writes, so both runs' lines are there, whole.
TEST_F(UpdaterProgram, TwoLaunchersUpdatedAtOnceKeepBothRunsInTheLog) {
    const fs::path other_game = dir() / "other game";
    fs::create_directories(other_game);
    const fs::path other = other_game / (std::string("launcher") + program_suffix);
    const fs::path other_new = dir() / "download" / (std::string("other-new") + program_suffix);
    write_program(other, old_launcher);
    write_program(other_new, new_launcher);
    // Both wait for the running launcher (one lock for every launcher of the user), so they overlap.
    ASSERT_TRUE(hold_launcher()) << "the helper did not take the launcher's lock";
    const StartedRun first = start(files({"-1"}), "stderr-1.txt");
    for (int i = 0; i < 600 && !fs::exists(log_file()); ++i) pause_ms(10);
    pause_ms(500);
    const StartedRun second = start({text(other), text(other_new), "-2"}, "stderr-2.txt");
    pause_ms(1500);
    EXPECT_EQ(let_go_of_launcher(), 0);
    EXPECT_EQ(finish(first).exit_code, 0);
    EXPECT_EQ(finish(second).exit_code, 0);
    EXPECT_TRUE(holds(current, new_launcher));
    EXPECT_TRUE(holds(other, new_launcher));
    EXPECT_EQ(restart_of(current), started_as(current, {"-1"}));
    EXPECT_EQ(restart_of(other), started_as(other, {"-2"}));
    const auto lines = log_bodies();  // every line whole: its header, CR LF
    for (const auto& [launcher, download] : {std::pair{current, fresh}, std::pair{other, other_new}}) {
        SCOPED_TRACE(text(launcher));
        const std::string going = " - going to update " + text(launcher) + " using " + text(download);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(going) != std::string::npos; }),
                  1);
        EXPECT_TRUE(contains(lines, "Moved " + text(download) + " to " + text(launcher) + " successfully."));
        EXPECT_TRUE(contains(lines, "Removed backup " + text(launcher) + ".backup successfully."));
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update succeeded!"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Launcher isn't closed. :("), 0);
}

// Paths of 260 characters and more (Windows' old limit): every file step and the restart.
TEST_F(UpdaterProgram, LongPathsAreUpdatedAndRestarted) {
    for (const std::size_t length : {300u, 1100u}) {
        SCOPED_TRACE(length);
        fs::path folder = dir() / ("long-" + std::to_string(length));
        while (text(folder).size() < length) folder /= std::string(100, 'd');
        ASSERT_TRUE(fs::create_directories(reachable(folder)));
        const fs::path launcher = folder / (std::string("launcher") + program_suffix);
        const fs::path download = folder / (std::string("launcher-new") + program_suffix);
        write_program(reachable(launcher), old_launcher);
        write_program(reachable(download), new_launcher);
        const std::vector<std::string> pass = {"a b", "--x"};
        EXPECT_EQ(run({text(launcher), text(download), pass[0], pass[1]}).exit_code, 0);
        EXPECT_TRUE(holds(reachable(launcher), new_launcher));
        EXPECT_FALSE(fs::exists(reachable(suffixed(launcher, ".backup"))));
        EXPECT_FALSE(fs::exists(reachable(download)));
        EXPECT_EQ(restart_of(reachable(launcher)), started_as(launcher, pass));
        const auto lines = log_bodies();
        EXPECT_TRUE(contains(lines, "Removed backup " + text(launcher) + ".backup successfully."));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Update succeeded!");
    }
}

// The update is installed but this system cannot start it: the log says so with the system's
// code, and the exit code stays that of a successful update.
TEST_F(UpdaterProgram, ARestartThatCannotHappenIsLoggedWithItsCode) {
#ifdef _WIN32
    // A well-formed arm64 image passes the program check; this machine runs none.
    PeImage arm64;
    arm64.machine = 0xaa64;
    arm64.characteristics = 0x0022;
    const std::string installed = arm64.bytes();
    write_program(fresh, installed);
    const int code = codes.not_a_program;
#else
    // A launcher without execute bits: the update is installed with them.
    fs::permissions(current, static_cast<fs::perms>(0644));
    const std::string installed = new_launcher;
    const int code = EACCES;
#endif
    EXPECT_EQ(run(files()).exit_code, 0);
    EXPECT_TRUE(holds(current, installed));
    const auto lines = log_bodies();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Update succeeded!");
    EXPECT_EQ(lines.back(),
              "Could not start the launcher " + text(current) + " (error code " + std::to_string(code) + ").");
}

// Only a regular file is a log: a folder in updateLog.txt's place gives no log, and the update
// goes on as usual.
TEST_F(UpdaterProgram, AFolderInTheLogsPlaceDoesNotStopTheUpdate) {
    const fs::path log = log_file();
    ASSERT_TRUE(fs::create_directories(log / "inside"));
    const int code = run(files({"-f"})).exit_code;
    const bool still_a_folder = fs::is_directory(log / "inside");
    std::error_code ec;
    fs::remove_all(log, ec);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(still_a_folder);
    EXPECT_TRUE(holds(current, new_launcher));
    EXPECT_FALSE(fs::exists(suffixed(current, ".backup")));
    EXPECT_EQ(restart_of(current), started_as(current, {"-f"}));
}

// A launcher path that is a symbolic link (relative, into another folder): the file it leads to
// is updated (keeping its mode on POSIX), the link stays the same link, and the launcher is
// started again through the link.
TEST_F(UpdaterProgram, ASymlinkedLauncherUpdatesTheFileItLeadsTo) {
    const fs::path versions = game / "versions";
    fs::create_directories(versions);
    const fs::path target = fs::path("versions") / (std::string("launcher-1") + program_suffix);
    const fs::path real = game / target;
    fs::rename(current, real);
#ifndef _WIN32
    fs::permissions(real, static_cast<fs::perms>(0750));
#endif
    if (!make_file_link(current, target)) {
        GTEST_SKIP() << "this system makes no file symbolic links (Wine answers CreateSymbolicLinkW with success "
                        "and makes nothing)";
    }
    const ProgramRun result = run(files({"-l"}));
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_TRUE(is_link(current)) << "the link was replaced";
    EXPECT_TRUE(holds(real, new_launcher));
#ifndef _WIN32
    EXPECT_EQ(fs::read_symlink(current), target);
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask, static_cast<fs::perms>(0750));
    EXPECT_FALSE(fs::exists(fs::symlink_status(suffixed(current, ".backup"))));
    const std::string resolved = text(fs::canonical(real));  // every link on the way resolved
#else
    const std::string resolved = text(real);
#endif
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(suffixed(real, ".backup")));
    // Started as the link: its arguments are written beside the link.
    EXPECT_EQ(restart_of(current), started_as(current, {"-l"}));
    const auto lines = log_bodies();
    EXPECT_TRUE(contains(lines, "The launcher " + text(current) + " is a link to " + resolved +
                                    ": that file is updated, and the link stays."));
    EXPECT_TRUE(contains(lines, "Moved " + text(fresh) + " to " + resolved + " successfully."));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Update succeeded!");
    if (result.message) {
        EXPECT_EQ(*result.message, "");
    }
}

// The download is on another file system: it is copied beside the launcher (over a copy an
// interrupted run left there) before the launcher moves, then renamed into place.
TEST_F(UpdaterProgram, InstallsFromAnotherFileSystemThroughAPartialCopy) {
    const fs::path other = other_file_system();
    if (other.empty()) GTEST_SKIP() << "needs a folder on another file system than the test's (/dev/shm)";
    const fs::path download =
        other / ("velmora-updater-test-" + dir().filename().string() + std::string(program_suffix));
    write_program(download, new_launcher);
    write_file(suffixed(current, ".partial"), "left by an interrupted run");
    const ProgramRun result = run({text(current), text(download), "-y"});
    const bool download_left = fs::exists(download);
    std::error_code ec;
    fs::remove(download, ec);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(download_left);
    EXPECT_TRUE(holds(current, new_launcher));
    EXPECT_FALSE(fs::exists(suffixed(current, ".partial")));
#ifndef _WIN32
    EXPECT_EQ(fs::status(current).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                      fs::perms::group_exec | fs::perms::others_read |
                                                                      fs::perms::others_exec);
#endif
    EXPECT_EQ(restart_of(current), started_as(current, {"-y"}));
    const auto lines = log_bodies();
    EXPECT_TRUE(
        contains(lines, "Removed " + text(current) + ".partial, an unfinished copy left by an interrupted update."));
    EXPECT_TRUE(
        contains(lines, "Copying " + text(download) + " to " + text(current) + ".partial beside the launcher..."));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Update succeeded!");
    const std::string name = text(current.filename());
    for (const auto& entry : fs::directory_iterator(game)) {
        const std::string left = text(entry.path().filename());
        EXPECT_TRUE(left == name || left == name + ".args" || left == name + ".runs") << "left behind: " << left;
    }
}

// ---- the launcher's file through lost launchers and other updaters ----

// The new file named as the launcher (the same name, another spelling, a hard link) or as its
// backup: the check refuses it and nothing is changed.
TEST_F(UpdaterProgram, ANewFileThatIsTheLauncherOrItsBackupIsRefused) {
    const fs::path backup = suffixed(current, ".backup");
    const fs::path linked = dir() / "download" / (std::string("linked") + program_suffix);
    auto new_file_of = [&](SelfFile file) {
        switch (file) {
        case SelfFile::same_name:
            return current;
        case SelfFile::another_spelling:
#ifdef _WIN32
            return dir() / "game folder" / ".." / "GAME FOLDER" / "Launcher.EXE";
#else
            return game / ".." / "game folder" / "." / "launcher";
#endif
        case SelfFile::hard_link:
            return linked;
        case SelfFile::backup:
            break;
        }
        return backup;
    };
    for (const auto& self : refused_self_files) {
        const fs::path new_file = new_file_of(self.file);
        SCOPED_TRACE(self.name);
        reset_files();
        std::error_code ec;
        fs::remove(linked, ec);
        if (self.file == SelfFile::hard_link) {
            fs::create_hard_link(current, linked, ec);
            ASSERT_FALSE(ec) << ec.message();
        }
        if (self.file == SelfFile::backup) write_program(backup, new_launcher);
        PathWatcher watcher(current);
        const ProgramRun result = run({text(current), text(new_file), "-x"});
        EXPECT_EQ(restart_of(current), started_as(current, {"-x", "--skipUpdate"}));
        watcher.stop();
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(watcher.missing_samples(), 0);
        EXPECT_TRUE(holds(current, old_launcher));
        EXPECT_EQ(fs::exists(backup), self.file == SelfFile::backup);
        const auto lines = log_bodies();
        EXPECT_TRUE(contains(lines, "Cannot install " + text(new_file) + ": " + self.problem + " (error code " +
                                        std::to_string(codes.invalid_argument) + "). Nothing was changed."));
        EXPECT_FALSE(contains(lines, "Backing up previous version of the launcher..."));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Update failed!");
    }
}

// A run that ended with the launcher moved aside left its path empty beside the backup: the
// next run puts it back first, then updates as usual.
TEST_F(UpdaterProgram, ALauncherLeftAsideIsRestoredFirst) {
    const fs::path backup = suffixed(current, ".backup");
    fs::rename(current, backup);
    EXPECT_EQ(run(files({"-x"})).exit_code, 0);
    EXPECT_TRUE(holds(current, new_launcher));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(fresh));
    const auto lines = log_bodies();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2],
              "Restored " + text(current) + " from " + text(backup) + ", where an interrupted update had left it.");
    EXPECT_EQ(lines[3], "Checking new version of the launcher...");
    EXPECT_EQ(lines.back(), "Update succeeded!");
    EXPECT_EQ(restart_of(current), started_as(current, {"-x"}));
}

}  // namespace
}  // namespace velmora::updater::testing
