// peak_memory PROGRAM ARG...: runs PROGRAM with ARG... (its argv[0] is PROGRAM),
// waits for it, then prints "peak_kib N" on standard output, N the most memory it
// held resident at once, and exits with its status. The tests measure a program's
// peak through it because a child's peak also counts the process it was forked
// from, up to its exec: this one is small, and the same for every program it runs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) return 127;
    pid_t child = fork();
    if (child < 0) return 127;
    if (child == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage use {};
    if (wait4(child, &status, 0, &use) != child) return 127;
    std::printf("peak_kib %ld\n", use.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
