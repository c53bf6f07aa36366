#pragma once

// The harness of the program tests: a temporary folder holding a launcher and its update, and
// the ways to run the built updater on them as the launcher runs it, the same on every platform.
// The halves that start programs and read what they left are program_harness_posix.cpp and
// program_harness_win.cpp; the cases both platforms run are program_test.cpp.
//
// Text is UTF-8 throughout: the updater's arguments, paths as the log spells them, and the
// arguments the restarted launcher received.
//
// The stand-in launchers record every start beside themselves: "<launcher>.args" holds the
// arguments they received, their own name first, and "<launcher>.runs" gets a line per start.
// - POSIX: small shell scripts. A run gets HOME (the log's folder), XDG_RUNTIME_DIR (the
//   launcher lock) and PATH (a recording xdg-open first) inside the test's folder.
// - Windows: copies of updater_test_launcher.exe, the old one told apart by bytes appended to
//   it. The log is the user's roaming application data one, emptied before each test.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace velmora::updater::testing {

// `path` with `suffix` added to its last name ("launcher" and ".backup": "launcher.backup").
inline std::filesystem::path suffixed(std::filesystem::path path, const char* suffix) {
    path += suffix;
    return path;
}

// The file's bytes; empty when it cannot be read.
inline std::string file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the file holds exactly these bytes; a failure tells the sizes, not the bytes (the
// launchers are programs).
inline ::testing::AssertionResult holds(const std::filesystem::path& file, const std::string& bytes) {
    const std::string found = file_bytes(file);
    if (found == bytes) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the file holds " << found.size() << " other bytes than the "
                                         << bytes.size() << " expected"
                                         << (found.size() < 200 ? ": " + found : std::string());
}

// What an ended run left.
struct ProgramRun {
    int exit_code = -100;  // -100: the process did not end by itself
    double seconds = 0;
    // The message the run showed, where a test can read it: POSIX writes it to standard error.
    // Windows shows a message box, which no test reads (nullopt).
    std::optional<std::string> message;
};

// A run that was started and not yet waited for.
struct StartedRun {
    std::uintptr_t process = 0;  // POSIX: the process id; Windows: the process handle
    std::chrono::steady_clock::time_point start;
    std::filesystem::path error_file;  // POSIX: where its standard error goes
};

// The system's codes that the log shows where both platforms log the same event.
struct SystemCodes {
    int file_not_found;    // ENOENT, ERROR_FILE_NOT_FOUND
    int invalid_argument;  // EINVAL, ERROR_INVALID_PARAMETER
    int is_a_folder;       // EISDIR, ERROR_DIRECTORY
    int empty_program;     // ENOEXEC, ERROR_BAD_FORMAT
    int not_a_program;     // ENOEXEC, ERROR_BAD_EXE_FORMAT
};

class UpdaterProgram : public velmora::testing::TempDir {
protected:
    void SetUp() override;
    void TearDown() override;

    static const SystemCodes codes;
    // What program files end in here: "" or ".exe".
    static const char* const program_suffix;
    // How much shorter than the waits it made a run may measure: none on POSIX; on Windows a wait
    // ends on a timer tick, which may come up to a tick (taken as 50 ms) early.
    static const double wait_slack_seconds;

    // A path as the updater's arguments and log spell it.
    static std::string text(const std::filesystem::path& path);
    // The built updater, and the path the test itself reaches a file by (Windows needs the
    // "\\?\" form for 260 characters and more; the updater handles such paths on its own).
    static std::filesystem::path updater();
    static std::filesystem::path reachable(const std::filesystem::path& path);
    // Writes a file that this system may start as a program (execute bits on POSIX).
    static void write_program(const std::filesystem::path& file, const std::string& bytes);
    // A folder on another file system than the test's, for installs across volumes; empty when
    // there is none here.
    static std::filesystem::path other_file_system();
    // Makes `link` a symbolic link to `target` (relative to the link's folder), and tells links;
    // false when this system makes no file links (Wine answers success and makes nothing).
    static bool make_file_link(const std::filesystem::path& link, const std::filesystem::path& target);
    static bool is_link(const std::filesystem::path& path);

    // Sets the files up afresh for a row of a table: the old launcher in place, the new file,
    // nothing at the backup's name, no record of a start.
    void reset_files();
    // The updater's own arguments for `current` and `fresh`, then `rest`.
    std::vector<std::string> files(const std::vector<std::string>& rest = {}) const;
    StartedRun start(const std::vector<std::string>& arguments, const std::string& error_name = "stderr.txt");
    ProgramRun finish(const StartedRun& started);
    ProgramRun run(const std::vector<std::string>& arguments) { return finish(start(arguments)); }

    // The restarted launcher's arguments, its own name first, once it has written them (a
    // bounded wait); {"<never started>"} when it never did.
    std::vector<std::string> restart_of(const std::filesystem::path& launcher) const;
    // What a launcher started as `launcher` with these arguments receives.
    static std::vector<std::string> started_as(const std::filesystem::path& launcher,
                                               const std::vector<std::string>& arguments);
    // The page the run asked the system to open, where a test can see it: POSIX records what
    // xdg-open was given (and forgets it). Windows opens pages with ShellExecuteW, which no test
    // sees (nullopt).
    std::optional<std::string> opened_page() const;
    // How many times the launcher was started, after a moment for a start on its way to show.
    int starts_of(const std::filesystem::path& launcher) const;

    // Another process plays the running launcher: it holds the lock (POSIX) or mutex (Windows)
    // that every launcher of the user holds, until let_go_of_launcher answers its exit code.
    // False when it never took it.
    bool hold_launcher();
    int let_go_of_launcher();

    // The update log, and its message bodies in order (program_log.h checks every header).
    std::filesystem::path log_file() const;
    std::vector<std::string> log_bodies() const;
    // Waits (bounded) until the log holds the line; false when it never came.
    bool wait_for_line(const std::string& line) const;

    std::filesystem::path game, current, fresh;
    std::string old_launcher, new_launcher;  // the bytes of the two launchers

#ifndef _WIN32
    // POSIX: the folders of a run's environment, whether it gets XDG_RUNTIME_DIR (without it the
    // lock lives in /tmp), and a command the updater is started through (strace, setpriv).
    std::filesystem::path home, runtime, bin;
    bool with_runtime_folder = true;
    std::vector<std::string> run_as;
#endif

private:
    std::optional<StartedRun> holder_;
};

}  // namespace velmora::updater::testing
