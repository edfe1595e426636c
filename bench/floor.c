/* The least one invocation of tesselbox can do, as a reference for its cost.
 *
 * It makes the system calls a command cannot do without: find its own directory,
 * read the 82272-byte record, and, for a saving command, lock the directory first,
 * write the record to a temporary file, flush it, rename it over the state file and
 * flush the directory; an export writes a temporary and renames it over the file;
 * then it prints its report with one write. It checks nothing and computes nothing.
 * The lock is kept for saves: they need it to take turns with others, so it is part
 * of the floor, not overhead.
 *
 * One source, four builds:
 *   (none)            read only, as status, list and score
 *   FLOOR_SAVE        the durable save of tap, probe, commit
 *   + FLOOR_NO_FLUSH  the same save without the two flushes
 *   FLOOR_EXPORT      read only, then write argv[1] with argv[2] bytes, as export
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "version.h"

#define RECORD_SIZE 82272
#define EXPORT_LIMIT (128 * 1024)

static unsigned char record[RECORD_SIZE];

#ifdef FLOOR_EXPORT
static char document[EXPORT_LIMIT];
#endif

#ifndef FLOOR_EXPORT
/* A report of the same size and shape as an evaluation level's status block. */
static const char report[] =
    "level=E5 kind=evaluation actions=10/30 complete=no\n"
    "panel=[2 ? 2 ? 1] goal=[? 1 2 ? 0] tone=amber\n"
    "resets=18 deep_scans=0 failed_commits=0 score=0\n";
#endif

static int write_all(int fd, const void* data, size_t size) {
    const char* p = data;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) return -1;
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

int main(int argc, char** argv) {
    char exe[PATH_MAX];
    char path[PATH_MAX + 64];
    if (argc < 1 || realpath(argv[0], exe) == NULL) return 3;
    const char* dir = dirname(exe);
    snprintf(path, sizeof path, "%s/" TESSELBOX_STATE_FILE_NAME, dir);

    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 3;
#ifdef FLOOR_SAVE
    /* Only a command that saves must take turns with other players. */
    if (flock(dir_fd, LOCK_EX) != 0) return 3;
#endif
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, record, sizeof record) != (ssize_t)sizeof record) return 3;
    close(fd);

#ifdef FLOOR_SAVE
    char temp[PATH_MAX + 64];
    snprintf(temp, sizeof temp, "%s/" TESSELBOX_STATE_TEMP_PREFIX, dir);
    fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || write_all(fd, record, sizeof record) != 0) return 3;
#ifndef FLOOR_NO_FLUSH
    if (fsync(fd) != 0) return 3;
#endif
    if (close(fd) != 0 || rename(temp, path) != 0) return 3;
#ifndef FLOOR_NO_FLUSH
    if (fsync(dir_fd) != 0) return 3;
#endif
#endif

#ifdef FLOOR_EXPORT
    if (argc < 3) return 3;
    size_t size = strtoul(argv[2], NULL, 10);
    if (size > sizeof document) size = sizeof document;
    memset(document, ' ', size);
    /* Replaced whole, so a failed export never costs the earlier one. */
    char temp[PATH_MAX + 64];
    snprintf(temp, sizeof temp, "%s.tmp", argv[1]);
    fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 || write_all(fd, document, size) != 0 || close(fd) != 0) return 3;
    if (rename(temp, argv[1]) != 0) return 3;
    char line[PATH_MAX + 16];
    int n = snprintf(line, sizeof line, "EXPORTED %s\n", argv[1]);
    if (n < 0 || (size_t)n >= sizeof line) return 3;
    return write_all(1, line, (size_t)n) == 0 ? 0 : 3;
#else
    return write_all(1, report, sizeof report - 1) == 0 ? 0 : 3;
#endif
}
