#pragma once
// A rule a fuzz target checks on every input. A broken rule is a defect: it is described on
// standard error and the process aborts, which libFuzzer reports as a crash (keeping the input)
// and the corpus replay test as a failed test.

#include <cstdio>
#include <cstdlib>

#define VELMORA_FUZZ_CHECK(condition, what)                                                     \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "fuzz rule broken at %s(%d): %s\n", __FILE__, __LINE__, what); \
            std::fflush(stderr);                                                                \
            std::abort();                                                                       \
        }                                                                                       \
    } while (false)
