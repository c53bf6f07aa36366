#pragma once

// Runs a program of the build through the shell and collects what it prints.
//
// `program` is a path on Linux; on Windows it is a file name found beside the running test
// program (run through cmd.exe, whose console programs end their lines with CR LF: those come
// back as LF). `arguments` go to the shell as written (redirections included).

#include <cstdio>
#include <string>

namespace velmora::testing {

struct ProgramRun {
    int exit_code = -1;  // -1: it could not be started or did not exit normally
    std::string output;  // standard output
};

ProgramRun run_program(const std::string& program, const std::string& arguments);

// Every byte left to read from `stream` (both halves read their program's pipe with it).
std::string read_all(std::FILE* stream);

// The shell's redirection that discards standard error.
extern const char* const discard_errors;

}  // namespace velmora::testing
