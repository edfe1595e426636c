// A stand-in for the program that tesselbox-seal runs to make sure it is a
// tesselbox: it prints the help's first line only when it runs as the seal promises
// (not root, no_new_privs, nothing inherited but the three standard descriptors, no
// environment), and it tries to leave a process of its own behind, asleep in a
// session of its own, which the seal must not let outlive the run. A test makes
// other programs of it by changing the word after "candidate-mode:" in a copy's
// bytes: "wait" never ends, "else" prints something else.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "layout.h"

extern char** environ;

namespace {

// Read at run time, so that a copy with other bytes here behaves otherwise.
volatile const char mode[] = "candidate-mode:help";

bool mode_is(const char* word) {
    for (int i = 0; word[i] != '\0'; ++i)
        if (mode[15 + i] != word[i]) return false;
    return true;
}

}  // namespace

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
    if (mode_is("wait"))
        for (;;) pause();
    if (mode_is("else")) as_promised = false;
    std::printf("%s\n", as_promised ? help_title.c_str() : "not as promised");
    return 0;
}
