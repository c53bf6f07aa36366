#pragma once

// Runs a program of the build directly (no shell) and measures its peak memory: the peak
// resident set of the child (wait4) on Linux, the peak working set (GetProcessMemoryInfo, read
// while the child runs, so the last moments before its exit may be missed) on Windows.
//
// Standard input comes from input_file (empty: nothing), standard error goes to error_file, and
// standard output is handed to `consume` in pieces as it arrives, so that a program may print
// far more than the test could hold. `program` is a path on Linux; on Windows a file name found
// beside the running test program.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

struct MeasuredRun {
    int exit_code = -1;         // -1: it could not be started or did not exit normally
    long peak_memory_kib = -1;  // -1: unknown
};

MeasuredRun run_measured(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input_file, const std::string& error_file,
                         const std::function<void(std::string_view)>& consume);

}  // namespace velmora::testing
