// tesselbox-verify <export.json>: reads the document, verifies it and prints the
// report; the exit status is verify_document's. Without a readable file there is
// nothing to verify: one line on standard error and status 2.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "verify/verify.h"

namespace {

bool read_all(const char* path, std::vector<char>& data) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0) break;
        data.insert(data.end(), chunk, chunk + n);
    }
    close(fd);
    return true;
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: tesselbox-verify <export.json>\n", stderr);
        return verify_invalid;
    }
    std::vector<char> data;
    if (!read_all(argv[1], data)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
        return verify_invalid;
    }
    // Room for every claimed byte shown escaped (four characters at most) and the
    // fixed part of every report line.
    std::vector<char> report(4 * data.size() + 256 * 1024);
    text_sink out{report.data(), report.size(), 0, false};
    int status = verify_document(data.data(), data.size(), out);
    write_all(1, out.data, out.length);
    return status;
}
