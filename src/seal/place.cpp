// Where a game may go. The parent of DIR is resolved once, then opened again from
// the root one directory at a time without following any link, and every directory
// so held is looked at through its descriptor: whoever may rename an entry of one of
// them (its owner, or anyone who may write it, unless it is sticky and the entry is
// root's or USER's) could move the game away and put a program of their own at its
// path, for the operator to run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "seal/seal.h"

namespace {

bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The last part of `path` and the rest, as basename(1) and dirname(1) take them.
std::pair<std::string, std::string> split(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") return {"/", "/"};
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    std::string dir = path.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return {dir.empty() ? "/" : dir, path.substr(slash + 1)};
}

// The mount that holds `fd`: its id, or 0 when the kernel does not tell.
unsigned long long mount_id(int fd) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
        return 0;
    return sx.stx_mnt_id;
}

// Where the mount `id` is mounted, as /proc/self/mountinfo tells it; "" if unknown.
std::string mount_point(unsigned long long id) {
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (f == nullptr) return "";
    std::string found;
    char* line = nullptr;
    std::size_t size = 0;
    while (found.empty() && getline(&line, &size, f) > 0) {
        char point[PATH_MAX * 4 + 1];
        unsigned long long mid = 0;
        if (std::sscanf(line, "%llu %*u %*s %*s %16384s", &mid, point) != 2 || mid != id) continue;
        // Spaces and the like are written in octal, \040.
        for (const char* p = point; *p != '\0'; ++p) {
            if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
                p[3] >= '0' && p[3] <= '7') {
                found += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
                p += 3;
            } else {
                found += *p;
            }
        }
    }
    std::free(line);
    std::fclose(f);
    return found;
}

bool is_empty(int dir) {
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) return false;
    bool empty = true;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    }
    closedir(d);
    return empty;
}

bool owned_by(const struct stat& st, const account& who) {
    return st.st_uid == 0 || st.st_uid == who.uid;
}

}  // namespace

target check_target(const std::string& given, const account& who,
                    const std::vector<target>& seen) {
    const std::string dir = shown(given);
    if (has_control(given)) refuse(dir + ": a name holding a control character");
    auto [above, base] = split(given);
    if (base == "/" || base == "." || base == "..") refuse(dir + ": not a name for a new directory");
    char real[PATH_MAX];
    struct stat st {};
    if (realpath(above.c_str(), real) == nullptr || stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
        refuse(dir + ": no directory " + shown(above) + " to make it in");
    target t;
    t.given = given;
    t.base = base;
    t.path = (std::string(real) == "/" ? "" : std::string(real)) + "/" + base;
    if (has_control(t.path)) refuse(dir + ": " + shown(t.path) + " holds a control character");
    for (const target& earlier : seen)
        if (earlier.path == t.path) refuse(dir + ": given twice");

    // Each directory from the root down, held, with what it was when opened.
    std::vector<std::pair<std::string, struct stat>> chain;
    const std::string path = real;
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) refuse(dir + ": cannot look at /");
    chain.emplace_back("/", st);
    for (std::size_t start = 1; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start), at = path.substr(0, end);
        start = end + 1;
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        if (fd < 0 || fstat(fd, &st) != 0) refuse(dir + ": cannot look at " + shown(at));
        chain.emplace_back(at, st);
    }
    t.parent = fd;

    int on = fd;
    if (fstatat(fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) refuse(dir + ": a symbolic link");
        if (!S_ISDIR(st.st_mode)) refuse(dir + ": exists and is not a directory");
        on = openat(fd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat held {};
        if (on < 0 || fstat(on, &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino)
            refuse(dir + ": cannot look at " + t.path);
        if (!is_empty(on)) refuse(dir + ": exists and is not empty");
        if (!owned_by(held, who))
            refuse(dir + ": belongs to user " + std::to_string(held.st_uid) +
                   ", neither root nor user " + std::to_string(who.uid));
        t.existed = true;
    } else if (errno != ENOENT) {
        refuse(dir + ": cannot look at " + t.path);
    }

    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const auto& [path, s] = *it;
        if (!owned_by(s, who))
            refuse(dir + ": " + shown(path) + " belongs to user " + std::to_string(s.st_uid) +
                   ", who could move the game away");
        if ((s.st_mode & 022) != 0 && (s.st_mode & S_ISVTX) == 0)
            refuse(dir + ": " + shown(path) + " may be written by others, who could move the game away");
    }

    struct statvfs v {};
    const std::string on_path = t.existed ? t.path : std::string(real);
    if (fstatvfs(on, &v) != 0) refuse(dir + ": cannot tell how " + on_path + " is mounted");
    std::string mounted = mount_point(mount_id(on));
    if (mounted.empty()) mounted = "the file system of " + on_path;
    if (v.f_flag & ST_NOSUID)
        refuse(dir + ": " + shown(mounted) +
               " is mounted nosuid, where a set-user-id program runs as its caller");
    if (v.f_flag & ST_NOEXEC) refuse(dir + ": " + shown(mounted) + " is mounted noexec, where no program runs");
    if (t.existed) {
        // The game replaces DIR whole, which the kernel refuses for a mount point.
        struct stat parent {};
        if (fstat(fd, &parent) != 0 || mount_id(on) != mount_id(fd) ||
            fstat(on, &st) != 0 || st.st_dev != parent.st_dev)
            refuse(dir + ": a mount point, which a game cannot replace");
        close(on);
    }
    return t;
}
