// Real runs of the built native-updater that only POSIX has: signals, strace(1) as a fault
// injector, power cuts on an ext4 image, bind mounts, FIFOs, file modes, names that are not
// UTF-8, descriptors, the /tmp lock file. The harness is program_harness.h; the cases every
// platform runs are program_test.cpp.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "path_watcher.h"
#include "program_harness.h"
#include "program_log.h"
#include "velmora/build_info/BuildInfo.h"

namespace velmora::updater::testing {
namespace {

namespace fs = std::filesystem;

// Waits (bounded) for a file that a started process writes.
std::string wait_for(const fs::path& file) {
    for (int i = 0; i < 400 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(file) ? file_bytes(file) : std::string("<never written>");
}

pid_t pid_of(const StartedRun& started) { return static_cast<pid_t>(started.process); }

// Waits for the run to end (leaving it to be finished); one still going after `seconds` is
// killed (SIGKILL). False when it had to be killed.
bool ends_within(const StartedRun& started, double seconds) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_of(started)), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0) {
        if (std::chrono::steady_clock::now() - started.start > std::chrono::duration<double>(seconds)) {
            ::kill(pid_of(started), SIGKILL);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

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

// Each signal at each step of a real run that can be reached in a moment: the launcher's file
// is whole afterwards, nothing is started, and the log says what happened.
TEST_F(UpdaterProgram, SignalsEndTheRunWithTheLauncherWhole) {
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
        reset_files();
        bool holder = false;
        std::string wait_line;
        std::vector<std::string> expected;
        const std::string step = row.step;
        bool immutable = false;
        if (step == "waiting for the launcher") {
            holder = hold_launcher();
            ASSERT_TRUE(holder);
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
        fs::remove(log_file());
        const StartedRun started = start({current.string(), fresh.string(), "-x"});
        if (holder) {
            // The log is opened once the run watches for signals, and then it waits for the launcher.
            for (int i = 0; i < 400 && !fs::exists(log_file()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            ASSERT_TRUE(fs::exists(log_file()));
        } else {
            ASSERT_TRUE(wait_for_line(wait_line));
        }
        ::kill(pid_of(started), row.signal);
        const ProgramRun result = finish(started);
        if (immutable) ::system(("chattr -i '" + fresh.string() + "'").c_str());
        if (holder) let_go_of_launcher();
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(read_file(current), old_launcher);
        EXPECT_EQ(read_file(fresh), new_launcher);
        EXPECT_FALSE(fs::exists(current.string() + ".backup") && fs::is_regular_file(current.string() + ".backup"));
        EXPECT_EQ(starts_of(current), 0) << "no launcher started";
        const auto lines = log_bodies();
        auto from = lines.begin();
        for (const auto& line : expected) {
            const auto found = std::find(from, lines.end(), line);
            EXPECT_NE(found, lines.end()) << "missing or out of order: " << line;
            if (found != lines.end()) from = found + 1;
        }
    }
}

// A FIFO in the log's place (nobody reading it) gives no log; the update goes on.
TEST_F(UpdaterProgram, AFifoInTheLogsPlaceDoesNotStopTheUpdate) {
    const fs::path folder = home / ("." + velmora::build_info.product_id);
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / "updateLog.txt").c_str(), 0600), 0);
    const StartedRun started = start({current.string(), fresh.string(), "-f"});
    EXPECT_TRUE(ends_within(started, 20)) << "the updater was still running after 20 s; killed";
    const ProgramRun result = finish(started);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_FALSE(fs::exists(current.string() + ".backup"));
    EXPECT_EQ(restart_of(current), started_as(current, {"-f"}));
    EXPECT_TRUE(fs::is_fifo(folder / "updateLog.txt"));
}

// ---- the platform's file modes, names, folders and descriptors ----

fs::perms mode_of(const fs::path& file) { return fs::status(file).permissions() & fs::perms::mask; }

TEST_F(UpdaterProgram, ReadOnlyLauncherAndAStaleReadOnlyBackup) {
    fs::permissions(current, static_cast<fs::perms>(0555));
    write_file(current.string() + ".backup", "stale");
    fs::permissions(current.string() + ".backup", static_cast<fs::perms>(0444));
    EXPECT_EQ(run({current.string(), fresh.string(), "-r"}).exit_code, 0);
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_EQ(mode_of(current), static_cast<fs::perms>(0555));
    EXPECT_FALSE(fs::exists(current.string() + ".backup"));
    EXPECT_EQ(restart_of(current), started_as(current, {"-r"}));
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
    EXPECT_EQ(restart_of(current), started_as(current, {"-m"}));
    EXPECT_EQ(log_bodies().back(), "Update succeeded!");
}

TEST_F(UpdaterProgram, NamesThatAreNotUtf8) {
    const fs::path launcher = game / "launch\xff\xe9r";
    const fs::path download = dir() / "download" / "new-\xfe\x80";
    write_program(launcher, old_launcher);
    write_program(download, new_launcher);
    const std::vector<std::string> pass = {"\xff\xfe", "caf\xe9", "ok"};
    EXPECT_EQ(run({launcher.string(), download.string(), pass[0], pass[1], pass[2]}).exit_code, 0);
    EXPECT_EQ(read_file(launcher), new_launcher);
    EXPECT_FALSE(fs::exists(download));
    EXPECT_FALSE(fs::exists(launcher.string() + ".backup"));
    EXPECT_EQ(restart_of(launcher), started_as(launcher, pass));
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
    const ProgramRun result = run({current.string(), fresh.string(), "-w"});
    fs::permissions(game, static_cast<fs::perms>(0755));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_FALSE(fs::exists(current.string() + ".backup"));
    EXPECT_EQ(restart_of(current), started_as(current, {"-w"}));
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
    write_program(fresh, std::string(new_launcher) +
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
    const ProgramRun result = run({current.string(), fresh.string(), "--simulate_COMPLETE_SUCCESS"});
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
        fs::remove(log_file());
        const ProgramRun result = run({current.string(), fresh.string(), "--simulate_COMPLETE_SUCCESS"});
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
        reset_files();
        const fs::path record = dir() / "calls.txt";
        run_as = traced(row.injections, record);
        PathWatcher watcher(current);
        const ProgramRun result = run({cur, fresh.string(), "-x"});
        EXPECT_EQ(restart_of(current), started_as(current, {"-x", "--skipUpdate"}));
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
        EXPECT_NE(result.message.value_or("").find("rolled back to the previous version"), std::string::npos);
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
        reset_files();
        fs::remove(log_file());
        run_as = traced(row.injections);
        PathWatcher watcher(current);
        const StartedRun started = start({cur, fresh.string(), "-x"});
        if (row.killed_by_us) {
            ASSERT_TRUE(wait_for_line(std::to_string(EPERM) + ", going for attempt 3..."));
            const pid_t updater = traced_child(pid_of(started));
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
        const ProgramRun second = run({cur, fresh.string(), "-x"});
        EXPECT_EQ(second.exit_code, 0);
        EXPECT_EQ(restart_of(current), started_as(current, {"-x"}));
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
    write_program(mounted / "game" / "launcher", old_bytes);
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
                write_program(download, new_bytes);
                std::vector<std::string> injections = mode.injections;
                injections.push_back(step + ":signal=SIGKILL:when=" + std::to_string(n));
                run_as = traced(injections);
                const ProgramRun result = run({launcher.string(), download.string()});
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
    write_program(real, old_launcher);
    fs::create_symlink("real-launcher", current);
    run_as = traced({"link:error=EPERM", "rename:signal=SIGKILL:when=2"});
    run({current.string(), fresh.string(), "-x"});
    run_as.clear();
    ASSERT_FALSE(fs::exists(real)) << "the run was to end with the file aside";
    ASSERT_EQ(read_file(real.string() + ".backup"), old_launcher);

    const ProgramRun second = run({current.string(), fresh.string(), "-x"});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_TRUE(fs::is_symlink(current));
    EXPECT_EQ(fs::read_symlink(current), "real-launcher");
    EXPECT_EQ(read_file(real), new_launcher);
    EXPECT_FALSE(fs::exists(real.string() + ".backup"));
    EXPECT_EQ(restart_of(current), started_as(current, {"-x"}));  // started through the link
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
    ASSERT_TRUE(hold_launcher());
    const StartedRun first = start({current.string(), fresh.string(), "-x"}, "stderr-1.txt");
    const StartedRun second = start({(other_view / "launcher").string(), fresh.string(), "-x"}, "stderr-2.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    let_go_of_launcher();
    const ProgramRun one = finish(first);
    const ProgramRun two = finish(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the restarted launcher ends
    ::system(("umount -l '" + other_view.string() + "'").c_str());
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_EQ(two.exit_code, 0);
    EXPECT_EQ(one.message.value_or("") + two.message.value_or(""), "") << "no message";
    EXPECT_EQ(read_file(current), new_launcher);
    EXPECT_FALSE(fs::exists(current.string() + ".backup"));
    EXPECT_EQ(starts_of(current), 1) << "the launcher started once";
    const auto lines = log_bodies();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update succeeded!"), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Nothing to install: " + fresh.string() + " is gone, taken by the updater that ran before this one.");
}

}  // namespace
}  // namespace velmora::updater::testing
