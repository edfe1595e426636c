/*
 * Moves whole byte buffers between descriptors and memory, looping because one read or write may
 * carry only part of the data; the line writer builds its output in memory and hands it to the
 * same write loop.
 */
#include "verify/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool read_whole_file(const char* path, std::vector<char>& data) {
    data.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The size is only a hint for the first read: a file may grow or shrink under us.
    struct stat st;
    std::size_t want = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    std::size_t have = 0;
    for (;;) {
        // The extra byte keeps the request above zero: with a reported size of 0, a zero-length
        // read would return 0 and pass for end of file.
        if (data.size() < have + want + 1) data.resize(have + want + 1);
        ssize_t n = read(fd, data.data() + have, data.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved because close may overwrite errno, which the caller reads.
            int err = errno;
            close(fd);
            data.clear();
            errno = err;
            return false;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        want = 65536;
    }
    close(fd);
    data.resize(have);
    return true;
}

bool write_whole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, so the loop cannot spin without progress; bytes already
        // written stay written.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_lines(int fd, const char* prefix, std::size_t prefix_size, const char* text,
                 std::size_t size) {
    if (prefix_size == 0) return write_whole(fd, text, size);
    // One write per line would cost more than the verifying; gather them instead.
    std::vector<char> out;
    out.reserve(size + 64 * prefix_size);
    std::size_t start = 0;
    while (start < size) {
        const void* nl = std::memchr(text + start, '\n', size - start);
        // One past the newline, or the end of an unterminated last line: "a\nb" under "x: "
        // becomes "x: a\nx: b".
        std::size_t end = nl != nullptr ? static_cast<const char*>(nl) - text + 1 : size;
        out.insert(out.end(), prefix, prefix + prefix_size);
        out.insert(out.end(), text + start, text + end);
        start = end;
    }
    return write_whole(fd, out.data(), out.size());
}
