// tesselbox-verify <export.json>: reads the document, verifies it and prints the
// report; the exit status is verify_document's. Without a readable file there is
// nothing to verify: one line on standard error and status 2. --help and --version
// answer on standard output with status 0; a file of either name is ./--help.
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

const char usage[] = "usage: tesselbox-verify <export.json>\n";

const char help[] =
    "\n"
    "Checks that a tesselbox export is what the program would have written: replays\n"
    "its audit trail with the program's own rules, then compares every counter.\n"
    "\n"
    "Exit status: 0 verified, 1 a discrepancy (MISMATCH lines), 2 not an export or\n"
    "no readable file (INVALID), 3 a full trail whose final counters cannot be\n"
    "checked (UNPROVEN). man tesselbox-verify describes every report line.\n"
    "\n"
    "  --help     print this and exit\n"
    "  --version  print the version and exit\n";

// Help and version answer on standard output; one that could not be written is
// not an answer.
int answer(const char* first, const char* rest = "") {
    std::fputs(first, stdout);
    std::fputs(rest, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : verify_invalid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(usage, stderr);
        return verify_invalid;
    }
    if (std::strcmp(argv[1], "--help") == 0) return answer(usage, help);
    if (std::strcmp(argv[1], "--version") == 0) return answer("tesselbox-verify " TESSELBOX_VERSION "\n");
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
