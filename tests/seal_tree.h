// What the tests of sealed games share: a tree of the test's own where a sealed game
// can work (set-user-id honoured, every directory above it root's and closed to
// others' writes, as tesselbox-seal demands), and running things as other users.
// Users are numeric ids with no account; only root can switch to them.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

inline std::string seal_tool() { return TESSELBOX_SEAL_EXE; }

/// Runs `what` in a child as `who`; returns what it returns (an errno, 0 for success),
/// or -1 when the child could not become `who`.
inline int as_user(const ids& who, const std::function<int()>& what) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!become(who)) _exit(255);
        _exit(what() & 0x7f);
    }
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(ws) && WEXITSTATUS(ws) != 255 ? WEXITSTATUS(ws) : -1;
}

/// What keeps `dir` from holding sealed games, or "" when nothing does.
inline std::string unfit_for_games(const std::string& dir) {
    struct statvfs v {};
    if (statvfs(dir.c_str(), &v) != 0) return dir + " cannot be examined";
    if (v.f_flag & ST_NOSUID) return dir + " is on a file system mounted nosuid";
    if (v.f_flag & ST_NOEXEC) return dir + " is on a file system mounted noexec";
    std::error_code ec;
    for (std::filesystem::path p = std::filesystem::canonical(dir, ec);; p = p.parent_path()) {
        struct stat st {};
        if (ec || stat(p.c_str(), &st) != 0) return dir + " cannot be examined";
        if (st.st_uid != 0) return p.string() + " is not root's";
        if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
            return p.string() + " may be written by others";
        }
        if ((st.st_mode & S_IXOTH) == 0) return p.string() + " cannot be entered by others";
        if (p == p.root_path()) break;
    }
    return "";
}

/// A new root-owned directory, mode 0755, for one test: in the temporary directory,
/// or where that does not fit, beside the test binary. `dir()` is empty, and `why()`
/// says why, when neither fits.
class seal_tree {
public:
    seal_tree() {
        char self[PATH_MAX] = {};
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::vector<std::string> places{std::filesystem::temp_directory_path().string()};
        if (n > 0) places.push_back(std::filesystem::path(self).parent_path().string());
        if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
            why_ = "this process runs with no_new_privs, which turns set-user-id off";
            return;
        }
        for (const std::string& place : places) {
            std::string unfit = unfit_for_games(place);
            if (!unfit.empty()) {
                why_ += (why_.empty() ? "" : "; ") + unfit;
                continue;
            }
            std::string t = place + "/tesselbox-seal-XXXXXX";
            std::vector<char> buf(t.begin(), t.end());
            buf.push_back('\0');
            if (mkdtemp(buf.data()) == nullptr) {
                why_ += (why_.empty() ? "" : "; ") + place + ": mkdtemp failed";
                continue;
            }
            chmod(buf.data(), 0755);
            dir_ = std::filesystem::canonical(buf.data()).string();
            return;
        }
    }
    ~seal_tree() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    seal_tree(const seal_tree&) = delete;
    seal_tree& operator=(const seal_tree&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& why() const { return why_; }

private:
    std::string dir_, why_;
};

/// Every path under `dir` with its owner, its mode and a hash of a regular file's
/// bytes: what "nothing made, nothing changed" compares.
inline std::set<std::string> snapshot(const std::string& dir) {
    std::set<std::string> seen;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        lstat(it->path().c_str(), &st);
        seen.insert(it->path().string() + " " + std::to_string(st.st_uid) + ":" +
                    std::to_string(st.st_gid) + " " + std::to_string(st.st_mode) + " " +
                    (S_ISREG(st.st_mode)
                         ? std::to_string(std::hash<std::string>{}(read_file(it->path().string())))
                         : std::string()));
    }
    return seen;
}

/// Skips a test that needs root and a tree where set-user-id works.
#define REQUIRE_SEAL_TREE(tree)                                                         \
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to seal games and play as others"; \
    if ((tree).dir().empty()) GTEST_SKIP() << "no place for sealed games: " << (tree).why()
