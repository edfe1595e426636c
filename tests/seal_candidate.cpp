// A stand-in for the program that tesselbox-seal runs to make sure it is a
// tesselbox: it prints the help's first line only when it runs as the seal promises
// (not root, no_new_privs, nothing inherited but the three standard descriptors, no
// environment), and it leaves a process of its own behind, asleep in a session of
// its own, which the seal must not let outlive the run.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "layout.h"

extern char** environ;

int main() {
    bool as_promised = getuid() != 0 && geteuid() != 0 && getgid() != 0 &&
                       prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 &&
                       (environ == nullptr || environ[0] == nullptr);
    for (int fd = 3; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) as_promised = false;
    if (fork() == 0) {
        setsid();
        if (fork() == 0) {
            for (int fd = 0; fd < 3; ++fd) close(fd);
            sleep(30);
        }
        _exit(0);
    }
    std::printf("%s\n", as_promised ? help_title.c_str() : "not as promised");
    return 0;
}
