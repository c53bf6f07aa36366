#pragma once

// Runs a program through the shell and collects its standard output and exit code (POSIX
// tests only: popen).

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace velmora::testing {

struct ProgramRun {
    int exit_code = -1;  // -1 when the program could not be started or did not exit normally
    std::string output;
};

inline ProgramRun run_program(const std::string& command) {
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, got);
    }
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace velmora::testing
