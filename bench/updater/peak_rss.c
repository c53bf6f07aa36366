/* Runs a program and prints its peak resident memory in KiB (wait4's ru_maxrss).
 *   peak_rss PROGRAM [ARGS...]
 * A process started with posix_spawn inherits, in ru_maxrss, the memory of the process that
 * started it (the figure survives exec), so the benchmark starts the measured program from
 * this small process rather than from itself. */
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    pid_t child;
    if (posix_spawn(&child, argv[1], NULL, NULL, argv + 1, environ) != 0) return 3;
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) return 4;
    printf("%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}
