#pragma once

// Cases that the program tests of every platform run alike: the rows are written once here and
// each platform's test drives them through its own way of starting the program.

#include <string>
#include <vector>

namespace velmora::updater::testing {

// Arguments for the launcher that a restart must hand on unchanged, in order: blanks, empty,
// quotes, backslashes before a quote and at the end (what Windows' quoting rules turn on), and a
// flag that only looks like the updater's own.
inline const std::vector<std::string>& restart_arguments() {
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

inline std::vector<SimulatedOutcome> simulated_outcomes(const std::string& launcher, const std::string& argument) {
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
inline constexpr RefusedSelfFile refused_self_files[] = {
    {SelfFile::same_name, "the same name", "it is the launcher itself"},
    {SelfFile::another_spelling, "another spelling", "it is the launcher itself"},
    {SelfFile::hard_link, "a hard link", "it is the launcher itself"},
    {SelfFile::backup, "the backup", "it is the launcher's backup"},
};

}  // namespace velmora::updater::testing
