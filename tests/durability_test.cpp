// The state file under real faults from the operating system: every system call of a
// load and a save failed or killed in turn (under strace), kills at random moments, a
// file size limit, a full filesystem, a directory the player may not write to, and
// many players at once. Whatever happens, the state file is the old record or the new
// one, whole, and no temporary is left behind by a command that ran to its end.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "state/record.h"

namespace {

// Every save's temporary is this, a dot and random letters.
const std::string temp_prefix = ".tesselbox_v15_state.tmp";
constexpr mode_t state_mode = 0640;  // not what a new file would get, so a kept mode shows

std::string real_path(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

// Runs argv (argv[0] is the program's path) from `cwd`, with `before_exec` run in the
// child first.
run_result spawn(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::function<void()>& before_exec = {}) {
    run_options options;
    options.before_exec = before_exec;
    return run_process(argv[0], argv, cwd, options);
}

// A build that loads shared libraries (the sanitizer build) starts far more slowly, so
// repeated runs are scaled down there.
bool exe_is_static() {
    std::string image = read_file(built_exe());
    if (image.size() < sizeof(Elf64_Ehdr)) return true;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    for (int i = 0; i < eh.e_phnum; ++i) {
        std::size_t at = eh.e_phoff + static_cast<std::size_t>(i) * eh.e_phentsize;
        if (at + sizeof(Elf64_Phdr) > image.size()) break;
        Elf64_Phdr ph;
        std::memcpy(&ph, image.data() + at, sizeof ph);
        if (ph.p_type == PT_INTERP) return false;
    }
    return true;
}

int scaled(int n) {
    static const bool fast = exe_is_static();
    return fast ? n : std::max(2, n / 5);
}

// The states a short play goes through, each produced by the real program: s0 is a
// level in play, s1 and s2 follow it by one and two probes; f1 is a fresh record after
// one probe.
struct history {
    std::string s0, s1, s2, f1;
    run_result probe_s0, probe_f1;  // what the probe printed from s0 and from fresh
};

const history& plays() {
    static const history h = [] {
        history h;
        sandbox a;
        a.run({"start", "C1"});
        a.run({"tap", "1"});
        h.s0 = a.read_state();
        h.probe_s0 = a.run({"probe"});
        h.s1 = a.read_state();
        a.run({"probe"});
        h.s2 = a.read_state();
        sandbox b;
        h.probe_f1 = b.run({"probe"});
        h.f1 = b.read_state();
        return h;
    }();
    return h;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// Names the state a file holds, for readable failures.
std::string which_state(const std::string& bytes) {
    const history& h = plays();
    if (bytes == h.s0) return "s0";
    if (bytes == h.s1) return "s1";
    if (bytes == h.s2) return "s2";
    if (bytes == h.f1) return "f1";
    return "other (" + std::to_string(bytes.size()) + " bytes)";
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Whether a temporary of a save is left in `dir`.
bool temporary_left(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().rfind(temp_prefix, 0) == 0) return true;
    }
    return false;
}

void put_state(const sandbox& box, const std::string& bytes) {
    for (const auto& e : std::filesystem::directory_iterator(box.dir())) {
        if (e.path().filename().string().rfind(temp_prefix, 0) == 0) unlink(e.path().c_str());
    }
    unlink(box.state_path().c_str());
    box.write_state(bytes);
    chmod(box.state_path().c_str(), state_mode);
}

// strace, once it is known to be installed and allowed to trace a child here.
std::string& strace_path() {
    static std::string path;
    return path;
}

// Whether `strace` may trace a child here (a container may forbid it).
bool may_trace(const std::string& strace) {
    static const bool ok = spawn({strace, "-qq", "-o", "/dev/null", "/bin/true"}, "/").status == 0;
    return ok;
}

// One system call the program made on the state directory, the state file or a
// temporary, as strace shows it.
struct call {
    std::string name;
    int nth = 0;  // 1 for the first call of this name, among all the program made
    std::string line;
    long fd = -1;   // first argument, when it is a descriptor
    long ret = -1;  // result
};

run_result under_strace(const sandbox& box, const std::vector<std::string>& strace_args,
                        const std::vector<std::string>& command) {
    std::vector<std::string> argv = {strace_path(), "-f", "-qq", "-y"};
    for (const std::string& a : strace_args) argv.push_back(a);
    argv.push_back(box.exe());
    for (const std::string& a : command) argv.push_back(a);
    // The leak checker of a sanitizer build cannot run under a tracer and would fail
    // every exit; the other checks stay on.
    return spawn(argv, box.dir(), [] {
        const char* given = std::getenv("ASAN_OPTIONS");
        std::string options = given != nullptr && *given != '\0' ? std::string(given) + ":" : "";
        setenv("ASAN_OPTIONS", (options + "detect_leaks=0").c_str(), 1);
    });
}

// Whether a call's arguments name something under `dir`: a descriptor open on it (as
// -y shows), or a path, directly or relative to the current directory. What a call
// reads or writes may mention the path too; that does not count.
bool touches(const std::string& args, const std::string& dir) {
    std::size_t comma = args.find(", ");
    std::string first = args.substr(0, comma);
    if (first.rfind("AT_FDCWD", 0) == 0) {
        return comma != std::string::npos && args.compare(comma + 2, dir.size() + 1, "\"" + dir) == 0;
    }
    return first.find("<" + dir) != std::string::npos || first.rfind("\"" + dir, 0) == 0;
}

// Every call is counted, so that the count names the same call when it is injected;
// only those that touch the sandbox (by a path or, with -y, by a descriptor's path)
// are kept.
std::vector<call> trace_calls(const sandbox& box, const std::vector<std::string>& command) {
    std::string log = box.dir() + ".trace";
    under_strace(box, {"-o", log}, command);
    std::string text = read_file(log);
    unlink(log.c_str());
    const std::string dir = real_path(box.dir());
    std::vector<call> calls;
    std::map<std::string, int> seen;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        std::size_t i = line.find_first_not_of("0123456789 ");  // the pid column
        std::size_t paren = line.find('(', i);
        if (i == std::string::npos || paren == std::string::npos) continue;
        call c;
        c.name = line.substr(i, paren - i);
        if (c.name.empty() || c.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") !=
                                  std::string::npos) {
            continue;
        }
        c.nth = ++seen[c.name];
        if (c.name == "execve" || !touches(line.substr(paren + 1), dir)) continue;
        c.line = line.substr(i);
        c.fd = std::strtol(line.c_str() + paren + 1, nullptr, 10);
        std::size_t eq = line.rfind(") = ");
        if (eq != std::string::npos) c.ret = std::strtol(line.c_str() + eq + 4, nullptr, 10);
        calls.push_back(c);
    }
    return calls;
}

// The part each call plays in a load and save.
enum class step {
    dir_open,
    state_lookup,  // the walk to the state file: is it there, is it a link
    lock,
    state_open,
    state_stat,
    state_read,
    state_close,
    clear_leftover,
    write_check,  // may the player write the state file at all
    temp_create,
    temp_owner,
    temp_mode,
    temp_write,
    temp_flush,
    temp_close,
    rename,
    dir_flush,
    unlock,
    closing,  // after the lock is dropped: the descriptors closed
    other_load,  // anything else, by where it falls
    other_save,
    other_after_rename,
};

const char* step_name(step s) {
    static const char* names[] = {
        "dir_open",   "state_lookup", "lock",        "state_open", "state_stat",
        "state_read", "state_close",  "clear_leftover", "write_check", "temp_create",
        "temp_owner", "temp_mode",    "temp_write",  "temp_flush", "temp_close",
        "rename",     "dir_flush",    "unlock",      "closing",    "other_load", "other_save",
        "other_after_rename"};
    return names[static_cast<int>(s)];
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::vector<step> classify(const std::vector<call>& calls) {
    std::vector<step> steps;
    long dir_fd = -2, state_fd = -2, temp_fd = -2;
    bool saving = false, renamed = false, unlocked = false;
    for (const call& c : calls) {
        const std::string& n = c.name;
        step s = renamed ? step::other_after_rename : saving ? step::other_save : step::other_load;
        if (unlocked) {
            steps.push_back(step::closing);
            continue;
        }
        if (n == "openat" || n == "open") {
            if (has(c.line, temp_prefix + ".") && has(c.line, "O_CREAT")) {
                s = step::temp_create;
                temp_fd = c.ret;
                saving = true;
            } else if (has(c.line, ".bin\"") && !saving) {
                s = step::state_open;
                state_fd = c.ret;
            } else if (has(c.line, "O_DIRECTORY") && !saving && dir_fd == -2) {
                s = step::dir_open;
                dir_fd = c.ret;
            }
        } else if ((n == "newfstatat" || n == "statx") && !saving) {
            if (has(c.line, ".bin\"") && has(c.line, "AT_SYMLINK_NOFOLLOW")) {
                s = step::state_lookup;
            } else if (c.fd == state_fd) {
                s = step::state_stat;
            }
        } else if (starts_with(n, "faccessat") || n == "access") {
            s = step::write_check;
            saving = true;
        } else if (n == "flock") {
            s = has(c.line, "LOCK_UN") ? step::unlock : step::lock;
            unlocked = s == step::unlock;
        } else if ((n == "lseek" || n == "getdents64") && c.fd == dir_fd && !renamed) {
            s = step::clear_leftover;
            saving = true;
        } else if ((n == "read" || n == "readv" || n == "pread64" || n == "preadv") && !saving) {
            s = step::state_read;
        } else if (n == "close" && !saving && c.fd == state_fd) {
            s = step::state_close;
        } else if (n == "fchown" && saving && !renamed) {
            s = step::temp_owner;
        } else if (n == "fchmod" && saving && !renamed) {
            s = step::temp_mode;
        } else if ((n == "write" || n == "writev" || n == "pwrite64" || n == "pwritev") &&
                   saving && !renamed && c.fd == temp_fd) {
            s = step::temp_write;
        } else if ((n == "fsync" || n == "fdatasync") && saving) {
            s = renamed ? step::dir_flush : step::temp_flush;
        } else if (n == "close" && saving && !renamed && c.fd == temp_fd) {
            s = step::temp_close;
        } else if (starts_with(n, "rename") && saving) {
            s = step::rename;
            renamed = true;
        }
        steps.push_back(s);
    }
    return steps;
}

// What a probe from s0 must end in when one system call fails.
enum class outcome {
    saved,           // as if nothing happened: s1, exit 0
    kept_old,        // "state: ..." and exit 2, s0 byte for byte
    refused_fresh,   // the file was there but could not be read: a fresh record was
                     // probed, "state: ..." and exit 2, s0 byte for byte
    saved_reported,  // "state: ..." and exit 2, but s1 is already in place
    saved_either,    // an unclassified call while loading: saved, or refused unread
};

struct fault {
    step at;
    int error;
    outcome expect;
};

// Every call of the load and the save, failed with the errors a real system gives
// there. EINTR rows show the retries; the rows that end "saved" despite the error
// show the ways round it (the directory opened for searching only, the record
// written in place when its directory or the rename refuses).
const std::vector<fault>& fault_table() {
    static const std::vector<fault> table = {
        {step::dir_open, EACCES, outcome::saved},
        {step::dir_open, EMFILE, outcome::saved},
        {step::state_lookup, EACCES, outcome::refused_fresh},
        {step::state_lookup, EIO, outcome::refused_fresh},
        {step::lock, ENOLCK, outcome::kept_old},  // never played unlocked
        {step::lock, EINTR, outcome::saved},
        {step::state_open, EACCES, outcome::refused_fresh},
        {step::state_open, EIO, outcome::refused_fresh},
        {step::state_stat, EIO, outcome::refused_fresh},
        {step::state_read, EIO, outcome::refused_fresh},
        {step::state_read, EINTR, outcome::saved},
        {step::state_close, EIO, outcome::saved},
        {step::clear_leftover, EIO, outcome::saved},
        {step::write_check, EACCES, outcome::kept_old},
        {step::write_check, EROFS, outcome::kept_old},
        {step::temp_create, ENOSPC, outcome::kept_old},
        {step::temp_create, EACCES, outcome::saved},  // in place
        {step::temp_create, EDQUOT, outcome::kept_old},
        {step::temp_create, EROFS, outcome::kept_old},
        {step::temp_owner, EPERM, outcome::saved},  // in place
        {step::temp_owner, EIO, outcome::kept_old},
        {step::temp_mode, EPERM, outcome::kept_old},
        {step::temp_write, ENOSPC, outcome::kept_old},
        {step::temp_write, EDQUOT, outcome::kept_old},
        {step::temp_write, EFBIG, outcome::kept_old},
        {step::temp_write, EIO, outcome::kept_old},
        {step::temp_write, EINTR, outcome::saved},
        {step::temp_flush, EIO, outcome::kept_old},
        {step::temp_flush, ENOSPC, outcome::kept_old},
        {step::temp_close, EIO, outcome::kept_old},
        {step::rename, EACCES, outcome::saved},  // in place
        {step::rename, EPERM, outcome::saved},   // in place
        {step::rename, ENOSPC, outcome::kept_old},
        {step::rename, EXDEV, outcome::kept_old},
        {step::dir_flush, EIO, outcome::saved_reported},
        {step::unlock, EIO, outcome::saved},
        {step::closing, EIO, outcome::saved},
        {step::other_load, EIO, outcome::saved_either},
        {step::other_save, EIO, outcome::kept_old},
        {step::other_after_rename, EIO, outcome::saved_reported},
    };
    return table;
}

std::string errno_name(int e) {
    switch (e) {
        case EACCES: return "EACCES";
        case EMFILE: return "EMFILE";
        case ENOLCK: return "ENOLCK";
        case EINTR: return "EINTR";
        case EIO: return "EIO";
        case ENOSPC: return "ENOSPC";
        case EDQUOT: return "EDQUOT";
        case EROFS: return "EROFS";
        case EPERM: return "EPERM";
        case EFBIG: return "EFBIG";
        case EXDEV: return "EXDEV";
        default: return std::to_string(e);
    }
}

class Durability : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOL(strace, "strace");
        if (!may_trace(strace)) {
            if (in_ci()) FAIL() << "strace may not trace a child here";
            GTEST_SKIP() << "strace may not trace a child here";
        }
        strace_path() = strace;
        plays();
    }

    // The calls of a probe from s0, with what each is.
    void discover() {
        put_state(box, plays().s0);
        calls = trace_calls(box, {"probe"});
        steps = classify(calls);
        ASSERT_EQ(box.read_state(), plays().s1) << "the traced probe did not save";
        std::string seen;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            seen += std::string(step_name(steps[i])) + ": " + calls[i].line + "\n";
        }
        for (step s : {step::dir_open, step::state_lookup, step::lock, step::state_open,
                       step::state_read, step::clear_leftover, step::temp_create, step::temp_owner,
                       step::temp_write, step::temp_flush, step::temp_close, step::rename,
                       step::dir_flush, step::unlock}) {
            bool found = false;
            for (step t : steps) found = found || t == s;
            ASSERT_TRUE(found) << "no " << step_name(s) << " among the calls:\n" << seen;
        }
    }

    std::size_t rename_index() const {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (steps[i] == step::rename) return i;
        }
        return steps.size();
    }

    sandbox box;
    std::vector<call> calls;
    std::vector<step> steps;
};

TEST_F(Durability, EveryFailedCallLeavesOldOrNewRecordWhole) {
    discover();
    const history& h = plays();
    int rows = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        for (const fault& f : fault_table()) {
            if (f.at != steps[i]) continue;
            ++rows;
            const call& c = calls[i];
            SCOPED_TRACE(std::string(step_name(f.at)) + " " + errno_name(f.error) + " at " + c.line);
            put_state(box, h.s0);
            std::string inject = "inject=" + c.name + ":error=" + errno_name(f.error) +
                                 ":when=" + std::to_string(c.nth);
            run_result r = under_strace(box, {"-o", "/dev/null", "-e", inject}, {"probe"});
            std::string failed = "state: " + std::string(std::strerror(f.error)) + "\n";
            std::string state = box.read_state();
            switch (f.expect) {
                case outcome::saved:
                    EXPECT_EQ(r.status, 0);
                    EXPECT_EQ(r.out, h.probe_s0.out);
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(which_state(state), "s1");
                    break;
                case outcome::kept_old:
                    EXPECT_EQ(r.status, 2);
                    EXPECT_EQ(r.out, first_line(h.probe_s0.out));  // the result line only
                    EXPECT_EQ(r.err, failed);
                    EXPECT_EQ(which_state(state), "s0");
                    break;
                case outcome::refused_fresh:
                    EXPECT_EQ(r.status, 2);
                    EXPECT_EQ(r.out, first_line(h.probe_f1.out));
                    EXPECT_EQ(r.err, failed);
                    EXPECT_EQ(which_state(state), "s0");
                    break;
                case outcome::saved_reported:
                    EXPECT_EQ(r.status, 2);
                    EXPECT_EQ(r.out, first_line(h.probe_s0.out));
                    EXPECT_EQ(r.err, failed);
                    EXPECT_EQ(which_state(state), "s1");
                    break;
                case outcome::saved_either:
                    EXPECT_TRUE((r.status == 0 && state == h.s1) ||
                                (r.status == 2 && state == h.s0 && r.err == failed))
                        << which_state(state) << " " << r.err;
                    break;
            }
            EXPECT_EQ(mode_of(box.state_path()), state_mode);
            EXPECT_FALSE(temporary_left(box.dir()));
            EXPECT_EQ(box.entries().size(), 2u);  // the executable and the state file
        }
    }
    EXPECT_GE(rows, 20);
}

// A kill before each call in turn: up to the rename the old record stays, after it the
// new one is there; either way the next command that saves clears what was left and
// play goes on.
TEST_F(Durability, KillAtEveryCallLeavesOldOrNewRecordAndPlayGoesOn) {
    discover();
    const history& h = plays();
    std::size_t last_old = rename_index();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const call& c = calls[i];
        SCOPED_TRACE(std::string("kill at ") + step_name(steps[i]) + ": " + c.line);
        put_state(box, h.s0);
        std::string inject = "inject=" + c.name + ":signal=KILL:when=" + std::to_string(c.nth);
        run_result killed = under_strace(box, {"-o", "/dev/null", "-e", inject}, {"probe"});
        EXPECT_EQ(killed.status, 128 + SIGKILL);
        EXPECT_EQ(which_state(box.read_state()), i <= last_old ? "s0" : "s1");

        run_result status = box.run({"status"});
        EXPECT_EQ(status.status, 0);
        EXPECT_EQ(status.err, "");

        run_result next = box.run({"probe"});
        EXPECT_EQ(next.status, 0);
        EXPECT_EQ(next.err, "");
        EXPECT_EQ(which_state(box.read_state()), i <= last_old ? "s1" : "s2");
        EXPECT_FALSE(temporary_left(box.dir())) << "a leftover survived the next save";
    }
}

// Commands that must not write: nothing is created, nothing is renamed, nothing is
// removed; those that only report take no lock either.
TEST_F(Durability, ReadOnlyAndRefusedCommandsNeverStartASave) {
    const std::vector<std::vector<std::string>> commands = {
        {"help"},  {"list"},  {"status"},         {"score"},   {"Status"},   {"tap"},
        {"tap", "9"}, {"sense", "goal", "7"}, {"start", "E5"}, {"start", "X"}, {"export", "/dev/null"}};
    const history& h = plays();
    for (const std::string& start : {h.s0, std::string()}) {
        for (const auto& command : commands) {
            SCOPED_TRACE(command[0] + (start.empty() ? " with no state file" : ""));
            if (start.empty()) {
                unlink(box.state_path().c_str());
            } else {
                put_state(box, start);
            }
            std::vector<call> seen = trace_calls(box, command);
            std::vector<step> steps = classify(seen);
            for (std::size_t i = 0; i < seen.size(); ++i) {
                EXPECT_TRUE(steps[i] < step::clear_leftover || steps[i] == step::unlock ||
                            steps[i] == step::closing ||
                            steps[i] == step::other_load)
                    << seen[i].line;
                bool reports = command[0] == "help" || command[0] == "list" ||
                               command[0] == "status" || command[0] == "score" ||
                               command[0] == "Status" || command[0] == "export" ||
                               command.size() == 1;
                if (reports) {
                    EXPECT_NE(steps[i], step::lock) << seen[i].line;
                }
            }
            EXPECT_EQ(box.read_state(), start);
            EXPECT_EQ(box.state_exists(), !start.empty());
        }
    }
}

// A full level's budget spent by many players at once: the lock makes them take turns,
// so exactly the budget is accepted and the trail holds one line per accepted probe.
TEST(DurabilityConcurrency, EightPlayersProbingAtOnceSpendExactlyTheBudget) {
    constexpr int players = 8, probes_each = 5, budget = 24;
    const int rounds = scaled(25);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sandbox box;
        std::string exe = box.exe();
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> pids;
        for (int p = 0; p < players; ++p) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(gate[1]);
                char byte;
                while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
                }
                for (int k = 0; k < probes_each; ++k) {
                    std::string out = box.dir() + "/out." + std::to_string(p) + "." + std::to_string(k);
                    pid_t child = fork();
                    if (child == 0) {
                        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                        if (fd < 0) _exit(127);
                        dup2(fd, 1);
                        dup2(fd, 2);
                        execl(exe.c_str(), exe.c_str(), "probe", static_cast<char*>(nullptr));
                        _exit(127);
                    }
                    int ws = 0;
                    if (child < 0 || waitpid(child, &ws, 0) != child || !WIFEXITED(ws) ||
                        WEXITSTATUS(ws) != 0) {
                        _exit(1);
                    }
                }
                _exit(0);
            }
            pids.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);  // every player starts now
        for (pid_t pid : pids) {
            int ws = 0;
            ASSERT_EQ(waitpid(pid, &ws, 0), pid);
            EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "a probe did not exit 0";
        }

        int accepted = 0, refused = 0;
        for (int p = 0; p < players; ++p) {
            for (int k = 0; k < probes_each; ++k) {
                std::string out = box.path("out." + std::to_string(p) + "." + std::to_string(k));
                std::string text = read_file(out);
                unlink(out.c_str());
                if (text == "ERR action_budget_exhausted\n") {
                    ++refused;
                } else {
                    EXPECT_TRUE(starts_with(text, "PROBE matches=")) << text;
                    ++accepted;
                }
            }
        }
        EXPECT_EQ(accepted, budget);
        EXPECT_EQ(refused, players * probes_each - budget);

        state_record r;
        std::string bytes = box.read_state();
        ASSERT_EQ(bytes.size(), state_file_size);
        ASSERT_TRUE(decode_state(reinterpret_cast<const unsigned char*>(bytes.data()), r));
        EXPECT_EQ(r.levels[0].actions, budget);
        EXPECT_EQ(r.audit_count, budget);
        for (int i = 0; i < r.audit_count; ++i) {
            EXPECT_TRUE(starts_with(r.audit_log[i].text, "C1 probe matches=")) << r.audit_log[i].text;
        }
        EXPECT_EQ(first_line(box.run({"status"}).out),
                  "level=C1 kind=calibration actions=24/24 complete=no\n");
        EXPECT_EQ(box.entries(), (std::vector<std::string>{".tesselbox_v15_state.bin", "tesselbox"}));
        if (::testing::Test::HasFailure()) break;
    }
}

// SIGKILL at random moments of a probe, spread over its whole life.
TEST(DurabilityKill, KillsAtRandomMomentsLeaveOldOrNewRecord) {
    const history& h = plays();
    sandbox box;
    std::string exe = box.exe();
    auto start_probe = [&] {
        pid_t pid = fork();
        if (pid == 0) {
            int n = open("/dev/null", O_RDWR);
            dup2(n, 0);
            dup2(n, 1);
            dup2(n, 2);
            execl(exe.c_str(), exe.c_str(), "probe", static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    };
    auto now_ns = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    };
    // How long a whole probe takes here, fork to exit.
    long long life = 0;
    for (int i = 0; i < 5; ++i) {
        put_state(box, h.s0);
        long long t0 = now_ns();
        pid_t pid = start_probe();
        int ws;
        waitpid(pid, &ws, 0);
        life = std::max(life, now_ns() - t0);
    }
    std::mt19937 rng(12345);
    std::uniform_int_distribution<long long> delay(0, life + life / 4);
    int old_kept = 0, new_saved = 0, killed = 0;
    const int iterations = scaled(300);
    for (int i = 0; i < iterations; ++i) {
        put_state(box, h.s0);
        pid_t pid = start_probe();
        long long d = delay(rng);
        timespec t{static_cast<time_t>(d / 1000000000LL), static_cast<long>(d % 1000000000LL)};
        nanosleep(&t, nullptr);
        kill(pid, SIGKILL);
        int ws = 0;
        waitpid(pid, &ws, 0);
        if (WIFSIGNALED(ws)) ++killed;
        std::string state = box.read_state();
        ASSERT_TRUE(state == h.s0 || state == h.s1) << "after a kill at " << d << " ns: " << which_state(state);
        (state == h.s0 ? old_kept : new_saved)++;
        run_result status = box.run({"status"});
        ASSERT_EQ(status.status, 0);
        ASSERT_EQ(box.read_state(), state);
    }
    // Whatever the kills left, the next save clears.
    ASSERT_EQ(box.run({"probe"}).status, 0);
    EXPECT_FALSE(temporary_left(box.dir()));
    std::printf("kills: %d of %d runs killed; old kept %d, new saved %d\n", killed, iterations,
                old_kept, new_saved);
    EXPECT_GT(killed, 0);
}

// A leftover temporary of the player's own is cleared by the next save (under the
// lock, so provably stale), never by a report; a link at such a name is nothing a
// save made, so it stays, and is never written through.
TEST(DurabilityLeftover, LeftoverTemporaryIsRemovedByTheNextSaveAndLinksAreNotFollowed) {
    const history& h = plays();
    struct leftover {
        const char* what;
        std::string name;
        std::function<void(const sandbox&, const std::string&)> plant;
        bool removed;
    };
    const std::vector<leftover> cases = {
        {"half-written record", temp_prefix + ".0123456789abcdef",
         [&](const sandbox& b, const std::string& n) { write_file(b.path(n), h.s1.substr(0, 5000)); },
         true},
        {"unwritable file at the old fixed name", temp_prefix,
         [](const sandbox& b, const std::string& n) {
             write_file(b.path(n), "x");
             chmod(b.path(n).c_str(), 0);
         },
         true},
        {"link to another file", temp_prefix + ".1",
         [](const sandbox& b, const std::string& n) {
             write_file(b.path("victim"), "keep me");
             symlink(b.path("victim").c_str(), b.path(n).c_str());
         },
         false},
        {"dangling link", temp_prefix + ".2",
         [](const sandbox& b, const std::string& n) {
             symlink(b.path("nowhere").c_str(), b.path(n).c_str());
         },
         false},
    };
    for (const leftover& c : cases) {
        for (const char* command : {"status", "probe"}) {
            SCOPED_TRACE(std::string(c.what) + ", then " + command);
            sandbox box;
            put_state(box, h.s0);
            c.plant(box, c.name);
            run_result r = box.run({command});
            bool saves = command == std::string("probe");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(which_state(box.read_state()), saves ? "s1" : "s0");
            EXPECT_EQ(exists(box.path(c.name)), !(saves && c.removed));
            EXPECT_FALSE(exists(box.path("nowhere")));
            if (exists(box.path("victim"))) {
                EXPECT_EQ(read_file(box.path("victim")), "keep me");
            }
        }
    }
}

// A file size limit below the record's size fails every save as a write error does
// (EFBIG), whatever the caller left SIGXFSZ at: the record stays, no temporary is
// left, and the command shows only what it printed before its save.
TEST(DurabilityLimits, FileSizeLimitFailsEverySave) {
    const struct {
        std::vector<std::string> command;
        std::string out;  // printed before the save, from C1 after tap 2
    } cases[] = {
        {{"start", "C1"}, ""},
        {{"tap", "0"}, ""},
        {{"wait"}, ""},
        {{"sense", "panel", "0"}, "SENSE panel[0]=0\n"},
        {{"probe"}, "PROBE matches=2/5 band=mid\n"},
        {{"deep-scan"}, "DEEP panel=[0 1 0 0 2] goal=[2 0 0 1 2] latent=0 prev=2\n"},
        {{"commit"}, ""},
        {{"reset"}, ""},
    };
    for (const auto& c : cases) {
        // A record with a second link is written in place: refused before its first byte.
        for (int way = 0; way < 3; ++way) {
            const bool ignored = way == 1, linked = way == 2;
            SCOPED_TRACE(c.command[0] + (ignored  ? ", SIGXFSZ ignored"
                                         : linked ? ", a second link, written in place"
                                                  : ", SIGXFSZ default"));
            sandbox box;
            ASSERT_EQ(box.run({"tap", "2"}).status, 0);
            if (linked) {
                ASSERT_EQ(link(box.state_path().c_str(), box.path("other").c_str()), 0);
            }
            const std::string before = box.read_state();
            std::vector<std::string> argv{box.exe()};
            argv.insert(argv.end(), c.command.begin(), c.command.end());
            run_result r = spawn(argv, box.dir(), [ignored] {
                rlimit lim{40000, 40000};
                setrlimit(RLIMIT_FSIZE, &lim);
                signal(SIGXFSZ, ignored ? SIG_IGN : SIG_DFL);
            });
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, "state: " + std::string(std::strerror(EFBIG)) + "\n");
            EXPECT_TRUE(box.read_state() == before);
            EXPECT_FALSE(temporary_left(box.dir()));
        }
    }
}

// A real full filesystem: a small tmpfs holding the executable and the record, filled
// until less than a record's worth is free.
TEST(DurabilityLimits, FullFilesystem) {
    const history& h = plays();
    sandbox box;
    std::string disk = box.path("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    struct stat exe_st;
    ASSERT_EQ(stat(box.exe().c_str(), &exe_st), 0);
    std::string options = "size=" + std::to_string(exe_st.st_size + 512 * 1024) + ",mode=0755";
    if (mount("tesselbox-test", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct unmount_at_end {
        std::string at;
        ~unmount_at_end() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};

    std::string exe = disk + "/tesselbox";
    std::string state = disk + "/.tesselbox_v15_state.bin";
    std::filesystem::copy_file(box.exe(), exe);
    chmod(exe.c_str(), 0755);
    write_file(state, h.s0);
    // Fill the disk, then give back less than one record.
    std::string filler = disk + "/filler";
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string block(64 * 1024, 'f');
        long long size = 0;
        for (;;) {
            ssize_t n = write(fd, block.data(), block.size());
            if (n <= 0) break;
            size += n;
        }
        ASSERT_EQ(ftruncate(fd, size - 40 * 1024), 0);
        close(fd);
    }
    struct statvfs vfs;
    ASSERT_EQ(statvfs(disk.c_str(), &vfs), 0);
    ASSERT_LT(vfs.f_bavail * vfs.f_frsize, state_file_size);
    auto free_bytes = [&] {
        statvfs(disk.c_str(), &vfs);
        return vfs.f_bavail * vfs.f_frsize;
    };
    unsigned long before = free_bytes();

    run_result r = spawn({exe, "probe"}, disk);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, first_line(h.probe_s0.out));
    EXPECT_EQ(r.err, "state: " + std::string(std::strerror(ENOSPC)) + "\n");
    EXPECT_EQ(which_state(read_file(state)), "s0");
    EXPECT_FALSE(temporary_left(disk));
    EXPECT_EQ(free_bytes(), before) << "the failed temporary still holds space";

    unlink(filler.c_str());
    run_result next = spawn({exe, "probe"}, disk);
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(which_state(read_file(state)), "s1");
    EXPECT_FALSE(temporary_left(disk));
}

// Runs `command` in the sandbox as a user who does not own it: nobody, when the test
// runs as root; otherwise the test's own user, for whom permissions already hold.
struct stranger {
    std::vector<std::string> prefix;
    std::string why_not;  // set when no such user can be had
    bool tool_missing = false;
};

// Ends the test without a stranger: a failure in CI when only setpriv is missing.
#define REQUIRE_STRANGER(who)                                      \
    stranger who = as_stranger();                                  \
    if (!who.why_not.empty()) {                                    \
        if (who.tool_missing && in_ci()) FAIL() << who.why_not;    \
        GTEST_SKIP() << who.why_not;                               \
    }

stranger as_stranger() {
    stranger s;
    if (geteuid() != 0) return s;
    std::string setpriv = find_tool("setpriv");
    if (setpriv.empty()) {
        s.why_not = "running as root without setpriv to drop to nobody";
        s.tool_missing = true;
        return s;
    }
    s.prefix = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    run_result r = spawn({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"}, "/");
    if (r.status != 0) s.why_not = "cannot switch to nobody: " + r.err;
    return s;
}

run_result run_stranger(const stranger& s, const sandbox& box, const std::string& command) {
    std::vector<std::string> argv = s.prefix;
    argv.push_back(box.exe());
    argv.push_back(command);
    return spawn(argv, "/");
}

TEST(DurabilityPermissions, DirectoryThePlayerMayNotWriteTo) {
    REQUIRE_STRANGER(who);
    const history& h = plays();
    sandbox box;
    put_state(box, h.s0);
    chmod(box.state_path().c_str(), 0644);  // readable by the stranger
    ASSERT_EQ(chmod(box.dir().c_str(), 0555), 0);
    run_result status = run_stranger(who, box, "status");
    if (status.status == 126 || status.status == 127) {
        GTEST_SKIP() << "the stranger cannot reach the sandbox: " << status.err;
    }
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.err, "");

    run_result r = run_stranger(who, box, "probe");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, first_line(h.probe_s0.out));
    EXPECT_EQ(r.err, "state: " + std::string(std::strerror(EACCES)) + "\n");
    EXPECT_EQ(which_state(box.read_state()), "s0");
    EXPECT_FALSE(temporary_left(box.dir()));
}

}  // namespace
