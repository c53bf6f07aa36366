/* The least a replacement of the launcher that survives a power cut can do: the new file's
 * data synced, the backup made as a second name of the current file, the new one renamed over
 * it and the backup deleted (the folder synced after the rename and after the deletion, as the
 * updater does), and the launcher started in a session of its own.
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
    int fresh = open(argv[2], O_RDONLY);
    if (fresh < 0 || fsync(fresh) != 0) return 5;
    close(fresh);
    if (link(argv[1], backup) != 0) return 2;
    if (rename(argv[2], argv[1]) != 0) return 3;
    sync_folder_of(argv[1]);
    if (unlink(backup) != 0) return 4;
    sync_folder_of(backup);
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
