/* read-floor FILE...: the least any program that reads exports can cost: open each
 * file, read it to its end, close it, one after another. It prints the bytes read,
 * so that no read can be left out, and stops with status 2 at a file it cannot read.
 * The buffer is larger than any export, so a file takes one read and the read that
 * hears its end; only the pages a file fills are ever touched.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static char buffer[1024 * 1024];

int main(int argc, char** argv) {
    unsigned long long total = 0;
    for (int i = 1; i < argc; ++i) {
        int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 2;
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) total += (unsigned long long)n;
        close(fd);
        if (n < 0) return 2;
    }
    printf("%llu bytes\n", total);
    return 0;
}
