/*
 * Runs the program through popen, reads its pipe to the end, then takes the exit code from pclose;
 * a program ended by a signal gives -1.
 */
#include "ProgramRun.h"

#include <sys/wait.h>

#include <cstdio>

namespace velmora::testing {

const char* const discard_errors = "2>/dev/null";

ProgramRun run_program(const std::string& program, const std::string& arguments) {
    ProgramRun run;
    FILE* pipe = popen((program + " " + arguments).c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    run.output = read_all(pipe);
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace velmora::testing
