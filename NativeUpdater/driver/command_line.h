#pragma once

// The updater's command line: the walk over the arguments it was given, and the quoting of the
// launcher's restart line as Windows programs split it again.
//
//   <updater> <launcher> <new file> [--simulate_<RESULT>] [arguments for the launcher...]

#include <string>
#include <vector>

namespace velmora::updater {

// How an update ended; the --simulate_<RESULT> flags name the result a dry run is to reach.
enum UpdateResult {
    COMPLETE_SUCCESS = 0,  // new executable in place, backup removed
    LEFTOVER_BACKUP = 1,   // new executable in place, removing the backup failed
    BACKUP_FAILED = 2,     // moving the current executable aside failed; nothing changed
    ROLLED_BACK = 3,       // installing failed; the previous executable was restored
    COMPLETE_FAILURE = 4,  // installing failed and restoring failed too
};

// The command line as the argument walk sees it.
struct Arguments {
    std::wstring current_file;
    std::wstring new_file;
    std::wstring backup_file;
    bool simulate = false;
    UpdateResult expected_result = COMPLETE_SUCCESS;
    std::vector<std::wstring> pass_through;
};

// argv as given to the program (argv[0] is the program); needs at least three entries.
Arguments parse_arguments(const std::vector<std::wstring>& argv);

// One argument in the form CommandLineToArgvW and the C runtime parse back unchanged.
std::wstring quote_argument(const std::wstring& argument);
// The program path is quoted only when it holds a space; "/" becomes "\".
std::wstring build_command_line(std::wstring path, const std::vector<std::wstring>& arguments);

}  // namespace velmora::updater
