// File and lock handling for the state record. System calls are used directly:
// the record is read once and written once, with nothing buffered twice.
#include "state/state_file.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Room for any program path the kernel passes (a single argument is at most 128 KiB).
char program_dir[128 * 1024 + 1];

bool format_path(char* buf, std::size_t size, const char* dir, const char* name) {
    int n = std::snprintf(buf, size, "%s/%s", dir, name);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

// Reads or writes the header and the audit entries, in place, until `size` bytes
// have moved or the file ends. Returns the bytes moved, or -1 on an error.
ssize_t move_parts(int fd, struct iovec* parts, int count, std::size_t size, bool writing) {
    std::size_t moved = 0;
    while (moved < size) {
        ssize_t n = writing ? writev(fd, parts, count) : readv(fd, parts, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0 && writing) {
            errno = EIO;  // a write that moves nothing would never finish
            return -1;
        }
        if (n == 0) break;
        moved += static_cast<std::size_t>(n);
        // Step past what moved, for a short transfer.
        for (std::size_t left = static_cast<std::size_t>(n); left > 0 && count > 0;) {
            std::size_t step = left < parts->iov_len ? left : parts->iov_len;
            parts->iov_base = static_cast<char*>(parts->iov_base) + step;
            parts->iov_len -= step;
            left -= step;
            if (parts->iov_len == 0) {
                ++parts;
                --count;
            }
        }
    }
    return static_cast<ssize_t>(moved);
}

// Durability can be switched off only in the benchmark's own build, to show its cost.
int flush_to_disk(int fd) {
#ifdef TESSELBOX_NO_FLUSH
    (void)fd;
    return 0;
#else
    return fsync(fd);
#endif
}

// Creates the temporary exclusively, never through a link planted at its name. A
// leftover from a process killed mid-save is removed and the create tried again.
int create_temp(const state_file& f) {
    mode_t mode = f.existed ? (f.mode & 0777) : 0666;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(f.temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST || attempt > 0) return fd;
        if (unlink(f.temp_path) != 0 && errno != ENOENT) return -1;
    }
    return -1;
}

// Names the temporary beside the state file. Under the lock every save uses the one
// shared name, so a leftover is found and replaced; unlocked, another player may be
// saving at this moment, and a name of this process's own keeps the two apart, so
// neither renames the other's half-written file into place.
bool place_temp(state_file& f) {
    char name[64];
    if (f.locked) {
        std::snprintf(name, sizeof name, "%s", state_temp_name);
    } else {
        std::snprintf(name, sizeof name, "%s.%ld", state_temp_name, static_cast<long>(getpid()));
    }
    return format_path(f.temp_path, sizeof f.temp_path, f.dir, name);
}

// A state file that is a symbolic link is saved through it, as a player who placed
// the record elsewhere expects: the temporary goes beside the link's target and is
// renamed over the target. Returns the target opened for reading, or -1.
int follow_state_link(state_file& f, int read_flags) {
    char target[PATH_MAX];
    if (realpath(f.path, target) == nullptr) return -1;
    std::size_t n = std::strlen(target);
    char target_dir[PATH_MAX];
    std::memcpy(target_dir, target, n + 1);
    const char* dir = dirname(target_dir);
    std::memcpy(f.path, target, n + 1);
    std::memcpy(f.dir, dir, std::strlen(dir) + 1);
    f.link_followed = true;
    if (!place_temp(f)) return -1;
    return open(f.path, read_flags);
}

}  // namespace

void load_state(const char* program_path, state_record& r, state_file& f) {
    f.dir_fd = -1;
    f.locked = false;
    f.existed = false;
    f.link_followed = false;
    f.mode = 0;

    char resolved[PATH_MAX];
    const char* source = realpath(program_path, resolved) != nullptr ? resolved : program_path;
    // Copied whole: a path is never cut to a different name.
    std::size_t n = strnlen(source, sizeof program_dir);
    if (n >= sizeof program_dir) n = sizeof program_dir - 1;
    std::memcpy(program_dir, source, n);
    program_dir[n] = '\0';
    const char* dir = dirname(program_dir);

    f.path_too_long = std::strlen(dir) >= sizeof f.dir ||
                      !format_path(f.path, sizeof f.path, dir, state_file_name);
    if (!f.path_too_long) {
        std::memcpy(f.dir, dir, std::strlen(dir) + 1);
        f.dir_fd = open(f.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (f.dir_fd >= 0) {
            int rc;
            do {
                rc = flock(f.dir_fd, LOCK_EX);
            } while (rc != 0 && errno == EINTR);
            f.locked = rc == 0;
        }
        f.path_too_long = !place_temp(f);
        // Under the lock no save is in progress, so a temporary here is a leftover.
        if (f.locked && !f.path_too_long) unlink(f.temp_path);
    }

    bool valid = false;
    // Non-blocking: a pipe at this name must not hold every player at the lock.
    const int read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    int fd = f.path_too_long ? -1 : open(f.path, read_flags | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) fd = follow_state_link(f, read_flags);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            f.existed = true;
            f.mode = st.st_mode;
        }
        unsigned char head[audit_offset];
        struct iovec parts[2] = {{head, sizeof head}, {r.audit_log, sizeof r.audit_log}};
        valid = move_parts(fd, parts, 2, state_file_size, false) ==
                    static_cast<ssize_t>(state_file_size) &&
                decode_header(head, r) && audit_valid(r);
        close(fd);
    }
    if (!valid) init_state(r);
}

int save_state(state_file& f, const state_record& r) {
    if (f.path_too_long) return ENAMETOOLONG;
    unsigned char head[audit_offset];
    encode_header(r, head);
    // The entries go out from the record itself; writev only reads them.
    struct iovec parts[2] = {{head, sizeof head},
                             {const_cast<audit_entry*>(r.audit_log), sizeof r.audit_log}};

    // Renaming over the file would ignore its permissions; a file the player may not
    // write stays unwritten.
    if (f.existed && faccessat(AT_FDCWD, f.path, W_OK, AT_EACCESS) != 0) return errno;

    int fd = create_temp(f);
    if (fd < 0) return errno;
    int err = 0;
    if (f.existed && fchmod(fd, f.mode & 07777) != 0) err = errno;
    if (err == 0 && move_parts(fd, parts, 2, state_file_size, true) !=
                        static_cast<ssize_t>(state_file_size)) {
        err = errno;
    }
    if (err == 0 && flush_to_disk(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(f.temp_path, f.path) != 0) err = errno;
    if (err != 0) {
        unlink(f.temp_path);
        return err;
    }
    // The rename is durable only once the directory is flushed.
    int dir_fd = f.dir_fd >= 0 && !f.link_followed
                     ? f.dir_fd
                     : open(f.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        if (flush_to_disk(dir_fd) != 0) err = errno;
        if (dir_fd != f.dir_fd) close(dir_fd);
    }
    return err;
}
