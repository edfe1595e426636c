#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "layout.h"

std::string built_exe() { return TESSELBOX_EXE; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ids own_ids() { return {geteuid(), getegid()}; }

void make_dir(const std::string& path, mode_t mode, const ids& owner) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(chown(path.c_str(), owner.uid, owner.gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void make_link(const std::string& target, const std::string& at, const ids& owner) {
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at << ": " << std::strerror(errno);
    ASSERT_EQ(lchown(at.c_str(), owner.uid, owner.gid), 0) << at;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

namespace {

std::string temp_file() {
    std::string t = std::filesystem::temp_directory_path().string() + "/tesselbox-run-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return buf.data();
}

// Waits for `pid` for at most `timeout_ms`; false when it is still running.
bool wait_for(pid_t pid, int timeout_ms, int& wstatus) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int n;
        while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
        }
        close(fd);
        if (n == 0) return false;
    } else {
        // No descriptor for the process: look every millisecond.
        for (int waited = 0;; ++waited) {
            pid_t w = waitpid(pid, &wstatus, WNOHANG);
            if (w == pid) return true;
            if (w < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
            if (waited >= timeout_ms) return false;
            usleep(1000);
        }
    }
    pid_t w;
    while ((w = waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
    }
    if (w != pid) throw std::runtime_error("waitpid failed");
    return true;
}

}  // namespace

run_result run_process(const std::string& program, const std::vector<std::string>& argv,
                       const std::string& cwd, const run_options& options) {
    const std::string out_path = temp_file(), err_path = temp_file();
    std::string in_path = "/dev/null";
    if (!options.input.empty()) {
        in_path = temp_file();
        write_file(in_path, options.input);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* no_environment[] = {nullptr};
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int i = open(in_path.c_str(), O_RDONLY);
        int o = open(out_path.c_str(), O_WRONLY | O_TRUNC);
        int e = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        bool moved = options.cwd_fd >= 0 ? fchdir(options.cwd_fd) == 0 : chdir(cwd.c_str()) == 0;
        if (i < 0 || o < 0 || e < 0 || !moved) _exit(127);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (options.before_exec) options.before_exec();
        if (options.empty_environment) {
            execve(program.c_str(), args.data(), no_environment);
        } else {
            execv(program.c_str(), args.data());
        }
        _exit(127);
    }
    int wstatus = 0;
    run_result r;
    if (!wait_for(pid, options.timeout_ms, wstatus)) {
        kill(pid, SIGKILL);
        wait_for(pid, options.timeout_ms, wstatus);
        r.timed_out = true;
    }
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    if (!options.input.empty()) unlink(in_path.c_str());
    return r;
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 &&
           std::strcmp(ci, "false") != 0;
}

std::string find_tool(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (end > start) {
            std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "";
}

sandbox::sandbox() {
    std::string base = std::filesystem::temp_directory_path().string() + "/tesselbox-test-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    std::filesystem::copy_file(built_exe(), exe());
    chmod(exe().c_str(), 0755);
}

sandbox::~sandbox() {
    std::error_code ec;
    // Tests may leave read-only directories behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    chmod(dir_.c_str(), 0755);
    std::filesystem::remove_all(dir_, ec);
}

run_result sandbox::run(const std::vector<std::string>& args) const {
    return run_as(exe(), exe(), args, dir_);
}

run_result sandbox::run_as(const std::string& program, const std::string& argv0,
                           const std::vector<std::string>& args, const std::string& cwd) const {
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(program, argv, cwd);
}

bool sandbox::state_exists() const {
    struct stat st;
    return lstat(state_path().c_str(), &st) == 0;
}

std::string sandbox::read_state() const { return read_file(state_path()); }
void sandbox::write_state(const std::string& bytes) const { write_file(state_path(), bytes); }

std::string sandbox::state_path() const { return path(state_name); }

std::vector<std::string> sandbox::entries() const { return names_in(dir_); }

bool become(const ids& who) {
    return setgroups(0, nullptr) == 0 && setresgid(who.gid, who.gid, who.gid) == 0 &&
           setresuid(who.uid, who.uid, who.uid) == 0;
}

run_result run_user(const ids& who, const std::string& program,
                    const std::vector<std::string>& argv, const std::string& cwd, mode_t mask,
                    run_options options) {
    std::function<void()> first = options.before_exec;
    options.before_exec = [first, who, mask] {
        if (first) first();
        umask(mask);
        if (!become(who)) _exit(126);
    };
    return run_process(program, argv, cwd, options);
}

pid_t hold_lock_as(const ids& who, const std::string& dir) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int fd = become(who) ? open(dir.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
        alarm(60);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    bool held = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!held && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return held ? pid : -1;
}
