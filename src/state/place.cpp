// Walking a path under the protected-symlinks rule, and replacing a file's contents
// atomically or in place. System calls are used directly, on directory descriptors.
#include "state/place.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int link_limit = 40;  // as the kernel allows in one walk

int open_dir(int at, const char* name) {
    return openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The kernel's protected-symlinks rule, applied whatever the machine's setting: in a
// sticky world-writable directory only links of this user's own, or of the
// directory's owner, are followed.
bool may_follow(int dir, const struct stat& link) {
    if (link.st_uid == geteuid()) return true;
    struct stat d;
    if (fstat(dir, &d) != 0) return false;
    if ((d.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return d.st_uid == link.st_uid;
}

// Replaces `dir` by `next`, which may be -1 (the caller then reports errno).
bool step_to(int& dir, int next, bool& moved) {
    if (next < 0) return false;
    close(dir);
    dir = next;
    moved = true;
    return true;
}

int random_suffix(char* out, std::size_t size, unsigned attempt) {
    unsigned long long x = 0;
    if (getrandom(&x, sizeof x, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof x)) {
        // No entropy yet (early boot): still unique per process and attempt.
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        x = (static_cast<unsigned long long>(t.tv_nsec) << 20) ^
            static_cast<unsigned long long>(t.tv_sec) ^
            (static_cast<unsigned long long>(getpid()) << 40) ^ attempt;
        x *= 0x9E3779B97F4A7C15ULL;
    }
    return std::snprintf(out, size, "%016llx", x);
}

// Creates a temporary beside the file, exclusively and never through a link, under a
// name nobody can know in advance; a name already taken is simply passed over.
int create_temp(int dir, const char* prefix, mode_t mode, char* name) {
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        char suffix[17];
        random_suffix(suffix, sizeof suffix, attempt);
        int n = std::snprintf(name, NAME_MAX + 1, "%s.%s", prefix, suffix);
        if (n < 0 || n > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The plain write: the file itself, opened without following a link, overwritten
// from the start and cut to the new length.
int write_in_place(const place& p, const struct iovec* parts, int count, std::size_t size,
                   const replace_options& o) {
    // A file size limit would stop the write half-way, with no earlier copy to fall
    // back on: refused before the first byte instead.
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < size) {
        return EFBIG;
    }
    int fd = openat(p.dir, p.name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : ENOTSUP;
    // Whoever may rename in the directory could have put another file at the name
    // since it was examined: only the file that was checked is written.
    if (err == 0 && p.exists && (st.st_dev != p.st.st_dev || st.st_ino != p.st.st_ino)) {
        err = EAGAIN;
    }
    if (err == 0) err = write_parts(fd, parts, count, size);
    if (err == 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) err = errno;
    if (err == 0 && o.durable && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    return err;
}

}  // namespace

int find_place(int dir, const char* path, place& p) {
    p.dir = -1;
    p.name[0] = '\0';
    p.exists = false;
    p.moved = false;
    std::size_t length = std::strlen(path);
    int err = length == 0 ? ENOENT : length >= PATH_MAX ? ENAMETOOLONG : 0;
    if (err != 0) {
        close(dir);
        return err;
    }
    char rest[PATH_MAX];  // what is still to be walked
    std::memcpy(rest, path, length + 1);
    if (rest[0] == '/' && !step_to(dir, open_dir(AT_FDCWD, "/"), p.moved)) {
        err = errno;
        close(dir);
        return err;
    }
    int links = 0;
    std::size_t pos = 0;
    for (;;) {
        while (rest[pos] == '/') ++pos;
        if (rest[pos] == '\0') {  // the path ends in a directory
            std::memcpy(p.name, ".", 2);
            p.exists = fstat(dir, &p.st) == 0;
            break;
        }
        std::size_t end = pos;
        while (rest[end] != '\0' && rest[end] != '/') ++end;
        if (end - pos > NAME_MAX) {
            err = ENAMETOOLONG;
            break;
        }
        char name[NAME_MAX + 1];
        std::memcpy(name, rest + pos, end - pos);
        name[end - pos] = '\0';
        bool last = rest[end] == '\0';
        pos = end;

        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            if (name[1] == '.' && !step_to(dir, open_dir(dir, ".."), p.moved)) {
                err = errno;
                break;
            }
            continue;
        }
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last) {
                std::memcpy(p.name, name, std::strlen(name) + 1);
                break;
            }
            // A missing name with only slashes after it could be created only as a
            // directory, as opening it to write says.
            bool dir_only = errno == ENOENT && rest[pos + std::strspn(rest + pos, "/")] == '\0';
            err = dir_only ? EISDIR : errno;
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > link_limit) {
                err = ELOOP;
                break;
            }
            if (!may_follow(dir, st)) {
                err = EACCES;
                break;
            }
            char target[PATH_MAX];
            ssize_t n = readlinkat(dir, name, target, sizeof target);
            if (n < 0 || n >= static_cast<ssize_t>(sizeof target)) {
                err = n < 0 ? errno : ENAMETOOLONG;
                break;
            }
            if (n == 0) {
                err = ENOENT;
                break;
            }
            // The link's text takes the place of its name in what is left to walk.
            std::size_t tail = std::strlen(rest + pos);
            std::size_t t = static_cast<std::size_t>(n);
            if (t + tail >= sizeof rest) {
                err = ENAMETOOLONG;
                break;
            }
            std::memmove(rest + t, rest + pos, tail + 1);
            std::memcpy(rest, target, t);
            pos = 0;
            if (rest[0] == '/' && !step_to(dir, open_dir(AT_FDCWD, "/"), p.moved)) {
                err = errno;
                break;
            }
            continue;
        }
        if (last) {
            std::memcpy(p.name, name, std::strlen(name) + 1);
            p.exists = true;
            p.st = st;
            break;
        }
        if (!step_to(dir, open_dir(dir, name), p.moved)) {
            err = errno;
            break;
        }
    }
    if (err != 0) {
        close(dir);
        return err;
    }
    p.dir = dir;
    return 0;
}

void leave_place(place& p) {
    if (p.dir >= 0) close(p.dir);
    p.dir = -1;
}

namespace {

// Steps `at` and `count` past `n` bytes moved, for a short transfer.
void step_past(struct iovec*& at, int& count, std::size_t n) {
    while (n > 0 && count > 0) {
        std::size_t step = n < at->iov_len ? n : at->iov_len;
        at->iov_base = static_cast<char*>(at->iov_base) + step;
        at->iov_len -= step;
        n -= step;
        if (at->iov_len == 0) {
            ++at;
            --count;
        }
    }
}

// Moves up to `size` bytes between `fd` and `given` (left as they are), retrying
// short transfers and EINTR. Returns the bytes moved, or -1 with errno set.
ssize_t move_parts(int fd, const struct iovec* given, int count, std::size_t size,
                   bool writing) {
    struct iovec parts[4];
    if (count > 4) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(parts, given, sizeof(struct iovec) * static_cast<std::size_t>(count));
    struct iovec* at = parts;
    std::size_t moved = 0;
    while (moved < size) {
        ssize_t n = writing ? writev(fd, at, count) : readv(fd, at, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0 && writing) {
            errno = EIO;  // a write that moves nothing would never finish
            return -1;
        }
        if (n == 0) break;  // the end of the file
        moved += static_cast<std::size_t>(n);
        step_past(at, count, static_cast<std::size_t>(n));
    }
    return static_cast<ssize_t>(moved);
}

}  // namespace

int write_parts(int fd, const struct iovec* parts, int count, std::size_t size) {
    return move_parts(fd, parts, count, size, true) < 0 ? errno : 0;
}

ssize_t read_parts(int fd, const struct iovec* parts, int count, std::size_t size) {
    return move_parts(fd, parts, count, size, false);
}

int replace_file(const place& p, const struct iovec* parts, int count, std::size_t size,
                 const replace_options& o) {
    const struct stat* old = p.exists ? &p.st : nullptr;
    const uid_t me = geteuid();
    if (old != nullptr) {
        if (faccessat(p.dir, p.name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) return errno;
        // A rename would make another user's file this user's, or split its links.
        if (!o.own && (old->st_nlink > 1 || (old->st_uid != me && me != 0))) {
            return write_in_place(p, parts, count, size, o);
        }
    }

    char temp[NAME_MAX + 1];
    // A replacement starts private and takes the old file's mode once it is owned right.
    int fd = create_temp(p.dir, o.temp_prefix, old != nullptr || o.mode != 0 ? 0600 : 0666, temp);
    if (fd < 0) {
        int err = errno;
        if (old != nullptr && !o.own && (err == EACCES || err == EPERM)) {
            return write_in_place(p, parts, count, size, o);  // the file, not its directory
        }
        return err;
    }
    int err = 0;
    bool in_place = false;
    if (old != nullptr && !o.own) {
        if (fchown(fd, old->st_uid, old->st_gid) != 0) {
            if (errno == EPERM) {
                in_place = true;  // its group is not one this user may give
            } else {
                err = errno;
            }
        }
    }
    if (err == 0 && !in_place && (old != nullptr || o.mode != 0) &&
        fchmod(fd, o.mode != 0 ? o.mode : old->st_mode & 0666) != 0) {
        err = errno;
    }
    if (err == 0 && !in_place) err = write_parts(fd, parts, count, size);
    if (err == 0 && !in_place && o.durable && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0 && !in_place) err = errno;
    bool renamed = false;
    if (err == 0 && !in_place) {
        // A new file never replaces one that appeared since the walk.
        int rc = old != nullptr ? renameat(p.dir, temp, p.dir, p.name)
                                : renameat2(p.dir, temp, p.dir, p.name, RENAME_NOREPLACE);
        if (rc != 0 && old == nullptr && errno == EINVAL) {
            rc = renameat(p.dir, temp, p.dir, p.name);  // a file system without the flag
        }
        if (rc == 0) {
            renamed = true;
        } else if (old != nullptr && !o.own && (errno == EPERM || errno == EACCES)) {
            in_place = true;
        } else {
            err = errno;
        }
    }
    if (!renamed) unlinkat(p.dir, temp, 0);
    if (err != 0) return err;
    if (in_place) return write_in_place(p, parts, count, size, o);
    if (o.durable && o.flush_dir >= 0 && fsync(o.flush_dir) != 0) return errno;
    return 0;
}

void remove_leftovers(int dir, const char* temp_prefix) {
    std::size_t prefix_length = std::strlen(temp_prefix);
    if (lseek(dir, 0, SEEK_SET) != 0) return;
    alignas(8) char buf[4096];
    const uid_t me = geteuid();
    for (;;) {
        ssize_t n = getdents64(dir, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const struct dirent64* d = reinterpret_cast<const struct dirent64*>(buf + at);
            at += d->d_reclen;
            if (std::strncmp(d->d_name, temp_prefix, prefix_length) != 0) continue;
            struct stat st;
            if (fstatat(dir, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                st.st_uid == me) {
                unlinkat(dir, d->d_name, 0);
            }
        }
    }
}
