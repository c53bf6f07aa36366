/* The least a replacement of the launcher can do: move the current file aside, move the new
 * one in (both renames made durable by syncing the folder, as the updater's write-through
 * moves are), delete the backup and start the launcher in a session of its own.
 *   update_floor CURRENT NEW [ARGS...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static void sync_folder_of(const char* file) {
    char folder[4096];
    const char* slash = strrchr(file, '/');
    size_t length = slash ? (size_t)(slash - file) : 0;
    if (length == 0 || length >= sizeof folder) return;
    memcpy(folder, file, length);
    folder[length] = '\0';
    int fd = open(folder, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

int main(int argc, char** argv) {
    if (argc < 3) return -1;
    char backup[4096];
    snprintf(backup, sizeof backup, "%s.backup", argv[1]);
    if (rename(argv[1], backup) != 0) return 2;
    sync_folder_of(backup);
    if (rename(argv[2], argv[1]) != 0) return 3;
    sync_folder_of(argv[1]);
    if (unlink(backup) != 0) return 4;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char* child_argv[64];
    int n = 0;
    child_argv[n++] = argv[1];
    for (int i = 3; i < argc && n < 63; ++i) child_argv[n++] = argv[i];
    child_argv[n] = NULL;
    pid_t child;
    posix_spawn(&child, argv[1], NULL, &attributes, child_argv, environ);
    posix_spawnattr_destroy(&attributes);
    return 0;
}
