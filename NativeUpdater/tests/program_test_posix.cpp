// Real runs of the built native-updater on Linux: the program is started as the launcher starts
// it, with HOME (the log folder), XDG_RUNTIME_DIR (the launcher lock) and PATH (a recording
// xdg-open) pointed into the test's temporary directory. Launchers are small shell scripts.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "velmora/build_info/BuildInfo.h"
#include "crafted_programs.h"
#include "path_watcher.h"
#include "program_cases.h"
#include "program_log.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmora::updater::testing::contains;
using velmora::updater::testing::PathWatcher;
using velmora::updater::testing::contains_matching;
using velmora::updater::testing::PeImage;
using velmora::updater::testing::put;
using velmora::updater::testing::refused_self_files;
using velmora::updater::testing::restart_arguments;
using velmora::updater::testing::SelfFile;
using velmora::updater::testing::simulated_outcomes;

// An ELF machine this system does not run.
#ifdef __aarch64__
constexpr std::uint16_t other_machine = 62;  // x86-64
#else
constexpr std::uint16_t other_machine = 183;  // arm64
#endif

fs::path updater_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "native-updater"; }

// The new launcher writes its arguments, each ended by a NUL, next to itself once it runs.
// Each start also adds a line to "$0.runs".
#define VELMORA_RECORDING_LAUNCHER                                                              \
    ": > \"$0.args.tmp\"\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$0.args.tmp\"; done\n" \
    "mv \"$0.args.tmp\" \"$0.args\"\necho >> \"$0.runs\"\n"
constexpr const char* new_launcher = "#!/bin/sh\n" VELMORA_RECORDING_LAUNCHER;
constexpr const char* old_launcher = "#!/bin/sh\n# old launcher\n" VELMORA_RECORDING_LAUNCHER;

class UpdaterProgram : public velmora::testing::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        home = dir() / "home";
        runtime = dir() / "run";
        bin = dir() / "bin";
        game = dir() / "game";
        for (const auto& folder : {home, runtime, bin, game, dir() / "download"}) fs::create_directories(folder);
        current = game / "launcher";
        fresh = dir() / "download" / "launcher-new";
        write_script(current, old_launcher);
        write_script(fresh, new_launcher);
        // Records the page it is asked to open.
        write_script(bin / "xdg-open",
                     "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.page.tmp\" && mv \"$0.page.tmp\" \"$0.page\"\n");
    }

    static void write_script(const fs::path& file, const std::string& text) {
        write_file(file, text);
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }

    struct Run {
        int exit_code = -100;
        std::string error_output;
        double seconds = 0;
    };

    struct Started {
        pid_t pid = 0;
        std::chrono::steady_clock::time_point start;
        fs::path error_file;
    };

    Started start(const std::vector<std::string>& arguments, const std::string& error_name = "stderr.txt") {
        std::vector<std::string> environment = {"HOME=" + home.string(), "PATH=" + bin.string() + ":/usr/bin:/bin",
                                                "LANG=C.UTF-8"};
        if (with_runtime_folder) environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        // The leak checker of a sanitizer build cannot run in a traced process (it would end it
        // with exit code 1).
        if (!run_as.empty() && run_as.front() == "/usr/bin/strace")
            environment.push_back("ASAN_OPTIONS=detect_leaks=0");
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> copies = run_as;
        copies.push_back(updater_program().string());
        copies.insert(copies.end(), arguments.begin(), arguments.end());
        std::string program = copies.front();
        std::vector<char*> argv;
        for (auto& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);

        Started started;
        started.error_file = dir() / error_name;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, started.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        started.start = std::chrono::steady_clock::now();
        EXPECT_EQ(posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return started;
    }

    Run finish(const Started& started) {
        int status = 0;
        EXPECT_EQ(waitpid(started.pid, &status, 0), started.pid);
        return ended(started, status);
    }

    static Run ended(const Started& started, int status) {
        Run result;
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started.start).count();
        if (WIFEXITED(status)) result.exit_code = static_cast<signed char>(WEXITSTATUS(status));
        result.error_output = read_file(started.error_file);
        return result;
    }

    Run run(const std::vector<std::string>& arguments) { return finish(start(arguments)); }

    // finish, but a run still going after `seconds` is killed (SIGKILL) and reported.
    Run finish_within(const Started& started, double seconds) {
        int status = 0;
        while (waitpid(started.pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() - started.start > std::chrono::duration<double>(seconds)) {
                ADD_FAILURE() << "the updater was still running after " << seconds << " s; killed";
                ::kill(started.pid, SIGKILL);
                return finish(started);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ended(started, status);
    }

    // A helper process plays the running launcher: flock(1) holds the lock the launcher holds
    // while its shell waits (at most a minute) for `release` to exist. Returns once the lock is
    // held; 0 when that never happened.
    pid_t hold_launcher_lock(const fs::path& release) {
        const fs::path ready = dir() / "holding";
        fs::remove(ready);
        std::vector<std::string> arguments = {"/usr/bin/flock", (runtime / "VelmoraLauncher.lock").string(), "/bin/sh",
                                              "-c",
                                              "touch '" + ready.string() + "'; i=0; while [ ! -e '" + release.string() +
                                                  "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t holder = 0;
        if (posix_spawn(&holder, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
        wait_for(ready);
        return fs::exists(ready) ? holder : 0;
    }

    // Waits (bounded) until the log holds the line; false when it never came.
    bool wait_for_line(const std::string& line) const {
        for (int i = 0; i < 600; ++i) {
            const fs::path log = find_log();
            if (!log.empty() && contains(velmora::updater::testing::log_bodies_of(log), line)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    // updateLog.txt wherever the log folder put it below HOME; empty when there is none.
    fs::path find_log() const {
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
            if (entry.path().filename() == "updateLog.txt") return entry.path();
        }
        return {};
    }

    // The log's message bodies (the part after the header), in order.
    std::vector<std::string> log_bodies() const {
        const fs::path log = find_log();
        EXPECT_FALSE(log.empty()) << "no updateLog.txt below " << home;
        return log.empty() ? std::vector<std::string>() : velmora::updater::testing::log_bodies_of(log);
    }

    // Waits (bounded) for a file that a started process writes; empty when it never came.
    static std::string wait_for(const fs::path& file) {
        for (int i = 0; i < 400 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return fs::exists(file) ? read_file(file) : std::string("<never written>");
    }

    static std::string joined(const std::vector<std::string>& arguments) {
        std::string text;
        for (const auto& argument : arguments) text += argument + '\0';
        return text;
    }

    fs::path home, runtime, bin, game, current, fresh;
    // Without it the lock folder is /tmp, as for a user without a runtime folder.
    bool with_runtime_folder = true;
    // A command the updater is started through (setpriv, to run it as another user).
    std::vector<std::string> run_as;
};

// strace(1) as a fault injector: a command prefix that runs the updater with the given
// injections ("link:error=EPERM", "rename:signal=SIGKILL:when=2", ...). The updater is one
// thread and starts the launcher with posix_spawn, so without -f only the updater is traced.
// Its retry waits are sigtimedwait(2) calls; injecting EAGAIN there makes every wait end at
// once (and hides signals from the run), so 30 attempts take moments.
constexpr const char* skip_waits = "rt_sigtimedwait:error=EAGAIN";

bool strace_usable() {
    static const bool usable = ::access("/usr/bin/strace", X_OK) == 0 &&
                               ::system("/usr/bin/strace -qq -o /dev/null /bin/true >/dev/null 2>&1") == 0;
    return usable;
}

// With a `record` file, strace writes there the calls that move the launcher and the waits.
std::vector<std::string> traced(const std::vector<std::string>& injections, const fs::path& record = {}) {
    std::vector<std::string> command = {"/usr/bin/strace", "-qq", "-o", record.empty() ? "/dev/null" : record.string()};
    if (!record.empty()) {
        command.push_back("-e");
        command.push_back("trace=rename,link,unlink,fsync,rt_sigtimedwait");
    }
    for (const auto& injection : injections) {
        command.push_back("-e");
        command.push_back("inject=" + injection);
    }
    return command;
}

// The process strace started (the traced updater); 0 when there is none.
pid_t traced_child(pid_t tracer) {
    for (int i = 0; i < 400; ++i) {
        std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
        pid_t child = 0;
        if (children >> child && child > 0) return child;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

TEST_F(UpdaterProgram, ReplacesTheLauncherAndRestartsItWithItsArguments) {
    const std::vector<std::string>& pass = restart_arguments();
    std::vector<std::string> arguments = {current.string(), fresh.string()};
    arguments.insert(arguments.end(), pass.begin(), pass.end());
    const Run result = run(arguments);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(current.string() + ".backup"));
    EXPECT_EQ(wait_for(current.string() + ".args"), joined(pass));
    const auto lines = log_bodies();
    EXPECT_TRUE(contains(lines, "Launcher is definitely closed."));
    EXPECT_TRUE(contains(lines, "Removed backup " + current.string() + ".backup successfully."));
    EXPECT_EQ(lines.back(), "Update succeeded!");
    EXPECT_EQ(result.error_output, "") << "no message";
}

TEST_F(UpdaterProgram, OverwritesAStaleBackup) {
    write_file(current.string() + ".backup", "stale");
    EXPECT_EQ(run({current.string(), fresh.string()}).exit_code, 0);
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_FALSE(fs::exists(current.string() + ".backup"));
    const auto lines = log_bodies();
    EXPECT_TRUE(contains(lines, "Previous version has been backed up as " + current.string() + ".backup."));
    for (const auto& line : lines) EXPECT_EQ(line.find("going for attempt"), std::string::npos) << line;
    EXPECT_EQ(wait_for(current.string() + ".args"), "");
}

TEST_F(UpdaterProgram, InstallsAcrossFileSystemsKeepingTheMode) {
    const fs::path other = "/dev/shm";
    struct stat a {
    }, b{};
    if (::stat(other.c_str(), &a) != 0 || ::stat(dir().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on another file system than " << dir();
    }
    const fs::path download = other / ("velmora-updater-test-" + std::to_string(::getpid()));
    write_script(download, new_launcher);
    EXPECT_EQ(run({current.string(), download.string(), "-y"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(download));
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_EQ(fs::status(current).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                      fs::perms::group_exec | fs::perms::others_read |
                                                                      fs::perms::others_exec);
    EXPECT_EQ(wait_for(current.string() + ".args"), joined({"-y"}));
    // Copied beside the launcher before the launcher moved, then renamed into place.
    EXPECT_TRUE(contains(
        log_bodies(), "Copying " + download.string() + " to " + current.string() + ".partial beside the launcher..."));
    for (const auto& entry : fs::directory_iterator(game)) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "launcher" || name == "launcher.args" || name == "launcher.runs")
            << "left behind: " << name;
    }
}

TEST_F(UpdaterProgram, SimulatedOutcomesTouchNoFile) {
    const std::string url = velmora::build_info.reinstall_url;
    const std::string cur = current.string(), bak = cur + ".backup", neu = fresh.string();
    // On standard error: the title, the message, a line end.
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
    for (const auto& row : simulated_outcomes(cur, "-x")) {
        SCOPED_TRACE(row.flag);
        const Run result = run({cur, neu, "-x", row.flag});
        EXPECT_EQ(result.exit_code, row.exit_code);
        ASSERT_EQ(messages.count(row.flag), 1u);
        EXPECT_EQ(result.error_output, messages.at(row.flag));
        auto lines = log_bodies();
        ASSERT_GE(lines.size(), row.log_tail.size());
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(row.log_tail.size()), lines.end()),
                  row.log_tail);
        EXPECT_TRUE(contains(lines, "Simulating update run..."));
        EXPECT_TRUE(contains(lines, "Simulation successful, result matched the expected result."));
        EXPECT_EQ(read_file(current), old_launcher);
        EXPECT_EQ(read_file(fresh), new_launcher);
        EXPECT_FALSE(fs::exists(bak));
        EXPECT_FALSE(fs::exists(cur + ".args")) << "a dry run starts no launcher";
        if (row.exit_code == 1) {
            EXPECT_EQ(wait_for(bin / "xdg-open.page"), url);
            fs::remove(bin / "xdg-open.page");
        }
    }
}

TEST_F(UpdaterProgram, TooFewArgumentsExitWithMinusOneAndNoLog) {
    EXPECT_EQ(run({}).exit_code, -1);
    EXPECT_EQ(run({current.string()}).exit_code, -1);
    EXPECT_TRUE(find_log().empty());
    EXPECT_EQ(read_file(current), old_launcher);
}

TEST_F(UpdaterProgram, WaitsForARunningLauncherThenGoesOn) {
    const fs::path release = dir() / "release";
    const pid_t holder = hold_launcher_lock(release);
    ASSERT_NE(holder, 0);

    const Run result = run({current.string(), fresh.string(), "--simulate_COMPLETE_SUCCESS"});
    write_file(release, "");
    int status = 0;
    EXPECT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_GE(result.seconds, 5.0) << "five waits of a second";
    const auto lines = log_bodies();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Launcher isn't closed. :(");
    EXPECT_EQ(lines.back(), "currentFile would be: " + current.string());
}

// A new file that cannot take the launcher's place changes nothing: the old launcher starts
// again with "--skipUpdate", and its path is never empty.
TEST_F(UpdaterProgram, NewFileThatCannotBeInstalledChangesNothing) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string problem;
    };
    // clang-format off
    const Row rows[] = {
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "it is not a file (error code 21)"},
        {"empty", [](const fs::path& p) { write_file(p, ""); }, "it is empty (error code 8)"},
        {"a link", [this](const fs::path& p) {
             write_script(dir() / "download" / "target", new_launcher);
             fs::create_symlink(dir() / "download" / "target", p);
         },
         "it is not a file (error code 22)"},
        // Files that are no program for this system: refused before the launcher moves.
        {"cut short", [](const fs::path& p) {
             // The updater itself, cut inside its code (its debug data alone would not matter).
             const std::string program = read_file(updater_program());
             ASSERT_GT(program.size(), 200000u);
             write_file(p, program.substr(0, 100000));
         },
         "it is cut short (loadable segment \u2026, the file has \u2026) (error code 8)"},
        {"an HTML page", [](const fs::path& p) { write_file(p, "<!DOCTYPE html>\n<html><body>Bad Gateway</body></html>\n"); },
         "it is neither a program for this system nor a script (it starts with neither an ELF signature nor \"#!\") "
         "(error code 8)"},
        {"a Windows program", [](const fs::path& p) { write_file(p, PeImage().bytes()); },
         "it is neither a program for this system nor a script (it starts with neither an ELF signature nor \"#!\") "
         "(error code 8)"},
        {"a program for another machine", [](const fs::path& p) {
             std::string program = read_file(updater_program());
             put(program, 18, other_machine, 2);  // e_machine
             write_file(p, program);
         },
         "it is a program for another machine (ELF machine " + std::to_string(other_machine) +
             "; this system runs \u2026) (error code 8)"},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(fresh);
        fs::remove(current.string() + ".args");
        row.make(fresh);
        const std::string made = fs::is_regular_file(fs::symlink_status(fresh)) ? read_file(fresh) : "";
        PathWatcher watcher(current);
        const Run result = run({current.string(), fresh.string(), "-x"});
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(wait_for(current.string() + ".args"), joined({"-x", "--skipUpdate"}));
        watcher.stop();
        EXPECT_EQ(watcher.missing_samples(), 0);
        EXPECT_EQ(read_file(current), old_launcher);
        EXPECT_FALSE(fs::exists(current.string() + ".backup"));
        EXPECT_TRUE(fs::exists(fs::symlink_status(fresh))) << "the new file is left as it was";
        if (fs::is_regular_file(fs::symlink_status(fresh))) {
            EXPECT_EQ(read_file(fresh), made);
        }
        const auto lines = log_bodies();
        EXPECT_TRUE(contains_matching(
            lines, "Cannot install " + fresh.string() + ": " + row.problem + ". Nothing was changed."));
        EXPECT_FALSE(contains(lines, "Backing up previous version of the launcher..."));
        EXPECT_EQ(lines.back(), "Update failed!");
        EXPECT_NE(result.error_output.find("while backing up the original file"), std::string::npos);
    }
}

TEST_F(UpdaterProgram, NewFileThatArrivesDuringTheChecksIsInstalled) {
    fs::remove(fresh);
    const Started started = start({current.string(), fresh.string()});
    ASSERT_TRUE(wait_for_line("2, going for attempt 2..."));
    write_script(dir() / "download" / "partial", new_launcher);
    fs::rename(dir() / "download" / "partial", fresh);
    const Run result = finish(started);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_EQ(wait_for(current.string() + ".args"), "");
    const auto lines = log_bodies();
    EXPECT_EQ(lines[2], "Checking new version of the launcher...");
    EXPECT_EQ(lines[3], "2, going for attempt 2...");  // ENOENT
    EXPECT_EQ(lines.back(), "Update succeeded!");
}

// Each signal at each step of a real run that can be reached in a moment: the launcher's file
// is whole afterwards, nothing is started, and the log says what happened.
TEST_F(UpdaterProgram, SignalsEndTheRunWithTheLauncherWhole) {
    const fs::path release = dir() / "release";
    struct Row {
        const char* step;
        int signal;
        std::string signal_name;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"waiting for the launcher", SIGTERM, "SIGTERM"}, {"waiting for the launcher", SIGHUP, "SIGHUP"},
        {"backup retries", SIGINT, "SIGINT"},             {"backup retries", SIGTERM, "SIGTERM"},
        {"install retries", SIGHUP, "SIGHUP"},            {"install retries", SIGINT, "SIGINT"},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.step) + " " + row.signal_name);
        fs::remove_all(current.string() + ".backup");
        fs::remove(current.string() + ".runs");
        write_script(current, old_launcher);
        write_script(fresh, new_launcher);
        fs::remove(release);
        pid_t holder = 0;
        std::string wait_line;
        std::vector<std::string> expected;
        const std::string step = row.step;
        bool immutable = false;
        if (step == "waiting for the launcher") {
            holder = hold_launcher_lock(release);
            ASSERT_NE(holder, 0);
            expected = {"Interrupted by " + row.signal_name + " before the update began; nothing was changed."};
        } else if (step == "backup retries") {
            // A folder in the backup's place: the move aside fails until it is gone.
            fs::create_directories(fs::path(current.string() + ".backup") / "inside");
            wait_line = "21, going for attempt 2...";
            expected = {
                "Interrupted by " + row.signal_name + " before the launcher was moved aside; nothing was changed.",
                "Update failed!", "Interrupted by " + row.signal_name + "; the launcher is not started."};
        } else {
            // An immutable new file passes the check but cannot be moved.
            immutable = ::system(("chattr +i '" + fresh.string() + "' 2>/dev/null").c_str()) == 0;
            if (!immutable)
                GTEST_SKIP() << "needs chattr +i (root with CAP_LINUX_IMMUTABLE on a file system that has it)";
            wait_line = "1, going for attempt 2...";  // EPERM
            expected = {
                "Interrupted by " + row.signal_name + " while the launcher was moved aside; restoring it at once.",
                "Restoring the old version of the launcher...",
                "Restored " + current.string() + ".backup to " + current.string() + " successfully.", "Update failed!",
                "Interrupted by " + row.signal_name + "; the launcher is not started."};
        }
        // A log of the row before must not be taken for this run's.
        if (!find_log().empty()) fs::remove(find_log());
        const Started started = start({current.string(), fresh.string(), "-x"});
        if (holder) {
            // The log is opened once the run watches for signals, and then it waits for the launcher.
            for (int i = 0; i < 400 && find_log().empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            ASSERT_FALSE(find_log().empty());
        } else {
            ASSERT_TRUE(wait_for_line(wait_line));
        }
        ::kill(started.pid, row.signal);
        const Run result = finish(started);
        if (immutable) ::system(("chattr -i '" + fresh.string() + "'").c_str());
        if (holder) {
            write_file(release, "");
            int status = 0;
            waitpid(holder, &status, 0);
        }
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(read_file(current), old_launcher);
        EXPECT_EQ(read_file(fresh), new_launcher);
        EXPECT_FALSE(fs::exists(current.string() + ".backup") && fs::is_regular_file(current.string() + ".backup"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(fs::exists(current.string() + ".runs")) << "no launcher started";
        const auto lines = log_bodies();
        auto from = lines.begin();
        for (const auto& line : expected) {
            const auto found = std::find(from, lines.end(), line);
            EXPECT_NE(found, lines.end()) << "missing or out of order: " << line;
            if (found != lines.end()) from = found + 1;
        }
    }
}

TEST_F(UpdaterProgram, TwoUpdatersForOneLauncherRunOneAfterTheOther) {
    // The running launcher keeps the first updater waiting until the second one has started.
    const fs::path release = dir() / "release";
    const pid_t holder = hold_launcher_lock(release);
    ASSERT_NE(holder, 0);
    PathWatcher watcher(current);
    const Started first = start({current.string(), fresh.string(), "-x"}, "stderr-1.txt");
    const Started second = start({current.string(), fresh.string(), "-x"}, "stderr-2.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    write_file(release, "");
    int status = 0;
    EXPECT_EQ(waitpid(holder, &status, 0), holder);
    const Run one = finish(first);
    const Run two = finish(second);
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_EQ(two.exit_code, 0);
    EXPECT_EQ(one.error_output + two.error_output, "") << "no message";
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_FALSE(fs::exists(current.string() + ".backup"));
    EXPECT_EQ(wait_for(current.string() + ".args"), joined({"-x"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(current.string() + ".runs"), "\n") << "the launcher started once";
    watcher.stop();
    // Whichever ran first did the update; the other one's lines follow it in the same log.
    const auto lines = log_bodies();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update succeeded!"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Backing up previous version of the launcher..."), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Nothing to install: " + fresh.string() + " is gone, taken by the updater that ran before this one.");
}

// A FIFO in the log's place (nobody reading it) gives no log; the update goes on.
TEST_F(UpdaterProgram, AFifoInTheLogsPlaceDoesNotStopTheUpdate) {
    const fs::path folder = home / ("." + velmora::build_info.product_id);
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / "updateLog.txt").c_str(), 0600), 0);
    const Run result = finish_within(start({current.string(), fresh.string(), "-f"}), 20);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_FALSE(fs::exists(current.string() + ".backup"));
    EXPECT_EQ(wait_for(current.string() + ".args"), joined({"-f"}));
    EXPECT_TRUE(fs::is_fifo(folder / "updateLog.txt"));
}

// ---- the platform's file modes, names, folders and descriptors ----

fs::perms mode_of(const fs::path& file) { return fs::status(file).permissions() & fs::perms::mask; }

// A launcher path that is a symbolic link (relative, into another folder): the file it leads to
// is updated and keeps its mode, the link stays the same link, and the launcher is started
// again through the link.
TEST_F(UpdaterProgram, ASymlinkedLauncherUpdatesTheFileItLeadsTo) {
    const fs::path versions = game / "versions";
    fs::create_directories(versions);
    const fs::path real = versions / "launcher-1";
    fs::rename(current, real);
    fs::permissions(real, static_cast<fs::perms>(0750));
    fs::create_symlink("versions/launcher-1", current);
    const Run result = run({current.string(), fresh.string(), "-l"});
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_TRUE(fs::is_symlink(current)) << "the link was replaced";
    EXPECT_EQ(fs::read_symlink(current), "versions/launcher-1");
    EXPECT_EQ(read_file(real), new_launcher);
    EXPECT_EQ(mode_of(real), static_cast<fs::perms>(0750));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(real.string() + ".backup"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(current.string() + ".backup")));
    // Started as game/launcher: its arguments are written beside the link.
    EXPECT_EQ(wait_for(current.string() + ".args"), joined({"-l"}));
    const auto lines = log_bodies();
    const std::string resolved = fs::canonical(real).string();  // every link on the way resolved
    EXPECT_TRUE(contains(lines, "The launcher " + current.string() + " is a link to " + resolved +
                                    ": that file is updated, and the link stays."));
    EXPECT_TRUE(contains(lines, "Moved " + fresh.string() + " to " + resolved + " successfully."));
    EXPECT_EQ(lines.back(), "Update succeeded!");
    EXPECT_EQ(result.error_output, "");
}

TEST_F(UpdaterProgram, ReadOnlyLauncherAndAStaleReadOnlyBackup) {
    fs::permissions(current, static_cast<fs::perms>(0555));
    write_file(current.string() + ".backup", "stale");
    fs::permissions(current.string() + ".backup", static_cast<fs::perms>(0444));
    EXPECT_EQ(run({current.string(), fresh.string(), "-r"}).exit_code, 0);
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_EQ(mode_of(current), static_cast<fs::perms>(0555));
    EXPECT_FALSE(fs::exists(current.string() + ".backup"));
    EXPECT_EQ(wait_for(current.string() + ".args"), joined({"-r"}));
    const auto lines = log_bodies();
    for (const auto& line : lines) EXPECT_EQ(line.find("going for attempt"), std::string::npos) << line;
    EXPECT_EQ(lines.back(), "Update succeeded!");
}

// A download saved without execute bits is installed with the launcher's bits and starts.
TEST_F(UpdaterProgram, InstallsTheDownloadWithTheLaunchersPermissionBits) {
    fs::permissions(fresh, static_cast<fs::perms>(0644));
    fs::permissions(current, static_cast<fs::perms>(0751));
    EXPECT_EQ(run({current.string(), fresh.string(), "-m"}).exit_code, 0);
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_EQ(mode_of(current), static_cast<fs::perms>(0751));
    EXPECT_EQ(wait_for(current.string() + ".args"), joined({"-m"}));
    EXPECT_EQ(log_bodies().back(), "Update succeeded!");
}

// A launcher that cannot be executed: the update itself succeeded, so the exit code stays 0,
// and the log says why no launcher came back.
TEST_F(UpdaterProgram, ARestartThatCannotHappenIsLoggedWithItsCode) {
    fs::permissions(current, static_cast<fs::perms>(0644));
    EXPECT_EQ(run({current.string(), fresh.string()}).exit_code, 0);
    EXPECT_EQ(read_file(current), new_launcher);
    const auto lines = log_bodies();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Update succeeded!");
    EXPECT_EQ(lines.back(),
              "Could not start the launcher " + current.string() + " (error code " + std::to_string(EACCES) + ").");
}

TEST_F(UpdaterProgram, LongPathsAreUpdatedAndRestarted) {
    for (const std::size_t length : {300u, 1100u}) {
        SCOPED_TRACE(length);
        fs::path folder = dir() / ("long-" + std::to_string(length));
        while (folder.string().size() < length) folder /= std::string(100, 'd');
        fs::create_directories(folder);
        const fs::path launcher = folder / "launcher";
        const fs::path download = folder / "launcher-new";
        write_script(launcher, old_launcher);
        write_script(download, new_launcher);
        const std::vector<std::string> pass = {"a b", "--x"};
        EXPECT_EQ(run({launcher.string(), download.string(), pass[0], pass[1]}).exit_code, 0);
        EXPECT_EQ(read_file(launcher), new_launcher);
        EXPECT_FALSE(fs::exists(launcher.string() + ".backup"));
        EXPECT_EQ(wait_for(launcher.string() + ".args"), joined(pass));
        EXPECT_EQ(log_bodies().back(), "Update succeeded!");
    }
}

TEST_F(UpdaterProgram, NamesThatAreNotUtf8) {
    const fs::path launcher = game / "launch\xff\xe9r";
    const fs::path download = dir() / "download" / "new-\xfe\x80";
    write_script(launcher, old_launcher);
    write_script(download, new_launcher);
    const std::vector<std::string> pass = {"\xff\xfe", "caf\xe9", "ok"};
    EXPECT_EQ(run({launcher.string(), download.string(), pass[0], pass[1], pass[2]}).exit_code, 0);
    EXPECT_EQ(read_file(launcher), new_launcher);
    EXPECT_FALSE(fs::exists(download));
    EXPECT_FALSE(fs::exists(launcher.string() + ".backup"));
    EXPECT_EQ(wait_for(launcher.string() + ".args"), joined(pass));
    EXPECT_EQ(log_bodies().back(), "Update succeeded!");
}

// A folder the user may write and enter but not read: the moves happen, only the folder sync
// after each of them cannot, and the outcome says what happened to the files.
TEST_F(UpdaterProgram, AWriteOnlyFolderGivesTheTruthfulOutcome) {
    if (::geteuid() == 0) {
        // Root reads every folder: run as an ordinary user, who owns the test's files.
        constexpr uid_t user = 65534;
        for (const auto& entry : fs::recursive_directory_iterator(dir())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
        }
        ASSERT_EQ(::chown(dir().c_str(), user, user), 0);
        run_as = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    fs::permissions(game, static_cast<fs::perms>(0333));
    const Run result = run({current.string(), fresh.string(), "-w"});
    fs::permissions(game, static_cast<fs::perms>(0755));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_FALSE(fs::exists(current.string() + ".backup"));
    EXPECT_EQ(wait_for(current.string() + ".args"), joined({"-w"}));
    const auto lines = log_bodies();
    const std::string cur = current.string(), bak = cur + ".backup";
    const std::string unsynced = ", but the folder " + game.string() + " could not be synced to disk (error code " +
                                 std::to_string(EACCES) + ").";
    EXPECT_TRUE(contains(lines, "Previous version has been backed up as " + bak + "."));
    EXPECT_TRUE(contains(lines, "Moved " + fresh.string() + " to " + cur + unsynced));
    EXPECT_TRUE(contains(lines, "Removed " + bak + unsynced));
    EXPECT_TRUE(contains(lines, "Removed backup " + bak + " successfully."));
    EXPECT_EQ(lines.back(), "Update succeeded!");
}

// The restarted launcher lists its open descriptors: none may be the updater's log or locks.
TEST_F(UpdaterProgram, TheRestartedLauncherHoldsNoDescriptorOfTheUpdater) {
    write_script(fresh, std::string(new_launcher) +
                            "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$0.fds.tmp\"\n"
                            "mv \"$0.fds.tmp\" \"$0.fds\"\n");
    EXPECT_EQ(run({current.string(), fresh.string()}).exit_code, 0);
    const std::string descriptors = wait_for(current.string() + ".fds");
    EXPECT_NE(descriptors, "<never written>");
    EXPECT_EQ(descriptors.find("updateLog.txt"), std::string::npos) << descriptors;
    EXPECT_EQ(descriptors.find(".lock"), std::string::npos) << descriptors;
    EXPECT_EQ(descriptors.find(runtime.string()), std::string::npos) << descriptors;
}

// Without a runtime folder the lock lives in /tmp, one file per user: a lock file of another
// user there, even one held, neither delays the run nor stands in for this user's lock.
TEST_F(UpdaterProgram, AnotherUsersTmpLockFileDoesNotDelayTheRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user takes root";
    constexpr uid_t other = 54321;
    std::vector<int> held;
    std::vector<fs::path> made;
    for (const std::string& name :
         {std::string("/tmp/VelmoraLauncher.lock"), "/tmp/VelmoraLauncher-" + std::to_string(other) + ".lock"}) {
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << name;
        made.emplace_back(name);
        EXPECT_EQ(::fchown(fd, other, other), 0);
        ::flock(fd, LOCK_EX | LOCK_NB);  // another run of this test may hold it already: as good
        held.push_back(fd);
    }
    with_runtime_folder = false;
    const Run result = run({current.string(), fresh.string(), "--simulate_COMPLETE_SUCCESS"});
    for (const int fd : held) ::close(fd);
    for (const auto& file : made) fs::remove(file);
    EXPECT_EQ(result.exit_code, 0);
    // Five waits of a second would mean the other user's file was taken for this user's lock.
    EXPECT_LT(result.seconds, 4.0);
    const auto lines = log_bodies();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Launcher is definitely closed.");
    struct stat own {};
    const std::string own_lock = "/tmp/VelmoraLauncher-" + std::to_string(::geteuid()) + ".lock";
    ASSERT_EQ(::lstat(own_lock.c_str(), &own), 0) << own_lock;
    EXPECT_TRUE(S_ISREG(own.st_mode));
    EXPECT_EQ(own.st_uid, ::geteuid());
}

// Without a runtime folder this user's lock file is /tmp/VelmoraLauncher-<user id>.lock. Anything
// else found under that name (planted by another user, or not a regular file) is no launcher's
// lock: it is ignored at once, with a warning, instead of being waited for five seconds.
TEST_F(UpdaterProgram, ALockFileInTmpThatIsNotOursIsIgnoredAtOnce) {
    const fs::path own = "/tmp/VelmoraLauncher-" + std::to_string(::geteuid()) + ".lock";
    struct Row {
        const char* name;
        std::function<bool(int& held)> plant;  // false: cannot be made here
        std::string why;
    };
    // clang-format off
    const Row rows[] = {
        {"a folder", [&](int&) { return fs::create_directory(own); }, "it is not a regular file"},
        {"a link", [&](int&) { write_file(dir() / "target", ""); fs::create_symlink(dir() / "target", own); return true; },
         "it is not a regular file"},
        {"a FIFO", [&](int&) { return ::mkfifo(own.c_str(), 0600) == 0; }, "it is not a regular file"},
        {"another user's file, held", [&](int& held) {
             if (::geteuid() != 0) return false;  // making a file of another user takes root
             held = ::open(own.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
             return held >= 0 && ::fchown(held, 54321, 54321) == 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0;
         },
         "it belongs to user 54321"},
    };
    // clang-format on
    with_runtime_folder = false;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        struct stat existing {};
        if (::lstat(own.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) && existing.st_uid == ::geteuid()) {
            fs::remove(own);  // this user's own lock file, left by an earlier run
        }
        int held = -1;
        const bool planted = row.plant(held);
        if (!planted) {
            if (held >= 0) ::close(held);
            fs::remove(own);
            std::cout << "[ NOTE ] " << row.name << ": not made here\n";
            continue;
        }
        if (!find_log().empty()) fs::remove(find_log());
        const Run result = run({current.string(), fresh.string(), "--simulate_COMPLETE_SUCCESS"});
        if (held >= 0) ::close(held);
        struct stat after {};
        const bool kept = ::lstat(own.c_str(), &after) == 0 && !(S_ISREG(after.st_mode) && after.st_uid == ::geteuid());
        fs::remove(own);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_LT(result.seconds, 4.0) << "waited for a lock that is not the launcher's";
        EXPECT_TRUE(kept) << "the thing in the lock file's place is left as it was";
        const auto lines = log_bodies();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Ignoring the lock file " + own.string() + ": " + row.why +
                                ", so it is no lock of this user's launcher.");
        EXPECT_EQ(lines[2], "Launcher is definitely closed.");
        EXPECT_EQ(lines.back(), "currentFile would be: " + current.string());
    }
}

// ---- the launcher's file through failing renames, kills and other updaters ----

// Every rename of the new file into the launcher's place fails (the volume check and the check
// of the new file passed), all 30 attempts: the old launcher starts again with "--skipUpdate",
// and its path is never empty but for the instant of a pair of renames. With a second name as
// the backup the path never empties at all; moved aside (a volume without hard links), each
// attempt puts the launcher back at once.
TEST_F(UpdaterProgram, AFailingInstallKeepsTheLauncherInPlaceThroughEveryAttempt) {
    if (!strace_usable()) GTEST_SKIP() << "needs strace(1) that can trace a child here, to make the renames fail";
    struct Row {
        const char* name;
        std::vector<std::string> injections;
        double longest_empty_ms;
    };
    const Row rows[] = {
        {"a second name", {skip_waits, "rename:error=EPERM"}, 0},
        // Moved aside: the renames go aside, install (fails), back; the install is every third.
        // (The waits are skipped, so the wall clock proves little here; the record of the calls
        // shows that no wait began with the launcher aside.)
        {"moved aside", {skip_waits, "link:error=EPERM", "rename:error=EPERM:when=2+3"}, 100},
    };
    const std::string cur = current.string(), bak = cur + ".backup";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_script(current, old_launcher);
        write_script(fresh, new_launcher);
        fs::remove(current.string() + ".args");
        const fs::path record = dir() / "calls.txt";
        run_as = traced(row.injections, record);
        PathWatcher watcher(current);
        const Run result = run({cur, fresh.string(), "-x"});
        EXPECT_EQ(wait_for(cur + ".args"), joined({"-x", "--skipUpdate"}));
        // From the record: each move aside is undone by the next rename of the launcher's files,
        // before any wait of the retries (a sigtimedwait of a second).
        int asides = 0, put_backs = 0, waits_aside = 0;
        bool aside = false;
        std::ifstream calls(record);
        for (std::string call; std::getline(calls, call);) {
            const bool ok = call.find(") = 0") != std::string::npos;
            if (call.rfind("rename(\"" + cur + "\", \"" + bak + "\")", 0) == 0 && ok) {
                aside = true;
                ++asides;
            } else if (call.rfind("rename(\"" + bak + "\", \"" + cur + "\")", 0) == 0 && ok) {
                aside = false;
                ++put_backs;
            } else if (call.rfind("rt_sigtimedwait(", 0) == 0 && call.find("tv_sec=1,") != std::string::npos) {
                waits_aside += aside;
            }
        }
        const bool moved = row.longest_empty_ms > 0;
        EXPECT_EQ(asides, moved ? 30 : 0);
        EXPECT_EQ(put_backs, moved ? 30 : 0);
        EXPECT_EQ(waits_aside, 0);
        watcher.stop();
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_LT(result.seconds, 20.0) << "the waits were skipped";
        EXPECT_EQ(read_file(current), old_launcher);
        EXPECT_EQ(read_file(fresh), new_launcher);
        EXPECT_FALSE(fs::exists(bak));
        if (row.longest_empty_ms == 0) {
            EXPECT_EQ(watcher.missing_samples(), 0);
        } else {
            EXPECT_LE(watcher.longest_missing_ms(), row.longest_empty_ms);
        }
        const auto lines = log_bodies();
        auto at = std::find(lines.begin(), lines.end(), "Installing new version of the launcher...");
        ASSERT_NE(at, lines.end());
        for (int attempt = 2; attempt <= 30; ++attempt) {
            ASSERT_NE(++at, lines.end());
            EXPECT_EQ(*at, std::to_string(EPERM) + ", going for attempt " + std::to_string(attempt) + "...");
        }
        const std::vector<std::string> tail = {
            "Failed to install update: " + fresh.string() + ". Going to attempt a rollback.",
            "Restoring the old version of the launcher...", "Restored " + bak + " to " + cur + " successfully.",
            "Update failed!"};
        EXPECT_EQ(std::vector<std::string>(at + 1, lines.end()), tail);
        EXPECT_NE(result.error_output.find("rolled back to the previous version"), std::string::npos);
    }
    run_as.clear();
}

// A run killed (SIGKILL: nothing can be caught) while it retries the install, or inside the pair
// of renames with the launcher moved aside: the next run finds the launcher (restoring it from
// the backup first when its path was left empty) and installs the update.
TEST_F(UpdaterProgram, AfterAKilledRunTheNextRunFindsTheLauncherAndUpdates) {
    if (!strace_usable()) GTEST_SKIP() << "needs strace(1) that can trace a child here, to make the renames fail";
    struct Row {
        const char* name;
        std::vector<std::string> injections;
        bool killed_by_us;     // else the injection kills it
        bool left_aside;       // the launcher's path is empty after the kill
        double longest_empty;  // ms, in the killed run; < 0: not measured (it ends empty)
    };
    const Row rows[] = {
        {"during the retries, a second name", {"rename:error=EPERM"}, true, false, 0},
        // With the waits of a second: a launcher kept aside through one would show here.
        {"during the retries, moved aside", {"link:error=EPERM", "rename:error=EPERM:when=2+3"}, true, false, 100},
        {"inside the pair, moved aside", {"link:error=EPERM", "rename:signal=SIGKILL:when=2"}, false, true, -1},
    };
    const std::string cur = current.string(), bak = cur + ".backup";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_script(current, old_launcher);
        write_script(fresh, new_launcher);
        fs::remove(bak);
        fs::remove(cur + ".args");
        if (!find_log().empty()) fs::remove(find_log());
        run_as = traced(row.injections);
        PathWatcher watcher(current);
        const Started started = start({cur, fresh.string(), "-x"});
        if (row.killed_by_us) {
            ASSERT_TRUE(wait_for_line(std::to_string(EPERM) + ", going for attempt 3..."));
            const pid_t updater = traced_child(started.pid);
            ASSERT_NE(updater, 0);
            ::kill(updater, SIGKILL);
        }
        finish(started);
        watcher.stop();
        run_as.clear();
        EXPECT_FALSE(contains(log_bodies(), "Update failed!")) << "the run did not end by itself";
        if (row.longest_empty == 0) {
            EXPECT_EQ(watcher.missing_samples(), 0);
        } else if (row.longest_empty > 0) {
            EXPECT_LE(watcher.longest_missing_ms(), row.longest_empty);
        }
        EXPECT_EQ(fs::exists(current), !row.left_aside);
        if (row.left_aside) {
            EXPECT_EQ(read_file(bak), old_launcher);
        }

        PathWatcher second_watcher(current);
        const Run second = run({cur, fresh.string(), "-x"});
        EXPECT_EQ(second.exit_code, 0);
        EXPECT_EQ(wait_for(cur + ".args"), joined({"-x"}));
        second_watcher.stop();
        if (!row.left_aside) {
            EXPECT_EQ(second_watcher.missing_samples(), 0) << "never empty in the update";
        }
        EXPECT_EQ(read_file(current), new_launcher);
        EXPECT_FALSE(fs::exists(bak));
        const auto lines = log_bodies();
        ASSERT_GE(lines.size(), 4u);
        const std::string restored = "Restored " + cur + " from " + bak + ", where an interrupted update had left it.";
        // The second run's restore comes right after its first two lines.
        EXPECT_EQ(contains(lines, restored), row.left_aside);
        if (row.left_aside) {
            const auto at = std::find(lines.begin(), lines.end(), restored);
            ASSERT_NE(at, lines.end());
            EXPECT_EQ(*(at - 1), "Launcher is definitely closed.");
            EXPECT_EQ(*(at + 1), "Checking new version of the launcher...");
        }
        EXPECT_EQ(lines.back(), "Update succeeded!");
    }
}

// The new file named as the launcher, as the launcher through another spelling or another name
// (a hard link), or as its backup: the check refuses it and nothing is changed.
TEST_F(UpdaterProgram, ANewFileThatIsTheLauncherOrItsBackupIsRefused) {
    const std::string cur = current.string(), bak = cur + ".backup";
    const std::string linked = (dir() / "download" / "linked").string();
    auto new_file_of = [&](SelfFile file) {
        switch (file) {
        case SelfFile::same_name:
            return cur;
        case SelfFile::another_spelling:
            return (game / ".." / "game" / "." / "launcher").string();
        case SelfFile::hard_link:
            return linked;
        case SelfFile::backup:
            break;
        }
        return bak;
    };
    for (const auto& self : refused_self_files) {
        const auto new_file = new_file_of(self.file);
        SCOPED_TRACE(self.name);
        write_script(current, old_launcher);
        fs::remove(bak);
        fs::remove(dir() / "download" / "linked");
        fs::remove(cur + ".args");
        if (self.file == SelfFile::hard_link) fs::create_hard_link(current, new_file);
        if (self.file == SelfFile::backup) write_script(bak, new_launcher);
        PathWatcher watcher(current);
        const Run result = run({cur, new_file, "-x"});
        EXPECT_EQ(wait_for(cur + ".args"), joined({"-x", "--skipUpdate"}));
        watcher.stop();
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(watcher.missing_samples(), 0);
        EXPECT_EQ(read_file(current), old_launcher);
        EXPECT_EQ(fs::exists(bak), self.file == SelfFile::backup);
        const auto lines = log_bodies();
        EXPECT_TRUE(contains(lines, "Cannot install " + new_file + ": " + self.problem + " (error code " +
                                        std::to_string(EINVAL) + "). Nothing was changed."));
        EXPECT_FALSE(contains(lines, "Backing up previous version of the launcher..."));
        EXPECT_EQ(lines.back(), "Update failed!");
    }
}

// Two launchers updated at the same moment share the user's log: neither run empties it while
// the other writes, so both runs' lines are there, whole.
TEST_F(UpdaterProgram, TwoLaunchersUpdatedAtOnceKeepBothRunsInTheLog) {
    const fs::path other_game = dir() / "other-game";
    fs::create_directories(other_game);
    const fs::path other = other_game / "launcher", other_new = dir() / "download" / "other-new";
    write_script(other, old_launcher);
    write_script(other_new, new_launcher);
    // Both wait for the running launcher (one lock for all launchers of the user), so they overlap.
    const fs::path release = dir() / "release";
    const pid_t holder = hold_launcher_lock(release);
    ASSERT_NE(holder, 0);
    const Started first = start({current.string(), fresh.string(), "-1"}, "stderr-1.txt");
    for (int i = 0; i < 400 && find_log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Started second = start({other.string(), other_new.string(), "-2"}, "stderr-2.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    write_file(release, "");
    int status = 0;
    EXPECT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(finish(first).exit_code, 0);
    EXPECT_EQ(finish(second).exit_code, 0);
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_EQ(read_file(other), new_launcher);
    EXPECT_EQ(wait_for(current.string() + ".args"), joined({"-1"}));
    EXPECT_EQ(wait_for(other.string() + ".args"), joined({"-2"}));
    const auto lines = log_bodies();  // every line whole: its header, CR LF
    for (const auto& [launcher, download] : {std::pair{current, fresh}, std::pair{other, other_new}}) {
        SCOPED_TRACE(launcher.string());
        const std::string going = " - going to update " + launcher.string() + " using " + download.string();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(going) != std::string::npos; }),
                  1);
        EXPECT_TRUE(contains(lines, "Moved " + download.string() + " to " + launcher.string() + " successfully."));
        EXPECT_TRUE(contains(lines, "Removed backup " + launcher.string() + ".backup successfully."));
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update succeeded!"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Launcher isn't closed. :("), 0);
}

// A power cut at any step of an update, on an ext4 file system in an image file: the run is
// stopped (SIGKILL, injected by strace just before the N-th fsync, link, rename or unlink it
// makes) and the image copied at that moment, which keeps what reached the disk and loses what
// was still in memory, as a power cut does; the copy is then mounted (its journal replayed). Each
// copy holds the old launcher or the new one, whole at the launcher's path, or the old one whole
// at the backup name with the path empty (which the next run restores); after the last step the
// new launcher is there and the backup gone. The new file is written just before the run and
// never synced, as a download that has just finished. Both backups: a second name, and the
// launcher moved aside (links refused, as on FAT).
TEST_F(UpdaterProgram, APowerCutAtAnyStepFindsTheOldOrTheNewLauncherWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting an ext4 image takes root";
    if (!strace_usable()) GTEST_SKIP() << "needs strace(1) that can trace a child here, to stop the run at a step";
    auto sh = [](const std::string& command) { return ::system((command + " >/dev/null 2>&1").c_str()) == 0; };
    const fs::path image = dir() / "template.img", work = dir() / "work.img", cut = dir() / "cut.img";
    const fs::path mounted = dir() / "mnt", cut_mounted = dir() / "cut-mnt";
    fs::create_directories(mounted);
    fs::create_directories(cut_mounted);
    auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };
    if (!sh("truncate -s 24M " + quoted(image)) ||
        !sh("PATH=/usr/sbin:/sbin:$PATH mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + quoted(image))) {
        GTEST_SKIP() << "needs mkfs.ext4";
    }
    auto mount = [&](const fs::path& file, const fs::path& at) {
        return sh("mount -o loop,commit=60 " + quoted(file) + " " + quoted(at));
    };
    auto unmount = [&](const fs::path& at) {
        for (int i = 0; i < 100; ++i) {
            if (sh("umount " + quoted(at))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a launcher still running from it
        }
        return false;
    };
    if (!mount(image, mounted)) GTEST_SKIP() << "cannot mount a loop device here (no loop devices, or no mount)";
    // Big enough to span many blocks; each a script that ends at once.
    const std::string old_bytes = "#!/bin/sh\nexit 0\n# old\n" + std::string(300000, 'o') + "\n";
    const std::string new_bytes = "#!/bin/sh\nexit 0\n# new\n" + std::string(300000, 'n') + "\n";
    fs::create_directories(mounted / "game");
    fs::create_directories(mounted / "download");
    write_script(mounted / "game" / "launcher", old_bytes);
    ASSERT_TRUE(sh("sync -f " + quoted(mounted / "game" / "launcher")));
    ASSERT_TRUE(unmount(mounted));

    struct Mode {
        const char* name;
        std::vector<std::string> injections;
        std::vector<std::string> steps;  // the system calls a cut comes before
    };
    const Mode modes[] = {
        {"a second name", {}, {"fsync", "link", "rename", "unlink"}},
        {"moved aside", {"link:error=EPERM"}, {"fsync", "rename", "unlink"}},
    };
    int cuts = 0;
    for (const auto& mode : modes) {
        for (const auto& step : mode.steps) {
            for (int n = 1; n < 10; ++n) {
                const std::string where = std::string(mode.name) + ", before " + step + " #" + std::to_string(n);
                SCOPED_TRACE(where);
                ASSERT_TRUE(sh("cp --sparse=always " + quoted(image) + " " + quoted(work)));
                ASSERT_TRUE(mount(work, mounted));
                const fs::path launcher = mounted / "game" / "launcher", download = mounted / "download" / "new";
                write_script(download, new_bytes);
                std::vector<std::string> injections = mode.injections;
                injections.push_back(step + ":signal=SIGKILL:when=" + std::to_string(n));
                run_as = traced(injections);
                const Run result = run({launcher.string(), download.string()});
                run_as.clear();
                const bool cut_short = result.exit_code != 0;
                // The moment of the cut: what the image file holds now is what reached the disk.
                ASSERT_TRUE(sh("cp --sparse=always " + quoted(work) + " " + quoted(cut)));
                ASSERT_TRUE(unmount(mounted));
                ASSERT_TRUE(mount(cut, cut_mounted)) << "the image after the cut does not mount";
                const fs::path found = cut_mounted / "game" / "launcher";
                const fs::path backup = cut_mounted / "game" / "launcher.backup";
                if (fs::exists(found)) {
                    const std::string bytes = read_file(found);
                    EXPECT_TRUE(bytes == old_bytes || bytes == new_bytes)
                        << "the launcher is " << bytes.size() << " bytes, neither version whole";
                    if (!cut_short) {
                        EXPECT_EQ(bytes, new_bytes);
                        EXPECT_FALSE(fs::exists(backup)) << "the backup's removal is on disk";
                    }
                } else {
                    EXPECT_TRUE(cut_short);
                    ASSERT_TRUE(fs::exists(backup)) << "neither the launcher nor its backup";
                    EXPECT_EQ(read_file(backup), old_bytes) << "the backup is not the old launcher whole";
                }
                ASSERT_TRUE(unmount(cut_mounted));
                ++cuts;
                if (!cut_short) break;  // the run made fewer such calls: every cut before them is done
            }
        }
    }
    EXPECT_GE(cuts, 10);
}

// The launcher's path is a link, and a run was killed with the file it leads to moved aside (the
// link dangles): the next run restores that file, not the link, updates it and keeps the link.
TEST_F(UpdaterProgram, AKilledRunThroughALinkIsRestoredAtTheLinksFile) {
    if (!strace_usable()) GTEST_SKIP() << "needs strace(1) that can trace a child here, to stop the run at a step";
    const fs::path real = game / "real-launcher";
    fs::remove(current);
    write_script(real, old_launcher);
    fs::create_symlink("real-launcher", current);
    run_as = traced({"link:error=EPERM", "rename:signal=SIGKILL:when=2"});
    run({current.string(), fresh.string(), "-x"});
    run_as.clear();
    ASSERT_FALSE(fs::exists(real)) << "the run was to end with the file aside";
    ASSERT_EQ(read_file(real.string() + ".backup"), old_launcher);

    const Run second = run({current.string(), fresh.string(), "-x"});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_TRUE(fs::is_symlink(current));
    EXPECT_EQ(fs::read_symlink(current), "real-launcher");
    EXPECT_EQ(read_file(real), new_launcher);
    EXPECT_FALSE(fs::exists(real.string() + ".backup"));
    EXPECT_EQ(wait_for(current.string() + ".args"), joined({"-x"}));  // started through the link
    const auto lines = log_bodies();
    EXPECT_TRUE(contains(lines, "Restored " + real.string() + " from " + real.string() +
                                    ".backup, where an interrupted update had left it."));
    EXPECT_EQ(lines.back(), "Update succeeded!");
}

// One launcher reached through two paths (its folder bind-mounted elsewhere) is one launcher:
// the two updaters run one after the other, the second finds the new file taken.
TEST_F(UpdaterProgram, OneLauncherThroughABindMountIsOneLauncherForTheLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "a bind mount takes root";
    const fs::path other_view = dir() / "game-view";
    fs::create_directories(other_view);
    if (::system(("mount --bind '" + game.string() + "' '" + other_view.string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "mount --bind is not possible here";
    }
    const fs::path release = dir() / "release";
    const pid_t holder = hold_launcher_lock(release);
    ASSERT_NE(holder, 0);
    const Started first = start({current.string(), fresh.string(), "-x"}, "stderr-1.txt");
    const Started second = start({(other_view / "launcher").string(), fresh.string(), "-x"}, "stderr-2.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    write_file(release, "");
    int status = 0;
    EXPECT_EQ(waitpid(holder, &status, 0), holder);
    const Run one = finish(first);
    const Run two = finish(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the restarted launcher ends
    ::system(("umount -l '" + other_view.string() + "'").c_str());
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_EQ(two.exit_code, 0);
    EXPECT_EQ(one.error_output + two.error_output, "") << "no message";
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_FALSE(fs::exists(current.string() + ".backup"));
    EXPECT_EQ(read_file(current.string() + ".runs"), "\n") << "the launcher started once";
    const auto lines = log_bodies();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update succeeded!"), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Nothing to install: " + fresh.string() + " is gone, taken by the updater that ran before this one.");
}

}  // namespace
