/* bench-peak PROGRAM [ARG...]: runs PROGRAM once and tells how long it took and the
 * most memory it held.
 *
 * The program's standard streams are this one's. Once it has ended, the last line of
 * standard error is "bench-peak NANOSECONDS MAXRSS_KIB": the time from just before
 * the spawn to just after the wait, on the monotonic clock, and ru_maxrss from
 * wait4. The exit status is the program's (128 + N for a signal, 127 if it could not
 * be started).
 *
 * A child's peak counts the memory of the process it was started from, up to the
 * exec: started from a Python script it would be the script's. Started from this
 * small static program, it is the child's own unless the child stays below this
 * program's few hundred KiB.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static uint64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs("usage: bench-peak PROGRAM [ARG...]\n", stderr);
        return 127;
    }
    pid_t pid;
    uint64_t start = now_ns();
    if (posix_spawn(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0) return 127;
    int status;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 127;
    }
    uint64_t elapsed = now_ns() - start;
    fprintf(stderr, "bench-peak %llu %ld\n", (unsigned long long)elapsed, usage.ru_maxrss);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
